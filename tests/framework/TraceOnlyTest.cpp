#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "dbg_capture.h"

namespace {

// The trace alone, as kvmpa carries it: no global trace object until the driver makes its own.
TEST(TraceOnlyBuild, LinesArePlainUntilTheDriverSetsItsOwnTraceObject)
{
  kvdbg::DbgClearCapture();
  ASSERT_EQ(nullptr, g_pDebugTrace);
  dbPrint(dbInfo, "early %d", 1);

  KDebugTrace own;
  own.setName("isdn");
  g_pDebugTrace = &own;
  dbPrint(dbInfo, "named");
  g_pDebugTrace = nullptr;

  std::vector<std::string> lines = kvdbg::DbgCapturedTexts("fwtrace");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("early 1", lines[0]);
  EXPECT_EQ(0u, lines[1].find("isdn    : "));
  EXPECT_EQ("named", lines[1].substr(21));
}

} // namespace
