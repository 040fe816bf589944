// Incoming calls: a SETUP offered to every listening application with a matching CIP mask, each answer order of the
// applications, and the line clearing while the call is offered. The line hears kvcapi once for the accept or the
// final rejection and once for the first ALERT_REQ.
#include "CallFixture.h"
#include "KvUsbInterface.h"

#include <algorithm>
#include <ostream>

namespace {

constexpr UCHAR NetworkReference = 0x05;
constexpr UCHAR OurReference = 0x85;
constexpr ULONG OfferedPlci = 0x0501;

constexpr ULONG CipMaskAny = 0x1;
constexpr ULONG CipMaskSpeech = 0x2;
constexpr ULONG CipMaskDigital = 0x4;

std::vector<UCHAR> speechSetup()
{
  return {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89, 0x70, 0x03, 0x81, '4', '2'};
}

std::vector<UCHAR> digitalSetup()
{
  return {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x8A, 0x70, 0x03, 0x81, '4', '2'};
}

// A message as the cases compare it: ApplID, command and the u16 at offset 12 (CIP, reason or info).
struct Heard {
  USHORT id;
  USHORT command;
  USHORT word12;
  bool operator==(const Heard& other) const
  {
    return id == other.id && command == other.command && word12 == other.word12;
  }
};

void PrintTo(const Heard& heard, std::ostream* out)
{
  *out << "{app " << heard.id << ", " << std::hex << heard.command << ", " << heard.word12 << "}";
}

class IncomingCallTest : public CallTest {
protected:
  // Registers one application per mask, each listening with it; answers their IDs.
  std::vector<USHORT> listeners(const std::vector<ULONG>& masks)
  {
    std::vector<USHORT> ids;
    for (ULONG mask : masks) {
      CCApplication* listener = registerApplication(1, 2, 256);
      EXPECT_NE(nullptr, listener);
      if (listener == nullptr) {
        break;
      }
      USHORT id = static_cast<USHORT>(listener->applicationId());
      EXPECT_EQ(
          CapiInfoSuccess,
          EngineTest::put(listener,
                          kvtest::MessageBuilder(id, CapiListenReq, 1).u32(1).u32(0).u32(mask).u32(0).empty().empty()));
      ids.push_back(id);
    }
    takeMessages(); // the LISTEN_CONFs
    return ids;
  }

  CCApplication* app(USHORT id) { return manager->application(id); }

  // Releases the listener as its closing handle would, and waits until the release has ended.
  void releaseListener(USHORT id)
  {
    int released = release.released;
    ASSERT_EQ(STATUS_PENDING, manager->releaseApplication(id, &release));
    ASSERT_TRUE(waitUntil([this, released] { return release.released > released; }));
  }

  USHORT put(USHORT id, const kvtest::MessageBuilder& message) { return EngineTest::put(app(id), message); }

  void answer(USHORT id, USHORT reject)
  {
    ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectResp, 7)
                                           .u32(OfferedPlci)
                                           .u16(reject)
                                           .structure({1, 0, 1, 0, 0, 0, 0, 0, 0})
                                           .empty()
                                           .empty()
                                           .empty()
                                           .empty()));
  }

  void disconnectResp(USHORT id)
  {
    ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiDisconnectResp, 8).u32(OfferedPlci)));
  }

  // The messages taken, which is what the cases compare.
  std::vector<Heard> heard()
  {
    std::vector<Heard> result;
    for (const auto& message : takeMessages()) {
      // Only what the message holds: a CONNECT_B3_ACTIVE_IND ends with its one-octet NCPI at 12.
      USHORT word12 = message.size() >= 14 ? wordAt(message.data(), 12) : message.size() > 12 ? message[12] : 0;
      result.push_back({wordAt(message.data(), 2), commandOf(message), word12});
    }
    return result;
  }
};

TEST_F(IncomingCallTest, WithoutListenerTheCallIsRejectedAtOnceWithIncompatibleDestination)
{
  listeners({CipMaskDigital});
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_TRUE(takeMessages().empty());
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  EXPECT_EQ(88, frameCause(frames[0]));
}

struct MaskCase {
  const char* name;
  ULONG mask;
  bool speech;
  bool offered;
};

class ListenMaskTest : public IncomingCallTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ListenMaskTest, CallIsOfferedOnlyWhenTheCipMaskAcceptsItsCip)
{
  listeners({GetParam().mask});
  receive(NetworkReference, Dss1Setup, GetParam().speech ? speechSetup() : digitalSetup());
  auto messages = takeMessages();
  ASSERT_EQ(GetParam().offered ? 1u : 0u, messages.size());
  if (GetParam().offered) {
    EXPECT_EQ(CapiConnectInd, commandOf(messages[0]));
    EXPECT_EQ(OfferedPlci, addressOf(messages[0]));
    EXPECT_EQ(GetParam().speech ? 1 : 2, wordAt(messages[0].data(), 12)) << "CIP";
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, ListenMaskTest,
                         ::testing::Values(MaskCase{"AnyTakesSpeech", CipMaskAny, true, true},
                                           MaskCase{"AnyWithOtherBitsTakesDigital", CipMaskAny | 0x10, false, true},
                                           MaskCase{"SpeechTakesSpeech", CipMaskSpeech, true, true},
                                           MaskCase{"DigitalRefusesSpeech", CipMaskDigital, true, false},
                                           MaskCase{"DigitalTakesDigital", CipMaskDigital, false, true},
                                           MaskCase{"SpeechRefusesDigital", CipMaskSpeech, false, false}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// One listener accepts; the network's standard answer, CONNECT ACKNOWLEDGE, makes the call active, and the B3
// connection opens the channel the SETUP named.
TEST_F(IncomingCallTest, AcceptedCallBecomesActiveOnConnectAcknowledgeAndOpensTheOfferedChannel)
{
  USHORT id = listeners({CipMaskAny})[0];
  receive(NetworkReference, Dss1Setup, digitalSetup());
  EXPECT_EQ(std::vector<Heard>({{id, CapiConnectInd, 2}}), heard());
  answer(id, 0);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Connect, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  receive(NetworkReference, Dss1ConnectAcknowledge);
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectActiveInd, commandOf(messages[0]));
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectActiveResp, 9).u32(OfferedPlci)));
  EXPECT_TRUE(takeFrames().empty()) << "the network acknowledged the call already";
  auto opens = requests(IOCTL_KV_B2_OPEN);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(0x55u, dwordAt(opens[0].input.data(), 12)) << "B1 1 is transparent";
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectB3Ind, commandOf(messages[0]));
  ULONG ncci = addressOf(messages[0]);
  EXPECT_EQ(2u << 16 | OfferedPlci, ncci);
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectB3Resp, 10).u32(ncci).u16(0).empty()));
  EXPECT_EQ(std::vector<Heard>({{id, CapiConnectB3ActiveInd, 0}}), heard());
  EXPECT_EQ(2u, heldReads(2));
}

// The Part's own path: a CONNECT from the line activates the call too, and the application's CONNECT_ACTIVE_RESP
// The application rejects the B3 connection the accepted call offers: the stream it opened is closed again and
// the connection ends with DISCONNECT_B3_IND, never becoming active.
TEST_F(IncomingCallTest, RejectedConnectB3IndClosesTheStreamAndEndsTheB3Connection)
{
  USHORT id = listeners({CipMaskAny})[0];
  receive(NetworkReference, Dss1Setup, digitalSetup());
  heard();
  answer(id, 0);
  takeFrames();
  receive(NetworkReference, Dss1ConnectAcknowledge);
  heard();
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectActiveResp, 9).u32(OfferedPlci)));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  ASSERT_EQ(CapiConnectB3Ind, commandOf(messages[0]));
  ULONG ncci = addressOf(messages[0]);
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectB3Resp, 10).u32(ncci).u16(2).empty()));
  EXPECT_EQ(1u, requests(IOCTL_KV_B2_CLOSE).size());
  EXPECT_EQ(0u, heldReads(2));
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[0]));
  EXPECT_EQ(ncci, addressOf(messages[0]));
}

// An offered call whose SETUP names no B-channel ("no channel", "any channel") gets no stream: its B3 connection
// ends at once with 0x3301, and neither a B-channel nor the D-channel is opened for it.
struct ChannelCase {
  const char* name;
  std::vector<UCHAR> setup;
};

class UnknownChannelTest : public IncomingCallTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(UnknownChannelTest, AcceptedCallWithoutAKnownChannelOpensNoStream)
{
  USHORT id = listeners({CipMaskAny})[0];
  receive(NetworkReference, Dss1Setup, GetParam().setup);
  EXPECT_EQ(std::vector<Heard>({{id, CapiConnectInd, 2}}), heard());
  answer(id, 0);
  takeFrames();
  receive(NetworkReference, Dss1ConnectAcknowledge);
  EXPECT_EQ(std::vector<Heard>({{id, CapiConnectActiveInd, 0}}), heard());
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectActiveResp, 9).u32(OfferedPlci)));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiConnectB3Ind, commandOf(messages[0]));
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[1]));
  EXPECT_EQ(0x3301, wordAt(messages[1].data(), 12));
  for (ULONG code : {IOCTL_KV_B1_OPEN, IOCTL_KV_B2_OPEN, IOCTL_KV_DCH_OPEN, IOCTL_KV_OPEN_CHANNEL}) {
    EXPECT_TRUE(requests(code).empty()) << std::hex << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, UnknownChannelTest,
    ::testing::Values(ChannelCase{"NoChannel", {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x80, 0x70, 0x03, 0x81, '4', '2'}},
                      ChannelCase{"AnyChannel",
                                  {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x83, 0x70, 0x03, 0x81, '4', '2'}}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// then sends CONNECT ACKNOWLEDGE.
TEST_F(IncomingCallTest, ConnectFromTheLineActivatesTheCallAndIsAcknowledged)
{
  USHORT id = listeners({CipMaskSpeech})[0];
  receive(NetworkReference, Dss1Setup, speechSetup());
  answer(id, 0);
  takeFrames();
  receive(NetworkReference, Dss1Connect);
  heard();
  ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiConnectActiveResp, 9).u32(OfferedPlci)));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ConnectAcknowledge, frameType(frames[0]));
}

struct RejectCase {
  USHORT reject;
  UCHAR cause;
};

class RejectTest : public IncomingCallTest, public ::testing::WithParamInterface<RejectCase> {};

// A single listener's rejection goes to the line as DISCONNECT with the cause of its Reject value; the network's
// RELEASE ends the call and DISCONNECT_RESP is answered with RELEASE COMPLETE.
TEST_P(RejectTest, SingleRejectionGoesToTheLineWithItsCause)
{
  USHORT id = listeners({CipMaskAny})[0];
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  answer(id, GetParam().reject);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  EXPECT_EQ(GetParam().cause, frameCause(frames[0]));
  receive(NetworkReference, Dss1Release, cause(GetParam().cause));
  EXPECT_EQ(std::vector<Heard>({{id, CapiDisconnectInd, static_cast<USHORT>(0x3480 | GetParam().cause)}}), heard());
  disconnectResp(id);
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
}

INSTANTIATE_TEST_SUITE_P(Rejects, RejectTest,
                         ::testing::Values(RejectCase{1, 16}, RejectCase{2, 16}, RejectCase{3, 17}, RejectCase{4, 44},
                                           RejectCase{5, 29}, RejectCase{6, 6}, RejectCase{7, 88}, RejectCase{8, 27},
                                           RejectCase{9, 21}),
                         [](const ::testing::TestParamInfo<RejectCase>& info) {
                           return "Reject" + std::to_string(info.param.reject);
                         });

// Two listeners, each answer order: what each application hears and what the line gets.
TEST_F(IncomingCallTest, FirstAcceptWinsAndTheOtherHearsAnotherApplicationTookTheCall)
{
  auto ids = listeners({CipMaskAny, CipMaskSpeech});
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiConnectInd, 1}, {ids[1], CapiConnectInd, 1}}), heard());
  answer(ids[1], 0);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Connect, frameType(frames[0]));
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiDisconnectInd, 0x3304}}), heard());
  disconnectResp(ids[0]);
  EXPECT_TRUE(takeFrames().empty()) << "the loser's DISCONNECT_RESP completes the offer without a frame";
  // The line's answer reaches the winner, not the PLCI the loser just freed.
  receive(NetworkReference, Dss1ConnectAcknowledge);
  EXPECT_EQ(std::vector<Heard>({{ids[1], CapiConnectActiveInd, 0}}), heard());
}

TEST_F(IncomingCallTest, WinnerStillGetsTheLineWhileTheLoserHasNotAnswered)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  answer(ids[0], 0);
  takeFrames();
  EXPECT_EQ(std::vector<Heard>({{ids[1], CapiDisconnectInd, 0x3304}}), heard());
  receive(NetworkReference, Dss1ConnectAcknowledge);
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiConnectActiveInd, 0}}), heard());
  receive(NetworkReference, Dss1Disconnect, cause(16));
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiDisconnectInd, 0x3490}}), heard()) << "one DISCONNECT_IND each";
}

TEST_F(IncomingCallTest, BothRejectOnlyTheLastRejectionGoesToTheLine)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  answer(ids[0], 3);
  EXPECT_TRUE(takeFrames().empty());
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiDisconnectInd, 0x3490}}), heard());
  answer(ids[1], 8);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(27, frameCause(frames[0]));
  EXPECT_EQ(std::vector<Heard>({{ids[1], CapiDisconnectInd, 0x3490}}), heard());
  disconnectResp(ids[0]);
  disconnectResp(ids[1]);
  EXPECT_TRUE(takeFrames().empty());
  // The network's RELEASE of the rejected call still gets its RELEASE COMPLETE.
  receive(NetworkReference, Dss1Release, cause(27));
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  EXPECT_EQ(0, frameCause(frames[0]));
}

TEST_F(IncomingCallTest, AcceptAfterARejectionGetsTheCall)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  answer(ids[0], 2);
  EXPECT_TRUE(takeFrames().empty());
  answer(ids[1], 0);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Connect, frameType(frames[0]));
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiDisconnectInd, 0x3490}}), heard());
}

// A listener released during the offer rejects it without clearing the call for the others: the other's rejection is
// the last and goes to the line, and the offer ends. Released alone, it clears the call.
TEST_F(IncomingCallTest, ListenerReleasedDuringTheOfferRejectsItWithoutClearingTheCallForTheOthers)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  ASSERT_NO_FATAL_FAILURE(releaseListener(ids[0]));
  EXPECT_TRUE(takeFrames().empty());
  answer(ids[1], 3);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(17, frameCause(frames[0]));
  disconnectResp(ids[1]);
  receive(NetworkReference, Dss1Release, cause(17));
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_EQ(std::vector<Heard>({{ids[1], CapiDisconnectInd, 0x3490}, {ids[1], CapiConnectInd, 1}}), heard())
      << "the first offer is over";
  ASSERT_NO_FATAL_FAILURE(releaseListener(ids[1]));
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(16, frameCause(frames[0]));
}

// The listener the others' rejections waited for is released: its rejection is the last, and the line hears it.
TEST_F(IncomingCallTest, ListenerReleasedAfterTheOthersRejectedClearsTheCall)
{
  auto ids = listeners({CipMaskAny, CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  answer(ids[1], 3);
  disconnectResp(ids[1]);
  answer(ids[2], 3);
  EXPECT_TRUE(takeFrames().empty()) << "the offer still waits for the first listener";
  ASSERT_NO_FATAL_FAILURE(releaseListener(ids[0]));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  disconnectResp(ids[2]);
  receive(NetworkReference, Dss1Release, cause(16));
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
}

// Every message block of the listener is out when it is released (as with its frames still at kvusb): the release's
// own block carries the rejection, and the line still hears that the call is cleared.
TEST_F(IncomingCallTest, ListenerReleasedWithEveryMessageBlockOutStillClearsTheCall)
{
  auto ids = listeners({CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  CCApplication* listener = app(ids[0]);
  PUCHAR message = nullptr;
  // The fetched CONNECT_IND's block goes home with the next fetch, and then the test takes them all.
  EXPECT_EQ(CapiInfoQueueEmpty, listener->getMessage(&message));
  std::vector<CTransferControlBlock*> taken;
  while (CTransferControlBlock* block = listener->messagePool().alloc()) {
    taken.push_back(block);
  }
  ASSERT_FALSE(taken.empty());
  ASSERT_NO_FATAL_FAILURE(releaseListener(ids[0]));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(16, frameCause(frames[0]));
  for (CTransferControlBlock* block : taken) {
    block->free();
  }
}

// Nine listeners (more than the eight entries the Part had room for): all are offered, the ninth may take it.
TEST_F(IncomingCallTest, NineListenersAreAllOfferedTheCallAndTheNinthMayTakeIt)
{
  auto ids = listeners(std::vector<ULONG>(9, CipMaskAny));
  ASSERT_EQ(9u, ids.size());
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_EQ(9u, heard().size());
  answer(ids[8], 0);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Connect, frameType(frames[0]));
  auto told = heard();
  ASSERT_EQ(8u, told.size());
  for (const Heard& each : told) {
    EXPECT_EQ(CapiDisconnectInd, each.command);
    EXPECT_EQ(0x3304, each.word12);
  }
}

TEST_F(IncomingCallTest, OnlyTheFirstAlertReqPutsAlertingOnTheLine)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_EQ(2u, heard().size()) << "a repeated SETUP is ignored while it is offered";
  for (USHORT id : ids) {
    ASSERT_EQ(CapiInfoSuccess, put(id, kvtest::MessageBuilder(id, CapiAlertReq, 3).u32(OfferedPlci).empty()));
  }
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiAlertConf, 0}, {ids[1], CapiAlertConf, 0}}), heard());
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Alerting, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  // Once accepted, the call is no longer alerted.
  answer(ids[0], 0);
  takeFrames();
  heard();
  ASSERT_EQ(CapiInfoSuccess, put(ids[0], kvtest::MessageBuilder(ids[0], CapiAlertReq, 4).u32(OfferedPlci).empty()));
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiAlertConf, CapiInfoBadState}}), heard());
  EXPECT_TRUE(takeFrames().empty());
}

struct ClearingCase {
  const char* name;
  UCHAR type;
};

class LineClearsTest : public IncomingCallTest, public ::testing::WithParamInterface<ClearingCase> {};

// The caller gives up while the call is offered: every application hears DISCONNECT_IND 0, the line RELEASE COMPLETE.
TEST_P(LineClearsTest, EveryApplicationHearsOfItAndTheLineGetsReleaseComplete)
{
  auto ids = listeners({CipMaskAny, CipMaskAny});
  receive(NetworkReference, Dss1Setup, speechSetup());
  heard();
  receive(NetworkReference, GetParam().type, cause(16));
  EXPECT_EQ(std::vector<Heard>({{ids[0], CapiDisconnectInd, 0}, {ids[1], CapiDisconnectInd, 0}}), heard());
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  disconnectResp(ids[0]);
  disconnectResp(ids[1]);
  EXPECT_TRUE(takeFrames().empty());
  // The offer is over: the next SETUP with the same call reference is a new call.
  receive(NetworkReference, Dss1Setup, speechSetup());
  EXPECT_EQ(2u, heard().size());
}

INSTANTIATE_TEST_SUITE_P(Clearing, LineClearsTest,
                         ::testing::Values(ClearingCase{"Disconnect", Dss1Disconnect},
                                           ClearingCase{"Release", Dss1Release}),
                         [](const ::testing::TestParamInfo<ClearingCase>& info) { return info.param.name; });

// Frames for calls kvcapi does not know are answered as Q.931 asks; STATUS ENQUIRY of an offered call gets its state.
TEST_F(IncomingCallTest, FramesOfUnknownCallsAndStatusEnquiriesAreAnswered)
{
  listeners({CipMaskAny});
  struct {
    UCHAR type;
    UCHAR answer;
    UCHAR cause;
  } cases[] = {{Dss1Connect, Dss1ReleaseComplete, 81},
               {Dss1Disconnect, Dss1ReleaseComplete, 81},
               {Dss1Release, Dss1ReleaseComplete, 0},
               {Dss1StatusEnquiry, Dss1Status, 30}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.type);
    receive(0x07, each.type, cause(16));
    auto frames = takeFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(each.answer, frameType(frames[0]));
    EXPECT_EQ(0x87, frameCallReference(frames[0]));
    EXPECT_EQ(each.cause, frameCause(frames[0]));
  }
  receive(0x07, Dss1ReleaseComplete, cause(81));
  EXPECT_TRUE(takeFrames().empty()) << "RELEASE COMPLETE is answered by nobody";

  receive(NetworkReference, Dss1Setup, speechSetup());
  receive(NetworkReference, Dss1StatusEnquiry);
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Status, frameType(frames[0]));
  EXPECT_EQ(OurReference, frameCallReference(frames[0]));
  EXPECT_EQ(30, frameCause(frames[0]));
  std::vector<UCHAR> callState = {0x14, 0x01, 0x06};
  EXPECT_NE(frames[0].end(), std::search(frames[0].begin(), frames[0].end(), callState.begin(), callState.end()))
      << "call present";
}

} // namespace
