// Trace entry points for the fuzz target: lines are formatted, so their format strings are exercised, and then
// dropped, so that millions of inputs do not pile up recorded lines.
#include <stdarg.h>

#include "KDebugTrace.h"
#include "wincrt.h"

void dbPrint(ULONG traceLineFlags, const char* format, ...)
{
  UNREFERENCED_PARAMETER(traceLineFlags);
  char text[KDebugTrace::LineSize];
  va_list args;
  va_start(args, format);
  kv_vsprintf_bounded(text, sizeof(text), format, args);
  va_end(args);
}

void dbDumpTitled(const char* title, const void* data, ULONG length)
{
  char line[DumpLineSize];
  if (title != NULL) {
    dbPrint(dbInfo, "dump %p - len %d (%s)", data, length, title);
  }
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  for (ULONG offset = 0; offset < length; offset += 16) {
    dbFormatDumpLine(line, bytes + offset, length - offset < 16 ? length - offset : 16);
  }
}

void dbDump(const void* data, ULONG length)
{
  dbDumpTitled(NULL, data, length);
}
