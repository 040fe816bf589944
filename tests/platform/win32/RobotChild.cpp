// A program the robot holds: it asks a question in a box, sleeps a second and a half of its clock, and prints what
// it got: the answer, the time it slept and its time of day.
#include <stdio.h>
#include <time.h>

#include <windows.h>

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
  const int answer = MessageBoxA(nullptr, "Go on?", "Robot child", MB_YESNO | MB_ICONQUESTION);
  const ULONGLONG start = GetTickCount64();
  Sleep(1500);
  printf("answer %d slept %llu time %lld\n", answer, static_cast<unsigned long long>(GetTickCount64() - start),
         static_cast<long long>(time(nullptr)));
  fflush(stdout);
  return 0;
}
