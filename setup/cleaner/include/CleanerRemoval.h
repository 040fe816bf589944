// The Cleaner's workers and the steps they are made of: the search for the maker's devices, their removal, the
// removal of the driver store's packages and the OEM INFs Windows keeps for them.
#pragma once

#include <windows.h>

#include "SetupDevices.h"

// Walks the devices of classGuid (flags DIGCF_PROFILE or DIGCF_PRESENT) whose first hardware ID, in upper case,
// contains text: found is set for each, and callback (when given) is called for it. 0 when the walk ended, 2 when
// no device list could be made, else the first nonzero callback result.
int EnumerateDevices(DWORD flags, LPCSTR text, const GUID* classGuid, DEVICE_CALLBACK callback, PVOID userData,
                     int* found);
// Removes the device through its class installer and logs the outcome; userData is a RemovalCounters. Always 0.
int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, PVOID userData);

// Thread procedures; parameter a RemovalParams. The removal ends with WM_KV_REMOVAL_DONE and the REMOVAL_RESULT
// bits, a search pass with WM_KV_SEARCH_DONE.
DWORD WINAPI RemoveDeviceThreadProc(LPVOID parameter);
DWORD WINAPI SearchAktiveDeviceThreadProc(LPVOID parameter);

// Uninstalls every driver store folder matching pattern ("\kvusb.inf_*"), one a pass; folder (MAX_PATH bytes) gets
// the last one found. 0 when none is left, 1 when a folder survived its uninstall.
int removeDrvStore(LPSTR folder, LPCSTR pattern, int restoreOem, DWORD flags);
// The first driver store folder matching pattern into folder (MAX_PATH bytes).
bool FindDrvStore(LPSTR folder, LPCSTR pattern);
// Notes into the context's oemInfNames the OEM INFs that the devices of the class name and %WINDIR%\inf lacks.
VOID collectMissingOemInfs(DWORD flags, const GUID* classGuid);
// Deletes the OEM INF (and its .pnf) of the device's driver from %WINDIR%\inf.
VOID deleteDeviceOemInf(LPCSTR deviceInstanceId);
// Puts the store folder's INF back under each noted OEM name and uninstalls it from there.
VOID restoreOemInfsAndUninstall(LPCSTR folder, LPCSTR infName, DWORD flags);
