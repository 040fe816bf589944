// The process's clock and whether the process is idle. Normally the clock is the host's monotonic time since the
// PC's boot; under the robot it is virtual: it moves only when the robot advances it, so that sleeps, wait
// time-outs, tick counts and the time of day of a process are the same on every run. Every thread of the process
// that waits does so through Block, which is what lets the robot tell that all of them wait.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <windows.h>

class CWin32Thread;

// When a wait ends by itself: never, at a host time (real clock) or at a tick of the virtual clock.
struct CLOCK_DEADLINE {
  bool Infinite = true;
  bool Virtual = false;
  std::chrono::steady_clock::time_point Real;
  ULONGLONG Tick = 0;
};

class CProcessClock {
public:
  // Without the dispatcher lock.
  static ULONGLONG TickMilliseconds();
  // Seconds since 1970 (UTC), the C library's time.
  static LONGLONG UnixSeconds();

  // The rest with the dispatcher lock held.
  static CLOCK_DEADLINE DeadlineAfter(DWORD milliseconds);
  // Blocks the thread until Wake or the deadline; false when it ended by the deadline.
  static bool Block(std::unique_lock<std::mutex>& lock, CWin32Thread* thread, const CLOCK_DEADLINE& deadline);
  // Ends the thread's Block, if it is in one, and counts it as running again at once, so that the process is
  // never seen idle between a signal and the wake-up.
  static void Wake(CWin32Thread* thread);
  // A thread the process counts from now on (made by CreateThread, or a foreign thread on its first Win32 call).
  static void ThreadStarted(CWin32Thread* thread);
  static void ThreadEnded(CWin32Thread* thread);
  // The calling thread is the robot's: it is never counted, whatever it waits for.
  static void ExcludeCallingThread();
  static bool CallingThreadIsExcluded();

  // The robot's side.
  static void StartVirtual(ULONGLONG tick, LONGLONG unixSeconds);
  static bool IsVirtual();
  // True once every counted thread waits and no request to the PC is in flight, within realMilliseconds.
  static bool WaitIdle(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds);
  // The earliest deadline of a waiting thread; false when none waits with one.
  static bool NextDeadline(ULONGLONG* tick);
  // Moves the virtual clock to tick (never back) and wakes the threads whose deadline it reached.
  static void AdvanceTo(ULONGLONG tick);
  // Re-examines idleness after something outside the dispatcher changed (a request to the PC ended).
  static void NotifyChange();
};
