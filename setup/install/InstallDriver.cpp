#include "InstallDriver.h"

#include <stdio.h>
#include <string.h>

#include <win/difxapi.h>
#include <win/newdev.h>

#include "InstallDevices.h"
#include "InstallFiles.h"
#include "SetupContext.h"
#include "SetupFiles.h"
#include "SetupLog.h"
#include "SetupServices.h"

namespace {

constexpr size_t kHardwareIdLimit = 255;
constexpr size_t kClassNameSize = 32;
constexpr UINT kStringRemovingDrivers = 58112;
constexpr char kNewdevName[] = "newdev.dll";
constexpr char kUpdateDriverExport[] = "UpdateDriverForPlugAndPlayDevicesA";

using UPDATE_DRIVER = BOOL(WINAPI*)(HWND, LPCSTR, LPCSTR, DWORD, PBOOL);

// Steps 2 to 5: the device element of the INF's class with the hardware ID, registered as a root device. False
// after the failing step's quiet report.
bool RegisterRootDevice(const WorkerParams* params, LPCSTR infPath, LPCSTR hardwareId, HDEVINFO* deviceSet)
{
  GUID classGuid;
  char className[kClassNameSize];
  if (!SetupDiGetINFClassA(infPath, &classGuid, className, sizeof(className), nullptr)) {
    ReportError("InstallDriverThreadProc:SetupDiGetINFClass", infPath, TRUE);
    return false;
  }
  *deviceSet = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
  if (*deviceSet == INVALID_HANDLE_VALUE) {
    ReportError("InstallDriverThreadProc:SetupDiCreateDeviceInfoList", className, TRUE);
    return false;
  }
  PostToPage(params, WM_KV_PROGRESS_STEP);
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(device);
  if (!SetupDiCreateDeviceInfoA(*deviceSet, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device)) {
    ReportError("InstallDriverThreadProc:SetupDiCreateDeviceInfo", className, TRUE);
    return false;
  }
  PostToPage(params, WM_KV_PROGRESS_STEP);
  // A one-entry multi-string: the text and two zeros.
  if (!SetupDiSetDeviceRegistryPropertyA(*deviceSet, &device, SPDRP_HARDWAREID,
                                         reinterpret_cast<const BYTE*>(hardwareId),
                                         static_cast<DWORD>(strlen(hardwareId) + 2))) {
    ReportError("InstallDriverThreadProc:SetupDiSetDeviceRegistryProperty", hardwareId, TRUE);
    return false;
  }
  PostToPage(params, WM_KV_PROGRESS_STEP);
  if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, *deviceSet, &device)) {
    ReportError("InstallDriverThreadProc:SetupDiCallClassInstaller", hardwareId, TRUE);
    return false;
  }
  PostToPage(params, WM_KV_PROGRESS_STEP);
  return true;
}

} // namespace

DWORD WINAPI InstallDriverThreadProc(LPVOID parameter)
{
  const auto* params = static_cast<const WorkerParams*>(parameter);
  const UINT doneMessage = params->doneMessage;
  char infPath[MAX_PATH];
  if (!FullInfPath(params->infPath, infPath)) {
    ReportError("InstallDriverThreadProc:GetFullPathName", params->infPath, TRUE);
    PostWorkDone(params, doneMessage, kDriverStepFailed);
    return 0;
  }
  char hardwareId[MAX_PATH] = {};
  strncpy(hardwareId, params->hardwareId, kHardwareIdLimit);
  HDEVINFO deviceSet = INVALID_HANDLE_VALUE;
  int result = kDriverStepFailed;
  if (RegisterRootDevice(params, infPath, hardwareId, &deviceSet)) {
    result = updateDriverForDevice(infPath, hardwareId);
  }
  if (deviceSet != INVALID_HANDLE_VALUE) {
    SetupDiDestroyDeviceInfoList(deviceSet);
  }
  PostWorkDone(params, doneMessage, result);
  return 0;
}

int updateDriverForDevice(LPCSTR infPath, LPCSTR hardwareId)
{
  char fullPath[MAX_PATH];
  char system[MAX_PATH];
  char newdevPath[MAX_PATH];
  const UINT systemLength = GetSystemDirectoryA(system, sizeof(system));
  if (!FullInfPath(infPath, fullPath) || systemLength == 0 || systemLength >= sizeof(system) ||
      !FormatPath(newdevPath, "%s\\%s", system, kNewdevName)) {
    return kDriverStepFailed;
  }
  // By its full path: an elevated setup must not load a newdev.dll that its own folder offers.
  HMODULE newdev = LoadLibraryA(newdevPath);
  if (newdev == nullptr) {
    ReportError("updateDriverForDevice:LoadLibrary", newdevPath, TRUE);
    return kDriverStepFailed;
  }
  int result = kDriverStepFailed;
  auto update = reinterpret_cast<UPDATE_DRIVER>(GetProcAddress(newdev, kUpdateDriverExport));
  if (update == nullptr) {
    ReportError("updateDriverForDevice:GetProcAddress", kUpdateDriverExport, TRUE);
  } else {
    BOOL restart = FALSE;
    if (update(nullptr, hardwareId, fullPath, INSTALLFLAG_FORCE, &restart)) {
      result = restart ? kDriverStepNeedsRestart : kDriverStepDone;
    } else {
      ReportError("updateDriverForDevice:UpdateDriverForPlugAndPlayDevices", fullPath, TRUE);
    }
  }
  FreeLibrary(newdev);
  return result;
}
