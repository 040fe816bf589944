// Executive: pool memory, interlocked lists and work items on the system worker threads.
#pragma once

#include "../wintypes.h"
#include "../ntstatus.h"
#include "rtl.h"
#include "ke.h"

// ---- pool ----------------------------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  // The aligned types are the base type plus 4: NonPagedPool 0 gives 4, PagedPool 1 gives 5,
  // must-succeed 2 gives 6. Bit 0 is thus set in both paged values, and NonPagedPoolNx sits apart
  // at bit 9.
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  NonPagedPoolNx = 512,
} POOL_TYPE;

// ---- work items ----------------------------------------------------------------------------------------------

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
  // Bound for range checks, not a queue: valid queue types are 0 to 2.
  MaximumWorkQueue = 3,
} WORK_QUEUE_TYPE;

typedef VOID(NTAPI WORKER_THREAD_ROUTINE)(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;

// The caller owns the storage and the queue links it through List, so an item must stay allocated
// until it is taken off the queue and must not be queued a second time before that.
typedef struct _WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  // Parameter is not volatile on Windows; List.Flink is NULL while the item is not queued.
  PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

// Item is evaluated three times, so pass an expression without side effects. List.Blink keeps its
// old content; the do/while wrapper makes the macro a single statement after an unbraced if.
#define ExInitializeWorkItem(Item, Routine, Context)                                                                   \
  do {                                                                                                                 \
    (Item)->WorkerRoutine = (Routine);                                                                                 \
    (Item)->Parameter = (Context);                                                                                     \
    (Item)->List.Flink = NULL;                                                                                         \
  } while (0)

// Declared here by tag alone because io.h includes this header; including io.h for the full types
// would make the two depend on each other.
struct _DEVICE_OBJECT;
struct _IO_WORKITEM;
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID(NTAPI IO_WORKITEM_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;

// ---- fast mutexes --------------------------------------------------------------------------------------------

typedef struct _FAST_MUTEX {
  volatile LONG Count;
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Event;
  // Keeps the IRQL from before the acquire, which is why ExReleaseFastMutex needs no IRQL
  // argument.
  ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

extern "C" {

// By the Windows contract the memory is not zeroed and NULL means the pool is exhausted, so
// callers check before use.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID NTAPI ExFreePool(PVOID P);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

// The list and entry live in non-paged memory; the lock guards nothing else while held here.
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                                    PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);
// Returns the value from before the addition, as on Windows.
ULONG NTAPI ExInterlockedAddUlong(PULONG Addend, ULONG Increment, PKSPIN_LOCK Lock);

VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject);
// Unlike a bare WORK_QUEUE_ITEM, the routine also receives the device object the item was
// allocated for.
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context);
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex);
VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex);
BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

} // extern "C"
