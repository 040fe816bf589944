#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbg_capture.h"
#include "ke_control.h"
#include "wdm.h"

namespace {

// This program is the module that calls DbgPrint here.
constexpr const char* Self = "kernel_dbg_test";

class DbgPrintTest : public ::testing::Test {
protected:
  void SetUp() override { kvdbg::DbgClearCapture(); }
  void TearDown() override
  {
    KiSetStopHook(nullptr);
    kvdbg::DbgSetLogFile(nullptr);
    kvdbg::DbgSetEcho(false);
    KiUseRealClock();
    kvdbg::DbgClearCapture();
  }
};

TEST_F(DbgPrintTest, EachCallIsOneLineOfItsModuleInOrder)
{
  DbgPrint("%-8s V %d.%.02d (%s,%s)\r\n", "capi", 4, 0, "Dec 18 2026", "22:10:00");
  DbgPrint("%s", "second");
  std::vector<kvdbg::DbgLine> lines = kvdbg::DbgCapturedLines(Self);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("capi     V 4.00 (Dec 18 2026,22:10:00)\r\n", lines[0].text);
  EXPECT_EQ("second", lines[1].text);
  EXPECT_EQ(Self, lines[0].module);
  EXPECT_EQ((std::vector<std::string>{"capi     V 4.00 (Dec 18 2026,22:10:00)", "second"}),
            kvdbg::DbgCapturedTexts(Self));
  EXPECT_TRUE(kvdbg::DbgCapturedLines("kvusb").empty());
}

TEST_F(DbgPrintTest, LinesCarryTheSystemTimeOfTheCall)
{
  KiUseManualClock(2500 * 10000ull);
  DbgPrint("at 2.5 s\n");
  KiAdvanceClock(1000 * 10000ull);
  DbgPrint("at 3.5 s\n");
  std::vector<kvdbg::DbgLine> lines = kvdbg::DbgCapturedLines(Self);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(2500u, lines[0].milliseconds);
  EXPECT_EQ(3500u, lines[1].milliseconds);
}

TEST_F(DbgPrintTest, OutputBeyond512BytesIsCut)
{
  std::string text(700, 'q');
  DbgPrint("%s\n", text.c_str());
  std::vector<kvdbg::DbgLine> lines = kvdbg::DbgCapturedLines(Self);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(std::string(kvdbg::DbgPrintLimit - 1, 'q'), lines[0].text);
}

TEST_F(DbgPrintTest, WideConversionsWorkAtPassiveLevel)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\CAPI201");
  DbgPrint("%ws %wZ %S\n", u"Telvex3000_1", &name, u"x");
  EXPECT_EQ(std::vector<std::string>{"Telvex3000_1 \\Device\\CAPI201 x"}, kvdbg::DbgCapturedTexts(Self));
}

TEST_F(DbgPrintTest, WideConversionAboveDispatchStopsThePcAndPrintsNothing)
{
  std::vector<KI_STOP> stops;
  KiSetStopHook([&](const KI_STOP& stop) { stops.push_back(stop); });
  const char* formats[] = {"%ws\n", "%wZ\n", "%S\n", "%ls\n", "%C\n"};
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  for (const char* format : formats) {
    DbgPrint(format, nullptr);
  }
  DbgPrint("narrow %s is fine at DISPATCH_LEVEL\n", "text");
  KeLowerIrql(oldIrql);
  ASSERT_EQ(ARRAYSIZE(formats), stops.size());
  EXPECT_EQ(Self, stops[0].Module);
  EXPECT_EQ(std::vector<std::string>{"narrow text is fine at DISPATCH_LEVEL"}, kvdbg::DbgCapturedTexts(Self));
}

TEST_F(DbgPrintTest, ClearingOneModuleKeepsTheOthers)
{
  DbgPrint("mine\n");
  kvdbg::DbgClearCapture("kvusb");
  EXPECT_EQ(1u, kvdbg::DbgCapturedLines(Self).size());
  kvdbg::DbgClearCapture(Self);
  EXPECT_TRUE(kvdbg::DbgCapturedLines(Self).empty());
}

TEST_F(DbgPrintTest, LinesAreCopiedToTheMachinesLogFile)
{
  char path[] = "/tmp/kvdbgXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(kvdbg::DbgSetLogFile(path));
  KiUseManualClock(1234 * 10000ull);
  DbgPrint("logged %d\n", 1);
  DbgPrint("no line end");
  kvdbg::DbgSetLogFile(nullptr);
  DbgPrint("not logged\n");

  std::ifstream log(path);
  std::stringstream contents;
  contents << log.rdbuf();
  unlink(path);
  std::string stamp = "       1.234 ";
  std::string expected = stamp + Self + " logged 1\n" + stamp + Self + " no line end\n";
  EXPECT_EQ(expected, contents.str());
}

TEST_F(DbgPrintTest, EchoToStderrWhenAsked)
{
  kvdbg::DbgSetEcho(true);
  testing::internal::CaptureStderr();
  DbgPrint("echoed\n");
  std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, echoed.find("echoed\n"));
}

} // namespace
