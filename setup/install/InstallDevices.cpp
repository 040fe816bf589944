#include "InstallDevices.h"

#include <string.h>

#include <vector>

namespace {

constexpr DWORD kRestartFlags = DI_NEEDRESTART | DI_NEEDREBOOT;

} // namespace

int GetDeviceRegistryProperty(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD property, LPSTR text)
{
  text[0] = '\0';
  DWORD type = 0, required = 0;
  if (SetupDiGetDeviceRegistryPropertyA(deviceSet, device, property, &type, nullptr, 0, &required)) {
    return 1;
  }
  std::vector<BYTE> buffer;
  for (;;) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_DATA) {
      return 1;
    }
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      return 0;
    }
    // Zeroed and one longer than asked for, so that the text ends also when the value has no zero of its own.
    buffer.assign(required + 1, 0);
    if (SetupDiGetDeviceRegistryPropertyA(deviceSet, device, property, &type, buffer.data(), required, &required)) {
      break;
    }
  }
  strncpy(text, reinterpret_cast<const char*>(buffer.data()), kDevicePropertyTextSize);
  text[kDevicePropertyTextSize] = '\0';
  return 1;
}

int EnumerateDevices(DWORD flags, LPCSTR text, DEVICE_CALLBACK callback, PVOID userData)
{
  HDEVINFO deviceSet = SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, flags, nullptr, nullptr, nullptr);
  if (deviceSet == INVALID_HANDLE_VALUE) {
    return 2;
  }
  SP_DEVINFO_LIST_DETAIL_DATA_A detail;
  detail.cbSize = sizeof(detail);
  if (!SetupDiGetDeviceInfoListDetailA(deviceSet, &detail)) {
    SetupDiDestroyDeviceInfoList(deviceSet);
    return 2;
  }
  int result = 0;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(device);
  for (DWORD index = 0; result == 0 && SetupDiEnumDeviceInfo(deviceSet, index, &device); index++) {
    char instanceId[kDevicePropertyTextSize + 1] = "";
    if (CM_Get_Device_ID_ExA(device.DevInst, instanceId, kDevicePropertyTextSize, 0, detail.RemoteMachineHandle) !=
        CR_SUCCESS) {
      instanceId[0] = '\0';
    }
    char hardwareId[kDevicePropertyTextSize + 1];
    GetDeviceRegistryProperty(deviceSet, &device, SPDRP_HARDWAREID, hardwareId);
    if (strstr(hardwareId, text) != nullptr) {
      result = callback(deviceSet, &device, index, userData);
    }
  }
  SetupDiDestroyDeviceInfoList(deviceSet);
  return result;
}

int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, PVOID userData)
{
  auto* counters = static_cast<RemovalCounters*>(userData);
  SP_DEVINFO_LIST_DETAIL_DATA_A detail;
  detail.cbSize = sizeof(detail);
  char instanceId[kDevicePropertyTextSize + 1];
  if (!SetupDiGetDeviceInfoListDetailA(deviceSet, &detail) ||
      CM_Get_Device_ID_ExA(device->DevInst, instanceId, kDevicePropertyTextSize, 0, detail.RemoteMachineHandle) !=
          CR_SUCCESS) {
    return 0;
  }
  SP_REMOVEDEVICE_PARAMS params;
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  params.HwProfile = 0;
  if (!SetupDiSetClassInstallParamsA(deviceSet, device, &params.ClassInstallHeader, sizeof(params)) ||
      !SetupDiCallClassInstaller(DIF_REMOVE, deviceSet, device)) {
    return 0;
  }
  SP_DEVINSTALL_PARAMS_A installParams;
  installParams.cbSize = sizeof(installParams);
  if (SetupDiGetDeviceInstallParamsA(deviceSet, device, &installParams) && (installParams.Flags & kRestartFlags) != 0) {
    counters->rebootNeeded = 1;
  }
  counters->removed++;
  return 0;
}

bool RemoveDevicesByHardwareId(LPCSTR hardwareId)
{
  RemovalCounters counters = {0, 0};
  EnumerateDevices(DIGCF_ALLCLASSES, hardwareId, RemoveDeviceCallback, &counters);
  return counters.rebootNeeded != 0;
}
