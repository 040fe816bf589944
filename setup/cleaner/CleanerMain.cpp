// Cleaner.exe: the administrator check, the start-up, the hidden main window with the Windows service PcaSvc
// stopped while it lives, and the flow: detection, the wizard, RunOnce with the restart.
#include <string.h>

#include <win/winuserlook.h>

#include "CleanerProgram.h"
#include "CleanerRemoval.h"
#include "CleanerSettings.h"
#include "SetupLanguageDialog.h"
#include "SetupLog.h"
#include "SetupMessage.h"
#include "SetupProgram.h"
#include "SetupServices.h"
#include "SetupSystem.h"

namespace {

constexpr char kLogTitle[] = "kvUsbCleaner.log";
constexpr char kLogEnd[] = "Programmende";
constexpr char kCompatibilityService[] = "PcaSvc";
constexpr char kWindowClass[] = "SampleWClass";
// The wParam of the WM_COMMAND that the window posts to itself to start the flow.
constexpr WPARAM kRunCommand = 100;

// The language is kept in two places, the context and the setup library, and changing it through
// here keeps them equal.
VOID SetLanguage(LANGID language)
{
  g_CleanerContext.language = language;
  SetSetupLanguage(language);
}

LANGID InstallLanguageOrEnglish()
{
  LANGID language = 0;
  return GetInstallLanguage(&language) && language != 0 ? language : kLangEnglish;
}

// "USB\VID_" and the maker's vendor ID.
struct USB_PREFIX {
  // Both sizes count a terminating null, so the joined text fits with one byte to spare.
  char Text[sizeof("USB\\VID_") + sizeof(kMakerUsbVendorId)];
  USB_PREFIX()
  {
    strcpy(Text, "USB\\VID_");
    strcat(Text, kMakerUsbVendorId);
  }
};

// Whether a device of the maker is in the class (DIGCF_PROFILE: installed, DIGCF_PRESENT: plugged in).
int FindDevices(DWORD flags, const GUID& classGuid)
{
  const USB_PREFIX prefix;
  int found = 0;
  EnumerateDevices(flags, prefix.Text, &classGuid, nullptr, nullptr, &found);
  return found;
}

// Both classes are searched before the results are combined, so a hit in the first does not skip
// the second. Any hit becomes 1.
int FindUsbDevices(DWORD flags, bool skipUsbClass)
{
  const int maker = FindDevices(flags, kMakerDeviceClass);
  const int usb = skipUsbClass ? 0 : FindDevices(flags, kDevClassUsb);
  return maker || usb ? 1 : 0;
}

// The folder found is discarded; here it matters just whether one exists.
int FindStoreFolder(LPCSTR pattern)
{
  char folder[MAX_PATH];
  return FindDrvStore(folder, pattern) ? 1 : 0;
}

VOID DetectUsbGroups(CleanerContext* context)
{
  context->usbDevices = FindUsbDevices(DIGCF_PROFILE, context->isX64Workstation != 0);
  // On XP the driver store is not searched, and usbPackages keeps the 0 that WinMain gave it.
  if (!context->isXp) {
    context->usbPackages = FindStoreFolder("\\kvusb.inf_*");
  }
}

VOID DetectLanGroups(CleanerContext* context)
{
  context->lanDevices = FindDevices(DIGCF_PROFILE, kDevClassNet);
  if (!context->isXp) {
    // The second pattern is tried when the first finds nothing, and not on an x64 workstation.
    context->lanPackages =
        FindStoreFolder("\\orvinet.inf_*") || (!context->isX64Workstation && FindStoreFolder("\\vexn??.inf_*")) ? 1 : 0;
  }
}

VOID ReadFolders(CleanerContext* context)
{
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A length equal to the buffer size means a truncated path, so it counts as a failure. Otherwise
  // the path is cut at its last backslash: C:\Tools\Cleaner.exe gives C:\Tools.
  char* slash = length != 0 && length < sizeof(path) ? strrchr(path, '\\') : nullptr;
  if (slash != nullptr) {
    *slash = '\0';
    strcpy(context->moduleFolder, path);
  } else {
    context->moduleFolder[0] = '\0';
  }
  GetSystemDirectoryA(context->systemFolder, sizeof(context->systemFolder));
  GetWindowsDirectoryA(context->windowsFolder, sizeof(context->windowsFolder));
}

// Drives the whole run through messages: creation posts the run command and stops the service, the
// command runs the flow, and WM_DESTROY starts the service again and ends the loop in WinMain.
LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  DWORD state = 0;
  switch (message) {
  case WM_CREATE:
    // Posted and not called, so the flow begins in the message loop, after CreateWindowExA has
    // returned and the service has been asked to stop.
    PostMessageA(window, WM_COMMAND, kRunCommand, 0);
    setServiceStatus(SERVICE_FORM::Stop, kCompatibilityService, &state, SERVICE_STOPPED, FALSE);
    return 0;
  case WM_COMMAND:
    if (wParam == kRunCommand) {
      // Returns when the wizard is over, so the WM_DESTROY posted next cannot restart the service
      // while removal is under way.
      RunCleaner(window, &g_CleanerContext);
      PostMessageA(window, WM_DESTROY, 0, 0);
      return 0;
    }
    break;
  case WM_DESTROY:
    setServiceStatus(SERVICE_FORM::Start, kCompatibilityService, &state, SERVICE_RUNNING, FALSE);
    PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

// False (after its box) when the service manager refuses full access for lack of administrator rights.
bool HasAdminRights()
{
  const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager != nullptr) {
    CloseServiceHandle(manager);
    return true;
  }
  // Any other failure says nothing about rights, so the program goes on.
  if (GetLastError() != ERROR_ACCESS_DENIED) {
    return true;
  }
  ShowMessage(1038, 1039, MB_TOPMOST | MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
  return false;
}

// A group with no devices from the earlier detection is not searched and its flag becomes 0, which
// also clears an older result.
bool SearchPluggedInDevices(CleanerContext* context, bool skipUsbClass)
{
  context->usbConnected = context->usbDevices ? FindUsbDevices(DIGCF_PRESENT, skipUsbClass) : 0;
  context->lanConnected = context->lanDevices ? FindDevices(DIGCF_PRESENT, kDevClassNet) : 0;
  return context->usbConnected || context->lanConnected;
}

VOID RunCleaner(HWND, CleanerContext* context)
{
  // An empty name marks a free slot for collectMissingOemInfs and the end of the list for
  // restoreOemInfsAndUninstall, so the table must start zeroed.
  memset(context->oemInfNames, 0, sizeof(context->oemInfNames));
  ReadFolders(context);
  // At this point usbDevices and lanDevices still hold what the command line asked for. Detection
  // replaces each request with what was found, and a group that was not requested stays 0.
  if (context->commandLineMode) {
    if (context->usbDevices) {
      DetectUsbGroups(context);
    }
    if (context->lanDevices) {
      DetectLanGroups(context);
    }
  } else {
    DetectUsbGroups(context);
    DetectLanGroups(context);
  }
  // Zero is a cancelled wizard and a negative value a failed one; neither leads to RunOnce or a
  // restart.
  if (RunCleanerWizard(context->instance) <= 0) {
    return;
  }
  SetRunOnceAndRestart(TRUE, context->restart);
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR lpCmdLine, int)
{
  SelectSetupProgram(kCleanerProgram);
  CleanerContext& context = g_CleanerContext;
  LPCSTR commandLine = lpCmdLine != nullptr ? lpCmdLine : "";
  // The box before the language is chosen speaks the command line's language, else the system's.
  const LANGID commandLineLanguage = GetLanguageFromCmdLine(commandLine);
  SetLanguage(commandLineLanguage != 0 ? commandLineLanguage : InstallLanguageOrEnglish());
  if (!HasAdminRights()) {
    return 0;
  }
  context.instance = instance;
  context.usbDevices = context.usbConnected = context.lanDevices = context.lanConnected = 0;
  context.usbPackages = context.lanPackages = context.restart = context.stillConnected = 0;
  SetCleanerSystemFlags(&context);
  DeleteLog();
  WriteCleanerLogHeader(kLogTitle, "-", "-");
  // The switches are found anywhere in the command line and must be in lower case. With both
  // present, both groups are chosen; either one turns on the command-line mode.
  const bool removeUsb = strstr(commandLine, "delusb") != nullptr;
  const bool removeLan = strstr(commandLine, "dellan") != nullptr;
  context.commandLineMode = removeUsb || removeLan ? 1 : 0;
  context.usbDevices = removeUsb ? 1 : 0;
  context.lanDevices = removeLan ? 1 : 0;
  // A language given on the command line skips this dialog.
  if (commandLineLanguage == 0) {
    const LANGUAGE_DIALOG dialog = {kCleanerLanguageDialog,
                                    1123,
                                    1022,
                                    1060,
                                    1116,
                                    1114,
                                    1021,
                                    kCleanerDialogEntries,
                                    sizeof(kCleanerDialogEntries) / sizeof(kCleanerDialogEntries[0]),
                                    CleanerDialogPreselectedName(context.language),
                                    CleanerDialogLanguage};
    LANGID chosen = 0;
    // Leaving here happens before the window exists, so the service has not been touched and needs
    // no restart.
    if (ShowLanguageDialog(instance, dialog, &chosen) != IDOK) {
      return 0;
    }
    SetLanguage(chosen);
  }
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kCleanerIcon));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  // The style lacks WS_VISIBLE, so the window stays hidden. WM_CREATE is handled inside this call,
  // so g_CleanerContext must be filled in by now.
  CreateWindowExA(0, kWindowClass, "Install Sample", 0, 0, 0, 100, 250, nullptr, nullptr, instance, nullptr);
  MSG message;
  // Ends on WM_QUIT, which gives 0, and also on the -1 of an error.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  WriteLogEnd(kLogEnd, kLogTitle);
  return 0;
}
