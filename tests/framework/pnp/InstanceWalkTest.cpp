// Surprise removal flushes the queues of every open echo instance without the device mutex, so a file's CLOSE may
// come on another thread at the same moment: here a reader whose read ends in the flush lets go of its file then.
// The closed file's instance lives on until the flush is done with it, and the flush goes on to the next file.
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "ProbeTest.h"

namespace {

class InstanceWalkTest : public ProbeTest {
protected:
  void SetUp() override
  {
    probeUseEchoDevices(true);
    startDriver();
    m_devnode = plug(u"0400");
    ASSERT_NE(nullptr, m_devnode);
  }

  void TearDown() override
  {
    ProbeTest::TearDown();
    probeUseEchoDevices(false);
  }

  // The last reference of a file, dropped on another thread from inside the completion of the file's read; the
  // completion is held (bounded) until that CLOSE has ended, so that the CLOSE falls inside the flush of the file.
  struct CloseInFlush {
    PFILE_OBJECT file = nullptr;
    bool closeEnded = false;
    bool instanceGoneBeforeReturn = false;
    std::promise<void> closed;
    std::thread closeThread;

    void closeNow()
    {
      std::future<void> ended = closed.get_future();
      closeThread = std::thread([this, last = std::exchange(file, nullptr)] {
        ObDereferenceObject(last);
        closed.set_value();
      });
      closeEnded = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      instanceGoneBeforeReturn = countTraced("CDeviceInstance::~CDeviceInstance()") != 0;
    }

    ~CloseInFlush()
    {
      if (closeThread.joinable()) {
        closeThread.join();
      }
    }
  };

  PKV_DEVNODE m_devnode = nullptr;
};

TEST_F(InstanceWalkTest, AFileClosedWhileSurpriseRemovalFlushesItLivesUntilTheFlushLetsGoAndTheNextFileIsFlushed)
{
  PDEVICE_OBJECT device = nullptr;
  CloseInFlush closer;
  ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwEcho1", &closer.file, &device));
  PFILE_OBJECT other = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(u"\\Device\\FwEcho1", &other, &device));
  ProbeRequest closing;
  closing.onDone = [&closer] { closer.closeNow(); };
  closing.send(IRP_MJ_READ, device, closer.file);
  ProbeRequest waiting;
  waiting.send(IRP_MJ_READ, device, other);
  ASSERT_FALSE(closing.done);
  ASSERT_FALSE(waiting.done);

  EXPECT_EQ(STATUS_SUCCESS, KvPnpSurpriseRemoveDevice(m_devnode));

  ASSERT_TRUE(closing.done);
  EXPECT_EQ(STATUS_DELETE_PENDING, closing.status);
  EXPECT_TRUE(closer.closeEnded) << "the CLOSE does not wait for the flush";
  EXPECT_FALSE(closer.instanceGoneBeforeReturn) << "the flush still works on the closed file's instance";
  EXPECT_EQ(1u, countTraced("delete device instance"));
  EXPECT_EQ(1u, countTraced("CDeviceInstance::~CDeviceInstance()")) << "gone once the flush let go of it";
  ASSERT_TRUE(waiting.done) << "the flush went on to the next open file";
  EXPECT_EQ(STATUS_DELETE_PENDING, waiting.status);

  ObDereferenceObject(other);
  EXPECT_EQ(2u, countTraced("CDeviceInstance::~CDeviceInstance()"));
  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
}

} // namespace
