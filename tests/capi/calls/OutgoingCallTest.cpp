// Outgoing calls from CONNECT_REQ to the release of the line: the B-channel taken from the network's first answer
// that names one, B3 over kvusb's stream, data both ways, disconnect by either side and the 2000 ms guard.
#include "CDss1Message.h"
#include "CTransferControlBlock.h"
#include "CallFixture.h"
#include "KvUsbInterface.h"

#include <string>

namespace {

class OutgoingCallTest : public CallTest {};

struct AnswerCase {
  const char* name;
  UCHAR firstAnswer; // the network's first answer to the SETUP, which names the channel
  UCHAR bChannel;
};

class OutgoingAnswerTest : public OutgoingCallTest, public ::testing::WithParamInterface<AnswerCase> {};

// Whichever answer names the channel first, the NCCI opens that B-channel's stream, never the D-channel.
TEST_P(OutgoingAnswerTest, CallTakesTheChannelOfTheFirstAnswerAndMovesDataBothWays)
{
  const AnswerCase& answer = GetParam();
  ULONG plci = placeCall();
  UCHAR reference = lineReference(plci);
  receive(reference, answer.firstAnswer, channel(answer.bChannel));
  if (answer.firstAnswer != Dss1Connect) {
    receive(reference, Dss1Alerting);
    receive(reference, Dss1Connect);
  }
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectActiveInd, commandOf(messages[0]));
  EXPECT_EQ(plci, addressOf(messages[0]));

  ULONG ncci = connectB3(plci);
  EXPECT_EQ(static_cast<ULONG>(answer.bChannel) << 16 | plci, ncci);
  ULONG openCode = answer.bChannel == 1 ? IOCTL_KV_B1_OPEN : IOCTL_KV_B2_OPEN;
  auto opens = requests(openCode);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(answer.bChannel, dwordAt(opens[0].input.data(), 0));
  EXPECT_EQ(2048u, dwordAt(opens[0].input.data(), 4));
  EXPECT_EQ(2u, heldReads(answer.bChannel));
  EXPECT_TRUE(requests(IOCTL_KV_DCH_OPEN).empty());

  UCHAR data[3] = {'a', 'b', 'c'};
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDataB3Req, 3)
                                                  .u32(ncci)
                                                  .u64(reinterpret_cast<ULONG_PTR>(data))
                                                  .u16(sizeof(data))
                                                  .u16(0x4711)
                                                  .u16(0)));
  ULONG writeCode = answer.bChannel == 1 ? IOCTL_KV_B1_WRITE : IOCTL_KV_B2_WRITE;
  auto writes = requests(writeCode);
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(std::vector<UCHAR>(data, data + 3), writes[0].input);
  ASSERT_TRUE(deliverB3(answer.bChannel, {1, 2, 3, 4}));
  messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiDataB3Conf, commandOf(messages[0]));
  EXPECT_EQ(0x4711, wordAt(messages[0].data(), 12));
  EXPECT_EQ(CapiInfoSuccess, wordAt(messages[0].data(), 14));
  EXPECT_EQ(CapiDataB3Ind, commandOf(messages[1]));
  EXPECT_EQ(ncci, addressOf(messages[1]));
  EXPECT_EQ(4, wordAt(messages[1].data(), 20));
  EXPECT_EQ(0, wordAt(messages[1].data(), 22)) << "first DataHandle";
  EXPECT_EQ(2u, heldReads(answer.bChannel)) << "each completed read posts the next";

  // The line clears: B3 ends first, then the call.
  receive(reference, Dss1Disconnect, cause(16));
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectB3Ind, commandOf(messages[0]));
  EXPECT_EQ(0u, heldReads(answer.bChannel));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 4).u32(ncci)));
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[0]));
  EXPECT_EQ(0x3490, wordAt(messages[0].data(), 12));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 5).u32(plci)));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  EXPECT_EQ(plci >> 8, frameCallReference(frames[0]));
}

INSTANTIATE_TEST_SUITE_P(Answers, OutgoingAnswerTest,
                         ::testing::Values(AnswerCase{"SetupAcknowledgeB1", Dss1SetupAcknowledge, 1},
                                           AnswerCase{"CallProceedingB2", Dss1CallProceeding, 2},
                                           AnswerCase{"AlertingB1", Dss1Alerting, 1},
                                           AnswerCase{"ConnectB2", Dss1Connect, 2}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A network that never names a channel leaves the call without a B3 connection rather than on the D-channel.
TEST_F(OutgoingCallTest, ConnectB3ReqWithoutAKnownChannelIsRefusedAndNoStreamIsOpened)
{
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Connect);
  takeMessages();
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiConnectB3Req, 2).u32(plci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectB3Conf, commandOf(messages[0]));
  EXPECT_EQ(CapiInfoBadState, infoOf(messages[0]));
  for (ULONG code : {IOCTL_KV_DCH_OPEN, IOCTL_KV_B1_OPEN, IOCTL_KV_B2_OPEN}) {
    EXPECT_TRUE(requests(code).empty());
  }
}

// kvusb fails the SETUP's write while its adapter stays: the network never heard of the call, which ends with a
// layer-1 error rather than waiting for an answer that cannot come. A frame lost later in the call changes nothing.
TEST_F(OutgoingCallTest, SetupThatKvusbFailsToSendEndsTheCallWithALayer1Error)
{
  answers.dchWrite = STATUS_DEVICE_NOT_READY;
  ASSERT_EQ(CapiInfoSuccess, put(application, connectReq(1)));
  ASSERT_TRUE(waitUntil([this] { return signal.messages().size() >= 2; }));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiConnectConf, commandOf(messages[0]));
  ULONG plci = addressOf(messages[0]);
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[1]));
  EXPECT_EQ(plci, addressOf(messages[1]));
  EXPECT_EQ(0x3301, wordAt(messages[1].data(), 12));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 2).u32(plci)));
  EXPECT_EQ(nullptr, application->findPlci(plci));
  // The SETUP that kvusb failed, then the DISCONNECT_RESP's RELEASE COMPLETE as after any DISCONNECT_IND.
  auto frames = takeFrames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(Dss1Setup, frameType(frames[0]));
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[1]));

  answers.dchWrite = STATUS_SUCCESS;
  plci = placeCall();
  receive(lineReference(plci), Dss1Connect, channel(1));
  takeMessages();
  answers.dchWrite = STATUS_DEVICE_NOT_READY;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 3).u32(plci).empty()));
  settle();
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectConf, commandOf(messages[0]));
  EXPECT_TRUE(traced("! dch frame tx failed, C00000A3"));
}

// kvusb names the octets in front of every D-channel frame when the channel opens. An offset that leaves no room
// for a frame's header sends nothing (no cut or stale frame on the line), and the call that cannot start ends at
// once.
struct OffsetCase {
  const char* name;
  ULONG payloadOffset;
};

class PayloadOffsetTest : public OutgoingCallTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(PayloadOffsetTest, WithoutRoomForAFrameNothingIsSentAndTheCallEndsWithALayer1Error)
{
  engineDoubles().payloadOffset = GetParam().payloadOffset;
  ASSERT_EQ(CapiInfoSuccess, put(application, connectReq(1)));
  ASSERT_TRUE(waitUntil([this] { return signal.messages().size() >= 2; }));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiConnectConf, commandOf(messages[0]));
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[1]));
  EXPECT_EQ(addressOf(messages[0]), addressOf(messages[1]));
  EXPECT_EQ(0x3301, wordAt(messages[1].data(), 12));
  EXPECT_TRUE(takeFrames().empty());
  EXPECT_TRUE(traced("! no room for a DSS1 frame behind payload offset " + std::to_string(GetParam().payloadOffset)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, PayloadOffsetTest,
                         ::testing::Values(OffsetCase{"HeaderCutShort", DSS1_MAX_FRAME_LENGTH - DSS1_HEADER_LENGTH + 1},
                                           OffsetCase{"FillsTheBuildBuffer", DSS1_MAX_FRAME_LENGTH},
                                           OffsetCase{"WithinTheBlockBeyondTheBuildBuffer", TcbMessageL1BufferSize - 1},
                                           OffsetCase{"BeyondTheBlock", TcbMessageL1BufferSize + 28}),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

// DISCONNECT_REQ sends DISCONNECT cause 16; without an answer the guard sends RELEASE COMPLETE after 2000 ms and
// ends the call with 0x34E6.
TEST_F(OutgoingCallTest, DisconnectWithoutAnswerEndsAfterTheGuardWithReleaseComplete)
{
  ULONG plci = placeCall();
  UCHAR reference = lineReference(plci);
  receive(reference, Dss1Connect, channel(1));
  takeMessages();
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 2).u32(plci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectConf, commandOf(messages[0]));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1Disconnect, frameType(frames[0]));
  EXPECT_EQ(16, frameCause(frames[0]));
  advanceMs(1999);
  EXPECT_TRUE(takeMessages().empty());
  advanceMs(1);
  ASSERT_TRUE(waitUntil([this] { return !signal.messages().empty() && signal.messages().size() >= 2; }));
  messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[0]));
  EXPECT_EQ(0x34E6, wordAt(messages[0].data(), 12));
  frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  // A RELEASE after the expiry belongs to a call that is over.
  receive(reference, Dss1Release, cause(16));
  EXPECT_TRUE(takeMessages().empty());
}

// The line's RELEASE answers the DISCONNECT before the guard runs out: DISCONNECT_IND with the RELEASE's cause.
TEST_F(OutgoingCallTest, ReleaseAfterDisconnectReqGivesItsCauseAndStopsTheGuard)
{
  ULONG plci = placeCall();
  UCHAR reference = lineReference(plci);
  receive(reference, Dss1Connect, channel(2));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 2).u32(plci).empty()));
  takeMessages();
  takeFrames();
  receive(reference, Dss1Release, cause(16));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[0]));
  EXPECT_EQ(0x3490, wordAt(messages[0].data(), 12));
  advanceMs(3000);
  EXPECT_TRUE(takeMessages().empty());
  EXPECT_TRUE(takeFrames().empty()) << "no RELEASE COMPLETE from a stopped guard";
}

// The application's DISCONNECT_REQ crosses the line's DISCONNECT: no confirmation, and after 2000 ms only RELEASE
// COMPLETE; the application's DISCONNECT_RESP then answers the line once more.
TEST_F(OutgoingCallTest, DisconnectCollisionSendsOnlyReleaseCompleteAfterTheGuard)
{
  ULONG plci = placeCall();
  UCHAR reference = lineReference(plci);
  receive(reference, Dss1Connect, channel(1));
  receive(reference, Dss1Disconnect, cause(17));
  auto messages = takeMessages();
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(CapiDisconnectInd, commandOf(messages[1]));
  EXPECT_EQ(0x3491, wordAt(messages[1].data(), 12));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 2).u32(plci).empty()));
  EXPECT_TRUE(takeMessages().empty()) << "no DISCONNECT_CONF in a collision";
  EXPECT_TRUE(takeFrames().empty());
  size_t writes = requests(IOCTL_KV_DCH_WRITE).size();
  advanceMs(1999);
  EXPECT_EQ(writes, requests(IOCTL_KV_DCH_WRITE).size());
  advanceMs(1);
  ASSERT_TRUE(waitUntil([this, writes] { return requests(IOCTL_KV_DCH_WRITE).size() > writes; }));
  auto frames = takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Dss1ReleaseComplete, frameType(frames[0]));
  EXPECT_TRUE(takeMessages().empty()) << "the DISCONNECT_IND was given already";
}

// With charging information asked for (LISTEN info mask bit 6), a FACILITY with charging units gives INFO_IND 0x4000.
TEST_F(OutgoingCallTest, ChargingUnitsOfAFacilityBecomeInfoInd4000)
{
  ASSERT_EQ(
      CapiInfoSuccess,
      put(application, kvtest::MessageBuilder(1, CapiListenReq, 1).u32(1).u32(0x40).u32(0x2).u32(0).empty().empty()));
  takeMessages();
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Connect, channel(1));
  takeMessages();
  receive(lineReference(plci), Dss1Facility, {0x32, 0x0B, 0xFF, 0xFF, 0x73, 0x05, 0x27, 0x49, 0x00, 0x0A, 0, 0, 0});
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiInfoInd, commandOf(messages[0]));
  EXPECT_EQ(plci, addressOf(messages[0]));
  EXPECT_EQ(0x4000, wordAt(messages[0].data(), 12));
}

struct WrongStateCase {
  const char* name;
  bool connected;   // the line's CONNECT came before the request
  bool b3Connected; // and the B3 connection is up
  USHORT command;
  USHORT b1; // for SELECT_B_PROTOCOL_REQ
  USHORT confirmation;
  USHORT info;
};

class RequestStateTest : public OutgoingCallTest, public ::testing::WithParamInterface<WrongStateCase> {};

// Each PLCI and NCCI request in a state that does not allow it is confirmed with its error and changes nothing on the
// line; those that are allowed are confirmed with their result.
TEST_P(RequestStateTest, RequestIsConfirmedWithTheInfoOfItsState)
{
  const WrongStateCase& each = GetParam();
  ULONG plci = placeCall();
  ULONG ncci = 0;
  if (each.connected) {
    receive(lineReference(plci), Dss1Connect, channel(1));
    takeMessages();
  }
  if (each.b3Connected) {
    ncci = connectB3(plci);
  }
  takeFrames();
  kvtest::MessageBuilder request(1, each.command, 9);
  if (each.command == CapiSelectBProtocolReq) {
    request.u32(plci).structure({static_cast<UCHAR>(each.b1), 0, 1, 0, 0, 0, 0, 0, 0});
  } else if (each.command == CapiResetB3Req) {
    request.u32(ncci).empty();
  } else {
    request.u32(plci).empty();
  }
  ASSERT_EQ(CapiInfoSuccess, put(application, request));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(each.confirmation, commandOf(messages[0]));
  EXPECT_EQ(each.info, infoOf(messages[0]));
  EXPECT_TRUE(takeFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, RequestStateTest,
    ::testing::Values(
        WrongStateCase{"AlertOfAnOutgoingCall", false, false, CapiAlertReq, 0, CapiAlertConf, CapiInfoBadState},
        WrongStateCase{"SelectBProtocolBeforeConnect", false, false, CapiSelectBProtocolReq, 1, CapiSelectBProtocolConf,
                       CapiInfoBadState},
        WrongStateCase{"SelectBProtocolActive", true, false, CapiSelectBProtocolReq, 0, CapiSelectBProtocolConf,
                       CapiInfoSuccess},
        WrongStateCase{"SelectUnsupportedB1", true, false, CapiSelectBProtocolReq, 2, CapiSelectBProtocolConf, 0x3001},
        WrongStateCase{"ConnectB3BeforeConnect", false, false, CapiConnectB3Req, 0, CapiConnectB3Conf,
                       CapiInfoBadState},
        WrongStateCase{"SecondConnectB3", true, true, CapiConnectB3Req, 0, CapiConnectB3Conf, CapiInfoBadState},
        WrongStateCase{"ResetB3", true, true, CapiResetB3Req, 0, CapiResetB3Conf, CapiInfoSuccess}),
    [](const ::testing::TestParamInfo<WrongStateCase>& info) { return info.param.name; });

// DISCONNECT_REQ while the first is under way is refused with 0x2001 and sends nothing more.
TEST_F(OutgoingCallTest, SecondDisconnectReqIsRefusedInTheDisconnectingState)
{
  ULONG plci = placeCall();
  receive(lineReference(plci), Dss1Connect, channel(1));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 2).u32(plci).empty()));
  takeMessages();
  takeFrames();
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 3).u32(plci).empty()));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiDisconnectConf, commandOf(messages[0]));
  EXPECT_EQ(CapiInfoBadState, infoOf(messages[0]));
  EXPECT_TRUE(takeFrames().empty());
}

// A CONNECT_REQ whose B1 protocol kvcapi cannot run is refused before anything reaches the line.
TEST_F(OutgoingCallTest, UnsupportedB1ProtocolIsRefusedWith3001AndNoSetup)
{
  ASSERT_EQ(CapiInfoSuccess, put(application, connectReq(2)));
  auto messages = takeMessages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(CapiConnectConf, commandOf(messages[0]));
  EXPECT_EQ(0x3001, infoOf(messages[0]));
  EXPECT_EQ(0u, addressOf(messages[0]));
  EXPECT_TRUE(takeFrames().empty());
}

} // namespace
