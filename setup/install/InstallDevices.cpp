#include "InstallDevices.h"

#include <string.h>

int EnumerateDevices(DWORD flags, LPCSTR text, DEVICE_CALLBACK callback, PVOID userData)
{
  int result = 0;
  const DEVICE_LIST list = WalkDevices(
      nullptr, flags,
      [&](HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, LPCSTR, LPSTR hardwareId, int) {
        return strstr(hardwareId, text) != nullptr ? callback(deviceSet, device, index, userData) : 0;
      },
      &result);
  return list == DEVICE_LIST::Made ? result : 2;
}

int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, PVOID userData)
{
  auto* counters = static_cast<RemovalCounters*>(userData);
  switch (RemoveDevice(deviceSet, device, &counters->rebootNeeded)) {
  case DEVICE_REMOVAL::Removed:
    counters->removed++;
    break;
  case DEVICE_REMOVAL::Failed:
    counters->failed++;
    break;
  case DEVICE_REMOVAL::Skipped:
    break;
  }
  return 0;
}

bool RemoveDevicesByHardwareId(LPCSTR hardwareId, RemovalCounters* counters)
{
  RemovalCounters pass = {0, 0, 0};
  EnumerateDevices(DIGCF_ALLCLASSES, hardwareId, RemoveDeviceCallback, &pass);
  if (counters != nullptr) {
    *counters = pass;
  }
  return pass.rebootNeeded != 0;
}
