// What the block and pool tests share: the image's trace with every mask bit set and its lines read back, a lower
// test device standing in for kvusb, a layer-1 port that sends to it and a worker queue for the completions that
// go to the manager, sinks that record what they hear, and the checks that nothing leaked or broke a rule.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CLayer1Port.h"
#include "CTCBResource.h"
#include "ImageTrace.h"
#include "KDebugTrace.h"

// What the lower device saw of one request.
struct LowerRequest {
  UCHAR major;
  ULONG ioControlCode;
  ULONG inputLength;
  ULONG outputLength;
  PVOID systemBuffer;
  PIRP irp;
  std::vector<UCHAR> input; // the first inputLength bytes of the buffer when the request arrived
};

// How the lower device answers: at once with status and byte count, or it keeps the IRP pending for the test.
struct LowerBehaviour {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool pend = false;
  // Completes the IRP itself and still answers STATUS_PENDING, as a lower driver may.
  bool completeAndPend = false;
};

class CTestLayer1Port : public CLayer1Port {
public:
  NTSTATUS sendRequest(CTransferControlBlock* block, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine) override;
  NTSTATUS sendToManager(CTransferControlBlock* block, ULONG ioControlCode) override;

  // Runs the worker: every queued block's completion, in order. Answers how many there were.
  size_t runWorker();
  size_t queuedToWorker();

  PDEVICE_OBJECT device = nullptr;
  // The worker takes a queued completion at once, before the sender's call has returned.
  bool workerTakesAtOnce = false;

private:
  static NTSTATUS NTAPI queueToWorker(PDEVICE_OBJECT, PIRP irp, PVOID context);

  std::mutex m_lock;
  std::deque<CTransferControlBlock*> m_workQueue;
};

// Slot 0 is the first of a sink (open, read), slot 1 the second (close, write).
class CRecordingSink : public CNotifySink {
public:
  struct Call {
    int slot;
    CTransferControlBlock* block;
  };
  void notifyGone(PVOID subject) override { record(0, subject); }
  void notifyReady(PVOID subject) override { record(1, subject); }

  std::vector<Call> calls;
  // Run after each call: what the receiver does with the block (most often, free it).
  std::function<void(CTransferControlBlock*)> then;

private:
  void record(int slot, PVOID subject);
};

class TcbTest : public ::testing::Test {
protected:
  static constexpr const char* Image = "kvcapitcb";

  void SetUp() override;
  void TearDown() override;

  // A lower device with the given stack depth; the first one is made by SetUp as the port's device.
  PDEVICE_OBJECT createLowerDevice(CCHAR stackSize);

  static std::vector<std::string> traceTexts();
  static void clearTrace();
  static bool traced(const std::string& text);
  template <class... Arguments>
  static std::string format(const char* text, Arguments... arguments)
  {
    return kvtest::windowsFormat(text, arguments...);
  }

  static LowerBehaviour& lower();
  static std::vector<LowerRequest>& lowerRequests();
  // Completes a request the lower device kept pending.
  static void completePending(PIRP irp, NTSTATUS status, ULONG_PTR information);

  CTestLayer1Port port;
  CTCBResource pool;

private:
  kvtest::ImageSession m_session;
  PDRIVER_OBJECT m_lowerDriver = nullptr;
  std::vector<PDEVICE_OBJECT> m_lowerDevices;
};
