// System threads: PsCreateSystemThread and PsTerminateSystemThread.
#include <pthread.h>
#include <setjmp.h>

#include <mutex>
#include <set>

#include "ex_handle.h"
#include "ke_dispatch.h"
#include "ke_thread.h"
#include "ob_object.h"
#include "ke_control.h"
#include "vf_pending.h"
#include "vf_stop.h"

namespace {

// Handles are told apart by the address of this object, not by its text, so the table entry and
// the check in ObReferenceObjectByHandle must use this same instance.
const EX_HANDLE_TYPE ThreadHandleType = {"Thread"};

// Thread objects keep their own reference count (see KiReferenceThread), so the type has no delete procedure.
_OBJECT_TYPE ThreadObjectType = {"Thread", NULL, false};
POBJECT_TYPE ThreadObjectTypePointer = &ThreadObjectType;

// System threads that have started and not yet ended.
struct LIVE_THREADS {
  std::mutex Lock;
  std::set<PKTHREAD> Threads;
};

// Allocated once and never deleted, so the lock and the set outlive static destruction at process
// exit, when detached system threads may still be using them.
LIVE_THREADS& LiveThreads()
{
  static LIVE_THREADS* Live = new LIVE_THREADS;
  return *Live;
}

// The thread runs no more of its driver's code: it returned from its start routine or called
// PsTerminateSystemThread, after which the driver may go.
void LeaveDriverCode(PKTHREAD Thread)
{
  LIVE_THREADS& Live = LiveThreads();
  std::lock_guard<std::mutex> Guard(Live.Lock);
  // This must happen before the thread's own reference is dropped, because KiCollectRunningThreads
  // reads the records through the raw pointers in the set.
  Live.Threads.erase(Thread);
}

// Each check reports its violation and then repairs the state, so that when VfStop returns the
// thread can still end normally. Both ways of ending a thread pass through here before the thread
// object is signalled.
void CheckEndOfThread(PKTHREAD Thread, const void* Where, const char* Rule)
{
  if (Thread->Irql != PASSIVE_LEVEL || Thread->SpinLocksHeld != 0) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Where, Rule, (ULONG_PTR)Thread, Thread->Irql, Thread->SpinLocksHeld);
    // Lowering through KiSetIrql instead of writing the field also reports a pending paged fault
    // and runs special APCs queued while the thread was raised.
    KiSetIrql(Thread, PASSIVE_LEVEL);
    Thread->SpinLocksHeld = 0;
    VfForgetHeldLocks(Thread, VF_LOCK_KIND::SpinLock);
  }
  // A mutex the thread still owns would never be released, and nothing would wake its waiters.
  if (ULONG Mutexes = VfLocksHeld(Thread, VF_LOCK_KIND::Mutex)) {
    VfStop(THREAD_TERMINATE_HELD_MUTEX, Where, "system thread ended holding a KMUTEX", (ULONG_PTR)Thread, Mutexes);
    VfForgetHeldLocks(Thread, VF_LOCK_KIND::Mutex);
  }
  if (Thread->CriticalRegion != 0) {
    VfStop(KERNEL_APC_PENDING_DURING_EXIT, Where, "system thread ended inside a critical region", 0,
           (ULONG_PTR)Thread->CriticalRegion, Thread->Irql);
    Thread->CriticalRegion = 0;
  }
}

void* SystemThreadMain(void* Parameter)
{
  PKTHREAD Thread = static_cast<PKTHREAD>(Parameter);
  // Attached before any driver code runs. Otherwise KiCurrentThread would find an empty slot and
  // make a second, Foreign record for this thread.
  KiAttachThread(Thread);
  jmp_buf Exit;
  Thread->ExitJump = &Exit;
  // Windows runs no destructors of the thread's frames when it terminates, and neither does the jump back here.
  if (setjmp(Exit) == 0) {
    Thread->StartRoutine(Thread->StartContext);
    LeaveDriverCode(Thread);
    CheckEndOfThread(Thread, (const void*)Thread->StartRoutine, "system thread ended above PASSIVE_LEVEL");
    Thread->ExitStatus = STATUS_SUCCESS;
  }
  // The buffer lives in this frame. With the pointer cleared, a PsTerminateSystemThread call from
  // an APC routine run by KiSignalThreadTerminated gets STATUS_INVALID_PARAMETER instead of
  // jumping back here again.
  Thread->ExitJump = NULL;
  // ExitStatus is set by now, so a waiter woken by the signal can read it. The slot is emptied
  // before the reference is dropped, because the drop may free the record and the slot's
  // destructor looks at it.
  KiSignalThreadTerminated(Thread);
  KiAttachThread(NULL);
  KiDereferenceThread(Thread);
  return NULL;
}

} // namespace

// Adds one entry for each live thread whose start routine lies in Module. The lock keeps listed
// threads from leaving the set, and so from freeing their records, during the walk.
void KiCollectRunningThreads(const std::string& Module, std::vector<std::string>* Pending)
{
  LIVE_THREADS& Live = LiveThreads();
  std::lock_guard<std::mutex> Guard(Live.Lock);
  for (PKTHREAD Thread : Live.Threads) {
    if (KiModuleNameOfAddress((const void*)Thread->StartRoutine) == Module) {
      Pending->push_back("system thread running");
    }
  }
}

const EX_HANDLE_TYPE* KiThreadHandleType()
{
  return &ThreadHandleType;
}

extern "C" {

POBJECT_TYPE* PsThreadType = &ThreadObjectTypePointer;

// Turns a thread handle, or the current-thread pseudo-handle, into a referenced record. On failure
// *Object stays NULL and no reference is left behind; on success the caller owns one.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation)
{
  UNREFERENCED_PARAMETER(AccessMode);
  *Object = NULL;
  PKTHREAD Thread;
  if (Handle == NtCurrentThread()) {
    Thread = KiCurrentThread();
  } else {
    const EX_HANDLE_TYPE* Found = NULL;
    std::shared_ptr<void> Held = ExpReferenceHandle(Handle, NULL, &Found);
    if (!Held) {
      return STATUS_INVALID_HANDLE;
    }
    // The table stores untyped pointers, so the cast below is valid only after this comparison.
    if (Found != &ThreadHandleType) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Thread = static_cast<PKTHREAD>(Held.get());
  }
  if (ObjectType != NULL && ObjectType != &ThreadObjectType) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  KiReferenceThread(Thread);
  *Object = Thread;
  if (HandleInformation != NULL) {
    HandleInformation->HandleAttributes = 0;
    // The requested mask is reported back, and a request of 0 is reported as THREAD_ALL_ACCESS.
    HandleInformation->GrantedAccess = DesiredAccess != 0 ? DesiredAccess : THREAD_ALL_ACCESS;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext)
{
  UNREFERENCED_PARAMETER(DesiredAccess);
  UNREFERENCED_PARAMETER(ObjectAttributes);
  UNREFERENCED_PARAMETER(ProcessHandle);
  if (KiCurrentThread()->Irql != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "PsCreateSystemThread above PASSIVE_LEVEL", KiCurrentThread()->Irql);
    return STATUS_UNSUCCESSFUL;
  }
  if (ThreadHandle == NULL || StartRoutine == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  PKTHREAD Thread = KiCreateThreadRecord(KTHREAD_KIND::System);
  Thread->StartRoutine = StartRoutine;
  Thread->StartContext = StartContext;
  Thread->CreatorAddress = KI_CALLER();
  // One reference for the running thread, one for the handle.
  KiReferenceThread(Thread);
  // The deleter drops a reference instead of deleting, so the record lives until both the thread
  // and the last holder of the handle have let go.
  HANDLE Handle = ExpCreateHandle(
      &ThreadHandleType,
      std::shared_ptr<void>(Thread, [](void* Object) { KiDereferenceThread(static_cast<PKTHREAD>(Object)); }),
      KI_CALLER());
  {
    LIVE_THREADS& Live = LiveThreads();
    std::lock_guard<std::mutex> Guard(Live.Lock);
    // Inserted before the thread starts. A short thread could end before pthread_create returns,
    // and a later insert would then leave an entry that nothing removes.
    Live.Threads.insert(Thread);
  }
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setdetachstate(&Attributes, PTHREAD_CREATE_DETACHED);
  pthread_t Native;
  int Error = pthread_create(&Native, &Attributes, SystemThreadMain, Thread);
  pthread_attr_destroy(&Attributes);
  if (Error != 0) {
    // Undoes the steps above: out of the set first, then the handle's reference, then the one
    // meant for the thread, which frees the record.
    LeaveDriverCode(Thread);
    ExpCloseHandle(Handle, KI_CALLER());
    KiDereferenceThread(Thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (ClientId != NULL) {
    ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)KI_SYSTEM_PROCESS_ID;
    // The handle's reference keeps the record valid here even if the new thread has already ended.
    ClientId->UniqueThread = Thread->UniqueThread;
  }
  *ThreadHandle = Handle;
  return STATUS_SUCCESS;
}

// Does not return on success. It is refused for threads of another kind and for a system thread
// that is outside its start routine.
NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus)
{
  PKTHREAD Thread = KiCurrentThread();
  if (Thread->Kind != KTHREAD_KIND::System || Thread->ExitJump == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  LeaveDriverCode(Thread);
  CheckEndOfThread(Thread, KI_CALLER(), "PsTerminateSystemThread above PASSIVE_LEVEL");
  Thread->ExitStatus = ExitStatus;
  longjmp(*static_cast<jmp_buf*>(Thread->ExitJump), 1);
}

} // extern "C"
