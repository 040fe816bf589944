// The CAPI device class's installer (kvcpinst.dll): removes a device on request and, when a device's installation
// finishes, puts the two Java native bridges under their second names into the 32-bit system folder.
#include <initializer_list>

#include <windows.h>
#include <win/commctrl.h>

#include "SetupFiles.h"

namespace {

// Answers the device installer's requests for the CAPI class. A removal request goes straight to
// SetupDiRemoveDevice; the end of an installation runs both bridge copies, each of which first
// compares its two files; anything else is left to the default handling through
// ERROR_DI_DO_DEFAULT. The copies report nothing back, so a bridge that could not be copied does
// not fail the installation. DllMain keeps the module handle from load to unload.
HINSTANCE g_Module;

// Both names are relative to the 32-bit system folder: Source and Target lie side by side there.
struct BRIDGE {
  LPCSTR Source;
  LPCSTR Target;
};
constexpr BRIDGE kUsbJniBridge = {"kvusbjni.dll", "KorvUsbJNINative.dll"};
constexpr BRIDGE kCapiJniBridge = {"kvcapjni.dll", "KorvCapiJNINative.dll"};

// Access 0 asks for the file's attributes and times only, so a file whose contents may not be read
// can still be examined. A missing file gives INVALID_HANDLE_VALUE, not null.
HANDLE OpenWithoutAccess(LPCSTR path)
{
  return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// A folder of that name counts as missing, because CreateFileA opens folders only with
// FILE_FLAG_BACKUP_SEMANTICS.
bool Exists(LPCSTR path)
{
  HANDLE file = OpenWithoutAccess(path);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  CloseHandle(file);
  return true;
}

// Joins the two halves so that times compare as one number. A time that cannot be read stays 0 and
// so counts as the oldest.
ULONGLONG LastWrite(HANDLE file)
{
  FILETIME written = {};
  GetFileTime(file, nullptr, nullptr, &written);
  return (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

// False when either file cannot be opened and when both times are equal.
bool IsSourceNewer(LPCSTR source, LPCSTR target)
{
  HANDLE sourceFile = OpenWithoutAccess(source);
  HANDLE targetFile = OpenWithoutAccess(target);
  const bool newer = sourceFile != INVALID_HANDLE_VALUE && targetFile != INVALID_HANDLE_VALUE &&
                     LastWrite(sourceFile) > LastWrite(targetFile);
  // Either handle may have failed to open, and only a real one may be closed.
  for (HANDLE file : {sourceFile, targetFile}) {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
  }
  return newer;
}

VOID CopyBridge(const BRIDGE& bridge)
{
  char folder[MAX_PATH], source[MAX_PATH], target[MAX_PATH];
  if (!GetSystemFolder32(folder) || !FormatPath(source, "%s\\%s", folder, bridge.Source) ||
      !FormatPath(target, "%s\\%s", folder, bridge.Target)) {
    return;
  }
  // The missing target is tested on its own because IsSourceNewer answers false for it, which
  // would prevent the first copy.
  if (Exists(source) && (!Exists(target) || IsSourceNewer(source, target))) {
    // FALSE lets the copy replace an older target. CopyFileA keeps the source's write time, so the
    // next run finds equal times and copies nothing.
    CopyFileA(source, target, FALSE);
  }
}

VOID CopyUsbJniBridge()
{
  CopyBridge(kUsbJniBridge);
}

VOID CopyCapiJniBridge()
{
  CopyBridge(kCapiJniBridge);
}

} // namespace

extern "C" __attribute__((visibility("default"))) DWORD CALLBACK CapiClassInstaller(DI_FUNCTION installFunction,
                                                                                    HDEVINFO deviceInfoSet,
                                                                                    PSP_DEVINFO_DATA deviceInfoData)
{
  switch (installFunction) {
  case DIF_REMOVE:
    // A device the installer cannot remove goes back to the default handling.
    return SetupDiRemoveDevice(deviceInfoSet, deviceInfoData) ? NO_ERROR : ERROR_DI_DO_DEFAULT;
  // NO_ERROR is returned whatever the two copies did.
  case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
    CopyUsbJniBridge();
    CopyCapiJniBridge();
    return NO_ERROR;
  default:
    return ERROR_DI_DO_DEFAULT;
  }
}

// The row with ordinal 0 and no name ends the list.
extern "C" __attribute__((visibility("default"))) const KV_EXPORT_ORDINAL KvExportOrdinals[] = {
    {1, "CapiClassInstaller"},
    {0, nullptr},
};

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
  if (reason == DLL_PROCESS_ATTACH) {
    g_Module = instance;
    // Stops the calls for starting and ending threads; only load and unload matter here.
    DisableThreadLibraryCalls(instance);
    InitCommonControls();
  } else if (reason == DLL_PROCESS_DETACH) {
    g_Module = nullptr;
  }
  return TRUE;
}
