#include "ke_dpc.h"

#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ke_control.h"
#include "ke_thread.h"
#include "vf_pending.h"
#include "vf_stop.h"

namespace {

constexpr ULONG DefaultDpcThreads = 2;
constexpr ULONG MostDpcThreads = 64;
// In KDPC.Number: the DPC goes to the processor in the low bits, wherever it is queued from.
constexpr USHORT TargetedDpc = 0x8000;

struct DPC_PROCESSOR {
  ULONG Number = 0;
  std::condition_variable Work;
  LIST_ENTRY Queue;
  PRKDPC Running = NULL;
  PKDEFERRED_ROUTINE RunningRoutine = NULL;
};

struct DPC_QUEUES {
  std::mutex Lock;
  std::condition_variable Idle;
  std::vector<DPC_PROCESSOR*> Processors;
  ULONG NextProcessor = 0; // for DPCs queued from below DISPATCH_LEVEL
  bool Started = false;
};

ULONG DpcThreadsFromEnvironment()
{
  const char* Value = getenv("KV_DPC_THREADS");
  if (Value == NULL || *Value == '\0') {
    return DefaultDpcThreads;
  }
  ULONG Count = (ULONG)strtoul(Value, NULL, 10);
  return Count == 0 ? 1 : Count > MostDpcThreads ? MostDpcThreads : Count;
}

DPC_QUEUES& DpcQueues()
{
  static DPC_QUEUES* Queues = [] {
    DPC_QUEUES* New = new DPC_QUEUES;
    ULONG Count = DpcThreadsFromEnvironment();
    for (ULONG i = 0; i < Count; i++) {
      DPC_PROCESSOR* Processor = new DPC_PROCESSOR;
      Processor->Number = i;
      InitializeListHead(&Processor->Queue);
      New->Processors.push_back(Processor);
    }
    return New;
  }();
  return *Queues;
}

bool IsQueuedLocked(DPC_QUEUES& Queues, PRKDPC Dpc)
{
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    for (PLIST_ENTRY Entry = Processor->Queue.Flink; Entry != &Processor->Queue; Entry = Entry->Flink) {
      if (Entry == &Dpc->DpcListEntry) {
        return true;
      }
    }
  }
  return false;
}

bool IdleLocked(DPC_QUEUES& Queues)
{
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    if (!IsListEmpty(&Processor->Queue) || Processor->Running != NULL) {
      return false;
    }
  }
  return true;
}

void RunDpcThread(PKTHREAD Thread, DPC_PROCESSOR* Processor)
{
  KiAttachThread(Thread);
  DPC_QUEUES& Queues = DpcQueues();
  std::unique_lock<std::mutex> Guard(Queues.Lock);
  for (;;) {
    Processor->Work.wait(Guard, [&] { return !IsListEmpty(&Processor->Queue); });
    PRKDPC Dpc = CONTAINING_RECORD(RemoveHeadList(&Processor->Queue), KDPC, DpcListEntry);
    // Dequeued before it runs, so that the routine may queue it again.
    Dpc->DpcData = NULL;
    PKDEFERRED_ROUTINE Routine = Dpc->DeferredRoutine;
    PVOID Context = Dpc->DeferredContext;
    PVOID Argument1 = Dpc->SystemArgument1;
    PVOID Argument2 = Dpc->SystemArgument2;
    Processor->Running = Dpc;
    Processor->RunningRoutine = Routine;
    Guard.unlock();

    KiSetIrql(Thread, DISPATCH_LEVEL);
    Routine(Dpc, Context, Argument1, Argument2);
    if (Thread->Irql != DISPATCH_LEVEL || Thread->SpinLocksHeld != 0) {
      VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, (const void*)Routine,
             Thread->Irql != DISPATCH_LEVEL ? "DPC routine returned at an IRQL other than DISPATCH_LEVEL"
                                            : "DPC routine returned with a spin lock held",
             (ULONG_PTR)Routine, Thread->Irql, Thread->SpinLocksHeld);
      KiSetIrql(Thread, DISPATCH_LEVEL);
      Thread->SpinLocksHeld = 0;
      VfForgetHeldLocks(Thread, VF_LOCK_KIND::SpinLock);
    }
    // Idle, the thread runs nothing at DISPATCH_LEVEL.
    KiSetIrql(Thread, PASSIVE_LEVEL);

    Guard.lock();
    Processor->Running = NULL;
    Processor->RunningRoutine = NULL;
    if (IdleLocked(Queues)) {
      Queues.Idle.notify_all();
    }
  }
}

void StartLocked(DPC_QUEUES& Queues)
{
  Queues.Started = true;
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    PKTHREAD Thread = KiCreateThreadRecord(KTHREAD_KIND::Dpc);
    Thread->Processor = Processor->Number;
    std::thread(RunDpcThread, Thread, Processor).detach();
  }
}

// A raised thread cannot change processors, so what it queues keeps its order on the processor it stands on.
DPC_PROCESSOR* TargetLocked(DPC_QUEUES& Queues, PRKDPC Dpc)
{
  PKTHREAD Thread = KiCurrentThread();
  ULONG Count = (ULONG)Queues.Processors.size();
  if ((Dpc->Number & TargetedDpc) != 0) {
    return Queues.Processors[(Dpc->Number & ~TargetedDpc) % Count];
  }
  if (Thread->Kind == KTHREAD_KIND::Dpc) {
    return Queues.Processors[Thread->Processor % Count];
  }
  if (Thread->Irql >= DISPATCH_LEVEL) {
    return Queues.Processors[((ULONG_PTR)Thread->UniqueThread / 4) % Count];
  }
  return Queues.Processors[Queues.NextProcessor++ % Count];
}

} // namespace

BOOLEAN KiInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, const void* Caller)
{
  if (Dpc->DeferredRoutine == NULL) {
    VfStop(TIMER_OR_DPC_INVALID, Caller, "KeInsertQueueDpc of a DPC without a routine", (ULONG_PTR)Dpc);
    return FALSE;
  }
  DPC_QUEUES& Queues = DpcQueues();
  std::lock_guard<std::mutex> Guard(Queues.Lock);
  if (Dpc->DpcData != NULL) {
    return FALSE;
  }
  if (!Queues.Started) {
    StartLocked(Queues);
  }
  DPC_PROCESSOR* Processor = TargetLocked(Queues, Dpc);
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = Processor;
  if (Dpc->Importance == HighImportance) {
    InsertHeadList(&Processor->Queue, &Dpc->DpcListEntry);
  } else {
    InsertTailList(&Processor->Queue, &Dpc->DpcListEntry);
  }
  Processor->Work.notify_one();
  return TRUE;
}

void KiFlushDpcQueue()
{
  DPC_QUEUES& Queues = DpcQueues();
  std::unique_lock<std::mutex> Guard(Queues.Lock);
  Queues.Idle.wait(Guard, [&] { return IdleLocked(Queues); });
}

void KiCollectPendingDpcs(const std::string& Module, std::vector<std::string>* Pending)
{
  DPC_QUEUES& Queues = DpcQueues();
  std::lock_guard<std::mutex> Guard(Queues.Lock);
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    for (PLIST_ENTRY Entry = Processor->Queue.Flink; Entry != &Processor->Queue; Entry = Entry->Flink) {
      PRKDPC Dpc = CONTAINING_RECORD(Entry, KDPC, DpcListEntry);
      if (KiModuleNameOfAddress((const void*)Dpc->DeferredRoutine) == Module) {
        Pending->push_back("DPC queued");
      }
    }
  }
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    if (Processor->Running != NULL && KiModuleNameOfAddress((const void*)Processor->RunningRoutine) == Module) {
      Pending->push_back("DPC running");
    }
  }
}

bool KiDpcQueuedInRange(const void* Base, SIZE_T Size)
{
  DPC_QUEUES& Queues = DpcQueues();
  std::lock_guard<std::mutex> Guard(Queues.Lock);
  for (DPC_PROCESSOR* Processor : Queues.Processors) {
    for (PLIST_ENTRY Entry = Processor->Queue.Flink; Entry != &Processor->Queue; Entry = Entry->Flink) {
      ULONG_PTR Dpc = (ULONG_PTR)CONTAINING_RECORD(Entry, KDPC, DpcListEntry);
      if (Dpc >= (ULONG_PTR)Base && Dpc < (ULONG_PTR)Base + Size) {
        return true;
      }
    }
  }
  return false;
}

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
  DPC_QUEUES& Queues = DpcQueues();
  std::unique_lock<std::mutex> Guard(Queues.Lock);
  // Looked up in the queues rather than read from the DPC, whose memory may not have been initialised yet.
  if (IsQueuedLocked(Queues, Dpc)) {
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

VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
  Dpc->Importance = (UCHAR)Importance;
}

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
  if ((ULONG)(UCHAR)Number >= DpcQueues().Processors.size()) {
    VfStop(TIMER_OR_DPC_INVALID, KI_CALLER(), "KeSetTargetProcessorDpc to a processor that is not there",
           (ULONG_PTR)Dpc, (ULONG_PTR)(UCHAR)Number, DpcQueues().Processors.size());
    return;
  }
  Dpc->Number = (USHORT)(TargetedDpc | (UCHAR)Number);
}

ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
  ULONG Count = (ULONG)DpcQueues().Processors.size();
  if (ActiveProcessors != NULL) {
    *ActiveProcessors = Count >= sizeof(KAFFINITY) * 8 ? ~(KAFFINITY)0 : ((KAFFINITY)1 << Count) - 1;
  }
  return Count;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
  return KiInsertQueueDpc(Dpc, SystemArgument1, SystemArgument2, KI_CALLER());
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
  DPC_QUEUES& Queues = DpcQueues();
  std::lock_guard<std::mutex> Guard(Queues.Lock);
  if (Dpc->DpcData == NULL) {
    return FALSE;
  }
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = NULL;
  if (IdleLocked(Queues)) {
    Queues.Idle.notify_all();
  }
  return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID)
{
  if (KiCurrentThread()->Irql != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "KeFlushQueuedDpcs above PASSIVE_LEVEL", KiCurrentThread()->Irql);
    return;
  }
  KiFlushDpcQueue();
}

} // extern "C"
