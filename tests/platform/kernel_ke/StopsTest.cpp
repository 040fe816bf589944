// The kernel's rules, each broken once. Rules with more to show have their own tests beside their calls.
#include <gtest/gtest.h>

#include <wdm.h>

#include "StopRecorder.h"

// The checks all sit in ExpectSingleStop, so a new rule needs only a new row in KernelStopCases. A
// row that raises two stops fails as surely as one that raises none, because Single then gives a
// blank stop.
TEST_P(StopTable, FiresNamingTheRuleAndTheModule)
{
  ExpectSingleStop(GetParam());
}

namespace {

// Returns with the lock still taken, which is the offence itself. The lock arrives as the DPC's
// context.
VOID NTAPI HoldLockDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
  KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(Context));
}

// Never lowers the IRQL again, so the thread asks for its end at DISPATCH_LEVEL.
VOID NTAPI TerminateRaised(PVOID)
{
  KIRQL Old;
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs Body on a system thread and returns once that thread has ended.
void OnSystemThread(PKSTART_ROUTINE Body)
{
  HANDLE Handle;
  // ASSERT_EQ leaves the function with a plain return, so OnSystemThread has to stay void.
  ASSERT_EQ(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Body, NULL), STATUS_SUCCESS);
  PVOID Thread;
  // The wait needs the object and not the handle. The reference taken here keeps the object valid
  // after ZwClose.
  ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Thread, NULL);
  ZwClose(Handle);
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(Thread);
}

// Counts on the broken call inside Body returning once its stop is recorded, because the IRQL is
// restored only after Body.
void AtHighLevel(const std::function<void()>& Body)
{
  KIRQL Old;
  KeRaiseIrql(HIGH_LEVEL, &Old);
  Body();
  KeLowerIrql(Old);
}

// Name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Rule is compared whole with the stop's rule and also searched for in its printed
// line.
const STOP_CASE KernelStopCases[] = {
    {"RaiseToDpcFromHigh", IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrqlToDpcLevel above DISPATCH_LEVEL",
     [] { AtHighLevel([] { KeRaiseIrqlToDpcLevel(); }); }},
    {"LeaveCriticalRegionUnbalanced", APC_INDEX_MISMATCH, "KeLeaveCriticalRegion without KeEnterCriticalRegion",
     [] { KeLeaveCriticalRegion(); }},
    {"SpinLockAboveDispatch", IRQL_NOT_LESS_OR_EQUAL, "spin lock acquired above DISPATCH_LEVEL",
     [] {
       KSPIN_LOCK Lock = 0;
       AtHighLevel([&] { KeAcquireSpinLockRaiseToDpc(&Lock); });
     }},
    {"SpinLockReleasedToHigh", IRQL_NOT_LESS_OR_EQUAL, "spin lock released to an IRQL above DISPATCH_LEVEL",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
       // This release breaks the rule. The next one goes back to the saved IRQL and must raise
       // nothing, since a second stop would fail the case.
       KeReleaseSpinLock(&Lock, HIGH_LEVEL);
       KeReleaseSpinLock(&Lock, Old);
     }},
    {"PoolAboveDispatch", DRIVER_IRQL_NOT_LESS_OR_EQUAL, "pool allocated above DISPATCH_LEVEL",
     [] { AtHighLevel([] { ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554); }); }},
    {"FreeNull", BAD_POOL_CALLER, "ExFreePool of a NULL pointer", [] { ExFreePool(NULL); }},
    {"PagedFreedAtDispatch", DRIVER_IRQL_NOT_LESS_OR_EQUAL, "PagedPool freed at DISPATCH_LEVEL",
     [] {
       PVOID Block = ExAllocatePoolWithTag(PagedPool, 8, 0x74736554);
       KIRQL Old = KeRaiseIrqlToDpcLevel();
       // Refused at DISPATCH_LEVEL, so the block has to stay allocated. The second free, back at
       // the old IRQL, is the one that gives it up, and it must raise no stop.
       ExFreePool(Block);
       KeLowerIrql(Old);
       ExFreePool(Block);
     }},
    {"WaitAboveDispatch", IRQL_NOT_LESS_OR_EQUAL, "wait above DISPATCH_LEVEL",
     [] {
       KEVENT Event;
       // The event starts signaled and the timeout is zero, so nothing here could block and the
       // IRQL is the only thing wrong.
       KeInitializeEvent(&Event, NotificationEvent, TRUE);
       LARGE_INTEGER Zero{};
       AtHighLevel([&] { KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, &Zero); });
     }},
    {"WaitForTooMany", MAXIMUM_WAIT_OBJECTS_EXCEEDED, "wait for more than MAXIMUM_WAIT_OBJECTS objects",
     [] {
       KEVENT Event;
       KeInitializeEvent(&Event, NotificationEvent, TRUE);
       PVOID Objects[MAXIMUM_WAIT_OBJECTS + 1];
       // Waits on more than THREAD_WAIT_OBJECTS objects need the caller's own wait blocks.
       // Supplying them leaves the count as the one broken rule.
       KWAIT_BLOCK Blocks[MAXIMUM_WAIT_OBJECTS + 1];
       for (PVOID& Object : Objects) {
         Object = &Event;
       }
       KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, Objects, WaitAny, Executive, KernelMode, FALSE, NULL, Blocks);
     }},
    {"WaitForNonObject", DRIVER_VERIFIER_DETECTED_VIOLATION, "wait for something that is not a dispatcher object",
     [] {
       ULONG NotAnObject[8] = {0x77};
       // There is no timeout, so the call must come back after its stop and not start waiting.
       KeWaitForSingleObject(NotAnObject, Executive, KernelMode, FALSE, NULL);
     }},
    {"DelayAtDispatch", IRQL_NOT_LESS_OR_EQUAL, "KeDelayExecutionThread above APC_LEVEL",
     [] {
       LARGE_INTEGER Interval;
       Interval.QuadPart = -1;
       KIRQL Old = KeRaiseIrqlToDpcLevel();
       KeDelayExecutionThread(KernelMode, FALSE, &Interval);
       KeLowerIrql(Old);
     }},
    {"SetEventAboveDispatch", IRQL_NOT_LESS_OR_EQUAL, "KeSetEvent above DISPATCH_LEVEL",
     [] {
       KEVENT Event;
       KeInitializeEvent(&Event, NotificationEvent, FALSE);
       AtHighLevel([&] { KeSetEvent(&Event, IO_NO_INCREMENT, FALSE); });
     }},
    {"QueueDpcWithoutRoutine", TIMER_OR_DPC_INVALID, "KeInsertQueueDpc of a DPC without a routine",
     [] {
       KDPC Dpc;
       // Initialising with a NULL routine is expected to pass quietly; the stop belongs to the
       // queueing.
       KeInitializeDpc(&Dpc, NULL, NULL);
       KeInsertQueueDpc(&Dpc, NULL, NULL);
     }},
    {"DpcReturnsHoldingALock", DRIVER_VERIFIER_DETECTED_VIOLATION, "DPC routine returned with a spin lock held",
     [] {
       static KSPIN_LOCK Lock = 0;
       static KDPC Dpc;
       KeInitializeDpc(&Dpc, HoldLockDpc, &Lock);
       KeInsertQueueDpc(&Dpc, NULL, NULL);
       // The routine runs on another thread. Without the flush the stop could arrive after
       // ExpectSingleStop has counted.
       KeFlushQueuedDpcs();
       // HoldLockDpc left the lock taken, and static storage would carry that into a repeated run
       // of the case.
       Lock = 0;
     }},
    {"TimerNegativePeriod", TIMER_OR_DPC_INVALID, "KeSetTimerEx with a negative period",
     [] {
       KTIMER Timer;
       KeInitializeTimer(&Timer);
       LARGE_INTEGER Due;
       // A valid relative time of 10000 units of 100 ns, or 1 ms, so that only the period of -1 is
       // at fault.
       Due.QuadPart = -10000;
       KeSetTimerEx(&Timer, Due, -1, NULL);
     }},
    {"WorkItemToUnknownQueue", 0xE4, "work item queued to an unknown queue",
     [] {
       WORK_QUEUE_ITEM Item;
       ExInitializeWorkItem(
           &Item, [](PVOID) {}, NULL);
       // MaximumWorkQueue is the end marker of the queue types and names no queue.
       ExQueueWorkItem(&Item, MaximumWorkQueue);
     }},
    {"TerminateAtDispatch", IRQL_NOT_LESS_OR_EQUAL, "PsTerminateSystemThread above PASSIVE_LEVEL",
     [] { OnSystemThread(TerminateRaised); }},
    {"ZwCloseAtDispatch", IRQL_NOT_LESS_OR_EQUAL, "ZwClose above PASSIVE_LEVEL",
     [] {
       KIRQL Old = KeRaiseIrqlToDpcLevel();
       // Just the IRQL stop may fire here, so the NULL handle must not add one of its own.
       ZwClose(NULL);
       KeLowerIrql(Old);
     }},
    {"FastMutexAtDispatch", IRQL_NOT_LESS_OR_EQUAL, "ExAcquireFastMutex above APC_LEVEL",
     [] {
       FAST_MUTEX Mutex;
       ExInitializeFastMutex(&Mutex);
       KIRQL Old = KeRaiseIrqlToDpcLevel();
       ExAcquireFastMutex(&Mutex);
       KeLowerIrql(Old);
     }},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Kernel, StopTable, ::testing::ValuesIn(KernelStopCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });
