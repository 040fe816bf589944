// I/O work items: a system work item that keeps its device object referenced while queued and running.
#include "ex_pool.h"
#include "ex_work.h"
#include "ke_thread.h"
#include "vf_stop.h"

#include <nt/ob.h>

#define WORKER_INVALID 0x000000E4

namespace {

// Charged to the driver that allocates it, so that a work item never freed shows in its leak report.
constexpr ULONG WorkItemTag = 0x6B576F49; // "IoWk"

VOID NTAPI RunIoWorkItem(PVOID Parameter);

} // namespace

struct _IO_WORKITEM {
  WORK_QUEUE_ITEM Item;
  struct _DEVICE_OBJECT* DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  // Guarded by the item's owner: queue, run and free never overlap in a correct driver; the flag is what catches
  // the ones that do.
  volatile LONG Queued;
};

namespace {

VOID NTAPI RunIoWorkItem(PVOID Parameter)
{
  PIO_WORKITEM WorkItem = static_cast<PIO_WORKITEM>(Parameter);
  struct _DEVICE_OBJECT* DeviceObject = WorkItem->DeviceObject;
  PIO_WORKITEM_ROUTINE Routine = WorkItem->Routine;
  PVOID Context = WorkItem->Context;
  // Cleared first, so that the routine may queue or free its own item.
  InterlockedExchange(&WorkItem->Queued, 0);
  Routine(DeviceObject, Context);
  ObDereferenceObject(DeviceObject);
}

} // namespace

const void* ExpRoutineOfWorkItem(PWORK_QUEUE_ITEM WorkItem)
{
  if (WorkItem->WorkerRoutine != RunIoWorkItem) {
    return (const void*)WorkItem->WorkerRoutine;
  }
  return (const void*)static_cast<PIO_WORKITEM>(WorkItem->Parameter)->Routine;
}

extern "C" {

PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject)
{
  PIO_WORKITEM WorkItem =
      static_cast<PIO_WORKITEM>(ExpAllocatePoolFor(NonPagedPool, sizeof(_IO_WORKITEM), WorkItemTag, KI_CALLER()));
  if (WorkItem == NULL) {
    return NULL;
  }
  ExInitializeWorkItem(&WorkItem->Item, RunIoWorkItem, WorkItem);
  WorkItem->DeviceObject = DeviceObject;
  WorkItem->Routine = NULL;
  WorkItem->Context = NULL;
  WorkItem->Queued = 0;
  return WorkItem;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context)
{
  if (InterlockedCompareExchange(&IoWorkItem->Queued, 1, 0) != 0) {
    VfStop(WORKER_INVALID, KI_CALLER(), "IoQueueWorkItem on a work item that is still queued", (ULONG_PTR)IoWorkItem,
           (ULONG_PTR)IoWorkItem->Routine, (ULONG_PTR)WorkerRoutine);
    return;
  }
  IoWorkItem->Routine = WorkerRoutine;
  IoWorkItem->Context = Context;
  ObReferenceObject(IoWorkItem->DeviceObject);
  ExpQueueWorkItem(&IoWorkItem->Item, QueueType, KI_CALLER());
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
  if (__atomic_load_n(&IoWorkItem->Queued, __ATOMIC_ACQUIRE) != 0) {
    VfStop(WORKER_INVALID, KI_CALLER(), "IoFreeWorkItem on a work item that is still queued", (ULONG_PTR)IoWorkItem,
           (ULONG_PTR)IoWorkItem->Routine);
    return;
  }
  ExpFreePoolFor(IoWorkItem, KI_CALLER());
}

} // extern "C"
