/*
 * Lists the devices of a setup class and removes single ones. WalkDevices opens a device set and
 * hands its devices one by one to a visitor, together with their instance id and hardware id, then
 * destroys the set before returning. The set handle and the device pointer are therefore valid
 * only during the visit. RemoveDevice takes just this pair, so a visitor can call it on the device
 * it was given.
 */
#include "SetupDevices.h"

#include <string.h>

#include <vector>

namespace {

constexpr DWORD kRestartFlags = DI_NEEDRESTART | DI_NEEDREBOOT;

// The machine handle comes from the set itself, so the id is asked of the machine the set was
// built for. On failure the text is empty or unusable, and the result alone decides.
bool DeviceInstanceId(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, LPSTR instanceId)
{
  SP_DEVINFO_LIST_DETAIL_DATA_A detail;
  detail.cbSize = sizeof(detail);
  instanceId[0] = '\0';
  return SetupDiGetDeviceInfoListDetailA(deviceSet, &detail) &&
         CM_Get_Device_ID_ExA(device->DevInst, instanceId, kDevicePropertyTextSize, 0, detail.RemoteMachineHandle) ==
             CR_SUCCESS;
}

} // namespace

// The text buffer must hold kDevicePropertyTextSize + 1 characters. A property without a value
// (ERROR_INVALID_DATA) returns 1 with an empty text, and other errors return 0. A list such as
// SPDRP_HARDWAREID yields its first string, because the copy stops at the first zero.
int GetDeviceRegistryProperty(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD property, LPSTR text)
{
  text[0] = '\0';
  DWORD type = 0, required = 0;
  if (SetupDiGetDeviceRegistryPropertyA(deviceSet, device, property, &type, nullptr, 0, &required)) {
    return 1;
  }
  std::vector<BYTE> buffer;
  // The value may grow between the size query and the read. A read that is then too short stores
  // the new size in required and fails with ERROR_INSUFFICIENT_BUFFER, so the loop goes round with
  // a larger buffer.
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

// The walk ends at the first visit that returns something other than 0, and that value stays in
// result. When no visitor stops it, result is 0 and the outcome is still Made.
DEVICE_LIST WalkDevices(const GUID* classGuid, DWORD flags, const DEVICE_VISITOR& visit, int* result)
{
  *result = 0;
  HDEVINFO deviceSet = SetupDiGetClassDevsExA(classGuid, nullptr, nullptr, flags, nullptr, nullptr, nullptr);
  if (deviceSet == INVALID_HANDLE_VALUE) {
    return DEVICE_LIST::NoDeviceSet;
  }
  SP_DEVINFO_LIST_DETAIL_DATA_A detail;
  detail.cbSize = sizeof(detail);
  if (!SetupDiGetDeviceInfoListDetailA(deviceSet, &detail)) {
    SetupDiDestroyDeviceInfoList(deviceSet);
    return DEVICE_LIST::NoListDetail;
  }
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(device);
  for (DWORD index = 0; *result == 0 && SetupDiEnumDeviceInfo(deviceSet, index, &device); index++) {
    char instanceId[kDevicePropertyTextSize + 1] = "";
    if (CM_Get_Device_ID_ExA(device.DevInst, instanceId, kDevicePropertyTextSize, 0, detail.RemoteMachineHandle) !=
        CR_SUCCESS) {
      // A device whose id cannot be read is still visited, with an empty id.
      instanceId[0] = '\0';
    }
    char hardwareId[kDevicePropertyTextSize + 1];
    const int propertyRead = GetDeviceRegistryProperty(deviceSet, &device, SPDRP_HARDWAREID, hardwareId);
    *result = visit(deviceSet, &device, index, instanceId, hardwareId, propertyRead);
  }
  SetupDiDestroyDeviceInfoList(deviceSet);
  return DEVICE_LIST::Made;
}

// A device without a readable instance id is skipped before anything is changed. The restart flag
// is set to 1 but never cleared, so one variable can gather the answer over several removals.
DEVICE_REMOVAL RemoveDevice(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, int* restart)
{
  char instanceId[kDevicePropertyTextSize + 1];
  if (!DeviceInstanceId(deviceSet, device, instanceId)) {
    return DEVICE_REMOVAL::Skipped;
  }
  SP_REMOVEDEVICE_PARAMS params;
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  params.HwProfile = 0;
  if (!SetupDiSetClassInstallParamsA(deviceSet, device, &params.ClassInstallHeader, sizeof(params)) ||
      !SetupDiCallClassInstaller(DIF_REMOVE, deviceSet, device)) {
    return DEVICE_REMOVAL::Failed;
  }
  // The flags are read after the class installer has run, because the removal is what sets them.
  SP_DEVINSTALL_PARAMS_A installParams;
  installParams.cbSize = sizeof(installParams);
  if (SetupDiGetDeviceInstallParamsA(deviceSet, device, &installParams) && (installParams.Flags & kRestartFlags) != 0) {
    *restart = 1;
  }
  return DEVICE_REMOVAL::Removed;
}
