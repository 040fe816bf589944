// Install's walk over the devices of the PC and the removal of every device whose hardware ID holds a text.
#pragma once

#include "SetupDevices.h"

// Calls back for every device of the local machine whose first hardware ID contains text (case-sensitive): 0 when
// the walk ended, 2 when no device list could be made, else the first nonzero callback result.
int EnumerateDevices(DWORD flags, LPCSTR text, DEVICE_CALLBACK callback, PVOID userData);
// Removes the device through its class installer (DIF_REMOVE, global scope) and counts it; userData is a
// RemovalCounters. Always 0.
int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, PVOID userData);
// Every device of every class whose hardware ID contains hardwareId; true when a removal asked for a restart. The
// pass's counts go to counters when given.
bool RemoveDevicesByHardwareId(LPCSTR hardwareId, RemovalCounters* counters = nullptr);
