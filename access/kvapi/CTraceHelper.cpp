/*
 * Carries a pair of trace masks, common and own, to a running driver and to the registry. The base
 * class does the work and asks the derived helper, through virtual calls, for the device, request
 * code, service and value names. setLive reaches only the driver and save only the registry, so a
 * caller who wants both must call both. load reads the saved values and does not ask the driver.
 */
#include "CTraceHelper.h"

#include <utility>

#include <CapiDeviceIo.h>
#include <KvUsbInterface.h>
#include <debugOut.h>
#include <wincrt.h>

namespace {

// The record every driver's set request takes.
struct TRACE_MASKS {
  DWORD Common;
  DWORD Own;
};
static_assert(sizeof(TRACE_MASKS) == 8, "trace masks are 8 bytes");

} // namespace

const char* CKvUsbTraceHelper::controlDevice() const
{
  return KVUSB_USER_DEBUG_DEVICE;
}

DWORD CKvUsbTraceHelper::setCode() const
{
  return IOCTL_KV_SET_TRACE_MASKS;
}

DWORD CKvCapiTraceHelper::setCode() const
{
  return IOCTL_CAPI_SET_TRACE_MASKS;
}

void CTraceHelper::keyPath(char (&path)[MAX_PATH]) const
{
  // For the kvusb helper this gives System\CurrentControlSet\services\kvusb\debug, which save and
  // load open under HKEY_LOCAL_MACHINE.
  sprintf(path, "System\\CurrentControlSet\\services\\%s\\debug", serviceName());
}

DWORD CTraceHelper::setLive(DWORD common, DWORD own)
{
  HANDLE device = CreateFileA(controlDevice(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  TRACE_MASKS masks = {common, own};
  DWORD returned = 0;
  // The error is taken before CloseHandle, which may change the thread's last error.
  const DWORD error =
      DeviceIoControl(device, setCode(), &masks, sizeof(masks), nullptr, 0, &returned, nullptr) ? 0 : GetLastError();
  CloseHandle(device);
  return error;
}

DWORD CTraceHelper::save(DWORD common, DWORD own)
{
  char path[MAX_PATH];
  keyPath(path);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) {
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      debugWin32Error("cannot create registry key", static_cast<DWORD>(status));
      return static_cast<DWORD>(status);
    }
  }
  LSTATUS result = ERROR_SUCCESS;
  // A failed write is logged and the loop goes on, so one value that cannot be written does not
  // stop the other.
  for (const auto& [name, value] : {std::pair<const char*, DWORD>{commonValueName(), common}, {ownValueName(), own}}) {
    result = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    if (result != ERROR_SUCCESS) {
      debugWin32Error("Write to registry failed", static_cast<DWORD>(result));
    }
  }
  RegCloseKey(key);
  return static_cast<DWORD>(result);
}

DWORD CTraceHelper::load(DWORD* common, DWORD* own)
{
  *common = 0;
  *own = 0;
  char path[MAX_PATH];
  keyPath(path);
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    return static_cast<DWORD>(status);
  }
  LSTATUS result = ERROR_SUCCESS;
  for (const auto& [name, target] :
       {std::pair<const char*, DWORD*>{commonValueName(), common}, {ownValueName(), own}}) {
    // Read into a local first: a missing value, a type other than REG_DWORD or a size other than 4
    // leaves the caller's 0 in place.
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value)) {
      *target = value;
    }
  }
  RegCloseKey(key);
  return static_cast<DWORD>(result);
}
