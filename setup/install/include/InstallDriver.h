// Install's driver steps: one root device and its driver from an INF, and the uninstall of devices, driver
// packages, services, files and keys. Both run on a worker thread and report to WorkerParams::page.
#pragma once

#include <windows.h>

// Thread procedure; parameter a WorkerParams (infPath, hardwareId, doneMessage, page). Registers a root device
// of the INF's class with the hardware ID and installs the INF's driver on it; posts the progress steps, then
// WM_KV_WORK_DONE and doneMessage with the DRIVER_STEP_RESULT.
DWORD WINAPI InstallDriverThreadProc(LPVOID parameter);
// UpdateDriverForPlugAndPlayDevicesA of newdev.dll in the system folder for every present device of the hardware
// ID: a DRIVER_STEP_RESULT.
int updateDriverForDevice(LPCSTR infPath, LPCSTR hardwareId);

// Thread procedure; parameter a WorkerParams (page). Removes kvmpa and kvcapi: devices, driver packages (or the
// OEM INFs on a system without a driver store), services, installed files, the uninstaller's keys; ends with
// WM_KV_UNINSTALL_DONE and the UNINSTALL_RESULT bits.
DWORD WINAPI UninstallThreadProc(LPVOID parameter);
// The driver store folder of name.inf (its first match) into folder (MAX_PATH bytes).
bool FindDrvStore(LPSTR folder, LPCSTR name);
// DriverPackageUninstallA (forced) of the INF; the DIFx result code, logged.
DWORD removeDriverPackage(LPCSTR infPath);
// Deletes %WINDIR%\inf\oem*.inf (and its .pnf) whose first 32 bytes name infName; false when one of them could
// not be deleted.
BOOL RemoveOemFiles(LPCSTR infName);
