// The reader on hand-built messages: the walk's bounds, the string getters and their cuts, the fixed places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMessageCracker.h"
#include "MessageBuilder.h"
#include "TraceCapture.h"

using kvtest::MessageBuilder;

namespace {

// The captured trace lines live outside the fixture and would carry over from one test to the
// next, so SetUp empties them before each test and the counts below see only what that test
// caused.
class CrackerTest : public ::testing::Test {
protected:
  void SetUp() override { kvtest::clearTraceLines(); }

  // Keeps the message alive and points the reader at it; the vector is exactly as long as the message says.
  CMessageCracker& crack(const std::vector<UCHAR>& message)
  {
    // The copy has to come before setMessage: the argument is often a temporary, and the
    // assignment may move the vector's storage. Positions obtained from an earlier crack() must
    // not be used afterwards.
    m_message = message;
    m_cracker.setMessage(m_message.data());
    return m_cracker;
  }

  // Only meaningful for positions inside m_message. The shared empty structure lies elsewhere, so
  // the tests compare its address directly.
  ULONG offsetOf(const UCHAR* position) const { return (ULONG)(position - m_message.data()); }

  std::vector<std::string> errorLines() const
  {
    std::vector<std::string> lines;
    for (const kvtest::TraceLine& line : kvtest::traceLines()) {
      // An exact comparison, not a bit test: a line whose flags combine dbError with something
      // else would not be collected.
      if (line.flags == dbError) {
        lines.push_back(line.text);
      }
    }
    return lines;
  }

  size_t dumpLineCount() const
  {
    size_t count = 0;
    for (const kvtest::TraceLine& line : kvtest::traceLines()) {
      // Hex-dump lines are the ones written with flags 0; the comparison adds 1 for each of them.
      count += line.flags == 0;
    }
    return count;
  }

  std::vector<UCHAR> m_message;
  CMessageCracker m_cracker;
};

// A CONNECT_IND up to its structures: PLCI and CIP.
MessageBuilder connectInd()
{
  // The header takes 8 bytes, the PLCI 4 and the CIP 2, so the first structure a test appends
  // starts at offset 14. The expected offsets below count from there.
  return MessageBuilder(1, CapiConnectInd, 5).u32(0x101).u16(1);
}

// CONNECT_REQ whose nine structures are all empty but for the additional info, 4 bytes of parts.
MessageBuilder connectReqUpToAdditionalInfo()
{
  MessageBuilder builder(1, CapiConnectReq, 5);
  builder.u32(1).u16(2);
  // The eight empty structures occupy offsets 14 to 21, which puts the additional info that the
  // caller appends at 22.
  for (int i = 0; i < 8; i++) {
    builder.empty();
  }
  return builder;
}

struct WalkCase {
  const char* name;
  std::vector<UCHAR> message;
  CAPI_PARAMETER parameter;
  int offset; // of the result; -1: bad
  // Compared only for rows with a valid offset; in a bad row the length that was reached appears
  // in errorLine instead.
  ULONG length;
  const char* errorLine; // nullptr: none
};

// GoogleTest picks this overload up by argument type, so a failing row is reported by its name and
// not as a dump of its bytes.
void PrintTo(const WalkCase& c, std::ostream* os)
{
  *os << c.name;
}

std::vector<UCHAR> longContents(size_t n)
{
  std::vector<UCHAR> contents(n);
  for (size_t i = 0; i < n; i++) {
    contents[i] = (UCHAR)(i * 7);
  }
  return contents;
}

std::vector<WalkCase> walkCases()
{
  std::vector<UCHAR> exactEnd = connectReqUpToAdditionalInfo().structure({0, 0, 0, 0}).build();
  std::vector<UCHAR> onePast = exactEnd;
  // The buffer keeps its 27 bytes while the message claims 26, so the 4 content bytes at 23 to 26
  // end one past the total length. Patching the low byte alone is enough because the size is below
  // 256.
  onePast[0] = (UCHAR)(exactEnd.size() - 1);
  // The message ends at 16 bytes: the 0xFF at 14 calls for two length bytes, but only the one at
  // 15 is there.
  std::vector<UCHAR> truncatedEscape = connectInd().u8(0xFF).u8(0x10).build();
  // The index in an error line counts the structures still to be skipped, not the position
  // reached. In SkippedStructureRunsPast the fourth structure is wanted and the first one already
  // fails, which gives index 3. In LengthByteBeyondTheMessage the first structure is skipped
  // properly and the next length byte would be at 18, the total length, which gives index 0.
  return {
      {"LastStructureEndsAtTheTotalLength", exactEnd, CapiAdditionalInfo, 22, 4, nullptr},
      {"LastStructureOneBytePastTheTotalLength", onePast, CapiAdditionalInfo, -1, 4,
       "! bad structure at index 0, current length 4"},
      {"EscapedStructureSkippedAsThreePlus272",
       connectInd().structure(longContents(272)).text({0x01, 0x80}, "4711").build(), CapiCallingPartyNumber,
       14 + 3 + 272, 6, nullptr},
      {"EscapedStructureReturnedAtTheLastLengthByte", connectInd().structure(longContents(272)).build(),
       CapiCalledPartyNumber, 16, 272, nullptr},
      {"EscapedLengthRunsOnePast", connectInd().structure(longContents(272)).totalLength(14 + 3 + 271).build(),
       CapiCalledPartyNumber, -1, 272, "! bad structure at index 0, current length 272"},
      {"TruncatedEscape", truncatedEscape, CapiCalledPartyNumber, -1, 0xFF,
       "! bad structure at index 0, current length 255"},
      {"LengthByteBeyondTheMessage", connectInd().text({0x81}, "12").build(), CapiCallingPartyNumber, -1, 0,
       "! bad structure at index 0, current length 0"},
      {"SkippedStructureRunsPast", connectInd().u8(9).u8(0x81).u8('1').build(), CapiCallingPartySubaddress, -1, 9,
       "! bad structure at index 3, current length 9"},
      {"HeaderOnlyMessage", MessageBuilder(1, CapiConnectReq, 5).build(), CapiCalledPartyNumber, -1, 0,
       "! bad structure at index 0, current length 0"},
      // At a fixed offset the byte is the length as it stands.
      {"FixedOffsetTakesEscapeByteAsLength",
       MessageBuilder(1, CapiSelectBProtocolReq, 5).u32(0x101).u8(0xFF).bytes(longContents(255)).build(), CapiBProtocol,
       12, 255, nullptr},
      {"FixedOffsetRunsPast",
       MessageBuilder(1, CapiSelectBProtocolReq, 5).u32(0x101).structure({1, 0}).totalLength(14).build(), CapiBProtocol,
       -1, 2, "! bad structure at index 0, current length 2"},
  };
}

class WalkBounds : public CrackerTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkBounds, ResultLiesInsideTheMessageOrIsBad)
{
  const WalkCase& c = GetParam();
  CCapiStruct found = crack(c.message).getParameter(c.parameter);
  if (c.offset < 0) {
    EXPECT_TRUE(found.isBad());
    // The whole message is dumped after the error line, 16 bytes a line.
    ULONG total = c.message[0] | c.message[1] << 8;
    // The dump follows the claimed total length, not the size of the vector:
    // EscapedLengthRunsOnePast holds 289 bytes but claims 288, which makes 18 lines and not 19.
    EXPECT_EQ(dumpLineCount(), (total + 15) / 16);
  } else {
    // Stops the test here on a bad result, since its position could not be turned into an offset.
    ASSERT_FALSE(found.isBad());
    // The position is that of the length byte, and for an escaped length that of its last byte:
    // with 0xFF at 14 and the two length bytes at 15 and 16, the result is 16. The contents
    // therefore start at position + 1 in both forms.
    EXPECT_EQ(offsetOf(found.position), (ULONG)c.offset);
    EXPECT_EQ(found.length, c.length);
    EXPECT_EQ(dumpLineCount(), 0u);
  }
  if (c.errorLine != nullptr) {
    EXPECT_EQ(errorLines(), std::vector<std::string>{c.errorLine});
  } else {
    EXPECT_TRUE(errorLines().empty());
  }
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WalkBounds, ::testing::ValuesIn(walkCases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST_F(CrackerTest, CallingNumberDigitsFollowTypeAndPresentation)
{
  CMessageCracker& cracker =
      crack(connectInd().empty().text({0x01, 0x80}, "4711").empty().empty().empty().empty().empty().empty().build());
  char text[32];
  EXPECT_STREQ(cracker.getCallingPartyNumberString(text, sizeof(text)), "4711");
  EXPECT_EQ(offsetOf(cracker.getCallingPartyNumber()), 15u);
  // The raw getter returns the structure with its length byte in front: 2 leading octets and 4
  // digits give 6. The string getter above has dropped those two octets.
  EXPECT_EQ(cracker.getCallingPartyNumber()[0], 6);
}

TEST_F(CrackerTest, EmptyOrShortNumbersGiveEmptyStrings)
{
  // Called number empty, calling number only its two leading octets, connected parameters not carried.
  CMessageCracker& cracker = crack(connectInd().empty().structure({0x01, 0x80}).structure({0x80}).empty().build());
  // The buffer is filled again before each call, so an empty result shows that the getter wrote
  // the terminator itself.
  char text[16] = "garbage";
  EXPECT_STREQ(cracker.getCalledPartyNumberString(text, sizeof(text)), "");
  strcpy(text, "garbage");
  EXPECT_STREQ(cracker.getCallingPartyNumberString(text, sizeof(text)), "");
  strcpy(text, "garbage");
  EXPECT_STREQ(cracker.getCalledPartySubaddressString(text, sizeof(text)), "");
  strcpy(text, "garbage");
  EXPECT_STREQ(cracker.getConnectedNumberString(text, sizeof(text)), "");
  // Neither an empty, a too short nor an absent parameter counts as an error.
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(CrackerTest, ConnectedNumberNeedsMoreThanTypeAndPresentation)
{
  char text[16];
  // Both calls write into the same text buffer, so the result is copied into a std::string before
  // it is returned.
  auto connectedNumber = [&](std::initializer_list<UCHAR> contents) {
    crack(MessageBuilder(1, CapiConnectActiveInd, 5).u32(0x101).structure(contents).empty().empty().build());
    return std::string(m_cracker.getConnectedNumberString(text, sizeof(text)));
  };
  EXPECT_EQ(connectedNumber({0x01, 0x80}), "");
  EXPECT_EQ(connectedNumber({0x01, 0x80, '5'}), "5");
}

TEST_F(CrackerTest, TooSmallBufferKeepsTheFirstDigits)
{
  CMessageCracker& cracker = crack(connectInd().text({0x81}, "123456").build());
  // Room for three digits and the terminator, so "123456" is cut to "123" and the cut is reported
  // once.
  char text[4];
  EXPECT_STREQ(cracker.getCalledPartyNumberString(text, sizeof(text)), "123");
  EXPECT_EQ(errorLines(), std::vector<std::string>{"! string buffer was too small"});
}

TEST_F(CrackerTest, ConnectedSubaddressGoesIntoTheCallersBuffer)
{
  CMessageCracker& cracker =
      crack(MessageBuilder(1, CapiConnectActiveInd, 5).u32(0x101).empty().text({0x80}, "77").empty().build());
  char first[8];
  char second[8];
  // EXPECT_EQ on char pointers compares addresses: the getter must return the very buffer it was
  // given. The first text is checked only after the second call, which would show a buffer shared
  // between calls.
  EXPECT_EQ(cracker.getConnectedSubaddressString(first, sizeof(first)), first);
  EXPECT_EQ(cracker.getConnectedSubaddressString(second, sizeof(second)), second);
  EXPECT_STREQ(first, "77");
  EXPECT_STREQ(second, "77");
}

TEST_F(CrackerTest, ListenReqNumbersFollowTheThreeMasks)
{
  CMessageCracker& cracker = crack(MessageBuilder(1, CapiListenReq, 5)
                                       .u32(1)
                                       .u32(0x3FF)
                                       .u32(0x1FFF03FF)
                                       .u32(0)
                                       .text({0x01, 0x80}, "99")
                                       .text({0x80}, "1")
                                       .build());
  // Header 8, controller 4 and three masks of 4 bytes each make 24. The number there takes a
  // length byte and 4 content bytes, so the subaddress follows at 29.
  EXPECT_EQ(offsetOf(cracker.getCallingPartyNumber()), 24u);
  EXPECT_EQ(offsetOf(cracker.getCallingPartySubaddress()), 29u);
  EXPECT_EQ(cracker.getCalledPartyNumber(), CMessageCracker::emptyStructure);
}

TEST_F(CrackerTest, ParametersAMessageDoesNotCarryAreTheSharedEmptyStructure)
{
  CMessageCracker& cracker =
      crack(connectInd().empty().empty().empty().empty().empty().empty().empty().empty().build());
  // These compare addresses, not contents: a parameter the command does not have yields the one
  // shared object, whose length byte is 0.
  EXPECT_EQ(cracker.getBProtocol(), CMessageCracker::emptyStructure);
  EXPECT_EQ(cracker.getConnectedNumber(), CMessageCracker::emptyStructure);
  EXPECT_EQ(CMessageCracker::emptyStructure[0], 0);
  // An empty additional info has no parts, not parts read from whatever follows it.
  EXPECT_EQ(offsetOf(cracker.getAdditionalInfo()), 21u);
  for (ULONG part = 1; part <= 4; part++) {
    EXPECT_EQ(cracker.getAdditionalInfoPart(part), CMessageCracker::emptyStructure);
  }
  // No message has been set on this reader, and the getter must still return the empty structure.
  CMessageCracker unset;
  EXPECT_EQ(unset.getCalledPartyNumber(), CMessageCracker::emptyStructure);
}

TEST_F(CrackerTest, AdditionalInfoPartMustLieInsideTheAdditionalInfo)
{
  // The additional info claims 3 bytes; its second part would reach one byte past it.
  CMessageCracker& cracker =
      crack(MessageBuilder(1, CapiAlertReq, 5).u32(0x101).bytes({3, 0, 2, '*'}).bytes({'1', 0, 0}).build());
  // The additional info starts at 12 and its 3 bytes end before 16. The second part has its length
  // byte 2 at 14 and would need 15 and 16. Byte 16 is still inside the message, so only the bound
  // of the enclosing structure can reject the part.
  EXPECT_EQ(cracker.getBChannelInfo()[0], 0);
  // A malformed part gives a null pointer, unlike an absent one, which gives the shared empty
  // structure.
  EXPECT_EQ(cracker.getKeypadFacility(), nullptr);
  EXPECT_EQ(errorLines(), std::vector<std::string>{"! bad structure at index 0, current length 2"});
}

struct UserDataCase {
  const char* name;
  std::vector<UCHAR> userData; // contents
  // The capacity handed to the getter, which has to hold the length byte as well as the contents.
  ULONG size;
  std::vector<UCHAR> copy; // what the caller's buffer holds, length byte first
  bool cut;
};

void PrintTo(const UserDataCase& c, std::ostream* os)
{
  *os << c.name;
}

class UserUserData : public CrackerTest, public ::testing::WithParamInterface<UserDataCase> {};

TEST_P(UserUserData, CopyStartsWithTheLengthItHolds)
{
  const UserDataCase& c = GetParam();
  // The additional info is laid out by hand. Its length is 4 plus the user data: one byte for each
  // of the three empty parts and one for the length byte of the user data.
  CMessageCracker& cracker = crack(MessageBuilder(1, CapiAlertReq, 5)
                                       .u32(0x101)
                                       .u8((UCHAR)(4 + c.userData.size()))
                                       .empty()
                                       .empty()
                                       .structure(c.userData)
                                       .empty()
                                       .build());
  // Four guard bytes follow the size the getter is told about, so a write just past it lands in
  // the vector and changes the 0xAA checked below.
  std::vector<UCHAR> buffer(c.size + 4, 0xAA);
  cracker.getUserUserData(buffer.data(), c.size);
  EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + c.copy.size()), c.copy);
  // Nothing beyond the size the caller gave.
  EXPECT_EQ(buffer[c.size], 0xAA);
  EXPECT_EQ(errorLines().size(), c.cut ? 1u : 0u);
  if (c.cut) {
    EXPECT_EQ(errorLines()[0], "! user data buffer too small");
  }
}

// In CutToTheBuffer 4 content bytes meet a buffer of 3: one byte goes to the length and two to
// contents, and the length is rewritten to 2 so that it matches what was copied. FitsExactly needs
// all of its 4 bytes and must not report a cut.
INSTANTIATE_TEST_SUITE_P(Cases, UserUserData,
                         ::testing::Values(UserDataCase{"Fits", {4, 'a', 'b'}, 8, {3, 4, 'a', 'b'}, false},
                                           UserDataCase{"FitsExactly", {4, 'a', 'b'}, 4, {3, 4, 'a', 'b'}, false},
                                           UserDataCase{"CutToTheBuffer", {4, 'a', 'b', 'c'}, 3, {2, 4, 'a'}, true},
                                           UserDataCase{"Empty", {}, 8, {0}, false}),
                         [](const ::testing::TestParamInfo<UserDataCase>& info) { return info.param.name; });

TEST_F(CrackerTest, WalkFromAnyStartInsideTheMessage)
{
  CMessageCracker& cracker = crack(connectInd().text({0x81}, "1").text({0x01, 0x80}, "2").build());
  // The number counts from 1 at the given start: the structure at 14 takes 3 bytes, so the second
  // is at 17. It ends at 21, the total length, so there is no third one.
  CCapiStruct second = cracker.getStructure(m_message.data() + 14, 2);
  EXPECT_EQ(offsetOf(second.position), 17u);
  EXPECT_EQ(second.length, 3u);
  EXPECT_TRUE(cracker.getStructure(m_message.data() + 14, 3).isBad());
  // A start outside the message is bad even when no structure has to be skipped.
  EXPECT_TRUE(cracker.getStructure(m_message.data() + m_message.size() + 1, 1).isBad());
}

} // namespace
