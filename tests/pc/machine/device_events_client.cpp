// A Win32 program with a top-level window that opens a device, registers a handle notification for it and prints
// every WM_DEVICECHANGE and WM_POWERBROADCAST its window gets, on standard output and to the PC's debug log
// ("events: <line>"), so that a test can hold them against what the PC's drivers saw.
//   device_events_client handle DEVICE deny|close|keep [CLASS COUNT]   how the window answers DBT_DEVICEQUERYREMOVE;
//                                           with a class, it is registered for its interfaces too and waits for
//                                           COUNT interface events
//   device_events_client power
// It prints "ready" once registered and ends after the last event its scenario waits for: a failed query-remove
// (then it checks that the handle still works: "io ok"), the handle's removal complete (and the interface events
// waited for, which the PC may send after it), or the second resume message.
#include <stdio.h>
#include <string.h>

#include <string>

#include <windows.h>
#include <win/dbt.h>

// The PnP test driver's request that answers its device's power state.
#define IOCTL_KVPNP_QUERY_POWER_STATE 0x00222004UL
#define WM_CHECK_HANDLE (WM_APP + 1)

namespace {

HANDLE g_Device = INVALID_HANDLE_VALUE;
std::string g_Answer;
bool g_RecordSizeShown = false;
GUID g_InterfaceClass = {};
int g_InterfaceEventsLeft = 0;
bool g_HandleRemoved = false;

void Say(const std::string& line)
{
  printf("%s\n", line.c_str());
  fflush(stdout);
  OutputDebugStringA(("events: " + line + "\n").c_str());
}

const char* HandleEventName(WPARAM event)
{
  switch (event) {
  case DBT_DEVICEQUERYREMOVE:
    return "QUERYREMOVE";
  case DBT_DEVICEQUERYREMOVEFAILED:
    return "QUERYREMOVEFAILED";
  case DBT_DEVICEREMOVEPENDING:
    return "REMOVEPENDING";
  case DBT_DEVICEREMOVECOMPLETE:
    return "REMOVECOMPLETE";
  }
  return "other";
}

bool ParseGuid(const char* text, GUID* guid)
{
  unsigned parts[11];
  if (sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
             &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10]) != 11) {
    return false;
  }
  guid->Data1 = parts[0];
  guid->Data2 = static_cast<USHORT>(parts[1]);
  guid->Data3 = static_cast<USHORT>(parts[2]);
  for (int i = 0; i < 8; i++) {
    guid->Data4[i] = static_cast<UCHAR>(parts[3 + i]);
  }
  return true;
}

// "interface ARRIVAL|REMOVECOMPLETE <symbolic link>", the record's class checked against the registered one.
LRESULT OnInterfaceChange(WPARAM event, const DEV_BROADCAST_DEVICEINTERFACE_A* record)
{
  const char* name = event == DBT_DEVICEARRIVAL          ? "ARRIVAL"
                     : event == DBT_DEVICEREMOVECOMPLETE ? "REMOVECOMPLETE"
                                                         : "other";
  const bool registered = memcmp(&record->dbcc_classguid, &g_InterfaceClass, sizeof(GUID)) == 0;
  Say(std::string("interface ") + name + " " + record->dbcc_name + (registered ? "" : " of another class"));
  if (--g_InterfaceEventsLeft == 0 && g_HandleRemoved) {
    PostQuitMessage(0);
  }
  return TRUE;
}

LRESULT OnDeviceChange(HWND window, WPARAM event, const DEV_BROADCAST_HDR* header)
{
  if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    return OnInterfaceChange(event, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header));
  }
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_HANDLE) {
    return TRUE;
  }
  const auto* record = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header);
  if (!g_RecordSizeShown) {
    Say("record " + std::to_string(record->dbch_size));
    g_RecordSizeShown = true;
  }
  // The handle the record names is the one registered, closed or not.
  Say(std::string("device ") + HandleEventName(event) + (record->dbch_handle == g_Device ? "" : " of another handle"));
  switch (event) {
  case DBT_DEVICEQUERYREMOVE:
    if (g_Answer == "deny") {
      return BROADCAST_QUERY_DENY;
    }
    if (g_Answer == "close") {
      CloseHandle(g_Device);
    }
    return TRUE;
  case DBT_DEVICEQUERYREMOVEFAILED:
    PostMessageA(window, WM_CHECK_HANDLE, 0, 0);
    return TRUE;
  case DBT_DEVICEREMOVECOMPLETE:
    g_HandleRemoved = true;
    if (g_InterfaceEventsLeft <= 0) {
      PostQuitMessage(0);
    }
    return TRUE;
  }
  return TRUE;
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_DEVICECHANGE:
    return OnDeviceChange(window, wParam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam));
  case WM_POWERBROADCAST:
    if (wParam == PBT_APMSUSPEND) {
      // A slow answer: a PC that went on without it would power down first.
      Sleep(200);
    }
    Say("power " + std::to_string(wParam));
    if (wParam == PBT_APMRESUMESUSPEND) {
      PostQuitMessage(0);
    }
    return TRUE;
  case WM_CHECK_HANDLE: {
    ULONG state = 0;
    DWORD bytes = 0;
    const BOOL done =
        DeviceIoControl(g_Device, IOCTL_KVPNP_QUERY_POWER_STATE, nullptr, 0, &state, sizeof(state), &bytes, nullptr);
    Say(done ? std::string("io ok") : "io failed " + std::to_string(GetLastError()));
    PostQuitMessage(0);
    return 0;
  }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

int Usage()
{
  fprintf(stderr, "usage: device_events_client handle DEVICE deny|close|keep [CLASS COUNT] | power\n");
  return 2;
}

bool Register(HWND window, void* filter)
{
  if (RegisterDeviceNotificationA(window, filter, DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr) {
    fprintf(stderr, "device_events_client: RegisterDeviceNotificationA failed (%u)\n", (unsigned)GetLastError());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  const std::string scenario = argc > 1 ? argv[1] : "";
  const bool interfaces = scenario == "handle" && argc == 6;
  if (!(scenario == "handle" && argc == 4) &&
      !(interfaces && ParseGuid(argv[4], &g_InterfaceClass) && sscanf(argv[5], "%d", &g_InterfaceEventsLeft) == 1) &&
      !(scenario == "power" && argc == 2)) {
    return Usage();
  }
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.lpszClassName = "DeviceEventsClient";
  if (RegisterClassA(&windowClass) == 0) {
    fprintf(stderr, "device_events_client: RegisterClassA failed (%u)\n", (unsigned)GetLastError());
    return 1;
  }
  HWND window = CreateWindowExA(0, "DeviceEventsClient", "events", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    fprintf(stderr, "device_events_client: CreateWindowExA failed (%u)\n", (unsigned)GetLastError());
    return 1;
  }
  if (scenario == "handle") {
    g_Answer = argv[3];
    g_Device = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g_Device == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "device_events_client: %s does not open (%u)\n", argv[2], (unsigned)GetLastError());
      return 1;
    }
    DEV_BROADCAST_HANDLE filter = {};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = g_Device;
    if (!Register(window, &filter)) {
      return 1;
    }
  }
  if (interfaces) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = g_InterfaceClass;
    if (!Register(window, &filter)) {
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}
