// Threads and multimedia timers.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Checks that threads report their end, exit code and suspension through their handles, and that
// multimedia timers fire and stop as asked. Each timer test that expects callbacks passes a
// TIMER_PROBE as the user value; CountTimer records the call in it and then sets its event, on
// which the test waits. The probe lives on the test's stack, so its timer must have ended before
// the test returns. What happens to timers at process exit is checked in a separate program.
DWORD WINAPI ReturnParameter(LPVOID parameter)
{
  return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter));
}

// ExitThread does not return, so the exit code comes from its argument and no return statement
// follows.
DWORD WINAPI LeaveByExitThread(LPVOID)
{
  ExitThread(42);
}

TEST(ThreadTest, HandleIsSignalledAtTheEndAndKeepsTheExitCode)
{
  struct {
    LPTHREAD_START_ROUTINE Routine;
    DWORD ExitCode;
  } cases[] = {{ReturnParameter, 7}, {LeaveByExitThread, 42}};
  for (const auto& c : cases) {
    DWORD threadId = 0;
    // Both routines get 7; the first returns it as its exit code, the second ignores it and ends
    // with 42.
    HANDLE thread = CreateThread(nullptr, 0, c.Routine, reinterpret_cast<LPVOID>(7), 0, &threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(threadId, 0u);
    EXPECT_NE(threadId, GetCurrentThreadId());
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, c.ExitCode);
    CloseHandle(thread);
  }
}

DWORD WINAPI WaitForEvent(LPVOID parameter)
{
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  return 0;
}

TEST(ThreadTest, SuspendedThreadRunsOnlyAfterResume)
{
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 64 * 1024, WaitForEvent, go, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD exitCode = 0;
  GetExitCodeThread(thread, &exitCode);
  EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
  // Answers the suspend count before the call: 1 means the thread was suspended once and now runs.
  EXPECT_EQ(ResumeThread(thread), 1u);
  // If the thread is not waiting yet, the event stays set until it does.
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(go);
}

// Calls and Id are atomic because the callback writes them while the test may read them. Fired and
// KillInside are set before the timer starts.
struct TIMER_PROBE {
  std::atomic<int> Calls{0};
  std::atomic<UINT> Id{0};
  HANDLE Fired = nullptr;
  bool KillInside = false;
};

VOID CALLBACK CountTimer(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
  auto* probe = reinterpret_cast<TIMER_PROBE*>(user);
  probe->Id = id;
  probe->Calls++;
  if (probe->KillInside) {
    // The kill must not wait for the running callback to end, since that callback is this very
    // call.
    timeKillEvent(id);
  }
  // Comes last, so a test woken by it finds Id and Calls already updated.
  SetEvent(probe->Fired);
}

TEST(TimerTest, OneShotFiresOnceAfterItsDelay)
{
  TIMER_PROBE probe;
  probe.Fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  const DWORD start = GetTickCount();
  const MMRESULT id = timeSetEvent(50, 1, CountTimer, reinterpret_cast<DWORD_PTR>(&probe), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(probe.Fired, 5000), WAIT_OBJECT_0);
  EXPECT_GE(GetTickCount() - start, 49u);
  EXPECT_EQ(probe.Id, id);
  // More than twice the delay of 50 ms, so a timer that repeated would show a second call.
  Sleep(120);
  EXPECT_EQ(probe.Calls, 1);
  // A one-shot timer that fired is gone.
  EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  // The one period begun above is already ended, so a second end is refused.
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
  CloseHandle(probe.Fired);
}

TEST(TimerTest, PeriodicFiresUntilKilled)
{
  TIMER_PROBE probe;
  probe.Fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const MMRESULT id = timeSetEvent(10, 5, CountTimer, reinterpret_cast<DWORD_PTR>(&probe), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // Counts calls rather than wake-ups, because an auto-reset event set twice before the wait wakes
  // it only once.
  while (probe.Calls < 3) {
    ASSERT_EQ(WaitForSingleObject(probe.Fired, 5000), WAIT_OBJECT_0);
  }
  // Once the kill returns no callback runs any more, so the probe may go.
  EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(TIMERR_NOERROR));
  // Read after the kill; the sleep then spans five periods of 10 ms in which the count must not
  // move.
  const int calls = probe.Calls;
  Sleep(50);
  EXPECT_EQ(probe.Calls, calls);
  CloseHandle(probe.Fired);
}

TEST(TimerTest, CallbackMayKillItsOwnTimer)
{
  TIMER_PROBE probe;
  probe.KillInside = true;
  probe.Fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(timeSetEvent(5, 1, CountTimer, reinterpret_cast<DWORD_PTR>(&probe), TIME_PERIODIC), 0u);
  ASSERT_EQ(WaitForSingleObject(probe.Fired, 5000), WAIT_OBJECT_0);
  // Room for several more periods of 5 ms, so a timer that outlived its own kill would raise the
  // count above 1.
  Sleep(40);
  EXPECT_EQ(probe.Calls, 1);
  CloseHandle(probe.Fired);
}

TEST(TimerTest, NoCallbackRunsOnceTheProcessExitDestroysObjects)
{
  const pid_t pid = fork();
  if (pid == 0) {
    // On success this replaces the child and does not return. If it fails, _exit ends the child
    // without running the exit handlers copied from the parent, and 127 fails the last check.
    execl(KV_EXIT_TIMER_PATH, KV_EXIT_TIMER_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal, as after a crash, fails here, before its exit code is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TimerTest, BadRequestsGetNoTimer)
{
  TIMER_PROBE probe;
  // No delay, no callback, an id of zero and a period of zero are each refused; a refused timer
  // answers id 0.
  EXPECT_EQ(timeSetEvent(0, 1, CountTimer, reinterpret_cast<DWORD_PTR>(&probe), TIME_ONESHOT), 0u);
  EXPECT_EQ(timeSetEvent(10, 1, nullptr, 0, TIME_ONESHOT), 0u);
  EXPECT_EQ(timeKillEvent(0), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

} // namespace
