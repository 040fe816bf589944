// The miniport side of NDIS: the wrapper and registration, the adapter's device object and its PnP and power
// IRPs, MiniportInitialize and MiniportHalt, the hang check, configuration, control devices and unload.
#include <string.h>

#include "ndis_internal.h"

#include "ndis_control.h"

#include "ke_control.h"
#include "vf_stop.h"

namespace ndis {

namespace {

// It applies when a miniport gives zero seconds to NdisMSetAttributesEx.
constexpr UINT DefaultCheckForHangSeconds = 2;

// Digits come out lowest first and go in at the front: 0x2B gives "B", then "2B". The loop tests
// at its end, so zero gives "0" and not an empty text.
std::u16string HexText(ULONG_PTR Value)
{
  std::u16string Digits;
  do {
    Digits.insert(Digits.begin(), u"0123456789ABCDEF"[Value % 16]);
    Value /= 16;
  } while (Value != 0);
  return Digits;
}

struct ADAPTER_EXTENSION {
  ULONG_PTR Adapter;
};

// Takes the lock itself, so the caller must not hold it. The reference returned keeps the record
// alive even if the wrapper leaves the table meanwhile.
std::shared_ptr<WRAPPER> WrapperOfDriver(PDRIVER_OBJECT Driver)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  for (const auto& [Handle, Wrapper] : State().Wrappers) {
    if (Wrapper->Driver == Driver) {
      return Wrapper;
    }
  }
  return nullptr;
}

// Only success and lack of resources keep their meaning; any other NDIS status, whatever its
// detail, becomes STATUS_UNSUCCESSFUL.
NTSTATUS ToNtStatus(NDIS_STATUS Status)
{
  return Status == NDIS_STATUS_SUCCESS     ? STATUS_SUCCESS
         : Status == NDIS_STATUS_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES
                                           : STATUS_UNSUCCESSFUL;
}

// The status is returned from the argument and not read back from the IRP, which may be freed as
// soon as IoCompleteRequest has run.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  // Stops the completion here, so the IRP still belongs to the waiting thread, which must complete
  // it a second time itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and has it back before returning; the caller must then complete it. For
// PASSIVE_LEVEL only, as it may wait.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
  KEVENT Done;
  KeInitializeEvent(&Done, NotificationEvent, FALSE);
  // The stack location is copied and not skipped, because the completion routine is kept in the
  // next location and would otherwise overwrite this driver's own.
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SignalCompletion, &Done, TRUE, TRUE, TRUE);
  NTSTATUS Status = IoCallDriver(Lower, Irp);
  // The event is on this stack, so a pending IRP must be waited for before returning. The value
  // IoCallDriver gave is then only STATUS_PENDING, and the real result is in the IRP.
  if (Status == STATUS_PENDING) {
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
    Status = Irp->IoStatus.Status;
  }
  return Status;
}

// Hands the IRP over for good: with no completion routine set, the caller must not touch it
// afterwards, only return the status.
NTSTATUS PassDown(PDEVICE_OBJECT Lower, PIRP Irp)
{
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Lower, Irp);
}

// Runs at DISPATCH_LEVEL on each tick of the hang timer. Context is a plain pointer that holds no
// reference; it stays good because HaltAdapter cancels the timer and flushes the DPCs before the
// adapter can leave the table.
VOID NTAPI HangCheckDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
  auto* Adapter = static_cast<ADAPTER*>(Context);
  const NDIS51_MINIPORT_CHARACTERISTICS& Miniport = Adapter->Wrapper->Characteristics;
  // The handler is optional. Without one, or when it answers FALSE, the tick does nothing.
  if (Miniport.CheckForHangHandler == NULL || !Miniport.CheckForHangHandler(Adapter->Context)) {
    return;
  }
  // Reset is serialised with initialisation and halt: the timer runs only between the two.
  BOOLEAN AddressingReset = FALSE;
  Miniport.ResetHandler(&AddressingReset, Adapter->Context);
}

// MiniportInitialize and what follows it: the capabilities query, the hang check and the protocols' bindings.
NTSTATUS InitializeAdapter(const std::shared_ptr<ADAPTER>& Adapter)
{
  const NDIS51_MINIPORT_CHARACTERISTICS& Miniport = Adapter->Wrapper->Characteristics;
  std::vector<NDIS_MEDIUM> Media;
  {
    // A device can be started again after a halt, so what the last MiniportInitialize left is
    // cleared; old attributes would otherwise pass the checks below. The state must be
    // Initializing before the call, since NdisMSetAttributesEx refuses any other.
    std::lock_guard<std::mutex> Guard(State().Lock);
    Media = State().MediumArray;
    Adapter->State = ADAPTER_STATE::Initializing;
    Adapter->AttributesSet = false;
    Adapter->AttributeFlags = 0;
    Adapter->Families.clear();
  }
  // With no array set, the miniport is offered the media from 0 to NdisMediumMax - 1, so that
  // index and medium are the same number.
  if (Media.empty()) {
    for (int Medium = 0; Medium < NdisMediumMax; Medium++) {
      Media.push_back(static_cast<NDIS_MEDIUM>(Medium));
    }
  }
  NDIS_STATUS OpenErrorStatus = NDIS_STATUS_SUCCESS;
  // Starts one past the end, so a miniport that chooses nothing is found out: with three media it
  // stays 3, and the test against Media.size() refuses it.
  UINT Selected = (UINT)Media.size();
  // The adapter's handle is passed twice, as the adapter handle and as the configuration context;
  // NdisOpenConfiguration looks the latter up among the adapters. The lock is free here because
  // the handler calls back into functions that take it.
  NDIS_STATUS Status = Miniport.InitializeHandler(&OpenErrorStatus, &Selected, Media.data(), (UINT)Media.size(),
                                                  ToHandle(Adapter->Handle), ToHandle(Adapter->Handle));
  // Should StopModule return, the IRQL is put back, as the steps that follow expect PASSIVE_LEVEL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    StopModule(Adapter->Wrapper->Module, "MiniportInitialize returned above PASSIVE_LEVEL", KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
  // A miniport that failed has undone its own work, so MiniportHalt is not called. Address
  // families it registered before failing are dropped.
  if (Status != NDIS_STATUS_SUCCESS) {
    DbgPrint("NDIS: MiniportInitialize of %s failed %X\n", Adapter->Wrapper->Module.c_str(), Status);
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter->State = ADAPTER_STATE::Halted;
    Adapter->Families.clear();
    return ToNtStatus(Status);
  }
  // The miniport reported success, but the adapter can't be used. The order matters for the text:
  // without NdisMSetAttributesEx the flags are still zero, and the second test would name the
  // wrong cause.
  const char* Refusal = NULL;
  if (!Adapter->AttributesSet) {
    Refusal = "did not call NdisMSetAttributesEx";
  } else if ((Adapter->AttributeFlags & NDIS_ATTRIBUTE_DESERIALIZE) == 0) {
    Refusal = "set no NDIS_ATTRIBUTE_DESERIALIZE, which a connection-oriented miniport must";
  } else if (Selected >= Media.size()) {
    Refusal = "selected no medium";
  }
  if (Refusal != NULL) {
    DbgPrint("NDIS: MiniportInitialize of %s succeeded but %s; the adapter is halted\n",
             Adapter->Wrapper->Module.c_str(), Refusal);
    // Unlike the failure above, the miniport believes itself initialised and holds its resources,
    // so it has to be halted.
    Miniport.HaltHandler(Adapter->Context);
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter->State = ADAPTER_STATE::Halted;
    Adapter->Families.clear();
    return STATUS_UNSUCCESSFUL;
  }
  Adapter->Medium = Media[Selected];
  NDIS_PNP_CAPABILITIES Capabilities = {};
  ULONG Written = 0;
  ULONG Needed = 0;
  Miniport.QueryInformationHandler(Adapter->Context, OID_PNP_CAPABILITIES, &Capabilities, sizeof(Capabilities),
                                   &Written, &Needed);
  {
    // From here on HaltAdapter will act on the adapter; in any other state it returns at once.
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter->State = ADAPTER_STATE::Running;
  }
  UINT Seconds = Adapter->CheckForHangSeconds != 0 ? Adapter->CheckForHangSeconds : DefaultCheckForHangSeconds;
  LARGE_INTEGER Due;
  // A negative due time is relative, in units of 100 ns, while the period is in milliseconds: 2
  // seconds give -20000000 and 2000.
  Due.QuadPart = -(LONGLONG)Seconds * 10000000;
  KeSetTimerEx(&Adapter->HangTimer, Due, (LONG)(Seconds * 1000), &Adapter->HangDpc);
  BindProtocols(Adapter);
  return STATUS_SUCCESS;
}

// Works for records that carry an Adapter field, which are VCs, address families and opens. The
// caller holds the lock.
template <class T>
void EraseOfAdapterLocked(std::map<ULONG_PTR, std::shared_ptr<T>>& Table, ULONG_PTR Adapter)
{
  std::erase_if(Table, [Adapter](const auto& Entry) { return Entry.second->Adapter == Adapter; });
}

void ForgetAdapterRecordsLocked(ULONG_PTR Adapter)
{
  EraseOfAdapterLocked(State().Vcs, Adapter);
  // A SAP names no adapter, so it is traced through its address family. One whose family is
  // already gone is erased too, whichever adapter it was on.
  std::erase_if(State().Saps, [Adapter](const auto& Entry) {
    auto Af = State().Afs.find(Entry.second->Af);
    return Af == State().Afs.end() || Af->second->Adapter == Adapter;
  });
  EraseOfAdapterLocked(State().Afs, Adapter);
  EraseOfAdapterLocked(State().Opens, Adapter);
}

// Unbinds the protocols, then MiniportHalt; afterwards nothing of the adapter's may still be set or queued.
void HaltAdapter(const std::shared_ptr<ADAPTER>& Adapter)
{
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    // Makes a repeated halt harmless: a remove that follows a query-remove finds the adapter
    // Halted and goes on without a second MiniportHalt. The lock is let go again before the
    // unbinding, which calls protocol handlers.
    if (Adapter->State != ADAPTER_STATE::Running) {
      return;
    }
  }
  UnbindAdapter(Adapter);
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter->State = ADAPTER_STATE::Halting;
    // Each VC left over is reported on its own, and before the records are erased, since
    // afterwards there would be nothing to find.
    for (const auto& [Handle, Vc] : State().Vcs) {
      if (Vc->Adapter == Adapter->Handle) {
        StopModule(Adapter->Wrapper->Module, "NDIS VC still existing at halt", Handle);
      }
    }
    // After the stops above, what the protocols left of this adapter goes, so that nothing reaches the miniport.
    ForgetAdapterRecordsLocked(Adapter->Handle);
  }
  // Cancelling stops new ticks, and the flush then waits for a DPC already queued. In the other
  // order a tick could still fall between the two and call the miniport during its halt.
  KeCancelTimer(&Adapter->HangTimer);
  KeFlushQueuedDpcs();
  Adapter->Wrapper->Characteristics.HaltHandler(Adapter->Context);
  // Gathered before the lock is taken, because running items are given time to end.
  std::vector<std::string> Left = WorkItemsLeftAtHalt(Adapter->Wrapper->Module);
  std::lock_guard<std::mutex> Guard(State().Lock);
  // Looked at only after MiniportHalt, which is where the miniport is expected to cancel its
  // timers.
  for (PNDIS_MINIPORT_TIMER Timer : Adapter->ArmedTimers) {
    StopModule(Adapter->Wrapper->Module, "NDIS timer still set at halt", (ULONG_PTR)Timer);
  }
  for (const std::string& Line : Left) {
    StopModule(Adapter->Wrapper->Module, "NDIS " + Line + " at halt");
  }
  Adapter->ArmedTimers.clear();
  Adapter->Families.clear();
  Adapter->State = ADAPTER_STATE::Halted;
}

NTSTATUS DispatchPnp(const std::shared_ptr<ADAPTER>& Adapter, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS Status;
  switch (Stack->MinorFunction) {
  // The lower drivers must have started the device before the miniport touches it, so the IRP goes
  // down first. A cancelled remove initialises the adapter again, because the query halted it; a
  // cancelled stop finds it still Running and does nothing more.
  case IRP_MN_START_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
    Status = ForwardAndWait(Adapter->Lower, Irp);
    if (NT_SUCCESS(Status) && Adapter->State != ADAPTER_STATE::Running) {
      Status = InitializeAdapter(Adapter);
    }
    return CompleteIrp(Irp, Status);
  // The adapter is halted already at the query, before it is known whether the removal will
  // happen.
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_STOP_DEVICE:
    HaltAdapter(Adapter);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Adapter->Lower, Irp);
  // Neither halts the adapter: after a surprise removal that is left to the remove IRP, and after
  // a stop query to the stop itself.
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_SURPRISE_REMOVAL:
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Adapter->Lower, Irp);
  // The order is halt, pass down, detach, forget, delete. The record leaves the table before the
  // device goes, so AdapterOfDevice can't return an adapter whose device is deleted. The caller's
  // reference keeps Adapter alive past the erase.
  case IRP_MN_REMOVE_DEVICE: {
    HaltAdapter(Adapter);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Status = PassDown(Adapter->Lower, Irp);
    IoDetachDevice(Adapter->Lower);
    PDEVICE_OBJECT Fdo = Adapter->Fdo;
    {
      std::lock_guard<std::mutex> Guard(State().Lock);
      State().Adapters.erase(Adapter->Handle);
    }
    IoDeleteDevice(Fdo);
    return Status;
  }
  // The IRP's status is left as it came, as a driver must for a PnP request it does not handle.
  default:
    return PassDown(Adapter->Lower, Irp);
  }
}

NTSTATUS DispatchPower(const std::shared_ptr<ADAPTER>& Adapter, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  const NDIS51_MINIPORT_CHARACTERISTICS& Miniport = Adapter->Wrapper->Characteristics;
  // Only system power queries and sets concern the miniport; device power IRPs and other minor
  // functions go straight down.
  bool SystemIrp = Stack->Parameters.Power.Type == SystemPowerState &&
                   (Stack->MinorFunction == IRP_MN_QUERY_POWER || Stack->MinorFunction == IRP_MN_SET_POWER);
  if (SystemIrp && Adapter->State == ADAPTER_STATE::Running) {
    SYSTEM_POWER_STATE System = Stack->Parameters.Power.State.SystemState;
    // Every system state but working maps to D3: a query for PowerSystemSleeping3 asks the
    // miniport about D3, a set to PowerSystemWorking tells it D0.
    NDIS_DEVICE_POWER_STATE Device = System == PowerSystemWorking ? NdisDeviceStateD0 : NdisDeviceStateD3;
    ULONG Done = 0;
    ULONG Needed = 0;
    // Shutdown is no OID: the miniport's optional shutdown handler is called on the set, and the
    // query goes down without asking it.
    if (System == PowerSystemShutdown) {
      if (Stack->MinorFunction == IRP_MN_SET_POWER && Miniport.AdapterShutdownHandler != NULL) {
        Miniport.AdapterShutdownHandler(Adapter->Context);
      }
    } else if (Stack->MinorFunction == IRP_MN_QUERY_POWER) {
      NDIS_STATUS Answer = Miniport.QueryInformationHandler(Adapter->Context, OID_PNP_QUERY_POWER, &Device,
                                                            sizeof(Device), &Done, &Needed);
      // A refused query ends here and is not passed down. PoStartNextPowerIrp has to come before
      // the completion, after which the IRP is no longer ours.
      if (Answer != NDIS_STATUS_SUCCESS) {
        PoStartNextPowerIrp(Irp);
        return CompleteIrp(Irp, STATUS_UNSUCCESSFUL);
      }
    } else {
      // The miniport's answer is not looked at, since a driver may not fail a set-power request.
      Miniport.SetInformationHandler(Adapter->Context, OID_PNP_SET_POWER, &Device, sizeof(Device), &Done, &Needed);
    }
  }
  // Must come while the current stack location is still this driver's, so before the skip.
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Adapter->Lower, Irp);
}

// NdisMRegisterMiniport puts this routine in every major function entry, so the IRPs of control
// devices and of adapters both arrive here and are told apart by device object.
NTSTATUS NTAPI NdisDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  std::shared_ptr<CONTROL_DEVICE> Control;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Found = State().Controls.find(DeviceObject);
    if (Found != State().Controls.end()) {
      Control = Found->second;
    }
  }
  // The miniport's routine runs without the lock. The reference in Control keeps the record whole
  // even if the device is deregistered meanwhile.
  if (Control != nullptr) {
    PDRIVER_DISPATCH Routine = Control->Dispatch[Stack->MajorFunction];
    if (Routine == NULL) {
      return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return Routine(DeviceObject, Irp);
  }
  std::shared_ptr<ADAPTER> Adapter = AdapterOfDevice(DeviceObject);
  if (Adapter == nullptr) {
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (Stack->MajorFunction) {
  case IRP_MJ_PNP:
    return DispatchPnp(Adapter, Irp);
  case IRP_MJ_POWER:
    return DispatchPower(Adapter, Irp);
  case IRP_MJ_SYSTEM_CONTROL:
    return PassDown(Adapter->Lower, Irp);
  // An adapter's own device takes no opens, reads or controls; a miniport that wants those
  // registers a control device.
  default:
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Only builds the device object and the record, in state Added; the miniport is not called until
// the start IRP.
NTSTATUS NTAPI NdisAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
  std::shared_ptr<WRAPPER> Wrapper = WrapperOfDriver(Driver);
  if (Wrapper == nullptr) {
    return STATUS_NO_SUCH_DEVICE;
  }
  PDEVICE_OBJECT Fdo = NULL;
  NTSTATUS Status = IoCreateDevice(Driver, sizeof(ADAPTER_EXTENSION), NULL, FILE_DEVICE_NETWORK, 0, FALSE, &Fdo);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  auto Adapter = std::make_shared<ADAPTER>();
  Adapter->Wrapper = Wrapper;
  Adapter->Fdo = Fdo;
  Adapter->Pdo = Pdo;
  Adapter->Lower = IoAttachDeviceToDeviceStack(Fdo, Pdo);
  KeInitializeTimerEx(&Adapter->HangTimer, NotificationTimer);
  // The DPC gets a plain pointer, since counting a reference there would keep the adapter alive
  // for ever.
  KeInitializeDpc(&Adapter->HangDpc, HangCheckDpc, Adapter.get());
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter->Handle = NewHandleLocked();
    // The name is unique because the handle is: handle 0x1F gives \Device\NdisAdapter1F.
    Adapter->Name = u"\\Device\\NdisAdapter" + HexText(Adapter->Handle);
    State().Adapters[Adapter->Handle] = Adapter;
  }
  static_cast<ADAPTER_EXTENSION*>(Fdo->DeviceExtension)->Adapter = Adapter->Handle;
  // Power IRPs come at an IRQL that depends on this flag, so it has to agree with the device
  // below.
  Fdo->Flags |= Adapter->Lower->Flags & DO_POWER_PAGABLE;
  // The I/O manager does not clear this for a device made in AddDevice. It goes last, when the
  // record can already be found.
  Fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID NTAPI NdisDriverUnload(PDRIVER_OBJECT Driver)
{
  std::shared_ptr<WRAPPER> Wrapper = WrapperOfDriver(Driver);
  if (Wrapper == nullptr) {
    return;
  }
  // Called first and without the lock, so that the miniport can still deregister its control
  // devices; only what it leaves is reported below.
  if (Wrapper->MiniportUnload != NULL) {
    Wrapper->MiniportUnload(Driver);
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  for (const auto& [Handle, Control] : State().ControlHandles) {
    if (Control->Device->DriverObject == Driver) {
      StopModule(Wrapper->Module, "control device still registered at unload", Handle);
    }
  }
  State().Wrappers.erase(Wrapper->Handle);
}

} // namespace

// Takes the lock itself. Gives nullptr for a device that is no adapter's, and for an adapter
// already removed.
std::shared_ptr<ADAPTER> AdapterOfDevice(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  for (const auto& [Handle, Adapter] : State().Adapters) {
    if (Adapter->Fdo == DeviceObject) {
      return Adapter;
    }
  }
  return nullptr;
}

} // namespace ndis

using namespace ndis;

extern "C" {

// SystemSpecific1 must be the driver object, by which NdisAddDevice and NdisDriverUnload later
// find the wrapper. At a wrong IRQL the caller is left with a NULL handle.
VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID, PVOID)
{
  *NdisWrapperHandle = NULL;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisInitializeWrapper", KI_CALLER())) {
    return;
  }
  auto Wrapper = std::make_shared<WRAPPER>();
  Wrapper->Driver = static_cast<PDRIVER_OBJECT>(SystemSpecific1);
  std::lock_guard<std::mutex> Guard(State().Lock);
  Wrapper->Handle = NewHandleLocked();
  State().Wrappers[Wrapper->Handle] = Wrapper;
  *NdisWrapperHandle = ToHandle(Wrapper->Handle);
}

VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Wrapper = FindLocked(State().Wrappers, NdisWrapperHandle, "wrapper", "NdisTerminateWrapper", KI_CALLER());
  if (Wrapper != nullptr) {
    // Drops only the table's reference; adapters hold their own. A later NdisAddDevice for this
    // driver finds no wrapper and fails.
    State().Wrappers.erase(Wrapper->Handle);
  }
}

NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                        PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                        UINT CharacteristicsLength)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(PASSIVE_LEVEL, "NdisMRegisterMiniport", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<WRAPPER> Wrapper;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Wrapper = FindLocked(State().Wrappers, NdisWrapperHandle, "wrapper", "NdisMRegisterMiniport", Caller);
  }
  if (Wrapper == nullptr) {
    return NDIS_STATUS_FAILURE;
  }
  const NDIS51_MINIPORT_CHARACTERISTICS* Table = MiniportCharacteristics;
  // Only version 5.1 with its exact length is taken. The handlers demanded include those called
  // here without a NULL test; the hang check and shutdown handlers may be missing, and are tested
  // where they are called.
  bool Valid = Table->MajorNdisVersion == 5 && Table->MinorNdisVersion == 1 &&
               CharacteristicsLength == sizeof(NDIS51_MINIPORT_CHARACTERISTICS) && Table->InitializeHandler != NULL &&
               Table->HaltHandler != NULL && Table->CoSendPacketsHandler != NULL && Table->CoRequestHandler != NULL &&
               Table->CoActivateVcHandler != NULL && Table->CoDeactivateVcHandler != NULL &&
               Table->QueryInformationHandler != NULL && Table->SetInformationHandler != NULL &&
               Table->ResetHandler != NULL;
  if (!Valid) {
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  // The table is copied, so the miniport need not keep its own. Nothing of the driver object has
  // been changed if a check above failed.
  Wrapper->Characteristics = *Table;
  Wrapper->Module = KiModuleNameOfAddress((const void*)Table->InitializeHandler);
  Wrapper->Registered = true;
  PDRIVER_OBJECT Driver = Wrapper->Driver;
  Driver->DriverExtension->AddDevice = NdisAddDevice;
  // All entries are replaced, including any the driver had set itself; its own routines are
  // reached only through the table given to NdisMRegisterDevice.
  for (PDRIVER_DISPATCH& Entry : Driver->MajorFunction) {
    Entry = NdisDispatch;
  }
  Driver->DriverUnload = NdisDriverUnload;
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE NdisWrapperHandle, PDRIVER_UNLOAD UnloadHandler)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Wrapper = FindLocked(State().Wrappers, NdisWrapperHandle, "wrapper", "NdisMRegisterUnloadHandler", KI_CALLER());
  if (Wrapper != nullptr) {
    // Kept until NdisDriverUnload. A second call replaces the first handler, and NULL takes it
    // away.
    Wrapper->MiniportUnload = UnloadHandler;
  }
}

VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                UINT CheckForHangTimeInSeconds, ULONG AttributeFlags, NDIS_INTERFACE_TYPE)
{
  const void* Caller = KI_CALLER();
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Adapter = FindLocked(State().Adapters, MiniportAdapterHandle, "adapter", "NdisMSetAttributesEx", Caller);
  if (Adapter == nullptr) {
    return;
  }
  // The context and flags are read once MiniportInitialize returns, so a call at another time is
  // stopped and changes nothing.
  if (Adapter->State != ADAPTER_STATE::Initializing) {
    StopCaller(Caller, "NdisMSetAttributesEx outside MiniportInitialize", Adapter->Handle);
    return;
  }
  // The context that the miniport's handlers are given from now on, MiniportHalt included.
  Adapter->Context = MiniportAdapterContext;
  Adapter->CheckForHangSeconds = CheckForHangTimeInSeconds;
  Adapter->AttributeFlags = AttributeFlags;
  Adapter->AttributesSet = true;
}

// ---- configuration -------------------------------------------------------------------------------------------

VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                 NDIS_HANDLE WrapperConfigurationContext)
{
  const void* Caller = KI_CALLER();
  *ConfigurationHandle = NULL;
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisOpenConfiguration", Caller)) {
    return;
  }
  std::shared_ptr<ADAPTER> Adapter;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter = FindLocked(State().Adapters, WrapperConfigurationContext, "configuration context",
                         "NdisOpenConfiguration", Caller);
  }
  if (Adapter == nullptr) {
    return;
  }
  // The record owns the registry key once it is opened, and NdisCloseConfiguration closes it. If
  // the open fails there is no key to close, and the record simply goes.
  auto Configuration = std::make_shared<CONFIGURATION>();
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Adapter->Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &Configuration->Key))) {
    *Status = NDIS_STATUS_FAILURE;
    return;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  Configuration->Handle = NewHandleLocked();
  State().Configurations[Configuration->Handle] = Configuration;
  *ConfigurationHandle = ToHandle(Configuration->Handle);
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisOpenConfigurationKeyByIndex(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, ULONG Index,
                                           PNDIS_STRING KeyName, PNDIS_HANDLE KeyHandle)
{
  const void* Caller = KI_CALLER();
  *KeyHandle = NULL;
  *Status = NDIS_STATUS_FAILURE;
  std::shared_ptr<CONFIGURATION> Configuration;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Configuration = FindLocked(State().Configurations, ConfigurationHandle, "configuration",
                               "NdisOpenConfigurationKeyByIndex", Caller);
  }
  if (Configuration == nullptr) {
    return;
  }
  // The union gives the bytes the alignment of the structure, with room for 256 characters behind
  // it; a registry key name has at most 255.
  union {
    KEY_BASIC_INFORMATION Basic;
    UCHAR Room[sizeof(KEY_BASIC_INFORMATION) + 256 * sizeof(WCHAR)];
  } Answer;
  ULONG Length = 0;
  if (!NT_SUCCESS(ZwEnumerateKey(Configuration->Key, Index, KeyBasicInformation, &Answer, sizeof(Answer), &Length))) {
    return;
  }
  // NameLength counts bytes and the name has no terminator: 8 bytes make 4 characters.
  std::u16string Name(Answer.Basic.Name, Answer.Basic.NameLength / sizeof(WCHAR));
  UNICODE_STRING Relative = {(USHORT)(Name.size() * sizeof(WCHAR)), (USHORT)(Name.size() * sizeof(WCHAR)), Name.data()};
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, &Relative, OBJ_KERNEL_HANDLE, Configuration->Key, NULL);
  HANDLE SubKey = NULL;
  if (!NT_SUCCESS(ZwOpenKey(&SubKey, KEY_READ, &Attributes))) {
    return;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  // The subkey belongs to the parent configuration from here on and is closed with it. What the
  // caller gets is the registry handle itself, not a number from NDIS's counter.
  Configuration->SubKeys.push_back(SubKey);
  Configuration->SubKeyNames.push_back(Name);
  std::u16string& Kept = Configuration->SubKeyNames.back();
  if (KeyName != NULL) {
    KeyName->Buffer = Kept.data();
    KeyName->Length = KeyName->MaximumLength = (USHORT)(Kept.size() * sizeof(WCHAR));
  }
  *KeyHandle = SubKey;
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle)
{
  std::shared_ptr<CONFIGURATION> Configuration;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Configuration =
        FindLocked(State().Configurations, ConfigurationHandle, "configuration", "NdisCloseConfiguration", KI_CALLER());
    if (Configuration == nullptr) {
      return;
    }
    // Erased under the lock, so of two closes of one handle only the first reaches the keys and
    // the second is stopped by FindLocked.
    State().Configurations.erase(Configuration->Handle);
  }
  for (HANDLE SubKey : Configuration->SubKeys) {
    ZwClose(SubKey);
  }
  ZwClose(Configuration->Key);
}

// ---- control devices -----------------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE NdisWrapperHandle, PNDIS_STRING DeviceName, PNDIS_STRING SymbolicName,
                                      PDRIVER_DISPATCH MajorFunctions[], PDEVICE_OBJECT* pNdisDeviceObject,
                                      NDIS_HANDLE* NdisDeviceHandle)
{
  const void* Caller = KI_CALLER();
  *pNdisDeviceObject = NULL;
  *NdisDeviceHandle = NULL;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisMRegisterDevice", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<WRAPPER> Wrapper;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Wrapper = FindLocked(State().Wrappers, NdisWrapperHandle, "wrapper", "NdisMRegisterDevice", Caller);
  }
  if (Wrapper == nullptr) {
    return NDIS_STATUS_FAILURE;
  }
  PDEVICE_OBJECT Device = NULL;
  // Created on the miniport's driver object, so its IRPs come to NdisDispatch. It needs no
  // extension, as its record is found by device pointer.
  NTSTATUS Status = IoCreateDevice(Wrapper->Driver, 0, DeviceName, FILE_DEVICE_NETWORK, 0, FALSE, &Device);
  if (!NT_SUCCESS(Status)) {
    return Status == STATUS_INSUFFICIENT_RESOURCES ? NDIS_STATUS_RESOURCES : NDIS_STATUS_FAILURE;
  }
  Status = IoCreateSymbolicLink(SymbolicName, DeviceName);
  if (!NT_SUCCESS(Status)) {
    // Without its link the registration fails as a whole, so the device is taken back.
    IoDeleteDevice(Device);
    return NDIS_STATUS_FAILURE;
  }
  auto Control = std::make_shared<CONTROL_DEVICE>();
  Control->Device = Device;
  // Length is in bytes: 40 bytes give 20 characters. The text is copied because deregistering
  // needs it after the caller's string may be gone.
  Control->Link.assign(SymbolicName->Buffer, SymbolicName->Length / sizeof(WCHAR));
  // Copies IRP_MJ_MAXIMUM_FUNCTION + 1 entries, so the caller's array must be that long, with NULL
  // for functions it does not handle.
  memcpy(Control->Dispatch, MajorFunctions, sizeof(Control->Dispatch));
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Control->Handle = NewHandleLocked();
    // Two tables hold the same record, by device for dispatching and by handle for deregistering;
    // an entry must enter and leave both together.
    State().Controls[Device] = Control;
    State().ControlHandles[Control->Handle] = Control;
  }
  // Cleared only after the tables are filled: from here the device can be opened, and an earlier
  // IRP would find no control device and be refused.
  Device->Flags &= ~DO_DEVICE_INITIALIZING;
  *pNdisDeviceObject = Device;
  *NdisDeviceHandle = ToHandle(Control->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE NdisDeviceHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(PASSIVE_LEVEL, "NdisMDeregisterDevice", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<CONTROL_DEVICE> Control;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Control = FindLocked(State().ControlHandles, NdisDeviceHandle, "device", "NdisMDeregisterDevice", Caller);
    if (Control == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    // Leaves both tables before the device is deleted, so NdisDispatch no longer hands IRPs to the
    // miniport's routines.
    State().ControlHandles.erase(Control->Handle);
    State().Controls.erase(Control->Device);
  }
  UNICODE_STRING Link = {(USHORT)(Control->Link.size() * sizeof(WCHAR)), (USHORT)(Control->Link.size() * sizeof(WCHAR)),
                         Control->Link.data()};
  IoDeleteSymbolicLink(&Link);
  IoDeleteDevice(Control->Device);
  return NDIS_STATUS_SUCCESS;
}

// ---- call manager registration -------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisMCmRegisterAddressFamily(NDIS_HANDLE MiniportAdapterHandle, PCO_ADDRESS_FAMILY AddressFamily,
                                               PNDIS_CALL_MANAGER_CHARACTERISTICS CmCharacteristics,
                                               UINT SizeOfCmCharacteristics)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(PASSIVE_LEVEL, "NdisMCmRegisterAddressFamily", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  // The four handlers for opening and closing a family and for making and deleting VCs are
  // required; others are not checked here.
  if (SizeOfCmCharacteristics != sizeof(NDIS_CALL_MANAGER_CHARACTERISTICS) || CmCharacteristics->MajorVersion != 5 ||
      CmCharacteristics->CmOpenAfHandler == NULL || CmCharacteristics->CmCloseAfHandler == NULL ||
      CmCharacteristics->CmCreateVcHandler == NULL || CmCharacteristics->CmDeleteVcHandler == NULL) {
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  std::vector<std::shared_ptr<OPEN>> Opens;
  std::shared_ptr<ADAPTER> Adapter;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Adapter = FindLocked(State().Adapters, MiniportAdapterHandle, "adapter", "NdisMCmRegisterAddressFamily", Caller);
    if (Adapter == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    // An adapter has each address family number once; a second registration fails and the first
    // stays as it was.
    for (const REGISTERED_AF& Known : Adapter->Families) {
      if (Known.Family.AddressFamily == AddressFamily->AddressFamily) {
        return NDIS_STATUS_FAILURE;
      }
    }
    Adapter->Families.push_back(REGISTERED_AF{*AddressFamily, *CmCharacteristics});
    // Collects the opens that were already told of the adapter's families and so would miss this
    // one. A registration made within MiniportInitialize normally finds none, since BindProtocols
    // runs only afterwards.
    for (const auto& [Handle, Open] : State().Opens) {
      if (Open->Adapter == Adapter->Handle && Open->Notified) {
        Opens.push_back(Open);
      }
    }
  }
  // The handlers are called without the lock, from a copied list whose references keep each open's
  // record alive even if it is closed meanwhile.
  for (const std::shared_ptr<OPEN>& Open : Opens) {
    std::shared_ptr<PROTOCOL> Protocol;
    {
      std::lock_guard<std::mutex> Guard(State().Lock);
      Protocol = State().Protocols[Open->Protocol];
    }
    // A fresh copy for each protocol, so that one changing it does not affect what the next is
    // told.
    CO_ADDRESS_FAMILY Family = *AddressFamily;
    if (Protocol != nullptr && Protocol->Characteristics.CoAfRegisterNotifyHandler != NULL) {
      Protocol->Characteristics.CoAfRegisterNotifyHandler(Open->BindingContext, &Family);
    }
  }
  return NDIS_STATUS_SUCCESS;
}

} // extern "C"

// Takes effect at the next InitializeAdapter, which copies the array; running adapters keep their
// medium. The order given is the order the miniport sees, and its chosen index counts in it. An
// empty array brings the full list back.
void KvNdisSetMediumArray(const std::vector<NDIS_MEDIUM>& Media)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().MediumArray = Media;
}
