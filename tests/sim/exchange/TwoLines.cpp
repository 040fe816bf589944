/*
 * Runs a complete call between two scripted lines and then the same call the other way round. Each
 * round sets the call up, sends a block of B-channel octets from caller to called, and clears from
 * the caller's side. The services are passed in, so the same steps can run over different
 * transports. Frames are taken from each line's queue in order, so the sequence of checks on a
 * line is also the sequence the exchange must send.
 */
#include "TwoLines.h"

namespace kvexchange::test {

// An upper limit for one wait; a frame that arrives ends the wait at once.
constexpr int WaitMs = 5000;

// Two lines call each other through whatever service they are given, exchange data and clear.
void TwoLinesCallEachOther(kvline::ILineService& serviceA, kvline::ILineService& serviceB)
{
  CScriptedLine a, b;
  // A failed ASSERT leaves this function but not the test that called it.
  ASSERT_EQ(a.Attach(serviceA, "pcA", {"1001"}), 0);
  ASSERT_EQ(b.Attach(serviceB, "pcB", {"2002"}), 0);

  for (int round = 0; round < 2; round++) {
    CScriptedLine& caller = round == 0 ? a : b;
    CScriptedLine& called = round == 0 ? b : a;
    SCOPED_TRACE(round == 0 ? "A calls B" : "B calls A");
    CQ931Message proceeding, offer;
    // Both rounds use reference 7. It counts per line, and the called side answers with the
    // reference from its own offer.
    ASSERT_TRUE(caller.Send(EnBlocSetup(7, round == 0 ? "2002" : "1001")));
    ASSERT_EQ(NextType(caller, &proceeding, WaitMs), Q931_CALL_PROCEEDING);
    ASSERT_EQ(NextType(called, &offer, WaitMs), Q931_SETUP);
    // The flag is true because the exchange, not this line, assigned the reference.
    ASSERT_TRUE(called.Send(CQ931Message(Q931_ALERTING, offer.CallReference, true)));
    ASSERT_EQ(NextType(caller, nullptr, WaitMs), Q931_ALERTING);
    ASSERT_TRUE(called.Send(CQ931Message(Q931_CONNECT, offer.CallReference, true)));
    ASSERT_EQ(NextType(called, nullptr, WaitMs), Q931_CONNECT_ACKNOWLEDGE);
    ASSERT_EQ(NextType(caller, nullptr, WaitMs), Q931_CONNECT);

    uint32_t callerChannel = 0, calledChannel = 0;
    bool exclusive = false;
    // The two ends are separate accesses, so their B-channel numbers need not agree and each is
    // read from its own message.
    ParseChannelIdentification(proceeding.Find(Q931_IE_CHANNEL_IDENTIFICATION), &callerChannel, &exclusive);
    ParseChannelIdentification(offer.Find(Q931_IE_CHANNEL_IDENTIFICATION), &calledChannel, &exclusive);
    std::vector<uint8_t> octets(1000);
    for (size_t i = 0; i < octets.size(); i++) {
      octets[i] = static_cast<uint8_t>(i * 7);
    }
    // Sixteen blocks of 62 octets make 992, and the last block carries the remaining 8.
    for (size_t at = 0; at < octets.size(); at += 62) {
      size_t end = std::min(octets.size(), at + 62);
      ASSERT_TRUE(caller.SendB(callerChannel, std::vector<uint8_t>(octets.begin() + at, octets.begin() + end)));
    }
    ASSERT_TRUE(called.WaitForB(calledChannel, octets.size(), WaitMs));
    EXPECT_EQ(called.TakeB(calledChannel), octets);

    CQ931Message disconnect(Q931_DISCONNECT, 7, false);
    disconnect.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PRIVATE_LOCAL, Q931_CAUSE_NORMAL_CLEARING));
    ASSERT_TRUE(caller.Send(disconnect));
    ASSERT_EQ(NextType(caller, nullptr, WaitMs), Q931_RELEASE);
    CQ931Message clearing;
    ASSERT_EQ(NextType(called, &clearing, WaitMs), Q931_DISCONNECT);
    ASSERT_TRUE(caller.Send(CQ931Message(Q931_RELEASE_COMPLETE, 7, false)));
    // Each line has its own connection: the caller's enquiry orders its release before what follows.
    CQ931Message status;
    ASSERT_TRUE(caller.Send(CQ931Message(Q931_STATUS_ENQUIRY, 7, false)));
    ASSERT_EQ(NextType(caller, &status, WaitMs), Q931_STATUS);
    ASSERT_NE(status.Find(Q931_IE_CALL_STATE), nullptr);
    // Call state 0 is the null state: the exchange has let go of the caller's reference although
    // the called side has not released yet.
    EXPECT_EQ(status.Find(Q931_IE_CALL_STATE)->Contents, std::vector<uint8_t>{0x00});
    ASSERT_TRUE(called.Send(CQ931Message(Q931_RELEASE, offer.CallReference, true)));
    ASSERT_EQ(NextType(called, nullptr, WaitMs), Q931_RELEASE_COMPLETE);
  }
}

} // namespace kvexchange::test
