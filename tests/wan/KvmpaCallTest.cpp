// Calls over the scripted line: the call manager's SAPs and VCs, outgoing and incoming call control as the
// stand-in sees it, and what reached the line.
#include "KvmpaBench.h"

#include <cstring>

#include "ndis_control.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts the adapter with one SAP registered, which gives exactly one listening line, and leaves
// the client's closes to the test. Both logs are cleared at the end of SetUp, so the exact lists
// the tests compare hold nothing from the setup.
class CallTest : public KvmpaTest {
protected:
  void SetUp() override
  {
    KvmpaTest::SetUp();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.RegisterSap(0, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Sap));
    ASSERT_EQ(1u, scripted::LineCount());
    Listener = scripted::LineAt(0);
    // The scenarios close themselves, at the moment each chooses.
    StandIn.HoldClose = true;
    StandIn.ClearEvents();
    scripted::ClearOperations(Listener);
  }

  // An incoming call on the listening line; the VC the stand-in got for it.
  STANDIN_VC* Offer()
  {
    EXPECT_EQ(2u, scripted::IncomingCall(Listener, "12345", "030123456789"));
    return StandIn.NewestNdisVc();
  }

  // Shortens the calls in the derived tests; the list runs from the last ClearEvents.
  std::vector<std::string> Events() { return StandIn.Events(); }

  NDIS_HANDLE Sap = NULL;
  scripted::LINE* Listener = nullptr;
};

// Deregistering the SAP must free the line behind it. The proof is the pointer: the next VC
// created gets the very same scripted line.
TEST_F(CallTest, SapListensOnItsLineAndDeregisteringReleasesTheVc)
{
  EXPECT_EQ(4u, scripted::State(Listener)); // vctListenPending
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeregisterSap(Sap));
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  EXPECT_EQ(Listener, Line) << "a released VC is handed out again";
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

struct SAP_CASE {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in its suite.
  const char* Name;
  ULONG Type;
  ULONG Length;
  ULONG MediaModes;
  NDIS_STATUS Status;
};

class SapTest : public KvmpaTest, public ::testing::WithParamInterface<SAP_CASE> {};

TEST_P(SapTest, OnlyTapiSapsOfASupportedMediaModeAreTaken)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  struct {
    ULONG Type;
    ULONG Length;
    CO_AF_TAPI_SAP Tapi;
  } Record = {GetParam().Type, GetParam().Length, {1, 0xFFFFFFFF, GetParam().MediaModes}};
  // Each case starts from an adapter with no SAP, so a refused one must leave the line count at 0
  // and an accepted one brings it to 1.
  NDIS_HANDLE Handle = NULL;
  EXPECT_EQ(GetParam().Status, StandIn.RegisterRawSap(&Record, sizeof(Record), &Handle));
  EXPECT_EQ(GetParam().Status == NDIS_STATUS_SUCCESS ? 1u : 0u, scripted::LineCount());
}

// The three ULONGs of the TAPI part make 12 bytes, so a claimed length of 8 is refused although
// type and media mode are right. The other refusals likewise change one field of the accepted
// record.
INSTANTIATE_TEST_SUITE_P(
    Saps, SapTest,
    ::testing::Values(SAP_CASE{"DigitalData", 0x8000, 12, LINEMEDIAMODE_DIGITALDATA, NDIS_STATUS_SUCCESS},
                      SAP_CASE{"Voice", 0x8000, 12, LINEMEDIAMODE_INTERACTIVEVOICE, NDIS_STATUS_SUCCESS},
                      SAP_CASE{"DataModem", 0x8000, 12, LINEMEDIAMODE_DATAMODEM, NDIS_STATUS_SUCCESS},
                      SAP_CASE{"FaxOnly", 0x8000, 12, LINEMEDIAMODE_G3FAX, NDIS_STATUS_INVALID_DATA},
                      SAP_CASE{"OtherType", 0x8001, 12, LINEMEDIAMODE_DIGITALDATA, NDIS_STATUS_INVALID_DATA},
                      SAP_CASE{"OtherLength", 0x8000, 8, LINEMEDIAMODE_DIGITALDATA, NDIS_STATUS_INVALID_DATA}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Only the open call manager's own context is taken; any other is refused before the SAP is looked at.
TEST_F(CallTest, SapRegistrationWithAForeignAfContextIsRefusedAndMakesNoLine)
{
  NDIS_CALL_MANAGER_CHARACTERISTICS Cm = KvNdisCallManagerOf(StandIn.Af);
  ASSERT_NE(nullptr, Cm.CmRegisterSapHandler);
  struct {
    ULONG Type;
    ULONG Length;
    CO_AF_TAPI_SAP Tapi;
  } Record = {0x8000, 12, {1, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA}};
  ULONG Foreign = 0;
  // A recognisable value that no call hands out here; finding it unchanged shows that a refusal
  // does not write the output handle.
  const NDIS_HANDLE Untouched = reinterpret_cast<NDIS_HANDLE>(0x5A5A);
  NDIS_HANDLE Context = Untouched;
  EXPECT_EQ(static_cast<NDIS_STATUS>(0xC0000022),
            Cm.CmRegisterSapHandler(&Foreign, reinterpret_cast<PCO_SAP>(&Record), reinterpret_cast<NDIS_HANDLE>(0x77),
                                    &Context));
  EXPECT_EQ(Untouched, Context);
  // Still the one line that SetUp's SAP made.
  EXPECT_EQ(1u, scripted::LineCount());
  EXPECT_THAT(DriverLines(), Contains(HasSubstr("! bad context")));
}

// Follows a whole outgoing call. MakeCall stays pending until the line connects and CloseCall
// until it hangs up, so each scripted step releases one completion. The plus sign, blanks,
// brackets and hyphen are dropped on the way to the line: "+49 (30) 123-45" is dialled as
// 493012345.
TEST_F(CallTest, OutgoingCallDialsTheDigitsAndCompletesWhenTheLineConnects)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"+49 (30) 123-45"));
  EXPECT_EQ("493012345", std::string(scripted::DialString(Line)));
  scripted::Connect(Line);
  // Starts as a value other than the expected 0, so the check proves that the query wrote its
  // result.
  ULONG Status = 0xFF;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_GEN_CO_MEDIA_CONNECT_STATUS, &Status, 4, false, Vc).Status);
  EXPECT_EQ(0u, Status);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.CloseCall(Vc));
  scripted::Hangup(Line);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  EXPECT_THAT(Events(), ElementsAre("make call complete 0 @2", "close call complete 0 @2"));
  EXPECT_THAT(LineOperations(Line), ElementsAre("connect 493012345", "disconnect"));
}

// The line fails before it connects. The client gets one completion with NDIS_STATUS_FAILURE, and
// the VC can be deleted without a close.
TEST_F(CallTest, FailedOutgoingCallCompletesWithFailure)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"0301234"));
  scripted::FailCall(Line);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  EXPECT_THAT(Events(), ElementsAre("make call complete C0000001 @2"));
}

// Two requests are pending on the VC at once here. The exact list fixes their order: the make call
// completes with a failure first, the close with success after it, so the client never sees a
// closed call still connecting.
TEST_F(CallTest, CloseWhileConnectingFirstFailsTheMakeCall)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"0301234"));
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.CloseCall(Vc));
  scripted::Hangup(Line);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  EXPECT_THAT(Events(), ElementsAre("make call complete C0000001 @0", "close call complete 0 @2"));
}

// The scripted line answers the connect with a code that NDIS does not know. The call manager must
// turn it into NDIS_STATUS_FAILURE and return it directly from MakeCall, with no completion to
// wait for.
TEST_F(CallTest, LineResultThatIsNoNdisStatusFailsTheMakeCall)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  scripted::Answer(Line, "connect", 0x1108);
  EXPECT_EQ(NDIS_STATUS_FAILURE, StandIn.MakeCall(Vc, u"0301234"));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

TEST_F(CallTest, OversizedCallParametersAreRefusedAndNothingIsDialled)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, StandIn.MakeCall(Vc, u"0301234", 0, 1024));
  // The empty list shows that the length is refused before the line is asked for anything.
  EXPECT_THAT(LineOperations(Line), ElementsAre());
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

// A destination as the client passes it and the string the line must be given. The destination is
// a counted string, so a zero character inside it can be tested.
struct DIAL_CASE {
  const char* Name;
  std::u16string Destination;
  std::string Dialled;
};

class DialTest : public CallTest, public ::testing::WithParamInterface<DIAL_CASE> {};

TEST_P(DialTest, DialStringIsTheDigitsOfTheFirstFortyCharacters)
{
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  // The result is left unchecked, as this test judges just the dial string; FailCall then ends the
  // call so that the VC can be deleted.
  StandIn.MakeCall(Vc, GetParam().Destination);
  EXPECT_EQ(GetParam().Dialled, std::string(scripted::DialString(Line)));
  scripted::FailCall(Line);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

// "FortyOne" has 40 sevens and an 8, and the 8 is lost. "StopsAtZero" needs its explicit length of
// 5, or the string would end at the zero while being built; its literal is split because "\034"
// would be read as one octal escape. Star and hash are kept like digits.
INSTANTIATE_TEST_SUITE_P(Destinations, DialTest,
                         ::testing::Values(DIAL_CASE{"Punctuated", u"+49 (30) 123-45", "493012345"},
                                           DIAL_CASE{"Forty", std::u16string(40, u'7'), std::string(40, '7')},
                                           DIAL_CASE{"FortyOne", std::u16string(40, u'7') + u"8", std::string(40, '7')},
                                           DIAL_CASE{"StopsAtZero",
                                                     std::u16string(u"12\0"
                                                                    u"34",
                                                                    5),
                                                     "12"},
                                           DIAL_CASE{"Empty", u"", ""},
                                           DIAL_CASE{"HashAndStar", u"*31#0301234", "*31#0301234"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Called comes before Calling in these cases, while the record under test stores the calling
// number first.
struct CALL_INFO_CASE {
  const char* Name;
  std::string Called;
  std::string Calling;
};

class CallInfoTest : public CallTest, public ::testing::WithParamInterface<CALL_INFO_CASE> {};

// The TAPI proxy finds the numbers of an offered call by the offsets in LINE_CALL_INFO: the calling number right
// behind the 344-byte record, the called number behind it, and the sizes cover exactly what is there.
TEST_P(CallInfoTest, OfferedCallCarriesTheCallingThenTheCalledNumberBehindTheRecord)
{
  const CALL_INFO_CASE& Case = GetParam();
  StandIn.IncomingAnswer = NDIS_STATUS_FAILURE; // ends the offer at once; the record was handed over before
  scripted::IncomingCall(Listener, Case.Called.c_str(), Case.Calling.c_str());
  // The deletion follows the refused offer on its own time, so it is awaited, not expected at
  // once.
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  // The line listens again before the test ends, so nothing of the offer is still under way at the removal.
  EXPECT_TRUE(WaitLineOperations(Listener, 2));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("reject", "listen"));

  const std::vector<UCHAR> Info = StandIn.LastIncomingCallInfo();
  // The first case gives 344 + 12 + 5 = 361 bytes, with the calling number at 344 and the called
  // number at 356. The sum has no room for terminators, so a stray zero byte would fail the size
  // check.
  const ULONG Used = static_cast<ULONG>(sizeof(LINE_CALL_INFO) + Case.Calling.size() + Case.Called.size());
  ASSERT_EQ(Used, Info.size());
  LINE_CALL_INFO Record;
  // Copied out because the byte vector is not a LINE_CALL_INFO object and should not be read
  // through a cast pointer.
  memcpy(&Record, Info.data(), sizeof(Record));
  EXPECT_EQ(Used, Record.ulTotalSize);
  EXPECT_EQ(Used, Record.ulNeededSize);
  EXPECT_EQ(Used, Record.ulUsedSize);
  EXPECT_EQ(344u, Record.ulCallerIDOffset);
  EXPECT_EQ(Case.Calling.size(), Record.ulCallerIDSize);
  EXPECT_EQ(344u + Case.Calling.size(), Record.ulCalledIDOffset);
  EXPECT_EQ(Case.Called.size(), Record.ulCalledIDSize);
  EXPECT_EQ(Case.Calling, std::string(Info.begin() + Record.ulCallerIDOffset,
                                      Info.begin() + Record.ulCallerIDOffset + Record.ulCallerIDSize));
  EXPECT_EQ(Case.Called, std::string(Info.begin() + Record.ulCalledIDOffset,
                                     Info.begin() + Record.ulCalledIDOffset + Record.ulCalledIDSize));
}

// With no calling number its size is 0 and the called number moves up: "4711" starts at 344 and
// the total is 348. Two numbers of 40 give 424 bytes, the called one at 384.
INSTANTIATE_TEST_SUITE_P(Numbers, CallInfoTest,
                         ::testing::Values(CALL_INFO_CASE{"TwelveCallingFiveCalled", "12345", "030123456789"},
                                           CALL_INFO_CASE{"FortyAndForty", std::string(40, '7'), std::string(40, '3')},
                                           CALL_INFO_CASE{"NoCallingNumber", "4711", ""}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The offer stays open until IncomingCallComplete accepts it, and the client hears of the
// connection once the line connects. The call runs on the listening line itself, so accepting also
// stops the listening.
TEST_F(CallTest, IncomingCallIsOfferedAcceptedAndConnected)
{
  STANDIN_VC* Vc = Offer();
  ASSERT_NE(nullptr, Vc);
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_SUCCESS);
  scripted::Connect(Listener);
  EXPECT_THAT(Events(), ElementsAre("create vc @2", "status 40010016 {640, 640, 8} on vc @2", "incoming call @2",
                                    "call connected @2"));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("accept", "stoplisten", "stoplisten"));
  // The line is still connected, so the close waits for the hangup; after a remote disconnect the
  // same call returns success at once.
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.CloseCall(Vc));
  scripted::Hangup(Listener);
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  EXPECT_THAT(Events(), Contains("close call complete 0 @2"));
}

TEST_F(CallTest, SynchronousAcceptIsTheClientsAnswer)
{
  StandIn.IncomingAnswer = NDIS_STATUS_SUCCESS;
  ASSERT_NE(nullptr, Offer());
  EXPECT_THAT(LineOperations(Listener), ElementsAre("accept", "stoplisten", "stoplisten"));
  EXPECT_EQ(7u, scripted::State(Listener)); // vctCallAccepted
  StandIn.IncomingAnswer = NDIS_STATUS_PENDING;
  scripted::Disconnect(Listener);
  STANDIN_VC* Vc = StandIn.Vcs().back();
  // The disconnect came first, so there is nothing left on the line to wait for and the close
  // succeeds directly.
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
}

// A refusal given after the offer has returned must still reach the line as a reject, and the VC
// made for the offer goes without any close from the client.
TEST_F(CallTest, RejectedCallIsRejectedOnTheLineAndItsVcDeleted)
{
  STANDIN_VC* Vc = Offer();
  ASSERT_NE(nullptr, Vc);
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  EXPECT_THAT(LineOperations(Listener), Contains("reject"));
  EXPECT_THAT(LineOperations(Listener), Not(Contains("accept")));
}

// The failure status alone does not decide: with CALL_PARAMETERS_CHANGED set the call counts as
// accepted. The same status without the flag is a rejection, as the test above shows.
TEST_F(CallTest, FailureWithChangedParametersStillAccepts)
{
  STANDIN_VC* Vc = Offer();
  ASSERT_NE(nullptr, Vc);
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_FAILURE, CALL_PARAMETERS_CHANGED);
  EXPECT_THAT(LineOperations(Listener), Contains("accept"));
  scripted::Disconnect(Listener);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
}

// Here the client refuses from within the offer itself. The call manager rejects, deletes the VC
// and puts the line back to listening, with no call from the client in between.
TEST_F(CallTest, FailedDispatchRejectsAndListensAgain)
{
  StandIn.IncomingAnswer = NDIS_STATUS_FAILURE;
  Offer();
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("reject", "listen"));
}

TEST_F(CallTest, RemoteCloseOfAConnectedIncomingCallDeletesItsVcOnceTheClientClosed)
{
  STANDIN_VC* Vc = Offer();
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_SUCCESS);
  scripted::Connect(Listener);
  scripted::Disconnect(Listener);
  EXPECT_THAT(Events(), Contains("incoming close call 0 @2"));
  // The client has been told but has not closed yet, and its VC must live until it does.
  EXPECT_THAT(Events(), Not(Contains("delete vc @0")));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  EXPECT_THAT(LineOperations(Listener), Contains("listen"));
}

// The call is accepted but not connected when the line reports the failure. An accepted client
// must still learn of the end through an incoming close, and the VC waits for its CloseCall.
TEST_F(CallTest, ClearWhileAcceptedTellsTheClient)
{
  STANDIN_VC* Vc = Offer();
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_SUCCESS);
  scripted::FailListen(Listener);
  EXPECT_THAT(Events(), Contains("incoming close call 0 @2"));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
}

// The two answers a client can give to an offer that has already been cleared by the network.
struct CLEARED_OFFER_CASE {
  const char* Name;
  NDIS_STATUS Answer;
};

class ClearedOfferTest : public CallTest, public ::testing::WithParamInterface<CLEARED_OFFER_CASE> {};

TEST_P(ClearedOfferTest, ClientsAnswerToACallTheNetworkClearedEndsIt)
{
  STANDIN_VC* Vc = Offer();
  scripted::Disconnect(Listener);
  // While the offer is unanswered the client owns no call, so the clearing is held back from it
  // until it answers.
  EXPECT_THAT(Events(), Not(Contains("incoming close call 0 @2")));
  StandIn.IncomingCallComplete(Vc, GetParam().Answer);
  // A client that accepts believes it has a call, so it gets an incoming close and has to close in
  // turn. One that rejects is finished, and its VC goes without more.
  if (GetParam().Answer == NDIS_STATUS_SUCCESS) {
    EXPECT_THAT(Events(), Contains("incoming close call 0 @0"));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  }
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  // Neither answer may send an accept to a line whose caller has gone.
  EXPECT_THAT(LineOperations(Listener), Not(Contains("accept")));
}

INSTANTIATE_TEST_SUITE_P(Answers, ClearedOfferTest,
                         ::testing::Values(CLEARED_OFFER_CASE{"Accept", NDIS_STATUS_SUCCESS},
                                           CLEARED_OFFER_CASE{"Reject", NDIS_STATUS_FAILURE}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The first call is disconnected, but its client has not closed, so the old VC still exists. A new
// offer in that gap is rejected on the line, and the client sees no event of it.
TEST_F(CallTest, SecondOfferWhileTheFirstNdisVcLivesIsRejectedOnTheLine)
{
  STANDIN_VC* Vc = Offer();
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_SUCCESS);
  scripted::Connect(Listener);
  scripted::Disconnect(Listener);
  StandIn.ClearEvents();
  scripted::ClearOperations(Listener);
  EXPECT_EQ(2u, scripted::IncomingCall(Listener, "12345", "0307654321"));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("reject"));
  EXPECT_THAT(Events(), ElementsAre());
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
}

} // namespace

namespace {

// Steps the manual clock in units of 100 ns around the one-second delay: 9000000 is 0.9 s and must
// show nothing, a further 2000000 makes 1.1 s and the listen must appear.
TEST_F(CallTest, FailedListenIsRetriedAfterOneSecondWhileItsSapLasts)
{
  scripted::FailListen(Listener);
  EXPECT_THAT(LineOperations(Listener), ElementsAre()) << "never at once";
  KiAdvanceClock(9000000);
  EXPECT_THAT(LineOperations(Listener), ElementsAre());
  // The retry runs from a work item, at PASSIVE_LEVEL.
  KiAdvanceClock(2000000);
  ASSERT_TRUE(WaitLineOperations(Listener, 1));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("listen"));
  scripted::ClearOperations(Listener);
  // Makes the retry itself fail, which leaves the line without a listen at the moment the SAP is
  // removed.
  scripted::Answer(Listener, "listen", NDIS_STATUS_FAILURE);
  scripted::FailListen(Listener);
  KiAdvanceClock(11000000);
  ASSERT_TRUE(WaitLineOperations(Listener, 1));
  EXPECT_THAT(LineOperations(Listener), ElementsAre("listen")) << "the refused listen";
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeregisterSap(Sap));
  // Two seconds are twice the retry delay, so a retry that outlived the SAP would show as a second
  // "listen".
  KiAdvanceClock(20000000);
  EXPECT_THAT(LineOperations(Listener), ElementsAre("listen")) << "no retry once the SAP is gone";
}

} // namespace

namespace {

TEST_F(CallTest, StandInAnswersARemoteCloseWithItsCloseAndTheVcGoes)
{
  StandIn.HoldClose = false;
  STANDIN_VC* Vc = Offer();
  StandIn.IncomingCallComplete(Vc, NDIS_STATUS_SUCCESS);
  scripted::Connect(Listener);
  scripted::Disconnect(Listener);
  EXPECT_TRUE(StandIn.WaitFor("delete vc @0"));
  EXPECT_THAT(Events(), Contains("close call 0 @2"));
}

// The client deletes its VC from inside the close completion, while the call manager is still in
// the middle of that call. The deletion must succeed there, and the line must come back for the
// next VC.
TEST_F(CallTest, CarelessClientDeletingInsideTheCloseCompletionLeavesNothingBehind)
{
  StandIn.Careless = CARELESS::DeleteVcAtClose;
  scripted::LINE* Line;
  STANDIN_VC* Vc = OutgoingVc(&Line);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"0301234"));
  scripted::Connect(Line);
  ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.CloseCall(Vc));
  scripted::Hangup(Line);
  EXPECT_THAT(Events(), ElementsAre("make call complete 0 @2", "close call complete 0 @2", "delete own vc 0 @2"));
  scripted::LINE* Again;
  STANDIN_VC* Next = OutgoingVc(&Again);
  // The same line pointer as before shows that the first VC was released in full.
  EXPECT_EQ(Line, Again);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Next));
}

} // namespace
