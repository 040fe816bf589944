/*
 * Keeps one thread record per OS thread in a thread-local slot. KiAttachThread fills the slot for
 * threads the kernel starts, and KiCurrentThread makes a Foreign record when it finds the slot
 * empty. Records are reference counted, and the slot's destructor signals and releases a Foreign
 * one when its OS thread exits. IRQL is a field of the record, and KiSetIrql ties its changes to
 * pageable memory and to queued special APCs.
 */
#include "ke_thread.h"

#include "ke_dispatch.h"
#include "mm_paged.h"

#include <atomic>

namespace {

// Thread ids are multiples of 4: the first record gets 4, the next 8, then 12.
std::atomic<ULONG_PTR> NextThreadId{4};

// Ends the record of a thread that entered the kernel on its own when that OS thread exits.
struct THREAD_SLOT {
  PKTHREAD Thread = NULL;
  ~THREAD_SLOT()
  {
    // Other kinds are not released here; SystemThreadMain, for one, drops its own reference.
    if (Thread != NULL && Thread->Kind == KTHREAD_KIND::Foreign) {
      KiSignalThreadTerminated(Thread);
      KiDereferenceThread(Thread);
    }
  }
};

thread_local THREAD_SLOT CurrentSlot;

} // namespace

PKTHREAD KiCreateThreadRecord(KTHREAD_KIND Kind)
{
  PETHREAD Ethread = new ETHREAD;
  PKTHREAD Thread = &Ethread->Tcb;
  Thread->Header.Type = ThreadObject;
  Thread->Header.Size = sizeof(ETHREAD) / sizeof(LONG);
  Thread->Header.SignalState = 0;
  InitializeListHead(&Thread->Header.WaitListHead);
  InitializeListHead(&Thread->TimedWaitEntry);
  Thread->Kind = Kind;
  Thread->UniqueThread = (HANDLE)NextThreadId.fetch_add(4);
  return Thread;
}

void KiAttachThread(PKTHREAD Thread)
{
  CurrentSlot.Thread = Thread;
}

PKTHREAD KiCurrentThread()
{
  PKTHREAD Thread = CurrentSlot.Thread;
  if (Thread == NULL) {
    Thread = KiCreateThreadRecord(KTHREAD_KIND::Foreign);
    CurrentSlot.Thread = Thread;
  }
  return Thread;
}

void KiReferenceThread(PKTHREAD Thread)
{
  InterlockedIncrement(&Thread->ReferenceCount);
}

void KiDereferenceThread(PKTHREAD Thread)
{
  if (InterlockedDecrement(&Thread->ReferenceCount) == 0) {
    delete reinterpret_cast<PETHREAD>(Thread);
  }
}

// Going up, the IRQL is stored before the memory manager is told; going down, it is told first.
// The IRQL thus reads DISPATCH_LEVEL or above for the whole time between the two calls.
void KiSetIrql(PKTHREAD Thread, KIRQL NewIrql)
{
  KIRQL OldIrql = Thread->Irql;
  bool WasRaised = OldIrql >= DISPATCH_LEVEL;
  bool Raised = NewIrql >= DISPATCH_LEVEL;
  if (Raised && !WasRaised) {
    __atomic_store_n(&Thread->Irql, NewIrql, __ATOMIC_SEQ_CST);
    MiDispatchLevelCrossed(true);
  } else if (WasRaised && !Raised) {
    MiDispatchLevelCrossed(false);
    __atomic_store_n(&Thread->Irql, NewIrql, __ATOMIC_SEQ_CST);
    if (Thread->PagedFault.Pending) {
      MiReportPagedFault(&Thread->PagedFault);
    }
  } else {
    __atomic_store_n(&Thread->Irql, NewIrql, __ATOMIC_SEQ_CST);
  }
  // Read after the IRQL is stored: a routine queued meanwhile is seen here or runs on its queuer.
  if (OldIrql >= APC_LEVEL && NewIrql < APC_LEVEL && Thread->ApcPending.load()) {
    KiDeliverSpecialApcs(Thread);
  }
}

KIRQL KiReadIrql(const KTHREAD* Thread)
{
  return __atomic_load_n(&Thread->Irql, __ATOMIC_SEQ_CST);
}

extern "C" {

PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
  return KiCurrentThread();
}

PETHREAD NTAPI PsGetCurrentThread(VOID)
{
  return reinterpret_cast<PETHREAD>(KiCurrentThread());
}

HANDLE NTAPI PsGetCurrentThreadId(VOID)
{
  return KiCurrentThread()->UniqueThread;
}

// All kernel threads belong to the one system process.
PEPROCESS NTAPI PsGetCurrentProcess(VOID)
{
  // Only the address matters, as a process pointer that is the same for every caller.
  static char SystemProcess;
  return reinterpret_cast<PEPROCESS>(&SystemProcess);
}

BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread)
{
  return Thread != NULL && Thread->Tcb.Kind != KTHREAD_KIND::Foreign;
}

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
  return InterlockedExchange(&Thread->Priority, Priority);
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread)
{
  return __atomic_load_n(&Thread->Priority, __ATOMIC_RELAXED);
}

} // extern "C"
