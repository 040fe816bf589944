// The trace object and the line writer shared by all three kernel drivers.
#include "KDebugTrace.h"

#include <string.h>

#include "KMemory.h"
#include "KTraceKernel.h"

ULONG commonMask = 0;
ULONG driverMask = 0;
ULONG* const pCommonMask = &commonMask;

#ifdef KV_FRAMEWORK_TRACE_ONLY
// The driver makes its own trace object with its own operator new and points the trace at it.
KDebugTrace* g_pDebugTrace = nullptr;
#else
// Built by the image's static initialisation, before DriverEntry, and destroyed after unload.
static KDebugTrace g_debugTrace;
KDebugTrace* g_pDebugTrace = &g_debugTrace;

void dbInit(PUNICODE_STRING, const char* traceName)
{
  g_pDebugTrace = &g_debugTrace;
  g_pDebugTrace->setName(traceName);
  poolTag = FrameworkPoolTag;
}
#endif

namespace {

constexpr size_t PrefixLength = 9;
constexpr size_t StampLength = 12;

ULONG millisecondsSinceBoot(ULONG timeIncrement)
{
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return static_cast<ULONG>(static_cast<ULONGLONG>(ticks.QuadPart) * timeIncrement / 10000);
}

} // namespace

KDebugTrace::KDebugTrace()
    : m_indentLevel(0), m_timeStamp(1), m_timeIncrement(KeQueryTimeIncrement()), m_active(1), m_warnOnce(1)
{
  m_scratch[0] = '\0';
  memset(m_prefix, 0, sizeof(m_prefix));
}

KDebugTrace::~KDebugTrace()
{
  // A destroyed global trace object still serves late lines (printed plainly), so the store must stay.
  *static_cast<volatile UCHAR*>(&m_active) = 0;
}

void KDebugTrace::setName(const char* name)
{
  sprintf(m_prefix, "%-8s:", name != nullptr ? name : "");
  m_active = 1;
}

void KDebugTrace::writeLine(ULONG flags, const char* text)
{
  // Inactive, or not yet named: the text alone, whole; a prefix copied from the empty name would end the line.
  if (!m_active || m_prefix[0] == '\0') {
    DbgPrint("%s\n", text);
    return;
  }
  if ((flags & dbExit) && stepIndent(-1)) {
    InterlockedExchange(&m_warnOnce, 1);
  }

  char line[LineSize];
  size_t length = strnlen(m_prefix, PrefixLength);
  memcpy(line, m_prefix, length);
  if (m_timeStamp) {
    ULONG stamp = millisecondsSinceBoot(m_timeIncrement);
    length += static_cast<size_t>(_snprintf(line + length, StampLength + 1, " %10lu ", stamp));
  }
  size_t indent = static_cast<size_t>(InterlockedCompareExchange(&m_indentLevel, 0, 0));
  memset(line + length, ' ', indent);
  length += indent;

  // Cut the text so that the line end and the terminator still fit.
  size_t room = sizeof(line) - length - 2;
  size_t textLength = strnlen(text, room);
  memcpy(line + length, text, textLength);
  length += textLength;
  line[length++] = '\n';
  line[length] = '\0';
  DbgPrint("%s", line);

  if ((flags & dbEnter) && !stepIndent(+1) && InterlockedExchange(&m_warnOnce, 0) != 0) {
    DbgPrint("!! Max IndentLevel exceeded - Check for missing dbExit\n");
  }
}

// Moves the indent level by one unless that leaves 0 to 15. Two threads that both see level 1 and write an exit
// line must not take it below 0: a plain decrement would wrap and the next line would pad 4 GB.
bool KDebugTrace::stepIndent(LONG step)
{
  for (;;) {
    LONG current = InterlockedCompareExchange(&m_indentLevel, 0, 0);
    LONG next = current + step;
    if (next < 0 || next > static_cast<LONG>(MaxIndentLevel)) {
      return false;
    }
    if (InterlockedCompareExchange(&m_indentLevel, next, current) == current) {
      return true;
    }
  }
}

void dbPrint(ULONG traceLineFlags, const char* format, ...)
{
  char text[KDebugTrace::LineSize];
  va_list args;
  va_start(args, format);
  // _vsnprintf leaves the terminator out when the text fills the count; the last byte keeps one.
  _vsnprintf(text, sizeof(text) - 1, format, args);
  text[sizeof(text) - 1] = '\0';
  va_end(args);
  if (g_pDebugTrace != nullptr) {
    g_pDebugTrace->writeLine(traceLineFlags, text);
  } else {
    DbgPrint("%s\n", text);
  }
}

void dbDumpTitled(const char* title, const void* data, ULONG length)
{
  if (title != nullptr) {
    dbPrint(dbInfo, "dump %p - len %d (%s)", data, length, title);
  }
  // Dump lines go out as they are: no prefix, stamp or indent.
  dbDumpLines(
      data, length, [](const char* line, void*) { DbgPrint("%s", line); }, nullptr);
}

void dbDump(const void* data, ULONG length)
{
  dbDumpTitled(nullptr, data, length);
}

ULONG dbTime()
{
  return millisecondsSinceBoot(KeQueryTimeIncrement());
}
