// System information and debug output.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "GateClient.h"
#include "win/sysinfo.h"
#include "Win32Internal.h"

namespace {

// Guards g_Version, which is copied in and out whole, so no reader sees half of a change.
std::mutex g_VersionLock;
// The version answered until SetConfiguredVersion replaces it.
Win32Internal::SYSTEM_VERSION g_Version = {
    6, 1, 7601, 1, 0, VER_NT_WORKSTATION, 0x0100, 0x30, FALSE, PROCESSOR_ARCHITECTURE_AMD64};

// Serves both the char and the wide structures: the text is plain ASCII, so widening it character
// by character is enough. Service pack 0 leaves the text empty, 1 gives "Service Pack 1".
template <typename CharT>
void FillServicePackText(CharT* text, size_t size, WORD servicePack)
{
  char narrow[32] = {};
  if (servicePack != 0) {
    snprintf(narrow, sizeof(narrow), "Service Pack %u", static_cast<unsigned>(servicePack));
  }
  for (size_t i = 0; i < size; i++) {
    // The index stops at the last byte of narrow, which is zero, so a larger destination never
    // causes a read past the source.
    text[i] = static_cast<CharT>(narrow[i < sizeof(narrow) ? i : sizeof(narrow) - 1]);
    if (text[i] == 0) {
      break;
    }
  }
}

// The size the caller stored in the structure decides which of the two layouts it passed. Any
// other size fails before a field is written.
template <typename InfoT, typename InfoExT>
BOOL FillVersion(InfoT* info)
{
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(InfoT) && info->dwOSVersionInfoSize != sizeof(InfoExT))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const Win32Internal::SYSTEM_VERSION version = Win32Internal::ConfiguredVersion();
  info->dwMajorVersion = version.Major;
  info->dwMinorVersion = version.Minor;
  info->dwBuildNumber = version.Build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  FillServicePackText(info->szCSDVersion, ARRAYSIZE(info->szCSDVersion), version.ServicePackMajor);
  // The longer structure begins with the fields of the shorter one, so the cast holds only when
  // the caller's size says the extra fields exist; writing them otherwise would overrun its
  // buffer.
  if (info->dwOSVersionInfoSize == sizeof(InfoExT)) {
    auto* extended = reinterpret_cast<InfoExT*>(info);
    extended->wServicePackMajor = version.ServicePackMajor;
    extended->wServicePackMinor = version.ServicePackMinor;
    extended->wSuiteMask = version.SuiteMask;
    extended->wProductType = version.ProductType;
    extended->wReserved = 0;
  }
  return TRUE;
}

void FillSystemInfo(LPSYSTEM_INFO info, bool native)
{
  memset(info, 0, sizeof(*info));
  // A 32-bit process sees an x86 processor unless it asks for the native one.
  const bool amd64 = Win32Internal::ConfiguredVersion().Architecture == PROCESSOR_ARCHITECTURE_AMD64 &&
                     (native || !Win32Internal::IsWow64());
  // On an AMD64 configuration a 32-bit process gets INTEL from GetSystemInfo and AMD64 from
  // GetNativeSystemInfo; the processor type below follows the same choice.
  info->wProcessorArchitecture = amd64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  // The upper bound follows the pointer size this code is built with, not the architecture
  // reported above.
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
      sizeof(void*) == 8 ? static_cast<ULONG_PTR>(0x7FFFFFEFFFFULL) : static_cast<ULONG_PTR>(0x7FFEFFFF));
  // Bit 0 alone, in step with the processor count of 1.
  info->dwActiveProcessorMask = 1;
  info->dwNumberOfProcessors = 1;
  info->dwProcessorType = amd64 ? PROCESSOR_AMD_X8664 : PROCESSOR_INTEL_PENTIUM;
  info->dwAllocationGranularity = 0x10000;
  info->wProcessorLevel = 6;
}

} // namespace

namespace Win32Internal {

// Connects first and reads afterwards. The version lock is not held while connecting, so
// SetConfiguredVersion can be called during that step without deadlock.
SYSTEM_VERSION ConfiguredVersion()
{
  // Only a process that names its PC connects here: one that names none yet may name one later.
  if (!MachineFolder().empty()) {
    CGateClient::Instance().EnsureConnected();
  }
  return KnownVersion();
}

// Gives the current version without trying to connect, unlike ConfiguredVersion.
SYSTEM_VERSION KnownVersion()
{
  std::lock_guard<std::mutex> guard(g_VersionLock);
  return g_Version;
}

void SetConfiguredVersion(const SYSTEM_VERSION& version)
{
  std::lock_guard<std::mutex> guard(g_VersionLock);
  g_Version = version;
}

void DebugOutput(const std::string& line)
{
  if (!CGateClient::Instance().DebugPrint(line)) {
    // No PC to log to: the text still reaches whoever watches the program.
    fputs(line.c_str(), stderr);
  }
}

} // namespace Win32Internal

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
  return FillVersion<OSVERSIONINFOA, OSVERSIONINFOEXA>(lpVersionInformation);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
  return FillVersion<OSVERSIONINFOW, OSVERSIONINFOEXW>(lpVersionInformation);
}

VOID WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
  FillSystemInfo(lpSystemInfo, false);
}

VOID WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
  FillSystemInfo(lpSystemInfo, true);
}

BOOL WINAPI GetProductInfo(DWORD dwOSMajorVersion, DWORD, DWORD, DWORD, PDWORD pdwReturnedProductType)
{
  if (pdwReturnedProductType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Win32Internal::SYSTEM_VERSION version = Win32Internal::ConfiguredVersion();
  // Asked about a system older than 6.0, or on one, it knows no product type.
  *pdwReturnedProductType = dwOSMajorVersion >= 6 && version.Major >= 6 ? version.ProductInfo : 0;
  // The result depends on the configured system alone: asking about version 5 on a 6.1 system
  // succeeds with product type 0, while a 5.2 system returns FALSE for any question.
  return version.Major >= 6 ? TRUE : FALSE;
}

// Reports a fixed screen of 1024 by 768; an index not listed here answers 0.
int WINAPI GetSystemMetrics(int nIndex)
{
  switch (nIndex) {
  case SM_CXSCREEN:
    return 1024;
  case SM_CYSCREEN:
    return 768;
  case SM_SERVERR2:
    return Win32Internal::ConfiguredVersion().ServerR2 ? 1 : 0;
  }
  return 0;
}

VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
  // A null text is ignored, since a std::string must not be built from a null pointer.
  if (lpOutputString != nullptr) {
    Win32Internal::DebugOutput(lpOutputString);
  }
}

VOID WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
  if (lpOutputString != nullptr) {
    Win32Internal::DebugOutput(Win32Internal::Utf16ToUtf8(lpOutputString));
  }
}

} // extern "C"
