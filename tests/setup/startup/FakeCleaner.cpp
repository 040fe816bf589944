// A Cleaner that does nothing: the launcher's tests read its start from the robot's process list.
#include <windows.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
  return 0;
}
