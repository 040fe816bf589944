/*
 * Exercises the kernel's wait and signal calls on semaphores, events, mutexes and thread objects,
 * using real host threads as the waiters. Rows of a table drive the parameterized tests; the other
 * tests script a single sequence of calls. Tests that need a waiter in place first either
 * construct a BlockedThread, which returns only once its thread is blocked, or pause in
 * SettleWaiters, and then signal, alert or advance the clock. Misuse is expected to be recorded as
 * a stop rather than to end the process, so such tests create a StopRecorder first and read the
 * stops back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include <wdm.h>

#include "StopRecorder.h"

namespace {

LARGE_INTEGER Relative(LONGLONG Ms)
{
  LARGE_INTEGER Due;
  // Kernel timeouts count units of 100 ns, so one millisecond is 10000 of them, and a negative
  // value means relative to now. Relative(30) gives -300000.
  Due.QuadPart = -Ms * 10000;
  return Due;
}

LARGE_INTEGER Zero()
{
  LARGE_INTEGER Due;
  Due.QuadPart = 0;
  return Due;
}

// Waits until the thread is blocked in the kernel, so that a test's next step really meets a waiter.
void SettleWaiters()
{
  // The pause runs on the C++ library's clock, so it takes real time even in the tests that put
  // the kernel on a manual clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Starts Body on a thread of its own and returns once that thread is blocked in the kernel.
class BlockedThread {
public:
  // Body has to block in a kernel wait: the constructor spins until it does and does not return
  // before then. The thread also captures this, so the object has to stay at its address, which is
  // why a vector of them holds unique_ptr.
  explicit BlockedThread(std::function<void()> Body)
      : Thread_([this, Body] {
          // Published before Body runs, so that the constructor can ask the kernel about this
          // thread while Body is blocking.
          Self_ = KeGetCurrentThread();
          Body();
        })
  {
    // The null check comes first because the new thread may not have stored its pointer yet.
    while (Self_.load() == nullptr || !KiIsThreadWaiting(Self_.load())) {
      std::this_thread::yield();
    }
  }
  ~BlockedThread() { Join(); }
  PKTHREAD Kernel() const { return Self_.load(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void Join()
  {
    if (Thread_.joinable()) {
      Thread_.join();
    }
  }

private:
  // Declared before Thread_ because members are initialized in declaration order, and the thread
  // writes here as soon as it starts.
  std::atomic<PKTHREAD> Self_{nullptr};
  std::thread Thread_;
};

} // namespace

// ---- semaphores ----------------------------------------------------------------------------------------------

struct SEMAPHORE_CASE {
  const char* Name;
  LONG Initial;
  LONG Limit;
  std::vector<LONG> Adjustments; // released in order
  std::vector<LONG> Previous;    // what each release returns
  // Also true for a last adjustment of zero, which is expected to be refused under the same rule
  // as one that passes the limit.
  bool LastIsOverLimit;
  LONG FinalCount;
};

class SemaphoreLimits : public ::testing::TestWithParam<SEMAPHORE_CASE> {};

TEST_P(SemaphoreLimits, ReleasesUpToTheLimitAndStopBeyond)
{
  const SEMAPHORE_CASE& Case = GetParam();
  StopRecorder Recorder;
  KSEMAPHORE Semaphore;
  KeInitializeSemaphore(&Semaphore, Case.Initial, Case.Limit);
  for (size_t i = 0; i < Case.Adjustments.size(); i++) {
    // A release returns the count from before it, and a refused release is expected to return the
    // unchanged count too.
    EXPECT_EQ(KeReleaseSemaphore(&Semaphore, SEMAPHORE_INCREMENT, Case.Adjustments[i], FALSE), Case.Previous[i])
        << "release " << i;
  }
  EXPECT_EQ(KeReadStateSemaphore(&Semaphore), Case.FinalCount);
  if (Case.LastIsOverLimit) {
    KI_STOP Stop = Recorder.Single();
    EXPECT_EQ(Stop.Code, (ULONG)KMODE_EXCEPTION_NOT_HANDLED);
    // The cast through ULONG comes first because NTSTATUS is signed. Widening the negative status
    // directly would fill the upper half of a 64-bit parameter with ones.
    EXPECT_EQ(Stop.Parameters[0], (ULONG_PTR)(ULONG)STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    EXPECT_EQ(Stop.Rule, "KeReleaseSemaphore over the limit");
    EXPECT_EQ(Stop.Module, ThisModule());
  } else {
    EXPECT_EQ(Recorder.Count(), 0u);
  }
}

// In Limit40OneTooMany the first release returns 39 and fills the semaphore to 40; the second
// would make 41, so it returns 40, stops and leaves 40. The last row guards the limit check
// itself: 0x7FFFFFFF plus 2 does not fit in a LONG, so a check on the wrapped sum would see a
// negative number below the limit.
const SEMAPHORE_CASE SemaphoreCases[] = {
    {"StopAndExitLimit2", 0, 2, {1, 1}, {0, 1}, false, 2},
    {"ThirdReleaseOverLimit2", 0, 2, {1, 1, 1}, {0, 1, 2}, true, 2},
    {"Limit10Filled", 0, 10, {4, 6}, {0, 4}, false, 10},
    {"Limit40OneTooMany", 39, 40, {1, 1}, {39, 40}, true, 40},
    {"Limit128AdjustmentTooBig", 100, 128, {29}, {100}, true, 100},
    {"ZeroAdjustment", 0, 2, {0}, {0}, true, 0},
    {"NoOverflowNearMaxLong", 0x7FFFFFFE, 0x7FFFFFFF, {1, 2}, {0x7FFFFFFE, 0x7FFFFFFF}, true, 0x7FFFFFFF},
};

INSTANTIATE_TEST_SUITE_P(Table, SemaphoreLimits, ::testing::ValuesIn(SemaphoreCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Semaphore, EachSatisfiedWaitTakesOneCount)
{
  KSEMAPHORE Semaphore;
  KeInitializeSemaphore(&Semaphore, 0, 128);
  std::atomic<int> Done{0};
  std::vector<std::thread> Waiters;
  for (int i = 0; i < 3; i++) {
    Waiters.emplace_back([&] {
      EXPECT_EQ(KeWaitForSingleObject(&Semaphore, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
      Done++;
    });
  }
  SettleWaiters();
  EXPECT_EQ(Done.load(), 0);
  // Two counts for three waiters: two waits end and the count returns to 0, leaving one thread
  // blocked.
  KeReleaseSemaphore(&Semaphore, 0, 2, FALSE);
  while (Done.load() < 2) {
    std::this_thread::yield();
  }
  // The loop above ends as soon as two are done; this pause gives a wrongly released third waiter
  // time to show up.
  SettleWaiters();
  EXPECT_EQ(Done.load(), 2);
  EXPECT_EQ(KeReadStateSemaphore(&Semaphore), 0);
  KeReleaseSemaphore(&Semaphore, 0, 5, FALSE);
  for (auto& Waiter : Waiters) {
    Waiter.join();
  }
  // The last waiter takes one of the five counts just released, which leaves 4.
  EXPECT_EQ(KeReadStateSemaphore(&Semaphore), 4);
}

// ---- events --------------------------------------------------------------------------------------------------

TEST(Event, SetReturnsThePreviousStateAndResetClears)
{
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  EXPECT_EQ(KeSetEvent(&Event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&Event, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeReadStateEvent(&Event), 1);
  EXPECT_EQ(KeResetEvent(&Event), 1);
  EXPECT_EQ(KeReadStateEvent(&Event), 0);
  KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&Event);
  EXPECT_EQ(KeReadStateEvent(&Event), 0);
}

struct EVENT_CASE {
  const char* Name;
  EVENT_TYPE Type;
  // Out of three blocked waiters, how many the first set lets go.
  int WaitersReleasedBySet;
  // A notification event stays signalled after the set, while a synchronization event is reset by
  // the one wait it satisfies.
  LONG StateAfter;
};

class EventWake : public ::testing::TestWithParam<EVENT_CASE> {};

TEST_P(EventWake, NotificationReleasesAllSynchronizationOne)
{
  const EVENT_CASE& Case = GetParam();
  KEVENT Event;
  KeInitializeEvent(&Event, Case.Type, FALSE);
  std::atomic<int> Released{0};
  // A released waiter stays until the test has looked at every waiter's thread object.
  std::atomic<bool> MayLeave{false};
  // Declared after the event and the flags that the threads use, so that it is destroyed, and its
  // threads joined, before those go away.
  std::vector<std::unique_ptr<BlockedThread>> Waiters;
  for (int i = 0; i < 3; i++) {
    Waiters.push_back(std::make_unique<BlockedThread>([&] {
      KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
      Released++;
      // Spinning here is not a kernel wait, so the test can tell a released thread from one still
      // blocked on the event.
      while (!MayLeave.load()) {
        std::this_thread::yield();
      }
    }));
  }
  KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
  // The setter satisfies the waits it releases before it returns; whoever still waits was not released.
  int StillWaiting = 0;
  for (const auto& Waiter : Waiters) {
    StillWaiting += KiIsThreadWaiting(Waiter->Kernel()) ? 1 : 0;
  }
  EXPECT_EQ(3 - StillWaiting, Case.WaitersReleasedBySet);
  EXPECT_EQ(KeReadStateEvent(&Event), Case.StateAfter);
  // One set frees only one waiter of a synchronization event, and sets made while it is already
  // signalled do not add up, so the set is repeated until all three have come through.
  while (Released.load() < 3) {
    KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
    std::this_thread::yield();
  }
  // Has to come before the clear, whose destructors join the threads; they would otherwise spin
  // for ever.
  MayLeave = true;
  Waiters.clear();
}

const EVENT_CASE EventCases[] = {
    {"Notification", NotificationEvent, 3, 1},
    {"Synchronization", SynchronizationEvent, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, EventWake, ::testing::ValuesIn(EventCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- wait results --------------------------------------------------------------------------------------------

struct WAIT_CASE {
  const char* Name;
  // Only the first Count entries take part in the wait; entries that a row leaves out are false.
  bool Signaled[4];
  ULONG Count;
  WAIT_TYPE Type;
  NTSTATUS Expected;
};

class WaitResults : public ::testing::TestWithParam<WAIT_CASE> {};

TEST_P(WaitResults, NameTheLowestSignalledObjectOrTimeOut)
{
  const WAIT_CASE& Case = GetParam();
  KEVENT Events[4];
  PVOID Objects[4];
  for (int i = 0; i < 4; i++) {
    KeInitializeEvent(&Events[i], SynchronizationEvent, Case.Signaled[i]);
    Objects[i] = &Events[i];
  }
  KWAIT_BLOCK Blocks[4];
  LARGE_INTEGER Timeout = Zero();
  // A thread has built-in wait blocks for THREAD_WAIT_OBJECTS objects, which is three. The rows
  // with three objects pass NULL, and the row with four has to supply its own array.
  EXPECT_EQ(KeWaitForMultipleObjects(Case.Count, Objects, Case.Type, Executive, KernelMode, FALSE, &Timeout,
                                     Case.Count > THREAD_WAIT_OBJECTS ? Blocks : NULL),
            Case.Expected);
  // Restricted to WaitAny because only there does the status carry an index. A satisfied WaitAll
  // also returns STATUS_WAIT_0, which names no object.
  if (Case.Type == WaitAny && Case.Expected != STATUS_TIMEOUT) {
    EXPECT_EQ(KeReadStateEvent(&Events[Case.Expected - STATUS_WAIT_0]), 0) << "the satisfied object was reset";
  }
}

// In AnyLowestOfTwo events 1 and 2 are both signalled, so the wait returns STATUS_WAIT_1 and event
// 1 then reads 0. AllButOne times out because event 1 is missing.
const WAIT_CASE WaitCases[] = {
    {"AnyNoneSignalled", {false, false, false}, 3, WaitAny, STATUS_TIMEOUT},
    {"AnyFirst", {true, true, false}, 3, WaitAny, STATUS_WAIT_0},
    {"AnyLowestOfTwo", {false, true, true}, 3, WaitAny, STATUS_WAIT_1},
    {"AnyFourthWithArray", {false, false, false, true}, 4, WaitAny, STATUS_WAIT_0 + 3},
    {"AllButOne", {true, false, true}, 3, WaitAll, STATUS_TIMEOUT},
    {"All", {true, true, true}, 3, WaitAll, STATUS_WAIT_0},
};

INSTANTIATE_TEST_SUITE_P(Table, WaitResults, ::testing::ValuesIn(WaitCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Wait, WaitAnyReturnsTheIndexOfTheObjectSignalledLater)
{
  KEVENT Stop, Remove;
  KeInitializeEvent(&Stop, SynchronizationEvent, FALSE);
  KeInitializeEvent(&Remove, SynchronizationEvent, FALSE);
  PVOID Objects[2] = {&Stop, &Remove};
  std::thread Signaller([&] {
    // Delays the set so that the main thread is already blocked, which tests the wake-up path and
    // not an event found signalled on entry.
    SettleWaiters();
    KeSetEvent(&Remove, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL), STATUS_WAIT_1);
  Signaller.join();
  EXPECT_EQ(KeReadStateEvent(&Remove), 0);
}

TEST(Wait, RealClockRelativeTimeoutExpires)
{
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  LARGE_INTEGER Timeout = Relative(30);
  ULONGLONG Start = KeQueryInterruptTime();
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout), STATUS_TIMEOUT);
  // Interrupt time uses the same 100 ns units, so 30 ms is 300000. There is no upper bound,
  // because a busy host may wake the thread late.
  EXPECT_GE(KeQueryInterruptTime() - Start, 30u * 10000);
}

class ManualClockWait : public ::testing::Test {
protected:
  void SetUp() override { KiUseManualClock(0); }
  // Restores the real clock even after a failed test, since tests that run later measure real
  // time.
  void TearDown() override { KiUseRealClock(); }
};

TEST_F(ManualClockWait, RelativeAndAbsoluteTimeoutsFollowTheManualClock)
{
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  for (bool Absolute : {false, true}) {
    LARGE_INTEGER Timeout = Relative(1000);
    if (Absolute) {
      KeQuerySystemTime(&Timeout);
      // A positive due time is absolute: the current system time plus 10000000 units, which is one
      // second.
      Timeout.QuadPart += 1000 * 10000;
    }
    std::atomic<NTSTATUS> Result{STATUS_PENDING};
    // The waiter has to be blocked before the clock moves. A relative timeout counts from the
    // start of the wait, so advancing first would push its due time back by the same amount.
    BlockedThread Waiter([&] { Result = KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout); });
    // Stops one millisecond short of the due time, so the wait has to be pending still; the last
    // millisecond then ends it.
    KiAdvanceClock(999 * 10000);
    SettleWaiters();
    EXPECT_EQ(Result.load(), STATUS_PENDING) << "absolute " << Absolute;
    KiAdvanceClock(1 * 10000);
    Waiter.Join();
    EXPECT_EQ(Result.load(), STATUS_TIMEOUT) << "absolute " << Absolute;
  }
}

TEST_F(ManualClockWait, DelayEndsWithSuccessWhenTheClockPassesIt)
{
  std::atomic<NTSTATUS> Result{STATUS_PENDING};
  BlockedThread Sleeper([&] {
    LARGE_INTEGER Interval = Relative(50);
    // A delay that runs its full length reports STATUS_SUCCESS, unlike an object wait, which
    // reports STATUS_TIMEOUT.
    Result = KeDelayExecutionThread(KernelMode, FALSE, &Interval);
  });
  KiAdvanceClock(49 * 10000);
  SettleWaiters();
  EXPECT_EQ(Result.load(), STATUS_PENDING);
  KiAdvanceClock(1 * 10000);
  Sleeper.Join();
  EXPECT_EQ(Result.load(), STATUS_SUCCESS);
}

// ---- alerts --------------------------------------------------------------------------------------------------

struct ALERT_CASE {
  const char* Name;
  BOOLEAN Alertable;
  KPROCESSOR_MODE Mode;
  NTSTATUS Alert;
  NTSTATUS Expected; // STATUS_PENDING: the alert does not end the wait
};

class AlertableWaits : public ::testing::TestWithParam<ALERT_CASE> {};

TEST_P(AlertableWaits, EndOnlyWhenTheWaitAcceptsTheAlert)
{
  const ALERT_CASE& Case = GetParam();
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> Result{STATUS_PENDING};
  BlockedThread Waiter([&] { Result = KeWaitForSingleObject(&Event, Executive, Case.Mode, Case.Alertable, NULL); });
  KiAlertThread(Waiter.Kernel(), Case.Alert);
  SettleWaiters();
  // Checked before the event is set, so a result other than STATUS_PENDING can only come from the
  // alert.
  EXPECT_EQ(Result.load(), Case.Expected);
  // Ends the waits that ignored the alert; without it Join would block for ever in those rows.
  KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
  Waiter.Join();
  if (Case.Expected == STATUS_PENDING) {
    EXPECT_EQ(Result.load(), STATUS_SUCCESS);
  }
}

// STATUS_ALERTED needs only an alertable wait, while STATUS_USER_APC needs a wait that is
// alertable and in user mode as well. The last row is alertable but in kernel mode, so it stays
// pending until the event is set.
const ALERT_CASE AlertCases[] = {
    {"AlertableKernel", TRUE, KernelMode, STATUS_ALERTED, STATUS_ALERTED},
    {"NonAlertable", FALSE, KernelMode, STATUS_ALERTED, STATUS_PENDING},
    {"UserApcToUserWait", TRUE, UserMode, STATUS_USER_APC, STATUS_USER_APC},
    {"UserApcToKernelWait", TRUE, KernelMode, STATUS_USER_APC, STATUS_PENDING},
};

INSTANTIATE_TEST_SUITE_P(Table, AlertableWaits, ::testing::ValuesIn(AlertCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Alert, IsKeptForTheNextAlertableWait)
{
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  // Sent while the thread is not waiting, so the alert has to be remembered.
  KiAlertThread(KeGetCurrentThread(), STATUS_ALERTED);
  LARGE_INTEGER Timeout = Zero();
  // A wait that is not alertable neither reports the alert nor uses it up.
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Timeout), STATUS_TIMEOUT);
  // With no timeout and an event that is never set, only the remembered alert can end this wait.
  // The next call shows that it was consumed.
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, TRUE, NULL), STATUS_ALERTED);
  EXPECT_EQ(KeWaitForSingleObject(&Event, Executive, KernelMode, TRUE, &Timeout), STATUS_TIMEOUT);
}

// ---- mutexes -------------------------------------------------------------------------------------------------

TEST(Mutex, IsRecursiveForItsOwnerAndPassesOnAtTheLastRelease)
{
  KMUTEX Mutex;
  KeInitializeMutex(&Mutex, 1);
  // The state is 1 when free and drops by one for each acquisition: 0 when held once, -1 when held
  // twice.
  EXPECT_EQ(KeReadStateMutex(&Mutex), 1);
  ASSERT_EQ(KeWaitForMutexObject(&Mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForMutexObject(&Mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);

  std::atomic<bool> Acquired{false};
  BlockedThread Other([&] {
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, NULL);
    Acquired = true;
    KeReleaseMutex(&Mutex, FALSE);
  });
  // A release returns the state from before it, so -1 here means held twice. The mutex is still
  // held once afterwards, and Other must not get it until the next release returns 0.
  EXPECT_EQ(KeReleaseMutex(&Mutex, FALSE), -1);
  SettleWaiters();
  EXPECT_FALSE(Acquired.load()) << "still held once";
  EXPECT_EQ(KeReleaseMutex(&Mutex, FALSE), 0);
  Other.Join();
  EXPECT_TRUE(Acquired.load());
  EXPECT_EQ(KeReadStateMutex(&Mutex), 1);
}

TEST(Mutex, ReleaseByANonOwnerIsAStop)
{
  StopRecorder Recorder;
  KMUTEX Mutex;
  KeInitializeMutex(&Mutex, 1);
  // Nobody owns the mutex yet, so this is the first of the two expected stops.
  KeReleaseMutex(&Mutex, FALSE);
  KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, NULL);
  // This thread owns the mutex now, and the release comes from another one: the second stop. It is
  // joined at once so that the stops are recorded before they are read.
  std::thread([&] { KeReleaseMutex(&Mutex, FALSE); }).join();
  EXPECT_EQ(KeReadStateMutex(&Mutex), 0) << "still owned after the refused releases";
  // A legal release by the owner, which must not add a third stop.
  KeReleaseMutex(&Mutex, FALSE);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  for (const KI_STOP& Stop : Stops) {
    EXPECT_EQ(Stop.Code, (ULONG)THREAD_NOT_MUTEX_OWNER);
    EXPECT_EQ(Stop.Rule, "KeReleaseMutex by a thread that does not own it");
  }
}

// ---- thread objects ------------------------------------------------------------------------------------------

TEST(Wait, AThreadObjectIsSignalledWhenTheThreadEnds)
{
  KEVENT Go;
  KeInitializeEvent(&Go, NotificationEvent, FALSE);
  std::atomic<PKTHREAD> Thread{nullptr};
  std::thread Worker([&] {
    PKTHREAD Self = KeGetCurrentThread();
    // The extra reference keeps the thread object valid after the thread has ended. It is taken
    // before the pointer is published, so the main thread never sees an unreferenced one.
    ObReferenceObject(Self);
    Thread = Self;
    KeWaitForSingleObject(&Go, Executive, KernelMode, FALSE, NULL);
  });
  while (Thread.load() == nullptr) {
    std::this_thread::yield();
  }
  LARGE_INTEGER Timeout = Zero();
  EXPECT_EQ(KeWaitForSingleObject(Thread.load(), Executive, KernelMode, FALSE, &Timeout), STATUS_TIMEOUT);
  KeSetEvent(&Go, IO_NO_INCREMENT, FALSE);
  // No thread sets the object explicitly; the end of Worker is what satisfies this wait.
  EXPECT_EQ(KeWaitForSingleObject(Thread.load(), Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  Worker.join();
  // Given back only after the last wait on the object.
  ObDereferenceObject(Thread.load());
}

// ---- stops ---------------------------------------------------------------------------------------------------

TEST(WaitStops, WaitingAtDispatchWithATimeoutAndTooManyObjectsStop)
{
  StopRecorder Recorder;
  KEVENT Events[4];
  PVOID Objects[4];
  for (int i = 0; i < 4; i++) {
    KeInitializeEvent(&Events[i], NotificationEvent, FALSE);
    Objects[i] = &Events[i];
  }
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  LARGE_INTEGER Zero0 = Zero(), Later = Relative(10);
  EXPECT_EQ(KeWaitForSingleObject(&Events[0], Executive, KernelMode, FALSE, &Zero0), STATUS_TIMEOUT);
  EXPECT_EQ(Recorder.Count(), 0u) << "a zero timeout is legal at DISPATCH_LEVEL";
  KeWaitForSingleObject(&Events[0], Executive, KernelMode, FALSE, &Later);
  KeWaitForSingleObject(&Events[0], Executive, KernelMode, FALSE, NULL);
  // Back at the old level before the next call, so that its stop can only be about the number of
  // objects.
  KeLowerIrql(Old);
  // Four objects are one more than the built-in wait blocks cover, and no array is passed.
  KeWaitForMultipleObjects(4, Objects, WaitAny, Executive, KernelMode, FALSE, &Zero0, NULL);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 3u);
  EXPECT_EQ(Stops[0].Rule, "wait at DISPATCH_LEVEL with a timeout other than zero");
  EXPECT_EQ(Stops[0].Code, (ULONG)IRQL_NOT_LESS_OR_EQUAL);
  EXPECT_EQ(Stops[1].Rule, "wait at DISPATCH_LEVEL with a timeout other than zero");
  EXPECT_EQ(Stops[2].Rule, "wait for more than THREAD_WAIT_OBJECTS objects without a wait block array");
  EXPECT_EQ(Stops[2].Code, (ULONG)MAXIMUM_WAIT_OBJECTS_EXCEEDED);
}

// Clearing, setting, reading and waiting race freely on Windows; none of them may tear the state.
TEST(Event, SetClearReadAndWaitFromManyThreads)
{
  KEVENT Event;
  KeInitializeEvent(&Event, SynchronizationEvent, FALSE);
  std::atomic<bool> Stop{false};
  std::atomic<int> Satisfied{0};
  std::thread Setter([&] {
    for (int i = 0; i < 5000; i++) {
      KeSetEvent(&Event, IO_NO_INCREMENT, FALSE);
      // Clears after the sets numbered 0, 3, 6 and so on, so the waiter meets both events that
      // stay set and events cleared under it.
      if (i % 3 == 0) {
        KeClearEvent(&Event);
      }
      EXPECT_LE(KeReadStateEvent(&Event), 1);
    }
    Stop = true;
  });
  std::thread Waiter([&] {
    LARGE_INTEGER Zero{};
    // Polls with a zero timeout, so the loop notices Stop by itself and needs no final set to wake
    // it.
    while (!Stop.load()) {
      if (KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Zero) == STATUS_SUCCESS) {
        Satisfied++;
      }
    }
  });
  Setter.join();
  Waiter.join();
  EXPECT_LE(KeReadStateEvent(&Event), 1);
}
