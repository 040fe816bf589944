#include "ex_work.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ke_thread.h"
#include "vf_stop.h"

#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1
#define WORKER_INVALID 0x000000E4

namespace {

struct WORK_QUEUE {
  std::mutex Lock;
  std::condition_variable Ready;
  LIST_ENTRY Items;
  bool Started = false;
};

WORK_QUEUE& WorkQueue() {
  static WORK_QUEUE* Queue = [] {
    WORK_QUEUE* New = new WORK_QUEUE;
    InitializeListHead(&New->Items);
    return New;
  }();
  return *Queue;
}

void RunWorker(PKTHREAD Thread) {
  KiAttachThread(Thread);
  WORK_QUEUE& Queue = WorkQueue();
  for (;;) {
    PWORK_QUEUE_ITEM Item;
    {
      std::unique_lock<std::mutex> Guard(Queue.Lock);
      Queue.Ready.wait(Guard, [&] { return !IsListEmpty(&Queue.Items); });
      Item = CONTAINING_RECORD(RemoveHeadList(&Queue.Items), WORK_QUEUE_ITEM, List);
      // Cleared before the call, so that the routine may queue its own item again.
      Item->List.Flink = NULL;
    }
    PWORKER_THREAD_ROUTINE Routine = Item->WorkerRoutine;
    Routine(Item->Parameter);
    if (Thread->Irql != PASSIVE_LEVEL) {
      VfStop(WORKER_THREAD_RETURNED_AT_BAD_IRQL, (const void*)Routine, "work item returned at an IRQL above PASSIVE_LEVEL",
             (ULONG_PTR)Routine, Thread->Irql, (ULONG_PTR)Item);
      Thread->Irql = PASSIVE_LEVEL;
    }
  }
}

void StartWorkersLocked(WORK_QUEUE& Queue) {
  Queue.Started = true;
  for (int i = 0; i < ExpWorkerThreads; i++) {
    PKTHREAD Thread = KiCreateThreadRecord(KTHREAD_KIND::Worker);
    std::thread(RunWorker, Thread).detach();
  }
}

}  // namespace

void ExpQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType, const void* Caller) {
  if (KiCurrentThread()->Irql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "work item queued above DISPATCH_LEVEL", (ULONG_PTR)WorkItem);
    return;
  }
  if ((ULONG)QueueType >= (ULONG)MaximumWorkQueue) {
    VfStop(WORKER_INVALID, Caller, "work item queued to an unknown queue", (ULONG_PTR)WorkItem, QueueType);
    return;
  }
  WORK_QUEUE& Queue = WorkQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  if (WorkItem->List.Flink != NULL) {
    VfStop(WORKER_INVALID, Caller, "work item queued again while still queued", (ULONG_PTR)WorkItem,
           (ULONG_PTR)WorkItem->WorkerRoutine);
    return;
  }
  if (!Queue.Started) {
    StartWorkersLocked(Queue);
  }
  InsertTailList(&Queue.Items, &WorkItem->List);
  Queue.Ready.notify_one();
}

extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  ExpQueueWorkItem(WorkItem, QueueType, KI_CALLER());
}
