/*
 * Checks the Q.931 codec and its element helpers on octets written out by hand. One full SETUP
 * goes through decoding, lookup, parsing and encoding and must come back octet for octet. Two
 * levels of failure are kept apart: a bad header is reported in the decode result, while a bad
 * element leaves the result at OK and sets ElementError. The remaining tests work on element
 * contents alone, without identifier and length octets, so a failure there points at a helper and
 * not at the frame decoder.
 */
#include "exchange/Q931.h"

#include <gtest/gtest.h>

namespace kvexchange {
namespace {

TEST(Q931Codec, SetupRoundTripsWithEveryKindOfElement)
{
  const std::vector<uint8_t> frame = {
      0x08, 0x01, 0x82, 0x05,            // network-assigned reference 2, answered by the user
      0xA1,                              // sending complete
      0x04, 0x03, 0x80, 0x90, 0xA3,      // speech, 64 kbit/s, A-law
      0x18, 0x01, 0x89,                  // B1 exclusive
      0x6C, 0x04, 0x01, 0x81, '1',  '2', // calling number with octet 3a
      0x70, 0x03, 0x81, '3',  '4',       // called number
      0x9E, 0x32, 0x01, 0x07,            // non-locking shift to codeset 6 for one element
      0x7D, 0x02, 0x91, 0x81,            // back in codeset 0
  };
  CQ931Message message;
  ASSERT_EQ(message.Decode(frame.data(), frame.size()), Q931_DECODE_OK);
  EXPECT_FALSE(message.ElementError);
  // The octet 0x82 splits into the flag 0x80 and the reference 2.
  EXPECT_EQ(message.CallReference, 2);
  EXPECT_TRUE(message.CallReferenceFlag);
  EXPECT_EQ(message.MessageType, Q931_SETUP);
  // The shift octet 0x9E is not counted as an element; it survives as codeset 6 on the element
  // behind it, and encoding has to produce it again from there.
  ASSERT_EQ(message.Elements.size(), 7u);
  EXPECT_TRUE(message.Elements[0].SingleOctet);
  EXPECT_NE(message.Find(0x32, 6), nullptr);
  // The same identifier means something else in another codeset, so a lookup must match both.
  EXPECT_EQ(message.Find(0x32, 0), nullptr);
  EXPECT_NE(message.Find(Q931_IE_HIGH_LAYER_COMPATIBILITY), nullptr);
  std::string calling, called;
  // The calling number's first octet, 0x01, has its high bit clear, so 0x81 still belongs to the
  // header and the digits start behind it. In the called number 0x81 stands first and ends the
  // header at once.
  EXPECT_TRUE(ParseNumber(message.Find(Q931_IE_CALLING_PARTY_NUMBER), &calling));
  EXPECT_TRUE(ParseNumber(message.Find(Q931_IE_CALLED_PARTY_NUMBER), &called));
  EXPECT_EQ(calling, "12");
  EXPECT_EQ(called, "34");
  uint32_t channel = 0;
  bool exclusive = false;
  EXPECT_TRUE(ParseChannelIdentification(message.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive));
  // 0x89 carries channel 1 in its low two bits and the exclusive mark in 0x08.
  EXPECT_EQ(channel, 1u);
  EXPECT_TRUE(exclusive);
  std::vector<uint8_t> encoded = message.Encode();
  EXPECT_EQ(encoded.size(), frame.size());
  EXPECT_EQ(encoded, frame);
}

struct HeaderCase {
  const char* what;
  std::vector<uint8_t> frame;
  Q931DecodeResult result;
};

TEST(Q931Codec, HeaderErrorsVoidTheMessage)
{
  // The reference length octet decides most cases: 1 is accepted, 2 is refused, 0x81 is refused
  // for its upper bits, and 0 is the dummy reference, where the message type follows directly.
  const HeaderCase cases[] = {
      {"empty", {}, Q931_DECODE_TOO_SHORT},
      {"no message type", {0x08, 0x01, 0x05}, Q931_DECODE_TOO_SHORT},
      {"X.25 discriminator", {0x10, 0x01, 0x05, 0x05}, Q931_DECODE_NOT_Q931},
      {"two-octet reference on a basic access", {0x08, 0x02, 0x00, 0x05, 0x05}, Q931_DECODE_BAD_CALL_REFERENCE},
      {"spare bits set", {0x08, 0x81, 0x05, 0x05}, Q931_DECODE_BAD_CALL_REFERENCE},
      {"dummy reference", {0x08, 0x00, 0x75}, Q931_DECODE_OK},
  };
  for (const HeaderCase& c : cases) {
    CQ931Message message;
    EXPECT_EQ(message.Decode(c.frame.data(), c.frame.size()), c.result) << c.what;
  }
}

TEST(Q931Codec, ElementRunningPastTheEndIsDroppedAndNoted)
{
  // The last element, 0x1C, announces 9 octets but one is left. The cause before it must stay
  // usable.
  const std::vector<uint8_t> frame = {0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x81, 0x90, 0x1C, 0x09, 0x91};
  CQ931Message message;
  ASSERT_EQ(message.Decode(frame.data(), frame.size()), Q931_DECODE_OK);
  EXPECT_TRUE(message.ElementError);
  ASSERT_EQ(message.Elements.size(), 1u);
  uint8_t location = 0, cause = 0;
  EXPECT_TRUE(ParseCause(message.Find(Q931_IE_CAUSE), &location, &cause));
  // The high bit marks the last octet of a group and is not part of the value: 0x90 gives cause 16
  // and 0x81 gives location 1.
  EXPECT_EQ(cause, 16);
  EXPECT_EQ(location, 1);
}

TEST(Q931Codec, CauseWithAndWithoutRecommendationOctet)
{
  struct Case {
    std::vector<uint8_t> contents;
    bool ok;
    uint8_t location;
    uint8_t cause;
  };
  // In {0x02, 0x80} the clear high bit of 0x02 promises an octet 3a, which uses up 0x80 and leaves
  // no cause.
  const Case cases[] = {
      {{0x81, 0x91}, true, 1, 17},
      {{0x02, 0x80, 0x90}, true, 2, 16}, // octet 3a present: the cause is the third octet
      {{0x02, 0x80}, false, 0, 0},
      {{0x80}, false, 0, 0},
  };
  for (const Case& c : cases) {
    CQ931Element element;
    element.Id = Q931_IE_CAUSE;
    element.Contents = c.contents;
    uint8_t location = 0, cause = 0;
    EXPECT_EQ(ParseCause(&element, &location, &cause), c.ok);
    if (c.ok) {
      EXPECT_EQ(location, c.location);
      EXPECT_EQ(cause, c.cause);
    }
  }
}

TEST(Q931Codec, ChargingElementInTheSystemsOwnCoding)
{
  // The first argument is written in four octets, lowest first, so 10 becomes 0A 00 00 00. A
  // second argument of 0 leaves its part out altogether; 7 adds the part that begins with 0x4A.
  EXPECT_EQ(MakeChargingElement(10, 0),
            (std::vector<uint8_t>{0xFF, 0xFF, 0x73, 0x05, 0x27, 0x49, 0x04, 0x0A, 0x00, 0x00, 0x00}));
  EXPECT_EQ(MakeChargingElement(0x01020304, 7),
            (std::vector<uint8_t>{0xFF, 0xFF, 0x73, 0x0A, 0x27, 0x49, 0x04, 0x04, 0x03, 0x02, 0x01, 0x4A, 0x04, 0x07,
                                  0x00, 0x00, 0x00}));
}

TEST(Q931Codec, ChannelIdentificationOfABasicAccessOnly)
{
  CQ931Element element;
  element.Contents = {0xA9, 0x01}; // interface identifier present: not a basic access form
  uint32_t channel = 0;
  bool exclusive = false;
  EXPECT_FALSE(ParseChannelIdentification(&element, &channel, &exclusive));
  // 0x8A is 0x80 with 0x08 for exclusive and channel 2 in the low bits; channel 0 without the mark
  // leaves the bare 0x80.
  EXPECT_EQ(MakeChannelIdentification(2, true), std::vector<uint8_t>{0x8A});
  EXPECT_EQ(MakeChannelIdentification(0, false), std::vector<uint8_t>{0x80});
}

} // namespace
} // namespace kvexchange
