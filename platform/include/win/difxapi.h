// DIFx (difxapi.dll): driver packages staged, published and removed as a whole, as installers outside Windows use
// them.
#pragma once

#include "setupapi.h"

#define DRIVER_PACKAGE_REPAIR 0x00000001
#define DRIVER_PACKAGE_SILENT 0x00000002
#define DRIVER_PACKAGE_FORCE 0x00000004
#define DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT 0x00000008
#define DRIVER_PACKAGE_LEGACY_MODE 0x00000010
#define DRIVER_PACKAGE_DELETE_FILES 0x00000020

// The package an INF names is not published in %WINDIR%\inf.
#define ERROR_DRIVER_PACKAGE_NOT_IN_STORE 0xE0000302UL

typedef struct _INSTALLERINFO_A {
  LPSTR pApplicationId;
  LPSTR pDisplayName;
  LPSTR pProductName;
  LPSTR pMfgName;
} INSTALLERINFO_A, *PINSTALLERINFO_A;
typedef const INSTALLERINFO_A* PCINSTALLERINFO_A;

WINBASEAPI DWORD WINAPI DriverPackageInstallA(LPCSTR DriverPackageInfPath, DWORD Flags,
                                              PCINSTALLERINFO_A pInstallerInfo, BOOL* pNeedReboot);
WINBASEAPI DWORD WINAPI DriverPackageUninstallA(LPCSTR DriverPackageInfPath, DWORD Flags,
                                                PCINSTALLERINFO_A pInstallerInfo, BOOL* pNeedReboot);
