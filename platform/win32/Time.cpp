// Time since boot, as GetTickCount and the performance counter answer it.
#include <time.h>

#include <stdio.h>

#include <mutex>

#include "../gate/GateProtocol.h"
#include "Win32Internal.h"

namespace {

// The PC's boot, from its machine folder; the host's boot for a process of no PC.
ULONGLONG BootNanoseconds()
{
  static ULONGLONG boot = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string machine = Win32Internal::MachineFolder();
    if (machine.empty()) {
      return;
    }
    if (FILE* file = fopen((machine + "/" + KV_GATE_BOOT_FILE_NAME).c_str(), "r")) {
      unsigned long long value = 0;
      if (fscanf(file, "%llu", &value) == 1) {
        boot = value;
      }
      fclose(file);
    }
  });
  return boot;
}

ULONGLONG MonotonicNanoseconds()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(now.tv_nsec);
}

} // namespace

extern "C" {

// Milliseconds since the PC booted.
ULONGLONG WINAPI GetTickCount64(VOID)
{
  const ULONGLONG now = MonotonicNanoseconds();
  const ULONGLONG boot = BootNanoseconds();
  return (now > boot ? now - boot : 0) / 1000000ULL;
}

// 32 bits of milliseconds: wraps after 49.7 days, as callers that subtract stamps expect.
DWORD WINAPI GetTickCount(VOID)
{
  return static_cast<DWORD>(GetTickCount64());
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicNanoseconds() / 100ULL);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
  lpFrequency->QuadPart = 10000000;
  return TRUE;
}

} // extern "C"
