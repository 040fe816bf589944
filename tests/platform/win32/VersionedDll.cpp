// A DLL that carries a version resource and data resources in two languages, for the resource readers' tests.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) LONG WINAPI VersionedDllAnswer(VOID)
{
  return 4;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
  return TRUE;
}
