// A class installer for the device installer's tests. It answers every request with what KV_CLASS_INSTALLER_ANSWER
// says ("default": ERROR_DI_DO_DEFAULT, "done": NO_ERROR, else that number) and notes the last DIF code in
// KV_CLASS_INSTALLER_LAST, both in the calling process's environment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

extern "C" __attribute__((visibility("default"))) DWORD CALLBACK TestClassInstaller(DI_FUNCTION function, HDEVINFO,
                                                                                    PSP_DEVINFO_DATA)
{
  char last[16];
  snprintf(last, sizeof(last), "%u", function);
  setenv("KV_CLASS_INSTALLER_LAST", last, 1);
  const char* answer = getenv("KV_CLASS_INSTALLER_ANSWER");
  if (answer == nullptr || strcmp(answer, "default") == 0) {
    return ERROR_DI_DO_DEFAULT;
  }
  return strcmp(answer, "done") == 0 ? NO_ERROR : static_cast<DWORD>(strtoul(answer, nullptr, 0));
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
  return TRUE;
}
