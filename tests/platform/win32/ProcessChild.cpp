// A program of the PC for the process tests: writes its command line and current folder to the file its first
// argument names, then ends with the number its second argument gives.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  char out[MAX_PATH] = {};
  int code = 0;
  sscanf(commandLine, "%259s %d", out, &code);
  char current[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof(current), current);
  HANDLE file = CreateFileA(out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 99;
  }
  char text[1024];
  const int length = snprintf(text, sizeof(text), "%s\n%s\n%s\n", GetCommandLineA(), commandLine, current);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
  return code;
}
