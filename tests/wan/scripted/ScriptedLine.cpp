/*
 * Stands in for the real line below the NDIS side: the two factory functions at global scope
 * return a scripted adapter and scripted VCs. A VC enters itself in a global table when built and
 * leaves it when destroyed, and the test finds it there as an opaque LINE. Downward calls end in
 * Record, which notes the operation and picks the answer; upward events are raised by the
 * functions of namespace scripted. RegistryLock guards the table and the pending adapter failure,
 * while each line's own Lock guards its operations and answers.
 */
#include "ScriptedLine.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "CIsdnMiniPort.h"
#include "CNdisMiniPortVC.h"

namespace {

class CScriptedLineVc;

std::mutex& RegistryLock()
{
  // Built on first use, so it is ready however early the first factory call comes.
  static std::mutex Lock;
  return Lock;
}

// A fixed table: a container would keep kvmpa pool past the driver's unload.
constexpr ULONG MaxLines = 64;
// The first MadeCount entries are valid, without gaps and in order of creation.
CScriptedLineVc* Made[MaxLines];
ULONG MadeCount;

// Holds DISPATCH_LEVEL for a scope and restores the previous level on each way out.
class KDispatchLevel {
public:
  KDispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &Old); }
  ~KDispatchLevel() { KeLowerIrql(Old); }

private:
  KIRQL Old;
};

class CScriptedLineVc : public CNdisMiniPortVC {
public:
  CScriptedLineVc()
  {
    std::lock_guard<std::mutex> Guard(RegistryLock());
    // With 64 lines alive a further VC still works but is not listed, so LineAt cannot find it.
    if (MadeCount < MaxLines) {
      Made[MadeCount++] = this;
    }
  }
  ~CScriptedLineVc() override
  {
    std::lock_guard<std::mutex> Guard(RegistryLock());
    ULONG Kept = 0;
    // Closes the gap and keeps the order: removing B from A, B, C moves C to index 1 and leaves a
    // count of 2. Indexes a test has noted for later lines shift down by one.
    for (ULONG Index = 0; Index < MadeCount; Index++) {
      if (Made[Index] != this) {
        Made[Kept++] = Made[Index];
      }
    }
    MadeCount = Kept;
  }

  void setAdapterHandle(NDIS_HANDLE) override {}
  NDIS_STATUS netTransmitData(PUCHAR, ULONG Length) override
  {
    char Argument[16];
    snprintf(Argument, sizeof(Argument), "%u", Length);
    NDIS_STATUS Status = Record("transmit", Argument, NDIS_STATUS_PENDING);
    // Record has released Lock by now, so a transmit started from inside onTxData does not
    // deadlock. A scripted answer other than pending suppresses the confirmation.
    if (Status == NDIS_STATUS_PENDING && AtOnce) {
      onTxData(0);
    }
    return Status;
  }
  NDIS_STATUS netConnect(const char* DialString, const char*, const void*) override
  {
    return Record("connect", DialString, NDIS_STATUS_PENDING);
  }
  NDIS_STATUS netListen() override { return Record("listen", "", NDIS_STATUS_PENDING); }
  NDIS_STATUS netStopListen() override { return Record("stoplisten", "", NDIS_STATUS_PENDING); }
  NDIS_STATUS netDisconnect() override { return Record("disconnect", "", NDIS_STATUS_PENDING); }
  NDIS_STATUS netAcceptCall() override { return Record("accept", "", NDIS_STATUS_SUCCESS); }
  NDIS_STATUS netRejectCall() override { return Record("reject", "", NDIS_STATUS_SUCCESS); }
  NDIS_STATUS netSetMediaMode(ULONG) override { return NDIS_STATUS_SUCCESS; }
  ULONG netDataSize() override { return 2048; }
  ULONG netPacketCount() override { return 8; }
  NDIS_STATUS netConfirmReceive() override { return Record("confirm", "", NDIS_STATUS_SUCCESS); }

  // Fixed tables: the image has kvmpa's operator new, which no container of the test program may reach.
  static constexpr ULONG MaxOperations = 128;
  static constexpr ULONG MaxAnswers = 16;
  static constexpr ULONG TextSize = 64;

  NDIS_STATUS Record(const char* Operation, const char* Argument, NDIS_STATUS Unscripted)
  {
    std::lock_guard<std::mutex> Guard(Lock);
    // Transmissions of the data path are not listed when the line confirms them at once.
    if (!(AtOnce && strcmp(Operation, "transmit") == 0) && DoneCount < MaxOperations) {
      // Text beyond 63 characters is cut. Once 128 operations are listed, further ones are not
      // noted, though they still get their answers.
      snprintf(Done[DoneCount++], TextSize, *Argument != '\0' ? "%s %s" : "%s", Operation, Argument);
    }
    for (ULONG Index = 0; Index < AnswerCount; Index++) {
      // The first match wins, so answers to one operation are used in the order they were
      // scripted, whatever lies between them. With connect, transmit, transmit queued, a transmit
      // takes index 1, one entry moves down, and connect, transmit remain.
      if (strcmp(Answers[Index].Operation, Operation) == 0) {
        NDIS_STATUS Status = Answers[Index].Status;
        memmove(&Answers[Index], &Answers[Index + 1], (AnswerCount - Index - 1) * sizeof(Answers[0]));
        AnswerCount--;
        return Status;
      }
    }
    return Unscripted;
  }

  struct ANSWER {
    char Operation[TextSize];
    NDIS_STATUS Status;
  };

  std::mutex Lock;
  char Done[MaxOperations][TextSize];
  ULONG DoneCount = 0;
  ANSWER Answers[MaxAnswers];
  ULONG AnswerCount = 0;
  bool AtOnce = false;
};

CScriptedLineVc* Vc(scripted::LINE* Line)
{
  // LINE has no definition; the pointer is only a disguise for the VC. The cast is sound because
  // LineAt made it from exactly this class.
  return reinterpret_cast<CScriptedLineVc*>(Line);
}

} // namespace

namespace {

// Which start hook of the next adapter fails, and with what.
struct ADAPTER_FAILURE {
  // False directs Status at startHardware. With the defaults, readParameters runs as in the base
  // class and startHardware answers success without calling the base class.
  bool InReadParameters = false;
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
};
ADAPTER_FAILURE NextAdapterFailure;

class CScriptedMiniPort : public CIsdnMiniPort {
public:
  explicit CScriptedMiniPort(const ADAPTER_FAILURE& failure) : m_failure(failure) {}

  NDIS_STATUS readParameters(CNdisConfiguration& configuration) override
  {
    return m_failure.InReadParameters ? m_failure.Status : CIsdnMiniPort::readParameters(configuration);
  }
  NDIS_STATUS startHardware() override
  {
    return m_failure.InReadParameters ? CIsdnMiniPort::startHardware() : m_failure.Status;
  }

private:
  ADAPTER_FAILURE m_failure;
};

} // namespace

CNdisMiniPort* newIsdnMiniPort()
{
  ADAPTER_FAILURE failure;
  {
    std::lock_guard<std::mutex> Guard(RegistryLock());
    // Copying and resetting under one lock gives the failure to exactly one adapter; the next one
    // finds the defaults.
    failure = NextAdapterFailure;
    NextAdapterFailure = ADAPTER_FAILURE();
  }
  return new (std::nothrow) CScriptedMiniPort(failure);
}

CNdisMiniPortVC* newIsdnMiniPortVc()
{
  return new (std::nothrow) CScriptedLineVc();
}

namespace scripted {

ULONG LineCount()
{
  std::lock_guard<std::mutex> Guard(RegistryLock());
  return MadeCount;
}

LINE* LineAt(ULONG Index)
{
  std::lock_guard<std::mutex> Guard(RegistryLock());
  // The lock covers the lookup only. The pointer is good for as long as the VC exists, so a test
  // must not use it after the VC is deleted.
  return Index < MadeCount ? reinterpret_cast<LINE*>(Made[Index]) : nullptr;
}

ULONG OperationCount(LINE* Line)
{
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  return Vc(Line)->DoneCount;
}

const char* OperationAt(LINE* Line, ULONG Index)
{
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  return Index < Vc(Line)->DoneCount ? Vc(Line)->Done[Index] : "";
}

void ClearOperations(LINE* Line)
{
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  // Only the count is reset: scripted answers stay queued, and text obtained from OperationAt is
  // overwritten by later operations.
  Vc(Line)->DoneCount = 0;
}

void Answer(LINE* Line, const char* Operation, NDIS_STATUS Status)
{
  CScriptedLineVc* Scripted = Vc(Line);
  std::lock_guard<std::mutex> Guard(Scripted->Lock);
  // A seventeenth waiting answer is dropped silently, and the operation then gets its unscripted
  // status.
  if (Scripted->AnswerCount < CScriptedLineVc::MaxAnswers) {
    CScriptedLineVc::ANSWER& Next = Scripted->Answers[Scripted->AnswerCount++];
    // The name is copied, so the caller's string need not outlive the call.
    snprintf(Next.Operation, sizeof(Next.Operation), "%s", Operation);
    Next.Status = Status;
  }
}

void ConfirmAtOnce(LINE* Line, bool AtOnce)
{
  Vc(Line)->AtOnce = AtOnce;
}

ULONG State(LINE* Line)
{
  return Vc(Line)->state();
}

const char* DialString(LINE* Line)
{
  return Vc(Line)->dialString();
}

NDIS_HANDLE NdisVc(LINE* Line)
{
  return Vc(Line)->ndisVcHandle();
}

void Connect(LINE* Line)
{
  // The level drops again only after the handler has returned. The other events below work the
  // same way.
  KDispatchLevel Raised;
  Vc(Line)->onConnect(0);
}

void FailCall(LINE* Line)
{
  KDispatchLevel Raised;
  Vc(Line)->onFailedCall(0x3301, 0);
}

void FailListen(LINE* Line)
{
  KDispatchLevel Raised;
  Vc(Line)->onFailedListen(0x2002, 0);
}

void Disconnect(LINE* Line)
{
  KDispatchLevel Raised;
  Vc(Line)->onDisconnect(0x3490, 0);
}

void Hangup(LINE* Line)
{
  KDispatchLevel Raised;
  Vc(Line)->onHangup();
}

void RejectCall(LINE* Line)
{
  KDispatchLevel Raised;
  Vc(Line)->onRejectCall();
}

void TxConfirm(LINE* Line, ULONG Info)
{
  KDispatchLevel Raised;
  Vc(Line)->onTxData(Info);
}

void Receive(LINE* Line, const void* Data, ULONG Length)
{
  KDispatchLevel Raised;
  Vc(Line)->onRxData(static_cast<const UCHAR*>(Data), Length);
}

ULONG IncomingCall(LINE* Line, const char* Called, const char* Calling)
{
  KDispatchLevel Raised;
  // The result is the VC's own decision on the call, computed while the level is still raised.
  return Vc(Line)->onIncommingCall(Called, Calling, 0);
}

void FailAdapterHook(const char* Hook, NDIS_STATUS Status)
{
  std::lock_guard<std::mutex> Guard(RegistryLock());
  // Any name other than "readParameters" selects startHardware. Call this before the adapter is
  // made; a second call before then replaces the first.
  NextAdapterFailure.InReadParameters = strcmp(Hook, "readParameters") == 0;
  NextAdapterFailure.Status = Status;
}

} // namespace scripted
