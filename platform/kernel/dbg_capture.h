// Kernel-internal view of DbgPrint output: the lines each module printed, for tests and for the machine's log.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "wintypes.h"

namespace kvdbg {

struct DbgLine {
  std::string module;     // image that called DbgPrint, without folder and extension
  ULONGLONG milliseconds; // system time since boot at the call
  std::string text;       // as printed, line end included, cut at the DbgPrint limit
};

// The longest DbgPrint output, terminator included; the rest of a longer line is cut.
constexpr size_t DbgPrintLimit = 512;

// Lines of one module (nullptr: of all modules), in the order they were printed.
std::vector<DbgLine> DbgCapturedLines(const char* module = nullptr);
// The texts alone, each without its trailing CR/LF.
std::vector<std::string> DbgCapturedTexts(const char* module = nullptr);
void DbgClearCapture(const char* module = nullptr);

// Copy of every line to a log file (the machine folder's), appended; nullptr or "" stops the copy.
bool DbgSetLogFile(const char* path);
// Copy of every line to stderr; also switched on by the environment variable KV_DBGPRINT_STDERR=1.
void DbgSetEcho(bool toStderr);

} // namespace kvdbg
