// CRequestQueue behind the PnP device: one current READ at a time, completion with Information, cancel of a
// waiting one, flush; and the device's request count, which every road of completion brings back to idle.
#include "KPnpDevice.h"
#include "ProbeTest.h"

namespace {

class RequestQueueTest : public OpenProbeTest {
protected:
  RequestQueueTest() : OpenProbeTest(u"0100") {}
};

// A READ of the probe's queued length.
struct Read : ProbeRequest {
  void send(PDEVICE_OBJECT device, PFILE_OBJECT file)
  {
    ProbeRequest::send(IRP_MJ_READ, device, file, "", QueuedReadLength);
  }
};

TEST_F(RequestQueueTest, CompletingTheCurrentReadStartsTheNextAndEveryRoadDropsItsCount)
{
  Read reads[3];
  for (Read& read : reads) {
    read.send(m_device, m_file);
  }
  EXPECT_EQ(4u, probeRequestCount(m_pdo)) << "idle 1 and three reads in the driver";

  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 5));
  ASSERT_TRUE(reads[0].done);
  EXPECT_EQ(STATUS_SUCCESS, reads[0].status);
  EXPECT_EQ(5u, reads[0].information);
  EXPECT_FALSE(reads[1].done) << "the second is current now";
  EXPECT_EQ(3u, probeRequestCount(m_pdo));

  // The third waits in the cancel-safe queue: its sender cancels it.
  EXPECT_TRUE(IoCancelIrp(reads[2].irp));
  ASSERT_TRUE(reads[2].done);
  EXPECT_EQ(STATUS_CANCELLED, reads[2].status);
  EXPECT_EQ(0u, reads[2].information);
  EXPECT_EQ(2u, probeRequestCount(m_pdo));

  EXPECT_EQ(STATUS_CANCELLED, probeCompleteRead(m_pdo, STATUS_CANCELLED, 7));
  ASSERT_TRUE(reads[1].done);
  EXPECT_EQ(0u, reads[1].information) << "a cancelled request carries no data";
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

TEST_F(RequestQueueTest, TimeoutKeepsInformationAndFlushCompletesCurrentAndWaiting)
{
  Read first;
  first.send(m_device, m_file);
  EXPECT_EQ(STATUS_TIMEOUT, probeCompleteRead(m_pdo, STATUS_TIMEOUT, 7));
  EXPECT_EQ(7u, first.information);

  Read reads[3];
  for (Read& read : reads) {
    read.send(m_device, m_file);
  }
  EXPECT_EQ(3u, probeFlushReads(m_pdo, STATUS_CANCELLED));
  for (Read& read : reads) {
    ASSERT_TRUE(read.done);
    EXPECT_EQ(STATUS_CANCELLED, read.status);
  }
  EXPECT_EQ(1u, probeRequestCount(m_pdo));

  // Idle again: the next read is started at once.
  Read next;
  next.send(m_device, m_file);
  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 1));
  EXPECT_TRUE(next.done);
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

} // namespace
