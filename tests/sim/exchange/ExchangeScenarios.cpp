/*
 * Plays scripted Q.931 call sequences against an in-process exchange and checks its answers frame
 * by frame. Small helpers build information elements and steps, others join steps into common
 * openings such as a ringing or an answered call, and the scenario table combines these into whole
 * scripts. The runner attaches lines A and B to one exchange and carries out a script in order, on
 * a manual clock that moves when a step waits. Along the way it records the frames it sends and
 * accepts, its own status enquiries included, so that a caller can compare them with the
 * exchange's trace files.
 */
#include "ExchangeScenarios.h"

namespace kvexchange::test {

namespace {

CQ931Element E(uint8_t id, std::vector<uint8_t> contents)
{
  CQ931Element element;
  element.Id = id;
  element.Contents = std::move(contents);
  return element;
}

// Its presence makes a SETUP en bloc: the scripts then expect CALL PROCEEDING at once. Without it
// they expect SETUP ACKNOWLEDGE first, even when the number is already complete, as in
// OverlapNumberAlreadyComplete. The element is a single octet, so Contents stays empty.
CQ931Element Complete()
{
  CQ931Element element;
  element.Id = Q931_IE_SENDING_COMPLETE;
  element.SingleOctet = true;
  return element;
}

// ExpectOfferFromA compares the offer to line B with these same three octets, so both places have
// to change together.
CQ931Element Speech()
{
  return E(Q931_IE_BEARER_CAPABILITY, {0x80, 0x90, 0xA3});
}
CQ931Element Called(const std::string& digits)
{
  return E(Q931_IE_CALLED_PARTY_NUMBER, MakeCalledNumber(digits));
}
CQ931Element Cause(uint8_t value)
{
  return E(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PRIVATE_LOCAL, value));
}
// An exclusive request accepts no other channel. In ChannelSelection channel 1 is taken: asking
// for it exclusively is refused, while asking for it as a preference yields channel 2.
CQ931Element Chi(uint32_t channel, bool exclusive)
{
  return E(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(channel, exclusive));
}

// A negative callReference selects the line's usual one, which RunStep looks up when the step
// runs. The marker cannot be 0, because the RESTART steps really send call reference 0.
Step Usr(char line, uint8_t type, std::vector<CQ931Element> elements = {}, int callReference = -1)
{
  Step step;
  step.Kind = UserSends;
  step.Line = line;
  step.Type = type;
  step.Elements = std::move(elements);
  step.CallReference = callReference;
  return step;
}

// For cause and channel, -1 means that the value is not compared, not that the element must be
// absent. A cause that arrives unasked still goes into the runner's record of expected trace
// entries.
Step Net(char line, uint8_t type, int cause = -1, int channel = -1, int callReference = -1)
{
  Step step;
  step.Kind = NetworkSends;
  step.Line = line;
  step.Type = type;
  step.Cause = cause;
  step.Channel = channel;
  step.CallReference = callReference;
  return step;
}

// The check runs after the type and call reference have been compared. A fatal assertion inside it
// only leaves the check itself; Run notices the failure after the step and ends the script.
Step NetCheck(char line, uint8_t type, std::function<void(const CQ931Message&)> check)
{
  Step step = Net(line, type);
  step.Check = std::move(check);
  return step;
}

// Looks at the line at this moment without letting time pass, so a timer's silence is tested by
// putting After in front, as with 14999 ms in OverlapIncompleteAtT302.
Step Quiet(char line)
{
  Step step;
  step.Kind = NetworkQuiet;
  step.Line = line;
  return step;
}

// Waits add up: After(14999) followed by After(1) reaches 15000 ms. Line keeps its default and has
// no influence on the wait.
Step After(uint64_t ms)
{
  Step step;
  step.Kind = Wait;
  step.Ms = ms;
  return step;
}

// Asks the exchange with a STATUS ENQUIRY rather than reading its internals, so each use adds two
// frames to the line's trace. The scripts expect 10 on both sides of an answered call, 12 after
// the network's DISCONNECT, and 0 once the call is gone or for a reference that never existed.
Step StateIs(char line, int state, int callReference = -1)
{
  Step step;
  step.Kind = CallStateIs;
  step.Line = line;
  step.State = state;
  step.CallReference = callReference;
  return step;
}

// Lets a script be written as a shared opening plus its own ending. The right-hand side must be
// spelled std::vector<Step>{...}, since a bare braced list cannot be an operand.
std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& second)
{
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Checks that the offer to B carries over what A put into its SETUP in Ringing: both numbers, the
// bearer capability and the sending complete mark.
void ExpectOfferFromA(const CQ931Message& setup)
{
  std::string calling, called;
  EXPECT_TRUE(ParseNumber(setup.Find(Q931_IE_CALLING_PARTY_NUMBER), &calling));
  EXPECT_EQ(calling, "1001");
  EXPECT_TRUE(ParseNumber(setup.Find(Q931_IE_CALLED_PARTY_NUMBER), &called));
  EXPECT_EQ(called, "2002");
  // Fatal, unlike the checks around it, because the next line dereferences the element.
  ASSERT_NE(setup.Find(Q931_IE_BEARER_CAPABILITY), nullptr);
  EXPECT_EQ(setup.Find(Q931_IE_BEARER_CAPABILITY)->Contents, (std::vector<uint8_t>{0x80, 0x90, 0xA3}));
  EXPECT_NE(setup.Find(Q931_IE_SENDING_COMPLETE), nullptr);
}

// A calls B en bloc and B starts ringing.
std::vector<Step> Ringing()
{
  // A NetworkSends step looks only at its own line, so the script fixes the order of frames within
  // A and within B, but not between the two. Channel 1 is expected because this is the first call
  // on the line.
  return {
      Usr('A', Q931_SETUP,
          {Complete(), Speech(), E(Q931_IE_CALLING_PARTY_NUMBER, MakeCallingNumber("1001", 0)), Called("2002")}),
      Net('A', Q931_CALL_PROCEEDING, -1, 1),
      NetCheck('B', Q931_SETUP, ExpectOfferFromA),
      Usr('B', Q931_ALERTING),
      Net('A', Q931_ALERTING),
  };
}

// A gets CONNECT but never acknowledges it. The default configuration accepts that;
// T313WhenConnectAcknowledgeRequired switches the requirement on and relies on the missing answer
// to see both sides cleared after 4000 ms.
std::vector<Step> Active()
{
  return Ringing() + std::vector<Step>{
                         Usr('B', Q931_CONNECT),
                         Net('B', Q931_CONNECT_ACKNOWLEDGE),
                         Net('A', Q931_CONNECT),
                     };
}

// For numbers line B does not own. 3333 is refused as unallocated, while those starting with 9 in
// the table are answered by the exchange itself, so these scripts need no steps on B.
std::vector<Step> ToParty(const std::string& number)
{
  return {Usr('A', Q931_SETUP, {Complete(), Speech(), Called(number)}), Net('A', Q931_CALL_PROCEEDING, -1, 1)};
}

// Fits only after A has received DISCONNECT: A answers with RELEASE, the network confirms, and the
// reference is free again.
std::vector<Step> CallerReleases()
{
  return {Usr('A', Q931_RELEASE), Net('A', Q931_RELEASE_COMPLETE), StateIs('A', 0)};
}

} // namespace

// The table is built on the first call and lives until the program ends, which lets it be used
// while tests are being registered and lets a runner keep a reference to an entry. Names also
// become test names, so they must be unique and consist of letters, digits or underscores.
const std::vector<Scenario>& CallScenarios()
{
  // A script may end with calls still up, but it has to consume every frame, since Run fails on
  // leftovers. Timer rows count from the previous event: in T305ThenT308Twice, A ignores
  // DISCONNECT, gets RELEASE after 30000 ms and again 4000 ms later, and after another 4000 ms the
  // call vanishes without a frame. In overlap rows "20" is a possible start of 2002 and keeps the
  // exchange waiting, whereas "7" fits no number and is refused at once.
  static const std::vector<Scenario> scenarios = {
      {"EnBlocCallAnswered", Active() + std::vector<Step>{StateIs('A', 10), StateIs('B', 10)}},
      {"OverlapDigitsOneByOne",
       {Usr('A', Q931_SETUP, {Speech()}), Net('A', Q931_SETUP_ACKNOWLEDGE, -1, 1), StateIs('A', 2),
        Usr('A', Q931_INFORMATION, {Called("20")}), Quiet('A'), Usr('A', Q931_INFORMATION, {Called("02")}),
        Net('A', Q931_CALL_PROCEEDING), Net('B', Q931_SETUP, -1, 1), StateIs('A', 3), StateIs('B', 6)}},
      {"OverlapDigitsByKeypad",
       {Usr('A', Q931_SETUP, {Speech()}), Net('A', Q931_SETUP_ACKNOWLEDGE, -1, 1),
        Usr('A', Q931_INFORMATION, {E(Q931_IE_KEYPAD_FACILITY, {'2', '0', '0', '2'})}), Net('A', Q931_CALL_PROCEEDING),
        Net('B', Q931_SETUP)}},
      {"OverlapNumberAlreadyComplete",
       {Usr('A', Q931_SETUP, {Speech(), Called("2002")}), Net('A', Q931_SETUP_ACKNOWLEDGE, -1, 1),
        Net('A', Q931_CALL_PROCEEDING), Net('B', Q931_SETUP)}},
      {"EnBlocUnknownNumber", ToParty("3333") +
                                  std::vector<Step>{Net('A', Q931_DISCONNECT, Q931_CAUSE_UNALLOCATED_NUMBER)} +
                                  CallerReleases()},
      {"OverlapIncompleteAtT302",
       {Usr('A', Q931_SETUP, {Speech(), Called("20")}), Net('A', Q931_SETUP_ACKNOWLEDGE), After(14999), Quiet('A'),
        After(1), Net('A', Q931_DISCONNECT, Q931_CAUSE_INVALID_NUMBER_FORMAT), Usr('A', Q931_RELEASE_COMPLETE),
        StateIs('A', 0)}},
      {"OverlapUnknownDigits",
       {Usr('A', Q931_SETUP, {Speech(), Called("7")}), Net('A', Q931_SETUP_ACKNOWLEDGE),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_UNALLOCATED_NUMBER)}},
      {"OverlapSendingCompleteTooEarly",
       {Usr('A', Q931_SETUP, {Speech()}), Net('A', Q931_SETUP_ACKNOWLEDGE),
        Usr('A', Q931_INFORMATION, {Called("20"), Complete()}),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_INVALID_NUMBER_FORMAT)}},
      {"BusyParty",
       ToParty("9001") + std::vector<Step>{Net('A', Q931_DISCONNECT, Q931_CAUSE_USER_BUSY)} + CallerReleases()},
      {"RejectWithChosenCause",
       ToParty("9534") + std::vector<Step>{Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_CHANNEL_AVAILABLE)}},
      {"CallerClearsActiveCall",
       Active() + std::vector<Step>{Usr('A', Q931_DISCONNECT, {Cause(16)}), Net('A', Q931_RELEASE),
                                    Net('B', Q931_DISCONNECT, 16), StateIs('B', 12), Usr('A', Q931_RELEASE_COMPLETE),
                                    Usr('B', Q931_RELEASE), Net('B', Q931_RELEASE_COMPLETE), StateIs('A', 0),
                                    StateIs('B', 0)}},
      {"CalledClearsCallerAnswersReleaseComplete",
       Active() + std::vector<Step>{Usr('B', Q931_DISCONNECT, {Cause(16)}), Net('B', Q931_RELEASE),
                                    Net('A', Q931_DISCONNECT, 16), Usr('B', Q931_RELEASE_COMPLETE), StateIs('A', 12),
                                    Usr('A', Q931_RELEASE_COMPLETE), StateIs('A', 0), StateIs('B', 0)}},
      {"T305ThenT308Twice",
       Active() + std::vector<Step>{Usr('B', Q931_DISCONNECT, {Cause(16)}), Net('B', Q931_RELEASE),
                                    Usr('B', Q931_RELEASE_COMPLETE), Net('A', Q931_DISCONNECT, 16), After(30000),
                                    Net('A', Q931_RELEASE, 16), StateIs('A', 19), After(4000),
                                    Net('A', Q931_RELEASE, 16), After(4000), Quiet('A'), StateIs('A', 0)}},
      {"T303SetupRepeatedOnce",
       {Usr('A', Q931_SETUP, {Complete(), Speech(), Called("2002")}), Net('A', Q931_CALL_PROCEEDING),
        Net('B', Q931_SETUP), After(4000), Net('B', Q931_SETUP), After(4000),
        Net('B', Q931_RELEASE_COMPLETE, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_USER_RESPONDING), StateIs('B', 0)}},
      {"T301CalledLineNeverAnswers",
       Ringing() + std::vector<Step>{After(180000), Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_ANSWER),
                                     Net('B', Q931_DISCONNECT, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY)}},
      {"T310CalledLineProceedsAndFallsSilent",
       {Usr('A', Q931_SETUP, {Complete(), Speech(), Called("2002")}), Net('A', Q931_CALL_PROCEEDING),
        Net('B', Q931_SETUP), Usr('B', Q931_CALL_PROCEEDING), StateIs('B', 9), After(10000),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_USER_RESPONDING),
        Net('B', Q931_DISCONNECT, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY)}},
      {"NoAnswerParty", ToParty("9002") + std::vector<Step>{Net('A', Q931_ALERTING), StateIs('A', 4), After(180000),
                                                            Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_ANSWER)}},
      {"NoResponseParty",
       ToParty("9003") + std::vector<Step>{After(10000), Net('A', Q931_DISCONNECT, Q931_CAUSE_NO_USER_RESPONDING)}},
      {"UnknownCallReferences",
       {Usr('A', Q931_DISCONNECT, {Cause(16)}, 77),
        Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_INVALID_CALL_REFERENCE, -1, 77), Usr('A', Q931_RELEASE, {}, 77),
        Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_INVALID_CALL_REFERENCE, -1, 77),
        Usr('A', Q931_RELEASE_COMPLETE, {}, 77), Quiet('A'), StateIs('A', 0, 77), Usr('A', Q931_CONNECT, {}, 77),
        Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_INVALID_CALL_REFERENCE, -1, 77),
        Usr('A', Q931_STATUS, {Cause(30), E(Q931_IE_CALL_STATE, {10})}, 77),
        Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE, -1, 77),
        Usr('A', Q931_STATUS, {Cause(30), E(Q931_IE_CALL_STATE, {0})}, 77), Quiet('A')}},
      {"UnexpectedMessagesAnsweredWithStatus",
       ToParty("9002") + std::vector<Step>{Net('A', Q931_ALERTING), Usr('A', Q931_CONNECT),
                                           Net('A', Q931_STATUS, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE), Usr('A', 0x55),
                                           Net('A', Q931_STATUS, Q931_CAUSE_MESSAGE_TYPE_NONEXISTENT),
                                           StateIs('A', 4)}},
      {"SetupWithoutBearerCapability",
       {Usr('A', Q931_SETUP, {Complete(), Called("2002")}),
        Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_MANDATORY_IE_MISSING), Quiet('B')}},
      {"DisconnectWithoutCause",
       Active() + std::vector<Step>{Usr('A', Q931_DISCONNECT), Net('A', Q931_RELEASE, Q931_CAUSE_MANDATORY_IE_MISSING),
                                    Net('B', Q931_DISCONNECT, Q931_CAUSE_NORMAL_UNSPECIFIED)}},
      {"CalledLineRejectsWithReleaseComplete",
       {Usr('A', Q931_SETUP, {Complete(), Speech(), Called("2002")}), Net('A', Q931_CALL_PROCEEDING),
        Net('B', Q931_SETUP), Usr('B', Q931_RELEASE_COMPLETE, {Cause(17)}),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_USER_BUSY), StateIs('B', 0)}},
      {"CalledLineRejectsWithDisconnect",
       {Usr('A', Q931_SETUP, {Complete(), Speech(), Called("2002")}), Net('A', Q931_CALL_PROCEEDING),
        Net('B', Q931_SETUP), Usr('B', Q931_DISCONNECT, {Cause(21)}), Net('B', Q931_RELEASE),
        Net('A', Q931_DISCONNECT, Q931_CAUSE_CALL_REJECTED), Usr('B', Q931_RELEASE_COMPLETE), StateIs('B', 0)}},
      {"ReleaseCompleteAcceptedWhileDelivered",
       Ringing() + std::vector<Step>{Usr('A', Q931_RELEASE_COMPLETE, {Cause(16)}), StateIs('A', 0),
                                     Net('B', Q931_DISCONNECT, 16)}},
      {"StatusWithNullStateReleases",
       Active() + std::vector<Step>{Usr('A', Q931_STATUS, {Cause(30), E(Q931_IE_CALL_STATE, {0x00})}),
                                    Net('B', Q931_DISCONNECT, Q931_CAUSE_TEMPORARY_FAILURE), StateIs('A', 0)}},
      {"ChannelSelection",
       ToParty("9000") +
           std::vector<Step>{Net('A', Q931_ALERTING), Net('A', Q931_CONNECT),
                             Usr('A', Q931_SETUP, {Complete(), Speech(), Chi(1, true), Called("9000")}, 6),
                             Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_CHANNEL_NOT_AVAILABLE, -1, 6),
                             Usr('A', Q931_SETUP, {Complete(), Speech(), Chi(1, false), Called("9000")}, 7),
                             Net('A', Q931_CALL_PROCEEDING, -1, 2, 7), Net('A', Q931_ALERTING, -1, -1, 7),
                             Net('A', Q931_CONNECT, -1, -1, 7),
                             Usr('A', Q931_SETUP, {Complete(), Speech(), Called("9000")}, 8),
                             Net('A', Q931_RELEASE_COMPLETE, Q931_CAUSE_NO_CHANNEL_AVAILABLE, -1, 8)}},
      {"ChargingInDisconnect",
       ToParty("9001") + std::vector<Step>{NetCheck('A', Q931_DISCONNECT,
                                                    [](const CQ931Message& disconnect) {
                                                      // The charging element appears because this row's
                                                      // Prepare function enables charging for pcA. It is
                                                      // the fourth constructor argument, hence the nullptr
                                                      // in the place of Configure.
                                                      const CQ931Element* charging = disconnect.Find(Q931_IE_CHARGING);
                                                      ASSERT_NE(charging, nullptr);
                                                      EXPECT_EQ(
                                                          charging->Contents,
                                                          (std::vector<uint8_t>{0xFF, 0xFF, 0x73, 0x05, 0x27, 0x49,
                                                                                0x04, 0x0A, 0x00, 0x00, 0x00}));
                                                    })},
       nullptr, [](CExchange& exchange) { exchange.SetCharging("pcA", {10, 0, true, false}); }},
      {"CallerConnectAcknowledgeAccepted",
       Active() + std::vector<Step>{Usr('A', Q931_CONNECT_ACKNOWLEDGE), Quiet('A'), StateIs('A', 10)}},
      {"T313WhenConnectAcknowledgeRequired",
       Active() + std::vector<Step>{After(4000), Net('A', Q931_DISCONNECT, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY),
                                    Net('B', Q931_DISCONNECT, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY)},
       [](CExchangeConfig& config) { config.RequireConnectAcknowledge = true; }},
      {"RestartOfAllChannelsReleasesTheCalls",
       Active() + std::vector<Step>{Usr('A', Q931_RESTART, {E(Q931_IE_RESTART_INDICATOR, {0x87})}, 0),
                                    Net('A', Q931_RESTART_ACKNOWLEDGE, -1, -1, 0),
                                    Net('B', Q931_DISCONNECT, Q931_CAUSE_TEMPORARY_FAILURE), StateIs('A', 0)}},
      {"RestartOfOneChannelKeepsTheOther",
       Active() + std::vector<Step>{Usr('A', Q931_RESTART, {Chi(2, true), E(Q931_IE_RESTART_INDICATOR, {0x80})}, 0),
                                    Net('A', Q931_RESTART_ACKNOWLEDGE, -1, 2, 0), StateIs('A', 10),
                                    Usr('A', Q931_RESTART, {Chi(1, true), E(Q931_IE_RESTART_INDICATOR, {0x80})}, 0),
                                    Net('A', Q931_RESTART_ACKNOWLEDGE, -1, 1, 0),
                                    Net('B', Q931_DISCONNECT, Q931_CAUSE_TEMPORARY_FAILURE), StateIs('A', 0)}},
      {"ConnectedLinePresentation",
       Ringing() + std::vector<Step>{Usr('B', Q931_CONNECT), Net('B', Q931_CONNECT_ACKNOWLEDGE),
                                     NetCheck('A', Q931_CONNECT,
                                              [](const CQ931Message& connect) {
                                                // B sent its CONNECT without any number, so the
                                                // exchange itself has to supply 2002. The row turns
                                                // on ConnectedLinePresentation for this.
                                                std::string connected;
                                                EXPECT_TRUE(
                                                    ParseNumber(connect.Find(Q931_IE_CONNECTED_NUMBER), &connected));
                                                EXPECT_EQ(connected, "2002");
                                              })},
       [](CExchangeConfig& config) { config.ConnectedLinePresentation = true; }},
      {"ClearCollision",
       Active() + std::vector<Step>{Usr('B', Q931_DISCONNECT, {Cause(16)}), Net('B', Q931_RELEASE),
                                    Net('A', Q931_DISCONNECT, 16), Usr('A', Q931_DISCONNECT, {Cause(16)}),
                                    Net('A', Q931_RELEASE), Usr('A', Q931_RELEASE_COMPLETE), StateIs('A', 0)}},
  };
  return scenarios;
}

// Keeps a reference to the scenario, which must outlive the runner. The log callback captures
// this, so the runner must stay where it was constructed. Log and the clock are declared before
// the exchange and are therefore destroyed after it, which keeps both usable until the exchange is
// gone.
CScenarioRunner::CScenarioRunner(const Scenario& scenario, std::string traceDirectory) : m_Scenario(scenario)
{
  CExchangeConfig config;
  config.TraceDirectory = std::move(traceDirectory);
  config.Log = [this](const std::string& line) { Log.push_back(line); };
  // Runs after the defaults are set, so a scenario can override them, and before the exchange
  // exists, because the exchange receives the finished configuration in its constructor.
  if (scenario.Configure) {
    scenario.Configure(config);
  }
  m_Exchange = std::make_unique<CExchange>(config, &m_Clock);
}

// The assertions here and in RunStep leave only their own function. A caller that goes on to use
// the results has to test HasFatalFailure itself.
void CScenarioRunner::Run()
{
  ASSERT_EQ(m_A.Attach(*m_Exchange, "pcA", {"1001", "1002"}), 0);
  ASSERT_EQ(m_B.Attach(*m_Exchange, "pcB", {"2002"}), 0);
  // Comes after both lines are attached, so that a preparation can address a line by name, as
  // ChargingInDisconnect does with pcA.
  if (m_Scenario.Prepare) {
    m_Scenario.Prepare(*m_Exchange);
  }
  for (size_t i = 0; i < m_Scenario.Steps.size(); i++) {
    // Counts from 1, so "step 3" in a failure message is the third step of the joined script,
    // shared opening included.
    SCOPED_TRACE("step " + std::to_string(i + 1));
    RunStep(m_Scenario.Steps[i], i);
    // Later steps build on earlier ones, so going on after a fatal failure would only add
    // misleading errors. Failures of EXPECT checks do not stop the script.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  // Catches surplus frames that no step asked for, such as an extra answer to the last message.
  EXPECT_EQ(m_A.Pending(), 0u) << "line A got more than the script expects";
  EXPECT_EQ(m_B.Pending(), 0u) << "line B got more than the script expects";
  // Makes the trace files complete on disk while the exchange is still alive, so they can be read
  // right after Run.
  m_Exchange->FlushTrace();
}

void CScenarioRunner::RunStep(const Step& step, size_t)
{
  CScriptedLine& line = LineOf(step.Line);
  bool called = step.Line == 'B';
  // A, as the caller, picks its own reference 5. B has to use the one the network assigned, which
  // an earlier SETUP step stored in the line.
  uint16_t callReference = called ? line.OfferedCallReference : 5;
  // An explicit value wins for either line: 77 for a call that does not exist, 6 to 8 for further
  // calls, 0 for RESTART.
  if (step.CallReference >= 0) {
    callReference = static_cast<uint16_t>(step.CallReference);
  }
  switch (step.Kind) {
  case UserSends: {
    // The user sets the flag on call references the network assigned.
    CQ931Message message(step.Type, callReference, called);
    message.Elements = step.Elements;
    uint8_t location = 0, cause = 0;
    bool hasCause = ParseCause(message.Find(Q931_IE_CAUSE), &location, &cause);
    // The cause is parsed back from the message just built, so a script states it only once.
    // Cause(16) is recorded as 16, a message without a cause as -1.
    Expected[step.Line].push_back({false, step.Type, hasCause ? cause : -1, called});
    ASSERT_TRUE(line.Send(message));
    break;
  }
  case NetworkSends: {
    CQ931Message frame;
    // Takes exactly the next frame and skips nothing, so an unexpected frame in between fails here
    // by its type.
    ASSERT_TRUE(line.Next(&frame)) << "expected " << Q931MessageName(step.Type) << " on line " << step.Line;
    ASSERT_EQ(frame.MessageType, step.Type)
        << "got " << (Q931MessageName(frame.MessageType) ? Q931MessageName(frame.MessageType) : "?") << " instead of "
        << Q931MessageName(step.Type) << " on line " << step.Line;
    // The first frame of an offered call tells B which reference to use from now on. The local
    // copy is updated too, because the comparison below would otherwise use the value from before
    // this SETUP.
    if (called && step.Type == Q931_SETUP && step.CallReference < 0) {
      line.OfferedCallReference = frame.CallReference;
      callReference = frame.CallReference;
    }
    EXPECT_EQ(frame.CallReference, callReference);
    // Toward A the flag is set, since A assigned the reference; toward B it is clear. Frames sent
    // by the user carry the opposite value.
    EXPECT_EQ(frame.CallReferenceFlag, !called) << "flag set only toward the side that assigned the reference";
    uint8_t location = 0, cause = 0;
    bool hasCause = ParseCause(frame.Find(Q931_IE_CAUSE), &location, &cause);
    if (step.Cause >= 0) {
      EXPECT_TRUE(hasCause);
      EXPECT_EQ(static_cast<int>(cause), step.Cause);
    }
    if (step.Channel >= 0) {
      // 99 is a channel no script expects, so a value left untouched by failed parsing cannot pass
      // for a match.
      uint32_t channel = 99;
      bool exclusive = false;
      EXPECT_TRUE(ParseChannelIdentification(frame.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive));
      EXPECT_EQ(channel, static_cast<uint32_t>(step.Channel));
      // The network's choice is final, so the channel must be marked exclusive even when the user
      // merely stated a preference.
      EXPECT_TRUE(exclusive);
    }
    if (step.Check) {
      step.Check(frame);
    }
    // Stores the cause that really arrived, even if the step did not compare it, because the trace
    // will show it.
    Expected[step.Line].push_back({true, step.Type, hasCause ? cause : -1, !called});
    break;
  }
  case NetworkQuiet:
    // Only counts the frames and takes none, so an unexpected one stays queued and also disturbs
    // the following steps.
    EXPECT_EQ(line.Pending(), 0u) << "line " << step.Line << " expected nothing";
    break;
  case Wait:
    // The clock has to move first, since ProcessTimers would otherwise still see the old time. No
    // timer thread is started here, so expiry happens at this call and is repeatable.
    m_Clock.Advance(step.Ms);
    m_Exchange->ProcessTimers();
    break;
  case CallStateIs: {
    CQ931Message enquiry(Q931_STATUS_ENQUIRY, callReference, called);
    // The enquiry and its answer cross the line like any other frames and must be recorded, or the
    // comparison with the trace would be off by two.
    Expected[step.Line].push_back({false, Q931_STATUS_ENQUIRY, -1, called});
    ASSERT_TRUE(line.Send(enquiry));
    CQ931Message status;
    // The answer must be the very next frame, so a script has to consume everything pending on
    // this line before it asks for the state.
    ASSERT_TRUE(line.Next(&status));
    ASSERT_EQ(status.MessageType, Q931_STATUS);
    uint8_t location = 0, cause = 0;
    EXPECT_TRUE(ParseCause(status.Find(Q931_IE_CAUSE), &location, &cause));
    EXPECT_EQ(static_cast<int>(cause), Q931_CAUSE_RESPONSE_TO_STATUS_ENQUIRY);
    const CQ931Element* state = status.Find(Q931_IE_CALL_STATE);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->Contents.size(), 1u);
    EXPECT_EQ(static_cast<int>(state->Contents[0]), step.State) << "call state of line " << step.Line;
    Expected[step.Line].push_back({true, Q931_STATUS, Q931_CAUSE_RESPONSE_TO_STATUS_ENQUIRY, !called});
    break;
  }
  }
}

} // namespace kvexchange::test
