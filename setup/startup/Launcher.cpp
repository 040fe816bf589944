/*
 * The run is a straight chain: the Windows check picks the build, the module's own path gives the
 * folder, the command line gives the language, and together they form the command text and current
 * folder of the process that is started. A step that fails before the start ends the run without a
 * message, and so does a failed start, because the exit code carries no error.
 */
#include "Launcher.h"

#include <stdio.h>
#include <string.h>

#include "SetupLanguage.h"

namespace {

typedef VOID(WINAPI* GET_NATIVE_SYSTEM_INFO)(LPSYSTEM_INFO);

} // namespace

BOOL IsNative64BitWindows(BOOL* is64)
{
  OSVERSIONINFOEXA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  // A system that refuses the extended size gets a second call with the plain size. The plain
  // structure is the leading part of the extended one, so the platform and version read below are
  // filled either way.
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) {
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) {
      return 0;
    }
  }
  SYSTEM_INFO system = {};
  // Older Windows lacks GetNativeSystemInfo; there the plain answer is the native one.
  const auto native = reinterpret_cast<GET_NATIVE_SYSTEM_INFO>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32"), "GetNativeSystemInfo")));
  if (native != nullptr) {
    native(&system);
  } else {
    GetSystemInfo(&system);
  }
  *is64 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion > 5 &&
          system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  return 1;
}

bool BuildCleanerCommand(LPCSTR folder, BOOL is64, LANGID language, LPSTR command, size_t commandSize,
                         LPSTR currentFolder, size_t currentFolderSize)
{
  const char* build = is64 ? "amd64" : "x86";
  // snprintf returns the length the whole text needs, so a result equal to the buffer size already
  // means that the text was cut.
  const int commandLength =
      snprintf(command, commandSize, "\"%s\\%s\\Cleaner.exe\" 0x0%x", folder, build, static_cast<unsigned>(language));
  const int folderLength = snprintf(currentFolder, currentFolderSize, "%s\\%s", folder, build);
  return commandLength > 0 && static_cast<size_t>(commandLength) < commandSize && folderLength > 0 &&
         static_cast<size_t>(folderLength) < currentFolderSize;
}

DWORD StartProcessAndWait(LPCSTR currentFolder, LPSTR commandLine)
{
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // With no application name Windows takes the program from the start of the command line, so a
  // folder with spaces works only because the path is quoted.
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, currentFolder, &startup, &process)) {
    return GetLastError();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return 0;
}

int RunLauncher(LPCSTR commandLine)
{
  BOOL is64 = FALSE;
  if (!IsNative64BitWindows(&is64)) {
    return 0;
  }
  char folder[MAX_PATH];
  // A path that does not fit gives a length equal to the buffer size, hence the strict comparison
  // below.
  const DWORD length = GetModuleFileNameA(nullptr, folder, sizeof(folder));
  char* last = length > 0 && length < sizeof(folder) ? strrchr(folder, '\\') : nullptr;
  if (last == nullptr) {
    return 0;
  }
  *last = '\0';
  const LANGID language = GetLanguageFromCmdLine(commandLine, LANGUAGE_CODES::WithoutCzech);
  char command[MAX_PATH];
  char currentFolder[MAX_PATH];
  // A folder too deep for the command text starts nothing, rather than a cut path that names another program.
  if (!BuildCleanerCommand(folder, is64, language, command, sizeof(command), currentFolder, sizeof(currentFolder))) {
    return 0;
  }
  StartProcessAndWait(currentFolder, command);
  return 0;
}
