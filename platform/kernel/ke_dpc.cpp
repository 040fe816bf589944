#include "ke_dpc.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ke_control.h"
#include "ke_thread.h"
#include "vf_pending.h"
#include "vf_stop.h"

namespace {

struct DPC_QUEUE {
  std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable Idle;
  LIST_ENTRY Queue;
  PRKDPC Running = NULL;
  PKDEFERRED_ROUTINE RunningRoutine = NULL;
  bool Started = false;
};

DPC_QUEUE& DpcQueue() {
  static DPC_QUEUE* Queue = [] {
    DPC_QUEUE* New = new DPC_QUEUE;
    InitializeListHead(&New->Queue);
    return New;
  }();
  return *Queue;
}

bool IsQueuedLocked(DPC_QUEUE& Queue, PRKDPC Dpc) {
  for (PLIST_ENTRY Entry = Queue.Queue.Flink; Entry != &Queue.Queue; Entry = Entry->Flink) {
    if (Entry == &Dpc->DpcListEntry) {
      return true;
    }
  }
  return false;
}

void RunDpcThread(PKTHREAD Thread) {
  KiAttachThread(Thread);
  DPC_QUEUE& Queue = DpcQueue();
  std::unique_lock<std::mutex> Guard(Queue.Lock);
  for (;;) {
    Queue.Work.wait(Guard, [&] { return !IsListEmpty(&Queue.Queue); });
    PRKDPC Dpc = CONTAINING_RECORD(RemoveHeadList(&Queue.Queue), KDPC, DpcListEntry);
    // Dequeued before it runs, so that the routine may queue it again.
    Dpc->DpcData = NULL;
    PKDEFERRED_ROUTINE Routine = Dpc->DeferredRoutine;
    PVOID Context = Dpc->DeferredContext;
    PVOID Argument1 = Dpc->SystemArgument1;
    PVOID Argument2 = Dpc->SystemArgument2;
    Queue.Running = Dpc;
    Queue.RunningRoutine = Routine;
    Guard.unlock();

    Thread->Irql = DISPATCH_LEVEL;
    Routine(Dpc, Context, Argument1, Argument2);
    if (Thread->Irql != DISPATCH_LEVEL || Thread->SpinLocksHeld != 0) {
      VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, (const void*)Routine,
             Thread->Irql != DISPATCH_LEVEL ? "DPC routine returned at an IRQL other than DISPATCH_LEVEL"
                                            : "DPC routine returned with a spin lock held",
             (ULONG_PTR)Routine, Thread->Irql, Thread->SpinLocksHeld);
      Thread->Irql = DISPATCH_LEVEL;
      Thread->SpinLocksHeld = 0;
    }

    Guard.lock();
    Queue.Running = NULL;
    Queue.RunningRoutine = NULL;
    if (IsListEmpty(&Queue.Queue)) {
      Queue.Idle.notify_all();
    }
  }
}

}  // namespace

BOOLEAN KiInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, const void* Caller) {
  if (Dpc->DeferredRoutine == NULL) {
    VfStop(TIMER_OR_DPC_INVALID, Caller, "KeInsertQueueDpc of a DPC without a routine", (ULONG_PTR)Dpc);
    return FALSE;
  }
  DPC_QUEUE& Queue = DpcQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  if (Dpc->DpcData != NULL) {
    return FALSE;
  }
  if (!Queue.Started) {
    Queue.Started = true;
    std::thread(RunDpcThread, KiCreateThreadRecord(KTHREAD_KIND::Dpc)).detach();
  }
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = &Queue;
  if (Dpc->Importance == HighImportance) {
    InsertHeadList(&Queue.Queue, &Dpc->DpcListEntry);
  } else {
    InsertTailList(&Queue.Queue, &Dpc->DpcListEntry);
  }
  Queue.Work.notify_one();
  return TRUE;
}

void KiFlushDpcQueue() {
  DPC_QUEUE& Queue = DpcQueue();
  std::unique_lock<std::mutex> Guard(Queue.Lock);
  Queue.Idle.wait(Guard, [&] { return IsListEmpty(&Queue.Queue) && Queue.Running == NULL; });
}

void KiCollectPendingDpcs(const std::string& Module, std::vector<std::string>* Pending) {
  DPC_QUEUE& Queue = DpcQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  for (PLIST_ENTRY Entry = Queue.Queue.Flink; Entry != &Queue.Queue; Entry = Entry->Flink) {
    PRKDPC Dpc = CONTAINING_RECORD(Entry, KDPC, DpcListEntry);
    if (KiModuleNameOfAddress((const void*)Dpc->DeferredRoutine) == Module) {
      Pending->push_back("DPC queued");
    }
  }
  if (Queue.Running != NULL && KiModuleNameOfAddress((const void*)Queue.RunningRoutine) == Module) {
    Pending->push_back("DPC running");
  }
}

bool KiDpcQueuedInRange(const void* Base, SIZE_T Size) {
  DPC_QUEUE& Queue = DpcQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  for (PLIST_ENTRY Entry = Queue.Queue.Flink; Entry != &Queue.Queue; Entry = Entry->Flink) {
    ULONG_PTR Dpc = (ULONG_PTR)CONTAINING_RECORD(Entry, KDPC, DpcListEntry);
    if (Dpc >= (ULONG_PTR)Base && Dpc < (ULONG_PTR)Base + Size) {
      return true;
    }
  }
  return false;
}

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  DPC_QUEUE& Queue = DpcQueue();
  std::unique_lock<std::mutex> Guard(Queue.Lock);
  // Looked up in the queue rather than read from the DPC, whose memory may not have been initialised yet.
  if (IsQueuedLocked(Queue, Dpc)) {
    Guard.unlock();
    VfStop(TIMER_OR_DPC_INVALID, KI_CALLER(), "KeInitializeDpc on a queued DPC", (ULONG_PTR)Dpc);
    return;
  }
  Dpc->Type = DpcObject;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
  Dpc->DpcData = NULL;
}

VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  Dpc->Importance = (UCHAR)Importance;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  return KiInsertQueueDpc(Dpc, SystemArgument1, SystemArgument2, KI_CALLER());
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  DPC_QUEUE& Queue = DpcQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  if (Dpc->DpcData == NULL) {
    return FALSE;
  }
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = NULL;
  if (IsListEmpty(&Queue.Queue) && Queue.Running == NULL) {
    Queue.Idle.notify_all();
  }
  return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
  if (KiCurrentThread()->Irql != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "KeFlushQueuedDpcs above PASSIVE_LEVEL", KiCurrentThread()->Irql);
    return;
  }
  KiFlushDpcQueue();
}

}  // extern "C"
