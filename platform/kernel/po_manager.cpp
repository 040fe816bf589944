// The power manager: power IRPs requested by drivers and sent by the system, one SET_POWER or QUERY_POWER of each
// kind in progress per device, PASSIVE_LEVEL delivery to power-pageable devices, the check that every driver that
// got a power IRP started the next one, the watchdog on a SET_POWER or QUERY_POWER held too long, and the system's
// sleep, wake and shutdown.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "ex_work.h"
#include "io_internal.h"
#include "ldr_loader.h"
#include "pnp_internal.h"
#include "vf_stop.h"

namespace {

struct PO_WAITING {
  PDEVICE_OBJECT DeviceObject;
  PIRP Irp;
};

// Per device: the SET_POWER / QUERY_POWER in progress per kind (system 0, device 1), the ones waiting behind it,
// and the state the device reported.
struct PO_DEVICE {
  PIRP Active[2] = {NULL, NULL};
  std::deque<PIRP> Waiting[2];
  DEVICE_POWER_STATE State = PowerDeviceUnspecified;
};

// How long a driver may hold a SET_POWER or QUERY_POWER before the watchdog stops the system, as on Windows.
const LONGLONG WatchdogBound100ns = 10LL * 60 * 10000000;

// The watchdog of one power IRP: a timer on the kernel clock, referenced by the timer and by the IRP's record.
struct PO_WATCHDOG {
  KTIMER Timer;
  KDPC Dpc;
  PIRP Irp;
  PDEVICE_OBJECT Pdo;
  std::atomic<LONG> References{2};
};

// An IRP the power manager made: who got it and who started the next power IRP for it.
struct PO_IRP {
  std::vector<PDEVICE_OBJECT> Receivers;
  std::set<PDEVICE_OBJECT> Started;
  PDEVICE_OBJECT Top;
  PDEVICE_OBJECT Target; // the PDO asked for
  UCHAR MinorFunction;
  int Kind;
  POWER_STATE State;
  PREQUEST_POWER_COMPLETE Callback;
  PVOID Context;
  PO_WATCHDOG* Watchdog = NULL; // none for WAIT_WAKE and POWER_SEQUENCE, which may be held for good
};

struct PO_MANAGER {
  std::mutex Lock;
  std::map<PDEVICE_OBJECT, PO_DEVICE> Devices;
  std::map<PIRP, PO_IRP> Irps;
  SYSTEM_POWER_STATE SystemState = PowerSystemWorking;
};

PO_MANAGER& Power()
{
  static auto* Instance = new PO_MANAGER;
  return *Instance;
}

bool Serialized(PIO_STACK_LOCATION Stack)
{
  return Stack->MinorFunction == IRP_MN_SET_POWER || Stack->MinorFunction == IRP_MN_QUERY_POWER;
}

int KindOf(POWER_STATE_TYPE Type)
{
  return Type == DevicePowerState ? 1 : 0;
}

int KindOf(PIO_STACK_LOCATION Stack)
{
  return KindOf(Stack->Parameters.Power.Type);
}

struct PO_DEFERRED_CALL {
  WORK_QUEUE_ITEM Item;
  PDEVICE_OBJECT DeviceObject;
  PIRP Irp;
};

VOID NTAPI DeferredCall(PVOID Parameter)
{
  auto* Call = static_cast<PO_DEFERRED_CALL*>(Parameter);
  PDEVICE_OBJECT DeviceObject = Call->DeviceObject;
  PIRP Irp = Call->Irp;
  free(Call);
  DeviceObject->DriverObject->MajorFunction[IRP_MJ_POWER](DeviceObject, Irp);
  ObDereferenceObject(DeviceObject);
}

// A call that cannot be made now: the IRP moves to the callee's location at once, marked pending as if the
// callee had answered STATUS_PENDING, and the callee's dispatch routine runs later on a system worker thread,
// at PASSIVE_LEVEL and outside the driver that made the call. The callee's device stays referenced until its
// dispatch routine has returned: the IRP may be finished, and the device removed, while that routine still runs
// in the driver's image.
void Position(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  Stack->DeviceObject = DeviceObject;
  Stack->Control |= SL_PENDING_RETURNED;
}

void CallLater(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  auto* Call = static_cast<PO_DEFERRED_CALL*>(calloc(1, sizeof(PO_DEFERRED_CALL)));
  Call->DeviceObject = DeviceObject;
  Call->Irp = Irp;
  ObReferenceObject(DeviceObject);
  ExInitializeWorkItem(&Call->Item, DeferredCall, Call);
  ExpQueueWorkItem(&Call->Item, DelayedWorkQueue, NULL);
}

// The next waiting IRP of the kind becomes active; locked by the caller. Answers it, or NULL.
PIRP ActivateNextLocked(PO_DEVICE& Device, int Kind)
{
  Device.Active[Kind] = NULL;
  if (Device.Waiting[Kind].empty()) {
    return NULL;
  }
  PIRP Next = Device.Waiting[Kind].front();
  Device.Waiting[Kind].pop_front();
  Device.Active[Kind] = Next;
  return Next;
}

std::string ModuleOfDevice(PDEVICE_OBJECT DeviceObject)
{
  const char* Module = DeviceObject->DriverObject != NULL ? KvDriverModuleName(DeviceObject->DriverObject) : NULL;
  return Module != NULL ? Module : "nt";
}

// Every device that got the IRP must have started the next power IRP by the time it is finished; none of them
// may hold back the next IRP of the kind any longer.
void CheckStarted(PIRP Irp, const PO_IRP& Record)
{
  std::vector<PDEVICE_OBJECT> Forgot;
  std::vector<std::pair<PDEVICE_OBJECT, PIRP>> Released;
  // The locations are cleared by now; the record keeps what the IRP was.
  bool Serial = Record.MinorFunction == IRP_MN_SET_POWER || Record.MinorFunction == IRP_MN_QUERY_POWER;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    for (PDEVICE_OBJECT Receiver : Record.Receivers) {
      if (Record.Started.count(Receiver) == 0 && std::find(Forgot.begin(), Forgot.end(), Receiver) == Forgot.end()) {
        Forgot.push_back(Receiver);
      }
      auto Found = Power().Devices.find(Receiver);
      if (Serial && Found != Power().Devices.end() && Found->second.Active[Record.Kind] == Irp) {
        if (PIRP Next = ActivateNextLocked(Found->second, Record.Kind)) {
          Released.emplace_back(Receiver, Next);
        }
      }
    }
  }
  for (PDEVICE_OBJECT Receiver : Forgot) {
    VfStopModule(DRIVER_VERIFIER_IOMANAGER_VIOLATION, ModuleOfDevice(Receiver),
                 "power IRP finished without PoStartNextPowerIrp", (ULONG_PTR)Irp, (ULONG_PTR)Receiver);
  }
  for (auto& [DeviceObject, Next] : Released) {
    CallLater(DeviceObject, Next);
  }
}

void ReleaseWatchdog(PO_WATCHDOG* Watchdog)
{
  if (--Watchdog->References == 0) {
    delete Watchdog;
  }
}

// The IRP is still out: the driver at its current location holds it.
VOID NTAPI WatchdogExpired(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(Argument1);
  UNREFERENCED_PARAMETER(Argument2);
  auto* Watchdog = static_cast<PO_WATCHDOG*>(Context);
  PDEVICE_OBJECT Holder = NULL;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    auto Found = Power().Irps.find(Watchdog->Irp);
    if (Found != Power().Irps.end() && Found->second.Watchdog == Watchdog) {
      Holder = IoGetCurrentIrpStackLocation(Watchdog->Irp)->DeviceObject;
    }
  }
  if (Holder != NULL) {
    VfStopModule(DRIVER_POWER_STATE_FAILURE, ModuleOfDevice(Holder), "power IRP blocked too long",
                 DRIVER_POWER_STATE_FAILURE_BLOCKED_IRP, (ULONG_PTR)Watchdog->Pdo, (ULONG_PTR)Holder,
                 (ULONG_PTR)Watchdog->Irp);
  }
  ReleaseWatchdog(Watchdog);
}

PO_WATCHDOG* StartWatchdog(PIRP Irp, PDEVICE_OBJECT Pdo)
{
  auto* Watchdog = new PO_WATCHDOG;
  Watchdog->Irp = Irp;
  Watchdog->Pdo = Pdo;
  KeInitializeTimer(&Watchdog->Timer);
  KeInitializeDpc(&Watchdog->Dpc, WatchdogExpired, Watchdog);
  LARGE_INTEGER Due;
  Due.QuadPart = -WatchdogBound100ns;
  KeSetTimer(&Watchdog->Timer, Due, &Watchdog->Dpc);
  return Watchdog;
}

// The IRP's record is gone by now, so an expiry already under way finds nothing to report.
void StopWatchdog(PO_WATCHDOG* Watchdog)
{
  if (KeCancelTimer(&Watchdog->Timer)) {
    ReleaseWatchdog(Watchdog);
  }
  ReleaseWatchdog(Watchdog);
}

NTSTATUS NTAPI PowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Context);
  PO_IRP Record;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    auto Found = Power().Irps.find(Irp);
    Record = Found->second;
  }
  CheckStarted(Irp, Record);
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    Power().Irps.erase(Irp);
  }
  if (Record.Watchdog != NULL) {
    StopWatchdog(Record.Watchdog);
  }
  IO_STATUS_BLOCK IoStatus = Irp->IoStatus;
  if (Record.Callback != NULL) {
    Record.Callback(Record.Target, Record.MinorFunction, Record.State, Record.Context, &IoStatus);
  }
  ObDereferenceObject(Record.Top);
  IoFreeIrp(Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds a power IRP for the stack of the PDO, with a location of its own above the top for the finish.
NTSTATUS SendPowerIrp(PDEVICE_OBJECT Pdo, UCHAR MinorFunction, POWER_STATE_TYPE Type, POWER_STATE State,
                      POWER_ACTION Action, PREQUEST_POWER_COMPLETE Callback, PVOID Context, PIRP* IrpOut)
{
  PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Pdo);
  PIRP Irp = IopAllocateIrp((CCHAR)(Top->StackSize + 1), IOP_IRP_KIND::DriverOwned, NULL, NULL);
  if (Irp == NULL) {
    ObDereferenceObject(Top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Irp->RequestorMode = KernelMode;
  Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION Own = IoGetCurrentIrpStackLocation(Irp);
  Own->DeviceObject = Pdo;
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = IRP_MJ_POWER;
  Next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    Next->Parameters.WaitWake.PowerState = State.SystemState;
  } else {
    Next->Parameters.Power.Type = Type;
    Next->Parameters.Power.State = State;
    Next->Parameters.Power.ShutdownType = Action;
  }
  IoSetCompletionRoutine(Irp, PowerIrpDone, NULL, TRUE, TRUE, TRUE);
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    PO_IRP& Record = Power().Irps[Irp];
    Record.Top = Top;
    Record.Target = Pdo;
    Record.MinorFunction = MinorFunction;
    Record.Kind = Type == DevicePowerState ? 1 : 0;
    Record.State = State;
    Record.Callback = Callback;
    Record.Context = Context;
    if (MinorFunction == IRP_MN_SET_POWER || MinorFunction == IRP_MN_QUERY_POWER) {
      Record.Watchdog = StartWatchdog(Irp, Pdo);
    }
  }
  if (IrpOut != NULL) {
    *IrpOut = Irp;
  }
  PoCallDriver(Top, Irp);
  return STATUS_PENDING;
}

struct PO_WAIT {
  KEVENT Done;
  NTSTATUS Status;
};

VOID NTAPI SystemIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  auto* Wait = static_cast<PO_WAIT*>(Context);
  Wait->Status = IoStatus->Status;
  KeSetEvent(&Wait->Done, IO_NO_INCREMENT, FALSE);
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE State)
{
  switch (State) {
  case PowerSystemWorking:
    return PowerActionNone;
  case PowerSystemHibernate:
    return PowerActionHibernate;
  case PowerSystemShutdown:
    return PowerActionShutdownOff;
  default:
    return PowerActionSleep;
  }
}

const char* SystemStateName(SYSTEM_POWER_STATE State)
{
  static const char* const Names[] = {"Unspecified", "S0", "S1", "S2", "S3", "S4", "Shutdown", "Maximum"};
  return (ULONG)State < ARRAYSIZE(Names) ? Names[State] : "?";
}

// Devnodes that get system power IRPs; all hang off the root, so the order is creation order.
std::vector<PKV_DEVNODE> PowerTargets()
{
  std::vector<PKV_DEVNODE> Targets;
  for (PKV_DEVNODE Devnode : KvPnpDevnodes()) {
    KV_DEVNODE_STATE State = KvPnpDevnodeState(Devnode);
    if (State != KV_DEVNODE_STATE::SurpriseRemoved && KvPnpPhysicalDevice(Devnode) != NULL) {
      Targets.push_back(Devnode);
    }
  }
  return Targets;
}

NTSTATUS SendToAll(const std::vector<PKV_DEVNODE>& Targets, UCHAR MinorFunction, SYSTEM_POWER_STATE State,
                   size_t* Reached)
{
  for (size_t I = 0; I < Targets.size(); I++) {
    NTSTATUS Status = PoSendSystemPowerIrp(KvPnpPhysicalDevice(Targets[I]), MinorFunction, State);
    char Text[96];
    snprintf(Text, sizeof(Text), " %s %s -> %08X", MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER" : "SET_POWER",
             SystemStateName(State), (unsigned)Status);
    PnpLog("po: " + PnpNarrow(KvPnpInstancePath(Targets[I])) + Text);
    if (MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(Status)) {
      *Reached = I + 1;
      return Status;
    }
  }
  *Reached = Targets.size();
  return STATUS_SUCCESS;
}

void BroadcastResume()
{
  PnpBroadcastToUser(KV_USER_EVENT::ResumeAutomatic, NULL);
  PnpBroadcastToUser(KV_USER_EVENT::ResumeSuspend, NULL);
}

NTSTATUS SetSystemState(SYSTEM_POWER_STATE State)
{
  SYSTEM_POWER_STATE Current;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    Current = Power().SystemState;
  }
  if (State == Current) {
    return STATUS_SUCCESS;
  }
  if (State <= PowerSystemUnspecified || State >= PowerSystemMaximum || Current == PowerSystemShutdown ||
      (State != PowerSystemWorking && Current != PowerSystemWorking)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<PKV_DEVNODE> Targets = PowerTargets();
  size_t Reached = 0;
  if (State == PowerSystemWorking) {
    SendToAll(Targets, IRP_MN_SET_POWER, PowerSystemWorking, &Reached);
    BroadcastResume();
  } else {
    // Children before parents on the way down.
    std::vector<PKV_DEVNODE> Down(Targets.rbegin(), Targets.rend());
    if (State != PowerSystemShutdown) {
      // The applications have had their say before any driver hears of the sleep.
      PnpBroadcastToUser(KV_USER_EVENT::Suspend, NULL);
      NTSTATUS Status = SendToAll(Down, IRP_MN_QUERY_POWER, State, &Reached);
      if (!NT_SUCCESS(Status)) {
        std::vector<PKV_DEVNODE> Queried(Down.begin(), Down.begin() + Reached);
        SendToAll(Queried, IRP_MN_SET_POWER, Current, &Reached);
        // The applications were told of a suspend that did not come: they go on as after a wake.
        BroadcastResume();
        return Status;
      }
    }
    SendToAll(Down, IRP_MN_SET_POWER, State, &Reached);
  }
  std::lock_guard<std::mutex> Guard(Power().Lock);
  Power().SystemState = State;
  return STATUS_SUCCESS;
}

} // namespace

// ---- for the PnP manager -------------------------------------------------------------------------------------

VOID PoForgetDevice(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(Power().Lock);
  Power().Devices.erase(DeviceObject);
}

NTSTATUS PoSendSystemPowerIrp(PDEVICE_OBJECT PhysicalDeviceObject, UCHAR MinorFunction, SYSTEM_POWER_STATE State)
{
  PO_WAIT Wait;
  KeInitializeEvent(&Wait.Done, NotificationEvent, FALSE);
  Wait.Status = STATUS_PENDING;
  POWER_STATE PowerState;
  PowerState.SystemState = State;
  NTSTATUS Status = SendPowerIrp(PhysicalDeviceObject, MinorFunction, SystemPowerState, PowerState, ActionFor(State),
                                 SystemIrpDone, &Wait, NULL);
  if (Status != STATUS_PENDING) {
    return Status;
  }
  KeWaitForSingleObject(&Wait.Done, Executive, KernelMode, FALSE, NULL);
  return Wait.Status;
}

// ---- controls ------------------------------------------------------------------------------------------------

NTSTATUS KvPoSetSystemPowerState(SYSTEM_POWER_STATE State)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PnpRunOnPnpThread([&] { Status = SetSystemState(State); });
  return Status;
}

VOID KvPoBootSystem()
{
  std::lock_guard<std::mutex> Guard(Power().Lock);
  Power().SystemState = PowerSystemWorking;
}

SYSTEM_POWER_STATE KvPoSystemPowerState()
{
  std::lock_guard<std::mutex> Guard(Power().Lock);
  return Power().SystemState;
}

DEVICE_POWER_STATE KvPoDevicePowerState(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(Power().Lock);
  auto Found = Power().Devices.find(DeviceObject);
  return Found != Power().Devices.end() ? Found->second.State : PowerDeviceUnspecified;
}

PIRP KvPoActivePowerIrp(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type)
{
  std::lock_guard<std::mutex> Guard(Power().Lock);
  auto Found = Power().Devices.find(DeviceObject);
  return Found != Power().Devices.end() ? Found->second.Active[KindOf(Type)] : NULL;
}

// ---- the kernel routines -------------------------------------------------------------------------------------

extern "C" {

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
  if (Irp != NULL) {
    *Irp = NULL;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "PoRequestPowerIrp above DISPATCH_LEVEL", KeGetCurrentIrql());
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER;
  }
  return SendPowerIrp(DeviceObject, MinorFunction, DevicePowerState, PowerState, PowerActionNone, CompletionFunction,
                      Context, Irp);
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  if (Irp->CurrentLocation <= 1 || Next->MajorFunction != IRP_MJ_POWER) {
    return IofCallDriver(DeviceObject, Irp);
  }
  bool Defer = false;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    auto Record = Power().Irps.find(Irp);
    if (Record != Power().Irps.end()) {
      Record->second.Receivers.push_back(DeviceObject);
    }
    if (Serialized(Next)) {
      PO_DEVICE& Device = Power().Devices[DeviceObject];
      int Kind = KindOf(Next);
      if (Device.Active[Kind] != NULL && Device.Active[Kind] != Irp) {
        Position(DeviceObject, Irp);
        Device.Waiting[Kind].push_back(Irp);
        return STATUS_PENDING;
      }
      Device.Active[Kind] = Irp;
    }
    // Power-pageable devices get power IRPs at PASSIVE_LEVEL only.
    Defer = (DeviceObject->Flags & DO_POWER_PAGABLE) && KeGetCurrentIrql() > PASSIVE_LEVEL;
  }
  if (Defer) {
    Position(DeviceObject, Irp);
    CallLater(DeviceObject, Irp);
    return STATUS_PENDING;
  }
  return IofCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Irp->CurrentLocation > Irp->StackCount || Stack->MajorFunction != IRP_MJ_POWER) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "PoStartNextPowerIrp of an IRP that is not a power IRP",
           (ULONG_PTR)Irp);
    return;
  }
  PDEVICE_OBJECT DeviceObject = Stack->DeviceObject;
  PIRP Next = NULL;
  {
    std::lock_guard<std::mutex> Guard(Power().Lock);
    auto Record = Power().Irps.find(Irp);
    if (Record != Power().Irps.end()) {
      Record->second.Started.insert(DeviceObject);
    }
    if (Serialized(Stack)) {
      auto Found = Power().Devices.find(DeviceObject);
      int Kind = KindOf(Stack);
      if (Found != Power().Devices.end() && Found->second.Active[Kind] == Irp) {
        Next = ActivateNextLocked(Found->second, Kind);
      }
    }
  }
  if (Next != NULL) {
    CallLater(DeviceObject, Next);
  }
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
  POWER_STATE Previous;
  Previous.DeviceState = PowerDeviceUnspecified;
  std::lock_guard<std::mutex> Guard(Power().Lock);
  if (Type == DevicePowerState) {
    PO_DEVICE& Device = Power().Devices[DeviceObject];
    Previous.DeviceState = Device.State;
    Device.State = State.DeviceState;
  } else {
    Previous.SystemState = Power().SystemState;
  }
  return Previous;
}

} // extern "C"
