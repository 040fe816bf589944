/*
 * Checks HDLC framing at three levels: the checksum and exact line bits against fixed values,
 * encoder and decoder against each other, and the exchange's data parties over a real call. The
 * encoder turns queued frames into a continuous octet stream, and the decoder finds the frames
 * again while counting damaged and aborted ones.
 */
#include "ScriptedLine.h"
#include "exchange/Hdlc.h"

#include <random>

namespace kvexchange {
namespace {

TEST(Hdlc, FcsIsTheX25Crc)
{
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(HdlcFcs(check, sizeof(check)), 0x906E);
}

TEST(Hdlc, FrameOnTheLineBitForBit)
{
  // Flag, FF 7E with a zero stuffed after each run of five ones, FCS 0x6A7E low octet first, flag; bit 0 first.
  CHdlcEncoder encoder;
  encoder.QueueFrame({0xFF, 0x7E});
  uint8_t line[8];
  encoder.Produce(line, sizeof(line));
  const uint8_t expected[] = {0x7E, 0xDF, 0x7D, 0xF9, 0x52, 0xF3};
  EXPECT_EQ(std::vector<uint8_t>(line, line + 6), std::vector<uint8_t>(expected, expected + 6));
  // The stuffed frame with both flags is 51 bits long, six octets and three bits. The low bits
  // here are the last 1, 1, 0 of the closing flag and a following 0; the rest is not compared.
  EXPECT_EQ(line[6] & 0x0F, 0x03);
}

TEST(Hdlc, FramesSurviveAnyChunkingAndStuffingHeavyContents)
{
  // The fixed seed gives the same frames of 1 to 200 octets and chunks of 1 to 70 on every run.
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> frames = {
      {0x00}, std::vector<uint8_t>(40, 0xFF), std::vector<uint8_t>(9, 0x7E), {0x7D, 0x7E, 0x7F, 0x3E, 0x1F}};
  for (int i = 0; i < 20; i++) {
    std::vector<uint8_t> frame(1 + random() % 200);
    for (uint8_t& octet : frame) {
      octet = static_cast<uint8_t>(random());
    }
    frames.push_back(frame);
  }
  CHdlcEncoder encoder;
  for (const auto& frame : frames) {
    encoder.QueueFrame(frame);
  }
  CHdlcDecoder decoder;
  while (!encoder.Idle()) {
    std::vector<uint8_t> chunk(1 + random() % 70);
    encoder.Produce(chunk.data(), chunk.size());
    decoder.Push(chunk.data(), chunk.size());
  }
  // A few more octets after the queue has drained let the decoder see the end of the last frame.
  uint8_t flags[4];
  encoder.Produce(flags, sizeof(flags));
  decoder.Push(flags, sizeof(flags));
  EXPECT_EQ(decoder.TakeFrames(), frames);
  EXPECT_EQ(decoder.BadFrames(), 0u);
}

TEST(Hdlc, CorruptedAndAbortedFramesAreNotDelivered)
{
  CHdlcEncoder encoder;
  encoder.QueueFrame({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<uint8_t> line(16);
  encoder.Produce(line.data(), line.size());
  std::vector<uint8_t> corrupted = line;
  // Nothing in 1 to 8 needs stuffing, so octet 4 on the line is the value 4 and becomes 0. The
  // flags stay intact, and only the checksum reveals the damage.
  corrupted[4] ^= 0x04;
  CHdlcDecoder decoder;
  decoder.Push(corrupted.data(), corrupted.size());
  EXPECT_TRUE(decoder.TakeFrames().empty());
  EXPECT_EQ(decoder.BadFrames(), 1u);

  std::vector<uint8_t> aborted(line.begin(), line.begin() + 6);
  aborted.push_back(0xFF); // seven ones and more: abort
  // The complete frame follows directly, which shows that the decoder recovers after an abort and
  // keeps nothing of the broken start.
  aborted.insert(aborted.end(), line.begin(), line.end());
  CHdlcDecoder again;
  again.Push(aborted.data(), aborted.size());
  EXPECT_EQ(again.TakeFrames(), (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(again.Aborts(), 1u);
}

TEST(HdlcParties, SourceSendsNumberedFramesAndSinkChecksWhatArrives)
{
  CManualClock clock;
  CExchange exchange(CExchangeConfig(), &clock);
  test::CScriptedLine line;
  ASSERT_EQ(line.Attach(exchange, "pcA", {"1001"}), 0);

  CQ931Message proceeding;
  line.Send(test::EnBlocSetup(1, "9006"));
  ASSERT_EQ(test::NextType(line, &proceeding), Q931_CALL_PROCEEDING);
  uint32_t channel = 0;
  bool exclusive = false;
  ParseChannelIdentification(proceeding.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive);
  ASSERT_EQ(test::NextType(line), Q931_ALERTING);
  ASSERT_EQ(test::NextType(line), Q931_CONNECT);
  for (int i = 0; i < 10; i++) {
    line.SendB(channel, std::vector<uint8_t>(31, 0x7E)); // the line runs: idle flags from the PC
  }
  std::vector<uint8_t> received = line.TakeB(channel);
  // The channel runs on the octets the line sends: 10 times 31 out, 310 back.
  EXPECT_EQ(received.size(), 310u);
  CHdlcDecoder decoder;
  decoder.Push(received.data(), received.size());
  std::vector<std::vector<uint8_t>> frames = decoder.TakeFrames();
  ASSERT_GE(frames.size(), 5u);
  // Frame n starts with n and ends with n + 31, so a lost, repeated or reordered frame shows up at
  // once.
  for (size_t n = 0; n < frames.size(); n++) {
    ASSERT_EQ(frames[n].size(), 32u);
    EXPECT_EQ(frames[n][0], n);
    EXPECT_EQ(frames[n][31], n + 31);
  }
  // Ends the first call before the next one is set up on the same line.
  line.Send(CQ931Message(Q931_RELEASE_COMPLETE, 1, false));

  line.Send(test::EnBlocSetup(2, "9007"));
  ASSERT_EQ(test::NextType(line, &proceeding), Q931_CALL_PROCEEDING);
  ParseChannelIdentification(proceeding.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive);
  ASSERT_EQ(test::NextType(line), Q931_ALERTING);
  ASSERT_EQ(test::NextType(line), Q931_CONNECT);
  CHdlcEncoder encoder;
  encoder.QueueFrame({0x10, 0x20, 0x30});
  encoder.QueueFrame({0x7E, 0x7E});
  std::vector<uint8_t> stream(24);
  encoder.Produce(stream.data(), stream.size());
  // Octet 0 is the flag, so this turns 0x20 into 0x30. The second frame stays whole, giving one
  // bad and one good frame.
  stream[2] ^= 0x10; // inside the first frame
  line.SendB(channel, stream);
  CDataReport report = exchange.DataReport("9007");
  EXPECT_EQ(report.GoodFrames, 1u);
  EXPECT_EQ(report.BadFrames, 1u);
  EXPECT_EQ(report.Frames, (std::vector<std::vector<uint8_t>>{{0x7E, 0x7E}}));
}

} // namespace
} // namespace kvexchange
