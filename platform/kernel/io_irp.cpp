// IRPs: allocation and reuse, IofCallDriver, the completion walk of IofCompleteRequest, cancel and the cancel spin
// lock, with the I/O verifier's checks on the way.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "io_internal.h"
#include "ke_thread.h"
#include "io_manager.h"
#include "ke_control.h"
#include "ldr_module.h"
#include "vf_stop.h"

namespace {

// ---- records -------------------------------------------------------------------------------------------------

struct IRP_TABLE {
  std::mutex Lock;
  std::unordered_map<PIRP, IOP_IRP_RECORD*> Records;
  // Freed IRPs are held back for a while, so that a late completion is caught as one instead of touching memory
  // that belongs to someone else.
  std::deque<void*> Quarantine;

  ULONG FailSkip = 0;
  ULONG FailCount = 0;
  KV_IRP_FAILURE_PREDICATE FailPredicate;
};

const size_t QuarantineDepth = 256;

IRP_TABLE& Table()
{
  static auto* Instance = new IRP_TABLE;
  return *Instance;
}

// Sized for the largest stack once: a driver may re-initialize and re-send an IRP from inside its own completion,
// while an outer IofCallDriver of the previous send still refers to these slots. Generations only grow.
void CreateLocations(IOP_IRP_RECORD* Record)
{
  Record->LocationState.reset(new std::atomic<ULONG>[IOP_MAXIMUM_STACK_SIZE + 2]);
  Record->LocationDispatch.reset(new const void*[IOP_MAXIMUM_STACK_SIZE + 2]);
  for (int I = 0; I < IOP_MAXIMUM_STACK_SIZE + 2; I++) {
    Record->LocationState[I].store(0);
    Record->LocationDispatch[I] = NULL;
  }
}

void InitializeIrpFields(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
  memset(Irp, 0, PacketSize);
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = (CCHAR)(StackSize + 1);
  InitializeListHead(&Irp->ThreadListEntry);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + (UCHAR)StackSize;
}

bool ShouldFail(CCHAR StackSize, const char* Module)
{
  IRP_TABLE& T = Table();
  std::lock_guard<std::mutex> Guard(T.Lock);
  if (T.FailPredicate && T.FailPredicate(KV_IRP_ALLOCATION{StackSize, Module})) {
    return true;
  }
  if (T.FailCount == 0) {
    return false;
  }
  if (T.FailSkip > 0) {
    T.FailSkip--;
    return false;
  }
  T.FailCount--;
  return true;
}

} // namespace

// Takes the record out of the table; the memory goes when the last reference does.
void IopRetireIrpRecord(IOP_IRP_RECORD* Record)
{
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    auto Found = Table().Records.find(Record->Irp);
    if (Found != Table().Records.end() && Found->second == Record) {
      Table().Records.erase(Found);
    }
  }
  Record->Freed.store(true);
  IopReleaseIrpRecord(Record);
}

namespace {

// ---- pending rule --------------------------------------------------------------------------------------------

ULONG GenerationOf(ULONG State)
{
  return State / IOP_LOCATION_GENERATION;
}

ULONG BeginDispatch(IOP_IRP_RECORD* Record, CCHAR Location, const void* Dispatch)
{
  if (Location < 1 || Location > IOP_MAXIMUM_STACK_SIZE) {
    return 0;
  }
  Record->LocationDispatch[(UCHAR)Location] = Dispatch;
  std::atomic<ULONG>& State = Record->LocationState[(UCHAR)Location];
  ULONG Generation = GenerationOf(State.load()) + 1;
  State.store(Generation * IOP_LOCATION_GENERATION, std::memory_order_release);
  return Generation;
}

// One half of the pending rule: what the dispatch returned, or whether the completion walk found the location
// marked. Whoever adds the second half judges the pair.
void NoteLocation(PIRP Irp, IOP_IRP_RECORD* Record, CCHAR Location, ULONG Generation, ULONG Bit, NTSTATUS Status)
{
  if (Location < 1 || Location > IOP_MAXIMUM_STACK_SIZE || Generation == 0) {
    return;
  }
  std::atomic<ULONG>& State = Record->LocationState[(UCHAR)Location];
  ULONG Current = State.load(std::memory_order_acquire);
  ULONG Next;
  do {
    if (GenerationOf(Current) != Generation || (Current & Bit)) {
      return;
    }
    Next = Current | Bit;
  } while (!State.compare_exchange_weak(Current, Next, std::memory_order_acq_rel));
  ULONG OtherHalf = (Bit & (IOP_DISPATCH_PENDING | IOP_DISPATCH_OTHER)) ? (IOP_WALK_MARKED | IOP_WALK_UNMARKED)
                                                                        : (IOP_DISPATCH_PENDING | IOP_DISPATCH_OTHER);
  if (!(Current & OtherHalf)) {
    return;
  }
  const void* Dispatch = Record->LocationDispatch[(UCHAR)Location];
  if ((Next & IOP_DISPATCH_PENDING) && (Next & IOP_WALK_UNMARKED)) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Dispatch, "dispatch returned STATUS_PENDING without IoMarkIrpPending",
           (ULONG_PTR)Irp, (ULONG_PTR)Location);
  } else if ((Next & IOP_DISPATCH_OTHER) && (Next & IOP_WALK_MARKED)) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Dispatch,
           "IRP marked pending but dispatch returned a status other than STATUS_PENDING", (ULONG_PTR)Irp,
           (ULONG_PTR)Location, (ULONG_PTR)Status);
  }
}

void NoteWalk(PIRP Irp, IOP_IRP_RECORD* Record, CCHAR Location, bool Marked)
{
  if (Record == NULL || Location < 1 || Location > IOP_MAXIMUM_STACK_SIZE) {
    return;
  }
  ULONG Generation = GenerationOf(Record->LocationState[(UCHAR)Location].load(std::memory_order_acquire));
  NoteLocation(Irp, Record, Location, Generation, Marked ? IOP_WALK_MARKED : IOP_WALK_UNMARKED, Irp->IoStatus.Status);
}

// ---- completion ----------------------------------------------------------------------------------------------

void ZeroStackLocation(PIO_STACK_LOCATION Stack)
{
  Stack->MinorFunction = 0;
  Stack->Flags = 0;
  Stack->Control = 0;
  memset(&Stack->Parameters, 0, sizeof(Stack->Parameters));
  Stack->FileObject = NULL;
  Stack->CompletionRoutine = NULL;
  Stack->Context = NULL;
}

bool WantsRoutine(PIO_STACK_LOCATION Stack, NTSTATUS Status, BOOLEAN Cancel)
{
  if (Stack->CompletionRoutine == NULL) {
    return false;
  }
  return (NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(Status) && (Stack->Control & SL_INVOKE_ON_ERROR)) ||
         (Cancel && (Stack->Control & SL_INVOKE_ON_CANCEL));
}

// Completion routines run at DISPATCH_LEVEL, the highest IRQL Windows may call them at, so that a routine that
// would block or touch paged memory is caught on every run.
NTSTATUS CallCompletionRoutine(PIO_COMPLETION_ROUTINE Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  KIRQL OldIrql = KeGetCurrentIrql();
  if (OldIrql < DISPATCH_LEVEL) {
    KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
  }
  NTSTATUS Status = Routine(DeviceObject, Irp, Context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, (const void*)Routine, "completion routine returned at a changed IRQL",
           (ULONG_PTR)Irp, KeGetCurrentIrql());
  }
  if (OldIrql < DISPATCH_LEVEL) {
    KeLowerIrql(OldIrql);
  }
  return Status;
}

void FinishThreaded(PIRP Irp, IOP_IRP_RECORD* Record)
{
  IopReleaseTransfer(Irp, Record);
  PKEVENT Event = Irp->UserEvent;
  if (Irp->UserIosb != NULL) {
    Irp->UserIosb->Information = Irp->IoStatus.Information;
    Irp->UserIosb->Status = Irp->IoStatus.Status;
  }
  IopRetireIrpRecord(Record);
  if (Event != NULL) {
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
  }
}

void FinishThreadedApc(PVOID Context)
{
  auto* Record = static_cast<IOP_IRP_RECORD*>(Context);
  FinishThreaded(Record->Irp, Record);
}

// The originator's part once the walk has passed every location.
void CompleteAtTop(PIRP Irp, IOP_IRP_RECORD* Record, const void* Caller)
{
  if (Record == NULL || Record->Kind == IOP_IRP_KIND::DriverOwned) {
    const char* Module = Record != NULL ? Record->Module : NULL;
    std::string Name = Module != NULL ? Module : KiModuleNameOfAddress(Caller);
    VfStopModule(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Name,
                 "IRP allocated by a driver completed to the top without STATUS_MORE_PROCESSING_REQUIRED",
                 (ULONG_PTR)Irp);
    return;
  }
  Record->Completed.store(true);
  // Windows copies Information bytes back, over the end of the caller's buffer if the driver says so.
  if (IopCopiesBackBeyondTheBuffer(Irp, Record)) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Caller, "IRP completed with Information beyond the output buffer",
           (ULONG_PTR)Irp, Irp->IoStatus.Information, Record->CopyBackLength);
  }
  if (Record->Kind == IOP_IRP_KIND::User) {
    Record->UserFinish(Irp, Record);
    return;
  }
  if (Record->Issuer != NULL) {
    // As Windows' I/O completion APC: the copy back, the IOSB and the event happen in the issuing thread, below
    // APC_LEVEL, so a thread that waits for the event at APC_LEVEL waits on.
    KiRunInThreadContext(Record->Issuer, FinishThreadedApc, Record);
    return;
  }
  FinishThreaded(Irp, Record);
}

// ---- routines the I/O manager installs -----------------------------------------------------------------------

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

struct COMPLETION_EX_CONTEXT {
  PIO_COMPLETION_ROUTINE Routine;
  PVOID Context;
  PDEVICE_OBJECT DeviceObject;
};

NTSTATUS NTAPI CompletionExThunk(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  COMPLETION_EX_CONTEXT* Ex = static_cast<COMPLETION_EX_CONTEXT*>(Context);
  NTSTATUS Status = Ex->Routine(DeviceObject, Irp, Ex->Context);
  ObDereferenceObject(Ex->DeviceObject);
  free(Ex);
  return Status;
}

KSPIN_LOCK CancelSpinLock = 0;

} // namespace

// ---- records -------------------------------------------------------------------------------------------------

IOP_IRP_RECORD* IopReferenceIrpRecord(PIRP Irp)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  auto Found = Table().Records.find(Irp);
  if (Found == Table().Records.end()) {
    return NULL;
  }
  Found->second->References++;
  return Found->second;
}

void IopReleaseIrpRecord(IOP_IRP_RECORD* Record)
{
  if (--Record->References != 0) {
    return;
  }
  if (Record->PoolBacked) {
    Record->Irp->Type = 0;
    void* Evicted = NULL;
    {
      std::lock_guard<std::mutex> Guard(Table().Lock);
      Table().Quarantine.push_back(Record->Irp);
      if (Table().Quarantine.size() > QuarantineDepth) {
        Evicted = Table().Quarantine.front();
        Table().Quarantine.pop_front();
      }
    }
    free(Evicted);
  }
  if (Record->Issuer != NULL) {
    KiDereferenceThread(Record->Issuer);
  }
  delete Record;
}

PIRP IopAllocateIrp(CCHAR StackSize, IOP_IRP_KIND Kind, const char* Module, IOP_IRP_RECORD** RecordOut)
{
  if (StackSize < 0 || StackSize > IOP_MAXIMUM_STACK_SIZE) {
    return NULL;
  }
  USHORT PacketSize = IoSizeOfIrp(StackSize);
  PIRP Irp = static_cast<PIRP>(calloc(1, PacketSize));
  IOP_IRP_RECORD* Record = new (std::nothrow) IOP_IRP_RECORD;
  if (Irp == NULL || Record == NULL) {
    free(Irp);
    delete Record;
    return NULL;
  }
  InitializeIrpFields(Irp, PacketSize, StackSize);
  Irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE;
  Record->Irp = Irp;
  Record->Kind = Kind;
  Record->PoolBacked = true;
  Record->Module = Module;
  CreateLocations(Record);
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    auto [Slot, Inserted] = Table().Records.emplace(Irp, Record);
    if (!Inserted) {
      // A record of driver memory that has since been freed and handed out again; it goes with its last
      // reference (never the I/O manager's own memory, so its release takes no lock).
      Slot->second->Freed.store(true);
      IopReleaseIrpRecord(Slot->second);
      Slot->second = Record;
    }
  }
  if (RecordOut != NULL) {
    *RecordOut = Record;
  }
  return Irp;
}

NTSTATUS IopCallDriverChecked(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  if (Irp->CurrentLocation <= 1) {
    return IofCallDriver(DeviceObject, Irp);
  }
  const void* Dispatch =
      (const void*)DeviceObject->DriverObject->MajorFunction[IoGetNextIrpStackLocation(Irp)->MajorFunction];
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);
  NTSTATUS Status = IofCallDriver(DeviceObject, Irp);
  if (Record != NULL) {
    if (Status != STATUS_PENDING && !Record->Completed.load()) {
      VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Dispatch,
             "dispatch returned a status other than STATUS_PENDING without completing the IRP", (ULONG_PTR)Irp,
             (ULONG_PTR)Status);
    }
    IopReleaseIrpRecord(Record);
  }
  return Status;
}

NTSTATUS IopCallDriverAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STATUS_BLOCK IoStatus)
{
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  Irp->UserEvent = &Event;
  Irp->UserIosb = IoStatus;
  IopCallDriverChecked(DeviceObject, Irp);
  // Also when the driver did not return STATUS_PENDING: the IOSB and event on this stack must outlive the IRP.
  KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
  return IoStatus->Status;
}

ULONG IopOutstandingIrpsOfModule(const char* Module)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  ULONG Count = 0;
  for (const auto& [Irp, Record] : Table().Records) {
    if (Record->PoolBacked && Record->Module == Module && Module != NULL) {
      Count++;
    }
  }
  return Count;
}

VOID IopForgetIrpsOfModule(const char* Module)
{
  std::vector<IOP_IRP_RECORD*> Forgotten;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    for (auto It = Table().Records.begin(); It != Table().Records.end();) {
      if (!It->second->PoolBacked && It->second->Module == Module) {
        Forgotten.push_back(It->second);
        It = Table().Records.erase(It);
      } else {
        ++It;
      }
    }
  }
  for (IOP_IRP_RECORD* Record : Forgotten) {
    Record->Freed.store(true);
    IopReleaseIrpRecord(Record);
  }
}

VOID KvIoCancelDriverRequests()
{
  std::vector<IOP_IRP_RECORD*> Held;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    for (const auto& [Irp, Record] : Table().Records) {
      // The record's reference keeps a pool-backed IRP's memory until it is released.
      if (Record->PoolBacked && Record->Module != NULL && __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
        Record->References++;
        Held.push_back(Record);
      }
    }
  }
  for (IOP_IRP_RECORD* Record : Held) {
    // Completed, freed or sent again meanwhile: only an IRP that still has its cancel routine is held.
    if (!Record->Freed.load() && __atomic_load_n(&Record->Irp->CancelRoutine, __ATOMIC_ACQUIRE) != NULL) {
      IoCancelIrp(Record->Irp);
    }
    IopReleaseIrpRecord(Record);
  }
}

namespace {

// From a PC's power-off until its removal has ended, the requests that drivers pend cancelable are given up as they
// come: a driver that hears of the power-off late may still send one after the first sweep, and a removal that
// waited for it would never end.
struct GIVING_UP {
  std::mutex Lock;
  std::condition_variable Pended;
  // Changed under the lock; read without it by every dispatch that returns STATUS_PENDING.
  std::atomic<bool> On{false};
  // Dispatches that returned STATUS_PENDING while giving up; each change asks for another sweep.
  ULONGLONG PendedCount = 0;
  std::thread Sweeper;
};

GIVING_UP& GivingUp()
{
  static auto* Instance = new GIVING_UP;
  return *Instance;
}

// A thread of its own, so that a cancel routine never runs inside the IoCallDriver of the request it cancels,
// where its sender may hold a lock that its completion takes.
void SweepWhileGivingUp(ULONGLONG Swept)
{
  GIVING_UP& G = GivingUp();
  std::unique_lock<std::mutex> Guard(G.Lock);
  for (;;) {
    G.Pended.wait(Guard, [&] { return !G.On || G.PendedCount != Swept; });
    if (!G.On) {
      return;
    }
    Swept = G.PendedCount;
    Guard.unlock();
    KvIoCancelDriverRequests();
    Guard.lock();
  }
}

void NotePendedWhileGivingUp()
{
  GIVING_UP& G = GivingUp();
  std::lock_guard<std::mutex> Guard(G.Lock);
  G.PendedCount++;
  G.Pended.notify_one();
}

} // namespace

VOID KvIoStartGivingUpDriverRequests()
{
  GIVING_UP& G = GivingUp();
  ULONGLONG Swept;
  {
    std::lock_guard<std::mutex> Guard(G.Lock);
    if (G.On) {
      return;
    }
    G.On = true;
    Swept = G.PendedCount;
  }
  KvIoCancelDriverRequests();
  std::lock_guard<std::mutex> Guard(G.Lock);
  G.Sweeper = std::thread(SweepWhileGivingUp, Swept);
}

VOID KvIoStopGivingUpDriverRequests()
{
  GIVING_UP& G = GivingUp();
  std::thread Sweeper;
  {
    std::lock_guard<std::mutex> Guard(G.Lock);
    G.On = false;
    G.Pended.notify_one();
    Sweeper = std::move(G.Sweeper);
  }
  if (Sweeper.joinable()) {
    Sweeper.join();
  }
}

ULONG KvIoOutstandingIrps(const char* Module)
{
  return IopOutstandingIrpsOfModule(Module);
}

VOID KvIoFailIrpAllocationsAfter(ULONG Successes, ULONG Failures)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  Table().FailSkip = Successes;
  Table().FailCount = Failures;
}

VOID KvIoSetIrpFailurePredicate(KV_IRP_FAILURE_PREDICATE Predicate)
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  Table().FailPredicate = std::move(Predicate);
}

VOID KvIoClearIrpFailures()
{
  std::lock_guard<std::mutex> Guard(Table().Lock);
  Table().FailSkip = 0;
  Table().FailCount = 0;
  Table().FailPredicate = nullptr;
}

PDRIVER_DISPATCH IopInvalidDeviceRequestRoutine()
{
  return InvalidDeviceRequest;
}

namespace {

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

bool IopShouldFailIrpAllocation(CCHAR StackSize, const char* Module)
{
  return ShouldFail(StackSize, Module);
}

extern "C" {

// ---- allocation ----------------------------------------------------------------------------------------------

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
  UNREFERENCED_PARAMETER(ChargeQuota);
  const char* Module = KvModuleNameOfCaller();
  if (ShouldFail(StackSize, Module)) {
    return NULL;
  }
  return IopAllocateIrp(StackSize, IOP_IRP_KIND::DriverOwned, Module, NULL);
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
  const char* Module = KvModuleNameOfCaller();
  if (StackSize < 0 || StackSize > IOP_MAXIMUM_STACK_SIZE || PacketSize < IoSizeOfIrp(StackSize)) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoInitializeIrp with a packet too small for its stack",
           (ULONG_PTR)Irp, PacketSize, (ULONG_PTR)StackSize);
    return;
  }
  UCHAR AllocationFlags = 0;
  IOP_IRP_RECORD* Record = NULL;
  {
    std::lock_guard<std::mutex> Guard(Table().Lock);
    auto Found = Table().Records.find(Irp);
    if (Found != Table().Records.end() && Found->second->PoolBacked) {
      Record = Found->second;
      AllocationFlags = Irp->AllocationFlags;
    } else if (Found != Table().Records.end()) {
      // The driver's own IRP again, maybe re-sent from its completion routine: the record carries on.
      Record = Found->second;
      Record->Module = Module;
    } else {
      Record = new IOP_IRP_RECORD;
      Record->Irp = Irp;
      Record->Module = Module;
      CreateLocations(Record);
      Table().Records.emplace(Irp, Record);
    }
    Record->Completed.store(false);
  }
  InitializeIrpFields(Irp, PacketSize, StackSize);
  Irp->AllocationFlags = AllocationFlags;
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != NULL) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoReuseIrp of an IRP with a cancel routine set",
           (ULONG_PTR)Irp);
    return;
  }
  UCHAR AllocationFlags = Irp->AllocationFlags;
  USHORT PacketSize = Irp->Size;
  CCHAR StackSize = Irp->StackCount;
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);
  if (Record != NULL) {
    Record->Completed.store(false);
    IopReleaseIrpRecord(Record);
  }
  InitializeIrpFields(Irp, PacketSize, StackSize);
  Irp->AllocationFlags = AllocationFlags;
  Irp->IoStatus.Status = Iostatus;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);
  if (Record == NULL || !Record->PoolBacked) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(),
           Irp->Type == IO_TYPE_IRP ? "IoFreeIrp of an IRP the I/O manager did not allocate"
                                    : "IoFreeIrp of a freed IRP",
           (ULONG_PTR)Irp);
    if (Record != NULL) {
      IopReleaseIrpRecord(Record);
    }
    return;
  }
  if (Record->Kind == IOP_IRP_KIND::Threaded) {
    // Built by IoBuildDeviceIoControlRequest or IoBuildSynchronousFsdRequest: the I/O manager frees it when it
    // completes, and a completion routine that stopped the walk must complete it again, not free it.
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoFreeIrp of an IRP the I/O manager frees",
           (ULONG_PTR)Irp);
    IopReleaseIrpRecord(Record);
    return;
  }
  IopReleaseTransfer(Irp, Record);
  IopRetireIrpRecord(Record);
  IopReleaseIrpRecord(Record);
}

// ---- calling and completing ----------------------------------------------------------------------------------

NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  if (Irp->CurrentLocation <= 1) {
    VfStop(NO_MORE_IRP_STACK_LOCATIONS, KI_CALLER(), "IoCallDriver past the last stack location", (ULONG_PTR)Irp);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "IoCallDriver above DISPATCH_LEVEL", KeGetCurrentIrql());
    return STATUS_INVALID_DEVICE_STATE;
  }
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION Stack = Irp->Tail.Overlay.CurrentStackLocation;
  Stack->DeviceObject = DeviceObject;
  if (Stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoCallDriver with an invalid major function",
           (ULONG_PTR)Irp, Stack->MajorFunction);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PDRIVER_DISPATCH Dispatch = DeviceObject->DriverObject->MajorFunction[Stack->MajorFunction];
  CCHAR Location = Irp->CurrentLocation;
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);
  ULONG Generation = Record != NULL ? BeginDispatch(Record, Location, (const void*)Dispatch) : 0;

  KIRQL CalledAt = KeGetCurrentIrql();
  NTSTATUS Status = Dispatch(DeviceObject, Irp);
  KIRQL ReturnedAt = KeGetCurrentIrql();
  if (ReturnedAt != CalledAt) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (const void*)Dispatch,
           "dispatch routine returned at another IRQL than it was called at", (ULONG_PTR)Irp, CalledAt, ReturnedAt);
    if (ReturnedAt > CalledAt) {
      KeLowerIrql(CalledAt);
    } else {
      KeRaiseIrql(CalledAt, &ReturnedAt);
    }
  }

  if (Record != NULL) {
    NoteLocation(Irp, Record, Location, Generation,
                 Status == STATUS_PENDING ? IOP_DISPATCH_PENDING : IOP_DISPATCH_OTHER, Status);
    IopReleaseIrpRecord(Record);
  }
  if (Status == STATUS_PENDING && GivingUp().On.load()) {
    NotePendedWhileGivingUp();
  }
  return Status;
}

VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
  UNREFERENCED_PARAMETER(PriorityBoost);
  const void* Caller = KI_CALLER();
  if (Irp->Type != IO_TYPE_IRP) {
    VfStop(MULTIPLE_IRP_COMPLETE_REQUESTS, Caller, "IRP completed twice, after it was freed", (ULONG_PTR)Irp);
    return;
  }
  if (Irp->CurrentLocation > Irp->StackCount + 1) {
    VfStop(MULTIPLE_IRP_COMPLETE_REQUESTS, Caller, "IRP completed twice", (ULONG_PTR)Irp);
    return;
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != NULL) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Caller, "IRP completed with its cancel routine still set",
           (ULONG_PTR)Irp, (ULONG_PTR)Irp->CancelRoutine);
    return;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, "IoCompleteRequest above DISPATCH_LEVEL", KeGetCurrentIrql());
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Caller, "IRP completed with STATUS_PENDING", (ULONG_PTR)Irp);
    return;
  }
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);

  // Stack is the location just completed; CurrentLocation already names the one above it, whose device the
  // completion routine (stored in the lower location by the upper driver) belongs to.
  PIO_STACK_LOCATION Stack = Irp->Tail.Overlay.CurrentStackLocation;
  for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++; Irp->CurrentLocation <= Irp->StackCount + 1;
       Stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
    bool Marked = (Stack->Control & SL_PENDING_RETURNED) != 0;
    Irp->PendingReturned = Marked;
    if (Record != NULL) {
      NoteWalk(Irp, Record, (CCHAR)(Irp->CurrentLocation - 1), Marked);
    }
    if (WantsRoutine(Stack, Irp->IoStatus.Status, __atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE))) {
      PIO_COMPLETION_ROUTINE Routine = Stack->CompletionRoutine;
      PVOID Context = Stack->Context;
      ZeroStackLocation(Stack);
      PDEVICE_OBJECT DeviceObject =
          Irp->CurrentLocation == Irp->StackCount + 1 ? NULL : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      if (CallCompletionRoutine(Routine, DeviceObject, Irp, Context) == STATUS_MORE_PROCESSING_REQUIRED) {
        if (Record != NULL) {
          IopReleaseIrpRecord(Record);
        }
        return;
      }
    } else {
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
        IoMarkIrpPending(Irp);
      }
      ZeroStackLocation(Stack);
    }
  }
  CompleteAtTop(Irp, Record, Caller);
  if (Record != NULL) {
    IopReleaseIrpRecord(Record);
  }
}

NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                        BOOLEAN InvokeOnCancel)
{
  auto* Ex = static_cast<COMPLETION_EX_CONTEXT*>(malloc(sizeof(COMPLETION_EX_CONTEXT)));
  if (Ex == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The reference keeps the driver's device, and so its image, until the routine has run.
  Ex->Routine = CompletionRoutine;
  Ex->Context = Context;
  Ex->DeviceObject = DeviceObject;
  ObReferenceObject(DeviceObject);
  IoSetCompletionRoutine(Irp, CompletionExThunk, Ex, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

// ---- cancel --------------------------------------------------------------------------------------------------

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
  KeAcquireSpinLock(&CancelSpinLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
  KeReleaseSpinLock(&CancelSpinLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
  KIRQL Irql;
  IoAcquireCancelSpinLock(&Irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
  PDRIVER_CANCEL Routine = IoSetCancelRoutine(Irp, NULL);
  if (Routine == NULL) {
    IoReleaseCancelSpinLock(Irql);
    return FALSE;
  }
  // The routine releases the cancel spin lock at CancelIrql.
  Irp->CancelIrql = Irql;
  PDEVICE_OBJECT DeviceObject =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : NULL;
  Routine(DeviceObject, Irp);
  return TRUE;
}

BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp)
{
  if (Irp == NULL) {
    return IopProcessIs32Bit(IopCurrentProcess());
  }
  IOP_IRP_RECORD* Record = IopReferenceIrpRecord(Irp);
  if (Record == NULL) {
    return FALSE;
  }
  BOOLEAN Is32Bit = IopProcessIs32Bit(Record->Process);
  IopReleaseIrpRecord(Record);
  return Is32Bit;
}

} // extern "C"
