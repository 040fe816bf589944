// Built twice: with KV_DEBUG_UTF16 (the CAPI libraries) faultWatch is loaded and system texts are asked for
// through the UTF-16 calls, without it through the 8-bit ones.
#include "debugOut.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

#include <wincrt.h>

namespace {

constexpr size_t kLineSize = 512;
constexpr size_t kPrefixSize = 10;
constexpr ULONG kMaxIndent = 30;
constexpr ULONG kIndentAfterOverflow = 10;
// Where the text area starts: after the 9-character prefix, and after the 13-character time stamp with it.
constexpr size_t kPrefixLength = 9;
constexpr size_t kStampLength = 13;
// Room that a line keeps for "\r\n" and its terminator.
constexpr size_t kLineEndRoom = 3;

VOID WINAPI DefaultSink(LPCSTR line)
{
  OutputDebugStringA(line);
}

typedef ULONG(WINAPI* FAULTWATCH_CRASH_HANDLER)(PVOID exception);
ULONG WINAPI NoCrashHandler(PVOID)
{
  return 0;
}

struct DEBUG_STATE {
  char Prefix[kPrefixSize] = "noname  :";
  bool TimeStamp = true;
  // Shared by all threads of the module without a lock, as lines of two threads may interleave anyway; atomic so
  // that a level never tears.
  std::atomic<ULONG> Indent{0};
  std::atomic<bool> Continued{false};
  std::atomic<DEBUG_OUTPUT_SINK> Sink{DefaultSink};
  HMODULE FaultWatch = nullptr;
  FAULTWATCH_CRASH_HANDLER CrashHandler = nullptr;
};

DEBUG_STATE g_Debug;

void LowerIndent()
{
  ULONG level = g_Debug.Indent.load();
  while (level > 0 && !g_Debug.Indent.compare_exchange_weak(level, level - 1)) {
  }
}

void RaiseIndent()
{
  ULONG level = g_Debug.Indent.load();
  while (!g_Debug.Indent.compare_exchange_weak(level, level + 1 > kMaxIndent ? kIndentAfterOverflow : level + 1)) {
  }
}

// The line up to its text; the text's start position, or kLineSize when nothing may be written.
size_t StartLine(char* line)
{
  if (g_Debug.Continued.load()) {
    return 0;
  }
  memcpy(line, g_Debug.Prefix, kPrefixLength);
  size_t textArea = kPrefixLength;
  if (g_Debug.TimeStamp) {
    _snprintf(line + kPrefixLength, kStampLength + 1, " %10lu  ", static_cast<ULONG>(GetTickCount()));
    textArea += kStampLength;
  }
  memset(line + textArea, ' ', kMaxIndent);
  const size_t start = textArea + g_Debug.Indent.load();
  return start > kLineSize ? kLineSize : start;
}

} // namespace

void debugOut(ULONG flags, const char* format, ...)
{
  try {
    if (flags & DBG_EXIT) {
      LowerIndent();
    }
    char line[kLineSize];
    const size_t start = StartLine(line);
    if (start + kLineEndRoom > kLineSize) {
      return;
    }
    va_list args;
    va_start(args, format);
    const int written = kv_vsprintf_bounded(line + start, kLineSize - kLineEndRoom + 1 - start, format, args);
    va_end(args);
    size_t end = written >= 0 ? start + static_cast<size_t>(written) : kLineSize - kLineEndRoom;
    if (flags & DBG_ENTER) {
      RaiseIndent();
    }
    if (flags & DBG_CONTINUE) {
      g_Debug.Continued.store(true);
    } else {
      line[end++] = '\r';
      line[end++] = '\n';
      g_Debug.Continued.store(false);
    }
    line[end] = 0;
    g_Debug.Sink.load()(line);
  } catch (...) {
    OutputDebugStringA("! debugOut Exception\n");
  }
}

extern "C" DEBUG_OUTPUT_SINK WINAPI debugCaptureOutput(DEBUG_OUTPUT_SINK sink)
{
  g_Debug.Sink.store(sink != nullptr ? sink : DefaultSink);
  return DefaultSink;
}

namespace {

#ifdef KV_DEBUG_UTF16
typedef WCHAR PATH_CHAR;
#define FAULTWATCH_NAME u"faultWatch.dll"
#else
typedef char PATH_CHAR;
#define FAULTWATCH_NAME "faultWatch.dll"
#endif

DWORD OwnModuleFileName(HMODULE module, PATH_CHAR* path, DWORD size)
{
#ifdef KV_DEBUG_UTF16
  return GetModuleFileNameW(module, path, size);
#else
  return GetModuleFileNameA(module, path, size);
#endif
}

// faultWatch runs inside every application that loads this module, so it is taken only from this module's own
// folder, by full path: a copy planted where a search would look (the program's folder, the current directory)
// is never loaded.
HMODULE LoadFaultWatch()
{
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&LoadFaultWatch), &self)) {
    return nullptr;
  }
  static const PATH_CHAR kFileName[] = FAULTWATCH_NAME;
  constexpr DWORD kFileNameLength = sizeof(kFileName) / sizeof(kFileName[0]);
  PATH_CHAR path[MAX_PATH];
  const DWORD length = OwnModuleFileName(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return nullptr;
  }
  DWORD folderEnd = length;
  while (folderEnd > 0 && path[folderEnd - 1] != '\\' && path[folderEnd - 1] != '/') {
    folderEnd--;
  }
  if (folderEnd == 0 || folderEnd + kFileNameLength > MAX_PATH) {
    return nullptr;
  }
  memcpy(path + folderEnd, kFileName, sizeof(kFileName));
#ifdef KV_DEBUG_UTF16
  return LoadLibraryW(path);
#else
  return LoadLibraryA(path);
#endif
}

} // namespace

void debugInit(const char* moduleName)
{
  g_Debug.FaultWatch = LoadFaultWatch();
  if (g_Debug.FaultWatch != nullptr) {
    g_Debug.CrashHandler = reinterpret_cast<FAULTWATCH_CRASH_HANDLER>(
        reinterpret_cast<void*>(GetProcAddress(g_Debug.FaultWatch, "faultWatchCrashHandler")));
    if (g_Debug.CrashHandler == nullptr) {
      g_Debug.CrashHandler = NoCrashHandler;
    }
  }
  // Cut to the field as the Windows runtime cuts: a name of more than 8 characters loses its colon.
  _snprintf(g_Debug.Prefix, kPrefixSize - 1, "%-8s:", moduleName);
  g_Debug.Prefix[kPrefixSize - 1] = 0;
}

void debugInitModule(const char* moduleName, const char*, const char*, HMODULE)
{
  debugInit(moduleName);
}

void debugDone()
{
  if (g_Debug.FaultWatch != nullptr) {
    FreeLibrary(g_Debug.FaultWatch);
    g_Debug.FaultWatch = nullptr;
    g_Debug.CrashHandler = nullptr;
  }
}

void debugWin32Error(const char* text, DWORD error)
{
#ifdef KV_DEBUG_UTF16
  LPWSTR message = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                                      LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  const char* format = "! %s (0x%x - %ws)";
#else
  LPSTR message = nullptr;
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                                      LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&message), 0, nullptr);
  const char* format = "! %s (0x%x - %s)";
#endif
  if (length == 0 || message == nullptr) {
    debugOut(DBG_ERROR, "! %s (%d=0x%x)", text, static_cast<int>(error), static_cast<unsigned>(error));
    return;
  }
  if (length > 1) {
    message[length - 1] = 0;
  }
  debugOut(DBG_ERROR, format, text, static_cast<unsigned>(error), message);
  LocalFree(message);
}

void debugLastError(const char* text)
{
  debugWin32Error(text, GetLastError());
}

ULONG isRunningUnderWow64()
{
  typedef BOOL(WINAPI * IS_WOW64_PROCESS)(HANDLE, PBOOL);
  HMODULE kernel32 = GetModuleHandleA("kernel32");
  auto isWow64Process =
      kernel32 == nullptr
          ? nullptr
          : reinterpret_cast<IS_WOW64_PROCESS>(reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")));
  BOOL wow64 = FALSE;
  if (isWow64Process == nullptr || !isWow64Process(GetCurrentProcess(), &wow64)) {
    return 0;
  }
  return wow64 ? 1 : 0;
}
