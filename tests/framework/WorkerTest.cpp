#include <atomic>
#include <thread>

#include "CKernelWorkThread.h"
#include "KTraceKernel.h"
#include "FwFixture.h"

namespace {

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> atPassive{true};
  static VOID callback(PVOID context)
  {
    Counter* counter = static_cast<Counter*>(context);
    counter->atPassive = counter->atPassive && getCurrentIrql() == PASSIVE_LEVEL;
    ++counter->calls;
  }
};

void waitFor(const std::atomic<int>& value, int expected)
{
  for (int i = 0; i < 2000 && value.load() < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

using WorkThreadTest = FrameworkTest;

TEST_F(WorkThreadTest, EachReleaseRunsTheCallbackOnceAtPassiveLevel)
{
  KiUseRealClock();
  CKernelWorkThread worker;
  Counter counter;
  PRKSEMAPHORE semaphore = worker.addSemaphore(&counter, Counter::callback, 10);
  ASSERT_NE(nullptr, semaphore);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(worker.releaseSemaphore(semaphore));
  }
  ASSERT_EQ(STATUS_SUCCESS, worker.startThread());
  waitFor(counter.calls, 3);

  // A producer at DISPATCH_LEVEL.
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  EXPECT_TRUE(worker.releaseSemaphore(semaphore));
  KeLowerIrql(oldIrql);
  waitFor(counter.calls, 4);
  worker.stopThread();

  EXPECT_EQ(4, counter.calls.load());
  EXPECT_TRUE(counter.atPassive.load());
  EXPECT_FALSE(worker.isRunning());
  EXPECT_TRUE(traced("Worker thread starts ..."));
  EXPECT_TRUE(traced("stopThread(), signal semaphore"));
  EXPECT_TRUE(traced("stop thread semaphore signaled, leave worker thread"));
  EXPECT_TRUE(traced("workerThread() exit"));
}

TEST_F(WorkThreadTest, SecondStartIsRefusedWithATraceAndOneThreadRuns)
{
  KiUseRealClock();
  CKernelWorkThread worker;
  EXPECT_EQ(STATUS_SUCCESS, worker.startThread());
  EXPECT_EQ(STATUS_SUCCESS, worker.startThread());
  worker.stopThread();
  int starts = 0;
  for (const std::string& line : traceTexts()) {
    starts += line == "Worker thread starts ..." ? 1 : 0;
  }
  EXPECT_EQ(1, starts);
  EXPECT_TRUE(traced("! work thread already running"));
}

TEST_F(WorkThreadTest, StopWithoutStartDoesNothing)
{
  CKernelWorkThread worker;
  worker.stopThread();
  EXPECT_TRUE(traceTexts().empty());
}

// The owner frees the object once stopThread returns, so the thread must have ended by then.
TEST_F(WorkThreadTest, StopWaitsForARunningCallbackToEnd)
{
  KiUseRealClock();
  struct Slow {
    std::atomic<int> started{0};
    std::atomic<bool> finished{false};
    static VOID callback(PVOID context)
    {
      Slow* slow = static_cast<Slow*>(context);
      ++slow->started;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      slow->finished = true;
    }
  } slow;
  CKernelWorkThread worker;
  PRKSEMAPHORE semaphore = worker.addSemaphore(&slow, Slow::callback, 1);
  ASSERT_EQ(STATUS_SUCCESS, worker.startThread());
  worker.releaseSemaphore(semaphore);
  waitFor(slow.started, 1);
  EXPECT_EQ(1u, KiQueryOpenHandles(Image).size());
  worker.stopThread();
  EXPECT_TRUE(slow.finished.load());
  EXPECT_TRUE(KiQueryOpenHandles(Image).empty());
}

TEST_F(WorkThreadTest, ReleasesBeyondTheLimitAreRefusedNotRaised)
{
  KiUseRealClock();
  CKernelWorkThread worker;
  Counter counter;
  PRKSEMAPHORE semaphore = worker.addSemaphore(&counter, Counter::callback, 2);
  EXPECT_TRUE(worker.releaseSemaphore(semaphore));
  EXPECT_TRUE(worker.releaseSemaphore(semaphore));
  EXPECT_FALSE(worker.releaseSemaphore(semaphore));
  ASSERT_EQ(STATUS_SUCCESS, worker.startThread());
  waitFor(counter.calls, 2);
  // Below the limit again once the work has run.
  EXPECT_TRUE(worker.releaseSemaphore(semaphore));
  waitFor(counter.calls, 3);
  worker.stopThread();
  EXPECT_EQ(3, counter.calls.load());
  EXPECT_EQ(0u, KiGetStopCount());
}

TEST_F(WorkThreadTest, TableHoldsTheStopEntryAndNineMore)
{
  CKernelWorkThread worker;
  Counter counter;
  for (ULONG i = 1; i < CKernelWorkThread::MaxEntries; ++i) {
    EXPECT_NE(nullptr, worker.addSemaphore(&counter, Counter::callback, 1)) << i;
  }
  EXPECT_EQ(nullptr, worker.addSemaphore(&counter, Counter::callback, 1));
}

} // namespace
