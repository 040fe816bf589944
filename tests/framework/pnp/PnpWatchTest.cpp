// CKernelPnpWatch on a device-interface class: a device already present arrives through the work item at
// PASSIVE_LEVEL, removal reaches the owner, a second watch is refused, stop unregisters once.
#include <atomic>
#include <chrono>
#include <thread>

#include "DeliveryHold.h"
#include "ProbeTest.h"

namespace {

bool waitTraced(const std::string& text)
{
  for (int i = 0; i < 500; i++) {
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class PnpWatchTest : public ProbeTest {
protected:
  void SetUp() override { startDriver(); }

  void TearDown() override
  {
    probeUnwatch(true);
    ProbeTest::TearDown();
  }

  // The watch's arrival of a present device runs on its worker and waits at the owner until m_arrivalGate is set.
  void holdArrivalOf(const char16_t* instance, const std::string& arrivedTrace)
  {
    KeInitializeEvent(&m_arrivalGate, NotificationEvent, FALSE);
    probeGateArrivals(&m_arrivalGate);
    ASSERT_NE(nullptr, plug(instance));
    ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
    ASSERT_TRUE(waitTraced(arrivedTrace));
  }

  KEVENT m_arrivalGate;
};

TEST_F(PnpWatchTest, APresentDeviceArrivesAtPassiveLevelAndItsRemovalReachesTheOwner)
{
  PKV_DEVNODE devnode = plug(u"0200");
  ASSERT_NE(nullptr, devnode);
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  ASSERT_TRUE(waitTraced("client arrived <\\??\\ROOT#fwpnp#0200#"));
  EXPECT_TRUE(waitTraced("> irql 0"));
  EXPECT_EQ(STATUS_ACCESS_DENIED, probeWatch(m_driver)) << "one registration at a time";

  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(devnode));
  EXPECT_EQ(1u, countTraced("client removed <\\??\\ROOT#fwpnp#0200#"));

  probeUnwatch(false);
  probeUnwatch(false);
  EXPECT_EQ(1u, countTraced("Unregister Pnp notification for handle"));
}

TEST_F(PnpWatchTest, TwoPresentDevicesNeverQueueTheOneWorkItemTwice)
{
  ASSERT_NE(nullptr, plug(u"0210"));
  ASSERT_NE(nullptr, plug(u"0211"));
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  size_t reported = 0;
  for (int i = 0; i < 500 && reported < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reported = countTraced("client arrived <") + countTraced("ignored, one is queued");
  }
  // Both are reported during the registration; the second either finds the first arrival handed over or is left
  // out, and the verifier sees no work item queued twice (TearDown checks its stops).
  EXPECT_EQ(2u, reported);
  EXPECT_LE(1u, countTraced("client arrived <"));
}

// One of two devices goes and the owner watches again: the renewed watch reports the device still there through
// the work item the watcher allocated at its first watch. The work item is bound to the driver's first device
// object, the device plugged last, which stays.
TEST_F(PnpWatchTest, AWatchRenewedAfterARemovalReportsTheDeviceStillThereWithTheOneWorkItem)
{
  PKV_DEVNODE going = plug(u"0220");
  ASSERT_NE(nullptr, going);
  ASSERT_NE(nullptr, plug(u"0221"));
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  ASSERT_TRUE(waitTraced("client arrived <\\??\\ROOT#fwpnp#022"));
  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(going));
  EXPECT_EQ(1u, countTraced("client removed <\\??\\ROOT#fwpnp#0220#"));
  probeUnwatch(false);

  kvdbg::DbgClearCapture();
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  ASSERT_TRUE(waitTraced("client arrived <\\??\\ROOT#fwpnp#0221#"));
  EXPECT_EQ(0u, countTraced("client arrived <\\??\\ROOT#fwpnp#0220#"));
  size_t workItems = 0;
  for (const KI_POOL_USAGE& usage : KiPoolQueryModule("fwpnptest")) {
    workItems += KiPoolTagText(usage.Tag) == "IoWk" ? usage.Blocks : 0;
  }
  EXPECT_EQ(1u, workItems) << "each watch allocated a work item";
}

// The watcher goes while a delivery that already took it is held by a registration made before it: it must not
// be called afterwards (its memory is gone; the ASan run shows a late call).
TEST_F(PnpWatchTest, AWatcherDestroyedWhileAnArrivalIsDeliveredIsNotCalledAfterwards)
{
  DELIVERY_HOLD hold;
  ASSERT_EQ(STATUS_SUCCESS, hold.Register(GUID_DEVINTERFACE_FWPNPPROBE, nullptr));
  ASSERT_EQ(STATUS_SUCCESS, probeWatch(m_driver));
  std::thread plugger([] { EXPECT_NE(nullptr, plug(u"0230")); });
  EXPECT_TRUE(hold.WaitEntered());
  probeUnwatch(true);
  hold.Release();
  plugger.join();
  EXPECT_EQ(0u, countTraced("pnpEventNotification Device <\\??\\ROOT#fwpnp#0230#"));
  EXPECT_EQ(STATUS_SUCCESS, hold.Unregister());
}

// The owner stops the watch and goes while its arrival runs on a worker (or is still queued there): the stop must
// not return before the arrival has left the owner, or the arrival runs on a freed owner.
TEST_F(PnpWatchTest, StopWaitsForAnArrivalStillUnderWay)
{
  ASSERT_NO_FATAL_FAILURE(holdArrivalOf(u"0240", "client arrived <\\??\\ROOT#fwpnp#0240#"));

  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped] {
    probeUnwatch(false);
    stopped = true;
  });
  bool waiting = false;
  for (int i = 0; i < 5000 && !waiting && !stopped; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    waiting = countTraced("stop waits for its arrival") == 1;
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(stopped) << "the stop returned while its owner was still called";
  KeSetEvent(&m_arrivalGate, IO_NO_INCREMENT, FALSE);
  stopper.join();
  probeGateArrivals(nullptr);
  EXPECT_EQ(1u, countTraced("client arrival done"));
}

// Two stops on two threads (the owner's and a removal's, say) wait for the one arrival under way: each returns
// once it has left, neither stays waiting.
TEST_F(PnpWatchTest, TwoStopsWaitingForOneArrivalBothReturnOnceItLeft)
{
  ASSERT_NO_FATAL_FAILURE(holdArrivalOf(u"0250", "client arrived <\\??\\ROOT#fwpnp#0250#"));

  std::atomic<int> stopped{0};
  std::thread first([&stopped] {
    probeUnwatch(false);
    stopped++;
  });
  std::thread second([&stopped] {
    probeUnwatch(false);
    stopped++;
  });
  for (int i = 0; i < 5000 && countTraced("stop waits for its arrival") < 2 && stopped == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(2u, countTraced("stop waits for its arrival"));
  EXPECT_EQ(0, stopped.load());
  KeSetEvent(&m_arrivalGate, IO_NO_INCREMENT, FALSE);
  first.join();
  second.join();
  probeGateArrivals(nullptr);
  EXPECT_EQ(2, stopped.load());
  EXPECT_EQ(1u, countTraced("client arrival done"));
}

} // namespace
