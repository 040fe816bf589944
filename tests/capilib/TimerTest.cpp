// The multimedia timer object: one-shot and periodic expiry, start while running, stop.
#include <atomic>

#include <gtest/gtest.h>

#include <COSTimer.h>

namespace {

// Starts timers whose callback, Count, records each expiry in a TIMER_PROBE and sets its event.
// The tests wait for that event, at most ten seconds, and then read what was recorded. The probe
// is declared before the timer, so the timer is destroyed first, while the event is still open.
constexpr DWORD kBoundMs = 10000;

struct TIMER_PROBE {
  // Auto-reset: a successful wait takes the signal with it, so the next wait needs another expiry.
  // Expiries that no wait has taken yet merge into one signal.
  HANDLE Expired = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> Calls{0};
  COSTimer* Seen = nullptr;
  void* Owner = nullptr;
  ~TIMER_PROBE() { CloseHandle(Expired); }
};

void Count(void* owner, COSTimer* timer, void* argument)
{
  auto* probe = static_cast<TIMER_PROBE*>(argument);
  probe->Owner = owner;
  probe->Seen = timer;
  probe->Calls++;
  // Signalled last, so that a test woken by it finds the fields above already written.
  SetEvent(probe->Expired);
}

TEST(TimerTest, OneShotCallsOnceThenAcceptsANewStart)
{
  TIMER_PROBE probe;
  int owner = 0;
  COSTimer timer;
  ASSERT_EQ(timer.startWithCallback(&owner, Count, &probe, 100, 0), 1u);
  ASSERT_EQ(WaitForSingleObject(probe.Expired, kBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(probe.Calls.load(), 1);
  EXPECT_EQ(probe.Seen, &timer);
  EXPECT_EQ(probe.Owner, &owner);
  // The id must already be 0 when the callback signals, as the test waits for nothing more.
  EXPECT_EQ(timer.getTimerId(), 0u);
  ASSERT_EQ(timer.start(20, 0), 1u);
  ASSERT_EQ(WaitForSingleObject(probe.Expired, kBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(probe.Calls.load(), 2);
  timer.stop();
  EXPECT_EQ(probe.Calls.load(), 2);
}

TEST(TimerTest, PeriodicRunsUntilStoppedAndStartWhileRunningKeepsIt)
{
  TIMER_PROBE probe;
  COSTimer timer;
  ASSERT_EQ(timer.startWithCallback(nullptr, Count, &probe, 5, 1), 1u);
  const UINT id = timer.getTimerId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(timer.start(1000, 0), 0u);
  EXPECT_EQ(timer.getTimerId(), id);
  for (int expiry = 0; expiry < 3; expiry++) {
    ASSERT_EQ(WaitForSingleObject(probe.Expired, kBoundMs), WAIT_OBJECT_0);
  }
  timer.stop();
  EXPECT_EQ(timer.getTimerId(), 0u);
  // Once stop has returned no callback runs any more.
  const int calls = probe.Calls.load();
  EXPECT_GE(calls, 3);
  // An expiry after the third wait may have left the event set, which would end the next wait at
  // once.
  ResetEvent(probe.Expired);
  EXPECT_EQ(WaitForSingleObject(probe.Expired, 50), WAIT_TIMEOUT);
  EXPECT_EQ(probe.Calls.load(), calls);
}

TEST(TimerTest, StopOfAnIdleTimerAndTheDestructorOfARunningOneAreQuiet)
{
  TIMER_PROBE probe;
  {
    COSTimer timer;
    timer.stop();
    ASSERT_EQ(timer.startWithCallback(nullptr, Count, &probe, 60000, 0), 1u);
  }
  EXPECT_EQ(probe.Calls.load(), 0);
}

// Every period a start begins is ended once: at a one-shot expiry, or at the stop. The test holds a period of the
// same resolution itself, which must outlive the timer's, and the timer's must be gone.
TEST(TimerTest, EachStartsPeriodIsEndedExactlyOnce)
{
  const struct {
    const char* Name;
    ULONG Interval;
    ULONG Periodic;
    bool WaitForExpiry;
  } Cases[] = {
      {"one-shot that expired, then stopped", 100, 0, true},
      {"one-shot stopped before its expiry", 60000, 0, false},
      {"periodic that expired, then stopped", 40, 1, true},
  };
  for (const auto& Case : Cases) {
    // Half the interval, so 50 for 100; it must equal the timer's own resolution for the checks
    // below to mean anything.
    const UINT resolution = Case.Interval / 2;
    ASSERT_EQ(timeBeginPeriod(resolution), static_cast<MMRESULT>(TIMERR_NOERROR)) << Case.Name;
    {
      TIMER_PROBE probe;
      COSTimer timer;
      ASSERT_EQ(timer.startWithCallback(nullptr, Count, &probe, Case.Interval, Case.Periodic), 1u) << Case.Name;
      if (Case.WaitForExpiry) {
        ASSERT_EQ(WaitForSingleObject(probe.Expired, kBoundMs), WAIT_OBJECT_0) << Case.Name;
      }
      timer.stop();
    }
    EXPECT_EQ(timeEndPeriod(resolution), static_cast<MMRESULT>(TIMERR_NOERROR)) << Case.Name;
    // The first call ends the test's own period and the second finds none left. Had the timer
    // ended its period twice, the first would fail; had it not ended it, the second would succeed.
    EXPECT_EQ(timeEndPeriod(resolution), static_cast<MMRESULT>(TIMERR_NOCANDO)) << Case.Name;
  }
}

} // namespace
