/*
 * Checks how line messages become octets and how the reader turns octets back into messages. One
 * test fixes the exact layout, one feeds a stream octet by octet, and one offers broken frames.
 * The reader keeps what was pushed until a whole frame is there, so Pop also returns false when
 * octets are merely missing; Failed tells that apart from a stream that has been refused.
 */
#include "line/LineSocket.h"

#include <gtest/gtest.h>

using namespace kvline;

namespace {

// Builds a header from raw numbers, so that a test can write versions, types and lengths that the
// message helpers would not produce.
std::vector<uint8_t> Header(uint32_t magic, uint16_t version, uint16_t type, uint32_t channel, uint32_t length)
{
  std::vector<uint8_t> out;
  // Writes the lowest octet first: 7 in two octets becomes 07 00.
  auto put = [&out](uint32_t value, int octets) {
    for (int i = 0; i < octets; i++) {
      out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  put(magic, 4);
  put(version, 2);
  put(type, 2);
  put(channel, 4);
  put(length, 4);
  return out;
}

TEST(LineFrame, HeaderIsLittleEndianAndFixedWidth)
{
  const uint8_t octets[] = {0x08, 0x01, 0x02, 0x05};
  std::vector<uint8_t> frame = EncodeLineFrame(MakeBData(2, octets, sizeof(octets)));
  // Sixteen header octets hold the magic, version 1, type 7, channel 2 and length 4, and the
  // payload follows.
  std::vector<uint8_t> expected = {0x4B, 0x56, 0x4C, 0x4E, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00,
                                   0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x05};
  EXPECT_EQ(frame, expected);
}

TEST(LineFrame, MessagesSurviveBeingSplitAtEveryOctet)
{
  std::vector<LineMessage> sent = {MakeAttach("pc1/adapter1", {"123", "456"}), MakeControl(LineMessageType::Activate),
                                   MakeRing("123", "999")};
  const uint8_t frame[] = {0x08, 0x01, 0x82, 0x0D, 0x18, 0x01, 0x89};
  sent.push_back(MakeDFrame(frame, sizeof(frame)));
  std::vector<uint8_t> stream;
  for (const LineMessage& message : sent) {
    std::vector<uint8_t> encoded = EncodeLineFrame(message);
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  CLineFrameReader reader;
  std::vector<LineMessage> received;
  for (uint8_t octet : stream) {
    reader.Push(&octet, 1);
    LineMessage message;
    // Pop is tried after every single octet, so a reader that gives out a message too early shows
    // up as well as one that loses its place.
    while (reader.Pop(&message)) {
      received.push_back(message);
    }
  }
  ASSERT_FALSE(reader.Failed());
  // Must hold before the loop below indexes both lists.
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(received[i].Type, sent[i].Type);
    EXPECT_EQ(received[i].Channel, sent[i].Channel);
    EXPECT_EQ(received[i].Data, sent[i].Data);
  }
  std::string name;
  std::vector<std::string> msns;
  ASSERT_TRUE(ParseAttach(received[0], &name, &msns));
  EXPECT_EQ(name, "pc1/adapter1");
  EXPECT_EQ(msns, (std::vector<std::string>{"123", "456"}));
}

struct BrokenCase {
  const char* what;
  std::vector<uint8_t> bytes;
};

TEST(LineFrame, BrokenStreamsAreRefused)
{
  // The length and payload agree, so channel 0 is the one thing wrong with this frame.
  std::vector<uint8_t> bdata0 = Header(LineFrameMagic, 1, 7, 0, 1);
  bdata0.push_back(0x55);
  std::vector<uint8_t> attachUnterminated = Header(LineFrameMagic, 1, 1, 0, 3);
  attachUnterminated.insert(attachUnterminated.end(), {'p', 'c', '1'});
  // The oversized case holds no payload at all: the reader must refuse it from the header instead
  // of waiting for the rest. The ring case shows that encoding does not check the bearer, so that
  // check has to happen on reading.
  const BrokenCase cases[] = {
      {"bad magic", Header(0x12345678, 1, 6, 0, 0)},
      {"other version", Header(LineFrameMagic, 2, 6, 0, 0)},
      {"payload above the limit", Header(LineFrameMagic, 1, 6, 0, LineMaximumPayload + 1)},
      {"unknown type", Header(LineFrameMagic, 1, 99, 0, 0)},
      {"empty D-channel frame", Header(LineFrameMagic, 1, 6, 0, 0)},
      {"B-channel 0", bdata0},
      {"attach without terminator", attachUnterminated},
      {"ring with a bearer the line does not know", EncodeLineFrame(MakeRing("1001", "2002", "fax"))},
  };
  for (const BrokenCase& c : cases) {
    CLineFrameReader reader;
    reader.Push(c.bytes.data(), c.bytes.size());
    LineMessage message;
    EXPECT_FALSE(reader.Pop(&message)) << c.what;
    // Without this check a reader that just waits for more octets would pass too.
    EXPECT_TRUE(reader.Failed()) << c.what;
  }
}

} // namespace
