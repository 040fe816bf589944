// startup.exe: the launcher of the Cleaner.
#include <windows.h>

#include "Launcher.h"

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int)
{
  return RunLauncher(lpCmdLine);
}
