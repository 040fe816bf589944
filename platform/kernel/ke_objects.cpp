// Events, semaphores and mutexes.
#include "ke_dispatch.h"
#include "vf_stop.h"

namespace {

bool CheckSignalIrql(const void* Caller, const char* Rule)
{
  KIRQL Irql = KiCurrentThread()->Irql;
  if (Irql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, Rule, Irql);
    return false;
  }
  return true;
}

LONG SetEventLocked(PRKEVENT Event)
{
  LONG Previous = KiReadSignalState(&Event->Header);
  if (Previous == 0) {
    KiSetSignalState(&Event->Header, 1);
    KiWaitTestLocked(&Event->Header);
  }
  return Previous;
}

} // namespace

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
  KiInitializeDispatcherHeader(&Event->Header,
                               Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
                               sizeof(KEVENT), State ? 1 : 0);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckSignalIrql(KI_CALLER(), "KeSetEvent above DISPATCH_LEVEL")) {
    return KiReadSignalState(&Event->Header);
  }
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  return SetEventLocked(Event);
}

LONG NTAPI KeResetEvent(PRKEVENT Event)
{
  if (!CheckSignalIrql(KI_CALLER(), "KeResetEvent above DISPATCH_LEVEL")) {
    return KiReadSignalState(&Event->Header);
  }
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  LONG Previous = KiReadSignalState(&Event->Header);
  KiSetSignalState(&Event->Header, 0);
  return Previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event)
{
  KiSetSignalState(&Event->Header, 0);
}

LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckSignalIrql(KI_CALLER(), "KePulseEvent above DISPATCH_LEVEL")) {
    return KiReadSignalState(&Event->Header);
  }
  std::lock_guard<std::mutex> Guard(KiDispatcherLock());
  LONG Previous = SetEventLocked(Event);
  KiSetSignalState(&Event->Header, 0);
  return Previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
  return KiReadSignalState(&Event->Header);
}

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
  KiInitializeDispatcherHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
  Semaphore->Limit = Limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckSignalIrql(KI_CALLER(), "KeReleaseSemaphore above DISPATCH_LEVEL")) {
    return KiReadSignalState(&Semaphore->Header);
  }
  std::unique_lock<std::mutex> Guard(KiDispatcherLock());
  LONG Previous = KiReadSignalState(&Semaphore->Header);
  LONG Limit = Semaphore->Limit;
  // Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED here; no kernel caller handles it, so it ends as this bug check.
  if (Adjustment <= 0 || Previous > Limit - Adjustment) {
    Guard.unlock();
    VfStop(KMODE_EXCEPTION_NOT_HANDLED, KI_CALLER(), "KeReleaseSemaphore over the limit",
           (ULONG_PTR)(ULONG)STATUS_SEMAPHORE_LIMIT_EXCEEDED, (ULONG_PTR)Semaphore, (ULONG_PTR)Previous,
           (ULONG_PTR)Limit);
    return Previous;
  }
  KiSetSignalState(&Semaphore->Header, Previous + Adjustment);
  if (Previous == 0) {
    KiWaitTestLocked(&Semaphore->Header);
  }
  return Previous;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
  return KiReadSignalState(&Semaphore->Header);
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
  UNREFERENCED_PARAMETER(Level);
  VfForgetLocks(Mutex, sizeof(*Mutex));
  KiInitializeDispatcherHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
  Mutex->OwnerThread = NULL;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
  InitializeListHead(&Mutex->MutantListEntry);
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
  UNREFERENCED_PARAMETER(Wait);
  if (!CheckSignalIrql(KI_CALLER(), "KeReleaseMutex above DISPATCH_LEVEL")) {
    return KiReadSignalState(&Mutex->Header);
  }
  PKTHREAD Thread = KiCurrentThread();
  std::unique_lock<std::mutex> Guard(KiDispatcherLock());
  LONG Previous = KiReadSignalState(&Mutex->Header);
  if (Mutex->OwnerThread != Thread || Previous > 0) {
    PKTHREAD Owner = Mutex->OwnerThread;
    Guard.unlock();
    VfStop(THREAD_NOT_MUTEX_OWNER, KI_CALLER(), "KeReleaseMutex by a thread that does not own it", (ULONG_PTR)Mutex,
           (ULONG_PTR)Owner, (ULONG_PTR)Thread);
    return Previous;
  }
  KiSetSignalState(&Mutex->Header, Previous + 1);
  if (Previous + 1 == 1) {
    Mutex->OwnerThread = NULL;
    VfNoteLockReleased(Thread, Mutex);
    KiWaitTestLocked(&Mutex->Header);
  }
  return Previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
  return KiReadSignalState(&Mutex->Header);
}

} // extern "C"
