// The kernel's thread record. Every OS thread that enters the kernel gets one: system threads, the DPC and worker
// threads, and threads of the hosting process (tests, the gate) that call in from outside.
#pragma once

#include <atomic>
#include <condition_variable>
#include <vector>

#include <nt/ke.h>

#include "mm_paged.h"
#include "vf_lockorder.h"

// Dispatcher object types, as in DISPATCHER_HEADER.Type.
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  GateObject = 7,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
  DpcObject = 19,
};

enum class KTHREAD_KIND : UCHAR { Foreign, System, Dpc, Worker, Clock };

// A routine that must run in one thread's context below APC_LEVEL: Windows' special kernel APC, as the I/O
// manager queues it to finish a threaded IRP.
struct KI_SPECIAL_APC {
  void (*Routine)(PVOID Context);
  PVOID Context;
};

// Wait state of a thread, guarded by the dispatcher lock.
enum class KWAIT_STATE : UCHAR { Running, Waiting, Satisfied };

struct _KTHREAD {
  DISPATCHER_HEADER Header; // signalled once the thread has ended
  KTHREAD_KIND Kind = KTHREAD_KIND::Foreign;
  KIRQL Irql = PASSIVE_LEVEL;
  ULONG SpinLocksHeld = 0;
  LONG CriticalRegion = 0;
  std::vector<VF_HELD_LOCK> LocksHeld; // in the order taken
  ULONG Processor = 0;                 // of a DPC thread: the processor it stands for
  MI_PAGED_FAULT PagedFault;
  std::vector<KI_SPECIAL_APC> SpecialApcs; // under the dispatcher lock
  std::atomic<bool> ApcPending{false};
  KPRIORITY Priority = 8;
  HANDLE UniqueThread = NULL;
  volatile LONG ReferenceCount = 1;

  KWAIT_STATE WaitState = KWAIT_STATE::Running;
  NTSTATUS WaitStatus = STATUS_SUCCESS;
  BOOLEAN WaitAlertable = FALSE;
  BOOLEAN Alerted = FALSE;
  NTSTATUS AlertStatus = STATUS_ALERTED;
  KPROCESSOR_MODE WaitMode = KernelMode;
  WAIT_TYPE WaitType = WaitAny;
  ULONG WaitCount = 0;
  PKWAIT_BLOCK WaitBlockList = NULL;
  bool WaitTimed = false;
  ULONGLONG WaitDeadline = 0; // interrupt time
  std::condition_variable WaitCondition;
  KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS];
  LIST_ENTRY TimedWaitEntry;

  PKSTART_ROUTINE StartRoutine = NULL;
  PVOID StartContext = NULL;
  NTSTATUS ExitStatus = STATUS_PENDING;
  void* ExitJump = NULL;             // jmp_buf of a system thread's start frame, for PsTerminateSystemThread
  const void* CreatorAddress = NULL; // names the module that owns a system thread
};

typedef struct _KTHREAD KTHREAD;

struct _ETHREAD {
  KTHREAD Tcb;
};
typedef struct _ETHREAD ETHREAD;

// The process every kernel thread belongs to.
#define KI_SYSTEM_PROCESS_ID 4

// The calling OS thread's record, made on first use.
PKTHREAD KiCurrentThread();
// Makes a record for a thread the kernel is about to start; it becomes current in that thread through
// KiAttachThread.
PKTHREAD KiCreateThreadRecord(KTHREAD_KIND Kind);
void KiAttachThread(PKTHREAD Thread);
void KiReferenceThread(PKTHREAD Thread);
// Every change of a thread's IRQL goes through here: pageable memory follows whether the thread may touch it, and
// a thread coming below APC_LEVEL runs its special kernel APCs.
void KiSetIrql(PKTHREAD Thread, KIRQL NewIrql);
// The thread's IRQL as another thread sees it.
KIRQL KiReadIrql(const KTHREAD* Thread);
// Runs the routine in the thread's context, as a special kernel APC: at once when the caller is that thread below
// APC_LEVEL; inside the thread's wait below APC_LEVEL; when the thread comes below APC_LEVEL; and on the caller's
// own thread when the target runs below APC_LEVEL outside a wait (where the APC would interrupt it at once) or
// has ended. A wait at APC_LEVEL does not run it, so a thread waiting there for what the routine signals waits on.
void KiRunInThreadContext(PKTHREAD Thread, void (*Routine)(PVOID Context), PVOID Context);
// Runs the calling thread's pending special APCs; it is below APC_LEVEL.
void KiDeliverSpecialApcs(PKTHREAD Thread);
void KiDereferenceThread(PKTHREAD Thread);

struct EX_HANDLE_TYPE;
// The handle type of thread handles.
const EX_HANDLE_TYPE* KiThreadHandleType();
