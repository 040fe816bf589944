#include "InstallFiles.h"

#include <stdio.h>
#include <string.h>

#include "SetupContext.h"
#include "SetupFiles.h"
#include "SetupLog.h"
#include "SetupProgram.h"

namespace {

constexpr UINT kStringCopyingSupport = 118;
constexpr UINT kStringProductName = 1111;
constexpr DWORD kEstimatedSize32 = 563;
constexpr DWORD kEstimatedSize64 = 3962;
constexpr char kMakerName[] = "Korvel";
constexpr char kProductKeyName[] = "CAPI 2.0";
constexpr char kAppName[] = "Korvel CAPI 2.0 Treiber";
constexpr char kRemoveWord[] = "remove";

constexpr LPCSTR kSupportFiles[] = {"zobrex32.dll", "melvar32.dll", "kvcapjni.dll"};
struct BRIDGE {
  LPCSTR Source;
  LPCSTR Target;
};
constexpr BRIDGE kJavaBridges[] = {{"kvusbjni.dll", "KorvUsbJNINative.dll"}, {"kvcapjni.dll", "KorvCapiJNINative.dll"}};
// Deleted by the uninstall, in this order: 32-bit files from the 32-bit system folder, then the 64-bit library
// and class installer with the 32-bit library between them, then the drivers.
constexpr LPCSTR kFiles32[] = {"kvcapjni.dll", "KorvCapiJNINative.dll", "KorvUsbJNINative.dll", "melvar32.dll",
                               "zobrex32.dll"};
constexpr LPCSTR kDrivers[] = {"kvcapi.sys", "kvmpa.sys"};

bool SystemFolder(LPSTR folder)
{
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  return length != 0 && length < MAX_PATH;
}

// "<Windows folder>\<exeName> remove", as both keys name the uninstaller.
bool UninstallCommand(LPCSTR exeName, LPSTR command)
{
  char windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
  if (length == 0 || length >= sizeof(windows)) {
    return false;
  }
  return FormatPath(command, "%s\\%s %s", windows, exeName, kRemoveWord);
}

// The setup keys' texts are stored without their terminating zero.
VOID SetText(HKEY key, LPCSTR name, LPCSTR text)
{
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(strlen(text)));
}

VOID SetNumber(HKEY key, LPCSTR name, DWORD number)
{
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
}

// Creates the key with the values writeValues puts there; 0 when it could not be created.
template <typename WRITE_VALUES>
int CreateSetupKey(LPCSTR path, LPCSTR caption, WRITE_VALUES writeValues)
{
  HKEY key = nullptr;
  const LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  SetLastError(static_cast<DWORD>(result));
  ReportError(caption, path, FALSE);
  if (result != ERROR_SUCCESS) {
    return 0;
  }
  writeValues(key);
  RegCloseKey(key);
  return 1;
}

// Deletes the key when it can be opened; 0 when it was there and stayed.
int DeleteSetupKey(LPCSTR path, LPCSTR caption)
{
  HKEY key = nullptr;
  const LSTATUS result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  SetLastError(static_cast<DWORD>(result));
  ReportError(caption, path, FALSE);
  if (result != ERROR_SUCCESS) {
    return 1;
  }
  RegCloseKey(key);
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS ? 1 : 0;
}

} // namespace

DWORD WINAPI InstallCapiSupportThreadProc(LPVOID parameter)
{
  const auto* params = static_cast<const WorkerParams*>(parameter);
  const UINT doneMessage = params->doneMessage;
  int result = kDriverStepDone;
  char source[MAX_PATH];
  LPSTR namePart = nullptr;
  char system[MAX_PATH];
  if (!FullInfPath(params->infPath, source, &namePart) || namePart == nullptr) {
    ReportError("InstallCapiSupportThreadProc:GetFullPathName", params->infPath, TRUE);
    result = kDriverStepFailed;
  } else if (!GetSystemFolder32(system)) {
    result = kDriverStepFailed;
  } else {
    // The folder part: a full path always has a backslash before its name.
    namePart[-1] = '\0';
    for (LPCSTR name : kSupportFiles) {
      if (ExistFile(source, name) && !copyFile(source, system, name, name, FALSE)) {
        result = kDriverStepFailed;
      }
    }
    for (const BRIDGE& bridge : kJavaBridges) {
      if (ExistFile(system, bridge.Source) && !copyFile(system, system, bridge.Source, bridge.Target, FALSE)) {
        result = kDriverStepFailed;
      }
    }
  }
  PostToPage(params, WM_KV_STATUS_TEXT, kStringCopyingSupport);
  PostToPage(params, WM_KV_PROGRESS_STEP);
  PostToPage(params, WM_KV_PROGRESS_STEP);
  PostWorkDone(params, doneMessage, result);
  return 0;
}

BOOL deleteInstalledFiles()
{
  char system32[MAX_PATH] = "";
  char system[MAX_PATH] = "";
  char drivers[MAX_PATH] = "";
  GetSystemFolder32(system32);
  if (SystemFolder(system)) {
    FormatPath(drivers, "%s\\drivers", system);
  }
  BOOL allGone = TRUE;
  // A file that cannot go now (a driver still loaded, a library in use) goes at the next restart, so that nothing
  // of the package outlives the uninstall key.
  auto remove = [&allGone](LPCSTR folder, LPCSTR name) {
    char path[MAX_PATH];
    if (!deleteFile(folder, name)) {
      allGone = FALSE;
      if (folder[0] != '\0' && FormatPath(path, "%s\\%s", folder, name)) {
        MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      }
    }
  };
  for (LPCSTR name : kFiles32) {
    remove(system32, name);
  }
  remove(system, "capi2064.dll");
  remove(system32, "capi2032.dll");
  remove(system, "kvcpinst.dll");
  for (LPCSTR name : kDrivers) {
    remove(drivers, name);
  }
  return allGone;
}

int HandleUninstallRegistryKey(LPCSTR exeName, int kind)
{
  if (kind != kRegistryKeyCreate) {
    return DeleteSetupKey(kUninstallKey, "HandleUninstallRegistryKey:remove RegKey");
  }
  return CreateSetupKey(kUninstallKey, "HandleUninstallRegistryKey:add RegKey", [exeName](HKEY key) {
    char text[kLangTextSize];
    LoadLangString(*CurrentSetupProgram().Strings, kStringProductName, text, SetupLanguage());
    SetText(key, "DisplayName", text);
    char windows[MAX_PATH] = "";
    GetWindowsDirectoryA(windows, sizeof(windows));
    char icon[MAX_PATH];
    FormatPath(icon, "%s\\%s,0", windows, exeName);
    SetText(key, "DisplayIcon", icon);
    SetNumber(key, "EstimatedSize", g_SetupContext.is64 ? kEstimatedSize64 : kEstimatedSize32);
    char command[MAX_PATH] = "";
    UninstallCommand(exeName, command);
    SetText(key, "UninstallString", command);
    SetNumber(key, "Language", SetupLanguage());
    SetNumber(key, "NoModify", 1);
    SetNumber(key, "NoRepair", 1);
    SetText(key, "Publisher", kPublisherName);
    SetText(key, "URLInfoAbout", kMakerWebAddress);
  });
}

int HandleSoftwareRegistryKey(LPCSTR exeName, int kind)
{
  char path[MAX_PATH];
  FormatPath(path, "Software\\%s\\%s", kMakerName, kProductKeyName);
  if (kind != kRegistryKeyCreate) {
    return DeleteSetupKey(path, "HandleSoftwareRegistryKey:remove RegKey");
  }
  return CreateSetupKey(path, "HandleSoftwareRegistryKey:RegCreateKeyEx", [exeName](HKEY key) {
    char command[MAX_PATH] = "";
    UninstallCommand(exeName, command);
    SetText(key, "UninstallString", command);
    SetText(key, "AppName", kAppName);
    SetText(key, "Publisher", kPublisherName);
    SetText(key, "URLInfoAbout", kMakerWebAddress);
  });
}
