#include "ScriptedLine.h"

#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CNdisMiniPortVC.h"

namespace {

class CScriptedLineVc;

std::mutex& RegistryLock() {
  static std::mutex Lock;
  return Lock;
}

// A fixed table: a container would keep kvmpa pool past the driver's unload.
constexpr ULONG MaxLines = 64;
CScriptedLineVc* Made[MaxLines];
ULONG MadeCount;

class KDispatchLevel {
 public:
  KDispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &Old); }
  ~KDispatchLevel() { KeLowerIrql(Old); }

 private:
  KIRQL Old;
};

class CScriptedLineVc : public CNdisMiniPortVC {
 public:
  CScriptedLineVc() {
    std::lock_guard<std::mutex> Guard(RegistryLock());
    if (MadeCount < MaxLines) {
      Made[MadeCount++] = this;
    }
  }
  ~CScriptedLineVc() override {
    std::lock_guard<std::mutex> Guard(RegistryLock());
    ULONG Kept = 0;
    for (ULONG Index = 0; Index < MadeCount; Index++) {
      if (Made[Index] != this) {
        Made[Kept++] = Made[Index];
      }
    }
    MadeCount = Kept;
  }

  void setAdapterHandle(NDIS_HANDLE) override {}
  NDIS_STATUS netTransmitData(PUCHAR, ULONG Length) override {
    NDIS_STATUS Status = Record("transmit", std::to_string(Length), NDIS_STATUS_PENDING);
    if (Status == NDIS_STATUS_PENDING && AtOnce) {
      onTxData(0);
    }
    return Status;
  }
  NDIS_STATUS netConnect(const char* DialString, const char*, const void*) override {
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

  NDIS_STATUS Record(const std::string& Operation, const std::string& Argument, NDIS_STATUS Unscripted) {
    std::lock_guard<std::mutex> Guard(Lock);
    // Transmissions of the data path are counted, not listed, when the line confirms them at once.
    if (!(AtOnce && Operation == "transmit")) {
      Done.push_back(Argument.empty() ? Operation : Operation + " " + Argument);
    }
    std::deque<NDIS_STATUS>& Queue = Answers[Operation];
    if (Queue.empty()) {
      return Unscripted;
    }
    NDIS_STATUS Status = Queue.front();
    Queue.pop_front();
    return Status;
  }

  std::mutex Lock;
  std::vector<std::string> Done;
  std::map<std::string, std::deque<NDIS_STATUS>> Answers;
  bool AtOnce = false;
};

CScriptedLineVc* Vc(scripted::LINE* Line) {
  return reinterpret_cast<CScriptedLineVc*>(Line);
}

}  // namespace

CNdisMiniPortVC* newIsdnMiniPortVc() {
  return new (std::nothrow) CScriptedLineVc();
}

namespace scripted {

ULONG LineCount() {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  return MadeCount;
}

LINE* LineAt(ULONG Index) {
  std::lock_guard<std::mutex> Guard(RegistryLock());
  return Index < MadeCount ? reinterpret_cast<LINE*>(Made[Index]) : nullptr;
}

ULONG OperationCount(LINE* Line) {
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  return (ULONG)Vc(Line)->Done.size();
}

const char* OperationAt(LINE* Line, ULONG Index) {
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  return Index < Vc(Line)->Done.size() ? Vc(Line)->Done[Index].c_str() : "";
}

void ClearOperations(LINE* Line) {
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  Vc(Line)->Done.clear();
}

void Answer(LINE* Line, const char* Operation, NDIS_STATUS Status) {
  std::lock_guard<std::mutex> Guard(Vc(Line)->Lock);
  Vc(Line)->Answers[Operation].push_back(Status);
}

void ConfirmAtOnce(LINE* Line, bool AtOnce) {
  Vc(Line)->AtOnce = AtOnce;
}

ULONG State(LINE* Line) {
  return Vc(Line)->state();
}

const char* DialString(LINE* Line) {
  return Vc(Line)->dialString();
}

NDIS_HANDLE NdisVc(LINE* Line) {
  return Vc(Line)->ndisVcHandle();
}

void Connect(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onConnect(0);
}

void FailCall(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onFailedCall(0x3301, 0);
}

void FailListen(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onFailedListen(0x2002, 0);
}

void Disconnect(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onDisconnect(0x3490, 0);
}

void Hangup(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onHangup();
}

void RejectCall(LINE* Line) {
  KDispatchLevel Raised;
  Vc(Line)->onRejectCall();
}

void TxConfirm(LINE* Line, ULONG Info) {
  KDispatchLevel Raised;
  Vc(Line)->onTxData(Info);
}

void Receive(LINE* Line, const void* Data, ULONG Length) {
  KDispatchLevel Raised;
  Vc(Line)->onRxData(static_cast<const UCHAR*>(Data), Length);
}

ULONG IncomingCall(LINE* Line, const char* Called, const char* Calling) {
  KDispatchLevel Raised;
  return Vc(Line)->onIncommingCall(Called, Calling, 0);
}

}  // namespace scripted
