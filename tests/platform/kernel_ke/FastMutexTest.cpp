/*
 * Tests the fast mutex for mutual exclusion, its raise to APC_LEVEL and the stops for misuse.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <wdm.h>

#include "StopRecorder.h"

TEST(FastMutex, ExcludesAtApcLevelAndRestoresTheIrql)
{
  FAST_MUTEX Mutex;
  ExInitializeFastMutex(&Mutex);
  ULONG Counter = 0; // guarded by the mutex alone
  std::vector<std::thread> Threads;
  for (int t = 0; t < 4; t++) {
    Threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        ExAcquireFastMutex(&Mutex);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
        Counter++;
        ExReleaseFastMutex(&Mutex);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      }
    });
  }
  for (auto& Thread : Threads) {
    Thread.join();
  }
  EXPECT_EQ(Counter, 8000u);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&Mutex));
  // Tried from another thread, since a retry by the holder would be recursion, a different matter.
  std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&Mutex)); }).join();
  ExReleaseFastMutex(&Mutex);
}

TEST(FastMutex, RecursionAndForeignReleaseStop)
{
  StopRecorder Recorder;
  FAST_MUTEX Mutex;
  ExInitializeFastMutex(&Mutex);
  ExAcquireFastMutex(&Mutex);
  // Reported, but it adds no second hold: the one release by this thread at the end is enough to
  // reach PASSIVE_LEVEL again. The foreign release in between likewise leaves the owner unchanged.
  ExAcquireFastMutex(&Mutex);
  std::thread([&] { ExReleaseFastMutex(&Mutex); }).join();
  ExReleaseFastMutex(&Mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  EXPECT_EQ(Stops[0].Rule, "ExAcquireFastMutex by the thread that holds it");
  EXPECT_EQ(Stops[1].Rule, "ExReleaseFastMutex by a thread that does not hold it");
}
