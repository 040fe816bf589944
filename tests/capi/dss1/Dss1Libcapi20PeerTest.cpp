// libcapi20's CAPI 2.0 message coder as an independent reader and writer: every message kvcapi builds must
// decode and re-encode to the same octets, and requests that libcapi20 encodes must translate as ours do.
#include <capiutils.h>

#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"
#include "Dss1TestSupport.h"

using namespace kvtest;

namespace {

// A message buffer as large as a block's.
typedef std::vector<UCHAR> Buffer;

// Decodes the message into libcapi20's command structure and encodes it again from there. A
// message that libcapi20 cannot decode gives an empty buffer, which the caller's comparison then
// shows as empty text against the built octets.
Buffer reencoded(const Buffer& message)
{
  _cmsg cmsg;
  memset(&cmsg, 0, sizeof(cmsg));
  // libcapi20 wants a writable message and leaves the structure parameters as pointers into it, so
  // this copy has to live until capi_cmsg2message() has read them.
  Buffer in(message);
  if (capi_message2cmsg(&cmsg, in.data()) != 0) {
    return {};
  }
  Buffer out(2048, 0);
  capi_cmsg2message(&cmsg, out.data());
  out.resize(capiReadWord(out.data()));
  return out;
}

// Cuts a work buffer to the total length in the message's first word. The round trip compares
// whole buffers, so the unused zeros behind the message have to go.
Buffer trimmed(Buffer buffer)
{
  buffer.resize(capiReadWord(buffer.data()));
  return buffer;
}

// Writes just the header and address of a request. The total length stays 0, so the builder that
// turns the buffer into a confirmation must write it; otherwise trimmed() leaves nothing.
Buffer request(USHORT commandWord, ULONG address)
{
  Buffer m(1024, 0);
  capiWriteWord(m.data() + 2, 4);
  capiWriteWord(m.data() + 4, commandWord);
  capiWriteWord(m.data() + 6, 0x2345);
  capiWriteDword(m.data() + 8, address);
  return m;
}

// Takes a SETUP through parse(), scan() and buildCapiMessage() as a received call would go. The
// elements are read in place, so the frame must stay alive until the indication is built.
Buffer connectIndicationFrom(const char* setup)
{
  ReceivedFrame frame(hex(setup));
  CDss1Message message;
  message.parse(frame.data(), frame.length());
  message.scan();
  Buffer m(1024, 0);
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_TRUE(message.buildCapiMessage(m.data(), static_cast<ULONG>(m.size()), CapiConnectInd));
  // The manager gives the indication its PLCI and the application its ID before it leaves.
  capiWriteDword(m.data() + 8, (message.callReferenceValue() << 8) | 1);
  capiWriteWord(m.data() + 2, 1);
  return trimmed(m);
}

// Runs a builder on a zeroed buffer. The plain function pointer accepts only lambdas without
// captures, so each case writes its values into its lambda.
Buffer indication(void (*build)(PUCHAR message))
{
  Buffer m(1024, 0);
  build(m.data());
  return trimmed(m);
}

// The address belongs to the request and the id to the confirmation, and they can differ:
// CONNECT_REQ goes to controller 1 and is confirmed with PLCI 0x0201, CONNECT_B3_REQ goes to PLCI
// 0x0201 and is confirmed with NCCI 0x010201.
Buffer confirmed(USHORT commandWord, ULONG address, ULONG id, USHORT info)
{
  Buffer m = request(commandWord, address);
  CCapiMessageBuilder::confirmation(m.data(), id, info);
  return trimmed(m);
}

struct BuiltCase {
  const char* name;
  // A function instead of a finished buffer, so that the message is built inside the running test,
  // with its fixture set up and its failures counted for that case.
  Buffer (*build)();
};

const BuiltCase g_builtCases[] = {
    {"ConnectConfirmation", [] { return confirmed(CapiConnectReq, 1, 0x0201, 0); }},
    {"AlertConfirmation", [] { return confirmed(CapiAlertReq, 0x0201, 0x0201, 0x2001); }},
    {"DisconnectConfirmation", [] { return confirmed(CapiDisconnectReq, 0x0201, 0x0201, 0); }},
    {"InfoConfirmation", [] { return confirmed(CapiInfoReq, 0x0201, 0x0201, 0x1102); }},
    {"ListenConfirmation", [] { return confirmed(CapiListenReq, 1, 1, 0); }},
    {"SelectBProtocolConfirmation", [] { return confirmed(CapiSelectBProtocolReq, 0x0201, 0x0201, 0x3001); }},
    {"ConnectB3Confirmation", [] { return confirmed(CapiConnectB3Req, 0x0201, 0x010201, 0); }},
    {"DisconnectB3Confirmation", [] { return confirmed(CapiDisconnectB3Req, 0x010201, 0x010201, 0); }},
    {"FacilityConfirmation",
     [] {
       Buffer m = request(CapiFacilityReq, 1);
       CCapiMessageBuilder::facilityConfirmation(m.data(), 1, 0x1102);
       return trimmed(m);
     }},
    {"DataB3Confirmation",
     [] {
       Buffer m = request(CapiDataB3Req, 0x010201);
       // DATA_B3_CONF carries the request's data handle, so the handle is put in before the
       // builder turns the same buffer into the confirmation.
       capiWriteWord(m.data() + CAPI_DATA_B3_HANDLE, 0x1234);
       CCapiMessageBuilder::dataB3Confirmation(m.data(), 0);
       return trimmed(m);
     }},
    {"DisconnectIndication",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::disconnectIndication(m, 0x0201, 0x3490); }); }},
    {"InfoIndicationUnits",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::infoIndication(m, 0x0201, 10, 0); }); }},
    {"InfoIndicationCurrency",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::infoIndication(m, 0x0201, 0, 250); }); }},
    {"ConnectB3Indication",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::connectB3Indication(m, 0x010201); }); }},
    {"ConnectB3ActiveIndication",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::connectB3ActiveIndication(m, 0x010201); }); }},
    {"DisconnectB3Indication",
     [] { return indication([](PUCHAR m) { CCapiMessageBuilder::disconnectB3Indication(m, 0x010201, 0x3301); }); }},
    {"ConnectIndicationSpeech",
     [] {
       return connectIndicationFrom("08 01 05 05 04 03 80 90 A3 18 01 8A 6C 06 01 80 34 37 31 31 70 04 81 31 32 33");
     }},
    {"ConnectIndicationEverything",
     [] {
       return connectIndicationFrom(
           "08 01 7F 05 04 02 88 90 18 01 89 6C 02 01 80 6D 02 80 37 70 02 81 31 71 02 80 36 7C 02 88 90 7D 02 91 81");
     }},
    {"ConnectIndicationBare", [] { return connectIndicationFrom("08 01 03 05"); }},
    {"ConnectActiveIndication",
     [] {
       ReceivedFrame frame(hex("08 01 82 07 18 01 89 4C 04 01 80 33 34 4D 02 80 35 7C 02 88 90"));
       CDss1Message message;
       message.parse(frame.data(), frame.length());
       message.scan();
       Buffer m(1024, 0);
       // This builder is given the PLCI, so nothing is written into the header afterwards, unlike
       // in connectIndicationFrom().
       EXPECT_TRUE(message.buildConnectActiveIndication(m.data(), static_cast<ULONG>(m.size()), 0x0201));
       return trimmed(m);
     }},
};

class Libcapi20BuiltTest : public Dss1Test, public ::testing::WithParamInterface<BuiltCase> {};

TEST_P(Libcapi20BuiltTest, DecodesAndReencodesToTheSameOctets)
{
  Buffer built = GetParam().build();
  // Eight octets are the fixed CAPI header. A builder that wrote no length gives an empty buffer,
  // and reencoded() must not read a header from that.
  ASSERT_GE(built.size(), 8u);
  EXPECT_EQ(toHex(reencoded(built)), toHex(built));
}

INSTANTIATE_TEST_SUITE_P(Messages, Libcapi20BuiltTest, ::testing::ValuesIn(g_builtCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dss1Test, Libcapi20ReadsTheConnectIndicationsParameters)
{
  // The call reference 05 becomes PLCI 0x0501 in the helper. The buffer has to outlive the checks,
  // since the decoded parameters point into it.
  Buffer built = connectIndicationFrom("08 01 05 05 04 03 80 90 A3 18 01 8A 6C 06 01 80 34 37 31 31 70 04 81 31 32 33");
  _cmsg cmsg;
  memset(&cmsg, 0, sizeof(cmsg));
  ASSERT_EQ(capi_message2cmsg(&cmsg, built.data()), 0u);
  EXPECT_EQ(cmsg.Command, CAPI_CONNECT);
  EXPECT_EQ(cmsg.Subcommand, CAPI_IND);
  EXPECT_EQ(cmsg.adr.adrPLCI, 0x0501u);
  EXPECT_EQ(cmsg.CIPValue, 1);
  ASSERT_NE(cmsg.CalledPartyNumber, nullptr);
  // A CAPI structure starts with its length octet, so the count is one more than the contents: 5
  // for the four octets 81 31 32 33.
  EXPECT_EQ(toHex(cmsg.CalledPartyNumber, 5), "04 81 31 32 33");
  ASSERT_NE(cmsg.CallingPartyNumber, nullptr);
  EXPECT_EQ(toHex(cmsg.CallingPartyNumber, 7), "06 01 80 34 37 31 31");
  ASSERT_NE(cmsg.BC, nullptr);
  EXPECT_EQ(toHex(cmsg.BC, 4), "03 80 90 A3");
}

// Requests encoded by libcapi20, translated by the coder.
Buffer encoded(_cmsg& cmsg)
{
  Buffer out(1024, 0);
  capi_cmsg2message(&cmsg, out.data());
  return out;
}

TEST_F(Dss1Test, SetupFromALibcapi20ConnectRequest)
{
  _cmsg cmsg;
  unsigned char called[] = {4, 0x81, '5', '5', '5'};
  unsigned char calling[] = {4, 0x01, 0x80, '4', '2'};
  unsigned char callingSub[] = {2, 0x00, '9'};
  unsigned char bc[] = {2, 0x88, 0x90};
  unsigned char hlc[] = {2, 0x91, 0x81};
  // This call clears the whole structure, so it comes before the fields are set. The parameters
  // are kept as pointers, and the arrays above must live until encoded() copies them.
  capi_cmsg_header(&cmsg, 1, CAPI_CONNECT, CAPI_REQ, 3, 1);
  cmsg.CIPValue = 2;
  cmsg.CalledPartyNumber = called;
  cmsg.CallingPartyNumber = calling;
  cmsg.CallingPartySubaddress = callingSub;
  cmsg.BC = bc;
  cmsg.HLC = hlc;
  // CAPI_COMPOSE makes libcapi20 encode the B protocol from the fields below; with the default it
  // would write an empty structure and ignore them.
  cmsg.BProtocol = CAPI_COMPOSE;
  cmsg.B1protocol = 1;
  cmsg.B2protocol = 1;
  cmsg.B3protocol = 0;
  Buffer capi = encoded(cmsg);

  CDss1Message message;
  ASSERT_TRUE(message.buildFromCapi(capi.data(), 2));
  // The comparison skips the one octet left free in front of the frame. The elements come out in
  // ascending order of identifier, and the calling subaddress 00 39 leaves as 80 39, with the
  // extension bit set.
  EXPECT_EQ(toHex(message.frame() + 1, message.frameLength() - 1),
            "08 01 02 05 04 02 88 90 6C 04 01 80 34 32 6D 02 80 39 70 04 81 35 35 35 7D 02 91 81");
}

TEST_F(Dss1Test, ConnectAndDisconnectFromLibcapi20ConnectResponses)
{
  _cmsg cmsg;
  unsigned char connected[] = {3, 0x01, 0x80, '7'};
  capi_cmsg_header(&cmsg, 1, CAPI_CONNECT, CAPI_RESP, 3, 0x0501);
  // Reject 0 accepts the call and gives CONNECT (07) with the connected number as element 4C.
  cmsg.Reject = 0;
  cmsg.ConnectedNumber = connected;
  Buffer accept = encoded(cmsg);
  CDss1Message message;
  ASSERT_TRUE(message.buildFromCapi(accept.data(), 0x85));
  EXPECT_EQ(toHex(message.frame() + 1, message.frameLength() - 1), "08 01 85 07 4C 03 01 80 37");

  capi_cmsg_header(&cmsg, 1, CAPI_CONNECT, CAPI_RESP, 4, 0x0501);
  // Reject 3 gives DISCONNECT (45) with cause 91, which is 17, user busy, with the extension bit
  // set. The header call has cleared the connected number, and the reused message object must not
  // bring back the CONNECT's element either.
  cmsg.Reject = 3;
  Buffer busy = encoded(cmsg);
  ASSERT_TRUE(message.buildFromCapi(busy.data(), 0x85));
  EXPECT_EQ(toHex(message.frame() + 1, message.frameLength() - 1), "08 01 85 45 08 02 81 91");
}

} // namespace
