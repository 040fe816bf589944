/*
 * Registers for device notifications on its window and turns the messages that arrive into
 * callback calls. The window must exist before addInterface or addHandle, which register against
 * it. windowProcedure sorts messages into power, interface and handle events; their handlers look
 * up the callback under the list lock, copy what they need and call after releasing it. Whoever
 * takes a node off the list unregisters and deletes it. shutdown empties the list before it closes
 * the window.
 */
#include "CDeviceManager.h"

#include <string.h>

#include <new>

#include <debugOut.h>

#include "BoundedCopy.h"

namespace {

typedef HDEVNOTIFY(WINAPI* REGISTER_DEVICE_NOTIFICATION)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UNREGISTER_DEVICE_NOTIFICATION)(HDEVNOTIFY);

// Returns null when the library or the entry is absent. A library loaded here is not freed again,
// so registerNode can keep the pointer in a static.
FARPROC User32Entry(const char* name)
{
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) {
    user32 = LoadLibraryA("user32.dll");
  }
  return user32 == nullptr ? nullptr : GetProcAddress(user32, name);
}

// WM_DEVICECHANGE's device events are 0x8000 to 0xBFFF.
constexpr WPARAM kDeviceEventMask = 0xC000;
// The top two bits decide: DBT_DEVICEARRIVAL 0x8000 and DBT_DEVICEREMOVECOMPLETE 0x8004 both mask
// to 0x8000 and pass, while DBT_DEVNODES_CHANGED 0x0007 masks to 0 and does not.
constexpr WPARAM kDeviceEventBits = 0x8000;

} // namespace

DWORD CDeviceManager::init()
{
  return CServiceWindow::init();
}

void CDeviceManager::setPowerCallback(DEVICE_EVENT_CALLBACK callback, void* userData)
{
  // Both fields change under the lock, so callPower cannot pair a new callback with old user data.
  m_Nodes.lock();
  m_Callback = callback;
  m_UserData = userData;
  m_Nodes.unlock();
}

void CDeviceManager::clearCallbacks()
{
  m_Nodes.lock();
  m_Callback = nullptr;
  m_UserData = nullptr;
  // The nodes stay registered and listed; a later event still finds its node, but the null
  // callback ends it there.
  for (CDeviceNode* node = m_Nodes.getHead(); node != nullptr; node = m_Nodes.getNext(node)) {
    node->callback = nullptr;
  }
  m_Nodes.unlock();
}

// Takes ownership of the node: a failure deletes it here, success hands it to the list. Callers
// must not touch it afterwards.
DWORD CDeviceManager::registerNode(CDeviceNode* node, void* filter)
{
  static REGISTER_DEVICE_NOTIFICATION registerNotification =
      reinterpret_cast<REGISTER_DEVICE_NOTIFICATION>(User32Entry("RegisterDeviceNotificationA"));
  if (registerNotification == nullptr) {
    delete node;
    return ERROR_PROC_NOT_FOUND;
  }
  node->notification = registerNotification(window(), filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (node->notification == nullptr) {
    const DWORD error = GetLastError();
    debugWin32Error("RegisterDeviceNotification failed", error);
    delete node;
    return error;
  }
  m_Nodes.lock();
  m_Nodes.insertTail(node);
  m_Nodes.unlock();
  return 0;
}

void CDeviceManager::unregisterNode(CDeviceNode* node)
{
  auto unregisterNotification =
      reinterpret_cast<UNREGISTER_DEVICE_NOTIFICATION>(User32Entry("UnregisterDeviceNotification"));
  if (unregisterNotification != nullptr && node->notification != nullptr) {
    unregisterNotification(node->notification);
  }
  node->notification = nullptr;
}

DWORD CDeviceManager::addInterface(DEVICE_EVENT_CALLBACK callback, void* userData, const GUID& interfaceClass,
                                   const char* name)
{
  auto* node = new (std::nothrow) CDeviceNode();
  if (node == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Names over 254 characters are cut, as one of the 255 bytes is the terminator. With an empty
  // name onInterfaceEvent passes the broadcast's own name instead.
  CopyBounded(node->name, name);
  node->interfaceClass = interfaceClass;
  node->callback = callback;
  node->userData = userData;
  DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  return registerNode(node, &filter);
}

DWORD CDeviceManager::addHandle(DEVICE_EVENT_CALLBACK callback, void* userData, HANDLE file)
{
  auto* node = new (std::nothrow) CDeviceNode();
  if (node == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  node->handleNode = 1;
  // The handle is the key by which removeHandle and onHandleEvent find the node. The manager does
  // not close it.
  node->file = file;
  node->callback = callback;
  node->userData = userData;
  node->filter.dbch_size = sizeof(node->filter);
  node->filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  node->filter.dbch_handle = file;
  return registerNode(node, &node->filter);
}

DWORD CDeviceManager::removeHandle(HANDLE file)
{
  m_Nodes.lock();
  CDeviceNode* node = m_Nodes.getHead();
  while (node != nullptr && !(node->handleNode && node->file == file)) {
    node = m_Nodes.getNext(node);
  }
  if (node != nullptr) {
    // Removal under the lock settles who deletes the node. If onHandleEvent took it first, the
    // search finds nothing and the result is ERROR_INVALID_DATA.
    m_Nodes.remove(node);
  }
  m_Nodes.unlock();
  if (node == nullptr) {
    return ERROR_INVALID_DATA;
  }
  unregisterNode(node);
  delete node;
  return 0;
}

void CDeviceManager::shutdown()
{
  m_Nodes.lock();
  while (CDeviceNode* node = m_Nodes.removeHead()) {
    unregisterNode(node);
    delete node;
  }
  m_Nodes.unlock();
  // Named with its class, because this class's virtual close() calls shutdown and would recurse.
  CServiceWindow::close();
}

void CDeviceManager::callPower(ULONG type)
{
  m_Nodes.lock();
  // Copied under the lock and called after it, so the callback can call into the manager or take
  // long without holding up the list.
  DEVICE_EVENT_CALLBACK callback = m_Callback;
  void* userData = m_UserData;
  m_Nodes.unlock();
  if (callback != nullptr) {
    callback(userData, type, nullptr, 0);
  }
}

// The first node of the broadcast's class gets the event; the list lock is held for each step only.
void CDeviceManager::onInterfaceEvent(WPARAM event, const DEV_BROADCAST_DEVICEINTERFACE_A* broadcast)
{
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) {
    return;
  }
  // Local copies, because another thread may delete the node once the lock is released. The
  // callback gets pointers to them, which are valid during the call alone.
  DEVICE_EVENT_CALLBACK callback = nullptr;
  void* userData = nullptr;
  GUID interfaceClass = {};
  char name[CDeviceNode::kNameSize] = {};
  m_Nodes.lock();
  for (CDeviceNode* node = m_Nodes.getHead(); node != nullptr; node = m_Nodes.getNext(node)) {
    if (!node->handleNode && memcmp(&node->interfaceClass, &broadcast->dbcc_classguid, sizeof(GUID)) == 0) {
      callback = node->callback;
      userData = node->userData;
      interfaceClass = node->interfaceClass;
      CopyBounded(name, node->name[0] != 0 ? node->name : broadcast->dbcc_name);
      break;
    }
  }
  m_Nodes.unlock();
  if (callback != nullptr) {
    callback(userData, event == DBT_DEVICEARRIVAL ? DeviceEventArrival : DeviceEventRemoval, &interfaceClass,
             reinterpret_cast<ULONG_PTR>(name));
  }
}

void CDeviceManager::onHandleEvent(WPARAM event, const DEV_BROADCAST_HANDLE* broadcast)
{
  m_Nodes.lock();
  CDeviceNode* node = m_Nodes.getHead();
  while (node != nullptr && !(node->handleNode && node->file == broadcast->dbch_handle)) {
    node = m_Nodes.getNext(node);
  }
  if (node == nullptr) {
    m_Nodes.unlock();
    return;
  }
  DEVICE_EVENT_CALLBACK callback = node->callback;
  void* userData = node->userData;
  HANDLE file = node->file;
  // A removal query keeps the node, as its outcome is still to come; these three events settle it
  // and drop the node. A refused removal thus gives types 5 and then 6, after which the handle
  // must be added again to hear of another.
  const bool removeNode =
      event == DBT_DEVICEQUERYREMOVEFAILED || event == DBT_DEVICEREMOVEPENDING || event == DBT_DEVICEREMOVECOMPLETE;
  if (removeNode) {
    m_Nodes.remove(node);
  }
  m_Nodes.unlock();
  if (removeNode) {
    unregisterNode(node);
    delete node;
  }
  if (callback == nullptr) {
    return;
  }
  // A pending or completed removal has dropped the node above and ends here without a call.
  if (event == DBT_DEVICEQUERYREMOVE) {
    callback(userData, DeviceEventQueryRemove, file, 0);
  } else if (event == DBT_DEVICEQUERYREMOVEFAILED) {
    callback(userData, DeviceEventQueryRemoveFailed, file, 0);
  }
}

LRESULT CDeviceManager::windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_POWERBROADCAST) {
    if (wParam == PBT_APMSUSPEND) {
      callPower(DeviceEventSuspend);
    } else if (wParam == PBT_APMQUERYSUSPENDFAILED || wParam == PBT_APMRESUMESUSPEND) {
      callPower(DeviceEventResume);
    }
    // Power messages, including those not passed on, are answered here and do not reach the base
    // procedure.
    return TRUE;
  }
  // lParam is zero for events without data, so it is tested before the header is read. The
  // header's device type then tells which structure it starts.
  if (message == WM_DEVICECHANGE && lParam != 0 && (wParam & kDeviceEventMask) == kDeviceEventBits) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      onInterfaceEvent(wParam, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam));
    } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
      onHandleEvent(wParam, reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam));
    }
  }
  // Device messages also go to the base, whose result becomes the answer, even to a removal query.
  return CServiceWindow::windowProcedure(hwnd, message, wParam, lParam);
}
