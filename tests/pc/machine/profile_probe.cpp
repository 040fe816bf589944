// Prints on one line what a program of the PC learns of its Windows: the version in both structure sizes, the
// product type, the processor of GetNativeSystemInfo and GetSystemInfo, WOW64, the system folders, and the version
// in the registry.
#include <stdio.h>

#include <windows.h>

int main()
{
  // GetVersionExA tells the two structures apart by dwOSVersionInfoSize, so each must hold its own
  // size before the call. The larger one adds the service pack, suite and product type fields.
  OSVERSIONINFOEXA full = {};
  full.dwOSVersionInfoSize = sizeof(full);
  OSVERSIONINFOA small = {};
  small.dwOSVersionInfoSize = sizeof(small);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&full)) || !GetVersionExA(&small)) {
    printf("no version\n");
    return 1;
  }
  // When GetProductInfo returns zero, the line prints "unknown " before this number, so a failed
  // query cannot be taken for a product type.
  DWORD product = 0xFFFFFFFF;
  const BOOL productKnown = GetProductInfo(full.dwMajorVersion, full.dwMinorVersion, 0, 0, &product);
  // For a 32-bit program under WOW64, GetSystemInfo describes the emulated processor and
  // GetNativeSystemInfo the real one, so the two printed architectures can differ there.
  SYSTEM_INFO native, own;
  GetNativeSystemInfo(&native);
  GetSystemInfo(&own);
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  char system[MAX_PATH] = {}, wow64System[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof(system));
  // A 32-bit Windows has no WOW64 directory and the call returns 0; "none" keeps the field from
  // printing empty.
  if (GetSystemWow64DirectoryA(wow64System, sizeof(wow64System)) == 0) {
    snprintf(wow64System, sizeof(wow64System), "none");
  }
  // "none" stays when the key does not open. KEY_WOW64_64KEY makes a 32-bit build read the 64-bit
  // view of the registry too, so both builds report the same key.
  char registered[64] = "none";
  DWORD size = sizeof(registered);
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    RegQueryValueExA(key, "CurrentVersion", nullptr, nullptr, reinterpret_cast<LPBYTE>(registered), &size);
    RegCloseKey(key);
  }
  printf("%u.%u.%u \"%s\" sp %u.%u type %u suite 0x%04X small %u.%u.%u \"%s\" product %s0x%X r2 %d native %u own %u "
         "wow64 %d system %s wow64system %s registry %s\n",
         static_cast<unsigned>(full.dwMajorVersion), static_cast<unsigned>(full.dwMinorVersion),
         static_cast<unsigned>(full.dwBuildNumber), full.szCSDVersion, full.wServicePackMajor, full.wServicePackMinor,
         full.wProductType, full.wSuiteMask, static_cast<unsigned>(small.dwMajorVersion),
         static_cast<unsigned>(small.dwMinorVersion), static_cast<unsigned>(small.dwBuildNumber), small.szCSDVersion,
         productKnown ? "" : "unknown ", static_cast<unsigned>(product), GetSystemMetrics(SM_SERVERR2),
         native.wProcessorArchitecture, own.wProcessorArchitecture, wow64 ? 1 : 0, system, wow64System, registered);
  return 0;
}
