// Debug output of the user-mode class library. Every line goes through debugOut, which prefixes it with the
// module's name and a time stamp, indents it and hands it to one output sink: OutputDebugStringA, unless the host
// program installed its own with debugCaptureOutput. Each module that links the library has its own state.
#pragma once

#include <windows.h>

// Flags of debugOut.
constexpr ULONG DBG_TRACE = 0x1000000;     // a trace line; labels it only
constexpr ULONG DBG_ERROR = 0x8000000;     // an error line, whose text starts with "!"; labels it only
constexpr ULONG DBG_CONTINUE = 0x10000000; // no line end: the next call continues the line
constexpr ULONG DBG_EXIT = 0x20000000;     // one indent level less, before the line
constexpr ULONG DBG_ENTER = 0x40000000;    // one indent level more, after the line

// A sink takes one zero-terminated 8-bit line.
typedef VOID(WINAPI* DEBUG_OUTPUT_SINK)(LPCSTR line);

// Writes one line or line part, formatted as the Windows C runtime does.
void debugOut(ULONG flags, const char* format, ...);

// Installs sink (NULL: the default sink again); answers the default sink.
extern "C" __attribute__((visibility("default"))) DEBUG_OUTPUT_SINK WINAPI debugCaptureOutput(DEBUG_OUTPUT_SINK sink);

// The module's start at process attach: loads the crash-reporting library faultWatch when present and names the
// module's lines. debugDone frees faultWatch again at process end.
void debugInit(const char* moduleName);
// debugInit as the CAPI libraries call it, with their build date, build time and module handle.
void debugInitModule(const char* moduleName, const char* buildDate, const char* buildTime, HMODULE module);
void debugDone();

// An error line for a failed system call, with the system's text of the error.
void debugWin32Error(const char* text, DWORD error);
void debugLastError(const char* text);

// 1 only in a 32-bit process on 64-bit Windows.
ULONG isRunningUnderWow64();
