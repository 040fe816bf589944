// The device walk the setup tools share: the devices of a list with their instance ID and first hardware ID, a
// device property read with the installer's size protocol, and the removal of one device through its class
// installer. Install and the Cleaner build their own walks (which devices, what they log) on these.
#pragma once

#include <functional>

#include <windows.h>

constexpr size_t kDevicePropertyTextSize = 200;

// What a removal pass counts; all 0 before it. failed counts devices whose removal was refused.
struct RemovalCounters {
  int removed;
  int rebootNeeded;
  int failed;
};

typedef int (*DEVICE_CALLBACK)(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, PVOID userData);

// A property's text (the first of a list) into text (kDevicePropertyTextSize + 1 bytes): 1, also with an empty
// text when the device has no such property; 0 on an unexpected error.
int GetDeviceRegistryProperty(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD property, LPSTR text);

// One device of a walk: its instance ID (empty when unreadable), its first hardware ID (writable, so that a walk
// may compare it in another case) and whether the property could be read. A nonzero answer ends the walk.
using DEVICE_VISITOR = std::function<int(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, LPCSTR instanceId,
                                         LPSTR hardwareId, int propertyRead)>;

enum class DEVICE_LIST { Made, NoDeviceSet, NoListDetail };

// Walks the devices of the local machine that SetupDiGetClassDevsExA gives for classGuid (nullptr with
// DIGCF_ALLCLASSES) and flags; result is the first nonzero visitor answer, else 0. Answers whether the list
// could be made.
DEVICE_LIST WalkDevices(const GUID* classGuid, DWORD flags, const DEVICE_VISITOR& visit, int* result);

enum class DEVICE_REMOVAL { Skipped, Removed, Failed };

// Removes the device through its class installer (DIF_REMOVE, global scope). Skipped when the device cannot be
// named; restart is set when the removal asks for one.
DEVICE_REMOVAL RemoveDevice(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, int* restart);
