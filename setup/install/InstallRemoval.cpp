#include "InstallDriver.h"

#include <stdio.h>
#include <string.h>

#include <win/difxapi.h>

#include "InstallDevices.h"
#include "InstallFiles.h"
#include "SetupContext.h"
#include "SetupDriverStore.h"
#include "SetupFiles.h"
#include "SetupLog.h"
#include "SetupServices.h"

namespace {

constexpr UINT kStringRemovingDrivers = 58112;
constexpr size_t kOemHeaderSize = 32;

// Removes the package of name.inf from the driver store; false when its uninstall failed.
bool RemoveStorePackage(LPCSTR name)
{
  char folder[MAX_PATH];
  if (!FindDrvStore(folder, name)) {
    return true;
  }
  char inf[MAX_PATH];
  if (!FormatPath(inf, "%s\\%s.inf", folder, name)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    ReportError("removeDriverPackage", name, TRUE);
    return false;
  }
  return removeDriverPackage(inf) == ERROR_SUCCESS;
}

// Stops and deletes the service; false when it is still there afterwards (one marked for deletion counts as gone).
// One that would not stop (an application still holds its device) is marked all the same: the service manager
// then removes it once it has stopped, at the latest at the next boot, so that it does not outlive the uninstall.
bool RemoveService(LPCSTR name)
{
  DWORD state = 0;
  setServiceStatus(SERVICE_FORM::Stop, name, &state, SERVICE_CONTROL_STOP, FALSE);
  deleteService(name, TRUE, SERVICE_STOPPED);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, name, DELETE);
  bool gone = service == nullptr &&
              (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE);
  if (service != nullptr) {
    gone = DeleteServiceLogged(service, name);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return gone;
}

// True when the first 32 bytes of the OEM INF (in the current folder), taken as text, hold infName.
bool NamesInf(LPCSTR oemName, LPCSTR infName)
{
  HANDLE file = CreateFileA(oemName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // One byte more than is read, so the text ends also after a short read.
  char header[kOemHeaderSize + 1] = {};
  DWORD read = 0;
  const BOOL readDone = ReadFile(file, header, kOemHeaderSize, &read, nullptr);
  CloseHandle(file);
  return readDone && strstr(header, infName) != nullptr;
}

// Deletes an OEM file of the current folder; false when it is there and stays.
bool DeleteOemFile(LPCSTR name)
{
  if (!SetFileAttributesA(name, FILE_ATTRIBUTE_NORMAL)) {
    const DWORD error = GetLastError();
    ReportError("RemoveOemFiles:SetFileAttributes", name, TRUE);
    if (error == ERROR_FILE_NOT_FOUND) {
      return true;
    }
  }
  if (!DeleteFileA(name)) {
    ReportError("RemoveOemFiles:DeleteFile", name, TRUE);
    return false;
  }
  ShortLogEntry("RemoveOemFiles:DeleteFile", "Datei wurde gelöscht.\r\n", name);
  return true;
}

} // namespace

DWORD WINAPI UninstallThreadProc(LPVOID parameter)
{
  const auto* params = static_cast<const WorkerParams*>(parameter);
  LPARAM result = 0;
  auto failedUnless = [&result](bool done) {
    if (!done) {
      result |= kUninstallStepFailed;
    }
  };
  PostToPage(params, WM_KV_STATUS_TEXT, kStringRemovingDrivers);
  PostToPage(params, WM_KV_PROGRESS_STEP);
  for (LPCSTR hardwareId : {"kvmpa", "kvcapi"}) {
    RemovalCounters counters;
    RemoveDevicesByHardwareId(hardwareId, &counters);
    if (counters.rebootNeeded != 0) {
      result |= kUninstallNeedsRestart;
    }
    failedUnless(counters.failed == 0);
    PostToPage(params, WM_KV_PROGRESS_STEP);
  }
  if (g_SetupContext.isXp) {
    failedUnless(RemoveOemFiles("kvcapi.inf"));
    PostToPage(params, WM_KV_PROGRESS_STEP);
    failedUnless(RemoveOemFiles("kvmpa.inf"));
  } else {
    failedUnless(RemoveStorePackage("kvmpa"));
    PostToPage(params, WM_KV_PROGRESS_STEP);
    failedUnless(RemoveStorePackage("kvcapi"));
  }
  PostToPage(params, WM_KV_PROGRESS_STEP);
  failedUnless(RemoveService("kvmpa"));
  failedUnless(RemoveService("kvcapi"));
  failedUnless(deleteInstalledFiles());
  PostToPage(params, WM_KV_PROGRESS_STEP);
  failedUnless(HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyDelete) != 0);
  failedUnless(HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyDelete) != 0);
  PostWorkDone(params, WM_KV_UNINSTALL_DONE, result);
  return 0;
}

bool FindDrvStore(LPSTR folder, LPCSTR name)
{
  char pattern[MAX_PATH];
  FormatPath(pattern, "\\%s.inf_*", name);
  switch (FindDriverStoreFolder(pattern, folder)) {
  case STORE_SEARCH::Found:
    ShortLogEntry("FindDrvStore", "DriverStore gefunden.\r\n", folder);
    return true;
  case STORE_SEARCH::NotFound:
    ShortLogEntry("FindDrvStore", "DriverStore nicht gefunden.\r\n", name);
    return false;
  case STORE_SEARCH::NoSystemFolder:
    ReportError("GetSystemPath", name, FALSE);
    return false;
  case STORE_SEARCH::TooLong:
    ReportError("FindDrvStore", name, TRUE);
    return false;
  }
  return false;
}

DWORD removeDriverPackage(LPCSTR infPath)
{
  char fullPath[MAX_PATH];
  if (!FullInfPath(infPath, fullPath)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    ReportError("removeDriverPackage:DriverPackageUninstall", infPath, TRUE);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  BOOL restart = FALSE;
  const DWORD result = DriverPackageUninstallA(fullPath, DRIVER_PACKAGE_FORCE, nullptr, &restart);
  SetLastError(result);
  ReportError("removeDriverPackage:DriverPackageUninstall", fullPath, TRUE);
  return result;
}

BOOL RemoveOemFiles(LPCSTR infName)
{
  char windows[MAX_PATH];
  char infFolder[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
  if (length == 0 || length >= sizeof(windows) || !FormatPath(infFolder, "%s\\inf", windows)) {
    ReportError("RemoveOemFiles:GetSystemPath", infName, TRUE);
    return FALSE;
  }
  if (!SetCurrentDirectoryA(infFolder)) {
    ReportError("RemoveOemFiles:SetCurrentDirectory", infFolder, TRUE);
    return FALSE;
  }
  char pattern[MAX_PATH];
  FormatPath(pattern, "%s\\oem*.inf", infFolder);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) {
    return TRUE;
  }
  BOOL allDeleted = TRUE;
  do {
    if (NamesInf(found.cFileName, infName)) {
      char pnf[MAX_PATH];
      FormatPath(pnf, "%.*s.pnf", static_cast<int>(strlen(found.cFileName) - strlen(".inf")), found.cFileName);
      for (LPCSTR name : {static_cast<LPCSTR>(found.cFileName), static_cast<LPCSTR>(pnf)}) {
        if (!DeleteOemFile(name)) {
          allDeleted = FALSE;
        }
      }
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return allDeleted;
}
