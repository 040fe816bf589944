/*
 * Supplies the kernel's interrupt time, system time, tick count and performance counter, all in or
 * derived from 100 ns units. Interrupt time is the base: it comes from the steady clock or, in
 * manual mode, from a value set by the caller, and each query picks the source by the ManualClock
 * flag. Timer due times are turned into interrupt times here and, when tick timers are on, rounded
 * up to a clock tick. The state is a handful of atomics, so queries take no lock.
 */
#include "ke_clock.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "ke_control.h"
#include "ke_timer.h"

namespace {

// System time at interrupt time zero under the manual clock: 2026-01-01 00:00:00 UTC.
constexpr LONGLONG ManualBootSystemTime = 134116992000000000LL;
constexpr LONGLONG UnixEpochSystemTime = 116444736000000000LL;

std::atomic<bool> ManualClock{false};
std::atomic<ULONGLONG> ManualInterruptTime{0};
// In 100 ns units: 156250 is 15.625 ms, or 64 ticks a second.
std::atomic<ULONG> TimeIncrement{156250};
// Read from the environment once, at static initialization; only the exact value "1" turns it on.
// KiUseTickTimers can change it later.
std::atomic<bool> TickTimers{[] {
  const char* Value = getenv("KV_CLOCK_TICKS");
  return Value != NULL && strcmp(Value, "1") == 0;
}()};

std::chrono::steady_clock::time_point BootTime()
{
  // Interrupt time zero is the first call of this function, not the start of the machine; the
  // static is initialized once even if threads race to it.
  static const std::chrono::steady_clock::time_point Boot = std::chrono::steady_clock::now();
  return Boot;
}

} // namespace

ULONGLONG KiQueryInterruptTime()
{
  if (ManualClock.load(std::memory_order_acquire)) {
    return ManualInterruptTime.load(std::memory_order_acquire);
  }
  auto Elapsed = std::chrono::steady_clock::now() - BootTime();
  return (ULONGLONG)std::chrono::duration_cast<std::chrono::nanoseconds>(Elapsed).count() / 100;
}

LONGLONG KiQuerySystemTime()
{
  if (ManualClock.load(std::memory_order_acquire)) {
    return ManualBootSystemTime + (LONGLONG)ManualInterruptTime.load(std::memory_order_acquire);
  }
  auto SinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return UnixEpochSystemTime + std::chrono::duration_cast<std::chrono::nanoseconds>(SinceEpoch).count() / 100;
}

std::chrono::steady_clock::time_point KiInterruptTimeToSteady(ULONGLONG InterruptTime)
{
  return BootTime() + std::chrono::nanoseconds(InterruptTime * 100);
}

bool KiManualClockActive()
{
  return ManualClock.load(std::memory_order_acquire);
}

ULONGLONG KiDueTimeToInterruptTime(LONGLONG DueTime)
{
  ULONGLONG Now = KiQueryInterruptTime();
  if (!TickTimers.load(std::memory_order_relaxed)) {
    if (DueTime < 0) {
      return Now + (ULONGLONG)(-DueTime);
    }
    LONGLONG FromNow = DueTime - KiQuerySystemTime();
    // An absolute time already past is due now, never earlier than Now.
    return FromNow > 0 ? Now + (ULONGLONG)FromNow : Now;
  }
  // The clock interrupt is the only moment anything expires, and a relative time counts from the last one.
  ULONGLONG Increment = TimeIncrement.load();
  ULONGLONG Due;
  if (DueTime < 0) {
    // With an increment of 156250, Now 400000 and DueTime -100000, the last tick is 312500, Due is
    // 412500 and KiNextTick gives 468750. Counting from Now instead would give 500000 and expire a
    // tick later, at 625000.
    Due = Now - Now % Increment + (ULONGLONG)(-DueTime);
  } else {
    LONGLONG FromNow = DueTime - KiQuerySystemTime();
    Due = FromNow > 0 ? Now + (ULONGLONG)FromNow : Now;
  }
  return KiNextTick(Due);
}

ULONGLONG KiNextTick(ULONGLONG InterruptTime)
{
  if (!TickTimers.load(std::memory_order_relaxed)) {
    return InterruptTime;
  }
  ULONGLONG Increment = TimeIncrement.load();
  // Rounds up, but a time already on a tick stays: 468750 is kept, 468751 becomes 625000.
  return (InterruptTime + Increment - 1) / Increment * Increment;
}

void KiSetManualInterruptTime(ULONGLONG InterruptTime)
{
  ManualInterruptTime.store(InterruptTime, std::memory_order_release);
}

void KiUseManualClock(ULONGLONG InterruptTime)
{
  ManualInterruptTime.store(InterruptTime, std::memory_order_release);
  // The time is stored before the flag, so a reader that sees the manual clock on also sees this
  // start value and not an older one. KiClockModeChanged comes last, when the new mode is already
  // in force.
  ManualClock.store(true, std::memory_order_release);
  KiClockModeChanged();
}

void KiUseRealClock()
{
  ManualClock.store(false, std::memory_order_release);
  KiClockModeChanged();
}

bool KiIsManualClock()
{
  return KiManualClockActive();
}

void KiUseTickTimers(bool On)
{
  TickTimers.store(On);
}

void KiSetTimeIncrement(ULONG Increment)
{
  // The increment is a divisor in KiNextTick and KeQueryTickCount, so zero is raised to 1.
  TimeIncrement.store(Increment != 0 ? Increment : 1);
}

extern "C" {

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
  CurrentTime->QuadPart = KiQuerySystemTime();
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
  return KiQueryInterruptTime();
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount)
{
  // Ticks are not counted but derived, so a new increment rescales the whole count: interrupt time
  // 3125000 is 20 ticks at 156250 but 312 at 10000.
  TickCount->QuadPart = (LONGLONG)(KiQueryInterruptTime() / TimeIncrement.load());
}

ULONG NTAPI KeQueryTimeIncrement(VOID)
{
  return TimeIncrement.load();
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
  if (PerformanceFrequency != NULL) {
    // 10 MHz matches the 100 ns unit of interrupt time, which is returned unscaled as the counter;
    // under the manual clock it therefore stands still between settings.
    PerformanceFrequency->QuadPart = 10000000;
  }
  LARGE_INTEGER Counter;
  Counter.QuadPart = (LONGLONG)KiQueryInterruptTime();
  return Counter;
}

} // extern "C"

extern "C" VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
  // Busy, as on Windows, and on the real clock even when the manual one runs: it paces hardware, not logic.
  auto End = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
  while (std::chrono::steady_clock::now() < End) {
  }
}
