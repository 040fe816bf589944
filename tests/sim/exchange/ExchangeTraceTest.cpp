// The line trace of every call scenario, read back by tshark's LAPD and Q.931 dissectors: what the trace shows
// must be what crossed the line, in order and direction, and decode without a malformed-packet mark.
#include "ExchangeScenarios.h"
#include "TsharkFields.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace kvexchange::test {
namespace {

// Fields as tshark prints them. An empty string means that the frame has no such field.
struct DecodedFrame {
  std::string Direction;
  std::string Type;
  std::string Flag;
  std::string Cause;
  std::string Malformed;
  std::string SendSequence;
};

// The values are matched by position, so the field list below and the members of DecodedFrame must
// keep the same order.
std::vector<DecodedFrame> Tshark(const std::string& pcap)
{
  std::vector<DecodedFrame> frames;
  for (const std::vector<std::string>& fields :
       TsharkFields("tshark", pcap,
                    {"lapd.direction", "q931.message_type", "q931.call_ref_flag", "q931.cause_value", "_ws.malformed",
                     "lapd.control.n_s"})) {
    frames.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return frames;
}

// Matches tshark's notation of two lowercase hex digits: 10 becomes "0x0a".
std::string TypeField(uint8_t type)
{
  char text[8];
  snprintf(text, sizeof(text), "0x%02x", type);
  return text;
}

// Removes the directory with all its contents on destruction. The tests declare it before the
// exchange, so the exchange is destroyed first and no longer writes there.
class TempDirectory {
public:
  TempDirectory()
  {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kvexchange-trace-XXXXXX";
    Path = mkdtemp(pattern);
  }
  ~TempDirectory() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string Path;
};

class TracedScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(TracedScenario, TsharkDecodesTheLineTraceAsItHappened)
{
  TempDirectory directory;
  CScenarioRunner runner(GetParam(), directory.Path);
  runner.Run();
  // A script that broke off leaves an incomplete record, and comparing it would only produce
  // follow-up errors.
  ASSERT_FALSE(HasFatalFailure());
  // Expected has an entry only for lines with at least one recorded frame; the trace of a line
  // that stayed silent is not opened.
  for (const auto& [name, expected] : runner.Expected) {
    SCOPED_TRACE(std::string("line ") + name);
    std::string pcap = runner.Exchange().TraceDPath(name == 'A' ? "pcA" : "pcB");
    std::vector<DecodedFrame> decoded = Tshark(pcap);
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(decoded.size(), expected.size());
    int sequence[2] = {0, 0}; // I-frames numbered per direction, as the data link would
    for (size_t i = 0; i < expected.size(); i++) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      EXPECT_EQ(decoded[i].Direction, expected[i].ToUser ? "1" : "0");
      EXPECT_EQ(decoded[i].Type, TypeField(expected[i].Type));
      EXPECT_EQ(decoded[i].Flag, expected[i].Flag ? "1" : "0");
      // A recorded -1 has to correspond to an empty field, meaning that the frame carries no
      // cause.
      EXPECT_EQ(decoded[i].Cause, expected[i].Cause >= 0 ? std::to_string(expected[i].Cause) : "");
      EXPECT_EQ(decoded[i].Malformed, "");
      // Each direction counts on its own: for frames from user, to user, to user, from user the
      // numbers are 0, 0, 1, 1.
      EXPECT_EQ(decoded[i].SendSequence, std::to_string(sequence[expected[i].ToUser ? 1 : 0]++));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exchange, TracedScenario, ::testing::ValuesIn(CallScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.Name); });

// A file that cannot be opened yields an empty vector, which then fails the comparison with the
// expected octets.
std::vector<uint8_t> ReadFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What A sends must appear twice: as coming from the user in A's files and as going to the user in
// B's, and the same the other way round.
TEST(LineTrace, BChannelOctetsAreKeptPerLineChannelAndDirection)
{
  TempDirectory directory;
  CManualClock clock;
  CExchangeConfig config;
  config.TraceDirectory = directory.Path;
  CExchange exchange(config, &clock);
  CScriptedLine a, b;
  // The space and the slash test the file name, where both become underscores: "pc A/1" turns into
  // "pc_A_1".
  ASSERT_EQ(a.Attach(exchange, "pc A/1", {"1001"}), 0);
  ASSERT_EQ(b.Attach(exchange, "pcB", {"2002"}), 0);
  CQ931Message setup(Q931_SETUP, 1, false);
  setup.AddSingleOctet(Q931_IE_SENDING_COMPLETE);
  setup.Add(Q931_IE_BEARER_CAPABILITY, {0x88, 0x90});
  setup.Add(Q931_IE_CALLED_PARTY_NUMBER, MakeCalledNumber("2002"));
  a.Send(setup);
  CQ931Message offer, frame;
  ASSERT_TRUE(b.Next(&offer));
  b.Send(CQ931Message(Q931_CONNECT, offer.CallReference, true));
  a.SendB(1, {1, 2, 3});
  b.SendB(1, {9, 8});
  // Needed before reading, since the exchange is still running and may hold octets back.
  exchange.FlushTrace();
  EXPECT_EQ(exchange.TraceBPath("pc A/1", 1, true), directory.Path + "/pc_A_1-B1-from-user.raw");
  EXPECT_EQ(ReadFile(exchange.TraceBPath("pc A/1", 1, true)), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadFile(exchange.TraceBPath("pc A/1", 1, false)), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(ReadFile(exchange.TraceBPath("pcB", 1, true)), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(ReadFile(exchange.TraceBPath("pcB", 1, false)), (std::vector<uint8_t>{1, 2, 3}));
}

// A default configuration names no trace directory, and the path is then empty.
TEST(LineTrace, OffWhenNotAskedFor)
{
  CExchange exchange;
  EXPECT_EQ(exchange.TraceDPath("pcA"), "");
}

} // namespace
} // namespace kvexchange::test
