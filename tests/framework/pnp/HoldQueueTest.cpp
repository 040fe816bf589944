// The hold queue: I/O that arrives while a stop is pending or the system sleeps waits, drops its request count,
// can be cancelled by its sender or by its file's CLEANUP, and goes on through dispatch at the next transition.
#include "KPnpDevice.h"
#include "ProbeTest.h"

namespace {

struct Request : ProbeRequest {
  void read(PDEVICE_OBJECT device, PFILE_OBJECT file) { send(IRP_MJ_READ, device, file, "", 8); }
};

class HoldQueueTest : public OpenProbeTest {
protected:
  HoldQueueTest() : OpenProbeTest(u"0400") {}
};

// An open handle vetoes QUERY_STOP and QUERY_POWER under the default policies, so the reads here come from a
// kernel sender that keeps only the device pointer.
TEST_F(HoldQueueTest, AReadBetweenQueryStopAndCancelStopIsHeldThenReplayedThroughDispatch)
{
  EXPECT_EQ(STATUS_DEVICE_BUSY, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE)) << "query-stop 0x1 with a handle open";
  ObDereferenceObject(m_file);
  m_file = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
  EXPECT_EQ(PNP_STARTED | PNP_STOP_PENDING, probePnpState(m_pdo));

  Request read;
  read.read(m_device, nullptr);
  EXPECT_FALSE(read.done);
  EXPECT_EQ(1u, probeHeldCount(m_pdo));
  EXPECT_EQ(1u, probeRequestCount(m_pdo)) << "a held request holds no count";

  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_CANCEL_STOP_DEVICE));
  ASSERT_TRUE(read.done);
  EXPECT_EQ(STATUS_SUCCESS, read.status);
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

TEST_F(HoldQueueTest, AReadHeldWhileStoppedGoesOnAtTheNextStartAndACancelledOneDoesNot)
{
  ObDereferenceObject(m_file);
  m_file = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_STOP_DEVICE));
  EXPECT_EQ(0u, probePnpState(m_pdo));

  Request kept, cancelled;
  kept.read(m_device, nullptr);
  cancelled.read(m_device, nullptr);
  EXPECT_EQ(2u, probeHeldCount(m_pdo));
  EXPECT_TRUE(IoCancelIrp(cancelled.irp));
  ASSERT_TRUE(cancelled.done);
  EXPECT_EQ(STATUS_CANCELLED, cancelled.status);
  EXPECT_EQ(1u, probeHeldCount(m_pdo));
  EXPECT_FALSE(kept.done);

  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_START_DEVICE));
  ASSERT_TRUE(kept.done) << "held I/O is replayed at START";
  EXPECT_EQ(STATUS_SUCCESS, kept.status);
  EXPECT_EQ(0u, probeHeldCount(m_pdo));
}

TEST_F(HoldQueueTest, SleepHoldsAReadUntilTheDeviceIsBackInD0)
{
  EXPECT_EQ(STATUS_DEVICE_BUSY, KvPoSetSystemPowerState(PowerSystemSleeping3)) << "query-power 0x1, a handle open";
  ObDereferenceObject(m_file);
  m_file = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemSleeping3));
  EXPECT_EQ(PowerDeviceD3, KvPoDevicePowerState(IoGetAttachedDevice(m_pdo)));
  Request read;
  read.read(m_device, nullptr);
  EXPECT_FALSE(read.done);
  EXPECT_EQ(1u, probeHeldCount(m_pdo));

  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemWorking));
  EXPECT_EQ(PowerDeviceD0, KvPoDevicePowerState(IoGetAttachedDevice(m_pdo)));
  ASSERT_TRUE(read.done);
  EXPECT_EQ(STATUS_SUCCESS, read.status);
  EXPECT_EQ(0u, probeHeldCount(m_pdo));
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

} // namespace
