// The reader against messages that libcapi20's encoder built: where the peer puts a parameter is where the reader
// must find it, byte for byte, and every parameter the peer's message does not carry is the empty structure.
#include <gtest/gtest.h>

#include <capiutils.h>

#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CMessageCracker.h"
#include "TraceCapture.h"

namespace {

// Distinct contents for every parameter, so that a parameter read from the wrong place shows.
UCHAR g_calledNumber[] = {5, 0x81, '1', '2', '3', '4'};
// Byte 0 is the length of what follows. The top bit of 0x01 is clear, so 0x80 is a second octet
// before the digits, while 0x81 in the called number stands alone. The string test expects "4711"
// and "1234", without these octets.
UCHAR g_callingNumber[] = {6, 0x01, 0x80, '4', '7', '1', '1'};
UCHAR g_calledSubaddress[] = {3, 0x80, '5', '6'};
UCHAR g_callingSubaddress[] = {4, 0xA0, '7', '8', '9'};
UCHAR g_bc[] = {3, 0x80, 0x90, 0xA3};
UCHAR g_llc[] = {2, 0x88, 0x90};
UCHAR g_hlc[] = {2, 0x91, 0x81};
UCHAR g_b1Configuration[] = {8, 0x80, 0x25, 8, 0, 0, 0, 1, 0};
UCHAR g_b2Configuration[] = {4, 3, 1, 7, 7};
UCHAR g_b3Configuration[] = {1, 0x33};
UCHAR g_bChannelInfo[] = {2, 0x01, 0x00};
UCHAR g_keypad[] = {2, '*', '7'};
UCHAR g_userUserData[] = {4, 0x04, 'u', 'u', 'i'};
UCHAR g_facilityData[] = {3, 0x91, 0xA1, 0x05};
UCHAR g_connectedNumber[] = {6, 0x01, 0x80, '9', '8', '7', '6'};
UCHAR g_connectedSubaddress[] = {3, 0x80, 'C', 'S'};
// 300 bytes of contents, so that its length needs the escape.
const UCHAR* longLlc()
{
  // The table keeps this pointer both in a case's expected map and, through fillConnect, in the
  // message to encode. The static keeps the bytes alive until the program ends and gives both uses
  // the same address.
  static const std::vector<UCHAR> llc = [] {
    std::vector<UCHAR> bytes(3 + 300);
    bytes[0] = 0xFF;
    // 300 is 0x012C, so the low byte 0x2C goes first and 0x01 after it.
    bytes[1] = 300 & 0xFF;
    bytes[2] = 300 >> 8;
    for (size_t i = 3; i < bytes.size(); i++) {
      // The cast wraps every 256 bytes, but neighbouring bytes always differ, so contents read one
      // byte too early or too late do not compare equal.
      bytes[i] = (UCHAR)i;
    }
    return bytes;
  }();
  return llc.data();
}

// The parameter test asks for each of these in every case, so a parameter left out of this list
// goes unchecked even if a case expects it.
const std::vector<CAPI_PARAMETER> g_allParameters = {
    CapiCalledPartyNumber, CapiCallingPartyNumber, CapiCalledPartySubaddress, CapiCallingPartySubaddress,
    CapiBProtocol,         CapiBearerCapability,   CapiLowLayerCompatibility, CapiHighLayerCompatibility,
    CapiAdditionalInfo,    CapiConnectedNumber,    CapiConnectedSubaddress,   CapiBChannelInfo,
    CapiKeypadFacility,    CapiUserUserData,       CapiFacilityDataArray,
};

// What a parameter must be: the peer's structure (length byte first; 0xFF-escaped when long), or composed by the
// peer from parts (B protocol, additional info), which are checked part by part.
struct Expected {
  // Borrowed, so it must point at data that outlives the tests, such as the arrays above or
  // longLlc().
  const UCHAR* peerStruct = nullptr;
  // When this is set, the contents are not compared with one array. The parameter must still be
  // present and end inside the message. It also covers parameters that a case leaves at their
  // defaults.
  bool composed = false;
};

// nullptr marks a composed parameter; with additionalInfo the composed additional info and its four parts.
std::map<CAPI_PARAMETER, Expected> withFields(std::initializer_list<std::pair<CAPI_PARAMETER, const UCHAR*>> fields,
                                              bool additionalInfo = false)
{
  // A parameter without an entry counts as one the message does not carry, which is a different
  // expectation from an entry with nullptr.
  std::map<CAPI_PARAMETER, Expected> expected;
  for (const auto& field : fields) {
    expected[field.first] = field.second == nullptr ? Expected{nullptr, true} : Expected{field.second, false};
  }
  if (additionalInfo) {
    expected[CapiAdditionalInfo] = Expected{nullptr, true};
    expected[CapiBChannelInfo] = Expected{g_bChannelInfo, false};
    expected[CapiKeypadFacility] = Expected{g_keypad, false};
    expected[CapiUserUserData] = Expected{g_userUserData, false};
    expected[CapiFacilityDataArray] = Expected{g_facilityData, false};
  }
  return expected;
}

// The three words are compared with m_cmsg later, but the configurations are compared with the
// global arrays. A case that sets other configurations therefore needs a change in
// expectPeersBProtocol too.
void setBProtocol(_cmsg* cmsg)
{
  cmsg->BProtocol = CAPI_COMPOSE;
  cmsg->B1protocol = 2;
  cmsg->B2protocol = 1;
  cmsg->B3protocol = 0;
  cmsg->B1configuration = g_b1Configuration;
  cmsg->B2configuration = g_b2Configuration;
  cmsg->B3configuration = g_b3Configuration;
}

void setAdditionalInfo(_cmsg* cmsg)
{
  cmsg->AdditionalInfo = CAPI_COMPOSE;
  cmsg->BChannelinformation = g_bChannelInfo;
  cmsg->Keypadfacility = g_keypad;
  cmsg->Useruserdata = g_userUserData;
  cmsg->Facilitydataarray = g_facilityData;
}

void setNumbers(_cmsg* cmsg)
{
  cmsg->CalledPartyNumber = g_calledNumber;
  cmsg->CallingPartyNumber = g_callingNumber;
  cmsg->CalledPartySubaddress = g_calledSubaddress;
  cmsg->CallingPartySubaddress = g_callingSubaddress;
}

struct PeerCase {
  const char* name;
  UCHAR command;
  UCHAR subcommand;
  // Runs in SetUp after the header and the defaults are set and before encoding, so it needs to
  // set only what its case changes.
  std::function<void(_cmsg*)> fill;
  std::map<CAPI_PARAMETER, Expected> expected;
};

// A CONNECT_REQ or CONNECT_IND carrying every parameter; the LLC is the caller's.
void fillConnect(_cmsg* m, const UCHAR* llc)
{
  setNumbers(m);
  m->BC = g_bc;
  // The field takes a pointer to mutable bytes, hence the cast. In the long case the bytes belong
  // to a const vector, so nothing may write through it.
  m->LLC = const_cast<UCHAR*>(llc);
  m->HLC = g_hlc;
  setAdditionalInfo(m);
}

std::map<CAPI_PARAMETER, Expected> connectFields(const UCHAR* llc, bool withBProtocol)
{
  std::map<CAPI_PARAMETER, Expected> fields = withFields({{CapiCalledPartyNumber, g_calledNumber},
                                                          {CapiCallingPartyNumber, g_callingNumber},
                                                          {CapiCalledPartySubaddress, g_calledSubaddress},
                                                          {CapiCallingPartySubaddress, g_callingSubaddress},
                                                          {CapiBearerCapability, g_bc},
                                                          {CapiLowLayerCompatibility, llc},
                                                          {CapiHighLayerCompatibility, g_hlc}},
                                                         true);
  // CONNECT_IND has no B protocol. Without the entry the test demands the empty structure for it
  // there.
  if (withBProtocol) {
    fields[CapiBProtocol] = Expected{nullptr, true};
  }
  return fields;
}

std::vector<PeerCase> peerCases()
{
  return {
      {"ConnectReq", 0x02, 0x80,
       [](_cmsg* m) {
         m->CIPValue = 1;
         setBProtocol(m);
         fillConnect(m, g_llc);
       },
       connectFields(g_llc, true)},
      {"ConnectReqWithLongLlc", 0x02, 0x80,
       [](_cmsg* m) {
         // The long LLC takes 3 + 300 = 303 bytes where g_llc takes 3, so the HLC and the
         // additional info behind it lie 300 bytes further on. A reader that took 0xFF for a plain
         // length would miss them.
         setBProtocol(m);
         fillConnect(m, longLlc());
       },
       connectFields(longLlc(), true)},
      {"ConnectReqDefaults", 0x02, 0x80, [](_cmsg* m) { m->CalledPartyNumber = g_calledNumber; },
       withFields({{CapiCalledPartyNumber, g_calledNumber},
                   {CapiCallingPartyNumber, nullptr},
                   {CapiCalledPartySubaddress, nullptr},
                   {CapiCallingPartySubaddress, nullptr},
                   {CapiBProtocol, nullptr},
                   {CapiBearerCapability, nullptr},
                   {CapiLowLayerCompatibility, nullptr},
                   {CapiHighLayerCompatibility, nullptr},
                   {CapiAdditionalInfo, nullptr}})},
      {"ConnectInd", 0x02, 0x82,
       [](_cmsg* m) {
         m->CIPValue = 16;
         fillConnect(m, g_llc);
       },
       connectFields(g_llc, false)},
      {"ConnectResp", 0x02, 0x83,
       [](_cmsg* m) {
         m->Reject = 0;
         setBProtocol(m);
         m->ConnectedNumber = g_connectedNumber;
         m->ConnectedSubaddress = g_connectedSubaddress;
         m->LLC = g_llc;
         setAdditionalInfo(m);
       },
       withFields({{CapiBProtocol, nullptr},
                   {CapiConnectedNumber, g_connectedNumber},
                   {CapiConnectedSubaddress, g_connectedSubaddress},
                   {CapiLowLayerCompatibility, g_llc}},
                  true)},
      {"ConnectActiveInd", 0x03, 0x82,
       [](_cmsg* m) {
         m->ConnectedNumber = g_connectedNumber;
         m->ConnectedSubaddress = g_connectedSubaddress;
         m->LLC = g_llc;
       },
       withFields({{CapiConnectedNumber, g_connectedNumber},
                   {CapiConnectedSubaddress, g_connectedSubaddress},
                   {CapiLowLayerCompatibility, g_llc}})},
      {"ListenReq", 0x05, 0x80,
       [](_cmsg* m) {
         m->InfoMask = 0x3FF;
         m->CIPmask = 0x1FFF0003;
         m->CIPmask2 = 0;
         m->CallingPartyNumber = g_callingNumber;
         m->CallingPartySubaddress = g_callingSubaddress;
       },
       withFields({{CapiCallingPartyNumber, g_callingNumber}, {CapiCallingPartySubaddress, g_callingSubaddress}})},
      {"InfoReq", 0x08, 0x80,
       [](_cmsg* m) {
         m->CalledPartyNumber = g_calledNumber;
         setAdditionalInfo(m);
       },
       withFields({{CapiCalledPartyNumber, g_calledNumber}}, true)},
      {"AlertReq", 0x01, 0x80, [](_cmsg* m) { setAdditionalInfo(m); }, withFields({}, true)},
      {"DisconnectReq", 0x04, 0x80, [](_cmsg* m) { setAdditionalInfo(m); }, withFields({}, true)},
      {"SelectBProtocolReq", 0x41, 0x80, [](_cmsg* m) { setBProtocol(m); }, withFields({{CapiBProtocol, nullptr}})},
      {"DisconnectIndCarriesNone", 0x04, 0x82, [](_cmsg* m) { m->Reason = 0x3490; }, {}},
      {"ConnectConfCarriesNone", 0x02, 0x81, [](_cmsg* m) { m->Info = 0; }, {}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PeerCase. Without it, failures would show the raw bytes of the case.
void PrintTo(const PeerCase& c, std::ostream* os)
{
  *os << c.name;
}

ULONG peerStructLength(const UCHAR* peerStruct)
{
  // The first byte of longLlc() is 0xFF, so the length is 0x2C | 0x01 << 8 = 300. For g_bc it is
  // the first byte itself, 3.
  return peerStruct[0] == 0xFF ? (ULONG)(peerStruct[1] | peerStruct[2] << 8) : peerStruct[0];
}

const UCHAR* peerStructContents(const UCHAR* peerStruct)
{
  return peerStruct + (peerStruct[0] == 0xFF ? 3 : 1);
}

std::vector<UCHAR> contentsOf(const CCapiStruct& found)
{
  return std::vector<UCHAR>(found.contents(), found.contents() + found.length);
}

class LibCapi20Peer : public ::testing::TestWithParam<PeerCase> {
protected:
  void SetUp() override
  {
    kvtest::clearTraceLines();
    const PeerCase& c = GetParam();
    // Pointers and numbers that a case does not fill stay null or zero.
    memset(&m_cmsg, 0, sizeof(m_cmsg));
    capi_cmsg_header(&m_cmsg, 3, c.command, c.subcommand, 77, 0x101);
    // Both defaults must be set before fill runs. Set after it, they would undo the CAPI_COMPOSE
    // of setBProtocol and setAdditionalInfo.
    m_cmsg.AdditionalInfo = CAPI_DEFAULT;
    m_cmsg.BProtocol = CAPI_DEFAULT;
    c.fill(&m_cmsg);
    // The encoder is not told the buffer's size, so 2048 must exceed the longest case, the one
    // with the 303-byte LLC. The filler 0xEE makes bytes taken from behind the message differ from
    // the expected ones.
    m_message.assign(2048, 0xEE);
    // A fatal failure here keeps the test body from running on a message that was not built.
    ASSERT_EQ(capi_cmsg2message(&m_cmsg, m_message.data()), 0u);
    // The tests compare found positions with addresses in m_message, so the vector must not be
    // resized or reassigned after this.
    m_cracker.setMessage(m_message.data());
  }

  // The three words of the B protocol and its configurations, structures of their own after the words.
  void expectPeersBProtocol(const CCapiStruct& bProtocol)
  {
    if (m_cmsg.BProtocol == CAPI_DEFAULT) {
      // A default B protocol is still in the message, as a structure of length zero. The caller
      // has already checked that it is not the empty structure of an absent parameter.
      EXPECT_EQ(bProtocol.length, 0u);
      return;
    }
    // Three words take 6 bytes and three configurations at least one length byte each, 9 in all.
    // The check must precede the reads below.
    ASSERT_GE(bProtocol.length, 9u);
    const UCHAR* words = bProtocol.contents();
    EXPECT_EQ(words[0] | words[1] << 8, m_cmsg.B1protocol);
    EXPECT_EQ(words[2] | words[3] << 8, m_cmsg.B2protocol);
    EXPECT_EQ(words[4] | words[5] << 8, m_cmsg.B3protocol);
    // Moving the position by 6 puts it on the last byte of the words, where a length byte would
    // be, so the contents start at the first configuration. The length shrinks by the same 6.
    CCapiStruct afterWords = {bProtocol.position + 6, bProtocol.length - 6};
    const UCHAR* configurations[] = {g_b1Configuration, g_b2Configuration, g_b3Configuration};
    for (ULONG i = 0; i < 3; i++) {
      // Inner structures are counted from 1, the array from 0.
      CCapiStruct configuration = m_cracker.getInnerStructure(afterWords, i + 1);
      ASSERT_FALSE(configuration.isBad());
      EXPECT_EQ(contentsOf(configuration),
                std::vector<UCHAR>(configurations[i] + 1, configurations[i] + 1 + configurations[i][0]));
    }
  }

  _cmsg m_cmsg;
  std::vector<UCHAR> m_message;
  CMessageCracker m_cracker;
};

TEST_P(LibCapi20Peer, EveryParameterLiesWhereThePeerPutIt)
{
  const PeerCase& c = GetParam();
  for (CAPI_PARAMETER parameter : g_allParameters) {
    SCOPED_TRACE(::testing::Message() << "parameter " << (int)parameter);
    CCapiStruct found = m_cracker.getParameter(parameter);
    ASSERT_FALSE(found.isBad());
    ULONG total = m_message[0] | m_message[1] << 8;
    auto place = c.expected.find(parameter);
    // The position tells an absent parameter from one that is present with length zero. A length
    // check alone would accept either.
    if (place == c.expected.end()) {
      EXPECT_EQ(found.position, CMessageCracker::emptyStructure);
      continue;
    }
    ASSERT_NE(found.position, CMessageCracker::emptyStructure);
    ASSERT_GT(found.position, m_message.data());
    // Equality is allowed because the last parameter may end exactly where the message does.
    EXPECT_LE(found.contents() + found.length, m_message.data() + total);
    if (place->second.composed) {
      // Composed additional info gets no check of its contents here. Its four parts have entries
      // of their own and are compared in their turns of the loop.
      if (parameter == CapiBProtocol) {
        expectPeersBProtocol(found);
      }
    } else {
      const UCHAR* peer = place->second.peerStruct;
      EXPECT_EQ(found.length, peerStructLength(peer));
      EXPECT_EQ(contentsOf(found),
                std::vector<UCHAR>(peerStructContents(peer), peerStructContents(peer) + peerStructLength(peer)));
    }
  }
  // SetUp cleared the captured lines, so any line here was traced while this case was being set up
  // or read.
  EXPECT_TRUE(kvtest::traceLines().empty());
}

TEST_P(LibCapi20Peer, StringGettersGiveThePeersDigits)
{
  const PeerCase& c = GetParam();
  char text[128];
  auto has = [&](CAPI_PARAMETER parameter) {
    auto place = c.expected.find(parameter);
    // A parameter sent with its default has an entry but no digits. In ConnectReqDefaults the
    // calling number is such a one, and its getter must give "".
    return place != c.expected.end() && !place->second.composed;
  };
  EXPECT_STREQ(m_cracker.getCalledPartyNumberString(text, sizeof(text)), has(CapiCalledPartyNumber) ? "1234" : "");
  EXPECT_STREQ(m_cracker.getCallingPartyNumberString(text, sizeof(text)), has(CapiCallingPartyNumber) ? "4711" : "");
  EXPECT_STREQ(m_cracker.getCalledPartySubaddressString(text, sizeof(text)),
               has(CapiCalledPartySubaddress) ? "56" : "");
  EXPECT_STREQ(m_cracker.getCallingPartySubaddressString(text, sizeof(text)),
               has(CapiCallingPartySubaddress) ? "789" : "");
  EXPECT_STREQ(m_cracker.getConnectedNumberString(text, sizeof(text)), has(CapiConnectedNumber) ? "9876" : "");
  EXPECT_STREQ(m_cracker.getConnectedSubaddressString(text, sizeof(text)), has(CapiConnectedSubaddress) ? "CS" : "");
  UCHAR userData[64];
  m_cracker.getUserUserData(userData, sizeof(userData));
  if (has(CapiUserUserData)) {
    // The getter puts the length byte first, so 5 bytes are compared: the 4 and the four bytes it
    // counts.
    EXPECT_EQ(std::vector<UCHAR>(userData, userData + 5), std::vector<UCHAR>(g_userUserData, g_userUserData + 5));
  } else {
    EXPECT_EQ(userData[0], 0);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, LibCapi20Peer, ::testing::ValuesIn(peerCases()),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

} // namespace
