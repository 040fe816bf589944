// The tracer's lines as a reader of the debugger output sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "CCapiTracer.h"
#include "MessageBuilder.h"
#include "TraceCapture.h"

using kvtest::MessageBuilder;

namespace {

// Spelled out here and not taken from the tracer; the last test checks that
// CCapiTracer::indentText is the same eight blanks.
const std::string Indent = "        ";

// Application 1, message number 42: the prefix "[ 1:   42] ".
MessageBuilder message(USHORT command)
{
  return MessageBuilder(1, command, 42);
}

// Each test gets a new tracer, so switches such as dumpMessage or traceDataB3 that one test sets
// do not reach the next. The captured lines, in contrast, are shared by the whole program and have
// to be cleared. With dbPrint as the output function, the tracer's lines end up in that capture,
// where flags 0 marks a hex-dump line and other flags a text line.
class TracerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    kvtest::clearTraceLines();
    m_tracer.setOutputFunction(dbPrint);
  }

  ULONG decode(const std::vector<UCHAR>& bytes)
  {
    // The argument is often a temporary, so the bytes are kept in the fixture while the tracer
    // works on them. The captured lines are not cleared here: several calls in one test add up in
    // order.
    m_message = bytes;
    return m_tracer.decodeMessage(m_message.data());
  }

  // The lines written through the output function, without the hex-dump lines.
  static std::vector<std::string> lines()
  {
    std::vector<std::string> texts;
    for (const kvtest::TraceLine& line : kvtest::traceLines()) {
      // Error lines pass this filter too, so an unexpected one makes a comparison with the
      // expected lines fail.
      if (line.flags != 0) {
        texts.push_back(line.text);
      }
    }
    return texts;
  }

  // The counterpart of lines(): together the two cover the whole capture, but the order between
  // text and dump lines is lost. Tests that depend on that order read traceLines() directly.
  static std::vector<std::string> dumpLines()
  {
    std::vector<std::string> texts;
    for (const kvtest::TraceLine& line : kvtest::traceLines()) {
      if (line.flags == 0) {
        texts.push_back(line.text);
      }
    }
    return texts;
  }

  std::vector<UCHAR> m_message;
  CCapiTracer m_tracer;
};

struct HeadlineCase {
  const char* name;
  std::vector<UCHAR> message;
  // May be empty together with a result of 1, as in the manufacturer rows: such a command is
  // known, but nothing is written for it.
  std::vector<std::string> lines;
  // 1 for a command the tracer knows, 0 for one it reports as unknown.
  ULONG result;
  // An unknown command is dumped whole, 16 bytes a line: the SELECT_B_PROTOCOL_REQ has 8 + 4 + 10
  // = 22 bytes and takes two lines, its confirmation has 14 and takes one.
  size_t dumpLines;
};

void PrintTo(const HeadlineCase& c, std::ostream* os)
{
  *os << c.name;
}

const ULONG Plci = 0x101;
// The low word of an NCCI is the PLCI it belongs to, here 101h, and the high word numbers the
// connection on it.
const ULONG Ncci = 0x10101;

// One row per command, with further rows where the output depends on a field. For example, a
// disconnect reason of 0 gives the headline alone while 3490h adds a line with its text, and an
// information number of 8001h adds a line while 8007h does not.
std::vector<HeadlineCase> headlineCases()
{
  // Values are mostly printed in hexadecimal, so CIP 12 shows as C and 29 as 1D; the first has a
  // name in the table, the second lies past its end. The nine zero bytes in those rows are the
  // nine empty structures of a CONNECT_REQ. In ListenReq the mask 205h has bits 0, 2 and 9 set,
  // one for each of the three info lines. In ConnectRespReject a structure follows the reject
  // word, yet a nonzero reject leaves only the headline.
  return {
      {"AlertReq", message(CapiAlertReq).u32(Plci).empty().build(), {"[ 1:   42] AlertRequest plci      101"}, 1, 0},
      {"ConnectReq",
       message(CapiConnectReq)
           .u32(1)
           .u16(1)
           .text({0x81}, "123")
           .text({0x01, 0x80}, "4711")
           .text({0x80}, "5")
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .empty()
           .build(),
       {"[ 1:   42] connectRequest controller 1, profile 1 <speech>", Indent + "  called party number <123>",
        Indent + "  calling party number <4711> type 1", Indent + "  called party subaddress <5>"},
       1,
       0},
      {"ConnectReqCip12",
       message(CapiConnectReq).u32(1).u16(12).bytes(std::vector<UCHAR>(9, 0)).build(),
       {"[ 1:   42] connectRequest controller 1, profile C <reserved>"},
       1,
       0},
      {"ConnectReqCip29",
       message(CapiConnectReq).u32(1).u16(29).bytes(std::vector<UCHAR>(9, 0)).build(),
       {"[ 1:   42] connectRequest controller 1, profile 1D <unknown>"},
       1,
       0},
      {"DisconnectReq",
       message(CapiDisconnectReq).u32(Plci).empty().build(),
       {"[ 1:   42] disconnectRequest plci 00000101"},
       1,
       0},
      {"ListenReq",
       message(CapiListenReq).u32(1).u32(0x205).u32(0x1FFF03FF).u32(0).empty().empty().build(),
       {"[ 1:   42] listenRequest ctrl. 1 info 00000205h  cip 1FFF03FFh", Indent + " info cause",
        Indent + " info display", Indent + " info DATA_B3/inband info ...  "},
       1,
       0},
      {"InfoReqWithNumber",
       message(CapiInfoReq).u32(Plci).text({0x81}, "0301").empty().build(),
       {"[ 1:   42] InfoRequest id 00000101, no <0301>"},
       1,
       0},
      {"InfoReqWithoutNumber",
       message(CapiInfoReq).u32(Plci).empty().empty().build(),
       {"[ 1:   42] InfoRequest id 00000101"},
       1,
       0},
      {"FacilityReqOtherSelector",
       message(CapiFacilityReq).u32(Plci).u16(4).empty().build(),
       {"[ 1:   42] FacilityRequest identifier 00000101 selector 4"},
       1,
       0},
      {"ConnectB3Req",
       message(CapiConnectB3Req).u32(Plci).empty().build(),
       {"[ 1:   42] connectB3Request plci 00000101, ncpi length 0"},
       1,
       0},
      {"DisconnectB3Req",
       message(CapiDisconnectB3Req).u32(Ncci).empty().build(),
       {"[ 1:   42] disconnectB3Request ncci 00010101, ncpi length 0"},
       1,
       0},
      {"DataB3Req",
       message(CapiDataB3Req).u32(Ncci).u64(0).u16(2048).u16(7).u16(0).build(),
       {"[ 1:   42] dataB3Request      ncci 00010101,no     7,len 2048,0"},
       1,
       0},
      {"ResetB3Req", message(CapiResetB3Req).u32(Ncci).empty().build(), {"[ 1:   42] resetB3Request 00010101"}, 1, 0},
      {"AlertConf",
       message(CapiAlertConf).u32(Plci).u16(0).build(),
       {"[ 1:   42] AlertConfirmation plci      101, info 0000h"},
       1,
       0},
      // The info table holds where an old example paired 0x3003 with the text of 0x3303.
      {"ConnectConfB3NotSupported",
       message(CapiConnectConf).u32(Plci).u16(0x3003).build(),
       {"[ 1:   42] connectConfirmation plci 00000101  info 3003 (B3 protocol not supported)"},
       1,
       0},
      {"ConnectConfLayer3Error",
       message(CapiConnectConf).u32(Plci).u16(0x3303).build(),
       {"[ 1:   42] connectConfirmation plci 00000101  info 3303 (Protocol error layer 3)"},
       1,
       0},
      {"ConnectConfInfoWithoutText",
       message(CapiConnectConf).u32(Plci).u16(0x3305).build(),
       {"[ 1:   42] connectConfirmation plci 00000101  info 3305 (No info)"},
       1,
       0},
      {"DisconnectConf",
       message(CapiDisconnectConf).u32(Plci).u16(0).build(),
       {"[ 1:   42] disconnectConfirmation plci 00000101  info 0000h (ok)"},
       1,
       0},
      {"ListenConf",
       message(CapiListenConf).u32(1).u16(0).build(),
       {"[ 1:   42] listenConfirmation ctrl. 1  0000h"},
       1,
       0},
      {"InfoConf",
       message(CapiInfoConf).u32(Plci).u16(0x2001).build(),
       {"[ 1:   42] InfoConfirmation info 2001"},
       1,
       0},
      {"FacilityConfDtmf",
       message(CapiFacilityConf).u32(Plci).u16(0).u16(1).structure({0, 0}).build(),
       {"[ 1:   42] FacilityConfirmation identifier 00000101,info 0 DTMF"},
       1,
       0},
      {"FacilityConfOtherSelector",
       message(CapiFacilityConf).u32(Plci).u16(0x300B).u16(4).empty().build(),
       {"[ 1:   42] FacilityConfirmation identifier 00000101,info 300B selector 4"},
       1,
       0},
      {"ConnectB3Conf",
       message(CapiConnectB3Conf).u32(Ncci).u16(0x2002).build(),
       {"[ 1:   42] connectB3Confirmation ncci 00010101, info 2002h (Illegal Controller / PLCI / NCCI)"},
       1,
       0},
      {"DisconnectB3Conf",
       message(CapiDisconnectB3Conf).u32(Ncci).u16(0).build(),
       {"[ 1:   42] disconnectB3Confirmation ncci 00010101, info 0000h (ok)"},
       1,
       0},
      {"DataB3Conf",
       message(CapiDataB3Conf).u32(Ncci).u16(7).u16(0x300C).build(),
       {"[ 1:   42] dataB3Confirmation ncci 00010101,no     7,info 300Ch"},
       1,
       0},
      {"ResetB3Conf",
       message(CapiResetB3Conf).u32(Ncci).u16(0).build(),
       {"[ 1:   42] resetB3Confirmation 00010101"},
       1,
       0},
      {"ConnectActiveInd",
       message(CapiConnectActiveInd).u32(Plci).text({0x01, 0x80}, "0301").text({0x80}, "9").empty().build(),
       {"[ 1:   42] connectActiveIndication plci 00000101", Indent + "  connected number <0301>",
        Indent + "  connected sub address <9>"},
       1,
       0},
      {"DisconnectIndWithoutReason",
       message(CapiDisconnectInd).u32(Plci).u16(0).build(),
       {"[ 1:   42] disconnectIndication plci 00000101  info 0000h"},
       1,
       0},
      {"DisconnectIndWithReason",
       message(CapiDisconnectInd).u32(Plci).u16(0x3490).build(),
       {"[ 1:   42] disconnectIndication plci 00000101  info 3490h", Indent + " <Normal call clearing>"},
       1,
       0},
      {"InfoIndAlerting",
       message(CapiInfoInd).u32(Plci).u16(0x8001).empty().build(),
       {"[ 1:   42] InfoIndication 00000101  number 8001", Indent + "  net alerting"},
       1,
       0},
      {"InfoIndOtherNetworkEvent",
       message(CapiInfoInd).u32(Plci).u16(0x8007).empty().build(),
       {"[ 1:   42] InfoIndication 00000101  number 8007"},
       1,
       0},
      {"InfoIndCharging",
       message(CapiInfoInd).u32(Plci).u16(0x4000).structure({5, 0, 0, 0}).build(),
       {"[ 1:   42] InfoIndication 00000101  number 4000"},
       1,
       0},
      {"InfoIndChannelIdentification",
       message(CapiInfoInd).u32(Plci).u16(0x0018).structure({0x89}).build(),
       {"[ 1:   42] InfoIndication 00000101  number 0018", "  " + Indent + "channel identification : 89"},
       1,
       0},
      {"InfoIndDisplay",
       message(CapiInfoInd).u32(Plci).u16(0x0028).text({}, "hi").build(),
       {"[ 1:   42] InfoIndication 00000101  number 0028", Indent + "  info display"},
       1,
       0},
      {"FacilityIndOtherSelector",
       message(CapiFacilityInd).u32(Plci).u16(4).empty().build(),
       {"[ 1:   42] FacilityIndication identifier 00000101 selector 4"},
       1,
       0},
      {"ConnectB3Ind",
       message(CapiConnectB3Ind).u32(Ncci).empty().build(),
       {"[ 1:   42] connectB3Indication ncci 00010101, npci length 0"},
       1,
       0},
      {"ConnectB3ActiveInd",
       message(CapiConnectB3ActiveInd).u32(Ncci).empty().build(),
       {"[ 1:   42] connectB3ActiveIndication ncci 00010101, ncpi length 0"},
       1,
       0},
      {"DisconnectB3Ind",
       message(CapiDisconnectB3Ind).u32(Ncci).u16(0x3301).empty().build(),
       {"[ 1:   42] disconnectB3Indication ncci 00010101, info 3301h, ncpi length 0"},
       1,
       0},
      {"DataB3Ind",
       message(CapiDataB3Ind).u32(Ncci).u64(0).u16(100).u16(3).u16(4).build(),
       {"[ 1:   42] dataB3Indication   ncci 00010101,no     3,len  100,4"},
       1,
       0},
      {"ResetB3Ind",
       message(CapiResetB3Ind).u32(Ncci).empty().build(),
       {"[ 1:   42] resetB3Indication 00010101"},
       1,
       0},
      {"ConnectB3T90ActiveInd",
       message(CapiConnectB3T90ActiveInd).u32(Ncci).empty().build(),
       {"[ 1:   42] connectB3T90ActiveIndication ncci 00010101, ncpi length 0"},
       1,
       0},
      {"ConnectRespReject",
       message(CapiConnectResp).u32(Plci).u16(1).text({0x01, 0x80}, "1").build(),
       {"[ 1:   42] connectResponse plci 00000101  reject 0001"},
       1,
       0},
      {"ConnectActiveResp",
       message(CapiConnectActiveResp).u32(Plci).build(),
       {"[ 1:   42] connectActiveResponse plci 00000101 "},
       1,
       0},
      {"DisconnectResp",
       message(CapiDisconnectResp).u32(Plci).build(),
       {"[ 1:   42] disconnectResponse plci 00000101"},
       1,
       0},
      {"InfoResp", message(CapiInfoResp).u32(Plci).build(), {"[ 1:   42] InfoResponse 00000101"}, 1, 0},
      {"FacilityRespOtherSelector",
       message(CapiFacilityResp).u32(Plci).u16(4).empty().build(),
       {"[ 1:   42] FacilityResponse identifier 00000101 selector 4"},
       1,
       0},
      {"ConnectB3Resp",
       message(CapiConnectB3Resp).u32(Ncci).u16(0).empty().build(),
       {"[ 1:   42] connectB3Response ncci 00010101,reject 0000h,ncpi length 0"},
       1,
       0},
      {"ConnectB3ActiveResp",
       message(CapiConnectB3ActiveResp).u32(Ncci).build(),
       {"[ 1:   42] connectB3ActiveResponse ncci 00010101 "},
       1,
       0},
      {"DisconnectB3Resp",
       message(CapiDisconnectB3Resp).u32(Ncci).build(),
       {"[ 1:   42] disconnectB3Response ncci 00010101"},
       1,
       0},
      {"DataB3Resp",
       message(CapiDataB3Resp).u32(Ncci).u16(7).build(),
       {"[ 1:   42] dataB3Response     ncci 00010101,no     7"},
       1,
       0},
      {"ResetB3Resp", message(CapiResetB3Resp).u32(Ncci).build(), {"[ 1:   42] resetB3Response 00010101"}, 1, 0},
      {"ConnectB3T90ActiveResp",
       message(CapiConnectB3T90ActiveResp).u32(Ncci).build(),
       {"[ 1:   42] ConnectB3T90ActiveResponse ncci 00010101"},
       1,
       0},
      {"ManufacturerReq", message(0x80FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"ManufacturerConf", message(0x81FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"ManufacturerInd", message(0x82FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"ManufacturerResp", message(0x83FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"ManufacturerC0", message(0xC0FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"ManufacturerC1", message(0xC1FF).u32(1).u32(0x12345678).build(), {}, 1, 0},
      {"SelectBProtocolReq",
       message(CapiSelectBProtocolReq).u32(Plci).structure({1, 0, 1, 0, 0, 0, 0, 0, 0}).build(),
       {" unknown CAPI command 8041 "},
       0,
       2},
      {"SelectBProtocolConf",
       message(CapiSelectBProtocolConf).u32(Plci).u16(0).build(),
       {" unknown CAPI command 8141 "},
       0,
       1},
      {"UnknownSubcommand", message(0x8402).u32(Plci).build(), {" unknown CAPI command 8402 "}, 0, 1},
  };
}

class Headlines : public TracerTest, public ::testing::WithParamInterface<HeadlineCase> {};

TEST_P(Headlines, WriteTheLinesOfTheirRow)
{
  const HeadlineCase& c = GetParam();
  // Decoding comes first, since the checks after it look at the lines it leaves in the capture.
  EXPECT_EQ(decode(c.message), c.result);
  EXPECT_EQ(lines(), c.lines);
  EXPECT_EQ(dumpLines().size(), c.dumpLines);
  for (const kvtest::TraceLine& line : kvtest::traceLines()) {
    // Apart from dump lines only dbInfo may occur, so no row may cause an error line, not even one
    // with an unknown command.
    EXPECT_TRUE(line.flags == 0 || line.flags == dbInfo) << line.text;
  }
}

// Every row again with the message cut short at each length, in a buffer just as long: the tracer must read
// nothing past the total length (the sanitizer build sees any such read) and still write its headline.
TEST_P(Headlines, ReadNothingBeyondATruncatedMessage)
{
  const HeadlineCase& c = GetParam();
  // The shortest cut still has the whole header, so the command can be read at each length and the
  // result must equal that of the uncut message. The last pass is the full message itself.
  for (size_t length = CAPI_MESSAGE_HEADER_SIZE; length <= c.message.size(); length++) {
    std::vector<UCHAR> cut(c.message.begin(), c.message.begin() + length);
    // The total length is rewritten to match the cut, low byte first. Otherwise the message would
    // claim bytes that the buffer does not have, and the tracer could not know where to stop.
    cut[0] = (UCHAR)length;
    cut[1] = (UCHAR)(length >> 8);
    // SetUp runs once per row and not once per length, so the lines of the previous cut have to be
    // removed here. Otherwise they would satisfy the check below.
    kvtest::clearTraceLines();
    EXPECT_EQ(decode(cut), c.result);
    // Only the presence of a line is required, since its text depends on which fields were cut
    // off. Rows that expect no lines at all are left out.
    if (!c.lines.empty()) {
      EXPECT_FALSE(lines().empty());
    }
  }
}

// One instantiation serves both tests of the suite: a new row is checked for its exact lines and
// for each truncated length.
INSTANTIATE_TEST_SUITE_P(Rows, Headlines, ::testing::ValuesIn(headlineCases()),
                         [](const ::testing::TestParamInfo<HeadlineCase>& info) { return info.param.name; });

TEST_F(TracerTest, ConnectIndShowsEveryParameter)
{
  // The same application and message number as message() uses, so the usual prefix applies.
  std::vector<UCHAR> connectInd = kvtest::connectIndWithEveryParameter(1, 42);
  EXPECT_EQ(decode(connectInd), 1u);
  // The lines follow the order of the parameters in the message. Hex lines are indented by ten
  // blanks, the others by eight or more. BC, LLC and HLC are shown without their length byte, but
  // the parts of the additional info with it: the keypad facility's two characters *1 appear as 02
  // 2A 31. The B-channel info is decoded instead, from the bytes 01 00 to the number 1. CIP 16 and
  // number type 21h are printed in hexadecimal.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ 1:   42] connectIndication plci 00000101  cip 10h",
                         Indent + "  <telephony>",
                         Indent + "  called party number <0301>",
                         Indent + "  calling party number <0815> type 21",
                         Indent + "  called party subaddress <12>",
                         Indent + "  calling party subaddress <34>",
                         "  " + Indent + "bc: 80 90 A3",
                         "  " + Indent + "llc: 88 90",
                         "  " + Indent + "hlc: 91 81",
                         Indent + " B-Channel info 1",
                         "  " + Indent + "key pad facility: 02 2A 31",
                         "  " + Indent + "user to user : 04 04 75 75 69",
                         "  " + Indent + "facility data array: 03 91 A1 05",
                     }));
}

struct BProtocolCase {
  const char* name;
  // Three little-endian words for B1, B2 and B3, followed by one configuration structure for each
  // of them. The test adds the length byte in front.
  std::vector<UCHAR> bProtocol; // contents
  std::vector<std::string> lines;
};

void PrintTo(const BProtocolCase& c, std::ostream* os)
{
  *os << c.name;
}

class BProtocolLines : public TracerTest, public ::testing::WithParamInterface<BProtocolCase> {};

TEST_P(BProtocolLines, OfAnAcceptingConnectResp)
{
  const BProtocolCase& c = GetParam();
  // A reject value of 0 accepts the call, and only then does the tracer go on to the B protocol.
  // The four empty structures complete the message and add no lines.
  decode(message(CapiConnectResp).u32(Plci).u16(0).structure(c.bProtocol).empty().empty().empty().empty().build());
  // The headline is the same for all rows, so a row lists only the lines after it.
  std::vector<std::string> expected = {"[ 1:   42] connectResponse plci 00000101  reject 0000"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(lines(), expected);
}

// In V110Configuration the words are 2, 1 and 0, and the B1 configuration has 8 bytes: 80 25 is
// 2580h, the rate 9600, then 8 bits per character, parity 0 and 1 stop bit. In the message this
// configuration comes after all three words, but its lines are printed directly below the B1 line.
// With an empty configuration those four lines are left out and the names stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, BProtocolLines,
    ::testing::Values(BProtocolCase{"ModemB3",
                                    {1, 0, 1, 0, 7, 0, 0, 0, 0},
                                    {Indent + "  B1 protocol <64k bit transparent>",
                                     Indent + "  B2 protocol <transparent>",
                                     Indent + "  B3 protocol <modem (add. info in NCPI ..)>"}},
                      BProtocolCase{"UnknownB3",
                                    {0, 0, 0, 0, 8, 0, 0, 0, 0},
                                    {Indent + "  B1 protocol <64k HDLC framing>",
                                     Indent + "  B2 protocol <ISO 7776/(X.75)>", Indent + "  B3 protocol <unknown>"}},
                      BProtocolCase{"V110Configuration",
                                    {2, 0, 1, 0, 0, 0, 8, 0x80, 0x25, 8, 0, 0, 0, 1, 0, 0, 0},
                                    {Indent + "  B1 protocol <V 110 asynchron>", Indent + "   baud rate          9600",
                                     Indent + "   bits per character 8", Indent + "   parity             0",
                                     Indent + "   stopbits           1", Indent + "  B2 protocol <transparent>",
                                     Indent + "  B3 protocol <transparent>"}},
                      BProtocolCase{"V110WithoutConfiguration",
                                    {2, 0, 1, 0, 0, 0, 0, 0, 0},
                                    {Indent + "  B1 protocol <V 110 asynchron>", Indent + "  B2 protocol <transparent>",
                                     Indent + "  B3 protocol <transparent>"}},
                      // A structure too short for all three words shows only what it holds.
                      BProtocolCase{"OnlyB1Word", {1, 0}, {Indent + "  B1 protocol <64k bit transparent>"}}),
    [](const ::testing::TestParamInfo<BProtocolCase>& info) { return info.param.name; });

TEST_F(TracerTest, NcpiOfLengthThreeShowsOnlyTheFlags)
{
  decode(message(CapiConnectB3Ind).u32(Ncci).structure({0x01, 0x02, 0x03}).build());
  // Three bytes hold just the flags and the two group and channel values. Nothing remains for an
  // address length byte, so no address, facility or user data lines may follow.
  EXPECT_EQ(lines(), (std::vector<std::string>{"[ 1:   42] connectB3Indication ncci 00010101, npci length 3",
                                               Indent + " flags=01 lg=02  lc=03"}));
}

TEST_F(TracerTest, NcpiShowsAddressesFacilityAndUserData)
{
  // Two remote digits 12, three local digits 345 (a pad nibble after them), a facility of 2 bytes and 3 bytes
  // of user data.
  decode(message(CapiConnectB3ActiveInd)
             .u32(Ncci)
             .structure({0x00, 0x01, 0x02, 0x32, 0x12, 0x34, 0x5F, 2, 0xAA, 0xBB, 'u', 'd', '!'})
             .build());
  // The byte 32h after the first three holds both address lengths: 3 local digits in the high half
  // and 2 remote ones in the low half. The digits follow two to a byte with the remote address
  // first, 12 and then 34 5F, while the output names the local address first. The facility takes
  // its length byte and 2 bytes, so of the 13 bytes 3 + 1 + 3 + 3 are used and 3 remain as user
  // data.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ 1:   42] connectB3ActiveIndication ncci 00010101, ncpi length 13",
                         Indent + " flags=00 lg=01  lc=02",
                         Indent + " local  address <345>",
                         Indent + " remote address <12>",
                         Indent + " facility length 2",
                         Indent + "facility: AA BB",
                         Indent + " user data length 3",
                     }));
  // User data goes out as a hex dump and not as a text line. The count is asserted because the
  // next check indexes the first dump line.
  ASSERT_EQ(dumpLines().size(), 1u);
  EXPECT_NE(dumpLines()[0].find("75 64 21"), std::string::npos) << dumpLines()[0];
}

TEST_F(TracerTest, NcpiWhoseFacilityOverrunsItShowsNoUserData)
{
  // The facility claims 200 bytes in an NCPI of 8: only what the NCPI holds is shown, and no user data.
  decode(message(CapiConnectB3Ind).u32(Ncci).structure({0, 0, 0, 0x00, 200, 1, 2, 3}).build());
  // The facility length is printed as claimed, 200, but the hex line ends with the three bytes
  // that are there. The rest after the facility would be 8 - 5 - 200, below zero; it has to come
  // out as 0 and not wrap around to a huge length.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ 1:   42] connectB3Indication ncci 00010101, npci length 8",
                         Indent + " flags=00 lg=00  lc=00",
                         Indent + " local  address <>",
                         Indent + " remote address <>",
                         Indent + " facility length 200",
                         Indent + "facility: 01 02 03",
                         Indent + " user data length 0",
                     }));
  EXPECT_TRUE(dumpLines().empty());
}

TEST_F(TracerTest, DisconnectB3NcpiShowsCauseAndDiagnostic)
{
  decode(message(CapiDisconnectB3Ind).u32(Ncci).u16(0).structure({0, 0, 0, 0x13, 0x07}).build());
  // For this message the NCPI is not read as flags and addresses: its fourth and fifth bytes are
  // the cause and the diagnostic, both printed in hexadecimal.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ 1:   42] disconnectB3Indication ncci 00010101, info 0000h, ncpi length 5",
                         Indent + "cause 13 diag 07",
                     }));
}

TEST_F(TracerTest, MessageTooShortForItsNcpiIsABadCoding)
{
  // A CONNECT_B3_RESP carries its NCPI at 14, so it needs at least 15 bytes; the byte behind the message is not
  // read.
  decode(message(CapiConnectB3Resp).u32(Ncci).u16(0).u8(4).totalLength(14).build());
  // The buffer holds 15 bytes but the message claims 14, and the last byte is a 4. A tracer that
  // read it would print an NCPI length of 4, so the 0 in both lines shows that it stopped at the
  // total length. The headline is still written before the error.
  std::vector<kvtest::TraceLine> all = kvtest::traceLines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "[ 1:   42] connectB3Response ncci 00010101,reject 0000h,ncpi length 0");
  EXPECT_EQ(all[1].text, "bad NCPI coding for ncpi length 0 and message length 14, expected 15");
  EXPECT_EQ(all[1].flags, dbError);
}

TEST_F(TracerTest, LongDataB3ReqDumpsOnlyTheLimit)
{
  // The message carries only the address of this block, so the block has to outlive the decode
  // call.
  std::vector<UCHAR> data(2048, 0x5A);
  // The payload of a DATA_B3_REQ is dumped only when this switch is on; the DataB3Req row above
  // leaves it alone and gets no dump lines.
  m_tracer.dumpDataB3Request = 1;
  decode(message(CapiDataB3Req).u32(Ncci).u64((ULONGLONG)(ULONG_PTR)data.data()).u16(2048).u16(1).u16(0).build());
  EXPECT_EQ(lines(), std::vector<std::string>{"[ 1:   42] dataB3Request      ncci 00010101,no     1,len 2048,0"});
  // All 2048 bytes would take 128 lines of 16. The headline still reports the full length, since
  // the limit applies only to the dump.
  EXPECT_EQ(dumpLines().size(), 1u);
}

TEST_F(TracerTest, DataB3IsSilentWhenDataB3TracingIsOff)
{
  // Turning DATA_B3 tracing off also suppresses the message dump requested on the next line. The
  // result stays 1, because the command is known even though nothing is written.
  m_tracer.traceDataB3 = 0;
  m_tracer.dumpMessage = 1;
  EXPECT_EQ(decode(message(CapiDataB3Ind).u32(Ncci).u64(0).u16(1).u16(1).u16(0).build()), 1u);
  EXPECT_TRUE(kvtest::traceLines().empty());
}

TEST_F(TracerTest, MessageDumpComesBeforeTheHeadline)
{
  m_tracer.dumpMessage = 1;
  decode(message(CapiConnectConf).u32(Plci).u16(0).build());
  std::vector<kvtest::TraceLine> all = kvtest::traceLines();
  // The message has 14 bytes and fits on one dump line, so dump and headline make exactly two
  // lines. The raw capture is used because the order between them is the point here.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].flags, 0u);
  EXPECT_EQ(all[1].text, "[ 1:   42] connectConfirmation plci 00000101  info 0000 (ok)");
}

TEST_F(TracerTest, PrefixCarriesApplicationAndMessageNumber)
{
  decode(MessageBuilder(12, CapiInfoResp, 65535).u32(Plci).build());
  // The application number is padded to two places and the message number to five, both decimal.
  // These values fill their fields completely, so no blanks remain.
  EXPECT_EQ(lines(), std::vector<std::string>{"[12:65535] InfoResponse 00000101"});
}

TEST_F(TracerTest, DtmfLines)
{
  // Send digits: function 3, tone and gap durations, then a digits structure of 100 characters.
  std::vector<UCHAR> parameter(7 + 100, '7');
  // These seven bytes replace the first seven of the parameter: function 3, the durations 40 and
  // 50 as words, and 100 as the length byte of the digits structure. The 100 characters after them
  // stay '7'.
  const UCHAR head[] = {3, 0, 40, 0, 50, 0, 100};
  std::copy(std::begin(head), std::end(head), parameter.begin());
  decode(message(CapiFacilityReq).u32(Plci).u16(1).structure(parameter).build());
  decode(message(CapiFacilityReq).u32(Plci).u16(1).structure({1, 0}).build());
  decode(message(CapiFacilityReq).u32(Plci).u16(1).structure({2, 0}).build());
  // Function 9 is not one of the DTMF functions that have a text, and it writes no line: five
  // messages are decoded here, but only four lines are expected.
  decode(message(CapiFacilityReq).u32(Plci).u16(1).structure({9, 0}).build());
  decode(message(CapiFacilityInd).u32(Plci).u16(1).structure(std::vector<UCHAR>(40, '#')).build());
  // The two limits differ: a request shows 23 of its 100 digits, an indication 31 of its 40.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                // The digits are cut to the line's digit buffers.
                "[ 1:   42] FacilityRequest identifier 101, DTMF send digit <" + std::string(23, '7') + ">, 40 50",
                "[ 1:   42] FacilityRequest identifier 101, DTMF start listen",
                "[ 1:   42] FacilityRequest identifier 101, DTMF stop listen",
                "[ 1:   42] FacilityIndication identifier 101, DTMF <" + std::string(31, '#') + ">",
            }));
}

TEST_F(TracerTest, DtmfDigitsNeverComeFromBeyondTheirStructure)
{
  // The digits structure claims 50 bytes, the facility parameter ends after 3 of them.
  decode(message(CapiFacilityReq).u32(Plci).u16(1).structure({3, 0, 40, 0, 50, 0, 50, '1', '2', '3'}).u8('9').build());
  // The '9' lies inside the message but behind the facility parameter. If the digits were bounded
  // only by the message, it would appear as a fourth digit.
  EXPECT_EQ(lines(),
            std::vector<std::string>{"[ 1:   42] FacilityRequest identifier 101, DTMF send digit <123>, 40 50"});
}

TEST_F(TracerTest, SupplementaryServiceLines)
{
  // Each parameter starts with the function as a word. In the confirmation a nested structure of 6
  // bytes follows, with a word for the supplementary info and a 32-bit mask of services: 85h has
  // bits 0, 2 and 7 set, which gives the three service lines. In the indication the nested word 34
  // 12 is the reason 1234h. Function 15 is one past the last named service and is printed as F
  // with the unknown text.
  decode(message(CapiFacilityReq).u32(Plci).u16(3).structure({2, 0, 0}).build());
  decode(message(CapiFacilityConf).u32(Plci).u16(0).u16(3).structure({0, 0, 6, 0, 0, 0x85, 0, 0, 0}).build());
  decode(message(CapiFacilityInd).u32(Plci).u16(3).structure({4, 0, 2, 0x34, 0x12}).build());
  decode(message(CapiFacilityResp).u32(Plci).u16(3).structure({15, 0, 0}).build());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ 1:   42] FacilityRequest identifier 101, (2 Hold)",
                         "[ 1:   42] FacilityConfirmation identifier 101, (0 getSupportedServices), info 0, suppInfo 0",
                         Indent + " hold & retrieve",
                         Indent + " ECT supported",
                         Indent + " CCBS ",
                         "[ 1:   42] FacilityIndication identifier 101, (4 Suspend), reason 1234",
                         "[ 1:   42] FacilityResponse identifier 101, (F unknown supp function)",
                     }));
}

TEST_F(TracerTest, HexLineStopsAtTheLineLimit)
{
  std::vector<UCHAR> llc(200, 0x11);
  decode(message(CapiConnectActiveInd).u32(Plci).empty().empty().structure(llc).build());
  std::vector<std::string> written = lines();
  // The headline and the LLC line; the long structure must not be spread over further lines.
  ASSERT_EQ(written.size(), 2u);
  std::string start = "  " + Indent + "llc:";
  // Each byte takes a blank and two hex digits, and only whole bytes are written. The label has 14
  // characters, so (256 - 14) / 3 = 80 of the 200 bytes fit and the line is 254 long; one more
  // would make it 257.
  EXPECT_EQ(written[1].size(), start.size() + 3 * ((256 - start.size()) / 3));
}

// Message bytes are arguments of a "%s" format, never a format of their own.
std::vector<std::string> g_formats;

// Stands in for the output function and keeps only the format, dropping the arguments. Message
// text can therefore reach g_formats only if it was passed as the format itself. The list is
// global because a plain function pointer cannot carry any state.
void recordFormat(ULONG flags, const char* format, ...)
{
  (void)flags;
  g_formats.push_back(format);
}

TEST_F(TracerTest, MessageTextIsNeverAFormat)
{
  // The list outlives a single run of the test, so it is emptied before it is compared as a whole.
  g_formats.clear();
  m_message = message(CapiInfoReq).u32(Plci).text({0x81}, "%s%n%x").empty().build();
  EXPECT_EQ(m_tracer.traceMessage(m_message.data(), recordFormat), 1u);
  m_message = message(CapiConnectActiveInd).u32(Plci).empty().empty().structure({'%', 'n'}).build();
  // No output function is passed here, yet the formats of this message are recorded too: the one
  // given to traceMessage above stays in effect for later calls.
  m_tracer.decodeMessage(m_message.data());
  // The first entry comes from the INFO_REQ, whose line is composed beforehand and printed through
  // "%s". The other two are the headline and the hex line of the CONNECT_ACTIVE_IND.
  EXPECT_EQ(g_formats, (std::vector<std::string>{"%s", "%sconnectActiveIndication plci %08lX", "%s"}));
  EXPECT_TRUE(kvtest::traceLines().empty());

  // Switches back to the capture, to show that the percent signs of the number also come out
  // unchanged in the finished line.
  m_tracer.setOutputFunction(dbPrint);
  m_message = message(CapiInfoReq).u32(Plci).text({0x81}, "%s%n%x").empty().build();
  m_tracer.decodeMessage(m_message.data());
  EXPECT_EQ(lines(), std::vector<std::string>{"[ 1:   42] InfoRequest id 00000101, no <%s%n%x>"});
}

TEST_F(TracerTest, NullOutputFunctionSelectsTheModulesTracePrinter)
{
  m_message = message(CapiInfoResp).u32(Plci).build();
  // A null function is an allowed argument and not an error; the line must still arrive in the
  // capture.
  m_tracer.traceMessage(m_message.data(), NULL);
  EXPECT_EQ(lines(), std::vector<std::string>{"[ 1:   42] InfoResponse 00000101"});
}

// The text functions are static, so no tracer and no fixture are needed. For several tables the
// test pairs the last valid value with the next one: B1 protocol 9 has a name and 10 is unknown,
// likewise 12 and 13 for B2, 14 and 15 for the services, and E007h and E008h for the info values.
// Whoever extends a table has to move its pair along.
TEST(CapiTexts, TablesEndWithTheirUnknownText)
{
  EXPECT_STREQ(CCapiTracer::capiInfoText(0x34FF), "Interworking, unspecified");
  // Gaps inside the range count as unknown as well: 3480h has no text although higher values such
  // as 3490h have one.
  EXPECT_STREQ(CCapiTracer::capiInfoText(0x3480), "No info");
  EXPECT_STREQ(CCapiTracer::capiInfoText(0x1103),
               "The message could not be accepted because of a queue full condition !! The error code does not imply "
               "that CAPI cannot receive messages directed to another controller, PLCI or NCCI");
  EXPECT_STREQ(CCapiTracer::capiInfoText(0xE007), "Illegal mode");
  EXPECT_STREQ(CCapiTracer::capiInfoText(0xE008), "No info");
  EXPECT_STREQ(CCapiTracer::cipName(28), "video telephony second connection");
  EXPECT_STREQ(CCapiTracer::b1ProtocolName(9), "modem, sync, HDLC framing");
  EXPECT_STREQ(CCapiTracer::b1ProtocolName(10), "unknown");
  EXPECT_STREQ(CCapiTracer::b2ProtocolName(12), "LAPD with SAPI selection");
  EXPECT_STREQ(CCapiTracer::b2ProtocolName(13), "unknown");
  EXPECT_STREQ(CCapiTracer::suppServiceName(14), "MCID");
  EXPECT_STREQ(CCapiTracer::suppServiceName(15), "unknown supp function");
  EXPECT_STREQ(CCapiTracer::indentText, "        ");
}

} // namespace
