// Trace output of the kernel drivers: one trace object per driver, lines gated by the caller's mask test.
// Includable by kernel and user-mode code alike: it needs only the base types. Modules that carry capimsg in user
// mode supply their own dbPrint, dbDump and dbDumpTitled.
#pragma once

#include "wintypes.h"

// Flags of dbPrint (traceLineFlags). Only enter and exit act; the others label the line.
constexpr ULONG dbEnter = 0x40000000; // indent one level after the line
constexpr ULONG dbExit = 0x20000000;  // drop one level before the line
constexpr ULONG dbInfo = 0x01000000;
constexpr ULONG dbError = 0x08000000; // text begins with "!"

// Bits of commonMask, the framework's own mask (registry value "common").
constexpr ULONG DBG_INFO = 0x1;
constexpr ULONG DBG_LIFETIME = 0x2; // creation, deletion, unload
constexpr ULONG DBG_POWER = 0x4;
constexpr ULONG DBG_PNP = 0x8; // enter and exit lines of the PnP handlers
constexpr ULONG DBG_INIT = 0x10;
constexpr ULONG DBG_ERROR = 0x20;
constexpr ULONG DBG_IRP = 0x40;   // IRP line for major functions not named below
constexpr ULONG DBG_IOCTL = 0x80; // IRP_MJ_DEVICE_CONTROL and IRP_MJ_INTERNAL_DEVICE_CONTROL
constexpr ULONG DBG_READ = 0x100;
constexpr ULONG DBG_WRITE = 0x200;
constexpr ULONG DBG_PNPWATCH = 0x400;
constexpr ULONG DBG_STATE = 0x800; // every transition of a KStateMachine

// The two masks of a driver, 0 at load; each driver image has its own pair.
extern ULONG commonMask;
extern ULONG driverMask;
// Framework code tests commonMask through this pointer, so every framework source of a driver sees one variable.
extern ULONG* const pCommonMask;

struct traceMasks {
  ULONG common;
  ULONG driver;
};
static_assert(sizeof(traceMasks) == 8, "the set/get trace-mask requests carry 8 bytes");

class KDebugTrace {
public:
  KDebugTrace();
  virtual ~KDebugTrace();

  KDebugTrace(const KDebugTrace&) = delete;
  KDebugTrace& operator=(const KDebugTrace&) = delete;

  void setName(const char* name);
  void writeLine(ULONG flags, const char* text);

  ULONG indentLevel() const { return static_cast<ULONG>(m_indentLevel); }
  bool isActive() const { return m_active != 0; }
  const char* prefix() const { return m_prefix; }
  // Room for the texts of unknown minor codes; one per trace object, overwritten by each lookup.
  char* scratch() { return m_scratch; }

  static constexpr ULONG MaxIndentLevel = 15;
  static constexpr size_t LineSize = 512;
  static constexpr size_t ScratchSize = 128;

private:
  bool stepIndent(LONG step);

  // Shared by the lines of every thread; changed only in single atomic steps.
  volatile LONG m_indentLevel;
  ULONG m_timeStamp;
  ULONG m_timeIncrement;
  UCHAR m_active;
  volatile LONG m_warnOnce;
  char m_scratch[ScratchSize];
  char m_prefix[64];
};

// The driver's trace object; designates the global object from load on.
extern KDebugTrace* g_pDebugTrace;

void dbPrint(ULONG traceLineFlags, const char* format, ...);
void dbDumpTitled(const char* title, const void* data, ULONG length);
void dbDump(const void* data, ULONG length);
// Milliseconds since system start, as in the time stamp of a line.
ULONG dbTime();

// Builds one hex-dump line of up to 16 bytes into line (at least DumpLineSize bytes), NUL-terminated.
constexpr size_t DumpLineSize = 100;
void dbFormatDumpLine(char* line, const UCHAR* data, ULONG count);
// Formats data as dump lines of 16 bytes and hands each finished line to print.
void dbDumpLines(const void* data, ULONG length, void (*print)(const char* line, void* context), void* context);

// Name tables of trace lines. An unknown WMI or power minor code is formatted into the trace object's scratch.
const char* irpMajorName(KDebugTrace* trace, ULONG code);
const char* pnpMinorName(KDebugTrace* trace, ULONG code);
const char* wmiMinorName(KDebugTrace* trace, ULONG code);
const char* powerMinorName(KDebugTrace* trace, ULONG code);
const char* systemPowerStateName(KDebugTrace* trace, ULONG state);
const char* devicePowerStateName(KDebugTrace* trace, ULONG state);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in one shared buffer; each call overwrites the previous text.
const char* guidToText(const GUID& guid);
