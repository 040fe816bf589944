// The B3 connection's data flow and its ends: the send window, failed writes and reads, DataHandles, the adapter
// going away mid-call, a release with the connection up, and a PLCI or an application gone while its frame is still
// at kvusb.
#include "CallFixture.h"
#include "KvUsbInterface.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

class B3FlowTest : public CallTest {
protected:
  static kvtest::MessageBuilder dataB3Request(ULONG ncci, USHORT handle)
  {
    static UCHAR data[2] = {0x55, 0xAA};
    return kvtest::MessageBuilder(1, CapiDataB3Req, 3)
        .u32(ncci)
        .u64(reinterpret_cast<ULONG_PTR>(data))
        .u16(sizeof(data))
        .u16(handle)
        .u16(0);
  }
  USHORT dataB3Req(ULONG ncci, USHORT handle) { return put(application, dataB3Request(ncci, handle)); }
};

// The NCCI has maxB3DataBlocks + 1 send blocks: with every one at kvusb the next DATA_B3_REQ is refused with 0x1103,
// and each write that comes back is confirmed with its DataHandle and opens the window again.
TEST_F(B3FlowTest, SendWindowFullAnswers1103AndEachConfirmationOpensIt)
{
  ULONG ncci = activeCall(1);
  answers.holdWrites = true;
  const USHORT window = 7 + 1;
  for (USHORT handle = 0; handle < window; ++handle) {
    ASSERT_EQ(CapiInfoSuccess, dataB3Req(ncci, handle)) << handle;
  }
  EXPECT_EQ(CapiInfoQueueFull, dataB3Req(ncci, window));
  EXPECT_TRUE(takeMessages().empty());
  answers.holdWrites = false;
  EXPECT_EQ(window, completeHeldWrites());
  auto messages = takeMessages();
  ASSERT_EQ(window, messages.size());
  for (USHORT handle = 0; handle < window; ++handle) {
    EXPECT_EQ(CapiDataB3Conf, commandOf(messages[handle]));
    EXPECT_EQ(handle, wordAt(messages[handle].data(), 12));
    EXPECT_EQ(CapiInfoSuccess, wordAt(messages[handle].data(), 14));
  }
  EXPECT_EQ(CapiInfoSuccess, dataB3Req(ncci, window));
}

// A write kvusb fails is confirmed as failed, so that the application's count of DataHandles stays right.
TEST_F(B3FlowTest, WriteThatFailsAtKvusbIsConfirmedWith1108)
{
  ULONG ncci = activeCall(2);
  answers.write = STATUS_DEVICE_DATA_ERROR;
  ASSERT_EQ(CapiInfoSuccess, dataB3Req(ncci, 0x1234));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDataB3Conf, commandOf(messages[0]));
  EXPECT_EQ(0x1234, wordAt(messages[0].data(), 12));
  EXPECT_EQ(CapiInfoOsResourceError, wordAt(messages[0].data(), 14));
}

// A read that fails is posted again; DataHandles count the delivered reads from 0.
TEST_F(B3FlowTest, FailedReadIsPostedAgainAndDataHandlesCountTheDeliveredReads)
{
  activeCall(1);
  ASSERT_EQ(2u, heldReads(1));
  endReads(1, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(2u, heldReads(1)) << "both reads posted again";
  EXPECT_TRUE(takeMessages().empty());
  for (USHORT expected = 0; expected < 5; ++expected) {
    ASSERT_TRUE(deliverB3(1, {static_cast<UCHAR>(expected)}));
    auto messages = takeMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(CapiDataB3Ind, commandOf(messages[0]));
    EXPECT_EQ(expected, wordAt(messages[0].data(), 22));
  }
  EXPECT_EQ(2u, heldReads(1));
}

// Received data the application has not fetched hold the receive blocks; reads that found no block are posted as soon
// as fetched blocks come home.
TEST_F(B3FlowTest, ReadsMissedForLackOfBlocksArePostedWhenTheApplicationFetches)
{
  activeCall(1);
  signal.fetch = false;
  size_t delivered = 0;
  while (heldReads(1) != 0 && delivered < 20) {
    ASSERT_TRUE(deliverB3(1, {static_cast<UCHAR>(delivered)}));
    ++delivered;
  }
  EXPECT_EQ(7u, delivered) << "maxB3DataBlocks + 1 receive blocks, one kept for the disconnect";
  signal.fetch = true;
  // Any message makes the signal pass that fetches them all.
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiInfoReq, 9).u32(1).empty().empty()));
  auto messages = takeMessages();
  ASSERT_EQ(delivered + 1, messages.size());
  for (size_t index = 0; index < delivered; ++index) {
    EXPECT_EQ(CapiDataB3Ind, commandOf(messages[index]));
    EXPECT_EQ(index, wordAt(messages[index].data(), 22));
  }
  EXPECT_EQ(2u, heldReads(1));
}

// HDLC framing for B1 protocol 0.
TEST_F(B3FlowTest, B1HdlcOpensTheStreamInHdlcMode)
{
  activeCall(2, 0);
  auto opens = requests(IOCTL_KV_B2_OPEN);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(2u, dwordAt(opens[0].input.data(), 0));
  EXPECT_EQ(0x7Eu, dwordAt(opens[0].input.data(), 12));
}

// A stream kvusb refuses to open ends the B3 connection with 0x3301 instead of reporting it active.
TEST_F(B3FlowTest, RefusedOpenEndsTheB3ConnectionInsteadOfActivatingIt)
{
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Connect, channel(1));
  takeMessages();
  answers.open = STATUS_INSUFFICIENT_RESOURCES;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiConnectB3Req, 2).u32(plci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiConnectB3Conf, commandOf(messages[0]));
  ULONG ncci = addressOf(messages[0]);
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[1]));
  EXPECT_EQ(0x3301, wordAt(messages[1].data(), 12));
  EXPECT_EQ(0u, heldReads(1));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 3).u32(ncci)));
  // The PLCI no longer holds the NCCI: a second CONNECT_B3_REQ opens a new one.
  answers.open = STATUS_SUCCESS;
  EXPECT_NE(0u, connectB3(plci));
}

// DISCONNECT_B3_REQ closes the stream; its reads end first, and DISCONNECT_B3_IND 0 comes with the close.
TEST_F(B3FlowTest, DisconnectB3ReqIsConfirmedAtOnceAndIndicatedWhenTheStreamIsClosed)
{
  ULONG ncci = activeCall(1);
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Req, 4).u32(ncci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Conf, commandOf(messages[0]));
  EXPECT_EQ(CapiInfoSuccess, infoOf(messages[0]));
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[1]));
  EXPECT_EQ(0, wordAt(messages[1].data(), 12));
  EXPECT_EQ(1u, requests(IOCTL_KV_B1_CLOSE).size());
  EXPECT_EQ(0u, heldReads(1));
  ASSERT_EQ(CapiInfoSuccess, dataB3Req(ncci, 1));
  EXPECT_TRUE(takeMessages().empty()) << "DATA_B3_REQ after DISCONNECT_B3_IND is dropped";
}

// The adapter goes away mid-call: the B3 connection ends first (0x3301), then the call (0x3301), each once.
TEST_F(B3FlowTest, AdapterRemovalEndsB3ThenTheCallWithLayer1Error)
{
  ULONG ncci = activeCall(2);
  engineDoubles().connected = false;
  manager->onLayer1Removed();
  settle();
  // kvusb gives back what it held when its adapter went.
  endReads(2, STATUS_DELETE_PENDING);
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[0]));
  EXPECT_EQ(0x3301, wordAt(messages[0].data(), 12));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 5).u32(ncci)));
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[0]));
  EXPECT_EQ(0x3301, wordAt(messages[0].data(), 12));
  manager->onLayer1Removed();
  EXPECT_TRUE(takeMessages().empty()) << "a second removal tells nobody again";
}

// The B3 connection's DISCONNECT_B3_IND waits for the reads kvusb still holds: the application frees the NCCI on its
// answer, and nothing of the NCCI may be at kvusb then.
TEST_F(B3FlowTest, DisconnectB3IndWaitsForTheReadsStillAtKvusb)
{
  activeCall(1);
  engineDoubles().connected = false;
  manager->onLayer1Removed();
  settle();
  EXPECT_TRUE(takeMessages().empty());
  endReads(1, STATUS_DELETE_PENDING);
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[0]));
}

// A release with the B3 connection up closes the stream and the call; nothing is left (the fixture checks the pool).
TEST_F(B3FlowTest, ReleaseWithAnActiveB3ConnectionClosesStreamAndCall)
{
  activeCall(2);
  takeFrames();
  int released = release.released;
  ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this, released] { return release.released > released; }));
  EXPECT_EQ(1u, requests(IOCTL_KV_B2_CLOSE).size());
  EXPECT_EQ(0u, heldReads(2));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_FALSE(traced("! release of application 1, close not signalled in 3000 ms"));
}

// A write still at kvusb when the release closes its stream: the NCCI is deleted only once the write has come back,
// so that its completion finds the NCCI.
TEST_F(B3FlowTest, ReleaseDeletesTheNcciOnlyOnceAWriteStillAtKvusbIsBack)
{
  ULONG ncci = activeCall(2);
  answers.holdWrites = true;
  ASSERT_EQ(CapiInfoSuccess, dataB3Req(ncci, 0x42));
  answers.holdWrites = false;
  int released = release.released;
  ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  char waits[80];
  snprintf(waits, sizeof(waits), "release of application 1 waits for NCCI %X, 1 requests at kvusb",
           static_cast<unsigned>(ncci));
  ASSERT_TRUE(waitUntil([this, &waits] { return traced(waits); }));
  settle();
  EXPECT_EQ(released, release.released) << "released with a write at kvusb";
  EXPECT_EQ(1u, completeHeldWrites());
  ASSERT_TRUE(waitUntil([this, released] { return release.released > released; }));
  EXPECT_EQ(1u, requests(IOCTL_KV_B2_CLOSE).size());
}

// The PLCI is freed while its DISCONNECT is still at kvusb: the late completion touches nothing freed.
TEST_F(B3FlowTest, FrameStillAtKvusbWhenItsPlciIsFreedCompletesSafely)
{
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Connect, channel(1));
  takeMessages();
  answers.holdWrites = true;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 4).u32(plci).empty()));
  receive(lineReference(plci), Dss1Release, cause(16));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[1]));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 5).u32(plci)));
  answers.holdWrites = false;
  EXPECT_EQ(2u, completeHeldWrites()) << "the PLCI's DISCONNECT and the manager's RELEASE COMPLETE";
  auto frames = takeFrames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[1]));
}

// A DISCONNECT_B3_RESP sent before its DISCONNECT_B3_IND was fetched frees nothing: not while the indication is held
// for a write still at kvusb (whose completion must find its NCCI), nor while it waits unfetched in the queue.
TEST_F(B3FlowTest, DisconnectB3RespBeforeItsIndicationWasFetchedLeavesTheNcci)
{
  ULONG ncci = activeCall(1);
  answers.holdWrites = true;
  ASSERT_EQ(CapiInfoSuccess, dataB3Req(ncci, 0x42));
  answers.holdWrites = false;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Req, 4).u32(ncci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size()) << "the DISCONNECT_B3_IND waits for the write";
  EXPECT_EQ(CapiDisconnectB3Conf, commandOf(messages[0]));
  const auto disconnectB3Resp = [this, ncci](USHORT number) {
    return put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, number).u32(ncci));
  };
  ASSERT_EQ(CapiInfoSuccess, disconnectB3Resp(5));
  ASSERT_NE(nullptr, application->findNcci(ncci));
  // Now the indication waits unfetched in the application's queue.
  signal.fetch = false;
  EXPECT_EQ(1u, completeHeldWrites());
  settle();
  ASSERT_EQ(CapiInfoSuccess, disconnectB3Resp(6));
  ASSERT_NE(nullptr, application->findNcci(ncci));
  signal.fetch = true;
  // Any message makes the signal pass that fetches them all.
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiInfoReq, 7).u32(1).empty().empty()));
  messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[0]));
  ASSERT_EQ(CapiInfoSuccess, disconnectB3Resp(8));
  EXPECT_EQ(nullptr, application->findNcci(ncci)) << "freed once its indication was fetched";
}

// A DATA_B3_REQ put right behind the DISCONNECT_B3_RESP that frees its NCCI waits in the work queue while the NCCI
// goes: it is dropped as any DATA_B3_REQ after the DISCONNECT_B3_IND is, and its block goes home before the NCCI's
// pools go (the fixture finds every block home at the end).
TEST_F(B3FlowTest, DataB3ReqQueuedBehindTheDisconnectB3RespThatFreesItsNcciIsDropped)
{
  // Once armed, the worker is held in its next signal pass while both are queued. The hook outlives this body (the
  // fixture's release passes too), so what it reads is static.
  static std::atomic<bool> armed;
  static std::atomic<bool> held;
  static std::atomic<bool> go;
  armed = held = go = false;
  signal.atPass = [] {
    if (armed && !held.exchange(true)) {
      waitUntil([] { return go.load(); });
    }
  };
  ULONG ncci = activeCall(1);
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Req, 4).u32(ncci).empty()));
  ASSERT_EQ(2u, takeMessages().size());
  armed = true;
  ASSERT_EQ(CapiInfoSuccess,
            application->putMessage(kvtest::MessageBuilder(1, CapiInfoReq, 5).u32(1).empty().empty().build().data()));
  bool wasHeld = waitUntil([] { return held.load(); });
  EXPECT_EQ(CapiInfoSuccess,
            application->putMessage(kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 6).u32(ncci).build().data()));
  EXPECT_EQ(CapiInfoSuccess, application->putMessage(dataB3Request(ncci, 9).build().data()));
  go = true;
  ASSERT_TRUE(wasHeld);
  settle();
  EXPECT_EQ(nullptr, application->findNcci(ncci));
  for (const auto& message : takeMessages()) {
    EXPECT_NE(CapiDataB3Conf, commandOf(message)) << "info " << std::hex << infoOf(message);
  }
}

// DATA_B3_REQs put from another thread while the worker frees their NCCI: each is answered as a put may be (taken,
// send window full, no block), none reaches a freed NCCI or pool, and only one put after the NCCI had gone is
// confirmed, with 0x2002, once.
TEST_F(B3FlowTest, DataB3ReqsFromAnotherThreadWhileTheNcciIsFreedEachEndOnce)
{
  ULONG ncci = activeCall(1);
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Req, 4).u32(ncci).empty()));
  ASSERT_EQ(2u, takeMessages().size());
  constexpr USHORT Requests = 200;
  std::atomic<bool> started{false};
  constexpr USHORT NotPut = 0xFFFF;
  std::vector<USHORT> infos(Requests, NotPut);
  // Until the NCCI has gone: more would only fill the message pool with their confirmations.
  std::thread caller([&] {
    for (USHORT handle = 0; handle < Requests && application->findNcci(ncci) != nullptr; ++handle) {
      infos[handle] = application->putMessage(dataB3Request(ncci, handle).build().data());
      started = true;
      std::this_thread::yield();
    }
  });
  waitUntil([&] { return started.load(); });
  const auto response = kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 5).u32(ncci).build();
  EXPECT_EQ(CapiInfoSuccess, application->putMessage(response.data()));
  caller.join();
  settle();
  EXPECT_EQ(nullptr, application->findNcci(ncci));
  const std::vector<USHORT> answers = {CapiInfoSuccess, CapiInfoQueueFull, CapiInfoOsResourceError, NotPut};
  for (USHORT handle = 0; handle < Requests; ++handle) {
    EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), infos[handle])) << handle;
  }
  auto messages = takeMessages();
  EXPECT_LE(messages.size(), 1u) << "only a put that raced the NCCI's going is confirmed";
  for (const auto& message : messages) {
    ASSERT_EQ(CapiDataB3Conf, commandOf(message));
    EXPECT_EQ(CapiInfoIllegalIdentifier, wordAt(message.data(), 14));
    USHORT handle = wordAt(message.data(), 12);
    ASSERT_LT(handle, Requests);
    EXPECT_EQ(CapiInfoSuccess, infos[handle]) << "a refused put was confirmed";
  }
}

// The RELEASE COMPLETE that answers the application's DISCONNECT_RESP is still at kvusb when the application is
// released: the next registration must not delete it, since the frame's completion frees its block into the
// application's pool. It goes at the first registration after the frame is back.
TEST_F(B3FlowTest, ReleasedApplicationIsDeletedOnlyOnceItsFrameAtKvusbIsBack)
{
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Disconnect, cause(17));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[0]));
  answers.holdWrites = true;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 5).u32(plci)));
  CCApplication* released = application;
  ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; }));
  application = registerApplication();
  ASSERT_NE(nullptr, application);
  // Asserted: the held frame must not complete into a deleted pool.
  ASSERT_FALSE(traced(format("Cleanup unused application %p", released)));
  EXPECT_TRUE(traced(format("Unused application %p waits for its blocks", released)));
  answers.holdWrites = false;
  EXPECT_EQ(1u, completeHeldWrites());
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  CCApplication* second = registerApplication();
  EXPECT_NE(nullptr, second);
  EXPECT_TRUE(traced(format("Cleanup unused application %p", released)));
}

// The device stops with the B3 connection up (at a shutdown, before the kernel client that owns the application
// goes): the adapter is closed and kvusb gives back the reads it held, before or after the release that follows.
// The release still ends, the stream's blocks come home and the NCCI goes only once its reads are back.
class ReleaseAfterStopTest : public B3FlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReleaseAfterStopTest, ReleaseAfterTheDeviceStoppedEndsTheB3ConnectionAndTheCall)
{
  const bool readsBackFirst = GetParam();
  ULONG ncci = activeCall(2);
  l1->stop();
  engineDoubles().connected = false;
  manager->stop();
  if (readsBackFirst) {
    endReads(2, STATUS_CANCELLED);
  }
  ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(1, &release));
  if (!readsBackFirst) {
    char waits[80];
    snprintf(waits, sizeof(waits), "release of application 1 waits for NCCI %X, 2 requests at kvusb",
             static_cast<unsigned>(ncci));
    ASSERT_TRUE(waitUntil([this, &waits] { return traced(waits); }));
    EXPECT_EQ(0, release.released) << "released with reads at kvusb";
    endReads(2, STATUS_CANCELLED);
  }
  ASSERT_TRUE(waitUntil([this] { return release.released == 1; })) << "the release never ended";
  EXPECT_TRUE(requests(IOCTL_KV_B2_CLOSE).empty()) << "nothing goes to an adapter that is closed";
  EXPECT_TRUE(application->blocksHome());
  EXPECT_EQ(nullptr, application->findNcci(ncci));
}

INSTANTIATE_TEST_SUITE_P(ReadsBack, ReleaseAfterStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BeforeTheRelease" : "DuringTheRelease";
                         });

} // namespace
