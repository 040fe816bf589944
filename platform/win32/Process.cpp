// Process start of kernel32 and shell32: CreateProcess, WinExec, ShellExecute, GetExitCodeProcess, the command
// line and the environment. A started program is a host process spawned on the executable behind its Windows
// name; it receives its command line exactly in KV_COMMAND_LINE, and its process handle becomes signalled when it
// ends.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiskPath.h"
#include "HandleTable.h"
#include "Loader.h"
#include "Win32Internal.h"
#include "win/processapi.h"

extern char** environ;

namespace {

const char kCommandLineVariable[] = "KV_COMMAND_LINE";
constexpr DWORD kStatusDllNotFound = 0xC0000135UL;

// The process handle; its thread handle names the same object, as both end together here.
class CProcessObject : public CWin32Object {
public:
  explicit CProcessObject(pid_t pid) : CWin32Object(Win32ObjectProcess), m_Pid(pid) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread*) const override { return m_Ended; }
  // Takes the dispatcher lock, so the caller must not hold it. STILL_ACTIVE is 259, which a normal
  // exit cannot produce, as WEXITSTATUS gives 0 to 255.
  DWORD ExitCode()
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    return m_Ended ? m_ExitCode : STILL_ACTIVE;
  }
  pid_t Pid() const { return m_Pid; }
  // The code is stored and the object signalled under one lock, so a thread woken by the end of
  // the process finds its exit code in place. Nothing resets m_Ended: the object stays signalled.
  void Ended(DWORD exitCode)
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    m_ExitCode = exitCode;
    m_Ended = true;
    CDispatcher::SignalObject(this);
  }

private:
  const pid_t m_Pid;
  bool m_Ended = false;
  DWORD m_ExitCode = STILL_ACTIVE;
};

// Splits off the program name; the rest keeps its leading space. "C:\My Tools\a.exe" /x in quotes
// gives C:\My Tools\a.exe and " /x", while the same text without quotes ends at C:\My. A quote
// that is never closed takes everything after it, and a line of spaces gives an empty token, which
// FindProgram refuses.
std::string FirstToken(const std::string& commandLine, std::string* rest)
{
  size_t at = 0;
  while (at < commandLine.size() && commandLine[at] == ' ') {
    at++;
  }
  std::string token;
  if (at < commandLine.size() && commandLine[at] == '"') {
    const size_t end = commandLine.find('"', at + 1);
    token = commandLine.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end == std::string::npos ? commandLine.size() : end + 1;
  } else {
    const size_t end = commandLine.find(' ', at);
    token = commandLine.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? commandLine.size() : end;
  }
  *rest = commandLine.substr(at);
  return token;
}

// A folder of that name does not count: only a regular file passes, and host then holds its path
// on the host system.
bool IsProgram(const std::string& windowsPath, std::string* host)
{
  std::string full;
  struct stat info;
  return DiskPath::Resolve(windowsPath, &full, host) && stat(host->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string FolderOfThisProgram()
{
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  // Without a complete path that has a drive letter the result is empty, and FindProgram skips
  // that folder.
  if (length == 0 || length >= sizeof(path) || path[1] != ':') {
    return std::string();
  }
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\'));
}

// The program a name stands for, searched as Windows searches a bare name: the caller's program folder, its
// current folder, the system folder, the Windows folder; a name with a folder in it is taken against the current
// folder only.
bool FindProgram(const std::string& name, std::string* host)
{
  if (name.empty()) {
    return false;
  }
  const std::string leaf = DiskPath::NameOf(name);
  // Only the last part of the name is checked for a dot, so my.dir\tool becomes my.dir\tool.exe,
  // while tool.com stays as it is.
  const std::string withExtension = leaf.find('.') == std::string::npos ? name + ".exe" : name;
  if (leaf.size() != name.size()) {
    return IsProgram(withExtension, host);
  }
  char current[MAX_PATH];
  GetCurrentDirectoryA(sizeof(current), current);
  for (const std::string& folder :
       {FolderOfThisProgram(), std::string(current), DiskPath::SystemFolder(), DiskPath::WindowsFolder()}) {
    if (!folder.empty() && IsProgram(folder + "\\" + withExtension, host)) {
      return true;
    }
  }
  return false;
}

// Waits for the program on a detached thread, which also reaps it so that no zombie remains. The
// thread owns one reference, taken by the caller beforehand and released after Ended, so the
// object outlives handles that are closed early.
void WatchProcess(CProcessObject* process)
{
  std::thread([process] {
    int status = 0;
    // A signal that interrupts the wait does not mean that the program ended, so the wait starts
    // again.
    while (waitpid(process->Pid(), &status, 0) < 0 && errno == EINTR) {
    }
    // A program that a signal ended reports it as Windows reports a crash.
    const DWORD code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 0xC0000005UL;
    process->Ended(code);
    process->Dereference();
  }).detach();
}

} // namespace

extern "C" {

LPSTR WINAPI GetCommandLineA(VOID)
{
  // Read once, on the first call; later changes of the variable are not seen. All callers share
  // this one writable buffer, and the pointer stays valid between calls.
  static std::string commandLine = [] {
    const char* given = getenv(kCommandLineVariable);
    return std::string(given != nullptr ? given : "");
  }();
  return commandLine.data();
}

// Checks the program, then the start folder, then the load-time DLLs, and only then spawns, so
// each failure gets its own error and leaves no process behind. WinExec and ShellExecuteA both
// start their programs through here.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL, DWORD, LPVOID, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
  if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpProcessInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string commandLine = lpCommandLine != nullptr ? lpCommandLine : lpApplicationName;
  std::string rest;
  const std::string program = lpApplicationName != nullptr ? lpApplicationName : FirstToken(commandLine, &rest);
  std::string host;
  // An application name is taken as it stands, with no search and no added .exe; only a name taken
  // from the command line goes through FindProgram.
  if (lpApplicationName != nullptr ? !IsProgram(program, &host) : !FindProgram(program, &host)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::string folder, folderHost;
  char current[MAX_PATH];
  GetCurrentDirectoryA(sizeof(current), current);
  if (!DiskPath::Resolve(lpCurrentDirectory != nullptr ? lpCurrentDirectory : current, &folder, &folderHost)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  struct stat info;
  // Checked before the spawn, whose own failure on a bad folder would be reported as a missing
  // file.
  if (stat(folderHost.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // The loader ends a program whose load-time DLL is missing before it runs, with STATUS_DLL_NOT_FOUND.
  const std::string missingDll = KvMissingLoadTimeDll(host);
  if (!missingDll.empty()) {
    Win32Internal::DebugOutput("process not started: " + Win32Internal::WindowsPathOf(host) + " | " + commandLine +
                               "\n");
    KvLogMissingLoadTimeDll(host, missingDll);
    // No process exists, so there is no watcher and no reference for one. The object has already
    // ended when its handles are made: the call succeeds, a wait returns at once, and the caller
    // learns of the failure from the exit code.
    auto* process = new CProcessObject(0);
    process->Ended(kStatusDllNotFound);
    process->Reference(); // the thread handle's
    lpProcessInformation->hProcess = CHandleTable::Insert(process);
    lpProcessInformation->hThread = CHandleTable::Insert(process);
    lpProcessInformation->dwProcessId = 0;
    lpProcessInformation->dwThreadId = 0;
    return TRUE;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    // The caller's own command line must not be passed on, as the child's getenv would find that
    // entry first. The 16 characters include the equals sign, so a longer name with the same
    // beginning is kept.
    if (strncmp(*entry, "KV_COMMAND_LINE=", 16) != 0) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(std::string(kCommandLineVariable) + "=" + commandLine);
  std::vector<char*> environmentPointers;
  // Pointers are taken only once the vector is complete, since growing it moves the strings and
  // would leave earlier pointers dangling.
  for (std::string& entry : environment) {
    environmentPointers.push_back(entry.data());
  }
  environmentPointers.push_back(nullptr);
  std::string argument0 = host;
  // Only the program's path goes into the argument array. The command line travels in the
  // variable, so its quotes and spaces arrive unchanged.
  char* arguments[] = {argument0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child only; the caller's current directory is untouched.
  posix_spawn_file_actions_addchdir_np(&actions, folderHost.c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, host.c_str(), &actions, nullptr, arguments, environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    SetLastError(error == ENOEXEC ? ERROR_BAD_FORMAT : error == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  Win32Internal::DebugOutput("process " + std::to_string(pid) + " started: " + Win32Internal::WindowsPathOf(host) +
                             " | " + commandLine + "\n");
  auto* process = new CProcessObject(pid);
  // Both extra references are taken before the watcher starts, because a short program may end,
  // and the watcher let go, before the handles are inserted. The object's first reference goes to
  // the process handle.
  process->Reference(); // the watcher's
  process->Reference(); // the thread handle's
  WatchProcess(process);
  lpProcessInformation->hProcess = CHandleTable::Insert(process);
  lpProcessInformation->hThread = CHandleTable::Insert(process);
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the main thread's ID equals the process ID.
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
  CObjectReference<CProcessObject> process(CHandleTable::Reference(hProcess, Win32ObjectProcess));
  if (!process || lpExitCode == nullptr) {
    // The error is set here only for a null output pointer; after a failed lookup it stays as the
    // lookup left it.
    if (process) {
      SetLastError(ERROR_INVALID_PARAMETER);
    }
    return FALSE;
  }
  *lpExitCode = process->ExitCode();
  return TRUE;
}

UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT)
{
  if (lpCmdLine == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // A copy, because CreateProcessA takes a writable command line.
  std::string commandLine = lpCmdLine;
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return GetLastError();
  }
  // Closing both handles does not end the program; the watcher's reference keeps the object until
  // it exits.
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // Above 31: the program was started.
  return 33;
}

HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd)
{
  if (lpFile == nullptr || (lpOperation != nullptr && strcmp(lpOperation, "open") != 0)) {
    return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(SE_ERR_FNF));
  }
  std::string host;
  if (!FindProgram(lpFile, &host)) {
    return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(SE_ERR_FNF));
  }
  // The quotes keep a file name with spaces together as the first token; the parameters follow
  // unchanged.
  std::string commandLine = std::string("\"") + lpFile + "\"";
  if (lpParameters != nullptr && lpParameters[0] != '\0') {
    commandLine += std::string(" ") + lpParameters;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.wShowWindow = static_cast<WORD>(nShowCmd);
  PROCESS_INFORMATION started = {};
  // The path already found is passed as the application name, so nothing is searched twice, while
  // the command line keeps the name the caller gave.
  if (!CreateProcessA(Win32Internal::WindowsPathOf(host).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, lpDirectory, &startup, &started)) {
    return reinterpret_cast<HINSTANCE>(
        static_cast<ULONG_PTR>(GetLastError() == ERROR_DIRECTORY ? SE_ERR_PNF : SE_ERR_FNF));
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // ShellExecute reports success by a value above 32.
  return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A variable that is really set wins, even when empty. The fallbacks below ignore case, unlike
  // getenv.
  const char* value = getenv(lpName);
  std::string text;
  if (value != nullptr) {
    text = value;
  } else if (strcasecmp(lpName, "ComSpec") == 0) {
    text = "C:\\Windows\\System32\\cmd.exe";
  } else if (strcasecmp(lpName, "windir") == 0 || strcasecmp(lpName, "SystemRoot") == 0) {
    text = DiskPath::WindowsFolder();
  } else {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return DiskPath::CopyOut(text, lpBuffer, nSize);
}

} // extern "C"
