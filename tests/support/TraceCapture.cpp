/*
 * Records trace output in one process-wide list instead of printing it. Formatted lines and
 * hex-dump lines both end in record, which appends under g_lock, and the readers get copies, so a
 * test can compare them while other threads still trace. The list grows until clearTraceLines.
 */
#include "TraceCapture.h"

#include "wincrt.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<kvtest::TraceLine> g_lines;

void record(ULONG flags, std::string text)
{
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines.push_back({flags, std::move(text)});
}

} // namespace

namespace kvtest {

std::vector<TraceLine> traceLines()
{
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lines;
}

std::vector<std::string> traceTexts()
{
  std::vector<std::string> texts;
  // Works on the snapshot, so the lock is not held while the texts are copied.
  for (const TraceLine& line : traceLines()) {
    texts.push_back(line.text);
  }
  return texts;
}

void clearTraceLines()
{
  std::lock_guard<std::mutex> hold(g_lock);
  g_lines.clear();
}

} // namespace kvtest

void dbPrint(ULONG traceLineFlags, const char* format, ...)
{
  char text[KDebugTrace::LineSize];
  va_list args;
  va_start(args, format);
  kv_vsprintf_bounded(text, sizeof(text), format, args);
  va_end(args);
  record(traceLineFlags, text);
}

void dbDumpTitled(const char* title, const void* data, ULONG length)
{
  if (title != nullptr) {
    // The title is a line of its own with dbInfo, ahead of the dump lines with flags 0.
    dbPrint(dbInfo, "dump %p - len %d (%s)", data, length, title);
  }
  dbDumpLines(
      data, length,
      [](const char* line, void*) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
          text.pop_back();
        }
        record(0, text);
      },
      nullptr);
}

void dbDump(const void* data, ULONG length)
{
  dbDumpTitled(nullptr, data, length);
}

ULONG dbTime()
{
  return 0;
}
