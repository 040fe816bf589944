// difxapi.dll: the driver package calls installers carry with them, over the PC's device installer.
#include <windows.h>
#include <win/difxapi.h>
#include <win/kvsystem.h>

extern "C" {

DWORD WINAPI DriverPackageInstallA(LPCSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_A pInstallerInfo,
                                   BOOL* pNeedReboot)
{
  return KvInstallDriverPackage(DriverPackageInfPath, Flags, pInstallerInfo, pNeedReboot);
}

DWORD WINAPI DriverPackageUninstallA(LPCSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_A pInstallerInfo,
                                     BOOL* pNeedReboot)
{
  return KvUninstallDriverPackage(DriverPackageInfPath, Flags, pInstallerInfo, pNeedReboot);
}

} // extern "C"
