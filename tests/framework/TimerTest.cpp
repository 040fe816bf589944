#include <atomic>
#include <chrono>
#include <thread>

#include "KTimer.h"
#include "FwFixture.h"

namespace {

struct Expiries {
  std::atomic<int> count{0};
  std::atomic<bool> atDispatch{true};
  static VOID NTAPI routine(PKDPC, PVOID context, PVOID, PVOID)
  {
    Expiries* expiries = static_cast<Expiries*>(context);
    expiries->atDispatch = expiries->atDispatch && KeGetCurrentIrql() == DISPATCH_LEVEL;
    ++expiries->count;
  }
};

constexpr LONGLONG Ms = 10000;

using TimerTest = FrameworkTest;

TEST_F(TimerTest, OneShotDpcRunsOnceAtDispatchLevel)
{
  KDpcTimer timer;
  Expiries expiries;
  EXPECT_FALSE(timer.setOneShot(-20 * Ms, Expiries::routine, &expiries));
  KiAdvanceClock(19 * Ms);
  EXPECT_EQ(0, expiries.count.load());
  KiAdvanceClock(1 * Ms);
  EXPECT_EQ(1, expiries.count.load());
  KiAdvanceClock(100 * Ms);
  EXPECT_EQ(1, expiries.count.load());
  EXPECT_TRUE(expiries.atDispatch.load());
}

TEST_F(TimerTest, SettingASetTimerReplacesItsDueTime)
{
  KDpcTimer timer;
  Expiries expiries;
  timer.setOneShot(-10 * Ms, Expiries::routine, &expiries);
  EXPECT_TRUE(timer.setOneShot(-50 * Ms, Expiries::routine, &expiries));
  KiAdvanceClock(20 * Ms);
  EXPECT_EQ(0, expiries.count.load());
  KiAdvanceClock(30 * Ms);
  EXPECT_EQ(1, expiries.count.load());
}

TEST_F(TimerTest, PeriodicDpcRunsEveryPeriodUntilCancelled)
{
  KDpcTimer timer;
  Expiries expiries;
  timer.setPeriodic(-10 * Ms, 10, Expiries::routine, &expiries);
  KiAdvanceClock(45 * Ms);
  EXPECT_EQ(4, expiries.count.load());
  EXPECT_TRUE(timer.Cancel());
  KiAdvanceClock(50 * Ms);
  EXPECT_EQ(4, expiries.count.load());
}

TEST_F(TimerTest, DestroyedTimerNeverRunsItsDpc)
{
  Expiries expiries;
  {
    KDpcTimer timer;
    timer.setOneShot(-10 * Ms, Expiries::routine, &expiries);
  }
  {
    // Cancelled, set again, then destroyed: the second setting is cancelled too.
    KDpcTimer timer;
    timer.setOneShot(-10 * Ms, Expiries::routine, &expiries);
    timer.Cancel();
    timer.setOneShot(-10 * Ms, Expiries::routine, &expiries);
  }
  KiAdvanceClock(100 * Ms);
  EXPECT_EQ(0, expiries.count.load());
}

// The expiry came before the destruction but its DPC is still queued (the DPC thread is busy with another): the
// destruction takes it off the queue, so it never runs on the destroyed owner.
TEST_F(TimerTest, DpcQueuedBeforeTheDestructionNeverRuns)
{
  KiUseRealClock();
  struct Blocker {
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    static VOID NTAPI routine(PKDPC, PVOID context, PVOID, PVOID)
    {
      Blocker* blocker = static_cast<Blocker*>(context);
      blocker->running = true;
      while (!blocker->release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } blocker;
  Expiries expiries;
  KDpcTimer busy;
  busy.setOneShot(-1 * Ms, Blocker::routine, &blocker);
  while (!blocker.running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread releaser;
  {
    KDpcTimer timer;
    timer.setOneShot(-1 * Ms, Expiries::routine, &expiries);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    releaser = std::thread([&blocker] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      blocker.release = true;
    });
  }
  releaser.join();
  KeFlushQueuedDpcs();
  EXPECT_EQ(0, expiries.count.load());
}

TEST_F(TimerTest, SystemTimerIsSignalledAtExpiry)
{
  KSystemTimer timer;
  LARGE_INTEGER due;
  due.QuadPart = -30 * Ms;
  EXPECT_FALSE(timer.setOneShot(due));
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(timer.Timer(), Executive, KernelMode, FALSE, &zero));
  KiAdvanceClock(30 * Ms);
  EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(timer.Timer(), Executive, KernelMode, FALSE, &zero));
}

} // namespace
