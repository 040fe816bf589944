// UTF-16 to 8-bit text (WideCharToMultiByte).
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Runs WideCharToMultiByte over tables of inputs, first those it must convert and then those it
// must refuse. Each good input is converted twice, once without a buffer to get the size and once
// into a marked buffer that shows a write too far. The refused calls share one marked buffer,
// which must come through unchanged.
TEST(CodePage, ConvertsToUtf8WithOrWithoutTheEndingZero)
{
  const struct {
    const char16_t* Wide;
    // A count of -1 takes the ending zero along, so "abc" gives 4 bytes instead of 3.
    int Count;
    std::string Expected; // with the ending zero where the count asks for it
  } cases[] = {
      {u"abc", 3, std::string("abc")},
      {u"abc", -1, std::string("abc", 4)},
      {u"abcdef", 2, std::string("ab")},
      {u"Größe", -1,
       std::string("Gr\xc3\xb6\xc3\x9f"
                   "e",
                   8)},
      {u"\u20ac", 1, std::string("\xe2\x82\xac")},
      {u"\U0001F600", 2, std::string("\xf0\x9f\x98\x80")},
      {u"", -1, std::string("", 1)},
  };
  for (const auto& c : cases) {
    const int needed = WideCharToMultiByte(CP_ACP, 0, c.Wide, c.Count, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, static_cast<int>(c.Expected.size())) << c.Expected;
    // The longest result has 8 bytes, so out[written] stays inside the buffer.
    char out[16];
    memset(out, 'x', sizeof(out));
    // Starts as TRUE so that FALSE afterwards shows the call has set it.
    BOOL usedDefault = TRUE;
    const int written = WideCharToMultiByte(CP_ACP, 0, c.Wide, c.Count, out, sizeof(out), nullptr, &usedDefault);
    ASSERT_EQ(written, needed) << c.Expected;
    EXPECT_EQ(std::string(out, written), c.Expected);
    EXPECT_EQ(out[written], 'x') << "wrote past its text";
    EXPECT_FALSE(usedDefault);
  }
}

TEST(CodePage, RefusesWhatItCannotConvert)
{
  // "abcd" with its zero needs 5 bytes, and the two umlauts need 4 where their case offers 3.
  char out[4];
  memset(out, 'x', sizeof(out));
  const struct {
    UINT CodePage;
    const char16_t* Wide;
    int Count;
    LPSTR Out;
    int OutSize;
    DWORD Error;
  } cases[] = {
      {CP_ACP, u"abcd", -1, out, 4, ERROR_INSUFFICIENT_BUFFER},
      {CP_ACP, u"\u00e4\u00e4", 2, out, 3, ERROR_INSUFFICIENT_BUFFER},
      {1253, u"abc", 3, out, 4, ERROR_INVALID_PARAMETER},
      {CP_ACP, nullptr, 3, out, 4, ERROR_INVALID_PARAMETER},
      {CP_ACP, u"abc", 0, out, 4, ERROR_INVALID_PARAMETER},
      {CP_ACP, u"abc", 3, nullptr, 4, ERROR_INVALID_PARAMETER},
      {CP_ACP, u"abc", 3, out, -1, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Cleared so that an error left by the previous case cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.CodePage, 0, c.Wide, c.Count, c.Out, c.OutSize, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), c.Error);
  }
  EXPECT_EQ(std::string(out, sizeof(out)), "xxxx") << "a refused conversion wrote";
}

} // namespace
