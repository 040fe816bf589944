/*
 * Removes the maker's devices and their driver-store packages, or just searches for plugged-in
 * devices, on threads that post progress and a result to a wizard page. Both threads go through
 * EnumerateDevices, which matches hardware IDs; on removal each match goes to
 * RemoveDeviceCallback, which tallies the outcome. Packages follow the devices. INF names that
 * must be noted before the devices go are kept in g_CleanerContext.oemInfNames for the later
 * package step. Package restarts are recorded in g_CleanerContext.restart, device restarts in the
 * final message.
 */
#include "CleanerRemoval.h"

#include <ctype.h>
#include <string.h>

#include <win/difxapi.h>

#include "CleanerContext.h"
#include "CleanerSettings.h"
#include "SetupDriverStore.h"
#include "SetupFiles.h"
#include "SetupLog.h"
#include "SetupRegistry.h"

namespace {

constexpr char kDeviceCaption[] = "EnumerateDevices:SetupDiGetDeviceInfoListDetail";
constexpr char kRemovalCaption[] = "RemoveDeviceThreadProc:EnumerateDevices";
constexpr char kStoreCaption[] = "RemoveDeviceThreadProc:removeDrvStore";
constexpr char kSearchCaption[] = "SearchAktiveDeviceThreadProc:EnumerateDevices";
constexpr char kClassKey[] = "System\\CurrentControlSet\\Control\\Class\\";
constexpr char kEnumKey[] = "System\\CurrentControlSet\\Enum\\";
constexpr char kTransportText[] = "TRANSPORT";
// The longest INF name taken from a store folder's name; its buffer has one byte more for the
// terminator.
constexpr size_t kInfNameLimit = 31;
constexpr DWORD kDoneDelayMilliseconds = 1000;
constexpr DWORD kSearchDelayMilliseconds = 950;

// "USB\VID_" and the maker's vendor ID: what the hardware IDs of the maker's devices start with.
struct USB_PREFIX {
  char Text[sizeof("USB\\VID_") + sizeof(kMakerUsbVendorId)];
  USB_PREFIX()
  {
    strcpy(Text, "USB\\VID_");
    strcat(Text, kMakerUsbVendorId);
  }
};

// A readable name: neither empty nor the blank readRegistryString gives for a value it could not read.
bool NamesFile(LPCSTR name)
{
  return name[0] != '\0' && strcmp(name, " ") != 0;
}

// The InfPath of a driver key (Class\{guid}\NNNN) into inf (MAX_PATH bytes); false when it names no file.
bool DriverInfPath(LPCSTR driverKey, LPSTR inf)
{
  char key[MAX_PATH];
  if (!FormatPath(key, "%s%s", kClassKey, driverKey)) {
    return false;
  }
  readRegistryString(key, "InfPath", inf);
  return NamesFile(inf);
}

bool InfFolder(LPSTR folder)
{
  char windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
  // GetWindowsDirectoryA returns the size it needs when the buffer is too small, so a length that
  // does not fit is a failure too.
  return length != 0 && length < sizeof(windows) && FormatPath(folder, "%s\\inf", windows);
}

// name.inf's companion name.pnf.
bool PnfName(LPCSTR inf, LPSTR pnf)
{
  const size_t length = strlen(inf);
  // Cuts the last four characters without checking what they are: oem12.inf has 9, keeps 5 and
  // becomes oem12.pnf. A name of four characters or fewer has nothing before its extension and is
  // refused.
  return length > 4 && FormatPath(pnf, "%.*s.pnf", static_cast<int>(length - 4), inf);
}

VOID RemoveGroup(DWORD flags, LPCSTR text, const GUID& classGuid, RemovalCounters* counters)
{
  int found = 0;
  EnumerateDevices(flags, text, &classGuid, RemoveDeviceCallback, counters, &found);
}

// Looks at devices that are plugged in now. The null callback makes this a pure search that
// removes nothing.
bool SearchGroup(LPCSTR text, const GUID& classGuid)
{
  int found = 0;
  EnumerateDevices(DIGCF_PRESENT, text, &classGuid, nullptr, nullptr, &found);
  return found != 0;
}

} // namespace

// Returns 2 when no device list could be made, else the result of the walk. Matches are reported
// through found, which is set to 1 but not cleared, so the caller must start it at 0.
int EnumerateDevices(DWORD flags, LPCSTR text, const GUID* classGuid, DEVICE_CALLBACK callback, PVOID userData,
                     int* found)
{
  int result = 0;
  const DEVICE_LIST list = WalkDevices(
      classGuid, flags,
      [&](HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD index, LPCSTR instanceId, LPSTR hardwareId,
          int propertyRead) {
        // A failed read is reported, but the device is still compared using whatever text the
        // buffer holds.
        if (!propertyRead) {
          ReportError("GetDeviceRegistryProperty", "unbekannter Fehler", TRUE);
        }
        // The ID is raised to upper case in place, so the search text must be upper case itself.
        // The cast keeps characters above 127 from reaching toupper as negative numbers.
        for (char* c = hardwareId; *c != '\0'; c++) {
          *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
        }
        if (strstr(hardwareId, text) == nullptr) {
          return 0;
        }
        ShortLogEntry(kDeviceCaption, "Gefunden.\r\n", text);
        *found = 1;
        // Without a callback the match is just counted as found, and no INF file is deleted
        // either.
        if (callback == nullptr) {
          return 0;
        }
        // Done before the callback removes the device, because the INF is looked up through the
        // device's own registry key.
        if (g_CleanerContext.isXp || g_CleanerContext.isWin2000) {
          deleteDeviceOemInf(instanceId);
        }
        ShortLogEntry(kDeviceCaption, "Device soll entfernt werden.\r\n", text);
        return callback(deviceSet, device, index, userData);
      },
      &result);
  switch (list) {
  case DEVICE_LIST::NoDeviceSet:
    ShortLogEntry("EnumerateDevices:SetupDiGetClassDevsEx", "Info.\r\n", "Keine Handel bekommen");
    return 2;
  case DEVICE_LIST::NoListDetail:
    ShortLogEntry("EnumerateDevices:SetupDiGetDeviceInfoListDetail", "Info.\r\n", "Keine Geräte gefunden");
    return 2;
  case DEVICE_LIST::Made:
    break;
  }
  return result;
}

// Returns 0 whatever happened to the device; failures are counted in the RemovalCounters behind
// userData and judged at the end of the thread.
int RemoveDeviceCallback(HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, PVOID userData)
{
  auto* counters = static_cast<RemovalCounters*>(userData);
  int restart = 0;
  switch (RemoveDevice(deviceSet, device, &restart)) {
  case DEVICE_REMOVAL::Removed:
    counters->removed++;
    ShortLogEntry(kDeviceCaption, "Info\r\n", "Device wurde entfernt.");
    if (restart) {
      // Set but not cleared, so one device that needs a restart is enough for the whole run.
      counters->rebootNeeded = 1;
      ShortLogEntry(kDeviceCaption, "Reboot ist notwendig.\r\n", "");
    }
    break;
  case DEVICE_REMOVAL::Failed:
    counters->failed++;
    ShortLogEntry(kDeviceCaption, "Info\r\n", "Device konnte nicht entfernt.");
    break;
  // A skipped device counts neither as removed nor as failed.
  case DEVICE_REMOVAL::Skipped:
    break;
  }
  return 0;
}

// The parameter is read until the last message, so the RemovalParams must outlive the thread. The
// page gets three step messages, one almost-done and one done message in each run, whichever
// groups were chosen.
DWORD WINAPI RemoveDeviceThreadProc(LPVOID parameter)
{
  const auto* params = static_cast<const RemovalParams*>(parameter);
  const USB_PREFIX prefix;
  RemovalCounters counters = {0, 0, 0};
  int storeSurvived = 0;
  // Must come before the removals: the INF names are read from the driver keys of devices that are
  // still installed.
  if (!params->isX64Workstation && !params->isXp) {
    collectMissingOemInfs(DIGCF_PROFILE, &params->usbClass);
  }
  if (params->removeUsbDevices) {
    ShortLogEntry(kRemovalCaption, "USB Geräte entfernen.\r\n", "nach neuer ClassGuid");
    RemoveGroup(DIGCF_PROFILE, prefix.Text, params->makerClass, &counters);
    // An x64 workstation is searched in the maker's class alone. Elsewhere the USB class follows,
    // once by vendor ID and once by the transport text.
    if (!params->isX64Workstation) {
      ShortLogEntry(kRemovalCaption, "USB Geräte entfernen.\r\n", "nach alter ClassGuid");
      RemoveGroup(DIGCF_PROFILE, prefix.Text, params->usbClass, &counters);
      ShortLogEntry(kRemovalCaption, "Info\r\n", "CAPI-transport Treiber entfernen");
      RemoveGroup(DIGCF_PROFILE, kTransportText, params->usbClass, &counters);
    }
  }
  // Posted even when the group was not chosen, so the page can count on a fixed number of steps.
  PostMessageA(params->page, WM_KV_REMOVAL_STEP, 0, 0);
  if (params->removeLanDevices) {
    ShortLogEntry(kRemovalCaption, "Info\r\n", "LAN Geräte entfernen");
    RemoveGroup(DIGCF_PROFILE, prefix.Text, params->netClass, &counters);
  }
  PostMessageA(params->page, WM_KV_REMOVAL_STEP, 0, 0);
  char folder[MAX_PATH];
  if (params->removeUsbPackages && !params->isXp) {
    ShortLogEntry(kStoreCaption, "Info\r\n", "USB DriverStore entfernen");
    // The one call that asks for the OEM INF names to be restored. The |= keeps an earlier failure
    // when a later pattern succeeds.
    storeSurvived |= removeDrvStore(folder, "\\kvusb.inf_*", 1, 0);
  }
  PostMessageA(params->page, WM_KV_REMOVAL_STEP, 0, 0);
  if (params->removeLanPackages && !params->isXp) {
    ShortLogEntry(kStoreCaption, "Info\r\n", "LAN DriverStore neue Treiber entfernen");
    storeSurvived |= removeDrvStore(folder, "\\orvinet.inf_*", 0, DRIVER_PACKAGE_SILENT);
    if (!params->isX64Workstation) {
      ShortLogEntry(kStoreCaption, "Info\r\n", "LAN DriverStore alten Treiber entfernen");
      storeSurvived |= removeDrvStore(folder, "\\vexn??.inf_*", 0, 0);
    }
  }
  PostMessageA(params->page, WM_KV_REMOVAL_ALMOST_DONE, 0, 0);
  // Leaves the almost-done state on the page for a second before the result arrives.
  Sleep(kDoneDelayMilliseconds);
  // Both answers can travel together: one failed device and another that needs a restart set both
  // flags. A restart asked for by a package is not included here.
  LPARAM result = counters.rebootNeeded ? kRemovalNeedsRestart : 0;
  if (counters.failed != 0 || storeSurvived != 0) {
    result |= kRemovalStepFailed;
  }
  PostMessageA(params->page, WM_KV_REMOVAL_DONE, 0, result);
  return 0;
}

// The search counterpart of the removal thread, with the same parameter and the same demand that
// it outlive the thread. Every class of a chosen group is searched even after a hit, since |= does
// not stop early.
DWORD WINAPI SearchAktiveDeviceThreadProc(LPVOID parameter)
{
  const auto* params = static_cast<const RemovalParams*>(parameter);
  const USB_PREFIX prefix;
  bool found = false;
  if (params->removeUsbDevices) {
    ShortLogEntry(kSearchCaption, "USB Geräte suchen.\r\n", "nach neuer ClassGuid");
    found |= SearchGroup(prefix.Text, params->makerClass);
    ShortLogEntry(kSearchCaption, "USB Geräte suchen.\r\n", "nach alter ClassGuid");
    found |= SearchGroup(prefix.Text, params->usbClass);
  }
  if (params->removeLanDevices) {
    ShortLogEntry(kSearchCaption, "LAN Geräte suchen.\r\n", "ClassGuid");
    found |= SearchGroup(prefix.Text, params->netClass);
  }
  Sleep(kSearchDelayMilliseconds);
  PostMessageA(params->page, WM_KV_REMOVAL_STEP, 0, 0);
  // The last parameter is 1 when at least one device of the chosen groups is still plugged in.
  PostMessageA(params->page, WM_KV_SEARCH_DONE, 0, found ? 1 : 0);
  return 0;
}

// Returns 0 once no folder matches the pattern, also when there was none to begin with, and 1 when
// a package could not be removed. The folder buffer is overwritten by each search and must hold
// MAX_PATH bytes.
int removeDrvStore(LPSTR folder, LPCSTR pattern, int restoreOem, DWORD flags)
{
  while (FindDrvStore(folder, pattern)) {
    // The package's INF is named by the folder's own name up to its first "_".
    const char* name = strrchr(folder, '\\') + 1;
    // Zeroed because strncpy writes no terminator when it stops at the limit. A folder ending in
    // \kvusb.inf_x_1 gives kvusb.inf.
    char infName[kInfNameLimit + 1] = {};
    strncpy(infName, name, strcspn(name, "_") < kInfNameLimit ? strcspn(name, "_") : kInfNameLimit);
    char infPath[MAX_PATH];
    char fullPath[MAX_PATH];
    const DWORD fullLength =
        FormatPath(infPath, "%s\\%s", folder, infName) ? GetFullPathNameA(infPath, MAX_PATH, fullPath, nullptr) : 0;
    // GetFullPathNameA answers 0 on failure and the needed size when the buffer is too small; a
    // path that could not be formed also gives 0.
    if (fullLength == 0 || fullLength >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      ReportError("removeDrvStore:removeDriverPackage", folder, TRUE);
      return 1;
    }
    ShortLogEntry("removeDrvStore:removeDriverPackage", "Driverpackage entfernen\r\n", infPath);
    BOOL restart = FALSE;
    // The return value is not used; whether the folder is still there afterwards decides about
    // success.
    DriverPackageUninstallA(fullPath, flags, nullptr, &restart);
    // A later answer must not clear a restart an earlier one asked for.
    if (restart) {
      g_CleanerContext.restart = 1;
    }
    if (restoreOem) {
      // A second attempt under the noted OEM names, which does nothing if the first uninstall
      // already removed the folder.
      restoreOemInfsAndUninstall(folder, infName, flags);
    }
    // Gives up on a folder that survived; the next search could find the same one again and the
    // loop would not end.
    if (FolderExists(folder)) {
      return 1;
    }
  }
  return 0;
}

// Turns the search result into a yes or no and logs or reports the reason. The folder may be used
// just after a true result.
bool FindDrvStore(LPSTR folder, LPCSTR pattern)
{
  switch (FindDriverStoreFolder(pattern, folder)) {
  case STORE_SEARCH::Found:
    ShortLogEntry("FindDrvStore", "Verzeichnis gefunden.\r\n", folder);
    return true;
  case STORE_SEARCH::NotFound:
    ShortLogEntry("FindDrvStore", "Info.\r\n", "Verzeichnis nicht gefunden!");
    return false;
  case STORE_SEARCH::NoSystemFolder:
    ReportError("FindDrvStore", "GetSystemPath", TRUE);
    return false;
  case STORE_SEARCH::TooLong:
    ReportError("FindDrvStore", pattern, TRUE);
    return false;
  }
  return false;
}

// Notes the INF names that installed devices refer to but that are missing from the INF folder.
// Without them restoreOemInfsAndUninstall would not know under which names to put the file back.
VOID collectMissingOemInfs(DWORD flags, const GUID* classGuid)
{
  char infFolder[MAX_PATH];
  if (!InfFolder(infFolder)) {
    return;
  }
  int result = 0;
  WalkDevices(
      classGuid, flags,
      [&](HDEVINFO deviceSet, PSP_DEVINFO_DATA device, DWORD, LPCSTR, LPSTR, int) {
        char driverKey[kDevicePropertyTextSize + 1];
        char inf[MAX_PATH];
        // The tests depend on their order: the driver key leads to the INF name, and the name is
        // needed to look for the file.
        if (!GetDeviceRegistryProperty(deviceSet, device, SPDRP_DRIVER, driverKey) || !DriverInfPath(driverKey, inf) ||
            ExistFile(infFolder, inf)) {
          return 0;
        }
        auto& names = g_CleanerContext.oemInfNames;
        // Slots fill from the front without gaps or duplicates. With oem3.inf and oem7.inf stored,
        // another oem7.inf stops at the second slot and oem9.inf takes the third. Once the table
        // is full, further names are dropped.
        for (size_t i = 0; i < kOemInfNameCount; i++) {
          if (strcmp(names[i], inf) == 0) {
            return 0;
          }
          if (names[i][0] == '\0') {
            strcpy(names[i], inf);
            return 0;
          }
        }
        return 0;
      },
      &result);
}

// Follows the registry from the device's Enum key to its driver key and from there to the INF
// name, then deletes that file and its PNF companion. A missing link on the way ends the call with
// nothing deleted.
VOID deleteDeviceOemInf(LPCSTR deviceInstanceId)
{
  char enumKey[MAX_PATH];
  char driverKey[MAX_PATH];
  char inf[MAX_PATH];
  char infFolder[MAX_PATH];
  if (!FormatPath(enumKey, "%s%s", kEnumKey, deviceInstanceId) || !InfFolder(infFolder)) {
    return;
  }
  readRegistryString(enumKey, "Driver", driverKey);
  if (!NamesFile(driverKey) || !DriverInfPath(driverKey, inf) || !ExistFile(infFolder, inf)) {
    return;
  }
  deleteFile(infFolder, inf);
  char pnf[MAX_PATH];
  if (PnfName(inf, pnf) && ExistFile(infFolder, pnf)) {
    deleteFile(infFolder, pnf);
  }
}

// Copies the package's INF from the store folder into the INF folder under each noted OEM name and
// uninstalls the package through that copy.
VOID restoreOemInfsAndUninstall(LPCSTR folder, LPCSTR infName, DWORD flags)
{
  char infFolder[MAX_PATH];
  if (!FolderExists(folder) || !InfFolder(infFolder)) {
    return;
  }
  for (const char* oemName : g_CleanerContext.oemInfNames) {
    char oemPath[MAX_PATH];
    // Names are stored without gaps, so the first empty one ends the list. A failed copy also ends
    // the whole attempt and not just this name.
    if (oemName[0] == '\0' || !copyFile(folder, infFolder, infName, oemName, FALSE) ||
        !FormatPath(oemPath, "%s\\%s", infFolder, oemName)) {
      return;
    }
    // By the restored copy's full path: the package is published under that name now.
    BOOL restart = FALSE;
    const DWORD result = DriverPackageUninstallA(oemPath, flags, nullptr, &restart);
    if (restart) {
      g_CleanerContext.restart = 1;
    }
    // The first uninstall that fails ends the loop, and its restored INF copy stays in the INF
    // folder.
    if (result != ERROR_SUCCESS) {
      return;
    }
  }
}
