// The DSS1 coder on its own: frames parsed in place, elements found or skipped, frames built within 265 octets.
#include <map>

#include "CDss1Message.h"
#include "Dss1TestSupport.h"

using namespace kvtest;

namespace {

struct ParseCase {
  const char* name;
  const char* frame; // from the protocol discriminator on
  // 0 when the header does not fit into the frame; the call reference is then 0 as well and no
  // element is found.
  ULONG messageType;
  // The octet as received, with the direction flag in its top bit: 0x85 is reference 5 with the
  // flag set. Of a two-octet reference such as 85 12 only the first octet counts, and an empty one
  // gives 0.
  ULONG callReference;
  std::map<ULONG, ULONG> elements; // id -> octets of contents the readers see
  // The low two bits of the channel element, so 89 gives 1, 8A gives 2, 80 gives 0 (no channel)
  // and 83 gives 3 (any channel). A frame without the element gives 1.
  ULONG bChannel;
  // 0x3400 plus the cause octet, so 90 gives 0x3490. A missing cause, or one without a value,
  // gives 0x3480, and A6 is turned into the layer-1 error 0x3301.
  USHORT capiCause;
  const char* trace; // a line the parse must write, or ""
};

// The less obvious rows, traced: in 08 09 80 90 the cause claims nine octets but two remain, so
// its length is 2 and the cause is still 90. In 08 03 02 80 90 the first octet has its top bit
// clear, so one more octet stands before the value and 90 is again the cause. A1 is a whole
// element in one octet; taking the 70 behind it as a length would lose the called number. Of two
// channel elements, 89 and then 8A, the second gives channel 2.
const ParseCase g_parseCases[] = {
    {"SetupWithExclusiveB1",
     "08 01 05 05 04 03 80 90 A3 18 01 89 70 04 81 33 34 35",
     DSS1_SETUP,
     0x05,
     {{0x04, 3}, {0x18, 1}, {0x70, 4}},
     1,
     0x3480,
     ""},
    {"SetupWithoutChannelId",
     "08 01 05 05 04 02 88 90",
     DSS1_SETUP,
     0x05,
     {{0x04, 2}},
     1,
     0x3480,
     " ! B-Channel number expected, assume 1"},
    {"SetupAcknowledgeB2", "08 01 85 0D 18 01 8A", DSS1_SETUP_ACKNOWLEDGE, 0x85, {{0x18, 1}}, 2, 0x3480, ""},
    {"ChannelIdNoChannel", "08 01 07 05 18 01 80", DSS1_SETUP, 0x07, {{0x18, 1}}, 0, 0x3480, ""},
    {"ChannelIdAnyChannel", "08 01 07 05 18 01 83", DSS1_SETUP, 0x07, {{0x18, 1}}, 3, 0x3480, ""},
    {"TwoOctetCallReference", "08 02 85 12 07 4C 03 01 80 31", DSS1_CONNECT, 0x85, {{0x4C, 3}}, 1, 0x3480, ""},
    {"EmptyCallReference", "08 00 7D 08 02 80 90", DSS1_STATUS, 0, {{0x08, 2}}, 1, 0x3490, ""},
    {"SendingCompleteIsOneOctet",
     "08 01 05 05 A1 70 02 81 31",
     DSS1_SETUP,
     0x05,
     {{0x70, 2}},
     1,
     0x3480,
     "! setInfoElement, not supported IE A1"},
    {"UnknownElementSkipped",
     "08 01 05 05 5F 02 AA BB 6C 03 00 80 31",
     DSS1_SETUP,
     0x05,
     {{0x6C, 3}},
     1,
     0x3480,
     "! setInfoElement, not supported IE 5F"},
    {"DumpOnlyElementNotKept",
     "08 01 85 62 1C 03 91 A1 00 32 0B FF FF 73 05 27 49 04 0A 00 00 00",
     DSS1_FACILITY,
     0x85,
     {{0x32, 11}},
     1,
     0x3480,
     ""},
    {"OverlongElementClipped", "08 01 85 45 08 09 80 90", DSS1_DISCONNECT, 0x85, {{0x08, 2}}, 1, 0x3490, ""},
    {"CauseWithOctet3a", "08 01 85 4D 08 03 02 80 90", DSS1_RELEASE, 0x85, {{0x08, 3}}, 1, 0x3490, ""},
    {"CauseUserBusy", "08 01 85 45 08 02 80 91", DSS1_DISCONNECT, 0x85, {{0x08, 2}}, 1, 0x3491, ""},
    {"CauseNetworkOutOfOrder", "08 01 85 4D 08 02 80 A6", DSS1_RELEASE, 0x85, {{0x08, 2}}, 1, 0x3301, ""},
    {"CauseWithoutValue", "08 01 85 5A 08 01 80", DSS1_RELEASE_COMPLETE, 0x85, {{0x08, 1}}, 1, 0x3480, ""},
    {"ReleaseCompleteWithoutCause", "08 01 85 5A", DSS1_RELEASE_COMPLETE, 0x85, {}, 1, 0x3480, ""},
    {"IdentifierWithoutLengthOctet", "08 01 05 05 04", DSS1_SETUP, 0x05, {}, 1, 0x3480, ""},
    {"LaterDuplicateWins", "08 01 85 0D 18 01 89 18 01 8A", DSS1_SETUP_ACKNOWLEDGE, 0x85, {{0x18, 1}}, 2, 0x3480, ""},
    {"HeaderOnlyTwoOctets", "08 01", 0, 0, {}, 1, 0x3480, ""},
    {"CallReferenceBeyondFrame", "08 05 01 02", 0, 0, {}, 1, 0x3480, ""},
    {"NoOctets", "", 0, 0, {}, 1, 0x3480, ""},
};

class Dss1ParseTest : public Dss1Test, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Dss1ParseTest, FindsHeaderAndElementsInsideTheFrame)
{
  const ParseCase& c = GetParam();
  // The masks are set before the message is constructed, because it takes over the element dump
  // bit at that moment. With all bits set, the traces that the cases expect are written.
  setMasks(0xFFFFFFFF, 0xFFFFFFFF);
  ReceivedFrame frame(hex(c.frame));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();

  EXPECT_EQ(message.messageType(), c.messageType);
  EXPECT_EQ(message.callReference(), c.callReference);
  EXPECT_EQ(message.callReferenceValue(), c.callReference & 0x7F);
  // Goes through all identifiers below 0x80, so an element that should have been skipped or only
  // dumped, such as 1C, fails the test as much as one that is missing.
  for (ULONG id = 0; id < 0x80; id++) {
    auto expected = c.elements.find(id);
    if (expected == c.elements.end()) {
      EXPECT_EQ(message.infoElement(id), nullptr) << "element " << std::hex << id;
      continue;
    }
    PUCHAR element = message.infoElement(id);
    ASSERT_NE(element, nullptr) << "element " << std::hex << id;
    // Parsed in place: the table points at the length octet inside the received block.
    EXPECT_GE(element, frame.data());
    EXPECT_LT(element, frame.data() + frame.length());
    // The length comes from infoElementLength() and not from the octet the pointer shows, because
    // that octet can claim more than the frame holds.
    EXPECT_EQ(message.infoElementLength(id), expected->second) << "element " << std::hex << id;
  }
  EXPECT_EQ(message.bChannel(), c.bChannel);
  EXPECT_EQ(message.capiCause(), c.capiCause);
  if (*c.trace != 0) {
    EXPECT_TRUE(traceContains(c.trace)) << c.trace;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, Dss1ParseTest, ::testing::ValuesIn(g_parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dss1Test, ScanDumpsKeptAndDumpOnlyElementsWhenAskedAtConstruction)
{
  setMasks(CAPI_DBG_ELEMENTS, 0);
  CDss1Message message;
  ReceivedFrame frame(hex("08 01 85 62 1C 02 91 A1 18 01 89"));
  message.parse(frame.data(), frame.length());
  message.scan();

  std::vector<std::string> texts = traceTexts();
  // Two elements give a title and a data line each, and scan() adds its closing line. Its count of
  // 2 includes 1C, although that element is dumped only and has no table entry.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[0].find("( FAC)"), std::string::npos) << texts[0];
  // Compares only the octets, which start at column 21 with the element's length octet; the
  // columns in front of them are left out.
  EXPECT_EQ(texts[1].substr(21, 8), "02 91 A1");
  EXPECT_NE(texts[2].find("( CHI)"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[4], "DSS1 scanning complete, found 2 info elements");
  EXPECT_EQ(message.infoElement(0x1C), nullptr);
}

TEST_F(Dss1Test, NoElementDumpWhenTheBitWasClearAtConstruction)
{
  CDss1Message message;
  // Set only after the construction, so the message keeps the dump switched off and only the
  // closing line of scan() appears.
  setMasks(CAPI_DBG_ELEMENTS, 0);
  ReceivedFrame frame(hex("08 01 85 0D 18 01 89"));
  message.parse(frame.data(), frame.length());
  message.scan();
  EXPECT_EQ(traceTexts(), std::vector<std::string>{"DSS1 scanning complete, found 1 info elements"});
}

TEST_F(Dss1Test, ParseClearsTheTableOfThePreviousFrame)
{
  CDss1Message message;
  ReceivedFrame first(hex("08 01 85 45 08 02 80 91"));
  message.parse(first.data(), first.length());
  message.scan();
  ASSERT_EQ(message.capiCause(), 0x3491);

  // The second frame has no cause. An entry left from the first one would still point into that
  // frame and give 0x3491 again.
  ReceivedFrame second(hex("08 01 85 5A"));
  message.parse(second.data(), second.length());
  message.scan();
  EXPECT_EQ(message.infoElement(DSS1_IE_CAUSE), nullptr);
  EXPECT_EQ(message.capiCause(), 0x3480);
}

TEST_F(Dss1Test, ElementStructIsClippedToTheFrame)
{
  // The called number claims 0x20 octets, but only three follow.
  ReceivedFrame frame(hex("08 01 05 05 70 20 81 31 32"));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  UCHAR dest[64];
  // The filler shows where writing stops: the octet behind the structure must still be EE.
  memset(dest, 0xEE, sizeof(dest));
  // The result counts the length octet too, and that octet is rewritten to what was really there:
  // 03 81 31 32 makes 4.
  EXPECT_EQ(message.copyInfoElementAsStruct(DSS1_IE_CALLED_NUMBER, dest, sizeof(dest)), 4u);
  EXPECT_EQ(toHex(dest, 5), "03 81 31 32 EE");
  // An absent element becomes an empty CAPI structure, a single zero octet, so the caller can
  // always move on by the returned count.
  EXPECT_EQ(message.copyInfoElementAsStruct(DSS1_IE_CALLING_NUMBER, dest, sizeof(dest)), 1u);
  EXPECT_EQ(dest[0], 0);
}

// Building -----------------------------------------------------------------------------------------------------

struct HeaderCase {
  // Octets left free in front of the DSS1 header; frameLength() includes them.
  ULONG payloadOffset;
  ULONG type;
  ULONG callReference;
  const char* frame; // behind the payload offset
};

class Dss1HeaderTest : public Dss1Test, public ::testing::WithParamInterface<HeaderCase> {};

// reset() sets the offset and setHeader() then writes four octets behind it, so offset 1 gives a
// length of 5. Reference 0x17F leaves as 7F, since one octet is all the header has for it.
TEST_P(Dss1HeaderTest, LeavesTheLayerOneHeaderFree)
{
  const HeaderCase& c = GetParam();
  CDss1Message message;
  message.reset(c.payloadOffset);
  message.setHeader(c.type, c.callReference);
  std::vector<UCHAR> expected = hex(c.frame);
  ASSERT_EQ(message.frameLength(), c.payloadOffset + expected.size());
  EXPECT_EQ(toHex(message.frame() + c.payloadOffset, expected.size()), toHex(expected));
  EXPECT_EQ(message.messageType(), c.type);
}

INSTANTIATE_TEST_SUITE_P(Headers, Dss1HeaderTest,
                         ::testing::Values(HeaderCase{1, DSS1_SETUP, 2, "08 01 02 05"},
                                           HeaderCase{0, DSS1_DISCONNECT, 0x85, "08 01 85 45"},
                                           HeaderCase{4, DSS1_RELEASE_COMPLETE, 0x17F, "08 01 7F 5A"}));

// Without reset() the offset is one octet, and setHeader() keeps it: 1 + 4 = 5. The earlier
// element has to leave the table, because the new frame is written over its octets.
TEST_F(Dss1Test, SetHeaderStartsAFreshFrame)
{
  CDss1Message message;
  message.setHeader(DSS1_SETUP, 2);
  const UCHAR digits[] = {0x81, 0x31};
  message.addInfoElement(DSS1_IE_CALLED_NUMBER, sizeof(digits), digits);
  message.setHeader(DSS1_ALERTING, 0x82);
  EXPECT_EQ(message.frameLength(), 5u);
  EXPECT_EQ(message.infoElement(DSS1_IE_CALLED_NUMBER), nullptr);
}

TEST_F(Dss1Test, AddedElementIsKeptAtItsContents)
{
  CDss1Message message;
  message.setHeader(DSS1_SETUP, 2);
  const UCHAR bc[] = {0x88, 0x90};
  ASSERT_TRUE(message.addInfoElement(DSS1_IE_BEARER_CAPABILITY, sizeof(bc), bc));
  // For a built frame the table points at the contents, not at the length octet as after parsing:
  // 1 free octet, 4 of header, the identifier and the length make 7. Code that reads elements must
  // know which kind of message it has.
  EXPECT_EQ(message.infoElement(DSS1_IE_BEARER_CAPABILITY), message.frame() + 7);
  EXPECT_EQ(toHex(message.frame() + 1, message.frameLength() - 1), "08 01 02 05 04 02 88 90");
}

TEST_F(Dss1Test, UnknownIdentifierIsWrittenWithATrace)
{
  setMasks(0, DBG_ERROR);
  CDss1Message message;
  message.setHeader(DSS1_SETUP, 2);
  const UCHAR contents[] = {0xAA};
  // An unknown identifier is only reported; the element is still written and the call succeeds.
  EXPECT_TRUE(message.addInfoElement(0x5F, sizeof(contents), contents));
  EXPECT_EQ(toHex(message.frame() + 5, 3), "5F 01 AA");
  EXPECT_TRUE(traceContains("! addInfoElement, not supported IE 5F"));
}

// 265 octets in all, the payload offset included: the largest element that fits, then nothing more.
TEST_F(Dss1Test, FrameEndsAt265Octets)
{
  setMasks(CAPI_DBG_ERROR, 0);
  CDss1Message message;
  message.setHeader(DSS1_SETUP, 2); // 5 octets
  std::vector<UCHAR> contents(255, 0x31);
  ASSERT_TRUE(message.addInfoElement(DSS1_IE_USER_USER, 255, contents.data())); // 262
  // The element is refused as a whole. Length and table stay as they were, so a shorter element
  // can still follow.
  EXPECT_FALSE(message.addInfoElement(DSS1_IE_DISPLAY, 2, contents.data()));    // would be 266
  EXPECT_EQ(message.frameLength(), 262u);
  EXPECT_EQ(message.infoElement(DSS1_IE_DISPLAY), nullptr);
  EXPECT_TRUE(traceContains("! cannot add IE, buffer overflow"));

  EXPECT_TRUE(message.addInfoElement(DSS1_IE_DISPLAY, 1, contents.data())); // exactly 265
  EXPECT_EQ(message.frameLength(), DSS1_MAX_FRAME_LENGTH);
  // A single octet passes the same limit: in a full frame it is dropped and the length stays at
  // 265.
  message.putOctet(0xA1);
  EXPECT_EQ(message.frameLength(), DSS1_MAX_FRAME_LENGTH);
}

TEST_F(Dss1Test, ElementLongerThanALengthOctetIsRefused)
{
  CDss1Message message;
  message.reset(0);
  message.setHeader(DSS1_SETUP, 2);
  // With offset 0 this would take 4 + 2 + 256 = 262 octets and so fit into the frame. What refuses
  // it is the length octet, which ends at 255.
  std::vector<UCHAR> contents(256, 0x31);
  EXPECT_FALSE(message.addInfoElement(DSS1_IE_USER_USER, 256, contents.data()));
  EXPECT_EQ(message.frameLength(), 4u);
}

TEST_F(Dss1Test, OffsetWithoutRoomBuildsNothing)
{
  CDss1Message message;
  // The offset uses up the whole buffer, so setHeader() writes nothing and even an element without
  // contents is refused. The length stays at the offset, which tells a caller that there is no
  // frame to send.
  message.reset(DSS1_MAX_FRAME_LENGTH);
  message.setHeader(DSS1_SETUP, 2);
  EXPECT_FALSE(message.addInfoElement(DSS1_IE_CAUSE, 0, nullptr));
  EXPECT_EQ(message.frameLength(), DSS1_MAX_FRAME_LENGTH);
}

} // namespace

namespace {

// What a reader of the debugger output sees for the values taken from a received frame.
TEST_F(Dss1Test, ReceiveSideTraces)
{
  setMasks(CAPI_DBG_DSS1, 0);
  ReceivedFrame frame(hex("08 01 85 45 08 02 80 91 18 01 8A 32 0B FF FF 73 05 27 4A 00 0A 00 00 00"));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  // These calls are made for their trace lines, so their results are dropped. The readers write
  // when they are called, which makes this order the order of the expected lines.
  message.capiCause();
  message.bChannel();
  DSS1_CHARGING_INFO charging;
  message.readChargingInfo(&charging);
  // The whole list is compared, so any further line under this mask fails the test. The charging
  // value 10 is the 0A in the FACILITY element.
  EXPECT_EQ(traceTexts(), (std::vector<std::string>{"dss1 cause 91 -> capi cause 3491", "B2 channel",
                                                    " found charging currency value 10"}));
}

} // namespace
