/*
 * Checks the exchange's Q.931 call handling, first with a table of scenarios that a runner plays,
 * then with hand-written tests on two scripted lines, A owning 1001 and B owning 2002. A test
 * sends frames or B-channel octets on one line and takes the exchange's answers from either line
 * with NextType, one frame at a time, so frames must be read in the order they were sent.
 * ConnectAToB brings a call to the answered state and returns the channels and the call reference
 * that later steps need to address it. Both lines share one exchange, so calls left open still
 * occupy B-channels and call references in the steps that follow.
 */
#include "ExchangeScenarios.h"

#include <gmock/gmock.h>

namespace kvexchange::test {
namespace {

class CallScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CallScenario, NetworkAnswersAsTheStandardSays)
{
  CScenarioRunner runner(GetParam());
  runner.Run();
  // The runner's log is printed only after a failure, so passing scenarios stay quiet.
  if (HasFailure()) {
    for (const std::string& line : runner.Log) {
      printf("  %s\n", line.c_str());
    }
  }
}

// The scenario's name becomes part of the test name, so googletest needs it to be unique, not
// empty, and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Exchange, CallScenario, ::testing::ValuesIn(CallScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.Name); });

// Two lines and a manual clock, for what the scenario table does not reach: B-channels, offered calls, unplugging.
class ExchangeLines : public ::testing::Test {
protected:
  void SetUp() override { Make(CExchangeConfig()); }
  // Tests that need other settings call this again after SetUp, which replaces the exchange and
  // both lines together with their calls. The clock and the collected log carry over.
  void Make(CExchangeConfig config)
  {
    // Replaces any Log the caller put in the config, so every exchange built here writes to m_Log.
    config.Log = [this](const std::string& line) { m_Log.push_back(line); };
    m_A = std::make_unique<CScriptedLine>();
    m_B = std::make_unique<CScriptedLine>();
    m_Exchange = std::make_unique<CExchange>(config, &m_Clock);
    // A failure here during SetUp keeps the test body from running. When a test calls Make()
    // itself, the ASSERT only leaves Make().
    ASSERT_EQ(m_A->Attach(*m_Exchange, "pcA", {"1001"}), 0);
    ASSERT_EQ(m_B->Attach(*m_Exchange, "pcB", {"2002"}), 0);
  }
  void TearDown() override
  {
    // Destroying the exchange tells attached lines that they are closed, so it goes first, while
    // the lines still exist to hear it.
    m_Exchange.reset();
    m_A.reset();
    m_B.reset();
  }

  // The parser's return value is dropped, so 0 is what the caller sees when no channel was set.
  static uint32_t ChannelOf(const CQ931Message& frame)
  {
    uint32_t channel = 0;
    bool exclusive = false;
    ParseChannelIdentification(frame.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive);
    return channel;
  }
  // Drops the location. A test that needs it, as the busy caller's does, calls ParseCause itself.
  static uint8_t CauseOf(const CQ931Message& frame)
  {
    uint8_t location = 0, cause = 0;
    ParseCause(frame.Find(Q931_IE_CAUSE), &location, &cause);
    return cause;
  }

  struct Connected {
    uint32_t ChannelOnA;
    uint32_t ChannelOnB;
    // Chosen by the exchange for B's side and unrelated to the reference A used. B needs it for
    // each later frame of the call.
    uint16_t CallReferenceOnB;
  };
  // A calls B and B answers.
  Connected ConnectAToB(uint16_t callReference)
  {
    // Reads every frame the call setup produces on both lines, so the caller's next NextType sees
    // only what happens afterwards. These are EXPECTs because ASSERT does not compile in a
    // function that returns a value; after a mismatch the helper still returns what it read.
    CQ931Message proceeding, offer;
    m_A->Send(EnBlocSetup(callReference, "2002"));
    EXPECT_EQ(NextType(*m_A, &proceeding), Q931_CALL_PROCEEDING);
    EXPECT_EQ(NextType(*m_B, &offer), Q931_SETUP);
    // The flag is true because the exchange chose this reference. A's frames for calls it started
    // itself carry false.
    m_B->Send(CQ931Message(Q931_CONNECT, offer.CallReference, true));
    EXPECT_EQ(NextType(*m_B), Q931_CONNECT_ACKNOWLEDGE);
    EXPECT_EQ(NextType(*m_A), Q931_CONNECT);
    // Each line has its own channel numbering: A learns its channel from CALL PROCEEDING, B from
    // the SETUP.
    return {ChannelOf(proceeding), ChannelOf(offer), offer.CallReference};
  }

  CManualClock m_Clock;
  std::vector<std::string> m_Log;
  std::unique_ptr<CScriptedLine> m_A;
  std::unique_ptr<CScriptedLine> m_B;
  std::unique_ptr<CExchange> m_Exchange;
};

TEST_F(ExchangeLines, BChannelsAreThroughConnectedOctetByOctetBothWays)
{
  auto [first, firstOnB, firstCr] = ConnectAToB(5);
  auto [second, secondOnB, secondCr] = ConnectAToB(6);
  EXPECT_NE(firstCr, secondCr);
  ASSERT_NE(first, second);
  ASSERT_NE(firstOnB, secondOnB);
  // The three blocks differ in content and length, so octets that end up in the wrong call or
  // direction cannot match by chance.
  std::vector<uint8_t> up = {0x7E, 0x01, 0x02, 0x03}, down = {0x55, 0xAA}, other = {0x11, 0x22, 0x33};
  m_A->SendB(first, up);
  m_A->SendB(second, other);
  m_B->SendB(firstOnB, down);
  EXPECT_EQ(m_B->TakeB(firstOnB), up);
  EXPECT_EQ(m_B->TakeB(secondOnB), other);
  EXPECT_EQ(m_A->TakeB(first), down);
  // B sent nothing on the second call, so anything here would be an echo or a leak from the first.
  EXPECT_TRUE(m_A->TakeB(second).empty());
}

TEST_F(ExchangeLines, OctetsBeforeTheAnswerGoNowhere)
{
  CQ931Message proceeding, offer;
  m_A->Send(EnBlocSetup(5, "2002"));
  ASSERT_EQ(NextType(*m_A, &proceeding), Q931_CALL_PROCEEDING);
  ASSERT_EQ(NextType(*m_B, &offer), Q931_SETUP);
  // Both sides already know their channel from CALL PROCEEDING and SETUP, but B has not sent
  // CONNECT, so the path must not be open yet.
  m_A->SendB(ChannelOf(proceeding), {1, 2, 3});
  EXPECT_TRUE(m_B->TakeB(ChannelOf(offer)).empty());
}

TEST_F(ExchangeLines, EchoSourceAndSinkParties)
{
  struct Case {
    const char* number;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> back;
  };
  // 9000 returns what it gets. 9004 ignores the content and sends a count, one octet for each
  // received, so three octets in give 0, 1, 2. 9005 sends nothing and only records.
  const Case cases[] = {
      {"9000", {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"9004", {0x55, 0x55, 0x55}, {0, 1, 2}},
      {"9005", {0x55, 0, 1, 2, 3, 4, 0x55}, {}},
  };
  uint16_t callReference = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    CQ931Message proceeding;
    m_A->Send(EnBlocSetup(callReference, c.number));
    ASSERT_EQ(NextType(*m_A, &proceeding), Q931_CALL_PROCEEDING);
    ASSERT_EQ(NextType(*m_A), Q931_ALERTING);
    ASSERT_EQ(NextType(*m_A), Q931_CONNECT);
    m_A->SendB(ChannelOf(proceeding), c.sent);
    EXPECT_EQ(m_A->TakeB(ChannelOf(proceeding)), c.back);
    // Ends the call without a reply to read, so the next round's first frame is its own CALL
    // PROCEEDING. It also frees the B-channel; a line has only two, and there are three cases.
    m_A->Send(CQ931Message(Q931_RELEASE_COMPLETE, callReference, false));
    callReference++;
  }
  // Taken after the call has ended, so the report must outlive it. Of the seven octets sent, 0 to
  // 4 form the counting run of 5; the 0x55 at either end is not part of it.
  CDataReport sink = m_Exchange->DataReport("9005");
  EXPECT_THAT(m_Log, ::testing::Contains("party 9005: received 7 octets, sent 0, pattern run 5, HDLC frames good 0 "
                                         "bad 0"));
  EXPECT_EQ(sink.Received, 7u);
  EXPECT_EQ(sink.PatternRun, 5u);
  EXPECT_EQ(sink.Octets, cases[2].sent);
  EXPECT_EQ(m_Exchange->DataReport("9004").Sent, 3u);
  EXPECT_EQ(m_Exchange->CallCount(), 0u);
}

TEST_F(ExchangeLines, OfferedCallRingsTheLineAndEchoesOnceAnswered)
{
  EXPECT_FALSE(m_Exchange->OfferCall("5555", "4711")) << "no line owns the number";
  ASSERT_TRUE(m_Exchange->OfferCall("2002", "4711"));
  CQ931Message offer;
  ASSERT_EQ(NextType(*m_B, &offer), Q931_SETUP);
  // The exchange started this call, so its frames carry the flag cleared and B's answers carry it
  // set.
  EXPECT_FALSE(offer.CallReferenceFlag);
  std::string calling;
  ASSERT_TRUE(ParseNumber(offer.Find(Q931_IE_CALLING_PARTY_NUMBER), &calling));
  EXPECT_EQ(calling, "4711");
  uint32_t channel = ChannelOf(offer);
  // The exchange may pick either B-channel, so the test uses the one offered.
  ASSERT_TRUE(channel == 1 || channel == 2);
  m_B->Send(CQ931Message(Q931_ALERTING, offer.CallReference, true));
  m_B->Send(CQ931Message(Q931_CONNECT, offer.CallReference, true));
  ASSERT_EQ(NextType(*m_B), Q931_CONNECT_ACKNOWLEDGE);
  m_B->SendB(channel, {0x10, 0x20});
  EXPECT_EQ(m_B->TakeB(channel), (std::vector<uint8_t>{0x10, 0x20}));
  // The value given here comes back as the cause in the DISCONNECT.
  m_Exchange->ClearOfferedCalls(16);
  CQ931Message disconnect;
  ASSERT_EQ(NextType(*m_B, &disconnect), Q931_DISCONNECT);
  EXPECT_EQ(CauseOf(disconnect), 16);
}

TEST_F(ExchangeLines, RingRequestFromTheLineItself)
{
  // The port asks for a call to its own MSN, as a test on a simulated PC does.
  ASSERT_TRUE(m_A->SendRing("1001", "0301234"));
  CQ931Message offer;
  ASSERT_EQ(NextType(*m_A, &offer), Q931_SETUP);
  std::string calling;
  ASSERT_TRUE(ParseNumber(offer.Find(Q931_IE_CALLING_PARTY_NUMBER), &calling));
  EXPECT_EQ(calling, "0301234");
  // The refused requests must send no SETUP; the next one read below has to be that of the digital
  // call.
  EXPECT_FALSE(m_A->SendRing("7777", "1")) << "nobody owns the number";
  EXPECT_FALSE(m_A->SendRing("1001", "1", "fax")) << "no such bearer";
  ASSERT_TRUE(m_A->SendRing("1001", "0301234", "digital"));
  ASSERT_EQ(NextType(*m_A, &offer), Q931_SETUP);
  ASSERT_NE(offer.Find(Q931_IE_BEARER_CAPABILITY), nullptr);
  EXPECT_EQ(offer.Find(Q931_IE_BEARER_CAPABILITY)->Contents, (std::vector<uint8_t>{0x88, 0x90}));
}

TEST_F(ExchangeLines, OffersStopWhenTheLineHasNoCallReferenceLeft)
{
  CExchangeConfig config;
  // With call waiting, offers beyond the two B-channels stay alive without a channel, and each
  // keeps its call reference. Without it they would leave no call behind and the references would
  // not run out.
  config.CallWaiting = true;
  Make(config);
  size_t offered = 0;
  // The bound of 200 ends the loop even if the exchange never refuses.
  while (offered < 200 && m_Exchange->OfferCall("2002", "4711")) {
    offered++;
  }
  // A one-octet call reference has seven bits of value beside the flag, and 0 is the global
  // reference, which leaves 127.
  EXPECT_EQ(offered, 127u) << "one call reference value for each offer, 1 to 127";
  EXPECT_EQ(m_Exchange->CallCount(), 127u) << "the refused offer leaves no call behind";
}

TEST_F(ExchangeLines, UnpluggedLineClearsItsCalls)
{
  ConnectAToB(5);
  m_B->Unplug();
  CQ931Message disconnect;
  ASSERT_EQ(NextType(*m_A, &disconnect), Q931_DISCONNECT);
  EXPECT_EQ(CauseOf(disconnect), Q931_CAUSE_DESTINATION_OUT_OF_ORDER);
  EXPECT_EQ(m_Exchange->AttachedLines(), std::vector<std::string>{"pcA"});
  // The number is free again for a new line.
  CScriptedLine replug;
  EXPECT_EQ(replug.Attach(*m_Exchange, "pcB", {"2002"}), 0);
}

// The network drops an answered call, named by the number of either line: both users hear DISCONNECT with the
// cause, and their RELEASE ends the call. A line with no active call drops nothing.
TEST_F(ExchangeLines, DroppedActiveCallIsDisconnectedOnBothLinesWithTheCause)
{
  for (const char* number : {"1001", "2002"}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(m_Exchange->DropActiveCalls(number, Q931_CAUSE_TEMPORARY_FAILURE), 0u);
    // Reference 5 is used in both rounds, which works only because the RELEASE frames at the end
    // of a round finish its call completely.
    const Connected call = ConnectAToB(5);
    EXPECT_EQ(m_Exchange->DropActiveCalls(number, Q931_CAUSE_TEMPORARY_FAILURE), 1u);
    CQ931Message onA, onB;
    ASSERT_EQ(NextType(*m_A, &onA), Q931_DISCONNECT);
    ASSERT_EQ(NextType(*m_B, &onB), Q931_DISCONNECT);
    EXPECT_EQ(CauseOf(onA), Q931_CAUSE_TEMPORARY_FAILURE);
    EXPECT_EQ(CauseOf(onB), Q931_CAUSE_TEMPORARY_FAILURE);
    // A call in the middle of clearing no longer counts, although it exists until both users have
    // released it.
    EXPECT_EQ(m_Exchange->DropActiveCalls(number, Q931_CAUSE_TEMPORARY_FAILURE), 0u) << "the call is no longer active";
    m_A->Send(CQ931Message(Q931_RELEASE, 5, false));
    m_B->Send(CQ931Message(Q931_RELEASE, call.CallReferenceOnB, true));
    EXPECT_EQ(NextType(*m_A), Q931_RELEASE_COMPLETE);
    EXPECT_EQ(NextType(*m_B), Q931_RELEASE_COMPLETE);
    EXPECT_EQ(m_Exchange->CallCount(), 0u);
  }
}

TEST_F(ExchangeLines, CallerUnplugsWhileTheCalledLineRings)
{
  CQ931Message offer;
  m_A->Send(EnBlocSetup(5, "2002"));
  ASSERT_EQ(NextType(*m_B, &offer), Q931_SETUP);
  m_A->Unplug();
  CQ931Message disconnect;
  ASSERT_EQ(NextType(*m_B, &disconnect), Q931_DISCONNECT);
  // The cause tells which side went away: temporary failure for a lost caller, destination out of
  // order for a lost called line, as in UnpluggedLineClearsItsCalls.
  EXPECT_EQ(CauseOf(disconnect), Q931_CAUSE_TEMPORARY_FAILURE);
}

TEST_F(ExchangeLines, BusyLineWithoutAndWithCallWaiting)
{
  for (bool callWaiting : {false, true}) {
    SCOPED_TRACE(callWaiting ? "call waiting" : "no call waiting");
    CExchangeConfig config;
    config.CallWaiting = callWaiting;
    Make(config);
    ConnectAToB(5);
    ConnectAToB(6);
    // Accepted in both modes. True does not mean that the line rings: without call waiting the
    // offer leaves no call, and the count stays at 2.
    ASSERT_TRUE(m_Exchange->OfferCall("2002", "4711"));
    CQ931Message offer;
    if (!callWaiting) {
      EXPECT_EQ(m_B->Pending(), 0u) << "a line with both B-channels busy hears nothing";
      EXPECT_EQ(m_Exchange->CallCount(), 2u);
      continue;
    }
    ASSERT_EQ(NextType(*m_B, &offer), Q931_SETUP);
    const CQ931Element* chi = offer.Find(Q931_IE_CHANNEL_IDENTIFICATION);
    ASSERT_NE(chi, nullptr);
    EXPECT_EQ(chi->Contents, std::vector<uint8_t>{0x80}) << "offered with no channel";
    // Answering without freeing a channel clears the waiting call.
    m_B->Send(CQ931Message(Q931_CONNECT, offer.CallReference, true));
    CQ931Message disconnect;
    ASSERT_EQ(NextType(*m_B, &disconnect), Q931_DISCONNECT);
    EXPECT_EQ(CauseOf(disconnect), Q931_CAUSE_NO_CHANNEL_AVAILABLE);
  }
}

TEST_F(ExchangeLines, CallerOfABusyLineHearsNetworkDeterminedUserBusy)
{
  ConnectAToB(5);
  ConnectAToB(6);
  // Local to the test, so it is destroyed before TearDown while the exchange still exists.
  CScriptedLine c;
  ASSERT_EQ(c.Attach(*m_Exchange, "pcC", {"3003"}), 0);
  c.Send(EnBlocSetup(1, "2002"));
  ASSERT_EQ(NextType(c), Q931_CALL_PROCEEDING);
  CQ931Message disconnect;
  ASSERT_EQ(NextType(c, &disconnect), Q931_DISCONNECT);
  // The location is checked as well, because the cause alone would not show that the network, not
  // the called user, found the line busy.
  uint8_t location = 0, cause = 0;
  ASSERT_TRUE(ParseCause(disconnect.Find(Q931_IE_CAUSE), &location, &cause));
  EXPECT_EQ(cause, Q931_CAUSE_USER_BUSY);
  EXPECT_EQ(location, Q931_LOCATION_PUBLIC_REMOTE);
  EXPECT_EQ(m_B->Pending(), 0u);
}

TEST_F(ExchangeLines, WaitingCallAnsweredOnTheChannelTheUserFreed)
{
  CExchangeConfig config;
  config.CallWaiting = true;
  Make(config);
  Connected first = ConnectAToB(5);
  ConnectAToB(6);
  ASSERT_TRUE(m_Exchange->OfferCall("2002", "4711"));
  CQ931Message offer;
  ASSERT_EQ(NextType(*m_B, &offer), Q931_SETUP);
  // B ends the first call to free its channel. A's DISCONNECT shows that the exchange has
  // processed this before the waiting call is answered.
  m_B->Send(CQ931Message(Q931_RELEASE_COMPLETE, first.CallReferenceOnB, true));
  ASSERT_EQ(NextType(*m_A), Q931_DISCONNECT);
  CQ931Message connect(Q931_CONNECT, offer.CallReference, true);
  // The offer named no channel, so the CONNECT has to. Without this element and a free channel the
  // exchange would clear the call, as BusyLineWithoutAndWithCallWaiting shows.
  connect.Add(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(first.ChannelOnB, true));
  m_B->Send(connect);
  ASSERT_EQ(NextType(*m_B), Q931_CONNECT_ACKNOWLEDGE);
  m_B->SendB(first.ChannelOnB, {0x42});
  EXPECT_EQ(m_B->TakeB(first.ChannelOnB), std::vector<uint8_t>{0x42}) << "the offering party echoes";
}

TEST_F(ExchangeLines, ChargingFacilityDuringAndDisconnectAtTheEnd)
{
  m_Exchange->SetCharging("pcA", {3, 0, true, true});
  Connected call = ConnectAToB(5);
  CQ931Message facility;
  ASSERT_EQ(NextType(*m_A, &facility), Q931_FACILITY);
  ASSERT_NE(facility.Find(Q931_IE_CHARGING), nullptr);
  // The last four octets hold the value, low octet first: the 3 set above gives 03 00 00 00, and
  // the 250 sent below gives FA 00 00 00. The octet before the 04 changes with the kind of charge,
  // 0x49 here and 0x4A there.
  EXPECT_EQ(facility.Find(Q931_IE_CHARGING)->Contents,
            (std::vector<uint8_t>{0xFF, 0xFF, 0x73, 0x05, 0x27, 0x49, 0x04, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(m_Exchange->SendCharging("pcA", 0, 250));
  ASSERT_EQ(NextType(*m_A, &facility), Q931_FACILITY);
  EXPECT_EQ(facility.Find(Q931_IE_CHARGING)->Contents,
            (std::vector<uint8_t>{0xFF, 0xFF, 0x73, 0x05, 0x27, 0x4A, 0x04, 0xFA, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(m_Exchange->SendCharging("pcB", 1, 0)) << "the called line does not pay";
  CQ931Message disconnect;
  // The called side hangs up, so the exchange sends the DISCONNECT to A, the paying line, and can
  // add the charge to it.
  m_B->Send(CQ931Message(Q931_DISCONNECT, call.CallReferenceOnB, true));
  ASSERT_EQ(NextType(*m_A, &disconnect), Q931_DISCONNECT);
  EXPECT_NE(disconnect.Find(Q931_IE_CHARGING), nullptr);
}

TEST_F(ExchangeLines, FramesThatAreNotQ931OnABasicAccessAreIgnored)
{
  const std::vector<std::vector<uint8_t>> frames = {
      {0x08, 0x01},                   // too short
      {0x09, 0x01, 0x05, 0x05},       // other protocol
      {0x08, 0x02, 0x05, 0x00, 0x05}, // two-octet call reference
      {0x08, 0x11, 0x05, 0x05},       // spare bits in the length octet
      {0x08, 0x00, 0x75},             // dummy call reference
      {0x08, 0x01, 0x00, 0x75},       // global call reference
  };
  // All frames go out before the check, so a reply to any of them fails the test without telling
  // which one caused it.
  for (const auto& frame : frames) {
    m_A->SendRaw(frame);
  }
  EXPECT_EQ(m_A->Pending(), 0u);
}

TEST_F(ExchangeLines, TruncatedBearerCapabilityIsAContentError)
{
  // The bearer capability claims 5 octets but only one follows, so the element runs past the end
  // of the frame.
  m_A->SendRaw({0x08, 0x01, 0x05, 0x05, 0xA1, 0x04, 0x05, 0x80});
  CQ931Message complete;
  ASSERT_EQ(NextType(*m_A, &complete), Q931_RELEASE_COMPLETE);
  EXPECT_EQ(CauseOf(complete), Q931_CAUSE_INVALID_IE_CONTENTS);
  // Here the length of 1 matches the frame, but a single octet is too short for a bearer
  // capability. Both kinds must give the same cause.
  m_A->SendRaw({0x08, 0x01, 0x06, 0x05, 0xA1, 0x04, 0x01, 0x80});
  ASSERT_EQ(NextType(*m_A, &complete), Q931_RELEASE_COMPLETE);
  EXPECT_EQ(CauseOf(complete), Q931_CAUSE_INVALID_IE_CONTENTS);
}

struct AttachCase {
  const char* what;
  std::string name;
  std::vector<std::string> msns;
  int result;
};

TEST_F(ExchangeLines, AttachIsRefusedForNumbersOrNamesInUse)
{
  // The order matters. pcC and 3003 appear in refused rows before the last row attaches them, so a
  // refused attach must reserve neither the name nor any of its numbers, even when only one of
  // them is taken.
  const AttachCase cases[] = {
      {"name in use", "pcA", {"3003"}, kvline::LineAttachNameInUse},
      {"MSN in use", "pcC", {"3003", "2002"}, kvline::LineAttachMsnInUse},
      {"MSN of a party", "pcC", {"9000"}, kvline::LineAttachMsnInUse},
      {"fresh", "pcC", {"3003"}, kvline::LineAttachAccepted},
  };
  for (const AttachCase& c : cases) {
    CScriptedLine line;
    EXPECT_EQ(line.Attach(*m_Exchange, c.name, c.msns), c.result) << c.what;
  }
}

TEST_F(ExchangeLines, ActivationIsConfirmedAndAnIdleLineIsActivatedForAnOffer)
{
  CScriptedLine line;
  ASSERT_EQ(line.Attach(*m_Exchange, "pcC", {"3003"}), 0);
  // Attaching alone must not activate the line; the offer below does it, exactly once.
  EXPECT_EQ(line.Activations(), 0);
  ASSERT_TRUE(m_Exchange->OfferCall("3003", "1"));
  EXPECT_EQ(line.Activations(), 1);
  CQ931Message offer;
  EXPECT_EQ(NextType(line, &offer), Q931_SETUP);
}

TEST(ExchangeLifetime, LinksOutlivingTheExchangeAreRefused)
{
  CScriptedLine line;
  auto exchange = std::make_unique<CExchange>();
  // Connects directly so that the test owns the link and can keep it after the exchange is
  // destroyed.
  std::unique_ptr<kvline::ILineLink> link = exchange->Connect(&line);
  ASSERT_TRUE(link->Send(kvline::MakeAttach("pcA", {"1"})));
  exchange.reset();
  EXPECT_TRUE(line.WaitForClosed(0)) << "the port learns that the exchange went away";
  const uint8_t frame[] = {0x08, 0x01, 0x01, 0x75};
  // The link must notice that its exchange is gone and refuse the frame. Close() afterwards has to
  // be harmless too.
  EXPECT_FALSE(link->Send(kvline::MakeDFrame(frame, sizeof(frame))));
  link->Close();
}

} // namespace
} // namespace kvexchange::test
