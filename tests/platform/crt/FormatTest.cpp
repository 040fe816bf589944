/*
 * Checks the Windows-style formatted output functions against fixed expected texts, so that code
 * written for the Microsoft runtime prints the same here. The table test runs single formats
 * through _vsnprintf by way of a small wrapper; the tests after it cover characters without a
 * Latin-1 form and what happens at the end of the buffer. There the functions differ: _snprintf
 * may leave the text unterminated, sprintf into an array cuts and terminates it, and kvFormatV
 * reports the full length. Bytes preset to '#' reveal a write past the limit.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "wincrt.h"

namespace {

// Has the layout of UNICODE_STRING and ANSI_STRING, which %wZ and %Z take by pointer. Length
// counts bytes, not characters, and the text needs no terminator.
struct CountedText {
  USHORT Length;
  USHORT MaximumLength;
  const void* Buffer;
};

// Output must stay below 256 bytes, since _vsnprintf adds no terminator to a text that fills the
// buffer. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string format(const char* fmt, ...)
{
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  int length = _vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  EXPECT_GE(length, 0);
  return std::string(buffer);
}

// Both strings are built with the table, so every format has run before the first comparison.
struct FormatCase {
  std::string expected;
  std::string actual;
};

// %p prints all digits of a pointer, zero-padded, in upper case and without 0x: 8 digits in a
// 32-bit build, 16 in a 64-bit one.
std::string pointerDigits(const char* eight, const char* sixteen)
{
  return sizeof(void*) == 8 ? sixteen : eight;
}

} // namespace

// Output the Microsoft runtime gives for these formats.
TEST(WindowsFormat, MatchesTheWindowsRuntimeCaseByCase)
{
  const WCHAR wide[] = u"Telvex3000_";
  // Length 8 is four 16-bit characters, so %wZ must print "CAPI" and leave out "201x". In the ANSI
  // string below, 4 bytes give "nplt".
  CountedText unicode = {8, 10, u"CAPI201x"};
  CountedText ansi = {4, 8, "nplt-tag"};
  // The l prefix means 32 bits, as on Windows, even where the host's long is wider. With h only
  // the low 16 bits count: 65537 is 0x10001 and prints 1, 0x12345 becomes 0x2345 and prints 9029.
  // Precision pads with zeros before width pads with spaces, so "%5.3d" of 7 is "007" and then "
  // 007". A negative * width aligns left.
  const FormatCase cases[] = {
      {"capi    :", format("%-8s:", "capi")},
      {"kvusb   :", format("%-8s:", "kvusb")},
      {"verylongname:", format("%-8s:", "verylongname")},
      {"       1234 ", format(" %10lu ", 1234u)},
      {"00001234", format("%.08X", 0x1234u)},
      {"05", format("%.02X", 5u)},
      {"{0000ABCD-0001-0A0B-0C0D-0E0F10111213}", format("{%.08X-%.04X-%.04X-%.02X%.02X-%.02X%.02X%.02X%.02X%.02X%.02X}",
                                                        0xABCDu, 1, 0xA0B, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11, 0x12, 0x13)},
      {pointerDigits("00001234", "0000000000001234"), format("%p", reinterpret_cast<void*>(0x1234))},
      {pointerDigits("ABCDEF12", "00000000ABCDEF12"), format("%p", reinterpret_cast<void*>(0xABCDEF12u))},
      {"Telvex3000_1", format("%ws%d", wide, 1)},
      {"Telvex3000_", format("%S", wide)},
      {"Telvex3000_", format("%ls", wide)},
      {"Tel", format("%.3ws", wide)},
      {"CAPI", format("%wZ", &unicode)},
      {"nplt", format("%Z", &ansi)},
      {"(null)", format("%ws", static_cast<const WCHAR*>(nullptr))},
      {"(null)", format("%s", static_cast<const char*>(nullptr))},
      {"(null)", format("%wZ", static_cast<const CountedText*>(nullptr))},
      {"123456789abcdef0", format("%I64x", 0x123456789ABCDEF0ull)},
      {"123456789ABCDEF0", format("%I64X", 0x123456789ABCDEF0ull)},
      {"-1", format("%I64d", -1ll)},
      {"18446744073709551615", format("%I64u", ~0ull)},
      {"4294967295", format("%lu", 0xFFFFFFFFu)},
      {"FFFFFFFF", format("%lX", 0xFFFFFFFFu)},
      {"-2147483648", format("%ld", static_cast<LONG>(0x80000000u))},
      {"4294967295", format("%u", -1)},
      {"ffffffff", format("%x", -1)},
      {"1", format("%hd", 65537)},
      {"9029", format("%hu", 0x12345)},
      {"   42", format("%5d", 42)},
      {"42   |", format("%-5d|", 42)},
      {"00042", format("%05d", 42)},
      {"-0042", format("%05d", -42)},
      {"+5", format("%+d", 5)},
      {" 5", format("% d", 5)},
      {"   -7", format("%5i", -7)},
      {"0xff", format("%#x", 255)},
      {"0XFF", format("%#X", 255)},
      {"010", format("%#o", 8)},
      {"10", format("%o", 8)},
      {"0", format("%#x", 0)},
      {"", format("%.0d", 0)},
      {"  007", format("%5.3d", 7)},
      {"A", format("%c", 'A')},
      {"  Z", format("%3wc", u'Z')},
      {"%", format("%%")},
      {"abc", format("%.3s", "abcdef")},
      {"  abc", format("%5.3s", "abcdef")},
      {"   42", format("%*d", 5, 42)},
      {"42   ", format("%-*d", 5, 42)},
      {"42   ", format("%*d", -5, 42)},
      {"ab", format("%.*s", 2, "abcdef")},
      {"12345678", format("%I32x", 0x12345678u)},
      {"1.500000", format("%f", 1.5)},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(c.expected, c.actual);
  }
}

// U+20AC has no Latin-1 code and becomes '?', while U+00E4 becomes the single byte E4, not a UTF-8
// pair.
TEST(WindowsFormat, WideCharactersOutsideLatin1BecomeQuestionMarks)
{
  EXPECT_EQ("a?\xE4", format("%ws", u"a\u20AC\u00E4"));
}

struct BoundCase {
  size_t count;
  int result;
  const char* contents; // the bytes written, without the guard
  bool terminated;
};

// _vsnprintf never writes past count: it terminates only when the output is shorter than count.
TEST(WindowsFormat, SnprintfTruncatesLikeWindows)
{
  const BoundCase cases[] = {
      {10, 5, "hello", true},
      {5, 5, "hello", false},
      {3, -1, "hel", false},
      {0, -1, "", false},
  };
  for (const BoundCase& c : cases) {
    char buffer[16];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(c.result, _snprintf(buffer, c.count, "%s", "hello")) << "count " << c.count;
    size_t written = strlen(c.contents);
    EXPECT_EQ(0, memcmp(buffer, c.contents, written));
    // The byte after the text is the terminator or an untouched guard. With count 10, buffer[5] is
    // 0; with count 5 the text fits exactly, 5 is returned and buffer[5] is still '#'.
    EXPECT_EQ(c.terminated ? '\0' : '#', buffer[written]) << "count " << c.count;
    EXPECT_EQ('#', buffer[written + 1]);
  }
}

// "overlong-12345" has 14 characters and the array 8 bytes, so 7 characters and a terminator are
// stored and the result is -1. Unlike _snprintf, the cut text is terminated.
TEST(WindowsFormat, SprintfIntoAnArrayIsCutAtTheArraysEnd)
{
  struct {
    char text[8];
    char guard[8];
  } target;
  memset(&target, '#', sizeof(target));
  EXPECT_EQ(-1, sprintf(target.text, "%s-%d", "overlong", 12345));
  EXPECT_STREQ("overlon", target.text);
  EXPECT_EQ(0, memcmp(target.guard, "########", 8));

  char prefix[64];
  EXPECT_EQ(9, sprintf(prefix, "%-8s:", "capi"));
  EXPECT_STREQ("capi    :", prefix);
}

// A pointer carries no array size, so nothing is cut and the caller must provide the room: here 11
// characters and a terminator in 32 bytes.
TEST(WindowsFormat, SprintfThroughAPointerFormatsWhole)
{
  char storage[32];
  char* target = storage;
  EXPECT_EQ(11, sprintf(target, "%ws", u"CAPI20 unit"));
  EXPECT_STREQ("CAPI20 unit", storage);
}

// Turns variable arguments into the va_list that kvFormatV takes.
size_t formatInto(char* buffer, size_t capacity, const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  size_t length = kvFormatV(buffer, capacity, fmt, args);
  va_end(args);
  return length;
}

// The result is the length the whole text would need, 600, although the capacity of 4 lets only
// four characters through. No terminator is written within or after them, as the fifth byte is
// still '#'.
TEST(WindowsFormat, LongOutputReportsItsFullLengthAndWritesOnlyTheCapacity)
{
  std::string text(600, 'x');
  char small[8];
  memset(small, '#', sizeof(small));
  EXPECT_EQ(600u, formatInto(small, 4, "%s", text.c_str()));
  EXPECT_EQ(0, memcmp(small, "xxxx####", 8));
}
