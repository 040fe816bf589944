/*
 * Checks the runtime string, conversion, GUID and memory routines against their length and
 * termination rules. Many of the tests turn on one distinction: Length and MaximumLength count
 * bytes, while the text is in 16-bit units, and a terminator is written only where the routine
 * finds room. BUFFER supplies destinations with a chosen limit and a visible filler behind the
 * text, and Text reads a counted string back. Routines that allocate are also checked against the
 * pool accounting, so each allocated string must be freed before its test ends.
 */
#include <gtest/gtest.h>

#include <string>

#include <wdm.h>

#include "StopRecorder.h"

namespace {

// Goes by Length, not by a terminator, as a counted string may have none.
std::u16string Text(const UNICODE_STRING& String)
{
  return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
}

// A caller-owned buffer of Max bytes, filled with 'x' so that termination shows.
struct BUFFER {
  // Max is only what the routine under test is told; the storage behind it is 64 units, so a unit
  // past the limit can be inspected. Max must stay within those 128 bytes and Initial must fit in
  // Max, which is not checked. String points into Storage, so a BUFFER must not be copied.
  explicit BUFFER(USHORT Max, const char16_t* Initial = u"")
  {
    Storage.assign(64, u'x');
    String.Buffer = (PWSTR)Storage.data();
    String.MaximumLength = Max;
    String.Length = 0;
    for (const char16_t* Ch = Initial; *Ch; Ch++) {
      Storage[String.Length / 2] = *Ch;
      String.Length += 2;
    }
  }
  std::u16string Storage;
  UNICODE_STRING String;
};

} // namespace

TEST(RtlInit, CountsBytesAndLeavesRoomForTheTerminator)
{
  UNICODE_STRING String;
  // Six characters are 12 bytes, and the NUL behind them adds 2 to MaximumLength only. The ANSI
  // string below counts 5 and 6 in the same way.
  RtlInitUnicodeString(&String, u"CAPI20");
  EXPECT_EQ(String.Length, 12);
  EXPECT_EQ(String.MaximumLength, 14);
  RtlInitUnicodeString(&String, NULL);
  EXPECT_EQ(String.Length, 0);
  EXPECT_EQ(String.MaximumLength, 0);
  EXPECT_EQ(String.Buffer, nullptr);
  ANSI_STRING Ansi;
  RtlInitAnsiString(&Ansi, "kvusb");
  EXPECT_EQ(Ansi.Length, 5);
  EXPECT_EQ(Ansi.MaximumLength, 6);
}

struct APPEND_CASE {
  const char* Name;
  USHORT Max;
  const char16_t* Initial;
  const char16_t* Appended;
  NTSTATUS Status;
  std::u16string Result;
  bool Terminated;
};

class RtlAppend : public ::testing::TestWithParam<APPEND_CASE> {};

TEST_P(RtlAppend, FitsOrFailsWholeAndTerminatesWhenThereIsRoom)
{
  const APPEND_CASE& Case = GetParam();
  // Both append routines must give the same answer for a row, each starting from a fresh
  // destination.
  for (bool AsString : {true, false}) {
    BUFFER Destination(Case.Max, Case.Initial);
    UNICODE_STRING Source;
    RtlInitUnicodeString(&Source, (PCWSTR)Case.Appended);
    NTSTATUS Status = AsString ? RtlAppendUnicodeStringToString(&Destination.String, &Source)
                               : RtlAppendUnicodeToString(&Destination.String, (PCWSTR)Case.Appended);
    EXPECT_EQ(Status, Case.Status);
    EXPECT_EQ(Text(Destination.String), Case.Result);
    // The unit just behind the text is a NUL if the routine terminated it and the filler x if not.
    EXPECT_EQ(Destination.Storage[Destination.String.Length / 2] == u'\0', Case.Terminated);
  }
}

// In bytes: \Device\X takes 18 of 20, which leaves exactly 2 for the NUL. "abcd" takes 8 of 8,
// which succeeds without a terminator. With a limit of 6 it does not fit, and the destination
// keeps "ab" instead of getting part of the text. An empty source succeeds even on a full buffer.
const APPEND_CASE AppendCases[] = {
    {"RoomToSpare", 20, u"\\Device\\", u"X", STATUS_SUCCESS, u"\\Device\\X", true},
    {"ExactFitNoTerminator", 8, u"ab", u"cd", STATUS_SUCCESS, u"abcd", false},
    {"OneCharTooMany", 6, u"ab", u"cd", STATUS_BUFFER_TOO_SMALL, u"ab", false},
    {"EmptySource", 4, u"ab", u"", STATUS_SUCCESS, u"ab", false},
};

INSTANTIATE_TEST_SUITE_P(Table, RtlAppend, ::testing::ValuesIn(AppendCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct INTEGER_CASE {
  const char* Name;
  ULONG Value;
  ULONG Base;
  USHORT Max;
  NTSTATUS Status;
  std::u16string Result;
  bool Terminated;
};

class RtlInteger : public ::testing::TestWithParam<INTEGER_CASE> {};

TEST_P(RtlInteger, ConvertsInTheBaseOrOverflows)
{
  const INTEGER_CASE& Case = GetParam();
  BUFFER Destination(Case.Max);
  EXPECT_EQ(RtlIntegerToUnicodeString(Case.Value, Case.Base, &Destination.String), Case.Status);
  if (NT_SUCCESS(Case.Status)) {
    EXPECT_EQ(Text(Destination.String), Case.Result);
    EXPECT_EQ(Destination.Storage[Destination.String.Length / 2] == u'\0', Case.Terminated);
  } else {
    // On failure the length must stay 0; Result and Terminated in such a row are not looked at.
    EXPECT_EQ(Destination.String.Length, 0);
  }
}

// Base 0 means 10, and 7 is not one of the accepted bases. "12" fills its 4 bytes and goes without
// a NUL, while "123" needs 6 and overflows.
const INTEGER_CASE IntegerCases[] = {
    {"Decimal", 1234, 10, 20, STATUS_SUCCESS, u"1234", true},
    {"DefaultBaseIsTen", 7, 0, 20, STATUS_SUCCESS, u"7", true},
    {"HexUpperCase", 0xC000009A, 16, 20, STATUS_SUCCESS, u"C000009A", true},
    {"Zero", 0, 10, 4, STATUS_SUCCESS, u"0", true},
    {"ExactFit", 12, 10, 4, STATUS_SUCCESS, u"12", false},
    {"TooSmall", 123, 10, 4, STATUS_BUFFER_OVERFLOW, u"", false},
    {"Binary", 5, 2, 20, STATUS_SUCCESS, u"101", true},
    {"BadBase", 5, 7, 20, STATUS_INVALID_PARAMETER, u"", false},
};

INSTANTIATE_TEST_SUITE_P(Table, RtlInteger, ::testing::ValuesIn(IntegerCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RtlInteger, ParsesBackWithPrefixesAndSign)
{
  struct {
    const char16_t* Text;
    ULONG Base;
    ULONG Value;
  } Cases[] = {{u"1234", 10, 1234}, {u"  0x1F", 0, 31}, {u"-1", 10, 0xFFFFFFFF}, {u"12ab", 10, 12}, {u"ff", 16, 255}};
  // Base 0 takes the base from the prefix, so 0x1F after the blanks is 31. The minus sign wraps in
  // 32 bits, -1 becoming 0xFFFFFFFF. Parsing stops at the first character that is no digit of the
  // base and still succeeds: 12ab gives 12.
  for (const auto& Case : Cases) {
    UNICODE_STRING String;
    RtlInitUnicodeString(&String, (PCWSTR)Case.Text);
    ULONG Value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&String, Case.Base, &Value), STATUS_SUCCESS);
    EXPECT_EQ(Value, Case.Value);
  }
}

TEST(RtlCompare, OrdersByFirstDifferenceThenLengthAndFoldsCase)
{
  struct {
    const char16_t* A;
    const char16_t* B;
    BOOLEAN CaseInSensitive;
    int Sign;
  } Cases[] = {
      {u"Debug", u"debug", TRUE, 0}, {u"Debug", u"debug", FALSE, -1},
      {u"abc", u"abd", TRUE, -1},    {u"abc", u"ab", FALSE, 1},
      {u"", u"", FALSE, 0},          {u"\u00e9t\u00e9", u"\u00c9T\u00c9", TRUE, 0},
  };
  for (const auto& Case : Cases) {
    UNICODE_STRING A, B;
    RtlInitUnicodeString(&A, (PCWSTR)Case.A);
    RtlInitUnicodeString(&B, (PCWSTR)Case.B);
    LONG Result = RtlCompareUnicodeString(&A, &B, Case.CaseInSensitive);
    // Only the sign of a comparison is defined, so the result is reduced to -1, 0 or 1. Upper case
    // sorts first when case counts: D is 0x44 and d is 0x64, giving -1.
    EXPECT_EQ((Result > 0) - (Result < 0), Case.Sign);
    EXPECT_EQ(RtlEqualUnicodeString(&A, &B, Case.CaseInSensitive), Case.Sign == 0);
  }
  UNICODE_STRING Prefix = RTL_CONSTANT_STRING(u"\\registry\\MACHINE"),
                 Full = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System");
  EXPECT_TRUE(RtlPrefixUnicodeString(&Prefix, &Full, TRUE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&Prefix, &Full, FALSE));
  ANSI_STRING X, Y;
  RtlInitAnsiString(&X, "usb");
  RtlInitAnsiString(&Y, "USB");
  EXPECT_TRUE(RtlEqualString(&X, &Y, TRUE));
  EXPECT_GT(RtlCompareString(&X, &Y, FALSE), 0);
}

TEST(RtlCopy, TruncatesToTheDestinationAndTerminatesWhenThereIsRoom)
{
  UNICODE_STRING Source = RTL_CONSTANT_STRING(u"Telvex3000_1");
  // The source is 12 characters, 24 bytes. Small holds 8 bytes, so 4 characters and no NUL; Large
  // has room for all of them and the terminator.
  BUFFER Small(8), Large(40);
  RtlCopyUnicodeString(&Small.String, &Source);
  RtlCopyUnicodeString(&Large.String, &Source);
  EXPECT_EQ(Text(Small.String), u"Telv");
  EXPECT_EQ(Small.Storage[4], u'x');
  EXPECT_EQ(Text(Large.String), u"Telvex3000_1");
  EXPECT_EQ(Large.Storage[12], u'\0');
  // A NULL source empties the destination instead of failing.
  RtlCopyUnicodeString(&Large.String, NULL);
  EXPECT_EQ(Large.String.Length, 0);
}

TEST(RtlConvert, AllocatesForTheCallerAndFreeReturnsIt)
{
  UNICODE_STRING Source = RTL_CONSTANT_STRING(u"Service Pack 1");
  ANSI_STRING Ansi;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&Ansi, &Source, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(Ansi.Buffer, Ansi.Length), "Service Pack 1");
  // 14 characters plus the NUL. Converted back below, the same text needs (14 + 1) * 2 = 30 bytes.
  EXPECT_EQ(Ansi.MaximumLength, 15);
  EXPECT_EQ(Ansi.Buffer[14], '\0');
  ASSERT_EQ(KiPoolQueryModule(ThisModule().c_str()).size(), 1u) << "charged to the caller";

  UNICODE_STRING Back;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&Back, &Ansi, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(Back), u"Service Pack 1");
  EXPECT_EQ(Back.MaximumLength, 30);
  RtlFreeAnsiString(&Ansi);
  RtlFreeUnicodeString(&Back);
  EXPECT_EQ(Back.Buffer, nullptr);
  EXPECT_TRUE(KiPoolQueryModule(ThisModule().c_str()).empty());
}

TEST(RtlConvert, IntoACallerBufferTruncatesOrRefuses)
{
  UNICODE_STRING Source = RTL_CONSTANT_STRING(u"abcdef\u20ac");
  // Four bytes for seven characters: three are converted, the fourth byte holds the NUL, and the
  // status says that the text was cut.
  CHAR Storage[4];
  ANSI_STRING Ansi{0, sizeof(Storage), Storage};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&Ansi, &Source, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(Ansi.Buffer, Ansi.Length), "abc");
  EXPECT_EQ(Storage[3], '\0');

  CHAR Wide[16];
  ANSI_STRING Fits{0, sizeof(Wide), Wide};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&Fits, &Source, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(Fits.Buffer, Fits.Length), "abcdef?") << "no ANSI form for the euro sign here";

  ANSI_STRING From;
  RtlInitAnsiString(&From, "abc");
  // Three characters are 6 bytes, but this conversion insists on the NUL and needs 8. The append
  // routines above accept such an exact fit.
  BUFFER Exact(6), Room(8);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&Exact.String, &From, FALSE), STATUS_BUFFER_OVERFLOW) << "no room for NUL";
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&Room.String, &From, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Text(Room.String), u"abc");
}

TEST(RtlConvert, OutOfPoolIsNoMemory)
{
  KiPoolFailAfter(0);
  UNICODE_STRING Source = RTL_CONSTANT_STRING(u"x");
  ANSI_STRING Ansi{};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&Ansi, &Source, TRUE), STATUS_NO_MEMORY);
  // These tests have no fixture to clear the setting, so it is done here. The check above is an
  // EXPECT so that this line is reached even when it fails.
  KiPoolClearFailures();
}

TEST(RtlGuid, RoundTripsInRegistryForm)
{
  const GUID Arrival = {0xcb3a4004, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
  UNICODE_STRING Text;
  ASSERT_EQ(RtlStringFromGUID(Arrival, &Text), STATUS_SUCCESS);
  // Qualified because the local variable Text hides the function of that name.
  EXPECT_EQ(::Text(Text), u"{CB3A4004-46F0-11D0-B08F-00609713053F}");
  GUID Back{};
  EXPECT_EQ(RtlGUIDFromString(&Text, &Back), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&Back, &Arrival, sizeof(GUID)), 0);
  RtlFreeUnicodeString(&Text);
  // Right in length and punctuation, but the last character, G, is not a hex digit.
  UNICODE_STRING Bad = RTL_CONSTANT_STRING(u"{CB3A4004-46F0-11D0-B08F-00609713053G}");
  EXPECT_EQ(RtlGUIDFromString(&Bad, &Back), STATUS_INVALID_PARAMETER);
}

TEST(RtlMemory, CompareCountsTheMatchingPrefix)
{
  const UCHAR A[] = {1, 2, 3, 4}, B[] = {1, 2, 9, 4};
  // The result is the number of equal leading bytes, not an ordering: 1 and 2 match, 3 and 9
  // differ, so the equal fourth byte does not count.
  EXPECT_EQ(RtlCompareMemory(A, B, 4), 2u);
  EXPECT_EQ(RtlCompareMemory(A, A, 4), 4u);
  EXPECT_EQ(RtlCompareMemory(A, B, 0), 0u);
  UCHAR C[4];
  RtlFillMemory(C, 4, 0xAA);
  RtlCopyMemory(C, A, 2);
  // Source and destination overlap. C is 1, 2, AA, AA before the move and must be 1, 1, 2, AA
  // after it; copying forward byte by byte would give 1, 1, 1, AA.
  RtlMoveMemory(C + 1, C, 2);
  EXPECT_EQ(C[0], 1);
  EXPECT_EQ(C[1], 1);
  EXPECT_EQ(C[2], 2);
  EXPECT_EQ(C[3], 0xAA);
  RtlZeroMemory(C, 4);
  EXPECT_TRUE(RtlEqualMemory(C, "\0\0\0\0", 4));
}
