// The kernel's clock: interrupt time (100 ns since boot) from the real steady clock or from the manual clock.
#pragma once

#include <chrono>

#include <nt/ke.h>

ULONGLONG KiQueryInterruptTime();
LONGLONG KiQuerySystemTime();
bool KiManualClockActive();
// Interrupt time at which a wait or timer with this due time ends: negative is relative, positive absolute
// system time. With timers on ticks, the first tick at or after that.
ULONGLONG KiDueTimeToInterruptTime(LONGLONG DueTime);
// The first clock tick at or after an interrupt time when timers expire on ticks; the time itself otherwise.
ULONGLONG KiNextTick(ULONGLONG InterruptTime);
// Sets the manual clock; only the timer engine moves it, in due order.
void KiSetManualInterruptTime(ULONGLONG InterruptTime);
// The real steady-clock moment of an interrupt time, for timed waits on the real clock.
std::chrono::steady_clock::time_point KiInterruptTimeToSteady(ULONGLONG InterruptTime);
