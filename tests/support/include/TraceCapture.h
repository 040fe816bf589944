// Test double of the trace entry points: every dbPrint line and every hex-dump line is recorded in order.
#pragma once

#include <string>
#include <vector>

#include "KDebugTrace.h"

namespace kvtest {

struct TraceLine {
  ULONG flags;      // dbPrint's traceLineFlags; 0 for a hex-dump line
  std::string text; // formatted text without prefix, stamp or indent; dump lines as printed, without CR LF
};

// Snapshot of the lines recorded so far.
std::vector<TraceLine> traceLines();
// Only the texts, for comparing against a golden list.
std::vector<std::string> traceTexts();
void clearTraceLines();

} // namespace kvtest
