// A stand-in for the crash-reporting library that the user-mode modules load at start when it lies beside them.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) ULONG WINAPI faultWatchCrashHandler(PVOID)
{
  return 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
  return TRUE;
}
