/*
 * Carries out waits on dispatcher objects under one global lock, which guards signal states, wait
 * lists and the threads' wait fields. A wait first tries to take its objects at once; failing
 * that, it links one wait block per object and sleeps on the thread's own condition variable. The
 * code that signals an object calls KiWaitTestLocked, which takes the objects on the sleeper's
 * behalf and ends its wait, so the sleeper only picks up the status. Timeouts and alerts end a
 * wait the same way, while special APCs interrupt it and let it go on.
 */
#include "ke_clock.h"
#include "ke_control.h"
#include "ke_dispatch.h"
#include "vf_stop.h"

namespace {

// The queue and ApcPending change together under the dispatcher lock. The caller gets the routines
// in a vector of its own, to run after letting go of the lock.
std::vector<KI_SPECIAL_APC> TakeSpecialApcsLocked(PKTHREAD Thread)
{
  std::vector<KI_SPECIAL_APC> Apcs;
  Apcs.swap(Thread->SpecialApcs);
  Thread->ApcPending.store(false);
  return Apcs;
}

// Call this without the dispatcher lock, which is not recursive and which a routine needs as soon
// as it signals or waits for something.
void RunSpecialApcs(const std::vector<KI_SPECIAL_APC>& Apcs)
{
  for (const KI_SPECIAL_APC& Apc : Apcs) {
    Apc.Routine(Apc.Context);
  }
}

LIST_ENTRY& TimedWaiters()
{
  static LIST_ENTRY* Head = [] {
    LIST_ENTRY* New = new LIST_ENTRY;
    InitializeListHead(New);
    return New;
  }();
  return *Head;
}

bool IsDispatcherObject(const DISPATCHER_HEADER* Object)
{
  switch (Object->Type) {
  case EventNotificationObject:
  case EventSynchronizationObject:
  case MutantObject:
  case SemaphoreObject:
  case ThreadObject:
  case TimerNotificationObject:
  case TimerSynchronizationObject:
    return true;
  default:
    return false;
  }
}

// Applies the side effect of a successful wait; the caller has already found the object signalled
// for this thread. Notification events, notification timers and threads fall to the default and
// stay signalled for further waiters.
void Satisfy(PDISPATCHER_HEADER Object, PKTHREAD Thread)
{
  switch (Object->Type) {
  case EventSynchronizationObject:
  case TimerSynchronizationObject:
    KiSetSignalState(Object, 0);
    break;
  case SemaphoreObject:
    KiSetSignalState(Object, KiReadSignalState(Object) - 1);
    break;
  case MutantObject: {
    PKMUTANT Mutant = CONTAINING_RECORD(Object, KMUTANT, Header);
    KiSetSignalState(Object, KiReadSignalState(Object) - 1);
    // A mutex goes from 1 to 0 when first taken, which records the owner. When the owner takes it
    // again it goes from 0 to -1, and the owner stays as it is.
    if (KiReadSignalState(Object) == 0) {
      Mutant->OwnerThread = Thread;
    }
    break;
  }
  default:
    break;
  }
}

// Takes the thread's wait blocks off every object and lets it run with Status.
void EndWait(PKTHREAD Thread, NTSTATUS Status)
{
  // The blocks may belong to an array the waiter supplied, so they must be off every list before
  // the waiter can return and reuse that memory.
  for (ULONG i = 0; i < Thread->WaitCount; i++) {
    RemoveEntryList(&Thread->WaitBlockList[i].WaitListEntry);
  }
  Thread->WaitCount = 0;
  Thread->WaitStatus = Status;
  // Changed under the lock before the notify, since the sleeper's loop goes by WaitState and not
  // by the wake-up itself.
  Thread->WaitState = KWAIT_STATE::Satisfied;
  Thread->WaitCondition.notify_one();
}

bool AllSignaledFor(PKTHREAD Thread, ULONG Count, PKWAIT_BLOCK Blocks)
{
  for (ULONG i = 0; i < Count; i++) {
    if (!KiIsSignaledFor(static_cast<PDISPATCHER_HEADER>(Blocks[i].Object), Thread)) {
      return false;
    }
  }
  return true;
}

// Satisfies the thread's wait if its objects allow it now; the status it ends with, or STATUS_PENDING.
NTSTATUS TrySatisfy(PKTHREAD Thread, ULONG Count, PKWAIT_BLOCK Blocks, WAIT_TYPE WaitType)
{
  // The lowest signalled index wins and only that object is changed. With objects 1 and 2 of three
  // signalled, object 1 is taken and the status is STATUS_WAIT_0 + 1.
  if (WaitType == WaitAny) {
    for (ULONG i = 0; i < Count; i++) {
      PDISPATCHER_HEADER Object = static_cast<PDISPATCHER_HEADER>(Blocks[i].Object);
      if (KiIsSignaledFor(Object, Thread)) {
        Satisfy(Object, Thread);
        return STATUS_WAIT_0 + (NTSTATUS)i;
      }
    }
    return STATUS_PENDING;
  }
  // Nothing is taken until all objects are available, so a WaitAll never holds one object while
  // waiting for another. The test for 0 is needed because AllSignaledFor is true for an empty
  // list.
  if (Count == 0 || !AllSignaledFor(Thread, Count, Blocks)) {
    return STATUS_PENDING;
  }
  for (ULONG i = 0; i < Count; i++) {
    Satisfy(static_cast<PDISPATCHER_HEADER>(Blocks[i].Object), Thread);
  }
  return STATUS_WAIT_0;
}

// Validates the request, tries to finish without sleeping, and otherwise links the wait blocks and
// sleeps until some code ends the wait. With Count 0 no object can satisfy it, so only the timeout
// or an alert does.
NTSTATUS WaitForObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                        const LARGE_INTEGER* Timeout, PKWAIT_BLOCK WaitBlockArray, bool Delay, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  // At DISPATCH_LEVEL a thread may only poll, which means a timeout that is present and zero. A
  // NULL timeout means waiting forever and is refused there too.
  if (Thread->Irql > DISPATCH_LEVEL ||
      (Thread->Irql == DISPATCH_LEVEL && (Timeout == NULL || Timeout->QuadPart != 0))) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller,
           Thread->Irql > DISPATCH_LEVEL ? "wait above DISPATCH_LEVEL"
                                         : "wait at DISPATCH_LEVEL with a timeout other than zero",
           Thread->Irql, Timeout == NULL ? (ULONG_PTR)-1 : (ULONG_PTR)Timeout->QuadPart);
    return STATUS_TIMEOUT;
  }
  if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL)) {
    VfStop(MAXIMUM_WAIT_OBJECTS_EXCEEDED, Caller,
           Count > MAXIMUM_WAIT_OBJECTS ? "wait for more than MAXIMUM_WAIT_OBJECTS objects"
                                        : "wait for more than THREAD_WAIT_OBJECTS objects without a wait block array",
           Count);
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < Count; i++) {
    if (Object[i] == NULL || !IsDispatcherObject(static_cast<PDISPATCHER_HEADER>(Object[i]))) {
      VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller, "wait for something that is not a dispatcher object",
             (ULONG_PTR)Object[i], i);
      return STATUS_INVALID_PARAMETER;
    }
  }
  // The thread's built-in blocks suffice for up to THREAD_WAIT_OBJECTS objects; the check above
  // made sure that a larger wait brought its own array.
  PKWAIT_BLOCK Blocks = WaitBlockArray != NULL ? WaitBlockArray : Thread->WaitBlock;
  for (ULONG i = 0; i < Count; i++) {
    Blocks[i].Thread = Thread;
    Blocks[i].Object = Object[i];
    // Links the blocks into a ring: for three objects 0 leads to 1, 1 to 2 and 2 back to 0.
    Blocks[i].NextWaitBlock = &Blocks[(i + 1) % Count];
    Blocks[i].WaitKey = (USHORT)i;
    Blocks[i].WaitType = (UCHAR)WaitType;
    Blocks[i].BlockState = 0;
  }

  // Held from the first test until the sleep, so an object signalled in between cannot be missed.
  std::unique_lock<std::mutex> Guard(KiDispatcherLock());
  NTSTATUS Status = TrySatisfy(Thread, Count, Blocks, WaitType);
  if (Status != STATUS_PENDING) {
    return Status;
  }
  // An alert that came before the wait is used up here, but only after the objects were tried, so
  // a signalled object wins. STATUS_USER_APC counts for UserMode waits alone and otherwise stays
  // pending.
  if (Alertable && Thread->Alerted && (Thread->AlertStatus != STATUS_USER_APC || WaitMode == UserMode)) {
    Thread->Alerted = FALSE;
    return Thread->AlertStatus;
  }
  bool Timed = Timeout != NULL;
  ULONGLONG Deadline = Timed ? KiDueTimeToInterruptTime(Timeout->QuadPart) : 0;
  // For a delay, running out of time is the normal outcome, so it reports success.
  NTSTATUS TimeoutStatus = Delay ? STATUS_SUCCESS : STATUS_TIMEOUT;
  if (Timed && KiQueryInterruptTime() >= Deadline) {
    return TimeoutStatus;
  }

  for (ULONG i = 0; i < Count; i++) {
    InsertTailList(&static_cast<PDISPATCHER_HEADER>(Object[i])->WaitListHead, &Blocks[i].WaitListEntry);
  }
  Thread->WaitBlockList = Blocks;
  Thread->WaitCount = Count;
  Thread->WaitType = WaitType;
  Thread->WaitMode = WaitMode;
  Thread->WaitAlertable = Alertable;
  Thread->WaitTimed = Timed;
  Thread->WaitDeadline = Deadline;
  Thread->WaitState = KWAIT_STATE::Waiting;
  if (Timed) {
    InsertTailList(&TimedWaiters(), &Thread->TimedWaitEntry);
  }
  while (Thread->WaitState == KWAIT_STATE::Waiting) {
    // Special kernel APCs run inside a wait below APC_LEVEL, and the wait goes on after them.
    if (!Thread->SpecialApcs.empty() && Thread->Irql < APC_LEVEL) {
      std::vector<KI_SPECIAL_APC> Apcs = TakeSpecialApcsLocked(Thread);
      // The wait stays linked and in the Waiting state while the lock is free, so a routine can
      // signal the very object waited for. The continue then finds the wait satisfied instead of
      // sleeping again.
      Guard.unlock();
      RunSpecialApcs(Apcs);
      Guard.lock();
      continue;
    }
    if (Timed && KiQueryInterruptTime() >= Deadline) {
      // The sleeper notices its own deadline and ends its own wait, which takes its blocks off the
      // objects.
      EndWait(Thread, TimeoutStatus);
      break;
    }
    // On the manual clock a real-time deadline means nothing, so the thread sleeps until
    // KiWakeTimedWaitersLocked or a signal wakes it, and then compares the clock again.
    if (Timed && !KiManualClockActive()) {
      Thread->WaitCondition.wait_until(Guard, KiInterruptTimeToSteady(Deadline));
    } else {
      Thread->WaitCondition.wait(Guard);
    }
  }
  if (Timed) {
    // EndWait leaves this entry linked, so the thread removes it itself. Until then it may get a
    // needless notify, which the loop tolerates.
    RemoveEntryList(&Thread->TimedWaitEntry);
    InitializeListHead(&Thread->TimedWaitEntry);
  }
  Thread->WaitState = KWAIT_STATE::Running;
  return Thread->WaitStatus;
}

bool IsMutexToTake(PKTHREAD Thread, PVOID Object)
{
  // A mutex the thread already holds is only being taken again, which needs neither an order check
  // nor a second entry among the held locks.
  return static_cast<PDISPATCHER_HEADER>(Object)->Type == MutantObject && !VfHoldsLock(Thread, Object);
}

// A wait for a KMUTEX the thread does not hold yet is an acquisition, which the lock order must allow.
NTSTATUS WaitTakingMutexes(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                           const LARGE_INTEGER* Timeout, PKWAIT_BLOCK WaitBlockArray, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  // The order is checked before the wait, so that a bad order is reported even when the wait would
  // then never end.
  for (ULONG i = 0; i < Count; i++) {
    if (Object[i] != NULL && IsMutexToTake(Thread, Object[i])) {
      VfCheckLockOrder(Thread, Object[i], VF_LOCK_KIND::Mutex, Caller);
    }
  }
  NTSTATUS Status =
      WaitForObjects(Count, Object, WaitType, WaitMode, Alertable, Timeout, WaitBlockArray, false, Caller);
  // Only a status that names an object means something was taken. Errors are negative, and since a
  // wait has at most 64 objects, STATUS_USER_APC (0xC0) and STATUS_TIMEOUT (0x102) lie above the
  // range.
  if (Status < STATUS_WAIT_0 || Status >= STATUS_WAIT_0 + (NTSTATUS)Count) {
    return Status;
  }
  // WaitAll took every object, WaitAny just one: a status of STATUS_WAIT_0 + 2 gives First 2 and
  // Last 3.
  ULONG First = WaitType == WaitAll ? 0 : (ULONG)(Status - STATUS_WAIT_0);
  ULONG Last = WaitType == WaitAll ? Count : First + 1;
  for (ULONG i = First; i < Last; i++) {
    if (IsMutexToTake(Thread, Object[i])) {
      VfNoteLockHeld(Thread, Object[i], VF_LOCK_KIND::Mutex);
    }
  }
  return Status;
}

} // namespace

std::mutex& KiDispatcherLock()
{
  static std::mutex* Lock = new std::mutex;
  return *Lock;
}

bool KiIsSignaledFor(PDISPATCHER_HEADER Object, PKTHREAD Thread)
{
  if (Object->Type == MutantObject) {
    // A mutex counts as signalled for its owner even at 0 or below, which lets the owner take it
    // again without blocking itself.
    return KiReadSignalState(Object) > 0 || CONTAINING_RECORD(Object, KMUTANT, Header)->OwnerThread == Thread;
  }
  return KiReadSignalState(Object) > 0;
}

void KiSetSignalState(PDISPATCHER_HEADER Object, LONG SignalState)
{
  // Stored atomically because some readers, such as KeReadStateTimer, look at the state without
  // the dispatcher lock.
  __atomic_store_n(&Object->SignalState, SignalState, __ATOMIC_RELEASE);
}

// Called with the dispatcher lock held after an object was signalled. It releases waiters in list
// order, passing over those whose other objects are not ready. A semaphore at 2 with three
// single-object waiters releases the first two, reaches 0 and stops; a notification event keeps
// its state and releases all such waiters.
void KiWaitTestLocked(PDISPATCHER_HEADER Object)
{
  // Each satisfied wait may change the object and unlink several blocks, so walk again from the head.
  bool Progress = true;
  while (Progress && KiReadSignalState(Object) > 0) {
    Progress = false;
    for (PLIST_ENTRY Entry = Object->WaitListHead.Flink; Entry != &Object->WaitListHead; Entry = Entry->Flink) {
      PKWAIT_BLOCK Block = CONTAINING_RECORD(Entry, KWAIT_BLOCK, WaitListEntry);
      PKTHREAD Thread = Block->Thread;
      NTSTATUS Status = TrySatisfy(Thread, Thread->WaitCount, Thread->WaitBlockList, Thread->WaitType);
      if (Status != STATUS_PENDING) {
        EndWait(Thread, Status);
        Progress = true;
        break;
      }
    }
  }
}

void KiWakeTimedWaitersLocked()
{
  LIST_ENTRY& Head = TimedWaiters();
  for (PLIST_ENTRY Entry = Head.Flink; Entry != &Head; Entry = Entry->Flink) {
    // This only wakes the threads; each one compares the clock with its own deadline and sleeps on
    // if it is early.
    CONTAINING_RECORD(Entry, KTHREAD, TimedWaitEntry)->WaitCondition.notify_one();
  }
}

void KiSignalThreadTerminated(PKTHREAD Thread)
{
  std::vector<KI_SPECIAL_APC> Apcs;
  {
    std::lock_guard<std::mutex> Guard(KiDispatcherLock());
    KiSetSignalState(&Thread->Header, 1);
    KiWaitTestLocked(&Thread->Header);
    // Taken under the same lock hold that signals the thread. KiRunInThreadContext queues only
    // while the state is 0, so no routine can be left behind in the queue of an ended thread.
    Apcs = TakeSpecialApcsLocked(Thread);
  }
  // Routines queued while it was raised still run; later ones run on their queuer.
  RunSpecialApcs(Apcs);
}

void KiDeliverSpecialApcs(PKTHREAD Thread)
{
  // Repeats until the queue is found empty, because more routines may be queued while a batch runs
  // without the lock.
  for (;;) {
    std::vector<KI_SPECIAL_APC> Apcs;
    {
      std::lock_guard<std::mutex> Guard(KiDispatcherLock());
      Apcs = TakeSpecialApcsLocked(Thread);
    }
    if (Apcs.empty()) {
      return;
    }
    RunSpecialApcs(Apcs);
  }
}

// Either queues the routine for Thread or runs it before returning, on the calling thread.
// Returning therefore does not mean that the routine has run.
void KiRunInThreadContext(PKTHREAD Thread, void (*Routine)(PVOID Context), PVOID Context)
{
  PKTHREAD Current = KiCurrentThread();
  {
    std::lock_guard<std::mutex> Guard(KiDispatcherLock());
    bool Queue = false;
    if (Thread == Current) {
      // A raised caller keeps the routine for itself, and KiSetIrql runs it once the thread drops
      // below APC_LEVEL.
      Queue = Current->Irql >= APC_LEVEL;
    } else if (KiReadSignalState(&Thread->Header) == 0) {
      Thread->SpecialApcs.push_back(KI_SPECIAL_APC{Routine, Context});
      Thread->ApcPending.store(true);
      // Read after ApcPending is stored: a thread coming down meanwhile either saw it or is seen below here.
      KIRQL Irql = KiReadIrql(Thread);
      if (Thread->WaitState == KWAIT_STATE::Waiting) {
        // A waiter below APC_LEVEL is woken to run the routine inside its wait loop. One waiting
        // at APC_LEVEL keeps it queued until its IRQL comes down.
        if (Irql < APC_LEVEL) {
          Thread->WaitCondition.notify_all();
        }
        return;
      }
      if (Irql >= APC_LEVEL) {
        return;
      }
      // The lock has been held since the push, so the last entry is still this one. If the target
      // saw ApcPending meanwhile, it blocks on the lock and then finds the entry gone, so the
      // routine runs once.
      Thread->SpecialApcs.pop_back();
      Thread->ApcPending.store(!Thread->SpecialApcs.empty());
    }
    if (Queue) {
      Current->SpecialApcs.push_back(KI_SPECIAL_APC{Routine, Context});
      Current->ApcPending.store(true);
      return;
    }
  }
  // Reached with the dispatcher lock released, so the routine may signal objects or wait.
  Routine(Context);
}

// Ends the thread's present wait if that wait accepts the alert; otherwise leaves it for the next
// alertable wait. Only one alert is remembered, so a later one replaces the earlier status.
void KiAlertThread(PKTHREAD Thread, NTSTATUS Status)
{
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  if (Thread->WaitState == KWAIT_STATE::Waiting && Thread->WaitAlertable &&
      (Status != STATUS_USER_APC || Thread->WaitMode == UserMode)) {
    EndWait(Thread, Status);
    return;
  }
  Thread->Alerted = TRUE;
  Thread->AlertStatus = Status;
}

extern "C" {

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout)
{
  UNREFERENCED_PARAMETER(WaitReason);
  return WaitTakingMutexes(1, &Object, WaitAny, WaitMode, Alertable, Timeout, NULL, KI_CALLER());
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray)
{
  UNREFERENCED_PARAMETER(WaitReason);
  // Refused here because WaitForObjects treats a wait for no objects as a plain delay.
  if (Count == 0) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "KeWaitForMultipleObjects for no objects");
    return STATUS_INVALID_PARAMETER;
  }
  return WaitTakingMutexes(Count, Object, WaitType, WaitMode, Alertable, Timeout, WaitBlockArray, KI_CALLER());
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
  if (Interval == NULL) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "KeDelayExecutionThread without an interval");
    return STATUS_INVALID_PARAMETER;
  }
  if (KiCurrentThread()->Irql > APC_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "KeDelayExecutionThread above APC_LEVEL", KiCurrentThread()->Irql);
    return STATUS_SUCCESS;
  }
  // With no objects and the delay flag set, the elapsed interval comes back as STATUS_SUCCESS,
  // while an alert ends the delay early with its own status.
  return WaitForObjects(0, NULL, WaitAny, WaitMode, Alertable, Interval, NULL, true, KI_CALLER());
}

} // extern "C"

// The answer holds only while the lock is held, so it may be out of date by the time the caller
// looks at it.
bool KiIsThreadWaiting(PKTHREAD Thread)
{
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  return Thread->WaitState == KWAIT_STATE::Waiting;
}
