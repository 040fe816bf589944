// kvusb.sys as its version 3.9 left it, as far as Install looks at it: a module with that version resource.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
  return TRUE;
}
