// The PnP manager's bus driver: the physical device object at the bottom of every devnode's stack. It answers
// the bus part of the PnP and power IRPs (capabilities, target relation, device power, a WAIT_WAKE it keeps),
// answers the device properties, and records every PnP and power IRP that reaches it.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "io_internal.h"
#include "io_manager.h"
#include "ldr_loader.h"
#include "pnp_internal.h"

namespace {

PDRIVER_OBJECT BusDriver;
std::atomic<ULONG> NextPdoNumber{1};

PKV_DEVNODE DevnodeOfPdo(PDEVICE_OBJECT Pdo)
{
  return static_cast<PNP_PDO_EXTENSION*>(Pdo->DeviceExtension)->Devnode;
}

NTSTATUS Finish(PIRP Irp, NTSTATUS Status)
{
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

void Record(PKV_DEVNODE Devnode, PIO_STACK_LOCATION Stack, ULONG Parameter, ULONG PowerState, NTSTATUS Status)
{
  KV_PDO_IRP Entry = {
      Stack->MajorFunction, Stack->MinorFunction, KeGetCurrentIrql(), PnpIsPnpThread(), Parameter, PowerState, Status};
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  Devnode->PdoIrps.push_back(Entry);
}

template <typename Key>
bool Override(PKV_DEVNODE Devnode, const std::map<Key, NTSTATUS>& Results, std::type_identity_t<Key> Which,
              NTSTATUS* Status)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  auto Found = Results.find(Which);
  if (Found == Results.end()) {
    return false;
  }
  *Status = Found->second;
  return true;
}

// STATUS_PENDING takes the result away.
template <typename Key>
void SetResult(PKV_DEVNODE Devnode, std::map<Key, NTSTATUS>& Results, std::type_identity_t<Key> Which, NTSTATUS Status)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  if (Status == STATUS_PENDING) {
    Results.erase(Which);
  } else {
    Results[Which] = Status;
  }
}

// Takes the kept WAIT_WAKE back from its cancel routine, or NULL when the canceller has it.
PIRP TakeWaitWake(PKV_DEVNODE Devnode)
{
  PIRP Irp;
  {
    std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
    Irp = Devnode->WaitWakeIrp;
    Devnode->WaitWakeIrp = NULL;
  }
  if (Irp != NULL && IoSetCancelRoutine(Irp, NULL) == NULL) {
    return NULL;
  }
  return Irp;
}

VOID NTAPI CancelWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PKV_DEVNODE Devnode = DevnodeOfPdo(DeviceObject);
  {
    std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
    if (Devnode->WaitWakeIrp == Irp) {
      Devnode->WaitWakeIrp = NULL;
    }
  }
  Irp->IoStatus.Information = 0;
  Finish(Irp, STATUS_CANCELLED);
}

void FailWaitWake(PKV_DEVNODE Devnode)
{
  if (PIRP Irp = TakeWaitWake(Devnode)) {
    Finish(Irp, STATUS_NO_SUCH_DEVICE);
  }
}

NTSTATUS PdoPnp(PKV_DEVNODE Devnode, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS Status = Irp->IoStatus.Status;
  ULONG Parameter = 0;
  switch (Stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
  case IRP_MN_QUERY_PNP_DEVICE_STATE:
    Status = STATUS_SUCCESS;
    break;
  case IRP_MN_SURPRISE_REMOVAL:
  case IRP_MN_REMOVE_DEVICE:
    FailWaitWake(Devnode);
    Status = STATUS_SUCCESS;
    break;
  case IRP_MN_QUERY_CAPABILITIES: {
    PDEVICE_CAPABILITIES Capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    if (Capabilities == NULL || Capabilities->Version < 1 || Capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
      Status = STATUS_INVALID_PARAMETER;
      break;
    }
    {
      std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
      *Capabilities = Devnode->Capabilities;
    }
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    Capabilities->Address = Devnode->Description.Address;
    Capabilities->UINumber = Devnode->Description.UINumber;
    Status = STATUS_SUCCESS;
    break;
  }
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    Parameter = Stack->Parameters.QueryDeviceRelations.Type;
    if (Parameter == TargetDeviceRelation) {
      auto* Relations =
          static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PnpPoolTag));
      if (Relations == NULL) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      Relations->Count = 1;
      Relations->Objects[0] = Devnode->Pdo;
      ObReferenceObject(Devnode->Pdo);
      Irp->IoStatus.Information = (ULONG_PTR)Relations;
      Status = STATUS_SUCCESS;
    }
    break;
  case IRP_MN_QUERY_ID:
    Parameter = Stack->Parameters.QueryId.IdType;
    break;
  default:
    break;
  }
  Override(Devnode, Devnode->PnpResults, Stack->MinorFunction, &Status);
  Record(Devnode, Stack, Parameter, 0, Status);
  return Finish(Irp, Status);
}

NTSTATUS PdoPower(PDEVICE_OBJECT Pdo, PKV_DEVNODE Devnode, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PoStartNextPowerIrp(Irp);
  NTSTATUS Status = Irp->IoStatus.Status;
  ULONG Type = Stack->Parameters.Power.Type;
  ULONG State = Stack->Parameters.Power.State.SystemState;
  switch (Stack->MinorFunction) {
  case IRP_MN_SET_POWER:
    Status = STATUS_SUCCESS;
    if ((Type == DevicePowerState && Override(Devnode, Devnode->DevicePowerResults, State, &Status)) ||
        Override(Devnode, Devnode->PowerResults, IRP_MN_SET_POWER, &Status)) {
      break;
    }
    if (Type == DevicePowerState) {
      PoSetPowerState(Pdo, DevicePowerState, Stack->Parameters.Power.State);
    }
    break;
  case IRP_MN_QUERY_POWER:
    Status = STATUS_SUCCESS;
    Override(Devnode, Devnode->PowerResults, IRP_MN_QUERY_POWER, &Status);
    break;
  case IRP_MN_WAIT_WAKE: {
    Type = 0;
    State = Stack->Parameters.WaitWake.PowerState;
    if (Override(Devnode, Devnode->PowerResults, IRP_MN_WAIT_WAKE, &Status)) {
      break;
    }
    bool CanWake;
    bool Busy;
    {
      std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
      CanWake = Devnode->Capabilities.SystemWake != PowerSystemUnspecified &&
                Devnode->Capabilities.DeviceWake != PowerDeviceUnspecified;
      Busy = Devnode->WaitWakeIrp != NULL;
    }
    if (!CanWake || Busy) {
      Status = CanWake ? STATUS_DEVICE_BUSY : STATUS_NOT_SUPPORTED;
      break;
    }
    Record(Devnode, Stack, Type, State, STATUS_PENDING);
    // Under the cancel spin lock, so that a cancel either sees the routine or is seen here.
    KIRQL OldIrql;
    IoAcquireCancelSpinLock(&OldIrql);
    if (Irp->Cancel) {
      IoReleaseCancelSpinLock(OldIrql);
      Status = STATUS_CANCELLED;
      break;
    }
    IoMarkIrpPending(Irp);
    {
      std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
      Devnode->WaitWakeIrp = Irp;
    }
    IoSetCancelRoutine(Irp, CancelWaitWake);
    IoReleaseCancelSpinLock(OldIrql);
    return STATUS_PENDING;
  }
  default:
    break;
  }
  Record(Devnode, Stack, Type, State, Status);
  return Finish(Irp, Status);
}

NTSTATUS NTAPI PdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PKV_DEVNODE Devnode = DevnodeOfPdo(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  switch (Stack->MajorFunction) {
  case IRP_MJ_PNP:
    return PdoPnp(Devnode, Irp);
  case IRP_MJ_POWER:
    return PdoPower(DeviceObject, Devnode, Irp);
  default:
    break;
  }
  if (Devnode->Description.OtherIrp) {
    return Devnode->Description.OtherIrp(DeviceObject, Irp);
  }
  if (Stack->MajorFunction == IRP_MJ_CREATE || Stack->MajorFunction == IRP_MJ_CLOSE ||
      Stack->MajorFunction == IRP_MJ_CLEANUP) {
    return Finish(Irp, STATUS_SUCCESS);
  }
  return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = PdoDispatch;
  }
  return STATUS_SUCCESS;
}

std::vector<UCHAR> Bytes(const std::u16string& Text)
{
  std::vector<UCHAR> Data((Text.size() + 1) * sizeof(WCHAR), 0);
  memcpy(Data.data(), Text.data(), Text.size() * sizeof(WCHAR));
  return Data;
}

std::vector<UCHAR> MultiBytes(const std::vector<std::u16string>& Texts)
{
  std::u16string Joined;
  for (const std::u16string& Text : Texts) {
    Joined += Text;
    Joined += u'\0';
  }
  return Bytes(Joined);
}

void SetProperty(PDEVICE_OBJECT Pdo, DEVICE_REGISTRY_PROPERTY Property, const std::vector<UCHAR>& Data)
{
  KvIoSetDeviceProperty(Pdo, Property, Data.data(), (ULONG)Data.size());
}

void SetProperties(PKV_DEVNODE Devnode)
{
  const KV_DEVICE_DESCRIPTION& D = Devnode->Description;
  PDEVICE_OBJECT Pdo = Devnode->Pdo;
  SetProperty(Pdo, DevicePropertyDeviceDescription, Bytes(D.Description));
  SetProperty(Pdo, DevicePropertyHardwareID, MultiBytes(D.HardwareIds));
  if (!D.CompatibleIds.empty()) {
    SetProperty(Pdo, DevicePropertyCompatibleIDs, MultiBytes(D.CompatibleIds));
  }
  SetProperty(Pdo, DevicePropertyClassName, Bytes(D.ClassName));
  SetProperty(Pdo, DevicePropertyClassGuid, Bytes(PnpGuidText(D.ClassGuid, true)));
  SetProperty(Pdo, DevicePropertyDriverKeyName, Bytes(Devnode->DriverKey));
  SetProperty(Pdo, DevicePropertyManufacturer, Bytes(D.Manufacturer));
  SetProperty(Pdo, DevicePropertyPhysicalDeviceObjectName, Bytes(Devnode->PdoName));
  SetProperty(Pdo, DevicePropertyEnumeratorName, Bytes(D.Enumerator));
  KvIoSetDeviceProperty(Pdo, DevicePropertyAddress, &D.Address, sizeof(ULONG));
  KvIoSetDeviceProperty(Pdo, DevicePropertyUINumber, &D.UINumber, sizeof(ULONG));
  std::u16string DeviceKey = PnpMachineRoot + u"\\Enum\\" + Devnode->InstancePath + u"\\Device Parameters";
  std::u16string DriverKey = PnpMachineRoot + u"\\Control\\Class\\" + Devnode->DriverKey;
  KvIoSetDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, DeviceKey.c_str());
  KvIoSetDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, DriverKey.c_str());
}

} // namespace

NTSTATUS PnpCreatePdo(PKV_DEVNODE Devnode)
{
  if (BusDriver == NULL) {
    NTSTATUS Status = KvCreateDriver(u"PnpManager", BusDriverEntry, &BusDriver);
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
  }
  char Number[16];
  snprintf(Number, sizeof(Number), "%08x", (unsigned)NextPdoNumber.fetch_add(1));
  Devnode->PdoName = u"\\Device\\" + std::u16string(Number, Number + strlen(Number));
  UNICODE_STRING Name;
  Name.Buffer = Devnode->PdoName.data();
  Name.Length = Name.MaximumLength = (USHORT)(Devnode->PdoName.size() * sizeof(WCHAR));
  PDEVICE_OBJECT Pdo = NULL;
  NTSTATUS Status = IoCreateDevice(BusDriver, sizeof(PNP_PDO_EXTENSION), &Name, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &Pdo);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  static_cast<PNP_PDO_EXTENSION*>(Pdo->DeviceExtension)->Devnode = Devnode;
  Pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | (Devnode->Description.PdoFlags & (DO_POWER_PAGABLE | DO_POWER_INRUSH));
  Pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  PnpSetPdo(Devnode, Pdo);
  SetProperties(Devnode);
  return STATUS_SUCCESS;
}

VOID PnpDeletePdo(PKV_DEVNODE Devnode)
{
  PDEVICE_OBJECT Pdo = Devnode->Pdo;
  if (Pdo == NULL) {
    return;
  }
  FailWaitWake(Devnode);
  PnpSetPdo(Devnode, NULL);
  IoDeleteDevice(Pdo);
}

PKV_DEVNODE PnpDevnodeOfDevice(PDEVICE_OBJECT DeviceObject)
{
  if (DeviceObject == NULL || BusDriver == NULL) {
    return NULL;
  }
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  PDEVICE_OBJECT Bottom = DeviceObject;
  while (Bottom->DeviceObjectExtension->AttachedTo != NULL) {
    Bottom = Bottom->DeviceObjectExtension->AttachedTo;
  }
  if (Bottom->DriverObject != BusDriver || Bottom->DeviceObjectExtension->DeletePending) {
    return NULL;
  }
  return DevnodeOfPdo(Bottom);
}

// ---- controls of the recording PDO ---------------------------------------------------------------------------

std::vector<KV_PDO_IRP> KvPnpPdoIrps(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  return Devnode->PdoIrps;
}

VOID KvPnpClearPdoIrps(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  Devnode->PdoIrps.clear();
}

VOID KvPnpSetPdoPnpResult(PKV_DEVNODE Devnode, UCHAR MinorFunction, NTSTATUS Status)
{
  SetResult(Devnode, Devnode->PnpResults, MinorFunction, Status);
}

VOID KvPnpSetPdoPowerResult(PKV_DEVNODE Devnode, UCHAR MinorFunction, NTSTATUS Status)
{
  SetResult(Devnode, Devnode->PowerResults, MinorFunction, Status);
}

VOID KvPnpSetPdoDevicePowerResult(PKV_DEVNODE Devnode, DEVICE_POWER_STATE State, NTSTATUS Status)
{
  SetResult(Devnode, Devnode->DevicePowerResults, State, Status);
}

VOID KvPnpSetPdoCapabilities(PKV_DEVNODE Devnode, const DEVICE_CAPABILITIES& Capabilities)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  Devnode->Capabilities = Capabilities;
}

bool KvPnpSignalWake(PKV_DEVNODE Devnode)
{
  PIRP Irp = TakeWaitWake(Devnode);
  if (Irp == NULL) {
    return false;
  }
  Irp->IoStatus.Information = 0;
  Finish(Irp, STATUS_SUCCESS);
  return true;
}

bool KvPnpWaitWakePending(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(Devnode->PdoLock);
  return Devnode->WaitWakeIrp != NULL;
}
