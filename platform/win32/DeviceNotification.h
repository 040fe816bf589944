// The device notifications of the process, for the layer that delivers the PC's device events.
#pragma once

#include <vector>

#include <windows.h>
#include <win/dbt.h>

struct DEVICE_NOTIFICATION_TARGET {
  HWND Recipient;
  HDEVNOTIFY Notification;
};

// The windows registered for an interface class (DBT_DEVTYP_DEVICEINTERFACE) or a file handle (DBT_DEVTYP_HANDLE),
// in registration order.
std::vector<DEVICE_NOTIFICATION_TARGET> KvDeviceNotificationTargets(DWORD deviceType, const GUID* interfaceClass,
                                                                    HANDLE file);

// The process's top-level windows get the PC's power broadcasts from the first one on (called when one is made).
void KvListenForPowerBroadcasts();
