// Install.exe: the start-up that decides between a setup and an uninstall run, the hidden main window that runs
// the setup flow, and the flow itself.
#include <string.h>

#include <win/commctrl.h>
#include <win/winuserlook.h>

#include "InstallFiles.h"
#include "InstallProgram.h"
#include "SetupFiles.h"
#include "SetupLanguageDialog.h"
#include "SetupLog.h"
#include "SetupMessage.h"
#include "SetupProgram.h"
#include "SetupRegistry.h"
#include "SetupServices.h"
#include "SetupSheet.h"
#include "SetupSystem.h"

namespace {

constexpr char kLogTitle[] = "kvCapi.log";
constexpr char kLogEnd[] = "Programmende";
constexpr char kCompatibilityService[] = "PcaSvc";
constexpr char kWindowClass[] = "SampleWClass";
// The ID the main window posts to itself on creation; the handler compares the whole wParam with
// it, so any other command goes to DefWindowProcA.
constexpr WPARAM kRunCommand = 100;
// These two values tell RunUninstall whether WinMain asked the service to stop; with kPcaUntouched
// nothing is started again at the end.
constexpr int kPcaStopped = 4;
constexpr int kPcaUntouched = 1;

// The first number of a pair is also the one RunSetup hands over as the preselected entry: 1101
// for German, 1102 otherwise.
const LANGUAGE_ENTRY kLanguageEntries[] = {{1101, kInstallDialogGermanItem}, {1102, kInstallDialogEnglishItem}};

// Sets both copies of the language together: the context's, which the licence page and the log
// entry read, and the one SetSetupLanguage keeps. Changing one alone would let them disagree.
VOID SetLanguage(LANGID language)
{
  g_SetupContext.language = language;
  SetSetupLanguage(language);
}

// English stands in both when the lookup fails and when it succeeds but reports language 0.
LANGID InstallLanguageOrEnglish()
{
  LANGID language = 0;
  return GetInstallLanguage(&language) && language != 0 ? language : kLangEnglish;
}

// The module's folder and file name; "." and "Install.exe" when its path cannot be read.
VOID ReadModulePath(SetupContext* context)
{
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A path cut to fit returns the full buffer size, so a length of 260 is treated as unreadable
  // just like 0.
  char* slash = length != 0 && length < sizeof(path) ? strrchr(path, '\\') : nullptr;
  if (slash == nullptr) {
    strcpy(context->moduleFolder, ".");
    strcpy(context->moduleName, "Install.exe");
    return;
  }
  *slash = '\0';
  // C:\Kv\Install.exe becomes folder C:\Kv and name Install.exe. The folder has no trailing
  // backslash, and the later path formats add their own.
  strcpy(context->moduleFolder, path);
  strcpy(context->moduleName, slash + 1);
}

// Runs the uninstall side once WinMain has recognised the installed copy. A missing "remove" or a
// "no" from the user closes the log and returns 1; getting through the dialog leads to 0.
int RunUninstall(LPCSTR commandLine, int pcaWasRunning)
{
  SetupContext& context = g_SetupContext;
  DWORD language = 0;
  // The language stored under the uninstall key replaces the one WinMain picked. It is read as a
  // 32-bit value and narrowed to a LANGID, and a failed read gives English.
  SetLanguage(readRegistryValue(kUninstallKey, "Language", &language, sizeof(language)) == ERROR_SUCCESS
                  ? static_cast<LANGID>(language)
                  : kLangEnglish);
  ShortLogEntry("WinMain:Sprache", "gewählte Sprache\r\n", GetLanguageName(context.language));
  if (strstr(commandLine, "remove") == nullptr) {
    ShowMessage(1046, 1045, MB_TOPMOST | MB_ICONINFORMATION);
    ShortLogEntry("WinMain", "Option\r\n", "Fehlerhafte Übergabeparameter.");
    WriteLogEnd(kLogEnd, kLogTitle);
    return 1;
  }
  ShortLogEntry("WinMain:CmdLine", "übergebene Parameter\r\n", commandLine);
  if (ShowMessage(1111, 1065, MB_YESNO | MB_TOPMOST | MB_SYSTEMMODAL | MB_ICONINFORMATION) != IDYES) {
    ShortLogEntry("WinMain", "Option\r\n", "Der Benutzer hat das Programm abgebrochen.");
    WriteLogEnd(kLogEnd, kLogTitle);
    return 1;
  }
  ShortLogEntry("WinMain", "Option\r\n", "Deinstallation wird gestartet.");
  // The dialog is modal: the call returns once it has closed, so rebootChosen below holds the
  // user's last choice.
  DialogBoxParamA(context.instance, MAKEINTRESOURCEA(kUninstallDialog), nullptr, View_DeinstallDlg, 0);
  WriteLogEnd(kLogEnd, kLogTitle);
  if (context.rebootChosen) {
    // Windows refuses ExitWindowsEx without the shutdown privilege, so this has to come before it.
    // DeleteSelf also precedes the restart, which may end the process.
    SetBootPrivilege();
    DeleteSelf();
    ExitWindowsEx(EWX_REBOOT, 0);
  }
  int denied = 0;
  DWORD state = 0;
  // The service is started again only if this same run stopped it; one that was found in another
  // state is left alone.
  if (pcaWasRunning == kPcaStopped && checkService(kCompatibilityService, TRUE, SERVICE_RUNNING, &denied)) {
    setServiceStatus(SERVICE_FORM::Start, kCompatibilityService, &state, SERVICE_RUNNING, FALSE);
  }
  DeleteSelf();
  return 0;
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_CREATE:
    // Posted, not called, so that CreateWindowExA can return and RunSetup reaches its message loop
    // before the flow starts.
    PostMessageA(window, WM_COMMAND, kRunCommand, 0);
    return 0;
  case WM_COMMAND:
    if (wParam == kRunCommand) {
      // The whole wizard runs inside this one message. Every return from RunInstallation, early
      // ones included, comes back here, and the posted WM_DESTROY then ends RunSetup's loop
      // through PostQuitMessage.
      RunInstallation(window, &g_SetupContext);
      PostMessageA(window, WM_DESTROY, 0, 0);
      return 0;
    }
    break;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Runs the setup side: language, hidden window, message loop. Language 0 means the command line
// named none and the user is asked; for any other value WinMain has already set the language and
// the dialog is skipped.
int RunSetup(LANGID commandLineLanguage)
{
  SetupContext& context = g_SetupContext;
  if (commandLineLanguage == 0) {
    // Has to precede the dialog block, because the preselection reads context.language.
    SetLanguage(InstallLanguageOrEnglish());
    const LANGUAGE_DIALOG dialog = {kLanguageDialog,
                                    1121,
                                    1041,
                                    1105,
                                    1110,
                                    1109,
                                    1031,
                                    kLanguageEntries,
                                    sizeof(kLanguageEntries) / sizeof(kLanguageEntries[0]),
                                    InstallDialogPreselectsGerman(context.language) ? 1101u : 1102u,
                                    InstallDialogLanguage};
    LANGID chosen = 0;
    // Leaving the dialog without OK ends the run before a window exists, so nothing but the log
    // has to be closed.
    if (ShowLanguageDialog(context.instance, dialog, &chosen) != IDOK) {
      WriteLogEnd(kLogEnd, kLogTitle);
      return 1;
    }
    SetLanguage(chosen);
  }
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = context.instance;
  windowClass.hIcon = LoadIconA(context.instance, MAKEINTRESOURCEA(kProgramIcon));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  const HWND window =
      CreateWindowExA(0, kWindowClass, "Install Sample", WS_OVERLAPPEDWINDOW, 0, 0, GetSystemMetrics(SM_CXSCREEN) / 4,
                      GetSystemMetrics(SM_CYSCREEN) / 4, nullptr, nullptr, context.instance, nullptr);
  ShowWindow(window, SW_HIDE);
  MSG message;
  // GetMessageA gives 0 for WM_QUIT and -1 for an error; testing for more than 0 ends the loop on
  // both.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  WriteLogEnd(kLogEnd, kLogTitle);
  return 1;
}

// True when kvusb is installed and its driver file is newer than the major version 3.
int UsbDriverOk()
{
  char drivers[MAX_PATH];
  char system[MAX_PATH];
  int denied = 0;
  // The tests run left to right and stop at the first failure, so the service is looked up only
  // when the driver file exists. Any failure counts as no usable driver.
  if (GetSystemDirectoryA(system, sizeof(system)) == 0 || !FormatPath(drivers, "%s\\Drivers", system) ||
      !ExistFile(drivers, "kvusb.sys") || !checkService("kvusb", FALSE, 0, &denied)) {
    return 0;
  }
  char path[MAX_PATH];
  char version[MAX_PATH] = "";
  if (!FormatPath(path, "%s\\kvusb.sys", drivers) || !getFileVersionString(path, "FileVersion", version)) {
    return 0;
  }
  // Major version 4 gives 1, major version 3 gives 0.
  return FileVersionMajor(version) > 3 ? 1 : 0;
}

} // namespace

VOID SetLangText(HWND window, int control, UINT id)
{
  SetTableText(window, control, id, g_SetupContext.text);
}

VOID SetUpProgressBar(HWND window)
{
  // The range travels as two words of one lParam. The six steps UninstallThreadProc posts make 6 x
  // 40 = 240, exactly the end of the bar.
  SendDlgItemMessageA(window, kProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, kProgressEnd));
  SendDlgItemMessageA(window, kProgressBar, PBM_SETSTEP, kProgressStep, 0);
}

// When no restart is needed, rebootChosen is left as it was, which is the 0 WinMain set unless
// something has changed it since.
VOID ShowRestartChoice(HWND window, int nowControl, int laterControl, BOOL needed)
{
  if (needed) {
    SetLangText(window, nowControl, 1204);
    SetLangText(window, laterControl, 1205);
  }
  ShowWindow(GetDlgItem(window, nowControl), needed ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(window, laterControl), needed ? SW_SHOW : SW_HIDE);
  if (needed) {
    // Each by its ID: a range from the now button to the later one would be empty where its ID is the higher.
    CheckDlgButton(window, nowControl, BST_CHECKED);
    CheckDlgButton(window, laterControl, BST_UNCHECKED);
    // Setting a check mark by code sends no BN_CLICKED, so TakeRestartChoice does not hear of the
    // preselection and the flag is set here to match it.
    g_SetupContext.rebootChosen = 1;
  }
}

bool TakeRestartChoice(WPARAM command, int nowControl, int laterControl)
{
  // The high word of the command is the notification and the low word the control ID; both have to
  // fit before the flag is touched.
  if (HIWORD(command) != BN_CLICKED || (LOWORD(command) != nowControl && LOWORD(command) != laterControl)) {
    return false;
  }
  g_SetupContext.rebootChosen = LOWORD(command) == nowControl ? 1 : 0;
  return true;
}

// Gathers the facts first and then runs the wizard: the welcome and licence pages read these flags
// to choose their texts, buttons and next page, so the probing cannot move behind RunSetupWizard.
VOID RunInstallation(HWND, SetupContext* context)
{
  context->usbDriverOk = 0;
  int foreign = 0;
  int allStopped = 1;
  // Set only when the query succeeds and reports at least one service not stopped; a failed query
  // counts as no foreign CAPI.
  context->foreignCapi = getServices(&foreign, &allStopped) && !allStopped ? 1 : 0;
  int denied = 0;
  context->kvcapiRunning = checkService("kvcapi", TRUE, SERVICE_STOPPED, &denied) ? 1 : 0;
  // Without access to the service the flow ends here, before any page is shown, and the main
  // window then closes the program.
  if (denied) {
    return;
  }
  checkService("oscapi", TRUE, SERVICE_STOPPED, &denied);
  char parent[MAX_PATH];
  if (FormatPath(parent, "%s\\..", context->moduleFolder)) {
    const int capiInf = ExistFile(parent, "kvcapi.inf");
    const int wanInf = ExistFile(parent, "kvmpa.inf");
    // One INF alone is not enough: infsPresent stays 0 and WelcomeNotify withholds Next.
    context->infsPresent = capiInf && wanInf ? 1 : 0;
  }
  context->usbDriverOk = UsbDriverOk();
  // PropertySheetA gives 0 for a cancelled wizard and -1 for an error; both leave without an
  // uninstaller, registry keys or restart.
  if (RunSetupWizard(context->instance) <= 0) {
    return;
  }
  // A failed kvmpa step does not matter here: kvcapi is installed by then and needs its
  // uninstaller.
  if (!context->capiFailed && !context->foreignCapi) {
    deleteFile(context->windowsFolder, kUninstallerName);
    // The copy changes its name on the way, and this name in the Windows folder is how WinMain
    // later recognises an uninstall run.
    copyFile(context->moduleFolder, context->windowsFolder, context->moduleName, kUninstallerName, FALSE);
    copyFile(context->moduleFolder, context->windowsFolder, "difxapi.dll", "difxapi.dll", TRUE);
    HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyCreate);
    HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyCreate);
  }
  SetRunOnceAndRestart(TRUE, context->rebootChosen);
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR lpCmdLine, int)
{
  SelectSetupProgram(kInstallProgram);
  SetupContext& context = g_SetupContext;
  LPCSTR commandLine = lpCmdLine != nullptr ? lpCmdLine : "";
  GetWindowsDirectoryA(context.windowsFolder, sizeof(context.windowsFolder));
  // A run with "remove" keeps the log that is there and adds no new header.
  if (strstr(commandLine, "remove") == nullptr) {
    DeleteLog();
    WriteLogHeader(kLogTitle, "");
  }
  // The boxes before the language is chosen speak the command line's language, else the system's.
  const LANGID commandLineLanguage = GetLanguageFromCmdLine(commandLine);
  SetLanguage(commandLineLanguage != 0 ? commandLineLanguage : InstallLanguageOrEnglish());
  int pcaWasRunning = kPcaUntouched;
  // With "pcastop" on the command line the service is left alone and pcaWasRunning stays
  // kPcaUntouched.
  if (strstr(commandLine, "pcastop") == nullptr) {
    int denied = 0;
    DWORD state = 0;
    if (checkService(kCompatibilityService, TRUE, SERVICE_STOPPED, &denied)) {
      setServiceStatus(SERVICE_FORM::Stop, kCompatibilityService, &state, SERVICE_STOPPED, TRUE);
      pcaWasRunning = kPcaStopped;
    }
  }
  context.foreignCapi = 0;
  context.wanFailed = 0;
  context.rebootChosen = 0;
  context.rebootNeeded = 0;
  context.capiFailed = 0;
  context.instance = instance;
  SetSystemFlags(&context);
  ReadModulePath(&context);
  // Name and folder must both match, so Install.exe started from the medium goes to the setup even
  // with "remove" on its command line. windowsFolder and ReadModulePath's results have to be
  // filled in by now.
  if (strcmp(context.moduleName, kUninstallerName) == 0 && strcmp(context.moduleFolder, context.windowsFolder) == 0) {
    return RunUninstall(commandLine, pcaWasRunning);
  }
  return RunSetup(commandLineLanguage);
}
