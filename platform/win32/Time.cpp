// Time since boot, as GetTickCount and the performance counter answer it.
#include <time.h>

#include <windows.h>

namespace {

ULONGLONG MonotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(now.tv_nsec);
}

}  // namespace

extern "C" {

ULONGLONG WINAPI GetTickCount64(VOID) { return MonotonicNanoseconds() / 1000000ULL; }

// 32 bits of milliseconds: wraps after 49.7 days, as callers that subtract stamps expect.
DWORD WINAPI GetTickCount(VOID) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicNanoseconds() / 100ULL);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  lpFrequency->QuadPart = 10000000;
  return TRUE;
}

}  // extern "C"
