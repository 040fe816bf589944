// runonce -r: every value of HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce, in both registry views, is
// deleted and its command run, in the key's order, each waited for; the boot does the same.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace {

const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// A command that does not end within a minute is left running.
constexpr DWORD kCommandWaitMilliseconds = 60000;

// Runs and deletes the values of one registry view's RunOnce key.
void RunView(REGSAM view)
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> commands;
  for (DWORD index = 0;; index++) {
    char name[256];
    char data[1024] = {};
    DWORD nameLength = sizeof(name), dataLength = sizeof(data) - 1, type = 0;
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataLength) !=
        ERROR_SUCCESS) {
      break;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      commands.emplace_back(name, data);
    }
  }
  for (auto& [name, command] : commands) {
    RegDeleteValueA(key, name.c_str());
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
      WaitForSingleObject(started.hProcess, kCommandWaitMilliseconds);
      CloseHandle(started.hThread);
      CloseHandle(started.hProcess);
    } else {
      OutputDebugStringA(("runonce: cannot start " + command + "\n").c_str());
    }
  }
  RegCloseKey(key);
}

} // namespace

// The 64-bit view first, then what 32-bit programs wrote into theirs.
extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  if (strcmp(commandLine, "-r") != 0) {
    return 1;
  }
  RunView(KEY_WOW64_64KEY);
  RunView(KEY_WOW64_32KEY);
  return 0;
}
