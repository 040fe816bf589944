/*
 * Handles the end of a setup run: registering RunOnce commands, restarting Windows and deleting
 * the running program. SetRunOnceAndRestart writes the commands first and then either restarts,
 * enabling the shutdown privilege beforehand, or starts runonce at once. Failures in getting the
 * privilege are only logged.
 */
#include "SetupSystem.h"

#include <stdio.h>
#include <string.h>

#include "SetupLog.h"
#include "SetupProgram.h"

namespace {

const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char kWrapperCommand[] = "runonce";
const char kGrpConvCommand[] = "grpconv -o";

// The path of a program in the system folder; false when it would not fit.
bool SystemProgram(LPCSTR name, LPSTR path)
{
  char system[MAX_PATH];
  const UINT length = GetSystemDirectoryA(system, sizeof(system));
  if (length == 0 || length >= sizeof(system)) {
    return false;
  }
  const int written = snprintf(path, MAX_PATH, "%s\\%s", system, name);
  return written > 0 && written < MAX_PATH;
}

// The cleaner logs under a fixed caption with the failed step as value, while the install program
// uses the step as the caption.
VOID ReportPrivilegeFailure(LPCSTR what)
{
  if (CurrentSetupProgram().Kind == SETUP_PROGRAM_KIND::Cleaner) {
    ReportError("SetBootPrivilege", what, TRUE);
  } else {
    ReportError(what, nullptr, TRUE);
  }
}

LSTATUS WriteString(HKEY key, LPCSTR name, LPCSTR text)
{
  // The RunOnce values keep their terminating zero.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(strlen(text) + 1));
}

} // namespace

VOID SetBootPrivilege()
{
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    ReportPrivilegeFailure("OpenProcessToken failed.");
    return;
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges also succeeds when the account does not hold the privilege, and then
  // sets ERROR_NOT_ALL_ASSIGNED. Only the error code tells the two apart, so it must be read
  // directly after the call.
  if (!LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) ||
      !AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS) {
    ReportPrivilegeFailure("AdjustTokenPrivileges enable failed.");
  }
  CloseHandle(token);
}

// Returns the first registry error, or ERROR_SUCCESS. The restart takes precedence over runNow and
// happens even if the key could not be opened, whereas runNow needs the opened key.
LSTATUS SetRunOnceAndRestart(BOOL runNow, BOOL restart)
{
  HKEY runOnce = nullptr;
  LSTATUS result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS, &runOnce);
  const bool opened = result == ERROR_SUCCESS;
  if (opened) {
    HKEY setup = nullptr;
    // The Wrapper value is written only if a Setup key exists below RunOnce; the key is opened
    // just to test this.
    if (RegOpenKeyExA(runOnce, "Setup", 0, KEY_READ, &setup) == ERROR_SUCCESS) {
      RegCloseKey(setup);
      result = WriteString(runOnce, "Wrapper", kWrapperCommand);
    }
    const LSTATUS grpConv = WriteString(runOnce, "GrpConv", kGrpConvCommand);
    // An earlier failure of the Wrapper value is kept and not replaced by this result.
    if (result == ERROR_SUCCESS) {
      result = grpConv;
    }
    RegCloseKey(runOnce);
  }
  if (restart) {
    SetBootPrivilege();
    ExitWindowsEx(EWX_REBOOT, 0);
  } else if (runNow && opened) {
    char command[MAX_PATH];
    // The argument is simply part of the name, since SystemProgram joins text and does not check
    // that a file exists.
    if (SystemProgram("runonce.exe -r", command)) {
      WinExec(command, SW_SHOWNORMAL);
    }
  }
  return result;
}

// A running program cannot delete its own file, so a hidden command interpreter does it. Returns 1
// if that was started, which does not yet mean that the file is gone, so the program should end
// soon afterwards.
int DeleteSelf()
{
  char own[MAX_PATH], shortPath[MAX_PATH], interpreter[MAX_PATH], parameters[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, own, sizeof(own));
  if (length == 0 || length >= sizeof(own)) {
    return 0;
  }
  // Should the command lose the race against this program's end, the next restart still removes it.
  MoveFileExA(own, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  // The path goes into the del command without quotes, where a space would split it; the short
  // form normally has none.
  const DWORD shortLength = GetShortPathNameA(own, shortPath, sizeof(shortPath));
  const int written = snprintf(parameters, sizeof(parameters), "/c del %s >> NUL", shortPath);
  if (shortLength == 0 || shortLength >= sizeof(shortPath) || written <= 0 ||
      static_cast<size_t>(written) >= sizeof(parameters) || !SystemProgram("cmd.exe", interpreter)) {
    return 0;
  }
  HINSTANCE started = ShellExecuteA(nullptr, "open", interpreter, parameters, nullptr, SW_HIDE);
  // ShellExecute reports success by a value above 32; smaller ones are error codes and not
  // handles.
  return reinterpret_cast<ULONG_PTR>(started) > 32 ? 1 : 0;
}
