// CAPI messages in, DSS1 frames out, and back: the octets a network or an application sees.
#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"
#include "Dss1TestSupport.h"
#include "MessageBuilder.h"

using namespace kvtest;

namespace {

constexpr USHORT ApplId = 1;

// Writes the 8-octet header with message number 7, controller 1 at offset 8 and the CIP at offset
// 12. The caller appends the structs, so the first one starts at offset 14; tests that index into
// the message count from there.
MessageBuilder connectRequest(USHORT cip)
{
  MessageBuilder m(ApplId, CapiConnectReq, 7);
  m.u32(1).u16(cip);
  return m;
}

// CONNECT_REQ with every struct: called, calling, called sub, calling sub, B protocol, BC, LLC, HLC, additional.
std::vector<UCHAR> fullConnectRequest()
{
  // Each struct has different contents, so an element built from the wrong struct shows up in the
  // comparison. The fifth, the B protocol, has no counterpart in the expected SETUP.
  return connectRequest(2)
      .structure({0x81, '1', '2', '3'})
      .structure({0x01, 0x80, '4', '5'})
      .structure({0x80, '6'})
      .structure({0x80, '7'})
      .structure({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
      .structure({0x88, 0x90})
      .structure({0x88, 0x90, 0x21, 0x8F})
      .structure({0x91, 0x81})
      .empty()
      .build();
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct ToDss1Case {
  std::string name;
  std::vector<UCHAR> capi;
  ULONG callReference;
  std::string frame; // behind the payload offset; empty when nothing is translated
};

// Example: SetupSpeechFromCip1 with call reference 2 gives 08 01 02 05 as header, 04 03 80 90 A3
// as bearer capability derived from CIP 1, and 70 03 81 31 32 from the called number struct. Empty
// structs leave no element behind.
std::vector<ToDss1Case> toDss1Cases()
{
  // Elements are expected in ascending identifier order, not in the order of the CAPI structs. In
  // SetupAllElementsInOrder the called number is the first struct, yet its element 70 follows 6C
  // and 6D. Structs missing at the end of a message count as absent, as SetupMessageEndsEarly
  // shows.
  std::vector<ToDss1Case> cases = {
      {"SetupSpeechFromCip1",
       connectRequest(1)
           .structure({0x81, '1', '2'})
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .build(),
       2, "08 01 02 05 04 03 80 90 A3 70 03 81 31 32"},
      {"SetupDataFromCip2",
       connectRequest(2).empty().empty().empty().empty().empty().empty().empty().empty().empty().build(), 2,
       "08 01 02 05 04 02 88 90"},
      {"SetupAudioFromCip4",
       connectRequest(4).empty().empty().empty().empty().empty().empty().empty().empty().empty().build(), 3,
       "08 01 03 05 04 03 90 90 A3"},
      {"SetupTelephonyFromCip16",
       connectRequest(16).empty().empty().empty().empty().empty().empty().empty().empty().empty().build(), 4,
       "08 01 04 05 04 03 80 90 A3"},
      {"SetupBcStructWinsOverCip",
       connectRequest(1)
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .structure({0x88, 0x90})
           .empty()
           .empty()
           .empty()
           .build(),
       2, "08 01 02 05 04 02 88 90"},
      {"SetupCallingSubaddressTypeZero",
       connectRequest(2)
           .empty()
           .empty()
           .empty()
           .structure({0x00, 0x31})
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .build(),
       2, "08 01 02 05 04 02 88 90 6D 02 80 31"},
      {"SetupAllElementsInOrder", fullConnectRequest(), 5,
       "08 01 05 05 04 02 88 90 6C 04 01 80 34 35 6D 02 80 37 70 04 81 31 32 33 71 02 80 36 7C 04 88 90 21 8F "
       "7D 02 91 81"},
      // A struct that claims more than the message holds is not walked past; the BC comes from the CIP.
      {"SetupStructLeavingTheMessage", connectRequest(1).structure({0x81, '1'}).u8(200).u8(0x01).build(), 2,
       "08 01 02 05 04 03 80 90 A3 70 02 81 31"},
      {"SetupMessageEndsEarly", connectRequest(2).structure({0x81, '9'}).build(), 2,
       "08 01 02 05 04 02 88 90 70 02 81 39"},
      // A 272-octet struct is walked by its escaped length but cannot become an element of one length octet.
      {"SetupEscapedStructSkipped",
       connectRequest(2)
           .structure(std::vector<UCHAR>(272, 0x31))
           .structure({0x01, 0x80, '4'})
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .build(),
       2, "08 01 02 05 04 02 88 90 6C 03 01 80 34"},
      {"Alerting", MessageBuilder(ApplId, CapiAlertReq, 8).u32(0x0201).empty().build(), 0x82, "08 01 82 01"},
      {"DisconnectRequestSendsCause16", MessageBuilder(ApplId, CapiDisconnectReq, 9).u32(0x0201).empty().build(), 2,
       "08 01 02 45 08 02 81 90"},
      {"ConnectFromAcceptingResponse",
       MessageBuilder(ApplId, CapiConnectResp, 10)
           .u32(0x0501)
           .u16(0)
           .structure({0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
           .structure({0x01, 0x80, '7'})
           .structure({0x80, '9'})
           .structure({0x88, 0x90})
           .empty()
           .build(),
       0x85, "08 01 85 07 4C 03 01 80 37 4D 02 80 39 7C 02 88 90"},
      {"ConnectWithoutStructs",
       MessageBuilder(ApplId, CapiConnectResp, 10).u32(0x0501).u16(0).empty().empty().empty().empty().empty().build(),
       0x85, "08 01 85 07"},
      {"ConnectAcknowledge", MessageBuilder(ApplId, CapiConnectActiveResp, 11).u32(0x0501).build(), 0x85,
       "08 01 85 0F"},
      {"ReleaseCompleteFromDisconnectResponse", MessageBuilder(ApplId, CapiDisconnectResp, 12).u32(0x0201).build(), 2,
       "08 01 02 5A"},
      {"InfoRequestIsNotTranslated", MessageBuilder(ApplId, CapiInfoReq, 13).u32(0x0201).empty().empty().build(), 2,
       ""},
  };
  // Reject values of CONNECT_RESP with the Q.850 cause their CAPI 2.0 meaning calls for.
  const std::pair<USHORT, UCHAR> rejects[] = {{1, 16}, {2, 16}, {3, 17}, {4, 44}, {5, 29},
                                              {6, 6},  {7, 88}, {8, 27}, {9, 21}, {0x3400, 21}};
  // Each reject value turns the response into a DISCONNECT with a cause element instead of a
  // CONNECT. The cause octet carries the extension bit, so reject 3 with cause 17 (0x11) must end
  // in 91. Values 9 and 0x3400 share cause 21 and so both end in 95.
  for (const auto& [reject, cause] : rejects) {
    char frame[64];
    snprintf(frame, sizeof(frame), "08 01 85 45 08 02 81 %02X", cause | 0x80);
    // The value is printed in decimal, so 0x3400 appears as RejectValue13312. The five structs
    // stay empty, which leaves the reject value as the sole difference between these messages.
    cases.push_back({"RejectValue" + std::to_string(reject),
                     MessageBuilder(ApplId, CapiConnectResp, 14)
                         .u32(0x0501)
                         .u16(reject)
                         .empty()
                         .empty()
                         .empty()
                         .empty()
                         .empty()
                         .build(),
                     0x85, frame});
  }
  return cases;
}

// Deriving from Dss1Test gives every parameter its own SetUp, so no case inherits masks or trace
// lines from the one before.
class Dss1FromCapiTest : public Dss1Test, public ::testing::WithParamInterface<ToDss1Case> {};

TEST_P(Dss1FromCapiTest, SendsTheFrameTheNetworkExpects)
{
  const ToDss1Case& c = GetParam();
  // A copy is needed because the parameter is const, while the coder may write into the
  // application's message, as it does for a calling subaddress type of zero.
  std::vector<UCHAR> capi = c.capi;
  CDss1Message message;
  message.reset(1);
  BOOLEAN built = message.buildFromCapi(capi.data(), c.callReference);
  // An empty expectation stands for a refused message. There is no frame to compare then, so the
  // case ends here.
  if (c.frame.empty()) {
    EXPECT_FALSE(built);
    return;
  }
  ASSERT_TRUE(built);
  // One octet precedes the frame proper and is included in frameLength(), so the pointer moves
  // forward by one and the length shrinks by one. Changing one without the other would compare a
  // shifted or overlong range.
  EXPECT_EQ(toHex(message.frame() + 1, message.frameLength() - 1), c.frame);
}

INSTANTIATE_TEST_SUITE_P(CapiMessages, Dss1FromCapiTest, ::testing::ValuesIn(toDss1Cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Dss1Test, CallingSubaddressTypeIsAlsoCorrectedInTheApplicationsMessage)
{
  std::vector<UCHAR> capi =
      connectRequest(2).empty().empty().empty().structure({0x00, 0x31}).empty().empty().empty().empty().empty().build();
  CDss1Message message;
  ASSERT_TRUE(message.buildFromCapi(capi.data(), 2));
  // The structs start at offset 14 and three empty ones take 14 to 16. Offset 17 holds the length
  // 2 of the calling subaddress, so 18 is its type octet, passed in as 00. Finding 80 there shows
  // that the correction is written into the caller's buffer and not just into the frame.
  EXPECT_EQ(capi[18], 0x80);
}

TEST_F(Dss1Test, TranslationTraces)
{
  // The mask has to be set before the coder is constructed, since a change made later may not
  // reach the element dump.
  setMasks(CAPI_DBG_DSS1, 0);
  std::vector<UCHAR> capi =
      connectRequest(1).empty().empty().empty().empty().empty().empty().empty().empty().empty().build();
  CDss1Message message;
  message.buildFromCapi(capi.data(), 2);
  std::vector<UCHAR> info = MessageBuilder(ApplId, CapiInfoReq, 13).u32(1).empty().empty().build();
  // The second message goes through the same coder and is refused, which adds exactly one line.
  // The 8008 in that line is the command word of INFO_REQ, stored as 08 80 in the message.
  message.buildFromCapi(info.data(), 2);
  // The whole list is compared, so an additional, missing or reordered trace line fails the test.
  EXPECT_EQ(traceTexts(), (std::vector<std::string>{"\\/ DSS1_SETUP (tx) CR 2", "?? no bearer capability found",
                                                    "add BC for CIP 1", "add BC voice, 64kBit, G.711 A-Law",
                                                    "! unexpected capi message 8008 for ETSI translation"}));
}

// SetUp has left both masks at zero. Of the lines a SETUP writes with the DSS1 mask on, just the
// CIP line may remain here.
TEST_F(Dss1Test, CipLineIsWrittenWithoutMask)
{
  std::vector<UCHAR> capi =
      connectRequest(2).empty().empty().empty().empty().empty().empty().empty().empty().empty().build();
  CDss1Message message;
  message.buildFromCapi(capi.data(), 2);
  EXPECT_EQ(traceTexts(), std::vector<std::string>{"add BC for CIP 2"});
}

// Received frames to CAPI messages ------------------------------------------------------------------------------

struct ToCapiCase {
  const char* name;
  const char* frame;
  const char* message; // the whole CONNECT_IND
};

// The expected message puts eight structs behind the 14 fixed octets, in CAPI order: called
// number, calling number, both subaddresses, then the compatibilities. In
// OverlongCalledNumberClipped the element claims 9 octets but 2 remain, so the struct becomes 02
// 81 39 and the total is 14 + 13 = 27 (1B). Without a channel element the second word is 1, and
// without a bearer capability the CIP is 2.
const ToCapiCase g_connectIndicationCases[] = {
    {"SpeechCallOnB2", "08 01 05 05 04 03 80 90 A3 18 01 8A 6C 06 01 80 34 37 31 31 70 04 81 31 32 33",
     // length 33, ApplID field = B-channel 2, CONNECT_IND, number 0, PLCI = CR, CIP 1, then the structs
     "23 00 02 00 02 82 00 00 05 00 00 00 01 00 04 81 31 32 33 06 01 80 34 37 31 31 00 00 03 80 90 A3 00 00 00"},
    {"DataCallWithEverything",
     "08 01 7F 05 04 02 88 90 18 01 89 6C 02 01 80 6D 02 80 37 70 02 81 31 71 02 80 36 7C 02 88 90 7D 02 91 81",
     "24 00 01 00 02 82 00 00 7F 00 00 00 02 00 02 81 31 02 01 80 02 80 36 02 80 37 02 88 90 02 88 90 02 91 81 00"},
    {"NoBearerCapabilityNoChannel", "08 01 03 05 70 02 81 39",
     "18 00 01 00 02 82 00 00 03 00 00 00 02 00 02 81 39 00 00 00 00 00 00 00"},
    {"OverlongCalledNumberClipped", "08 01 03 05 04 03 80 90 A3 70 09 81 39",
     "1B 00 01 00 02 82 00 00 03 00 00 00 01 00 02 81 39 00 00 00 03 80 90 A3 00 00 00"},
};

class Dss1ConnectIndicationTest : public Dss1Test, public ::testing::WithParamInterface<ToCapiCase> {};

// Parses the frame, then scans it, then builds the message; the other tests of received frames
// keep to the same order.
TEST_P(Dss1ConnectIndicationTest, OffersTheCallWithItsStructs)
{
  const ToCapiCase& c = GetParam();
  ReceivedFrame frame(hex(c.frame));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  std::vector<UCHAR> capi(1024, 0xEE);
  ASSERT_TRUE(message.buildCapiMessage(capi.data(), static_cast<ULONG>(capi.size()), CapiConnectInd));
  std::vector<UCHAR> expected = hex(c.message);
  // The buffer was filled with EE. Comparing one octet more than expected therefore also proves
  // that nothing was written directly behind the message.
  EXPECT_EQ(toHex(capi.data(), expected.size() + 1), toHex(expected) + " EE");
}

INSTANTIATE_TEST_SUITE_P(Setups, Dss1ConnectIndicationTest, ::testing::ValuesIn(g_connectIndicationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dss1Test, ConnectIndicationStaysInsideASmallBuffer)
{
  ReceivedFrame frame(hex("08 01 03 05 04 03 80 90 A3 70 05 81 31 32 33 34"));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  std::vector<UCHAR> capi(26, 0xEE);
  // 22 is the smallest size that works: 14 fixed octets plus one length octet for each of eight
  // empty structs. The buffer itself has 26 octets, so the last four must still hold EE. The
  // called number would need five octets more and is replaced by an empty struct.
  ASSERT_TRUE(message.buildCapiMessage(capi.data(), 22, CapiConnectInd));
  // The called number no longer fits; every struct is still present, the message still well-formed.
  EXPECT_EQ(toHex(capi), "16 00 01 00 02 82 00 00 03 00 00 00 01 00 00 00 00 00 00 00 00 00 EE EE EE EE");
  // With 21 octets not even the empty structs fit, so the build fails instead of dropping a
  // struct.
  EXPECT_FALSE(message.buildCapiMessage(capi.data(), 21, CapiConnectInd));
  // This refusal is due to the command, not to the size: buildCapiMessage does not build
  // CONNECT_ACTIVE_IND, which has a method of its own.
  EXPECT_FALSE(message.buildCapiMessage(capi.data(), 1024, CapiConnectActiveInd));
}

TEST_F(Dss1Test, ConnectActiveIndicationFromConnect)
{
  ReceivedFrame frame(hex("08 01 82 07 18 01 89 4C 04 01 80 33 34 7C 02 88 90"));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  std::vector<UCHAR> capi(64, 0xEE);
  ASSERT_TRUE(message.buildConnectActiveIndication(capi.data(), static_cast<ULONG>(capi.size()), 0x0201));
  // Twelve fixed octets are followed by the connected number (5 octets), an empty connected
  // subaddress (1) and the low layer compatibility (3), which makes 21, or 15 in hex. The absent
  // subaddress still needs its zero length octet, or a reader would take the compatibility for it.
  EXPECT_EQ(toHex(capi.data(), 21), "15 00 00 00 03 82 00 00 01 02 00 00 04 01 80 33 34 00 02 88 90");
}

// The three values are compared just for cases marked present; in the other rows the zeros are
// fillers.
struct ChargingCase {
  const char* name;
  const char* element; // contents of element 0x32
  bool present;
  ULONG units;
  ULONG currency;
  ULONG third;
};

// An item is a tag (49 units, 4A currency, 4B third), one more octet and a 32-bit value with the
// low octet first, so E8 03 00 00 is 1000. The count octet before 27 rises by 5 per item: 05
// covers one and 0A two, while 04 covers none. Items read before the contents run out still count,
// but a result with all values zero is reported as absent.
const ChargingCase g_chargingCases[] = {
    {"TenUnits", "FF FF 73 05 27 49 04 0A 00 00 00", true, 10, 0, 0},
    {"CurrencyAmount", "FF FF 73 05 27 4A 00 E8 03 00 00", true, 0, 1000, 0},
    {"UnitsAndCurrency", "FF FF 73 0A 27 49 00 02 00 00 00 4A 00 10 00 00 00", true, 2, 16, 0},
    {"ThirdValueOnly", "FF FF 73 05 27 4B 00 01 00 00 00", true, 0, 0, 1},
    {"LaterItemOverwrites", "FF FF 73 0A 27 49 00 02 00 00 00 49 00 03 00 00 00", true, 3, 0, 0},
    {"CountBelowOneItem", "FF FF 73 04 27 49 04 0A 00 00 00", false, 0, 0, 0},
    {"CountBeyondContents", "FF FF 73 0A 27 49 04 0A 00 00 00 49 04", true, 10, 0, 0},
    {"UnknownTagEndsTheScan", "FF FF 73 0A 27 48 00 01 00 00 00 49 00 05 00 00 00", false, 0, 0, 0},
    {"ZeroValues", "FF FF 73 05 27 49 04 00 00 00 00", false, 0, 0, 0},
    {"WrongSignature", "FF FE 73 05 27 49 04 0A 00 00 00", false, 0, 0, 0},
    {"HeaderCut", "FF FF 73 05", false, 0, 0, 0},
};

class Dss1ChargingTest : public Dss1Test, public ::testing::WithParamInterface<ChargingCase> {};

TEST_P(Dss1ChargingTest, ReadsTheElementsOwnCoding)
{
  const ChargingCase& c = GetParam();
  std::vector<UCHAR> contents = hex(c.element);
  std::vector<UCHAR> bytes = hex("08 01 85 62 32");
  // The element length is taken from the contents, so the outer frame stays consistent even where
  // the contents are cut short. CountBeyondContents gets length 13 although its inner count
  // promises a second full item. The case thus tests the inner limits and not the element walk.
  bytes.push_back(static_cast<UCHAR>(contents.size()));
  bytes.insert(bytes.end(), contents.begin(), contents.end());
  ReceivedFrame frame(bytes);
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  DSS1_CHARGING_INFO charging;
  EXPECT_EQ(message.readChargingInfo(&charging) != FALSE, c.present);
  if (c.present) {
    EXPECT_EQ(charging.units, c.units);
    EXPECT_EQ(charging.currency, c.currency);
    EXPECT_EQ(charging.third, c.third);
  }
}

INSTANTIATE_TEST_SUITE_P(Elements, Dss1ChargingTest, ::testing::ValuesIn(g_chargingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The frame has the same message type as the charging cases but carries element 1C, so charging
// must not be read from anything except element 32.
TEST_F(Dss1Test, NoChargingElementNoCharging)
{
  ReceivedFrame frame(hex("08 01 85 62 1C 02 91 A1"));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  DSS1_CHARGING_INFO charging;
  EXPECT_FALSE(message.readChargingInfo(&charging));
}

// The layouts kvcapi builds itself -------------------------------------------------------------------------------

struct LayoutCase {
  // build is a plain function pointer, so the lambdas in the table cannot capture anything and
  // must write their values out. Rows that leave out requestLength get 0, which means that the
  // expected message alone sets the limit.
  const char* name;
  void (*build)(PUCHAR message);
  const char* bytes;        // the whole message
  size_t requestLength = 0; // a confirmation rewrites its request, which may be longer than the answer
};

// A confirmation is built over its request, so the rows first copy the request in: application
// number and message number must survive, while the length and the 80 in the command become new
// values. For INFO_IND the units win over the currency: 10 and 500 give type 4000 with 0A, and 0
// and 500 give type 4001 with F4 01.
const LayoutCase g_layoutCases[] = {
    {"ConnectConfirmation",
     [](PUCHAR m) {
       std::vector<UCHAR> request = connectRequest(1).build();
       memcpy(m, request.data(), 8);
       CCapiMessageBuilder::confirmation(m, 0x0201, 0);
     },
     "0E 00 01 00 02 81 07 00 01 02 00 00 00 00"},
    {"InfoConfirmationUnsupported",
     [](PUCHAR m) {
       std::vector<UCHAR> request = MessageBuilder(3, CapiInfoReq, 0x1234).u32(0x0201).empty().empty().build();
       memcpy(m, request.data(), request.size());
       CCapiMessageBuilder::confirmation(m, 0x0201, 0x1102);
     },
     "0E 00 03 00 08 81 34 12 01 02 00 00 02 11"},
    {"FacilityConfirmation",
     [](PUCHAR m) {
       std::vector<UCHAR> request = MessageBuilder(3, CapiFacilityReq, 5).u32(1).u16(0).empty().build();
       memcpy(m, request.data(), request.size());
       CCapiMessageBuilder::facilityConfirmation(m, 1, 0x1102);
     },
     "11 00 03 00 80 81 05 00 01 00 00 00 02 11 00 00 00"},
    {"ManufacturerConfirmation",
     [](PUCHAR m) {
       std::vector<UCHAR> request = MessageBuilder(3, CapiManufacturerReq, 6).u32(1).u32(0x1234).build();
       memcpy(m, request.data(), request.size());
       CCapiMessageBuilder::manufacturerConfirmation(m, 0x1102);
     },
     "14 00 03 00 FF 81 06 00 00 00 00 00 00 00 00 00 00 00 02 11"},
    {"DataB3Confirmation",
     [](PUCHAR m) {
       std::vector<UCHAR> request = MessageBuilder(3, CapiDataB3Req, 9)
                                        .u32(0x010201)
                                        .u64(0x1122334455667788ull)
                                        .u16(100)
                                        .u16(0x77)
                                        .u16(0)
                                        .build();
       memcpy(m, request.data(), request.size());
       CCapiMessageBuilder::dataB3Confirmation(m, 0);
     },
     "10 00 03 00 86 81 09 00 01 02 01 00 77 00 00 00", 26},
    {"DisconnectIndication", [](PUCHAR m) { CCapiMessageBuilder::disconnectIndication(m, 0x0201, 0x3490); },
     "0E 00 00 00 04 82 00 00 01 02 00 00 90 34"},
    {"InfoIndicationUnits", [](PUCHAR m) { CCapiMessageBuilder::infoIndication(m, 0x0201, 10, 500); },
     "13 00 00 00 08 82 00 00 01 02 00 00 00 40 04 0A 00 00 00"},
    {"InfoIndicationCurrency", [](PUCHAR m) { CCapiMessageBuilder::infoIndication(m, 0x0201, 0, 500); },
     "13 00 00 00 08 82 00 00 01 02 00 00 01 40 04 F4 01 00 00"},
    {"ConnectB3Indication", [](PUCHAR m) { CCapiMessageBuilder::connectB3Indication(m, 0x010201); },
     "0D 00 00 00 82 82 00 00 01 02 01 00 00"},
    {"ConnectB3ActiveIndication", [](PUCHAR m) { CCapiMessageBuilder::connectB3ActiveIndication(m, 0x010201); },
     "0D 00 00 00 83 82 00 00 01 02 01 00 00"},
    {"DisconnectB3Indication", [](PUCHAR m) { CCapiMessageBuilder::disconnectB3Indication(m, 0x010201, 0x3301); },
     "0F 00 00 00 84 82 00 00 01 02 01 00 01 33 00"},
    {"DataB3Indication",
     [](PUCHAR m) {
       CCapiMessageBuilder::dataB3Indication(m, 0x010201, reinterpret_cast<const VOID*>(0x1000), 300, 0xFFFF);
     },
     "1A 00 00 00 86 82 00 00 01 02 01 00 00 10 00 00 00 00 00 00 2C 01 FF FF 00 00"},
};

class CapiLayoutTest : public Dss1Test, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CapiLayoutTest, WritesTheLayoutAndNothingBehindIt)
{
  const LayoutCase& c = GetParam();
  std::vector<UCHAR> buffer(CAPI_MIN_MESSAGE_BUFFER, 0xEE);
  c.build(buffer.data());
  std::vector<UCHAR> expected = hex(c.bytes);
  // Stops the test before the comparisons below would read past the end of the buffer.
  ASSERT_LE(expected.size(), buffer.size());
  EXPECT_EQ(capiReadWord(buffer.data()), expected.size());
  EXPECT_EQ(toHex(buffer.data(), expected.size()), toHex(expected));
  // A request longer than its answer leaves its tail behind. The DATA_B3 request has 26 octets and
  // its confirmation 16, so octets 16 to 25 still hold request data and the check for EE starts at
  // 26.
  for (size_t i = std::max(expected.size(), c.requestLength); i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], 0xEE) << "octet " << i << " written behind the message";
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, CapiLayoutTest, ::testing::ValuesIn(g_layoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A call between two kvcapi lines: the SETUP one sends is the SETUP the other receives, so the called side's
// CONNECT_IND must carry the caller's numbers, subaddresses and compatibilities unchanged.
TEST_F(Dss1Test, CallerStructsArriveInTheConnectIndication)
{
  std::vector<UCHAR> request = fullConnectRequest();
  CDss1Message caller;
  caller.reset(1);
  ASSERT_TRUE(caller.buildFromCapi(request.data(), 5));

  // Leaves out the octet ahead of the frame and copies the rest into a block of its exact size,
  // just as the called side would receive it.
  ReceivedFrame frame(std::vector<UCHAR>(caller.frame() + 1, caller.frame() + caller.frameLength()));
  CDss1Message called;
  called.parse(frame.data(), frame.length());
  called.scan();
  std::vector<UCHAR> indication(1024, 0);
  ASSERT_TRUE(called.buildCapiMessage(indication.data(), 1024, CapiConnectInd));

  // The two messages have different layouts, since the request holds a B protocol struct that the
  // indication lacks. Parameters are therefore looked up by name and not by offset.
  CMessageCracker requestReader(request.data());
  CMessageCracker indicationReader(indication.data());
  // The B protocol and the additional info are left out because the SETUP carries no element for
  // them.
  const CAPI_PARAMETER carried[] = {CapiCalledPartyNumber,      CapiCallingPartyNumber, CapiCalledPartySubaddress,
                                    CapiCallingPartySubaddress, CapiBearerCapability,   CapiLowLayerCompatibility,
                                    CapiHighLayerCompatibility};
  for (CAPI_PARAMETER parameter : carried) {
    CCapiStruct sent = requestReader.getParameter(parameter);
    CCapiStruct received = indicationReader.getParameter(parameter);
    // A parameter that could not be found or read ends the test here, before its contents are
    // used.
    ASSERT_FALSE(received.isBad()) << parameter;
    EXPECT_EQ(toHex(received.contents(), received.length), toHex(sent.contents(), sent.length)) << parameter;
  }
  // Offset 12 is the CIP, behind the 8-octet header and the PLCI. The SETUP transports no CIP, so
  // the called side has to derive the 2 from the bearer capability.
  EXPECT_EQ(capiReadWord(indication.data() + 12), 2) << "88 90 is offered as unrestricted digital data";
}

TEST_F(Dss1Test, ConnectedNumberArrivesInTheConnectActiveIndication)
{
  // Reject value 0 accepts the call, so the coder builds a CONNECT. The first struct, the B
  // protocol, stays empty, and the next three become elements 4C, 4D and 7C.
  std::vector<UCHAR> response = MessageBuilder(ApplId, CapiConnectResp, 10)
                                    .u32(0x0501)
                                    .u16(0)
                                    .empty()
                                    .structure({0x01, 0x80, '7', '7'})
                                    .structure({0x80, '9'})
                                    .structure({0x88, 0x90})
                                    .empty()
                                    .build();
  CDss1Message answering;
  ASSERT_TRUE(answering.buildFromCapi(response.data(), 0x85));

  ReceivedFrame frame(std::vector<UCHAR>(answering.frame() + 1, answering.frame() + answering.frameLength()));
  CDss1Message calling;
  calling.parse(frame.data(), frame.length());
  calling.scan();
  std::vector<UCHAR> indication(64, 0);
  ASSERT_TRUE(calling.buildConnectActiveIndication(indication.data(), 64, 0x0201));
  // Compares from the first struct to the end given by the message's own length, here 23 - 12 = 11
  // octets. A struct too many or too few changes that length and fails the test. Unlike
  // ConnectActiveIndicationFromConnect, this case also fills the connected subaddress.
  EXPECT_EQ(toHex(indication.data() + 12, capiReadWord(indication.data()) - 12), "04 01 80 37 37 02 80 39 02 88 90");
}

} // namespace
