// The service window with the device notifications it registered; turns WM_DEVICECHANGE and WM_POWERBROADCAST
// into calls of one event callback, on the window's thread.
#pragma once

#include <win/dbt.h>

#include <CDoubleList.h>

#include "CServiceWindow.h"

// Event types of the callback.
enum DEVICE_EVENT_TYPE : ULONG {
  DeviceEventArrival = 0, // a registered interface class: the node's GUID, the name
  DeviceEventRemoval = 1,
  DeviceEventSuspend = 2, // NULL, 0
  DeviceEventResume = 3,
  DeviceEventQueryRemove = 5, // a registered handle: the handle, 0
  DeviceEventQueryRemoveFailed = 6,
};

typedef void (*DEVICE_EVENT_CALLBACK)(void* userData, ULONG type, void* pointer, ULONG_PTR value);

class CDeviceNode final : public CDoubleListNode {
public:
  static constexpr ULONG kNameSize = 255;

  ULONG handleNode = 0;
  GUID interfaceClass = {};
  HDEVNOTIFY notification = nullptr;
  DEVICE_EVENT_CALLBACK callback = nullptr;
  void* userData = nullptr;
  char name[kNameSize] = {};
  HANDLE file = nullptr;
  DEV_BROADCAST_HANDLE filter = {};
};

class CDeviceManager : public CServiceWindow {
public:
  CDeviceManager() = default;
  ~CDeviceManager() override { shutdown(); }

  DWORD init() override;
  // Unregisters everything, then closes the window.
  void close() override { shutdown(); }
  void shutdown();
  LRESULT windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

  DWORD addInterface(DEVICE_EVENT_CALLBACK callback, void* userData, const GUID& interfaceClass, const char* name);
  DWORD addHandle(DEVICE_EVENT_CALLBACK callback, void* userData, HANDLE file);
  // 0, or 13 when no node has the handle.
  DWORD removeHandle(HANDLE file);
  void setPowerCallback(DEVICE_EVENT_CALLBACK callback, void* userData);
  void clearCallbacks();

private:
  DWORD registerNode(CDeviceNode* node, void* filter);
  void unregisterNode(CDeviceNode* node);
  void onInterfaceEvent(WPARAM event, const DEV_BROADCAST_DEVICEINTERFACE_A* broadcast);
  void onHandleEvent(WPARAM event, const DEV_BROADCAST_HANDLE* broadcast);
  void callPower(ULONG type);

  CDoubleList<CDeviceNode> m_Nodes;
  DEVICE_EVENT_CALLBACK m_Callback = nullptr;
  void* m_UserData = nullptr;
};
