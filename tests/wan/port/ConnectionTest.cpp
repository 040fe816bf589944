// The connection state machine as scripts of the network's messages and the user's operations: after each step,
// what the connection sent to kvcapi, what it posted to its user and the state it is in.
#include <atomic>
#include <thread>

#include "IsdnTestBench.h"
#include "MessageBuilder.h"
#include "ke_control.h"

namespace {

using Lines = std::vector<std::string>;

// One move of a script: an action for the bench and what must be seen once it has run.
// Expectations belong to this step alone, so an empty list claims that the step sent or posted
// nothing.
struct STEP {
  const char* Action;
  // Each line is the command word in hex, subcommand in the high byte and command in the low one,
  // then the address. "8303 101" is subcommand 0x83 of command 0x03, a CONNECT_ACTIVE_RESP, for
  // PLCI 0x101; a CONNECT_RESP also shows its reject value.
  Lines Sent;
  // Each line is the event number in hex, followed by its parameters where it has some: "1002 3490
  // 3301" is event 0x1002 with 0x3490 and 0x3301.
  Lines Posted;
  // The state after the step, given even where the step leaves it as it was.
  ConnectionState State;
};

struct SCRIPT {
  // Becomes the last part of the gtest name, so it must be unique within its instantiation and
  // hold just letters, digits and underscores.
  const char* Name;
  // Run in order on one connection, so each step starts from the state the step before it left.
  std::vector<STEP> Steps;
};

// gtest finds this overload by the argument's namespace and prints the script's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SCRIPT& Script, std::ostream* Out)
{
  *Out << Script.Name;
}

class ScriptTest : public ConnectionBench, public ::testing::WithParamInterface<SCRIPT> {};

TEST_P(ScriptTest, EachStepSendsPostsAndMovesAsScripted)
{
  // The checks are EXPECTs, so a wrong step does not end the script. After a first failure the
  // later ones may just follow from it: read the first one.
  for (const STEP& Step : GetParam().Steps) {
    // Names the action in each failure below, since the same three checks run for every step.
    SCOPED_TRACE(Step.Action);
    Act(Step.Action);
    EXPECT_EQ(Step.Sent, Sent());
    EXPECT_EQ(Step.Posted, Posted());
    EXPECT_EQ(Step.State, Connection->state()) << ConnectionBench::Connection->stateName();
  }
}

// The steps that bring each kind of call to a state.
const std::vector<STEP> Dialled = {{"call", {"8002 1"}, {}, ssConnectB2Pending}};
// The confirmation leaves the state alone but brings the real PLCI: a hangup sends "8004 1" after
// Dialled and "8004 101" from here.
const std::vector<STEP> Confirmed = {{"call", {"8002 1"}, {}, ssConnectB2Pending},
                                     {"connect_conf 0", {}, {"100C 0 0"}, ssConnectB2Pending}};
// The active indication is answered first, and the B3 connection is requested in the same step;
// the order of the two lines is part of the check.
const std::vector<STEP> B2Up = {{"call", {"8002 1"}, {}, ssConnectB2Pending},
                                {"connect_conf 0", {}, {"100C 0 0"}, ssConnectB2Pending},
                                {"active", {"8303 101", "8082 101"}, {}, ssConnectB3Pending}};
// From here the NCCI 10101 is known, so a hangup clears B3 first with "8084 10101", where B2Up
// still goes straight to "8004 101".
const std::vector<STEP> B3Requested = {{"call", {"8002 1"}, {}, ssConnectB2Pending},
                                       {"connect_conf 0", {}, {"100C 0 0"}, ssConnectB2Pending},
                                       {"active", {"8303 101", "8082 101"}, {}, ssConnectB3Pending},
                                       {"b3_conf 0", {}, {}, ssWaitForConnectB3ActiveInd}};
// The user hears that the call is up (1001) at the B3 active indication, not when the B channel
// becomes active two steps earlier.
const std::vector<STEP> Connected = {{"call", {"8002 1"}, {}, ssConnectB2Pending},
                                     {"connect_conf 0", {}, {"100C 0 0"}, ssConnectB2Pending},
                                     {"active", {"8303 101", "8082 101"}, {}, ssConnectB3Pending},
                                     {"b3_conf 0", {}, {}, ssWaitForConnectB3ActiveInd},
                                     {"b3_active", {"8383 10101"}, {"1001"}, ssConnectB3}};
// The confirmation is posted as 100D with its info value, and only then does the connection wait
// for calls.
const std::vector<STEP> Listening = {{"listen", {"8005 1"}, {}, ssListenB2Pending},
                                     {"listen_conf 0", {}, {"100D 0 0"}, ssWaitForConnectInd}};
// The offer is alerted at once and posted as 1009. It is still undecided in
// ssWaitForConnectActiveInd: the user's accept or reject is what sends the CONNECT_RESP.
const std::vector<STEP> Offered = {{"listen", {"8005 1"}, {}, ssListenB2Pending},
                                   {"listen_conf 0", {}, {"100D 0 0"}, ssWaitForConnectInd},
                                   {"connect_ind", {"8001 101"}, {"1009"}, ssWaitForConnectActiveInd},
                                   {"alert_conf 0", {}, {"100F 0 0"}, ssWaitForConnectActiveInd}};
// The CONNECT_RESP goes out with reject 0 and moves the state at once, before the network reports
// the call active.
const std::vector<STEP> Accepted = {{"listen", {"8005 1"}, {}, ssListenB2Pending},
                                    {"listen_conf 0", {}, {"100D 0 0"}, ssWaitForConnectInd},
                                    {"connect_ind", {"8001 101"}, {"1009"}, ssWaitForConnectActiveInd},
                                    {"alert_conf 0", {}, {"100F 0 0"}, ssWaitForConnectActiveInd},
                                    {"accept", {"8302 101 reject 0"}, {}, ssIncommingCallB2}};

// Drops the expectations, for tests that need a state just as a starting point; the scripts
// already check the way there.
std::vector<std::string> Actions(const std::vector<STEP>& Steps)
{
  std::vector<std::string> Names;
  for (const STEP& Step : Steps) {
    Names.push_back(Step.Action);
  }
  return Names;
}

// Takes the first list by value, so the shared prefixes above stay unchanged for the other
// scripts.
std::vector<STEP> Then(std::vector<STEP> Steps, const std::vector<STEP>& More)
{
  Steps.insert(Steps.end(), More.begin(), More.end());
  return Steps;
}

// A call that fails before it is up ends with 1002, one the remote side clears later with 1003,
// and one the user hangs up with 1004. The second parameter is the B3 reason kept from earlier: in
// B3LostBeforeActive, disc_b3_ind 3301 posts nothing, then disc_ind 3490 posts "1002 3490 3301".
// In the last script the DISCONNECT_REQ is sent again with PLCI 101 as soon as the confirmation
// brings it, and that confirmation posts no 100C.
INSTANTIATE_TEST_SUITE_P(
    Outgoing, ScriptTest,
    ::testing::Values(
        SCRIPT{"ComesUpToB3", Connected},
        SCRIPT{"ConnectConfWithAnError", Then(Dialled, {{"connect_conf 2002", {}, {"1002 2002 0"}, ssFailedCall}})},
        SCRIPT{"ClearedBeforeActive",
               Then(Confirmed, {{"disc_ind 3490", {"8304 101"}, {"1002 3490 0"}, ssFailedCall}})},
        SCRIPT{"ClearedWhileB3Connects", Then(B2Up, {{"disc_ind 3491", {"8304 101"}, {"1002 3491 0"}, ssFailedCall}})},
        SCRIPT{"B3LostBeforeActive",
               Then(B3Requested, {{"disc_b3_ind 3301", {"8384 10101", "8004 101"}, {}, ssConnectB3Failed},
                                  {"disc_ind 3490", {"8304 101"}, {"1002 3490 3301"}, ssFailedCall}})},
        SCRIPT{"B3ConfWithAnError", Then(B2Up, {{"b3_conf 3008", {"8004 101"}, {}, ssConnectB3Failed},
                                                {"disc_ind 3490", {"8304 101"}, {"1002 3490 3008"}, ssFailedCall}})},
        SCRIPT{"RemoteClearsTheConnectedCall",
               Then(Connected, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}, ssWaitForDisconnectInd},
                                {"disc_ind 3490", {"8304 101"}, {"1003 3490 0"}, ssDisconnect}})},
        SCRIPT{"UserClearsTheConnectedCall",
               Then(Connected, {{"hangup", {"8084 10101"}, {}, ssDisconnectB3Pending},
                                {"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}, ssDisconnectB2Pending},
                                {"disc_conf 0", {}, {}, ssDisconnectB2Pending},
                                {"disc_ind 3400", {"8304 101"}, {"1004"}, ssIdle}})},
        SCRIPT{"HangupBeforeConfUsesTheTemporaryPlciThenTheRealOne",
               Then(Dialled, {{"hangup", {"8004 1"}, {}, ssDisconnectB2Pending},
                              {"connect_conf 0", {"8004 101"}, {}, ssDisconnectB2Pending},
                              {"disc_ind 3400", {"8304 101"}, {"1004"}, ssIdle}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A refused listen posts twice, the confirmation (100D) and the failure (100E). Stopping also goes
// through a LISTEN_REQ, whose confirmation then posts nothing and leads to ssIdle.
INSTANTIATE_TEST_SUITE_P(
    Listen, ScriptTest,
    ::testing::Values(SCRIPT{"ListenConfirmed", Listening},
                      SCRIPT{"ListenConfWithAnError",
                             {{"listen", {"8005 1"}, {}, ssListenB2Pending},
                              {"listen_conf 2002", {}, {"100D 2002 0", "100E 2002 0"}, ssFailedCall}}},
                      SCRIPT{"ListenAgainSendsNothing", Then(Listening, {{"listen", {}, {}, ssWaitForConnectInd}})},
                      SCRIPT{"StopListen", Then(Listening, {{"stoplisten", {"8005 1"}, {}, ssListenB2Canceled},
                                                            {"listen_conf 0", {}, {}, ssIdle}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A lost or rejected offer returns to ssWaitForConnectInd, so the line goes on listening, but a
// call lost after the accept ends in ssFailedListen. The low byte of a PLCI is its controller:
// 0x102 belongs to controller 2 while this connection listens on 1, hence the reject 1 without an
// event. The refusal as busy must leave the running call in ssConnectB3.
INSTANTIATE_TEST_SUITE_P(
    Incoming, ScriptTest,
    ::testing::Values(SCRIPT{"AcceptedCallComesUp",
                             Then(Accepted, {{"active", {"8303 101"}, {}, ssWaitForConnectB3Ind},
                                             {"b3_ind", {"8382 10101"}, {}, ssWaitForConnectB3ActiveInd},
                                             {"b3_active", {"8383 10101"}, {"1001"}, ssConnectB3}})},
                      SCRIPT{"RejectedCall", Then(Offered, {{"reject", {"8302 101 reject 1"}, {}, ssRejectCall},
                                                            {"disc_ind 0", {"8304 101"}, {}, ssWaitForConnectInd}})},
                      SCRIPT{"OfferClearedByTheCaller",
                             Then(Offered, {{"disc_ind 3490", {"8304 101"}, {"100E 3490 0"}, ssWaitForConnectInd}})},
                      SCRIPT{"AcceptedCallClearedBeforeItIsUp",
                             Then(Accepted, {{"disc_ind 3490", {"8304 101"}, {"100E 3490 0"}, ssFailedListen}})},
                      SCRIPT{"NoBChannelWhileBusyIsRejectedAsBusy",
                             Then(Connected, {{"connect_ind_nobch", {"8302 101 reject 3"}, {}, ssConnectB3}})},
                      SCRIPT{"CallForAnotherControllerIsNotTaken",
                             Then(Listening, {{"connect_ind_ctrl2", {"8302 102 reject 1"}, {}, ssWaitForConnectInd}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// hangup in every state a call reaches: next state, messages sent, events posted.
INSTANTIATE_TEST_SUITE_P(
    Hangup, ScriptTest,
    ::testing::Values(
        SCRIPT{"Idle", {{"hangup", {}, {"1004"}, ssIdle}}},
        SCRIPT{"ListenB2Pending",
               {{"listen", {"8005 1"}, {}, ssListenB2Pending}, {"hangup", {}, {"1004"}, ssListenB2Pending}}},
        SCRIPT{"ConnectB2PendingWithTheRealPlci",
               Then(Confirmed, {{"hangup", {"8004 101"}, {}, ssDisconnectB2Pending}})},
        SCRIPT{"ConnectB3Pending", Then(B2Up, {{"hangup", {"8004 101"}, {}, ssDisconnectB2Pending}})},
        SCRIPT{"WaitForConnectB3ActiveInd", Then(B3Requested, {{"hangup", {"8084 10101"}, {}, ssDisconnectB3Pending}})},
        SCRIPT{"DisconnectB3Pending", Then(Connected, {{"hangup", {"8084 10101"}, {}, ssDisconnectB3Pending},
                                                       {"hangup", {}, {}, ssDisconnectB3Pending}})},
        SCRIPT{"WaitForDisconnectInd",
               Then(Connected, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}, ssWaitForDisconnectInd},
                                {"hangup", {}, {}, ssWaitForDisconnectInd}})},
        SCRIPT{"WaitForConnectActiveInd", Then(Offered, {{"hangup", {"8004 101"}, {}, ssDisconnectB2Pending}})},
        SCRIPT{"IncommingCallB2SendsDisconnectReqAndEndsWithTheHangup",
               Then(Accepted, {{"hangup", {"8004 101"}, {}, ssDisconnectB2Pending},
                               {"disc_ind 3400", {"8304 101"}, {"1004"}, ssIdle}})},
        SCRIPT{"FailedCall", Then(Dialled, {{"connect_conf 2002", {}, {"1002 2002 0"}, ssFailedCall},
                                            {"hangup", {}, {"1004"}, ssFailedCall}})},
        SCRIPT{"Disconnect", Then(Connected, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}, ssWaitForDisconnectInd},
                                              {"disc_ind 3490", {"8304 101"}, {"1003 3490 0"}, ssDisconnect},
                                              {"hangup", {}, {"1004"}, ssDisconnect}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// kvcapi fails the application's get (here cancelled, as a powered-off PC gives its requests up): nothing about the
// call can arrive any more, so it ends as kvcapi ends a call whose line is gone (0x3301), and nothing more is put.
INSTANTIATE_TEST_SUITE_P(
    ReceptionEnds, ScriptTest,
    ::testing::Values(
        SCRIPT{"Listening", Then(Listening, {{"get_fails C0000120", {}, {}, ssWaitForConnectInd}})},
        SCRIPT{"Dialled", Then(Dialled, {{"get_fails C0000120", {}, {"1002 3301 0"}, ssFailedCall}})},
        SCRIPT{"B3Requested", Then(B3Requested, {{"get_fails C0000120", {}, {"1002 3301 3301"}, ssFailedCall}})},
        SCRIPT{"Connected", Then(Connected, {{"get_fails C0000120", {}, {"1003 3301 3301"}, ssDisconnect},
                                             {"hangup", {}, {"1004"}, ssDisconnect}})},
        SCRIPT{"WaitForDisconnectInd",
               Then(Connected, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}, ssWaitForDisconnectInd},
                                {"get_fails C0000120", {}, {"1003 3301 0"}, ssDisconnect}})},
        SCRIPT{"UserClearing", Then(Connected, {{"hangup", {"8084 10101"}, {}, ssDisconnectB3Pending},
                                                {"get_fails C0000120", {}, {"1004"}, ssIdle}})},
        SCRIPT{"Offered", Then(Offered, {{"get_fails C0000120", {}, {"100E 3301 0"}, ssWaitForConnectInd}})},
        SCRIPT{"Accepted", Then(Accepted, {{"get_fails C0000120", {}, {"100E 3301 0"}, ssFailedListen}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Each move is one line under the connection's state bit with its PLCI and both states, by value and by name: the
// lines a PC's debug log is read for to tell when a line listens.
TEST_F(ConnectionBench, EachTransitionIsOneLineWithThePlciAndBothStates)
{
  // Offered has four steps but three moves: alert_conf leaves the state as it was.
  Run(Actions(Offered));
  // The third line already carries PLCI 101, so the PLCI must be stored before the state moves;
  // the first two still show 0.
  for (const char* Format : {" cmh %p, plci 0 state 1 ssIdle -> 3 ssListenB2Pending",
                             " cmh %p, plci 0 state 3 ssListenB2Pending -> 9 ssWaitForConnectInd",
                             " cmh %p, plci 101 state 9 ssWaitForConnectInd -> 4 ssWaitForConnectActiveInd"}) {
    EXPECT_TRUE(Traced(kvtest::windowsFormat(Format, Connection))) << Format;
  }
}

// Tried in two states, idle and listening. LastResult holds what the connection returned for the
// latest accept or reject, so it is read after each one.
TEST_F(ConnectionBench, AcceptCallOutsideAnOfferIsRefusedAndSendsNothing)
{
  Act("accept");
  EXPECT_EQ(0x2001, LastResult);
  Run(Actions(Listening));
  Act("reject");
  EXPECT_EQ(0x2001, LastResult);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(ssWaitForConnectInd, Connection->state());
}

// kvcapi clears an offered call (another application took it) while the user accepts it on another thread. The
// clearing is held inside its DISCONNECT_RESP, after it read the state and before it moved on; the accept waits
// until the clearing has finished, is refused, and no CONNECT_RESP goes out for the call that is gone.
TEST_F(ConnectionBench, AcceptOnAnotherThreadWaitsForAClearingUnderWayAndIsRefused)
{
  Run(Actions(Offered));
  // Starts as 0 so that a refusal can be told from an accept that did not run.
  USHORT Result = 0;
  // The first function is stopped at its put of 0x8304 while the second runs on another thread;
  // the result is true if the second was still blocked during that time.
  EXPECT_TRUE(capidouble::BlockedWhileHeldAtPut(
      0x8304, [this] { EXPECT_TRUE(Network.Act("disc_ind 3304")); }, [&] { Result = Connection->acceptCall(0); }))
      << "the accept acted beside the clearing";
  // The indication went in through Network.Act rather than the bench's Act, so what it caused is
  // gathered here before it is compared.
  Network.Collect();
  EXPECT_EQ(CCapiMessageHandler::InfoWrongState, Result);
  // A late accept would show up here as an additional "8302 101 reject 0".
  EXPECT_EQ(Lines{"8304 101"}, Sent());
  EXPECT_EQ(Lines{"100E 3304 0"}, Posted());
  EXPECT_EQ(ssWaitForConnectInd, Connection->state());
}

// The bench's user leaves blocks unconfirmed by default, so each stays in the ring until a
// "confirm" answers the oldest one.
TEST_F(ConnectionBench, DeferredReceiptsAreAnsweredInArrivalOrderAcrossTheRingEnd)
{
  Run(Actions(Connected));
  // 18 blocks fill the ring; one confirm frees slot 0 for the 19th.
  for (USHORT Handle = 1; Handle <= 18; Handle++) {
    char Action[16];
    // The handle is written in hex, as the script reads it: block 18 is "data 12".
    snprintf(Action, sizeof(Action), "data %X", Handle);
    Act(Action);
  }
  Act("confirm");
  Act("data 13"); // handle 0x13 = 19
  // Blocks 2 to 18 and the one in the reused slot 0 are still open, 18 in all. Block 19 must be
  // answered last although its slot comes first.
  for (int Remaining = 0; Remaining < 18; Remaining++) {
    Act("confirm");
  }
  std::vector<USHORT> Handles;
  std::vector<USHORT> Numbers;
  for (const std::vector<UCHAR>& Message : SentMessages()) {
    // Bytes 12 and 13, behind the 8-byte header and the NCCI, are a data handle just in a
    // DATA_B3_RESP, so another message ends the test here.
    ASSERT_EQ(0x8386, Message[4] | Message[5] << 8);
    Handles.push_back(static_cast<USHORT>(Message[12] | Message[13] << 8));
    Numbers.push_back(static_cast<USHORT>(Message[6] | Message[7] << 8));
  }
  std::vector<USHORT> Expected;
  for (USHORT Handle = 1; Handle <= 19; Handle++) {
    Expected.push_back(Handle);
  }
  EXPECT_EQ(Expected, Handles);
  // Each response carries its indication's number (the script numbers indications from 102 on).
  EXPECT_EQ(Numbers.front() + 18, Numbers.back());
}

TEST_F(ConnectionBench, BlockTheUserTakesAtOnceIsConfirmedAtOnce)
{
  Run(Actions(Connected));
  // With 1 as the callback's answer the response goes out within the "data" step, without a
  // "confirm".
  ReceiveAnswer = 1;
  Act("data 7");
  EXPECT_EQ(Lines{"8386 10101"}, Sent());
  EXPECT_EQ(Lines{"1006 3"}, Posted());
}

using ShutDownTest = ConnectionBench;

TEST_F(ShutDownTest, HangupThatArrivesInTimeEndsTheWait)
{
  Run(Actions(Connected));
  // Kept for the last check, as the bench gives up its own pointer when the connection is shut
  // down.
  CCapiMessageHandler* Closing = Connection;
  // With false the clock is not moved on, so shutDown is still waiting when the next lines deliver
  // the clearing.
  ShutDownConnection(false);
  ASSERT_TRUE(ShutDownWaited);
  EXPECT_EQ(Lines{"8084 10101"}, Sent());
  Act("disc_b3_ind 0");
  Act("disc_ind 3400");
  FinishShutDown();
  EXPECT_TRUE(Traced("hangup terminated, set event"));
  // The same disc_ind posts 1004 after a hangup by the user.
  EXPECT_TRUE(Posted().empty()) << "events of the forced hang-up are not the user's";
  EXPECT_FALSE(Port->hasHandler(Closing));
}

TEST_F(ShutDownTest, WaitEndsAfterOneSecondWithoutAHangup)
{
  Run(Actions(Connected));
  // No clearing is delivered; with true the clock is moved on, and the wait runs out.
  ShutDownConnection(true);
  EXPECT_TRUE(ShutDownWaited) << "it waited for the clock";
  EXPECT_EQ(nullptr, Connection);
  // This line is traced when a hang-up ends the wait, so its absence shows that the timeout did.
  EXPECT_FALSE(Traced("hangup terminated, set event"));
}

// The bytes of what the connection builds.
class MessageTest : public ConnectionBench {};

TEST_F(MessageTest, ConnectReqForANumberWithTheDefaults)
{
  Act("call");
  std::vector<std::vector<UCHAR>> Messages = SentMessages();
  ASSERT_EQ(1u, Messages.size());
  std::vector<UCHAR> Expected = kvtest::MessageBuilder(AppId(), 0x8002, 1)
                                    .u32(1)
                                    .u16(2)
                                    .text({0x80}, "123")
                                    .empty()
                                    .empty()
                                    .empty()
                                    .structure({0, 0, 0, 0, 0, 0, 0, 0, 0})
                                    .empty()
                                    .empty()
                                    .empty()
                                    .structure({0, 0, 0, 0, 0, 0})
                                    .build();
  // Header 8, controller 4, CIP 2, called number 5, three empty structs 3, B protocol 10, three
  // empty structs 3, additional info 7: 42 bytes.
  EXPECT_EQ(42u, Messages[0].size());
  EXPECT_EQ(Expected, Messages[0]);
}

TEST_F(MessageTest, RejectingConnectRespIsFifteenBytes)
{
  Run(Actions(Offered));
  Act("reject");
  std::vector<std::vector<UCHAR>> Messages = SentMessages();
  ASSERT_EQ(1u, Messages.size());
  // Header 8, PLCI 4, reject 2 and one empty B protocol make 15; nothing follows it. Number 100 is
  // that of the CONNECT_IND being answered.
  EXPECT_EQ(kvtest::MessageBuilder(AppId(), 0x8302, 100).u32(0x101).u16(1).empty().build(), Messages[0]);
}

TEST_F(MessageTest, AsyncB1ProtocolCarriesItsConfiguration)
{
  Connection->setB1Protocol(2);
  Act("call");
  std::vector<UCHAR> Message = SentMessages().at(0);
  // Length 17 covers three protocol words (6), the B1 configuration with its length byte (9) and
  // two empty configurations (2). The configuration is four little-endian words: 0x9600 = 38400,
  // 8, 0 and 1.
  std::vector<UCHAR> BProtocol = {17, 2, 0, 0, 0, 0, 0, 8, 0x00, 0x96, 8, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_NE(std::search(Message.begin(), Message.end(), BProtocol.begin(), BProtocol.end()), Message.end());
}

TEST_F(MessageTest, OverlongMsnIsSentWithItsFirst127Characters)
{
  Connection->setMsn(std::string(129, '7').c_str());
  EXPECT_TRUE(Traced("! MSN out too long 129 > 128"));
  const UCHAR* Msn = Connection->callingNumber();
  // This 129 is the length of the struct, two leading bytes plus 127 digits; that the MSN given
  // also had 129 characters is a coincidence.
  EXPECT_EQ(129, Msn[0]);
  EXPECT_EQ(0, Msn[1]);
  EXPECT_EQ(0x80, Msn[2]);
  EXPECT_EQ(std::string(127, '7'), std::string(reinterpret_cast<const char*>(Msn + 3), 127));
}

TEST_F(MessageTest, X25NcpiPacksTheAddressesAsBcd)
{
  ASSERT_TRUE(Connection->setX25Ncpi("1234", "567", nullptr, 0, nullptr, 0));
  // Act is used instead of Run because the message to be read is sent by the last of these steps,
  // and Run leaves nothing of its steps to read.
  for (const std::string& Action : Actions(B2Up)) {
    Act(Action);
  }
  std::vector<std::vector<UCHAR>> Messages = SentMessages();
  ASSERT_FALSE(Messages.empty());
  const std::vector<UCHAR>& ConnectB3 = Messages.back();
  ASSERT_EQ(0x8082, ConnectB3[4] | ConnectB3[5] << 8);
  // The struct starts at byte 12, behind header and PLCI. Its 9 bytes are flags, group and channel
  // (0 each), the address lengths, four bytes of digits and a zero facility length. In 0x34 the
  // high half is the calling length 3 and the low half the called length 4. The called digits come
  // first: 1234 then 567 gives 12 34 56 7, filled up with 0 to 12 34 56 70.
  EXPECT_EQ((std::vector<UCHAR>{9, 0, 0, 0, 0x34, 0x12, 0x34, 0x56, 0x70, 0}),
            std::vector<UCHAR>(ConnectB3.begin() + 12, ConnectB3.end()));
}

TEST_F(MessageTest, OversizedReceivedLlcIsNotKept)
{
  Run(Actions(Listening));
  // 22 bytes is more than the connection has room for; the offer must still be taken and its
  // numbers read.
  std::vector<UCHAR> Llc(22, 0x88);
  Deliver(kvtest::MessageBuilder(AppId(), 0x8202, 50)
              .u32(0x101)
              .u16(2)
              .text({0x80}, "5551")
              .text({0x21, 0x80}, "0301234")
              .empty()
              .empty()
              .empty()
              .structure(Llc)
              .empty()
              .empty()
              .build());
  EXPECT_EQ(ssWaitForConnectActiveInd, Connection->state());
  // The first byte is the struct's length, so 0 means an empty LLC rather than a shortened one.
  EXPECT_EQ(0, Connection->llc()[0]);
  EXPECT_TRUE(Traced("! LLC of 22 bytes does not fit, not kept"));
  // The called number has one leading byte (0x80) and the calling number two (0x21, 0x80); neither
  // may appear in the text.
  EXPECT_STREQ("5551", Connection->calledNumberText());
  EXPECT_STREQ("0301234", Connection->callingNumberText());
}

} // namespace
