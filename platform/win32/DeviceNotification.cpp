// Device notifications of user32: the interface classes and device file handles a window registered for. The PC
// raises the events; they reach the registered windows as sent WM_DEVICECHANGE messages on their own threads.
#include "DeviceNotification.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "HandleTable.h"
#include "Window.h"

namespace {

struct DEVICE_NOTIFICATION {
  HWND Recipient;
  DWORD DeviceType;
  GUID InterfaceClass;
  HANDLE File;
};

std::mutex g_NotificationLock;
// Leaked on purpose: notifications may be looked up while the process's destructors run.
std::vector<DEVICE_NOTIFICATION*>& Notifications() {
  static auto* notifications = new std::vector<DEVICE_NOTIFICATION*>();
  return *notifications;
}

}  // namespace

std::vector<DEVICE_NOTIFICATION_TARGET> KvDeviceNotificationTargets(DWORD deviceType, const GUID* interfaceClass,
                                                                     HANDLE file) {
  std::vector<DEVICE_NOTIFICATION_TARGET> targets;
  std::lock_guard<std::mutex> guard(g_NotificationLock);
  for (DEVICE_NOTIFICATION* notification : Notifications()) {
    if (notification->DeviceType != deviceType) {
      continue;
    }
    if (deviceType == DBT_DEVTYP_DEVICEINTERFACE &&
        memcmp(&notification->InterfaceClass, interfaceClass, sizeof(GUID)) != 0) {
      continue;
    }
    if (deviceType == DBT_DEVTYP_HANDLE && notification->File != file) {
      continue;
    }
    targets.push_back({notification->Recipient, notification});
  }
  return targets;
}

extern "C" {

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || NotificationFilter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND recipient = static_cast<HWND>(hRecipient);
  if (!IsWindow(recipient)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
  auto* notification = new DEVICE_NOTIFICATION{recipient, header->dbch_devicetype, {}, nullptr};
  if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
      header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    notification->InterfaceClass =
        static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter)->dbcc_classguid;
  } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE && header->dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
    notification->File = static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter)->dbch_handle;
    CWin32Object* file = CHandleTable::Reference(notification->File, Win32ObjectDeviceFile);
    if (file == nullptr) {
      delete notification;
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    file->Dereference();
  } else {
    delete notification;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_NotificationLock);
  Notifications().push_back(notification);
  return notification;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  std::lock_guard<std::mutex> guard(g_NotificationLock);
  auto& notifications = Notifications();
  auto it = std::find(notifications.begin(), notifications.end(), Handle);
  if (it == notifications.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete *it;
  notifications.erase(it);
  return TRUE;
}

}  // extern "C"
