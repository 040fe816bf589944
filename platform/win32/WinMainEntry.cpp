// The entry of a Windows program: the host's main hands WinMain the instance, the command line without the program
// name and the show state, and the process ends with WinMain's result. A program whose load-time DLL is missing
// ends before, as the Windows loader ends it (a host parent sees the code's low byte).
#include <windows.h>
#include <win/kvrobot.h>
#include <win/kvsystem.h>

namespace {

constexpr int kStatusDllNotFound = static_cast<int>(0xC0000135UL);

} // namespace

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

int main()
{
  if (!KvLoadTimeDllsPresent()) {
    return kStatusDllNotFound;
  }
  KvRobotRegister();
  LPSTR commandLine = GetCommandLineA();
  // The program name is the first token, quoted or up to the first blank; the blanks after it go too.
  if (*commandLine == '"') {
    commandLine++;
    while (*commandLine != '\0' && *commandLine != '"') {
      commandLine++;
    }
    if (*commandLine == '"') {
      commandLine++;
    }
  } else {
    while (*commandLine != '\0' && *commandLine != ' ') {
      commandLine++;
    }
  }
  while (*commandLine == ' ') {
    commandLine++;
  }
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWNORMAL);
}
