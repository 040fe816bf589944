// Services of the Win32 substitute for the user-mode layers built on it (the device installer and configuration
// manager functions); they are not Windows functions, and package code does not call them.
#pragma once

#include "difxapi.h"
#include "winbase.h"

// The symbolic links ("\\?\...") of the enabled device interfaces of a class on the PC, as strings one after the
// other ended by an empty one, the form CM_Get_Device_Interface_List answers. ERROR_SUCCESS;
// ERROR_INSUFFICIENT_BUFFER with *RequiredCharacters set when Buffer is too small; another Win32 error when the
// PC cannot answer. A process that belongs to no PC sees an empty list.
WINBASEAPI DWORD WINAPI KvGetDeviceInterfaceList(LPCGUID InterfaceClass, PWSTR Buffer, ULONG BufferCharacters,
                                                 PULONG RequiredCharacters);

// The next Count calls of CreateThread in this process fail with ERROR_NOT_ENOUGH_MEMORY, as when the system has
// no room for another thread: for tests of what a program does then.
WINBASEAPI VOID WINAPI KvFailThreadCreations(ULONG Count);

// How many device notifications of the type (DBT_DEVTYP_DEVICEINTERFACE, DBT_DEVTYP_HANDLE) this process holds
// registered: for tests of what a program leaves registered.
WINBASEAPI ULONG WINAPI KvDeviceNotificationCount(DWORD DeviceType);

// What difxapi.dll's DriverPackageInstallA and DriverPackageUninstallA do, over the PC's device installer.
WINBASEAPI DWORD WINAPI KvInstallDriverPackage(LPCSTR DriverPackageInfPath, DWORD Flags,
                                               PCINSTALLERINFO_A pInstallerInfo, BOOL* pNeedReboot);
WINBASEAPI DWORD WINAPI KvUninstallDriverPackage(LPCSTR DriverPackageInfPath, DWORD Flags,
                                                 PCINSTALLERINFO_A pInstallerInfo, BOOL* pNeedReboot);

// What the Windows loader does before a program's entry: the PC learns which of its files the program runs from,
// and every load-time DLL of the program must lie beside it or in the PC's system folder. FALSE when one is
// missing (the PC's debug log says which): the program's entry ends it with STATUS_DLL_NOT_FOUND then.
WINBASEAPI BOOL WINAPI KvLoadTimeDllsPresent(VOID);
