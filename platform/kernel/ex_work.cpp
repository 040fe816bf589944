/*
 * Runs queued work items on detached threads that share one first-in, first-out queue.
 * ExpQueueWorkItem validates an item, starts the threads on first use, links the item and wakes a
 * worker. RunWorker unlinks it, runs its routine without the lock, then checks the IRQL and
 * mutexes the routine left behind. The queue type is validated but does not affect the order. One
 * lock guards the list, the started flag and the running routines, which ExpCollectPendingWork
 * reads to tell what a module still has outstanding.
 */
#include "ex_work.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ke_thread.h"
#include "ke_control.h"
#include "vf_pending.h"
#include "vf_stop.h"

#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1
#define WORKER_INVALID 0x000000E4

namespace {

struct WORK_QUEUE {
  std::mutex Lock;
  std::condition_variable Ready;
  // Linked through the items' own List field, whose Flink is NULL while an item is not queued.
  LIST_ENTRY Items;
  bool Started = false;
  std::vector<const void*> Running; // the driver routine each busy worker runs
};

WORK_QUEUE& WorkQueue()
{
  // The initializer runs once even if threads race here, and links the list head to itself before
  // anyone can use it. The queue is never deleted, as the detached workers keep using it.
  static WORK_QUEUE* Queue = [] {
    WORK_QUEUE* New = new WORK_QUEUE;
    InitializeListHead(&New->Items);
    return New;
  }();
  return *Queue;
}

void RunWorker(PKTHREAD Thread)
{
  KiAttachThread(Thread);
  WORK_QUEUE& Queue = WorkQueue();
  for (;;) {
    PWORK_QUEUE_ITEM Item;
    const void* Owner;
    PWORKER_THREAD_ROUTINE Routine;
    PVOID Parameter;
    {
      std::unique_lock<std::mutex> Guard(Queue.Lock);
      Queue.Ready.wait(Guard, [&] { return !IsListEmpty(&Queue.Items); });
      Item = CONTAINING_RECORD(RemoveHeadList(&Queue.Items), WORK_QUEUE_ITEM, List);
      // Cleared before the call, so that the routine may queue its own item again.
      Item->List.Flink = NULL;
      // Copied out now, because the routine may free or requeue the item; after the call only its
      // address is used.
      Routine = Item->WorkerRoutine;
      Parameter = Item->Parameter;
      Owner = ExpRoutineOfWorkItem(Item);
      // Done under the same hold as the removal, so that ExpCollectPendingWork never finds the
      // item neither queued nor running.
      Queue.Running.push_back(Owner);
    }
    Routine(Parameter);
    {
      std::lock_guard<std::mutex> Guard(Queue.Lock);
      // Two workers may run the same routine; removing either equal entry leaves the right count.
      Queue.Running.erase(std::find(Queue.Running.begin(), Queue.Running.end(), Owner));
    }
    if (Thread->Irql != PASSIVE_LEVEL) {
      VfStop(WORKER_THREAD_RETURNED_AT_BAD_IRQL, Owner, "work item returned at an IRQL above PASSIVE_LEVEL",
             (ULONG_PTR)Owner, Thread->Irql, (ULONG_PTR)Item);
      // The next item must start at PASSIVE_LEVEL again.
      KiSetIrql(Thread, PASSIVE_LEVEL);
    }
    // The worker goes on to other drivers' items, so the mutex would stay owned for good.
    if (VfLocksHeld(Thread, VF_LOCK_KIND::Mutex) != 0) {
      VfStop(SYSTEM_EXIT_OWNED_MUTEX, Owner, "work item returned holding a KMUTEX", (ULONG_PTR)Owner,
             (ULONG_PTR)Parameter, (ULONG_PTR)Item);
      VfForgetHeldLocks(Thread, VF_LOCK_KIND::Mutex);
    }
  }
}

void StartWorkersLocked(WORK_QUEUE& Queue)
{
  Queue.Started = true;
  for (int i = 0; i < ExpWorkerThreads; i++) {
    PKTHREAD Thread = KiCreateThreadRecord(KTHREAD_KIND::Worker);
    std::thread(RunWorker, Thread).detach();
  }
}

} // namespace

void ExpCollectPendingWork(const std::string& Module, std::vector<std::string>* Pending)
{
  WORK_QUEUE& Queue = WorkQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  for (PLIST_ENTRY Entry = Queue.Items.Flink; Entry != &Queue.Items; Entry = Entry->Flink) {
    PWORK_QUEUE_ITEM Item = CONTAINING_RECORD(Entry, WORK_QUEUE_ITEM, List);
    if (KiModuleNameOfAddress(ExpRoutineOfWorkItem(Item)) == Module) {
      Pending->push_back("work item queued");
    }
  }
  for (const void* Routine : Queue.Running) {
    if (KiModuleNameOfAddress(Routine) == Module) {
      Pending->push_back("work item running");
    }
  }
}

void ExpQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType, const void* Caller)
{
  if (KiCurrentThread()->Irql > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "work item queued above DISPATCH_LEVEL", (ULONG_PTR)WorkItem);
    return;
  }
  // The cast turns a negative value into a large one, so one comparison covers both ends of the
  // range.
  if ((ULONG)QueueType >= (ULONG)MaximumWorkQueue) {
    VfStop(WORKER_INVALID, Caller, "work item queued to an unknown queue", (ULONG_PTR)WorkItem, QueueType);
    return;
  }
  WORK_QUEUE& Queue = WorkQueue();
  std::unique_lock<std::mutex> Guard(Queue.Lock);
  if (WorkItem->List.Flink != NULL) {
    // The lock is dropped first, so that the stop is not reported with the queue locked.
    Guard.unlock();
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

extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
  ExpQueueWorkItem(WorkItem, QueueType, KI_CALLER());
}
