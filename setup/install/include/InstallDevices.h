// Install's walk over the devices of the PC and the removal of every device whose hardware ID holds a text.
#pragma once

#include <windows.h>

constexpr size_t kDevicePropertyTextSize = 200;

struct RemovalCounters {
  int removed;
  int rebootNeeded;
};

typedef int (*DEVICE_CALLBACK)(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, PVOID userData);

// A property's text (the first of a list) into text (kDevicePropertyTextSize + 1 bytes): 1, also with an empty
// text when the device has no such property; 0 on an unexpected error.
int GetDeviceRegistryProperty(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD property, LPSTR text);
// Calls back for every device of the local machine whose first hardware ID contains text (case-sensitive): 0 when
// the walk ended, 2 when no device list could be made, else the first nonzero callback result.
int EnumerateDevices(DWORD flags, LPCSTR text, DEVICE_CALLBACK callback, PVOID userData);
// Removes the device through its class installer (DIF_REMOVE, global scope) and counts it; userData is a
// RemovalCounters. Always 0.
int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, PVOID userData);
// Every device of every class whose hardware ID contains hardwareId; true when a removal asked for a restart.
bool RemoveDevicesByHardwareId(LPCSTR hardwareId);
