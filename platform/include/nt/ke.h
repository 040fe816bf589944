// Kernel core: IRQL, spin locks, interlocked operations, dispatcher objects and waits, timers and DPCs, system
// threads, time, the OS version and the bug check.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "rtl.h"

// ---- IRQL and modes ------------------------------------------------------------------------------------------

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

// Levels compare as plain numbers, and two pairs share a value: PASSIVE_LEVEL and LOW_LEVEL are 0,
// PROFILE_LEVEL and HIGH_LEVEL are 15. A switch with both names of a pair as cases does not
// compile.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

typedef CHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef LONG KPRIORITY;
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest
} KWAIT_REASON;
// WaitAll is 0, so a zeroed WAIT_TYPE asks for all the objects, not for the first one to be
// signalled.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
// A notification event stays signalled, and lets waiters through, until it is reset. A
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// A wait on up to THREAD_WAIT_OBJECTS objects may pass a NULL WaitBlockArray. Above that, up to
// MAXIMUM_WAIT_OBJECTS, the caller supplies one KWAIT_BLOCK per object: 4 objects take 4 * 48 =
// 192 bytes on x64.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

struct _KTHREAD;
struct _ETHREAD;
struct _EPROCESS;
struct _OBJECT_TYPE;
// Incomplete types: code including this header can hold these pointers but not read through them.
// PEPROCESS and PKPROCESS name one type here, while PKTHREAD and PETHREAD are distinct and need a
// cast.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS *PEPROCESS, *PKPROCESS;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;

#include "../interlocked.h"

// ---- spin locks ----------------------------------------------------------------------------------------------

// Zero when free. The holder's identity lives in the lock word, so a release by another thread is caught.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KSPIN_LOCK_QUEUE {
  struct _KSPIN_LOCK_QUEUE* volatile Next;
  PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Lives in the caller's storage, usually its stack, from acquire to release. The release routines
// take only this handle, so it must stay in place and serve one acquisition at a time.
typedef struct _KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK_QUEUE LockQueue;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// ---- dispatcher objects --------------------------------------------------------------------------------------

typedef struct _DISPATCHER_HEADER {
  // The header is the first member of events, semaphores, mutexes and timers, so a wait can take
  // any of them as a PVOID and find the header at offset 0. Putting a member before it in one of
  // those types would break that.
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  // Above zero means signalled. For a semaphore this is the remaining count; for a mutex it is 1
  // when free, and each acquisition by the owner takes it down by one.
  LONG SignalState;
  // Heads the list of wait blocks, linked through KWAIT_BLOCK.WaitListEntry. An empty list head
  // points at itself, so an initialised object must not be copied or moved.
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  // The highest count a release may reach. On x64 it ends at byte 28 and tail padding brings the
  // size to 32; on x86 the structure ends at 20 exactly.
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  struct _KTHREAD* OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

struct _KDPC;
// Runs at DISPATCH_LEVEL, so it must not block or touch pageable memory. DeferredContext was fixed
// by KeInitializeDpc; the two system arguments come from the KeInsertQueueDpc call that queued it.
typedef VOID(NTAPI KDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                      PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// The caller owns this storage, which must be nonpaged and stay valid until the DPC has run or
// been removed from the queue.
typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  // Non-NULL while the DPC is queued.
  volatile PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  // May be NULL, for a timer that is only waited on. The timer holds just the pointer, so the KDPC
  // must stay valid for as long as the timer may expire.
  struct _KDPC* Dpc;
#if UINTPTR_MAX > 0xFFFFFFFFu
  // Sits at offset 56 with Period at 60, which fills the x64 structure to its 64 bytes.
  ULONG Processor;
#endif
  // In milliseconds, unlike the 100 ns due time; zero makes a one-shot timer. To fire after one
  // second and then once a second, pass a due time of -10000000 and a period of 1000.
  LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  struct _KTHREAD* Thread;
  PVOID Object;
  // Chains together the blocks of one thread's wait, whereas WaitListEntry chains the blocks of
  // different waits on one object.
  struct _KWAIT_BLOCK* NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  volatile UCHAR BlockState;
#if UINTPTR_MAX > 0xFFFFFFFFu
  // Spells out the padding: the members before it end at byte 44, and pointer alignment rounds the
  // size up to 48.
  LONG SpareLong;
#endif
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

#if UINTPTR_MAX > 0xFFFFFFFFu
// Drivers embed these objects in their own structures, so the sizes are part of the binary
// interface. The asserts check total size only: swapping two members of equal size would still
// pass.
static_assert(sizeof(DISPATCHER_HEADER) == 24 && sizeof(KEVENT) == 24, "x64 dispatcher header");
static_assert(sizeof(KSEMAPHORE) == 32 && sizeof(KMUTEX) == 56, "x64 semaphore and mutex");
static_assert(sizeof(KTIMER) == 64 && sizeof(KDPC) == 64 && sizeof(KWAIT_BLOCK) == 48, "x64 timer, DPC, wait block");
#else
static_assert(sizeof(DISPATCHER_HEADER) == 16 && sizeof(KEVENT) == 16, "x86 dispatcher header");
static_assert(sizeof(KSEMAPHORE) == 20 && sizeof(KMUTEX) == 32, "x86 semaphore and mutex");
static_assert(sizeof(KTIMER) == 40 && sizeof(KDPC) == 32 && sizeof(KWAIT_BLOCK) == 24, "x86 timer, DPC, wait block");
#endif

// ---- threads -------------------------------------------------------------------------------------------------

typedef VOID(NTAPI KSTART_ROUTINE)(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// The members have type HANDLE but carry identifiers. They are not open handles and must not be
// passed to ZwClose.
typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// Works out to 0x000F0000 | 0x00100000 | 0xFFFF = 0x001FFFFF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// Pseudo handles, meaning the caller's own process or thread wherever they are used, so one passed
// to another thread changes its meaning. They need no close. The LONG_PTR cast keeps the value
// negative at full pointer width.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// ---- bug check codes -----------------------------------------------------------------------------------------

#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define NO_EXCEPTION_HANDLING_SUPPORT 0x0000000B
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define THREAD_NOT_MUTEX_OWNER 0x00000011
#define BAD_POOL_HEADER 0x00000019
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001E
#define INVALID_PROCESS_ATTACH_ATTEMPT 0x00000005
#define APC_INDEX_MISMATCH 0x00000001
#define TIMER_OR_DPC_INVALID 0x000000C7
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define DRIVER_CORRUPTED_EXPOOL 0x000000C5
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CE
#define MANUALLY_INITIATED_CRASH 0x000000E2

extern "C" {

// ---- IRQL ----------------------------------------------------------------------------------------------------

KIRQL NTAPI KeGetCurrentIrql(VOID);
// NewIrql must not be below the current level. Hand the saved level back to KeLowerIrql, undoing
// nested raises in reverse order.
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI KeLowerIrql(KIRQL NewIrql);
KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
ULONG NTAPI KeGetCurrentProcessorNumber(VOID);
// Calls nest, so each enter needs its own leave on the same thread; normal kernel APCs stay off
// until the outermost leave.
VOID NTAPI KeEnterCriticalRegion(VOID);
VOID NTAPI KeLeaveCriticalRegion(VOID);
BOOLEAN NTAPI KeAreApcsDisabled(VOID);

// ---- spin locks ----------------------------------------------------------------------------------------------

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// OldIrql should be a local of the caller. In a shared variable, another processor could overwrite
// the saved level before this holder releases the lock.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL: the IRQL is neither raised nor saved. Pair it with
// KeReleaseSpinLockFromDpcLevel, since KeReleaseSpinLock would also set the IRQL to whatever it is
// given.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// FALSE means the lock was not taken, so the caller must not release it.
BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock);
VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---- events, semaphores, mutexes -----------------------------------------------------------------------------

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, nonzero if the event was already signalled. Pass TRUE for Wait only
// when a KeWaitXxx call follows at once, because the routine then returns with the IRQL still
// raised.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG NTAPI KeResetEvent(PRKEVENT Event);
VOID NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the count before the release. With a count of 1 and a limit of 3, an Adjustment of 2
// returns 1 and leaves 3; going past the limit raises an exception.
LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Only the owning thread may release, once for each time it acquired the mutex. A return of zero
// means that this call freed it.
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

// ---- waits ---------------------------------------------------------------------------------------------------

// Timeout: NULL waits for ever; negative is relative, positive absolute system time, both in 100 ns.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
// STATUS_TIMEOUT passes NT_SUCCESS, so compare for it explicitly before treating the objects as
// acquired. With WaitAny, the status less STATUS_WAIT_0 is the index of the object that ended the
// wait.
NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the sign rule of the wait timeouts: a 50 ms delay is -500000.
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Spins without giving up the processor, so keep it to very short delays.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- timers and DPCs -----------------------------------------------------------------------------------------

VOID NTAPI KeInitializeTimer(PKTIMER Timer);
VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// TRUE means the timer was still queued; that earlier setting is replaced, not added to.
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// FALSE means the timer was not queued. Its DPC may by then be queued or running, so before
// freeing what the DPC uses, also call KeRemoveQueueDpc or KeFlushQueuedDpcs.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// FALSE means the DPC was already queued. It then runs once, with the earlier arguments, and the
// new ones are dropped.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
VOID NTAPI KeFlushQueuedDpcs(VOID);
VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
typedef ULONG_PTR KAFFINITY, *PKAFFINITY;
ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);

// ---- time ----------------------------------------------------------------------------------------------------

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG NTAPI KeQueryInterruptTime(VOID);
// Counts clock ticks; multiply by KeQueryTimeIncrement to get 100 ns units. With an increment of
// 156250, 64 ticks make 10000000 units, or one second.
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG NTAPI KeQueryTimeIncrement(VOID);
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// ---- threads -------------------------------------------------------------------------------------------------

extern POBJECT_TYPE* PsThreadType;

PKTHREAD NTAPI KeGetCurrentThread(VOID);
PETHREAD NTAPI PsGetCurrentThread(VOID);
HANDLE NTAPI PsGetCurrentThreadId(VOID);
PEPROCESS NTAPI PsGetCurrentProcess(VOID);
HANDLE NTAPI PsGetCurrentProcessId(VOID);
BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);
// The caller must close the returned handle; closing it does not stop the thread. To wait for the
// thread's exit, turn the handle into an object with ObReferenceObjectByHandle, wait on that
// object, then dereference it.
NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext);
// Does not return when called on a system thread.
NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
// Thread handles (and NtCurrentThread()) only; the object comes back referenced.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation);
KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);

// ---- version and system routines -----------------------------------------------------------------------------

// TRUE only on a checked build; this one is free.
BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion);
PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// ---- bug check -----------------------------------------------------------------------------------------------

DECLSPEC_NORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                          ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                                          ULONG_PTR BugCheckParameter4);
DECLSPEC_NORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);

} // extern "C"
