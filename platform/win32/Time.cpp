// Time since boot, as GetTickCount and the performance counter answer it, and the C runtime's time of day; both
// follow the process clock.
#include <time.h>

#include <chrono>

#include "ProcessClock.h"

extern "C" {

// Milliseconds since the PC booted.
ULONGLONG WINAPI GetTickCount64(VOID)
{
  return CProcessClock::TickMilliseconds();
}

// 32 bits of milliseconds: wraps after 49.7 days, as callers that subtract stamps expect.
DWORD WINAPI GetTickCount(VOID)
{
  return static_cast<DWORD>(GetTickCount64());
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  lpPerformanceCount->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
  lpFrequency->QuadPart = 10000000;
  return TRUE;
}

// The C runtime's time, which the programs' logs and deadlines read; localtime and asctime work on its answer.
__attribute__((visibility("default"))) time_t time(time_t* result) noexcept
{
  const time_t now = static_cast<time_t>(CProcessClock::UnixSeconds());
  if (result != nullptr) {
    *result = now;
  }
  return now;
}

} // extern "C"
