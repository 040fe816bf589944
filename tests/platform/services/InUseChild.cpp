// A program of the PC that runs until told: it says it runs by making C:\Temp\running, then waits (bounded) until
// C:\Temp\stop appears.
#include <windows.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
  HANDLE running = CreateFileA("C:\\Temp\\running", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (running == INVALID_HANDLE_VALUE) {
    return 1;
  }
  CloseHandle(running);
  for (int wait = 0; wait < 6000 && GetFileAttributesA("C:\\Temp\\stop") == INVALID_FILE_ATTRIBUTES; wait++) {
    Sleep(10);
  }
  return 0;
}
