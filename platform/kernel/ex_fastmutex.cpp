// Fast mutexes: not recursive, held at APC_LEVEL, released by their owner.
#include "ke_thread.h"
#include "vf_stop.h"

#include <nt/ex.h>

extern "C" {

VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
  VfForgetLocks(FastMutex, sizeof(*FastMutex));
  FastMutex->Count = 1;
  FastMutex->Owner = NULL;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = PASSIVE_LEVEL;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
  PKTHREAD Thread = KiCurrentThread();
  if (Thread->Irql > APC_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "ExAcquireFastMutex above APC_LEVEL", (ULONG_PTR)FastMutex,
           Thread->Irql);
    return;
  }
  if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == Thread) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "ExAcquireFastMutex by the thread that holds it",
           (ULONG_PTR)FastMutex);
    return;
  }
  VfCheckLockOrder(Thread, FastMutex, VF_LOCK_KIND::FastMutex, KI_CALLER());
  KIRQL OldIrql;
  KeRaiseIrql(APC_LEVEL, &OldIrql);
  if (InterlockedDecrement(&FastMutex->Count) != 0) {
    InterlockedIncrement((LONG volatile*)&FastMutex->Contention);
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, NULL);
  }
  __atomic_store_n(&FastMutex->Owner, Thread, __ATOMIC_RELAXED);
  FastMutex->OldIrql = OldIrql;
  VfNoteLockHeld(Thread, FastMutex, VF_LOCK_KIND::FastMutex);
}

BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
  PKTHREAD Thread = KiCurrentThread();
  if (Thread->Irql > APC_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "ExAcquireFastMutex above APC_LEVEL", (ULONG_PTR)FastMutex,
           Thread->Irql);
    return FALSE;
  }
  KIRQL OldIrql;
  KeRaiseIrql(APC_LEVEL, &OldIrql);
  if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
    KeLowerIrql(OldIrql);
    return FALSE;
  }
  __atomic_store_n(&FastMutex->Owner, Thread, __ATOMIC_RELAXED);
  FastMutex->OldIrql = OldIrql;
  VfNoteLockHeld(Thread, FastMutex, VF_LOCK_KIND::FastMutex);
  return TRUE;
}

VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
  PKTHREAD Thread = KiCurrentThread();
  if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != Thread) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "ExReleaseFastMutex by a thread that does not hold it",
           (ULONG_PTR)FastMutex);
    return;
  }
  if (Thread->Irql != APC_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "ExReleaseFastMutex at an IRQL other than APC_LEVEL",
           (ULONG_PTR)FastMutex, Thread->Irql);
    return;
  }
  KIRQL OldIrql = (KIRQL)FastMutex->OldIrql;
  __atomic_store_n(&FastMutex->Owner, (PKTHREAD)NULL, __ATOMIC_RELAXED);
  VfNoteLockReleased(Thread, FastMutex);
  if (InterlockedIncrement(&FastMutex->Count) != 1) {
    KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
  }
  KeLowerIrql(OldIrql);
}

} // extern "C"
