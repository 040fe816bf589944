// Wireshark's Q.931 dissector as an independent reader: every kind of frame the coder sends must decode to what
// was meant, without malformed-packet or expert complaints, and the coder must read received frames as it does.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"
#include "Dss1TestSupport.h"
#include "TsharkDecoder.h"
#include "MessageBuilder.h"

using namespace kvtest;

namespace {

// Base 0 lets strtoul read both spellings tshark prints: "0x45" as hexadecimal and "17" as
// decimal. Empty text gives 0, so a caller that must tell an absent field from a zero has to test
// for empty first.
ULONG number(const std::string& text)
{
  return static_cast<ULONG>(strtoul(text.c_str(), nullptr, 0));
}

// Gives only controller 1 and the CIP value. The caller must append the nine structures of a
// CONNECT_REQ in order: called and calling number, called and calling subaddress, B protocol, BC,
// LLC, HLC, additional info. An unused one still needs empty(), or the later ones move up a place.
MessageBuilder connectRequest(USHORT cip)
{
  MessageBuilder m(1, CapiConnectReq, 7);
  m.u32(1).u16(cip);
  return m;
}

struct SentCase {
  std::string name;
  std::vector<UCHAR> capi;
  // Bit 7 is the call reference flag and the low seven bits are the number: 0x82 must read as
  // call_ref "02" with flag "1".
  ULONG callReference;
  Decoded expected; // fields that must read so; the others are not looked at
};

std::vector<SentCase> sentCases()
{
  // Expected values are compared as text, so they must be spelled as tshark prints them. A field
  // found twice comes back joined by a comma: "0x08,0x08" is the bearer capability derived from
  // CIP 2 followed by the LLC 0x88 0x90, and "37,36" is the calling subaddress '7' before the
  // called one '6'. An empty value, as for the cause of ReleaseComplete, requires the field to be
  // absent.
  std::vector<SentCase> cases = {
      {"SetupDataWithAllNumbers",
       connectRequest(2)
           .structure({0x81, '1', '2', '3'})
           .structure({0x01, 0x80, '4', '5'})
           .structure({0x80, '6'})
           .structure({0x00, '7'})
           .structure({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
           .empty()
           .structure({0x88, 0x90})
           .structure({0x91, 0x81})
           .empty()
           .build(),
       5,
       {{"q931.message_type", "0x05"},
        {"q931.call_ref", "05"},
        {"q931.call_ref_flag", "0"},
        {"q931.information_transfer_capability", "0x08,0x08"},
        {"q931.information_transfer_rate", "0x10,0x10"},
        {"q931.calling_party_number.digits", "45"},
        {"q931.called_party_number.digits", "123"},
        {"q931.party_subaddr", "37,36"}}},
      {"SetupSpeechFromCip",
       connectRequest(1)
           .structure({0x81, '0', '8', '1', '5'})
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .build(),
       2,
       {{"q931.message_type", "0x05"},
        {"q931.information_transfer_capability", "0x00"},
        {"q931.information_transfer_rate", "0x10"},
        {"q931.uil1", "0x03"},
        {"q931.called_party_number.digits", "0815"}}},
      {"SetupAudioFromCip",
       connectRequest(4).empty().empty().empty().empty().empty().empty().empty().empty().empty().build(),
       3,
       {{"q931.information_transfer_capability", "0x10"}, {"q931.uil1", "0x03"}}},
      {"Alerting",
       MessageBuilder(1, CapiAlertReq, 8).u32(0x0201).empty().build(),
       0x82,
       {{"q931.message_type", "0x01"}, {"q931.call_ref", "02"}, {"q931.call_ref_flag", "1"}}},
      {"Connect",
       MessageBuilder(1, CapiConnectResp, 9)
           .u32(0x0501)
           .u16(0)
           .empty()
           .structure({0x01, 0x80, '7', '7'})
           .structure({0x80, '9'})
           .structure({0x88, 0x90})
           .empty()
           .build(),
       0x85,
       {{"q931.message_type", "0x07"},
        {"q931.call_ref", "05"},
        {"q931.call_ref_flag", "1"},
        {"q931.connected_number.digits", "77"}}}, // the dissector shows 0x4D only as raw data
      {"DisconnectRequest",
       MessageBuilder(1, CapiDisconnectReq, 10).u32(0x0201).empty().build(),
       2,
       {{"q931.message_type", "0x45"}, {"q931.cause_value", "16"}, {"q931.cause_location", "1"}}},
      {"ConnectAcknowledge",
       MessageBuilder(1, CapiConnectActiveResp, 11).u32(0x0501).build(),
       0x85,
       {{"q931.message_type", "0x0f"}, {"q931.call_ref_flag", "1"}}},
      {"ReleaseComplete",
       MessageBuilder(1, CapiDisconnectResp, 12).u32(0x0201).build(),
       2,
       {{"q931.message_type", "0x5a"}, {"q931.cause_value", ""}}},
  };
  // Pairs the Reject word of a CONNECT_RESP with the decimal cause that must be sent. Reject 3,
  // for example, must go out as cause 17; 1 and 2 share cause 16.
  const std::pair<USHORT, const char*> rejects[] = {{1, "16"}, {2, "16"}, {3, "17"}, {4, "44"}, {5, "29"},
                                                    {6, "6"},  {7, "88"}, {8, "27"}, {9, "21"}};
  for (const auto& [reject, cause] : rejects) {
    // Each refusal must leave as DISCONNECT (0x45), not as RELEASE COMPLETE, and with the flag
    // set, because 0x85 is a call the other side started.
    cases.push_back(
        {"Reject" + std::to_string(reject),
         MessageBuilder(1, CapiConnectResp, 13).u32(0x0501).u16(reject).empty().empty().empty().empty().empty().build(),
         0x85,
         {{"q931.message_type", "0x45"},
          {"q931.cause_value", cause},
          {"q931.cause_location", "1"},
          {"q931.call_ref_flag", "1"}}});
  }
  return cases;
}

TEST(Dss1TsharkPeer, EverySentFrameDecodesAsMeant)
{
  std::vector<SentCase> cases = sentCases();
  TsharkDecoder decoder;
  for (SentCase& c : cases) {
    CDss1Message message;
    message.reset(1);
    ASSERT_TRUE(message.buildFromCapi(c.capi.data(), c.callReference)) << c.name;
    // Drops the octet in front of the Q.931 part, since the dissector expects the protocol
    // discriminator first. add() copies the bytes, so the message may go away at the end of each
    // round.
    decoder.add(message.frame() + 1, message.frameLength() - 1);
  }
  std::vector<Decoded> decoded = decoder.decode();
  // Results are matched to cases by position alone, so a differing count has to stop the test
  // before anything is indexed.
  ASSERT_EQ(decoded.size(), cases.size()) << "tshark did not decode the capture";
  for (size_t i = 0; i < cases.size(); i++) {
    for (const auto& [field, value] : cases[i].expected) {
      // decode() fills in just the names listed in g_fields. A field missing from that list reads
      // as empty here, so a new expectation may need an entry there too.
      EXPECT_EQ(decoded[i][field], value) << cases[i].name << ": " << field;
    }
    EXPECT_EQ(decoded[i]["_ws.malformed"], "") << cases[i].name;
    EXPECT_EQ(decoded[i]["_ws.expert.message"], "") << cases[i].name;
  }
}

// Frames as a network sends them: the coder's cause and B-channel must be the ones the dissector reads.
TEST(Dss1TsharkPeer, ReceivedCausesAndChannelsReadAlike)
{
  // In the second frame the first cause octet, 02, has no extension bit, so one more octet stands
  // before the cause: 90 is the value, 16, not 80. The channel elements 89, 8A and 83 carry the
  // selections 1, 2 and 3 in their low two bits.
  const char* const frames[] = {
      "08 01 85 45 08 02 80 91", "08 01 85 4D 08 03 02 80 90",
      "08 01 85 5A 08 02 82 A6", "08 01 85 45 08 02 8A 9B",
      "08 01 85 0D 18 01 89",    "08 01 85 0D 18 01 8A",
      "08 01 85 0D 18 01 83",    "08 01 05 05 04 03 80 90 A3 18 01 8A 70 02 81 31",
  };
  TsharkDecoder decoder;
  for (const char* text : frames) {
    std::vector<UCHAR> bytes = hex(text);
    decoder.add(bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  std::vector<Decoded> decoded = decoder.decode();
  ASSERT_EQ(decoded.size(), ARRAYSIZE(frames));
  for (size_t i = 0; i < ARRAYSIZE(frames); i++) {
    ReceivedFrame frame(hex(frames[i]));
    CDss1Message message;
    message.parse(frame.data(), frame.length());
    message.scan();
    EXPECT_EQ(message.messageType(), number(decoded[i]["q931.message_type"])) << frames[i];
    // A frame without a cause leaves the field empty, which number() would turn into 0, so the
    // comparison is made only where the dissector found one.
    if (!decoded[i]["q931.cause_value"].empty()) {
      // The coder's value still has the extension bit, the dissector's has not: 0x91 & 0x7F is 17.
      EXPECT_EQ(message.causeValue() & 0x7F, number(decoded[i]["q931.cause_value"])) << frames[i];
    }
    if (!decoded[i]["q931.channel.selection"].empty()) {
      EXPECT_EQ(message.bChannel(), number(decoded[i]["q931.channel.selection"])) << frames[i];
    }
  }
}

// An element running past the frame is malformed to the dissector; the coder keeps only what was received.
TEST(Dss1TsharkPeer, OverlongElementIsMalformedAndClipped)
{
  // The cause element claims nine octets, but two follow.
  std::vector<UCHAR> bytes = hex("08 01 85 45 08 09 80 90");
  TsharkDecoder decoder;
  decoder.add(bytes.data(), static_cast<ULONG>(bytes.size()));
  std::vector<Decoded> decoded = decoder.decode();
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_NE(decoded[0]["_ws.malformed"], "");

  ReceivedFrame frame(bytes);
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  EXPECT_EQ(message.infoElementLength(DSS1_IE_CAUSE), 2u);
  // The low byte is the received cause octet 0x90 with its extension bit, under CAPI's 0x34 for
  // causes from the network. It is still found although the element was cut.
  EXPECT_EQ(message.capiCause(), 0x3490);
}

} // namespace
