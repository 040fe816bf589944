// A program of the PC that ends a setup run with a chosen restart, as Install and the Cleaner do.
#include <windows.h>

#include "SetupSystem.h"

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
  return static_cast<int>(SetRunOnceAndRestart(FALSE, TRUE));
}
