// Device notifications of user32: the interface classes and device file handles a window registered for. The PC
// raises the events; they reach the registered windows as sent WM_DEVICECHANGE messages on their own threads.
#include "DeviceNotification.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <win/kvsystem.h>

#include "DeviceFile.h"
#include "GateClient.h"
#include "HandleTable.h"
#include "ProcessClock.h"
#include "Win32Internal.h"
#include "Window.h"

namespace {

struct DEVICE_NOTIFICATION {
  HWND Recipient;
  DWORD DeviceType;
  GUID InterfaceClass;
  HANDLE File;
  // A handle registration's number at the PC, which its events carry.
  ULONG Registration;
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

// One handle event of the PC to the window registered for the handle, on its own thread inside its message loop.
// Answers whether the window granted (only a query-remove may be refused).
bool DeliverHandleEvent(ULONG event, ULONG registration)
{
  DEV_BROADCAST_HANDLE record = {};
  HWND recipient = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_NotificationLock);
    for (DEVICE_NOTIFICATION* notification : Notifications()) {
      if (notification->DeviceType == DBT_DEVTYP_HANDLE && notification->Registration == registration) {
        recipient = notification->Recipient;
        record.dbch_handle = notification->File;
        record.dbch_hdevnotify = notification;
      }
    }
  }
  if (recipient == nullptr) {
    return true;
  }
  record.dbch_size = sizeof(record);
  record.dbch_devicetype = DBT_DEVTYP_HANDLE;
  const LRESULT answer = SendMessageA(recipient, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
  return !(event == DBT_DEVICEQUERYREMOVE && answer == BROADCAST_QUERY_DENY);
}

// A power event to every top-level window of the process, each in its own message loop.
void DeliverPowerEvent(ULONG event)
{
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    windows = CWindowTable::TopLevelWindows();
  }
  for (HWND window : windows) {
    SendMessageA(window, WM_POWERBROADCAST, event, 0);
  }
}

// The process's one pending GateDevEvent: the PC completes it with its next event, which is delivered (and answered
// when the PC asks) before the next request goes, so that the windows get the events in the order the PC raised them.
// The thread is the substitute's, not the program's: the robot does not count it, else its wait for the PC's next
// event would keep the process busy for good; the windows it sends an event to count from the send on.
DWORD WINAPI DeviceEventThread(LPVOID)
{
  CProcessClock::ExcludeCallingThread();
  for (;;) {
    GATE_REPLY reply;
    if (!NT_SUCCESS(CGateClient::Instance().Call(GateDevEvent, {}, &reply))) {
      return 0;
    }
    CGateReader answer(reply.Data.data(), reply.Data.size());
    ULONG target = 0;
    ULONG event = 0;
    ULONG answerNumber = 0;
    if (!answer.U32(&target) || !answer.U32(&event) || !answer.U32(&answerNumber)) {
      continue;
    }
    bool granted = true;
    GUID interfaceClass;
    std::u16string link;
    ULONG registration = 0;
    if (target == GATE_TARGET_INTERFACE && answer.Guid(&interfaceClass) && answer.Name(&link, KV_GATE_MAX_NAME_BYTES)) {
      DeliverInterfaceEvent(event, interfaceClass, link);
    } else if (target == GATE_TARGET_HANDLE && answer.U32(&registration)) {
      granted = DeliverHandleEvent(event, registration);
    } else if (target == GATE_TARGET_POWER) {
      DeliverPowerEvent(event);
    }
    if (answerNumber != 0) {
      CGateWriter request;
      request.U32(answerNumber);
      request.U32(granted ? 1 : 0);
      CGateClient::Instance().Call(GateDevEventAnswer, request.Buffer(), &reply);
    }
  }
}

// A registration of the process at the PC; the process's event thread runs from the first one on.
// Without a PC the registration stands, and no event comes.
void RegisterAtThePc(GATE_MESSAGE_TYPE type, const std::vector<UCHAR>& data)
{
  static std::once_flag started;
  GATE_REPLY reply;
  if (!CGateClient::Instance().EnsureConnected() || !NT_SUCCESS(CGateClient::Instance().Call(type, data, &reply))) {
    return;
  }
  std::call_once(started, [] {
    HANDLE thread = CreateThread(nullptr, 0, DeviceEventThread, nullptr, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
    }
  });
}

void UnregisterAtThePc(const DEVICE_NOTIFICATION& notification)
{
  CGateWriter request;
  GATE_REPLY reply;
  if (notification.DeviceType == DBT_DEVTYP_DEVICEINTERFACE) {
    request.Guid(notification.InterfaceClass);
    CGateClient::Instance().Call(GateNotifyUnregister, request.Buffer(), &reply);
  } else {
    request.U32(notification.Registration);
    CGateClient::Instance().Call(GateNotifyHandleClose, request.Buffer(), &reply);
  }
}

} // namespace

void KvListenForPowerBroadcasts()
{
  // A process that reaches no PC yet is not tied to one by its window: connecting now would leave its gate client
  // without a PC for good, though the process may name its PC later; its next top-level window registers then.
  if (Win32Internal::MachineFolder().empty()) {
    return;
  }
  static std::once_flag registered;
  std::call_once(registered, [] { RegisterAtThePc(GateNotifyPower, {}); });
}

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
  auto* notification = new DEVICE_NOTIFICATION{recipient, header->dbch_devicetype, {}, nullptr, 0};
  if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
      header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    notification->InterfaceClass =
        static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter)->dbcc_classguid;
    CGateWriter request;
    request.Guid(notification->InterfaceClass);
    RegisterAtThePc(GateNotifyRegister, request.Buffer());
  } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE && header->dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
    notification->File = static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter)->dbch_handle;
    CWin32Object* file = CHandleTable::Reference(notification->File, Win32ObjectDeviceFile);
    if (file == nullptr) {
      delete notification;
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    const ULONG kernelHandle = static_cast<CDeviceFile*>(file)->KernelHandle();
    file->Dereference();
    static std::atomic<ULONG> lastRegistration{0};
    notification->Registration = ++lastRegistration;
    CGateWriter request;
    request.U32(kernelHandle);
    request.U32(notification->Registration);
    RegisterAtThePc(GateNotifyHandle, request.Buffer());
  } else {
    delete notification;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_NotificationLock);
  Notifications().push_back(notification);
  return notification;
}

ULONG WINAPI KvDeviceNotificationCount(DWORD DeviceType)
{
  std::lock_guard<std::mutex> guard(g_NotificationLock);
  return static_cast<ULONG>(std::count_if(
      Notifications().begin(), Notifications().end(),
      [DeviceType](const DEVICE_NOTIFICATION* notification) { return notification->DeviceType == DeviceType; }));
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
  UnregisterAtThePc(*notification);
  delete notification;
  return TRUE;
}

} // extern "C"
