// The CAPI manager: its start and stop, the application table, the worker's order and routing, the release.
#include <thread>

#include "CapiMessage.h"
#include "EngineFixture.h"
#include "ReleaseGate.h"
#include "KvUsbInterface.h"
#include "ke_control.h"

namespace {

using ManagerTest = EngineTest;

TEST_F(ManagerTest, SeventeenthRegistrationFailsAndAReleasedIdIsTheNextOneGiven)
{
  startManager();
  std::vector<CCApplication*> applications;
  for (ULONG id = 1; id <= CCapiManager::MaxApplications; ++id) {
    applications.push_back(registerApplication(1, 1, 128));
    ASSERT_NE(nullptr, applications.back());
    EXPECT_EQ(id, applications.back()->applicationId());
  }
  USHORT info = 0;
  EXPECT_EQ(nullptr, registerApplication(1, 1, 128, &info));
  EXPECT_EQ(CapiInfoTooManyApplications, info);
  EXPECT_TRUE(traced("! all application slots in use"));

  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(5, &release));
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(3, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 2; }));
  CCApplication* next = registerApplication(1, 1, 128);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(3u, next->applicationId());
  EXPECT_TRUE(traced(format("Cleanup unused application %p", applications[4])));
}

TEST_F(ManagerTest, ReleaseOfAnIdWithoutApplicationChangesNothing)
{
  startManager();
  ASSERT_NE(nullptr, registerApplication());
  for (ULONG id : {0u, 2u, 17u}) {
    EXPECT_EQ(STATUS_INVALID_HANDLE, manager->releaseApplication(id, &release));
    EXPECT_TRUE(traced(format("! releaseApplication(), bad app ID %d", id)));
  }
  EXPECT_TRUE(traced("CCapiManager::releaseApplication exit C0000008"));
  EXPECT_NE(nullptr, manager->application(1));
}

struct RegisterCase {
  const char* name;
  ULONG connections;
  ULONG blocks;
  ULONG length;
  USHORT info;
};

TEST_F(ManagerTest, RegistrationIsRefusedWhenThePoolsWouldBeTooLargeOrEmpty)
{
  startManager();
  const RegisterCase cases[] = {
      {"kvmpa's data registration", 1, 8, 2048, CapiInfoSuccess},
      {"kvmpa's small blocks", 1, 12, 256, CapiInfoSuccess},
      {"more blocks than any client asks for", 1, 13, 256, CapiInfoRegisterResourceError},
      {"a block longer than 2048", 1, 7, 2049, CapiInfoRegisterResourceError},
      {"the largest 16-bit numbers", 2, 65535, 65535, CapiInfoRegisterResourceError},
      {"no connection gives empty pools", 0, 7, 2048, CapiInfoOsResourceError},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    USHORT info = 0xFFFF;
    CCApplication* application = registerApplication(c.connections, c.blocks, c.length, &info);
    EXPECT_EQ(c.info, info);
    EXPECT_EQ(c.info == CapiInfoSuccess, application != nullptr);
    if (application != nullptr) {
      EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(application->applicationId(), &release));
      ASSERT_TRUE(waitUntil([this] { return manager->application(1) == nullptr; }));
    }
  }
  // A refused registration leaves its ID free.
  CCApplication* application = registerApplication();
  ASSERT_NE(nullptr, application);
  EXPECT_EQ(1u, application->applicationId());
}

TEST_F(ManagerTest, RegistrationBuildsThePoolsTheNumbersAsk)
{
  startManager();
  CCApplication* application = registerApplication(2, 7, 2048);
  ASSERT_NE(nullptr, application);
  EXPECT_EQ(CCApplication::Ready, application->state());
  EXPECT_EQ(16u, application->messagePool().freeCount());
  EXPECT_EQ(36u, application->b3Pool().freeCount());
  EXPECT_TRUE(traced(format("New Application %p with ID %d", application, 1)));
}

TEST_F(ManagerTest, BlockQueuedBeforeStartIsFreedAndAStopThenStartReusesTheWorkersEntries)
{
  CTransferControlBlock* block = settlePool->alloc();
  ASSERT_NE(nullptr, block);
  manager->queueTcb(block);
  EXPECT_TRUE(traced("! cm hTriggerWork is ZERO"));
  EXPECT_EQ(1u, settlePool->freeCount());

  // More starts than the worker has entries: each start after a stop keeps the two semaphores it made.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(STATUS_SUCCESS, manager->start(&*l1));
    EXPECT_EQ(CCapiManager::StateRunning, manager->state());
    settle();
    manager->stop();
    manager->stop();
    EXPECT_EQ(CCapiManager::StateStopped, manager->state());
  }
  EXPECT_TRUE(traced("CCapiManager: stopped --device start--> running"));
  EXPECT_TRUE(traced("CCapiManager: running --device stop--> stopped"));
}

TEST_F(ManagerTest, StopReportsApplicationsStillAssigned)
{
  startManager();
  CCApplication* application = registerApplication();
  ASSERT_NE(nullptr, application);
  manager->stop();
  EXPECT_TRUE(traced(format("! Assigned app %p ID %d found", application, 1)));
  // Released after all, the application is deleted with the manager's queue.
  ASSERT_EQ(STATUS_SUCCESS, manager->start(&*l1));
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
}

// The worker ends with the manager, perhaps with blocks still queued: a released application whose block is out
// outlives the device's stop, and the manager's destruction takes the block home from its queue before it deletes
// the application.
TEST_F(ManagerTest, ReleasedApplicationGoesOnlyAfterItsBlockLeftInTheWorkQueue)
{
  startManager();
  CCApplication* application = registerApplication();
  ASSERT_NE(nullptr, application);
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  // As a frame at kvusb is when the system shuts down.
  CTransferControlBlock* block = application->messagePool().alloc();
  ASSERT_NE(nullptr, block);
  manager->stop();
  ASSERT_TRUE(traced(format("Unused application %p waits for its blocks", application)));
  ASSERT_FALSE(traced(format("Cleanup unused application %p", application)));
  // The worker is held in another application's release while the block comes back behind it; the destruction's
  // stop request wins over that work once the worker is let go.
  CCApplication* holder = registerApplication();
  ASSERT_NE(nullptr, holder);
  kvtest::MessageBuilder connect(static_cast<USHORT>(holder->applicationId()), CapiConnectReq, 1);
  connect.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, put(holder, connect));
  ReleaseGate gate;
  EXPECT_EQ(STATUS_PENDING, manager->releaseApplication(holder->applicationId(), &release));
  ASSERT_TRUE(waitUntil([&] { return gate.held(); }));
  manager->queueTcb(block);
  std::thread opener([&] {
    waitUntil([this] { return traced("Stop Capi Manager worker thread"); });
    gate.open();
  });
  manager.reset();
  opener.join();
  EXPECT_EQ(2, release.released);
  EXPECT_TRUE(traced(format("Cleanup unused application %p", application)));
  manager.emplace();
}

TEST_F(ManagerTest, QueuedWorkIsHandledInOrderBeforeAPendingSignal)
{
  startManager();
  CCApplication* application = registerApplication();
  ASSERT_NE(nullptr, application);
  // The worker is held in a signal pass while three requests and their signals queue up behind it.
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  std::atomic<bool> held{false};
  signal.atPass = [&] {
    if (!held.exchange(true)) {
      KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
    }
  };
  manager->triggerSignal();
  ASSERT_TRUE(waitUntil([&] { return held.load(); }));
  for (USHORT number = 1; number <= 3; ++number) {
    kvtest::MessageBuilder info(1, CapiInfoReq, number);
    info.u32(0x0201).u8(0).u8(0);
    EXPECT_EQ(CapiInfoSuccess, application->putMessage(info.build().data()));
  }
  KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
  // A pass records its count after the messages it fetched.
  ASSERT_TRUE(waitUntil([this] { return signal.messages().size() == 3 && signal.passes().size() >= 2; }));
  std::vector<size_t> passes = signal.passes();
  ASSERT_GE(passes.size(), 2u);
  EXPECT_EQ(0u, passes[0]);
  EXPECT_EQ(3u, passes[1]) << "the first pass after the work sees all three confirmations";
  std::vector<std::vector<UCHAR>> messages = signal.messages();
  for (USHORT number = 1; number <= 3; ++number) {
    EXPECT_EQ(number, wordAt(messages[number - 1].data(), 6));
  }
}

TEST_F(ManagerTest, ReceivedFrameWithoutMatchingPlciIsDroppedAndSetupGoesToTheBroadcast)
{
  startManager();
  // A RELEASE with call reference 5, flag set, behind kvusb's header octet.
  receiveFrame({0x00, 0x08, 0x01, 0x85, 0x4D});
  EXPECT_TRUE(traced("! CCapiManager::onDChannelDataIndication no plci found for CR 85"));

  receiveFrame({0x00, 0x08, 0x01, 0x05, 0x05});
  std::vector<EngineCall> calls = engineDoubles().takeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_STREQ("broadcast setup", calls[0].what);
  EXPECT_EQ(5u, calls[0].value);
}

// The manager's own frames: the block's CAPI message translated behind the payload offset and written on the
// D-channel without a sink, so that the write's completion frees it; a write that cannot leave frees it at once.
TEST_F(ManagerTest, ManagerFrameGoesOutOnTheDChannelAndItsBlockGoesHomeAlsoWithoutAdapter)
{
  startManager();
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    engineDoubles().connected = connected;
    CTransferControlBlock* block = settlePool->alloc();
    ASSERT_NE(nullptr, block);
    std::vector<UCHAR> response = kvtest::MessageBuilder(1, CapiDisconnectResp, 1).u32(0x0501).build();
    ASSERT_TRUE(block->copyMessage(response.data()));
    manager->sendFrame(block, 0x85);
    EXPECT_EQ(1u, settlePool->freeCount());
  }
  std::vector<LowerWrite> requests = lowerRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(IOCTL_KV_DCH_WRITE, requests[0].ioControlCode);
  EXPECT_EQ((std::vector<UCHAR>{0x00, 0x08, 0x01, 0x85, 0x5A}), requests[0].input) << "RELEASE COMPLETE";
}

} // namespace
