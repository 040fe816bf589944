// grpconv -o: the program groups of old Windows versions have nothing to convert on the PC.
#include <string.h>

#include <windows.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  return strcmp(commandLine, "-o") == 0 ? 0 : 1;
}
