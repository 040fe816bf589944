// A program of the PC that ends a setup run as Install and the Cleaner do: with a chosen restart, or ("deleteself")
// by deleting itself as kvcapiremove.exe does.
#include <string.h>

#include <windows.h>

#include "SetupSystem.h"

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  if (strcmp(commandLine, "deleteself") == 0) {
    return DeleteSelf() == 1 ? 0 : 1;
  }
  return static_cast<int>(SetRunOnceAndRestart(FALSE, TRUE));
}
