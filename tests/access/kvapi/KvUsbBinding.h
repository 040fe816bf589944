// What an installer leaves for the PnP manager of a running PC: kvusb serves the adapter's hardware ID. Written
// through the gate by a program of the PC.
#pragma once

#include <string.h>

#include <windows.h>

inline bool BindKvusbToTheAdapter() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\usb#vid_1d4b&pid_3000", 0, nullptr,
                      0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const struct {
    const char* Name;
    const char* Value;
  } values[] = {{"Service", "kvusb"}, {"ClassGUID", "{4B565530-1A2B-4C3D-8000-000000000001}"}, {"Class", "Telvex"}};
  bool written = true;
  for (const auto& value : values) {
    written = written && RegSetValueExA(key, value.Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.Value),
                                        static_cast<DWORD>(strlen(value.Value) + 1)) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return written;
}
