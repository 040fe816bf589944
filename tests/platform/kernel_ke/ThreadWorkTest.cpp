/*
 * Follows system threads and work items from their start to their end, both the clean ends and
 * those that must raise a stop. A routine on another thread notes what it sees in a context
 * structure, while the test steers it through events and reads the notes back after a wait. The
 * contexts live in the fixture or on the test's stack, so a test has to see its thread or item
 * finish before it returns. Where stops are expected, the StopRecorder is made before the offence,
 * and the order of the recorded stops is part of the check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <wdm.h>

#include "StopRecorder.h"
#include "WorkerBlocker.h"

namespace {

// Shared by a test and its ThreadBody. Terminate and LeaveAt are plain fields, so they must be set
// before Start creates the thread. Irql and System begin with values the passing test would
// reject, which shows up a body that never stored them.
struct THREAD_CONTEXT {
  KEVENT Started;
  KEVENT Go;
  std::atomic<KIRQL> Irql{HIGH_LEVEL};
  std::atomic<bool> System{false};
  std::atomic<bool> PastTerminate{false};
  bool Terminate = false;
  KIRQL LeaveAt = PASSIVE_LEVEL;
};

// Stores its findings, reports through Started, then parks on Go until the test lets it end.
// Without Terminate it ends by returning, at whatever IRQL LeaveAt asked for.
VOID NTAPI ThreadBody(PVOID Parameter)
{
  THREAD_CONTEXT* Context = static_cast<THREAD_CONTEXT*>(Parameter);
  Context->Irql = KeGetCurrentIrql();
  Context->System = PsIsSystemThread(PsGetCurrentThread());
  // Comes after both stores, so whoever has waited for Started can read Irql and System.
  KeSetEvent(&Context->Started, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&Context->Go, Executive, KernelMode, FALSE, NULL);
  // Raised only after the wait on Go, because a wait that may block is not allowed at
  // DISPATCH_LEVEL.
  if (Context->LeaveAt != PASSIVE_LEVEL) {
    KIRQL Ignored;
    KeRaiseIrql(Context->LeaveAt, &Ignored);
  }
  if (Context->Terminate) {
    PsTerminateSystemThread(STATUS_SUCCESS);
    // Reached only if PsTerminateSystemThread returns to its caller, which TerminateDoesNotReturn
    // rules out.
    Context->PastTerminate = true;
  }
}

class SystemThread : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Notification events stay signaled, so it does not matter whether the set or the wait comes
    // first.
    KeInitializeEvent(&Context.Started, NotificationEvent, FALSE);
    KeInitializeEvent(&Context.Go, NotificationEvent, FALSE);
  }
  // Returns once the body has reported and is on its way to wait for Go. The caller owns the
  // handle and must set Go, or the thread stays parked on an event inside the fixture.
  HANDLE Start()
  {
    HANDLE Handle = NULL;
    EXPECT_EQ(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadBody, &Context), STATUS_SUCCESS);
    KeWaitForSingleObject(&Context.Started, Executive, KernelMode, FALSE, NULL);
    return Handle;
  }
  // The thread object behind a handle, referenced, as a driver that waits for its thread gets it.
  static PKTHREAD Object(HANDLE Handle)
  {
    // The caller owes one ObDereferenceObject. Until then the object can be waited on even after
    // its handle is closed.
    PVOID Thread = NULL;
    EXPECT_EQ(ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Thread, NULL), STATUS_SUCCESS);
    return static_cast<PKTHREAD>(Thread);
  }
  THREAD_CONTEXT Context;
};

} // namespace

TEST_F(SystemThread, RunsAtPassiveAndItsObjectSignalsAtTheEnd)
{
  HANDLE Handle = Start();
  EXPECT_EQ(Context.Irql.load(), PASSIVE_LEVEL);
  EXPECT_TRUE(Context.System.load());
  EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
  PKTHREAD Thread = Object(Handle);
  LARGE_INTEGER Zero{};
  // A zero timeout only polls. The thread cannot have ended yet, because Go is still clear.
  EXPECT_EQ(KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, &Zero), STATUS_TIMEOUT);
  KeSetEvent(&Context.Go, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  ObDereferenceObject(Thread);

  // The pointer reference is already dropped, so what is counted here is the open handle alone.
  // The assertion also guards the index into the list on the next line.
  ASSERT_EQ(KiQueryOpenHandles(ThisModule().c_str()).size(), 1u) << "the handle outlives the thread";
  EXPECT_EQ(KiQueryOpenHandles(ThisModule().c_str())[0].Type, "Thread");
  PVOID Object = NULL;
  // Handle is still open, so the failure must be about its type and not about its validity.
  EXPECT_EQ(ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, &Object, NULL),
            STATUS_OBJECT_TYPE_MISMATCH);
  // The pseudo handle for the current thread needs no close, but the reference it yields is a real
  // one and is dropped below.
  EXPECT_EQ(ObReferenceObjectByHandle(NtCurrentThread(), 0, *PsThreadType, KernelMode, &Object, NULL), STATUS_SUCCESS);
  EXPECT_EQ(Object, (PVOID)KeGetCurrentThread());
  ObDereferenceObject(Object);
  EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS);
  EXPECT_TRUE(KiQueryOpenHandles(ThisModule().c_str()).empty());
}

TEST_F(SystemThread, TerminateDoesNotReturn)
{
  // Has to precede Start, since the body reads the flag without any lock.
  Context.Terminate = true;
  HANDLE Handle = Start();
  PKTHREAD Thread = Object(Handle);
  // Closed while the thread still runs. The wait below works through the reference in Thread.
  ZwClose(Handle);
  KeSetEvent(&Context.Go, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  ObDereferenceObject(Thread);
  // Read after the thread object has signaled, so false means "never reached" and not "not yet".
  EXPECT_FALSE(Context.PastTerminate.load());
  PVOID Object = NULL;
  EXPECT_EQ(ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Object, NULL),
            STATUS_INVALID_HANDLE)
      << "closed";
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER) << "not a system thread";
}

TEST_F(SystemThread, StopsForBadCreationEndAndClose)
{
  StopRecorder Recorder;
  // Makes the body raise to DISPATCH_LEVEL after Go and return there, which is the first of the
  // three offences.
  Context.LeaveAt = DISPATCH_LEVEL;
  HANDLE Handle = Start();
  PKTHREAD Thread = Object(Handle);
  KeSetEvent(&Context.Go, IO_NO_INCREMENT, FALSE);
  // The test relies on the thread's stop being recorded by the time its object signals. That puts
  // it at index 0, ahead of the two stops provoked on this thread.
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(Thread);
  EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS);
  // The second close must both return an error and raise a stop.
  EXPECT_EQ(ZwClose(Handle), STATUS_INVALID_HANDLE);
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  HANDLE Never = NULL;
  // Creation has to fail outright. Then no body runs on Context, and there is no handle to close.
  EXPECT_NE(PsCreateSystemThread(&Never, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadBody, &Context), STATUS_SUCCESS);
  KeLowerIrql(Old);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 3u);
  EXPECT_EQ(Stops[0].Rule, "system thread ended above PASSIVE_LEVEL");
  EXPECT_EQ(Stops[1].Rule, "ZwClose of a handle that is not open");
  EXPECT_EQ(Stops[1].Code, 0x93u);
  EXPECT_EQ(Stops[2].Rule, "PsCreateSystemThread above PASSIVE_LEVEL");
  for (const KI_STOP& Stop : Stops) {
    EXPECT_EQ(Stop.Module, ThisModule());
  }
}

// ---- system work items ---------------------------------------------------------------------------------------

namespace {

// Irql and RanOn are plain fields that the worker writes before it sets Done, so a test reads them
// only after waiting for Done. The queued item is part of the structure, which must therefore
// outlive the last run.
struct WORK_CONTEXT {
  WORK_QUEUE_ITEM Item;
  KEVENT Done;
  std::atomic<int> Runs{0};
  int RequeueTimes = 0;
  KIRQL Irql = HIGH_LEVEL;
  std::thread::id RanOn;
  bool LeaveAtDispatch = false;
};

VOID NTAPI WorkRoutine(PVOID Parameter)
{
  WORK_CONTEXT* Context = static_cast<WORK_CONTEXT*>(Parameter);
  Context->Irql = KeGetCurrentIrql();
  Context->RanOn = std::this_thread::get_id();
  // With RequeueTimes at 2, runs 1 and 2 queue the item again and run 3 goes on to set Done. With
  // 0 the first run already does.
  if (++Context->Runs <= Context->RequeueTimes) {
    // Allowed from inside the routine, because the item has left the queue by the time it runs.
    // Another worker may pick it up at once, so this run returns without touching the context
    // again.
    ExQueueWorkItem(&Context->Item, DelayedWorkQueue);
    return;
  }
  if (Context->LeaveAtDispatch) {
    // Raised and left so, which makes the routine return at DISPATCH_LEVEL. KeSetEvent may still
    // be called there.
    KeRaiseIrqlToDpcLevel();
  }
  KeSetEvent(&Context->Done, IO_NO_INCREMENT, FALSE);
}

class SystemWork : public ::testing::Test {
protected:
  void SetUp() override
  {
    ExInitializeWorkItem(&Context.Item, WorkRoutine, &Context);
    KeInitializeEvent(&Context.Done, NotificationEvent, FALSE);
  }
  WORK_CONTEXT Context;
};

} // namespace

TEST_F(SystemWork, RunsAtPassiveOnAWorkerAndMayQueueItselfAgain)
{
  Context.RequeueTimes = 2;
  // Queueing is allowed up to DISPATCH_LEVEL, so the first call is made at that limit.
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  ExQueueWorkItem(&Context.Item, DelayedWorkQueue);
  KeLowerIrql(Old);
  KeWaitForSingleObject(&Context.Done, Executive, KernelMode, FALSE, NULL);
  // One run from the test's queueing and two from the routine's own.
  EXPECT_EQ(Context.Runs.load(), 3);
  EXPECT_EQ(Context.Irql, PASSIVE_LEVEL);
  EXPECT_NE(Context.RanOn, std::this_thread::get_id());
}

TEST_F(SystemWork, QueueingAQueuedItemAndReturningAtDispatchStop)
{
  StopRecorder Recorder;
  Context.LeaveAtDispatch = true;
  {
    // The first queueing must still be waiting when the second is made, or there would be no stop
    // and the routine could run twice. The blocker has to be gone before the wait on Done.
    WorkerBlocker Blocker;
    ExQueueWorkItem(&Context.Item, DelayedWorkQueue);
    ExQueueWorkItem(&Context.Item, DelayedWorkQueue);
  }
  KeWaitForSingleObject(&Context.Done, Executive, KernelMode, FALSE, NULL);
  // Done is set inside the routine, but the second stop comes only after the routine has returned,
  // so the wait above is not enough.
  while (Recorder.Count() < 2) {
    std::this_thread::yield();
  }
  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  EXPECT_EQ(Stops[0].Rule, "work item queued again while still queued");
  EXPECT_EQ(Stops[0].Code, 0xE4u);
  EXPECT_EQ(Stops[1].Rule, "work item returned at an IRQL above PASSIVE_LEVEL");
  EXPECT_EQ(Stops[1].Code, 0xE1u);
  // The refused second queueing must not have added a run.
  EXPECT_EQ(Context.Runs.load(), 1);
}

// ---- a worker thread as the driver framework builds it -------------------------------------------------------

namespace {

// One system thread sleeping on a table of semaphores: entry 0 stops it, every other release is one callback.
struct SEMAPHORE_WORKER {
  static constexpr ULONG Entries = 10;
  KSEMAPHORE Semaphores[Entries];
  PVOID Objects[Entries];
  // Ten objects are more than the wait blocks built into a thread, so the wait needs this array.
  // It must stay valid while the wait lasts.
  KWAIT_BLOCK WaitBlocks[Entries];
  // Released by the worker on its way out, so that a test can wait for the stop with a timeout.
  KSEMAPHORE Exit;
  std::vector<ULONG> Calls; // entry of each callback, in order; written by the worker only
  KEVENT Hold;              // the worker waits on it before each callback while a test arranges releases

  SEMAPHORE_WORKER()
  {
    KeInitializeSemaphore(&Semaphores[0], 0, 2);
    KeInitializeSemaphore(&Exit, 0, 2);
    for (ULONG i = 1; i < Entries; i++) {
      KeInitializeSemaphore(&Semaphores[i], 0, 128);
    }
    for (ULONG i = 0; i < Entries; i++) {
      // Same order as Semaphores, so the index in a wait status is also the semaphore's entry.
      Objects[i] = &Semaphores[i];
    }
    // Starts signaled, so the worker passes straight through until a test clears it.
    KeInitializeEvent(&Hold, NotificationEvent, TRUE);
  }

  static VOID NTAPI Run(PVOID Context)
  {
    SEMAPHORE_WORKER* Worker = static_cast<SEMAPHORE_WORKER*>(Context);
    for (;;) {
      // A satisfied wait takes one count from one semaphore, so three releases make three passes.
      // If several are signaled the lowest index wins, which puts the stop entry ahead of waiting
      // work.
      NTSTATUS Status = KeWaitForMultipleObjects(Entries, Worker->Objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                                 Worker->WaitBlocks);
      if (Status == STATUS_WAIT_0) {
        break;
      }
      // The count is already taken at this point, so releases made while the worker is held pile
      // up for later passes.
      KeWaitForSingleObject(&Worker->Hold, Executive, KernelMode, FALSE, NULL);
      // A status of STATUS_WAIT_0 + 3 records entry 3.
      Worker->Calls.push_back((ULONG)(Status - STATUS_WAIT_0));
    }
    // The last use of Worker. The thread itself is still running after this, so Exit alone does
    // not prove that it has ended.
    KeReleaseSemaphore(&Worker->Exit, 0, 1, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

} // namespace

TEST(SemaphoreWorker, OneCallPerReleaseLowestEntryFirstAndStopWithinItsTimeout)
{
  SEMAPHORE_WORKER Worker;
  HANDLE Handle;
  ASSERT_EQ(PsCreateSystemThread(&Handle, 0, NULL, NULL, NULL, SEMAPHORE_WORKER::Run, &Worker), STATUS_SUCCESS);
  // Nothing has been released yet, so the worker cannot have got as far as Hold.
  KeClearEvent(&Worker.Hold);
  KeReleaseSemaphore(&Worker.Semaphores[3], 0, 1, FALSE);
  // While the worker holds its first call, work piles up on two entries.
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  // Entry 9 is released before the two further releases of entry 3, so that the result tells index
  // order from release order.
  KeReleaseSemaphore(&Worker.Semaphores[9], 0, 1, FALSE);
  KeReleaseSemaphore(&Worker.Semaphores[3], 0, 1, FALSE);
  KeReleaseSemaphore(&Worker.Semaphores[3], 0, 1, FALSE);
  KeLowerIrql(Old);
  KeSetEvent(&Worker.Hold, IO_NO_INCREMENT, FALSE);
  // Entry 9 is the highest, so its count goes last. Once it reads 0 the worker has taken all the
  // work and will record that call before it can see the stop entry.
  while (KeReadStateSemaphore(&Worker.Semaphores[9]) != 0) {
    std::this_thread::yield();
  }
  // The stop entry, released last, still wins over nothing pending.
  KeReleaseSemaphore(&Worker.Semaphores[0], 0, 1, FALSE);
  LARGE_INTEGER OneSecond;
  // Negative means relative: 10000000 units of 100 ns make one second.
  OneSecond.QuadPart = -10000000;
  EXPECT_EQ(KeWaitForSingleObject(&Worker.Exit, Executive, KernelMode, FALSE, &OneSecond), STATUS_SUCCESS);
  // Three releases of entry 3 come out ahead of the earlier release of entry 9. Calls can be read
  // without a lock because the worker adds nothing after releasing Exit.
  EXPECT_EQ(Worker.Calls, (std::vector<ULONG>{3, 3, 3, 9}));

  PVOID Thread;
  ASSERT_EQ(ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Thread, NULL), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS);
  // Worker is on this stack, so the test must not return before the thread has really ended.
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(Thread);
  EXPECT_TRUE(KiQueryPendingOperations(ThisModule().c_str()).empty());
}

// ---- ending while holding a KMUTEX or inside a critical region -----------------------------------------------

namespace {

struct HOLDING_CONTEXT {
  KMUTEX Mutex;
  bool TakeMutex = false;
  bool EnterCriticalRegion = false;
  WORK_QUEUE_ITEM Item;
  KEVENT Done;
};

// Runs on the thread or worker under test and gives nothing back, so that whatever it took is
// still held when the routine returns.
void TakeWhatTheContextSays(HOLDING_CONTEXT* Context)
{
  if (Context->TakeMutex) {
    KeWaitForSingleObject(&Context->Mutex, Executive, KernelMode, FALSE, NULL);
  }
  if (Context->EnterCriticalRegion) {
    KeEnterCriticalRegion();
  }
}

VOID NTAPI EndHolding(PVOID Parameter)
{
  TakeWhatTheContextSays(static_cast<HOLDING_CONTEXT*>(Parameter));
}

// Sets Done while still holding, so a test that wakes on Done may be ahead of the stop.
VOID NTAPI WorkHolding(PVOID Parameter)
{
  HOLDING_CONTEXT* Context = static_cast<HOLDING_CONTEXT*>(Parameter);
  TakeWhatTheContextSays(Context);
  KeSetEvent(&Context->Done, IO_NO_INCREMENT, FALSE);
}

// A row sets one of the two flags, because the test reads its stop through Single and two offences
// at once would leave that blank.
struct HOLDING_CASE {
  const char* Name;
  bool TakeMutex;
  bool EnterCriticalRegion;
  ULONG Code;
  const char* Rule;
};

const HOLDING_CASE ThreadEnds[] = {
    {"KMUTEX", true, false, 0x4000008A, "system thread ended holding a KMUTEX"},
    {"CriticalRegion", false, true, 0x20, "system thread ended inside a critical region"},
};

class ThreadEndHolding : public ::testing::TestWithParam<HOLDING_CASE> {};

} // namespace

TEST_P(ThreadEndHolding, IsAStopNamingTheThreadsModule)
{
  StopRecorder Recorder;
  HOLDING_CONTEXT Context;
  KeInitializeMutex(&Context.Mutex, 0);
  Context.TakeMutex = GetParam().TakeMutex;
  Context.EnterCriticalRegion = GetParam().EnterCriticalRegion;
  HANDLE Handle;
  ASSERT_EQ(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, EndHolding, &Context), STATUS_SUCCESS);
  PVOID Thread;
  ASSERT_EQ(ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Thread, NULL), STATUS_SUCCESS);
  // The stop is raised as the thread ends, so it is read only after this wait. Context is on the
  // stack and needs the same wait.
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(Thread);
  ZwClose(Handle);
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Code, GetParam().Code);
  EXPECT_EQ(Stop.Rule, GetParam().Rule);
  EXPECT_EQ(Stop.Module, ThisModule());
}

INSTANTIATE_TEST_SUITE_P(Holding, ThreadEndHolding, ::testing::ValuesIn(ThreadEnds),
                         [](const ::testing::TestParamInfo<HOLDING_CASE>& Info) { return Info.param.Name; });

TEST(WorkItemHolding, ReturningHoldingAKMutexIsAStop)
{
  StopRecorder Recorder;
  HOLDING_CONTEXT Context;
  KeInitializeMutex(&Context.Mutex, 0);
  KeInitializeEvent(&Context.Done, SynchronizationEvent, FALSE);
  Context.TakeMutex = true;
  ExInitializeWorkItem(&Context.Item, WorkHolding, &Context);
  ExQueueWorkItem(&Context.Item, DelayedWorkQueue);
  KeWaitForSingleObject(&Context.Done, Executive, KernelMode, FALSE, NULL);
  // The stop comes after the routine returned, on the worker.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a missing stop into failed checks on a blank KI_STOP, where an endless loop
  // would hang the run.
  while (Recorder.Count() == 0 && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::yield();
  }
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Code, 0x39u);
  EXPECT_EQ(Stop.Rule, "work item returned holding a KMUTEX");
  EXPECT_EQ(Stop.Module, ThisModule());
  // The second parameter carries the pointer that the item hands to its routine.
  EXPECT_EQ(Stop.Parameters[1], (ULONG_PTR)&Context);
}
