// Device notifications of user32: the interface classes and device file handles a window registered for. The PC
// raises the events; they reach the registered windows as sent WM_DEVICECHANGE messages on their own threads.
#include "DeviceNotification.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "GateClient.h"
#include "HandleTable.h"
#include "Win32Internal.h"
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
std::vector<DEVICE_NOTIFICATION*>& Notifications()
{
  static auto* notifications = new std::vector<DEVICE_NOTIFICATION*>();
  return *notifications;
}

// The interface's symbolic link as user mode names it: "\\?\" where the kernel has "\??\".
std::string UserModeLink(const std::u16string& link)
{
  std::string name = Win32Internal::Utf16ToUtf8(reinterpret_cast<LPCWSTR>(link.c_str()));
  if (name.compare(0, 4, "\\??\\") == 0) {
    name[1] = '\\';
  }
  return name;
}

// One interface event of the PC to every window registered for its class, each on its own thread inside its
// message loop (the send waits for it there).
void DeliverInterfaceEvent(ULONG event, const GUID& interfaceClass, const std::u16string& link)
{
  const std::string name = UserModeLink(link);
  std::vector<UCHAR> buffer(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + name.size() + 1);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buffer.data());
  record->dbcc_size = static_cast<DWORD>(buffer.size());
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_classguid = interfaceClass;
  memcpy(record->dbcc_name, name.c_str(), name.size() + 1);
  for (const DEVICE_NOTIFICATION_TARGET& target :
       KvDeviceNotificationTargets(DBT_DEVTYP_DEVICEINTERFACE, &interfaceClass, nullptr)) {
    SendMessageA(target.Recipient, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
  }
}

// The process's one pending GateDevEvent: the PC completes it with its next event, which is delivered before the
// next request goes, so that the windows get the events in the order the PC raised them.
DWORD WINAPI DeviceEventThread(LPVOID)
{
  for (;;) {
    GATE_REPLY reply;
    if (!NT_SUCCESS(CGateClient::Instance().Call(GateDevEvent, {}, &reply))) {
      return 0;
    }
    CGateReader answer(reply.Data.data(), reply.Data.size());
    ULONG event = 0;
    GUID interfaceClass;
    std::u16string link;
    if (answer.U32(&event) && answer.Guid(&interfaceClass) && answer.Name(&link, KV_GATE_MAX_NAME_BYTES)) {
      DeliverInterfaceEvent(event, interfaceClass, link);
    }
  }
}

// The PC hears of the class; the first registration starts the process's event thread.
bool RegisterClassAtThePc(const GUID& interfaceClass)
{
  static std::once_flag started;
  if (!CGateClient::Instance().EnsureConnected()) {
    return false;
  }
  CGateWriter request;
  request.Guid(interfaceClass);
  GATE_REPLY reply;
  if (!NT_SUCCESS(CGateClient::Instance().Call(GateNotifyRegister, request.Buffer(), &reply))) {
    return false;
  }
  std::call_once(started, [] {
    HANDLE thread = CreateThread(nullptr, 0, DeviceEventThread, nullptr, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
    }
  });
  return true;
}

void UnregisterClassAtThePc(const GUID& interfaceClass)
{
  CGateWriter request;
  request.Guid(interfaceClass);
  GATE_REPLY reply;
  CGateClient::Instance().Call(GateNotifyUnregister, request.Buffer(), &reply);
}

} // namespace

std::vector<DEVICE_NOTIFICATION_TARGET> KvDeviceNotificationTargets(DWORD deviceType, const GUID* interfaceClass,
                                                                    HANDLE file)
{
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

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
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
    // Without a PC the registration stands, and no event comes.
    RegisterClassAtThePc(notification->InterfaceClass);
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

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
  DEVICE_NOTIFICATION* notification = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_NotificationLock);
    auto& notifications = Notifications();
    auto it = std::find(notifications.begin(), notifications.end(), Handle);
    if (it == notifications.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    notification = *it;
    notifications.erase(it);
  }
  if (notification->DeviceType == DBT_DEVTYP_DEVICEINTERFACE) {
    UnregisterClassAtThePc(notification->InterfaceClass);
  }
  delete notification;
  return TRUE;
}

} // extern "C"
