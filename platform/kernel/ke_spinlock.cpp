#include "ke_spinlock.h"

#include <sched.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define KI_TSAN_PRE_LOCK(l, f) __tsan_mutex_pre_lock((l), (f))
#define KI_TSAN_POST_LOCK(l, f) __tsan_mutex_post_lock((l), (f), 0)
#define KI_TSAN_PRE_UNLOCK(l) __tsan_mutex_pre_unlock((l), 0)
#define KI_TSAN_POST_UNLOCK(l) __tsan_mutex_post_unlock((l), 0)
#else
#define KI_TSAN_PRE_LOCK(l, f) ((void)0)
#define KI_TSAN_POST_LOCK(l, f) ((void)0)
#define KI_TSAN_PRE_UNLOCK(l) ((void)0)
#define KI_TSAN_POST_UNLOCK(l) ((void)0)
#endif

#include "ke_thread.h"
#include "vf_stop.h"

namespace {

inline ULONG_PTR OwnerWord(PKTHREAD Thread)
{
  return reinterpret_cast<ULONG_PTR>(Thread);
}

inline void CpuRelax(ULONG Spins)
{
  // A holder may be preempted here, unlike on a real processor at DISPATCH_LEVEL, so give the CPU away soon.
  if (Spins < 64) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  } else {
    sched_yield();
  }
}

} // namespace

void KiAcquireSpinLockRaw(PKSPIN_LOCK SpinLock, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  ULONG_PTR Self = OwnerWord(Thread);
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == Self) {
    VfStop(SPIN_LOCK_ALREADY_OWNED, Caller, "spin lock acquired again by its owner", (ULONG_PTR)SpinLock);
    return;
  }
  VfCheckLockOrder(Thread, SpinLock, VF_LOCK_KIND::SpinLock, Caller);
  KI_TSAN_PRE_LOCK(SpinLock, 0);
  for (ULONG Spins = 0;; Spins++) {
    ULONG_PTR Expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &Expected, Self, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      break;
    }
    CpuRelax(Spins);
  }
  KI_TSAN_POST_LOCK(SpinLock, 0);
  Thread->SpinLocksHeld++;
  VfNoteLockHeld(Thread, SpinLock, VF_LOCK_KIND::SpinLock);
}

BOOLEAN KiTryAcquireSpinLockRaw(PKSPIN_LOCK SpinLock)
{
  PKTHREAD Thread = KiCurrentThread();
  ULONG_PTR Expected = 0;
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(SpinLock, __tsan_mutex_try_lock);
#endif
  BOOLEAN Acquired =
      __atomic_compare_exchange_n(SpinLock, &Expected, OwnerWord(Thread), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_post_lock(SpinLock, Acquired ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
  if (Acquired) {
    Thread->SpinLocksHeld++;
    VfNoteLockHeld(Thread, SpinLock, VF_LOCK_KIND::SpinLock);
  }
  return Acquired;
}

void KiReleaseSpinLockRaw(PKSPIN_LOCK SpinLock, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  ULONG_PTR Owner = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);
  if (Owner != OwnerWord(Thread)) {
    VfStop(SPIN_LOCK_NOT_OWNED, Caller,
           Owner == 0 ? "spin lock released that is not held" : "spin lock released by a thread that does not hold it",
           (ULONG_PTR)SpinLock, Owner);
    return;
  }
  KI_TSAN_PRE_UNLOCK(SpinLock);
  __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELEASE);
  KI_TSAN_POST_UNLOCK(SpinLock);
  Thread->SpinLocksHeld--;
  VfNoteLockReleased(Thread, SpinLock);
}

namespace {

KIRQL AcquireRaisingToDpc(PKSPIN_LOCK SpinLock, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  KIRQL Old = Thread->Irql;
  if (Old > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "spin lock acquired above DISPATCH_LEVEL", (ULONG_PTR)SpinLock, Old);
    return Old;
  }
  KiSetIrql(Thread, DISPATCH_LEVEL);
  KiAcquireSpinLockRaw(SpinLock, Caller);
  return Old;
}

void ReleaseLowering(PKSPIN_LOCK SpinLock, KIRQL NewIrql, const void* Caller)
{
  PKTHREAD Thread = KiCurrentThread();
  if (Thread->Irql != DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "spin lock released at an IRQL other than DISPATCH_LEVEL",
           (ULONG_PTR)SpinLock, Thread->Irql, NewIrql);
    return;
  }
  if (NewIrql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "spin lock released to an IRQL above DISPATCH_LEVEL", (ULONG_PTR)SpinLock,
           Thread->Irql, NewIrql);
    return;
  }
  ULONG Held = Thread->SpinLocksHeld;
  KiReleaseSpinLockRaw(SpinLock, Caller);
  if (Thread->SpinLocksHeld == Held) {
    return;
  }
  if (NewIrql < DISPATCH_LEVEL && Thread->SpinLocksHeld != 0) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller, "IRQL lowered below DISPATCH_LEVEL with a spin lock held",
           (ULONG_PTR)SpinLock, Thread->SpinLocksHeld);
    return;
  }
  KiSetIrql(Thread, NewIrql);
}

void AcquireAtDpc(PKSPIN_LOCK SpinLock, const void* Caller)
{
  if (KiCurrentThread()->Irql < DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_GREATER_OR_EQUAL, Caller, "spin lock acquired at DPC level from below DISPATCH_LEVEL",
           (ULONG_PTR)SpinLock, KiCurrentThread()->Irql);
    return;
  }
  KiAcquireSpinLockRaw(SpinLock, Caller);
}

void ReleaseFromDpc(PKSPIN_LOCK SpinLock, const void* Caller)
{
  if (KiCurrentThread()->Irql < DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_GREATER_OR_EQUAL, Caller, "spin lock released from DPC level below DISPATCH_LEVEL",
           (ULONG_PTR)SpinLock, KiCurrentThread()->Irql);
    return;
  }
  KiReleaseSpinLockRaw(SpinLock, Caller);
}

} // namespace

extern "C" {

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
  VfForgetLocks(SpinLock, sizeof(*SpinLock));
  __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELAXED);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
  *OldIrql = AcquireRaisingToDpc(SpinLock, KI_CALLER());
}

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
  return AcquireRaisingToDpc(SpinLock, KI_CALLER());
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
  ReleaseLowering(SpinLock, NewIrql, KI_CALLER());
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
  AcquireAtDpc(SpinLock, KI_CALLER());
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
  ReleaseFromDpc(SpinLock, KI_CALLER());
}

BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
  if (KiCurrentThread()->Irql < DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_GREATER_OR_EQUAL, KI_CALLER(), "spin lock acquired at DPC level from below DISPATCH_LEVEL",
           (ULONG_PTR)SpinLock, KiCurrentThread()->Irql);
    return FALSE;
  }
  return KiTryAcquireSpinLockRaw(SpinLock);
}

BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
  return (BOOLEAN)(__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0);
}

VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
  LockHandle->LockQueue.Next = NULL;
  LockHandle->LockQueue.Lock = SpinLock;
  LockHandle->OldIrql = AcquireRaisingToDpc(SpinLock, KI_CALLER());
}

VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
  ReleaseLowering(LockHandle->LockQueue.Lock, LockHandle->OldIrql, KI_CALLER());
}

VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
  LockHandle->LockQueue.Next = NULL;
  LockHandle->LockQueue.Lock = SpinLock;
  AcquireAtDpc(SpinLock, KI_CALLER());
}

VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
  ReleaseFromDpc(LockHandle->LockQueue.Lock, KI_CALLER());
}

} // extern "C"
