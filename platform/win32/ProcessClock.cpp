// The process clock and the count of threads that run. A thread counts as running from its start (or its first
// Win32 call) until it ends, except while it is blocked in a wait of the dispatcher, a message wait or a sleep.
#include "ProcessClock.h"

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "../gate/GateProtocol.h"
#include "GateClient.h"
#include "Win32Internal.h"
#include "Win32Thread.h"

namespace {

// Answers time queries from host clocks until StartVirtual, then from a stored tick that only
// AdvanceTo moves. Block puts a thread in the blocked set and lowers the running count; Wake, a
// time-out or the thread's end undoes both through Unblock. A driver of the virtual clock loops
// through WaitIdle, NextDeadline and AdvanceTo. The dispatcher lock guards the set and the
// threads' fields, while the atomics let the time queries run without it.
std::atomic<bool> g_Virtual{false};
std::atomic<ULONGLONG> g_Tick{0};
std::atomic<ULONGLONG> g_StartTick{0};
std::atomic<LONGLONG> g_StartUnixSeconds{0};

// Counted threads that are not blocked.
std::atomic<LONG> g_Running{0};

thread_local bool t_Excluded = false;

// With the dispatcher lock held.
std::set<CWin32Thread*>& BlockedThreads()
{
  // Never deleted, so threads still running while the process's statics are destroyed can go on
  // using it.
  static auto* blocked = new std::set<CWin32Thread*>();
  return *blocked;
}

std::condition_variable& IdleChanged()
{
  static auto* changed = new std::condition_variable();
  return *changed;
}

// The PC's boot, from its machine folder; the host's boot for a process of no PC.
ULONGLONG BootNanoseconds()
{
  // Stays 0 when there is no machine folder or the file can't be read, so ticks then count from
  // the host's own boot.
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

ULONGLONG HostNanoseconds(clockid_t clock)
{
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(now.tv_nsec);
}

// A deadline equal to the current time has passed, so a wait of 0 milliseconds ends without
// blocking.
bool Passed(const CLOCK_DEADLINE& deadline)
{
  if (deadline.Infinite) {
    return false;
  }
  return deadline.Virtual ? g_Tick.load() >= deadline.Tick : std::chrono::steady_clock::now() >= deadline.Real;
}

// The thread runs again: it leaves the blocked set and counts.
void Unblock(CWin32Thread* thread)
{
  // Makes a second call harmless: a thread that was already woken isn't added to the running count
  // twice.
  if (!thread->m_Blocked) {
    return;
  }
  thread->m_Blocked = false;
  BlockedThreads().erase(thread);
  if (thread->m_Counted) {
    g_Running.fetch_add(1);
  }
}

bool IsIdle()
{
  return g_Running.load() <= 0 && CGateClient::Instance().RequestsInFlight() == 0;
}

} // namespace

ULONGLONG CProcessClock::TickMilliseconds()
{
  if (g_Virtual.load()) {
    return g_Tick.load();
  }
  const ULONGLONG now = HostNanoseconds(CLOCK_MONOTONIC);
  const ULONGLONG boot = BootNanoseconds();
  // The comparison keeps the unsigned subtraction from wrapping when the boot value lies ahead of
  // the clock. With now at 5,000,000,000 and boot at 2,000,000,000 the result is 3000.
  return (now > boot ? now - boot : 0) / 1000000ULL;
}

LONGLONG CProcessClock::UnixSeconds()
{
  if (g_Virtual.load()) {
    // Whole virtual seconds since the start are added: start tick 1000, start time 50 and tick
    // 3500 give 50 + 2500 / 1000 = 52.
    return g_StartUnixSeconds.load() + static_cast<LONGLONG>((g_Tick.load() - g_StartTick.load()) / 1000ULL);
  }
  return static_cast<LONGLONG>(HostNanoseconds(CLOCK_REALTIME) / 1000000000ULL);
}

CLOCK_DEADLINE CProcessClock::DeadlineAfter(DWORD milliseconds)
{
  CLOCK_DEADLINE deadline;
  if (milliseconds == INFINITE) {
    return deadline;
  }
  deadline.Infinite = false;
  deadline.Virtual = g_Virtual.load();
  if (deadline.Virtual) {
    deadline.Tick = g_Tick.load() + milliseconds;
  } else {
    deadline.Real = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  }
  return deadline;
}

bool CProcessClock::Block(std::unique_lock<std::mutex>& lock, CWin32Thread* thread, const CLOCK_DEADLINE& deadline)
{
  if (Passed(deadline)) {
    return false;
  }
  thread->m_Blocked = true;
  thread->m_Deadline = deadline;
  BlockedThreads().insert(thread);
  // fetch_sub returns the old value, so 1 means this was the last running thread and WaitIdle has
  // to look again. Uncounted threads enter the set too, but leave the count alone.
  if (thread->m_Counted && g_Running.fetch_sub(1) == 1) {
    IdleChanged().notify_all();
  }
  // m_Blocked, not the notification, decides when the wait is over, so spurious wake-ups just wait
  // again.
  while (thread->m_Blocked) {
    if (deadline.Infinite || deadline.Virtual) {
      // A virtual deadline gets no host time-out; the thread sleeps here until AdvanceTo or
      // another caller wakes it.
      thread->m_WaitCondition.wait(lock);
    } else if (thread->m_WaitCondition.wait_until(lock, deadline.Real) == std::cv_status::timeout) {
      Unblock(thread);
      return false;
    }
  }
  return !Passed(deadline);
}

void CProcessClock::Wake(CWin32Thread* thread)
{
  Unblock(thread);
  thread->m_WaitCondition.notify_all();
}

void CProcessClock::ThreadStarted(CWin32Thread* thread)
{
  thread->m_Counted = true;
  g_Running.fetch_add(1);
}

void CProcessClock::ThreadEnded(CWin32Thread* thread)
{
  // Comes before the subtraction because a blocked thread has already left the count. Unblock adds
  // it back, so it is taken off once, not twice.
  Unblock(thread);
  if (thread->m_Counted) {
    thread->m_Counted = false;
    g_Running.fetch_sub(1);
    IdleChanged().notify_all();
  }
}

void CProcessClock::ExcludeCallingThread()
{
  t_Excluded = true;
  CWin32Thread* thread = CWin32Thread::Current();
  // Takes the dispatcher lock itself, so the caller must not already hold it.
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  if (thread->m_Counted) {
    thread->m_Counted = false;
    if (!thread->m_Blocked) {
      g_Running.fetch_sub(1);
      IdleChanged().notify_all();
    }
  }
}

bool CProcessClock::CallingThreadIsExcluded()
{
  return t_Excluded;
}

void CProcessClock::StartVirtual(ULONGLONG tick, LONGLONG unixSeconds)
{
  // g_Virtual is set last, so a reader that sees it true also finds the start values and the tick
  // in place.
  g_StartTick.store(tick);
  g_StartUnixSeconds.store(unixSeconds);
  g_Tick.store(tick);
  g_Virtual.store(true);
}

bool CProcessClock::IsVirtual()
{
  return g_Virtual.load();
}

bool CProcessClock::WaitIdle(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds)
{
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
  while (!IsIdle()) {
    // The wait releases the dispatcher lock, which other threads need in order to block. The bound
    // is host time even under the virtual clock.
    if (IdleChanged().wait_until(lock, bound) == std::cv_status::timeout) {
      return IsIdle();
    }
  }
  return true;
}

bool CProcessClock::NextDeadline(ULONGLONG* tick)
{
  bool found = false;
  for (const CWin32Thread* thread : BlockedThreads()) {
    const CLOCK_DEADLINE& deadline = thread->m_Deadline;
    // *tick is read only after a first match has written it, so the caller needn't initialise it,
    // and it stays untouched when the result is false.
    if (!deadline.Infinite && deadline.Virtual && (!found || deadline.Tick < *tick)) {
      *tick = deadline.Tick;
      found = true;
    }
  }
  return found;
}

void CProcessClock::AdvanceTo(ULONGLONG tick)
{
  if (tick > g_Tick.load()) {
    g_Tick.store(tick);
  }
  // Due threads are collected first because Wake erases from the set being walked, which would
  // invalidate the loop's iterator. With deadlines 100 and 150, advancing to 120 wakes only the
  // first.
  std::vector<CWin32Thread*> due;
  for (CWin32Thread* thread : BlockedThreads()) {
    if (Passed(thread->m_Deadline)) {
      due.push_back(thread);
    }
  }
  for (CWin32Thread* thread : due) {
    Wake(thread);
  }
}

void CProcessClock::NotifyChange()
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  IdleChanged().notify_all();
}
