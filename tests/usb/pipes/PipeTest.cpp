// The pipe state machine against the adapter model: what a completion status does to the pipe, the restart delay
// and the device; the control pipe's serialised vendor requests and its stop.
#include <atomic>
#include <functional>
#include <string>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CBChannelPipe.h"
#include "CControlChannelPipe.h"
#include "KvAdapterProtocol.h"
#include "UsbFixture.h"

namespace {

// Drives the event, control and B-channel pipes and the control pipe's vendor queue against the
// simulated adapter, and checks states, request counts and callbacks. PipeTest brings the pipes up
// in a fixed order, initialising all five before the configuration is activated, and stops each
// one before the base class goes down. EventLog gathers what the event pipe signals and VendorLog
// what vendor requests report. Callbacks may come from another thread, so both logs lock their
// vectors and the tests poll with waitFor instead of assuming that work is done.
struct EventLog {
  std::mutex lock;
  std::vector<std::vector<UCHAR>> reads;
  std::atomic<int> timers{0};

  // Copies the bytes out under the lock, so a test can examine them after the callback has
  // returned.
  static VOID signal(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG)
  {
    auto* log = static_cast<EventLog*>(userData);
    if (event == PIPE_EVENT_READ_COMPLETED) {
      std::lock_guard<std::mutex> guard(log->lock);
      auto* bytes = static_cast<const UCHAR*>(buffer);
      log->reads.emplace_back(bytes, bytes + length);
    } else if (event == PIPE_EVENT_TIMER) {
      ++log->timers;
    }
  }
  // Takes the lock itself, and the mutex is not recursive: a test that already holds it must not
  // call this.
  size_t count()
  {
    std::lock_guard<std::mutex> guard(lock);
    return reads.size();
  }
};

class PipeTest : public UsbFixture {
protected:
  void SetUp() override
  {
    UsbFixture::SetUp();
    startControlPipe();
    KUsbInterfaceRegistration interface = {0, 1, 0, nullptr};
    ASSERT_EQ(STATUS_SUCCESS, lower->RegisterInterface(&interface));
    m_interface = interface;
    // All five pipes must be initialised before ActivateConfiguration, which matches the
    // registered endpoints against the descriptor and refuses a difference in either direction.
    ASSERT_EQ(STATUS_SUCCESS, event.Initialize(owner.get(), CEventPipe::Requests, 8, KV_EP_EVENT));
    ASSERT_EQ(STATUS_SUCCESS, controlIn.Initialize(owner.get(), 4, 64, KV_EP_CONTROL_IN));
    ASSERT_EQ(STATUS_SUCCESS, controlOut.Initialize(owner.get(), 4, 64, KV_EP_CONTROL_OUT));
    ASSERT_EQ(STATUS_SUCCESS, bIn.Initialize(owner.get(), 8, 64, KV_EP_BCHANNEL_IN));
    ASSERT_EQ(STATUS_SUCCESS, bOut.Initialize(owner.get(), 8, 64, KV_EP_BCHANNEL_OUT));
    ASSERT_EQ(acSuccess, lower->ActivateConfiguration(1, 1024));
    // Set before any test starts the pipe, so the first read already has a receiver.
    event.setSignalProc(EventLog::signal, &log);
  }

  // The pipes are fixture members and are destroyed after this, so none may still have a request
  // on the bus.
  void TearDown() override
  {
    for (CUsbPipe* pipe :
         {static_cast<CUsbPipe*>(&event), static_cast<CUsbPipe*>(&controlIn), static_cast<CUsbPipe*>(&controlOut),
          static_cast<CUsbPipe*>(&bIn), static_cast<CUsbPipe*>(&bOut)}) {
      pipe->stopPipe(4);
      EXPECT_EQ(0, pipe->pendingCount()) << pipe->getName();
    }
    UsbFixture::TearDown();
  }

  KUsbInterfaceRegistration m_interface = {};
  EventLog log;
  CEventPipe event;
  CControlChannelPipe controlIn{true};
  CControlChannelPipe controlOut{false};
  CBChannelPipe bIn{true};
  CBChannelPipe bOut{false};
};

TEST_F(PipeTest, EventPipeDeliversAnnouncementsAndKeepsOneReadPosted)
{
  ASSERT_EQ(STATUS_SUCCESS, event.startPipe(true));
  adapter->AnnounceBlock(3, 40);
  adapter->AnnounceBlock(4, 41);
  ASSERT_TRUE(waitFor([&] { return log.count() >= 2; }));
  EXPECT_EQ(psRunning, event.state());
  // The next read is posted from the completion of the last one: the count settles at one once that has run.
  EXPECT_TRUE(waitFor([&] { return event.pendingCount() == 1; })) << event.pendingCount();
  KV_EVENT_MESSAGE message;
  // Held to the end of the test because log.reads is used directly; the polling above had to
  // finish first, as count() takes the same lock.
  std::lock_guard<std::mutex> guard(log.lock);
  ASSERT_EQ(kvEventBlockWaiting, KvDecodeEventMessage(log.reads[0].data(), log.reads[0].size(), &message));
  EXPECT_EQ(3, message.stream);
  EXPECT_EQ(40, message.length);
}

// A fault and its expected reach: the pipe's state and last error, whether the owner counts the
// device as gone, and whether the port is cycled.
struct ErrorCase {
  const char* name;
  kvsim::FaultAction action;
  USB_PIPE_STATE state;
  USBD_STATUS lastError;
  bool deviceGone;
  bool cycled;
};

// An IN pipe that failed stays in psError: its timer does not restart it.
class PipeErrorTest : public PipeTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PipeErrorTest, ReadErrorByStatus)
{
  const ErrorCase& c = GetParam();
  // Read before the fault is added, so a re-enumeration shows as a higher number however early it
  // happens.
  ULONG generation = host->Generation(port);
  adapter->AddFault({KV_EP_EVENT, -1, -1, 0, 1, c.action, 0});
  // The read may fail before startPipe returns; the pipe's state tells.
  event.startPipe(false);
  ASSERT_TRUE(waitFor([&] { return event.pendingCount() == 0; }));
  EXPECT_EQ(c.state, event.state());
  EXPECT_EQ(c.lastError, event.lastError());
  EXPECT_EQ(c.deviceGone, owner->isDeviceGone());
  if (c.cycled) {
    EXPECT_TRUE(waitFor([&] { return host->Generation(port) > generation; }))
        << "the port is cycled and the device enumerated again";
  }
  EXPECT_TRUE(waitFor([&] { return event.freeCount() == CEventPipe::Requests; })) << "every request came back";
  if (c.action == kvsim::FaultAction::Stall) {
    // The state check below means something only after the timer has run out, so the test first
    // waits for both traces.
    EXPECT_TRUE(traced("start Timer 250 ms to restart pipe"));
    EXPECT_TRUE(waitFor([&] { return traced("timer for <event pipe> elapsed"); }));
    EXPECT_EQ(psError, event.state()) << "an IN pipe is not restarted by its timer";
    // A pipe in psError refuses new work with the same code as an idle one; a stopped pipe answers
    // STATUS_DEVICE_REMOVED instead.
    EXPECT_EQ(STATUS_DEVICE_BUSY, event.submitRequest(event.takeRequest()));
  }
}

// The cases widen in effect: a stall stays within the pipe, a device that does not respond is also
// marked gone and its port cycled, and an unplug marks it gone but leaves the pipe in psPending.
// Where cycled is false the port is not examined.
INSTANTIATE_TEST_SUITE_P(Statuses, PipeErrorTest,
                         ::testing::Values(ErrorCase{"stall", kvsim::FaultAction::Stall, psError, USBD_STATUS_STALL_PID,
                                                     false, false},
                                           ErrorCase{"notResponding", kvsim::FaultAction::NotResponding, psError,
                                                     USBD_STATUS_DEV_NOT_RESPONDING, true, true},
                                           ErrorCase{"unplugged", kvsim::FaultAction::Unplug, psPending,
                                                     USBD_STATUS_DEVICE_GONE, true, false}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The completion routine runs inside IoCallDriver when the bus fails a request at once: the request returns to
// the pool exactly once.
TEST_F(PipeTest, RequestFailedAtOnceIsReleasedOnce)
{
  // The hub must be done with the unplug before the pipe starts, so that the read meets a device
  // that has already left.
  adapter->Unplug();
  host->WaitForHubIdle();
  // The start itself succeeds although its read fails; the failure shows only in the counts.
  ASSERT_EQ(STATUS_SUCCESS, event.startPipe(false));
  EXPECT_EQ(0, event.pendingCount());
  EXPECT_EQ(CEventPipe::Requests, event.freeCount());
  owner->goingAway = true;
  CUsbRequest* request = bOut.takeRequest();
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(STATUS_DEVICE_BUSY, bOut.submitRequest(request)) << "an idle pipe refuses";
  // The refused submission has put the request back: all 8 from Initialize are free again, without
  // the caller returning it.
  EXPECT_EQ(8u, bOut.freeCount());
}

TEST_F(PipeTest, StopWaitsForTheBusAndRefusesLaterSubmissions)
{
  ASSERT_EQ(STATUS_SUCCESS, event.startPipe(true));
  // Without this wait the stop could run before the read reaches the adapter, and would have
  // nothing to take back.
  ASSERT_TRUE(waitFor([&] { return adapter->PendingTransfers(KV_EP_EVENT) == 1; }));
  EXPECT_EQ(STATUS_SUCCESS, event.stopPipe(4));
  EXPECT_EQ(psStopped, event.state());
  EXPECT_EQ(0, event.pendingCount());
  EXPECT_EQ(CEventPipe::Requests, event.freeCount());
  // submitRequest returns the request to the pool even when it refuses, so the free count below is
  // full again.
  EXPECT_EQ(STATUS_DEVICE_REMOVED, event.submitRequest(event.takeRequest()));
  EXPECT_EQ(CEventPipe::Requests, event.freeCount());
  ASSERT_EQ(STATUS_SUCCESS, event.startPipe(true)) << "a stopped pipe starts again";
  adapter->AnnounceBlock(5, 1);
  EXPECT_TRUE(waitFor([&] { return log.count() == 1; }));
}

struct VendorCall {
  ULONG event;
  NTSTATUS status;
  ULONG length;
  UCHAR request;
};
// Records the callbacks in the order they arrive, which is what the queue tests compare.
struct VendorLog {
  std::mutex lock;
  std::vector<VendorCall> calls;
  static VOID callback(PVOID userData, ULONG event, NTSTATUS status, ULONG length, UCHAR request)
  {
    auto* log = static_cast<VendorLog*>(userData);
    std::lock_guard<std::mutex> guard(log->lock);
    log->calls.push_back({event, status, length, request});
  }
  size_t count()
  {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
};

TEST_F(PipeTest, VendorRequestsGoOutOneAtATimeInQueueOrder)
{
  VendorLog vendor;
  // The reply is written here after the call returns, so the array has to stay alive until the
  // callbacks are in.
  UCHAR info[3][2] = {};
  ASSERT_EQ(STATUS_PENDING, control->vendorOutAsync(KV_VENDOR_OPEN_STREAM, (0x55 << 8) + 1, 3, nullptr, 0,
                                                    VendorLog::callback, &vendor));
  ASSERT_EQ(STATUS_PENDING, control->vendorInAsync(KV_VENDOR_GET_INFO, 0, 2, info[0], 2, VendorLog::callback, &vendor));
  ASSERT_EQ(STATUS_PENDING,
            control->vendorOutAsync(KV_VENDOR_OPEN_STREAM, 0, 3, nullptr, 0, VendorLog::callback, &vendor));
  ASSERT_TRUE(waitFor([&] { return vendor.count() == 3; }));
  std::lock_guard<std::mutex> guard(vendor.lock);
  EXPECT_EQ(USB_EVENT_WRITE_COMPLETED, vendor.calls[0].event);
  EXPECT_EQ(USB_EVENT_READ_COMPLETED, vendor.calls[1].event);
  EXPECT_EQ(2u, vendor.calls[1].length);
  // The reply is little-endian: bytes 0x00, 0x01 make 256.
  EXPECT_EQ(256, info[0][0] | (info[0][1] << 8));
  for (const VendorCall& call : vendor.calls) {
    EXPECT_EQ(STATUS_SUCCESS, call.status);
  }
  std::vector<kvsim::ControlRecord> records = adapter->ControlLog();
  std::vector<std::pair<int, int>> vendorRecords;
  for (const auto& record : records) {
    // Bits 5 and 6 of the request type give its class, and 0x40 means vendor. The filter drops the
    // standard requests of enumeration, leaving the three queued above.
    if ((record.Setup.RequestType & 0x60) == 0x40) {
      vendorRecords.emplace_back(record.Setup.Request, record.Setup.Value);
    }
  }
  ASSERT_EQ(3u, vendorRecords.size());
  // The value sent was (0x55 << 8) + 1 = 0x5501; with the close carrying 0, the records show their
  // order.
  EXPECT_EQ(std::make_pair(3, 0x5501), vendorRecords[0]);
  EXPECT_EQ(std::make_pair(0, 0), vendorRecords[1]);
  EXPECT_EQ(std::make_pair(3, 0), vendorRecords[2]);
}

// Only as many vendor requests wait as the pool holds, so the worker's semaphore never passes its limit.
TEST_F(PipeTest, VendorQueueIsBoundedByThePool)
{
  VendorLog vendor;
  // The NAK keeps the first request on the bus, so none returns to the pool while the loop counts.
  adapter->AddFault({0, KV_VENDOR_RESET, -1, 0, 1, kvsim::FaultAction::Nak, 0});
  int queued = 0;
  NTSTATUS status;
  while ((status = control->vendorOutAsync(KV_VENDOR_RESET, 0, 0, nullptr, 0, VendorLog::callback, &vendor)) ==
         STATUS_PENDING) {
    ++queued;
    // Ends the loop if the pool fails to bound the queue.
    ASSERT_LT(queued, CUsbControlPipe::VendorSemaphoreLimit);
  }
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
  // One request is on the bus and four wait behind it.
  EXPECT_EQ(5, queued);
  // The stop cancels the request on the bus; what waited behind it is answered as well.
  EXPECT_EQ(STATUS_SUCCESS, control->stopControlPipe(4));
  // Checked without polling: stopControlPipe returns only after every queued request has had its
  // callback. That is also why the calls are read without the lock.
  ASSERT_EQ(5u, vendor.count());
  for (const VendorCall& call : vendor.calls) {
    EXPECT_EQ(STATUS_DELETE_PENDING, call.status);
  }
  EXPECT_EQ(STATUS_DEVICE_REMOVED,
            control->vendorOutAsync(KV_VENDOR_RESET, 0, 0, nullptr, 0, VendorLog::callback, &vendor));
}

} // namespace
