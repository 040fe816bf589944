// The line trace of a call that a kernel client placed through kvusb, read by tshark's LAPD and Q.931 dissectors:
// the messages that crossed the line, in their order and directions, each well formed.
#include <cstdlib>
#include <string>
#include <vector>

#include "KvUsbCallFixture.h"
#include "TsharkFields.h"

namespace {

struct TracedFrame {
  LineMessage message;
  std::string callReferenceFlag;
  std::string malformed;
};

// The exchange's D-channel pcap through tshark's LAPD and Q.931 dissectors.
std::vector<TracedFrame> tsharkFrames(const std::string& pcap)
{
  std::vector<TracedFrame> frames;
  for (const std::vector<std::string>& values :
       TsharkFields(KV_TSHARK, pcap, {"lapd.direction", "q931.message_type", "q931.call_ref_flag", "_ws.malformed"})) {
    frames.push_back(
        {{values[0] == "1", static_cast<ULONG>(std::strtoul(values[1].c_str(), nullptr, 0))}, values[2], values[3]});
  }
  return frames;
}

using KvUsbCallTraceTest = KvUsbCallFixture;

TEST_F(KvUsbCallTraceTest, TheLineTraceOfACallDecodesAsTheMessagesThatCrossedIt)
{
  CDss1Caller caller(client);
  ASSERT_NO_FATAL_FAILURE(placeCall(caller));
  ASSERT_NO_FATAL_FAILURE(clearCall(caller));

  ASSERT_TRUE(kvusbWaitUntil(
      [&] {
        m_exchange->FlushTrace();
        return tsharkFrames(m_exchange->TraceDPath(LineName)).size() >= caller.crossed().size();
      },
      5000))
      << "the trace lacks frames";
  std::vector<TracedFrame> traced = tsharkFrames(m_exchange->TraceDPath(LineName));
  std::vector<LineMessage> decoded;
  for (const TracedFrame& frame : traced) {
    decoded.push_back(frame.message);
    EXPECT_EQ(frame.malformed, "");
    EXPECT_EQ(frame.callReferenceFlag, frame.message.toUser ? "1" : "0");
  }
  EXPECT_EQ(decoded, caller.crossed());
}

} // namespace
