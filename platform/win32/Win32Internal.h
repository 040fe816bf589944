// Helpers shared inside the Win32 substitute; not part of its interface.
#pragma once

#include <string>

#include <windows.h>

namespace Win32Internal {

std::string Utf16ToUtf8(LPCWSTR text);
std::u16string Utf8ToUtf16(const std::string& text);

// The machine folder of the PC this process belongs to (environment KV_MACHINE), or empty.
std::string MachineFolder();
// The host path of a Windows path: "C:\x\y" lies at <machine>/C/x/y; a host path stays as it is. Empty when the
// path cannot be mapped.
std::string HostPathOf(const std::string& windowsPath);
// The Windows form of a host path inside the machine folder; other host paths stay as they are.
std::string WindowsPathOf(const std::string& hostPath);

bool Is32BitProcess();
// A 32-bit process on a 64-bit Windows.
bool IsWow64();
// False for a process started with KV_NOT_ELEVATED=1: it is refused what needs administrator rights.
bool IsElevated();

} // namespace Win32Internal

namespace Win32Internal {

struct SYSTEM_VERSION {
  DWORD Major;
  DWORD Minor;
  DWORD Build;
  WORD ServicePackMajor;
  WORD ServicePackMinor;
  BYTE ProductType;
  WORD SuiteMask;
  DWORD ProductInfo; // GetProductInfo's product type on 6.x
  BOOL ServerR2;
  WORD Architecture; // of the PC's processor: PROCESSOR_ARCHITECTURE_AMD64 or _INTEL
};

// The Windows profile of the PC the process belongs to (from the gate's welcome, connecting first), else the last
// one known, at first Windows 7 Professional SP1 x64.
SYSTEM_VERSION ConfiguredVersion();
// The same without connecting, for the connection itself.
SYSTEM_VERSION KnownVersion();
void SetConfiguredVersion(const SYSTEM_VERSION& version);

// At process exit, before the static objects of the DLLs that use them go, the process-wide workers stop calling
// into them: gate completions are no longer delivered and timer callbacks no longer run, as the threads behind
// them would be gone on Windows. Each worker arms this at its first use, which comes after those DLLs have
// constructed their objects, so the exit runs it before their destructors.
void ArmExitQuiesce();
bool ProcessIsExiting();

// One line of OutputDebugString, toward the PC's debug log.
void DebugOutput(const std::string& line);

} // namespace Win32Internal
