#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <wdm.h>

#include "StopRecorder.h"
#include "WorkerBlocker.h"

namespace {

VOID NTAPI IdleDpc(PKDPC, PVOID, PVOID, PVOID) {}
VOID NTAPI IdleWork(PVOID) {}

struct THREAD_GATE {
  KEVENT Go;
};

VOID NTAPI GatedThread(PVOID Context)
{
  KeWaitForSingleObject(&static_cast<THREAD_GATE*>(Context)->Go, Executive, KernelMode, FALSE, NULL);
}

std::vector<std::string> Pending()
{
  return KiQueryPendingOperations(ThisModule().c_str());
}

// A worker lets go of its record just after the routine returns.
void WaitUntilNothingPending()
{
  while (!Pending().empty()) {
    std::this_thread::yield();
  }
}

} // namespace

// What the loader checks before it unloads a driver: nothing of the module may be left to run.
TEST(PendingAtUnload, NamesTimersDpcsWorkAndThreadsUntilTheyAreGone)
{
  EXPECT_TRUE(Pending().empty());

  KTIMER Timer;
  KDPC Dpc;
  KeInitializeTimer(&Timer);
  KeInitializeDpc(&Dpc, IdleDpc, NULL);
  LARGE_INTEGER Due;
  Due.QuadPart = -10000LL * 60000;
  KeSetTimerEx(&Timer, Due, 1000, &Dpc);
  EXPECT_EQ(Pending(), std::vector<std::string>{"periodic timer set with a DPC of the module"});
  KeCancelTimer(&Timer);

  WORK_QUEUE_ITEM Item;
  ExInitializeWorkItem(&Item, IdleWork, NULL);
  {
    WorkerBlocker Blocker;
    ExQueueWorkItem(&Item, DelayedWorkQueue);
    std::vector<std::string> Now = Pending();
    // The blockers themselves are this module's running work items.
    EXPECT_EQ(std::count(Now.begin(), Now.end(), "work item queued"), 1);
    EXPECT_EQ(std::count(Now.begin(), Now.end(), "work item running"), ExpWorkerThreads);
  }
  WaitUntilNothingPending();

  THREAD_GATE Gate;
  KeInitializeEvent(&Gate.Go, NotificationEvent, FALSE);
  HANDLE Handle;
  ASSERT_EQ(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, GatedThread, &Gate), STATUS_SUCCESS);
  PVOID Thread;
  ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Thread, NULL);
  ZwClose(Handle);
  EXPECT_EQ(Pending(), std::vector<std::string>{"system thread running"});
  KeSetEvent(&Gate.Go, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(Thread);

  WaitUntilNothingPending();
}
