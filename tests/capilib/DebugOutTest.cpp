// The debug output: the line's prefix, time stamp, indent and continuation, the sink, and error texts.
#include <string.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <debugOut.h>

#include "DebugCapture.h"

namespace {

// Checks the exact text that debugOut and the error helpers hand to a sink. A test puts a
// CDebugCapture in place, writes lines and compares the copy that Lines returns. The name, the
// indent level and an unfinished line outlive a test, so SetUp brings them to a known start.
// Captures share one static vector, which a new capture clears.
class DebugOutTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    debugInit("kvapi64");
    // Level 0 whatever earlier tests left: more exits than there are levels stop at 0.
    for (int i = 0; i < 40; i++) {
      debugOut(DBG_EXIT | DBG_CONTINUE, "%s", "");
    }
    // Ends the line that the continued exits left open; otherwise a test's first line would carry
    // no prefix.
    debugOut(0, "%s", "");
  }
  // The text of a line, after its 22-character prefix and time stamp.
  static std::string TextOf(const std::string& line) { return line.size() < 22 ? std::string() : line.substr(22); }
};

TEST_F(DebugOutTest, LineCarriesNamePaddedTickCountAndLineEnd)
{
  CDebugCapture capture;
  debugOut(DBG_TRACE, "hello %d", 5);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("kvapi64 : {1,10}[0-9]{1,10}  hello 5\r\n"))) << lines[0];
  // Name and colon take 9 characters, the padded tick count 11 and the spaces 2, so the text
  // starts at 22 and the space before it is at 21.
  EXPECT_EQ(lines[0].find(" hello"), 21u);
}

TEST_F(DebugOutTest, NamesLongerThanEightCharactersLoseTheirColon)
{
  CDebugCapture capture;
  debugInit("capi2064x");
  debugOut(0, "x");
  debugInit("usbJini");
  debugOut(0, "y");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The nine characters of this name also fill the column of the colon, which a padded usbJini
  // leaves free.
  EXPECT_EQ(lines[0].substr(0, 9), "capi2064x");
  EXPECT_EQ(lines[1].substr(0, 9), "usbJini :");
}

TEST_F(DebugOutTest, EnterIndentsTheNextLinesAndExitTakesItBack)
{
  CDebugCapture capture;
  debugOut(DBG_ENTER, "enter");
  debugOut(0, "inside");
  // The exit takes its level back before its own line is written, while the enter adds one after,
  // so both start at the same column.
  debugOut(DBG_EXIT, "exit");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[0]), "enter\r\n");
  EXPECT_EQ(TextOf(lines[1]), " inside\r\n");
  EXPECT_EQ(TextOf(lines[2]), "exit\r\n");
}

TEST_F(DebugOutTest, ThirtyOneNestedLevelsFallBackToTen)
{
  CDebugCapture capture;
  for (int i = 0; i < 31; i++) {
    debugOut(DBG_ENTER | DBG_CONTINUE, "%s", "");
  }
  // Closes the line the enters continued, so that the next one gets the prefix TextOf cuts off.
  debugOut(0, "%s", "");
  debugOut(0, "deep");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(TextOf(lines.back()), std::string(10, ' ') + "deep\r\n");
}

TEST_F(DebugOutTest, ContinuedLineGoesOnWithoutPrefix)
{
  CDebugCapture capture;
  debugOut(DBG_CONTINUE, "first ");
  debugOut(0, "second");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "first ");
  EXPECT_EQ(lines[1], "second\r\n");
}

TEST_F(DebugOutTest, TextTooLongForTheLineIsCutBeforeItsEnd)
{
  CDebugCapture capture;
  const std::string longText(1000, 'a');
  debugOut(0, "%s", longText.c_str());
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Of the 1000 letters 487 remain: 22 characters of prefix, 487 of text and 2 of line end make
  // 511.
  EXPECT_EQ(lines[0].size(), 511u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "aa\r\n");
}

TEST_F(DebugOutTest, WindowsFormatsAreFormattedAsWindowsDoes)
{
  CDebugCapture capture;
  const ULONG value = 0xFFFFFFFF;
  debugOut(0, "%lu %lX %ws", value, value, u"wide");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "4294967295 FFFFFFFF wide\r\n");
}

TEST_F(DebugOutTest, CaptureAnswersTheDefaultSinkAndNullRestoresIt)
{
  const DEBUG_OUTPUT_SINK defaultSink = debugCaptureOutput(nullptr);
  ASSERT_NE(defaultSink, nullptr);
  {
    CDebugCapture capture;
    // The answer is the default sink, not the capture's sink that was in place until this call.
    EXPECT_EQ(debugCaptureOutput(defaultSink), defaultSink);
    debugOut(0, "to the default sink");
    EXPECT_TRUE(capture.Lines().empty());
  }
  CDebugCapture capture;
  debugOut(0, "captured");
  EXPECT_EQ(capture.Lines().size(), 1u);
}

TEST_F(DebugOutTest, Win32ErrorLineCarriesTheSystemTextWithoutItsLastCharacter)
{
  CDebugCapture capture;
  debugWin32Error("device open failed", ERROR_FILE_NOT_FOUND);
  debugWin32Error("no text", 0x12345678);
  SetLastError(ERROR_ACCESS_DENIED);
  debugLastError("last");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The system's text ends in a carriage return and a line feed; only the line feed is dropped.
  EXPECT_EQ(TextOf(lines[0]), "! device open failed (0x2 - The system cannot find the file specified.\r)\r\n");
  EXPECT_EQ(TextOf(lines[1]), "! no text (305419896=0x12345678)\r\n");
  EXPECT_EQ(TextOf(lines[2]).substr(0, 12), "! last (0x5 ");
}

TEST(Wow64ProbeTest, OnlyA32BitProcessCanBeUnderWow64)
{
  EXPECT_EQ(isRunningUnderWow64(), sizeof(void*) == 4 ? 1u : 0u);
}

} // namespace
