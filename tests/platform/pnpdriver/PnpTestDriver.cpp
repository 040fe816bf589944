// A small WDM function driver for the PnP and power manager tests: one device per devnode with a name, a link
// and a device interface; START, stop, query-remove and removal handled as Windows documents them (with vetoes
// on request); system power IRPs turned into device power IRPs; WAIT_WAKE armed on request. Every event leaves a
// DbgPrint line "kvpnpdrv: <event>".
#include <wdm.h>

#include "PnpTestDriver.h"

namespace {

struct DEVICE_EXTENSION {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT Lower;
  UNICODE_STRING InterfaceName;
  WCHAR LinkBuffer[32];
  UNICODE_STRING LinkName;
  BOOLEAN Started;
  BOOLEAN Gone; // surprise-removed or removed: no new opens
  BOOLEAN SkipStartNext;
  BOOLEAN ArmWake;
  DEVICE_POWER_STATE DeviceState;
  DEVICE_CAPABILITIES Capabilities;
  PIRP WakeIrp;
  PIRP HeldPower;
};

volatile LONG NextUnit;
constexpr ULONG kMaxUnits = 64;

DEVICE_EXTENSION* Extension(PDEVICE_OBJECT DeviceObject)
{
  return static_cast<DEVICE_EXTENSION*>(DeviceObject->DeviceExtension);
}

// "\Device\KvPnpTest<unit>" style names into a caller's buffer.
void MakeName(PWCHAR Buffer, ULONG Capacity, const WCHAR* Prefix, ULONG Unit, PUNICODE_STRING Name)
{
  ULONG Length = 0;
  while (Prefix[Length] != 0 && Length + 4 < Capacity) {
    Buffer[Length] = Prefix[Length];
    Length++;
  }
  WCHAR Digits[12];
  ULONG Count = 0;
  do {
    Digits[Count++] = (WCHAR)(u'0' + Unit % 10);
    Unit /= 10;
  } while (Unit != 0 && Count < 10);
  while (Count > 0 && Length + 1 < Capacity) {
    Buffer[Length++] = Digits[--Count];
  }
  Buffer[Length] = 0;
  RtlInitUnicodeString(Name, Buffer);
}

ULONG ReadParameter(DEVICE_EXTENSION* Device, const WCHAR* Name)
{
  HANDLE Key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Device->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &Key))) {
    return 0;
  }
  UNICODE_STRING ValueName;
  RtlInitUnicodeString(&ValueName, Name);
  UCHAR Buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG Length = 0;
  ULONG Value = 0;
  NTSTATUS Status = ZwQueryValueKey(Key, &ValueName, KeyValuePartialInformation, Buffer, sizeof(Buffer), &Length);
  auto* Information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer);
  if (NT_SUCCESS(Status) && Information->Type == REG_DWORD && Information->DataLength == sizeof(ULONG)) {
    RtlCopyMemory(&Value, Information->Data, sizeof(ULONG));
  }
  ZwClose(Key);
  return Value;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS PassDown(DEVICE_EXTENSION* Device, PIRP Irp)
{
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Device->Lower, Irp);
}

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower drivers first, then this one: START, CANCEL_STOP, CANCEL_REMOVE, QUERY_CAPABILITIES.
NTSTATUS ForwardAndWait(DEVICE_EXTENSION* Device, PIRP Irp)
{
  KEVENT Done;
  KeInitializeEvent(&Done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SignalDone, &Done, TRUE, TRUE, TRUE);
  if (IoCallDriver(Device->Lower, Irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
  }
  return Irp->IoStatus.Status;
}

// ---- wait-wake -----------------------------------------------------------------------------------------------

VOID NTAPI WakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                    PIO_STATUS_BLOCK IoStatus)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  DEVICE_EXTENSION* Device = static_cast<DEVICE_EXTENSION*>(Context);
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Device->WakeIrp), NULL);
  DbgPrint("kvpnpdrv: wake done %X\n", IoStatus->Status);
}

void ArmWake(DEVICE_EXTENSION* Device)
{
  POWER_STATE State;
  State.SystemState = PowerSystemSleeping3;
  PIRP Irp = NULL;
  NTSTATUS Status = PoRequestPowerIrp(Device->Pdo, IRP_MN_WAIT_WAKE, State, WakeDone, Device, &Irp);
  if (Status == STATUS_PENDING) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Device->WakeIrp), Irp);
  }
  DbgPrint("kvpnpdrv: wake armed %X\n", Status);
}

void CancelWake(DEVICE_EXTENSION* Device)
{
  PIRP Irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Device->WakeIrp), NULL));
  if (Irp != NULL) {
    IoCancelIrp(Irp);
  }
}

// ---- PnP -----------------------------------------------------------------------------------------------------

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS Status;
  switch (Stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
    Status = ForwardAndWait(Device, Irp);
    if (NT_SUCCESS(Status) && ReadParameter(Device, KVPNP_FAIL_START) != 0) {
      Status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(Status)) {
      Device->Started = TRUE;
      IoSetDeviceInterfaceState(&Device->InterfaceName, TRUE);
      if (ReadParameter(Device, KVPNP_OPEN_IN_START) != 0) {
        PFILE_OBJECT File = NULL;
        PDEVICE_OBJECT Top = NULL;
        NTSTATUS Opened = IoGetDeviceObjectPointer(&Device->LinkName, FILE_ALL_ACCESS, &File, &Top);
        DbgPrint("kvpnpdrv: open in START -> %X\n", Opened);
        if (NT_SUCCESS(Opened)) {
          ObDereferenceObject(File);
        }
      }
      if (Device->ArmWake) {
        ArmWake(Device);
      }
    }
    DbgPrint("kvpnpdrv: START %X\n", Status);
    return Complete(Irp, Status);
  case IRP_MN_QUERY_STOP_DEVICE:
    if (ReadParameter(Device, KVPNP_VETO_QUERY_STOP) != 0) {
      DbgPrint("kvpnpdrv: QUERY_STOP vetoed\n");
      return Complete(Irp, STATUS_DEVICE_BUSY);
    }
    DbgPrint("kvpnpdrv: QUERY_STOP\n");
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Device, Irp);
  case IRP_MN_CANCEL_STOP_DEVICE:
    DbgPrint("kvpnpdrv: CANCEL_STOP\n");
    return Complete(Irp, ForwardAndWait(Device, Irp));
  case IRP_MN_STOP_DEVICE:
    DbgPrint("kvpnpdrv: STOP\n");
    Device->Started = FALSE;
    CancelWake(Device);
    IoSetDeviceInterfaceState(&Device->InterfaceName, FALSE);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Device, Irp);
  case IRP_MN_QUERY_REMOVE_DEVICE:
    if (ReadParameter(Device, KVPNP_VETO_QUERY_REMOVE) != 0) {
      DbgPrint("kvpnpdrv: QUERY_REMOVE vetoed\n");
      return Complete(Irp, STATUS_DEVICE_BUSY);
    }
    DbgPrint("kvpnpdrv: QUERY_REMOVE\n");
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Device, Irp);
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    DbgPrint("kvpnpdrv: CANCEL_REMOVE\n");
    return Complete(Irp, ForwardAndWait(Device, Irp));
  case IRP_MN_SURPRISE_REMOVAL:
    DbgPrint("kvpnpdrv: SURPRISE_REMOVAL\n");
    Device->Started = FALSE;
    Device->Gone = TRUE;
    CancelWake(Device);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Device, Irp);
  case IRP_MN_REMOVE_DEVICE: {
    DbgPrint("kvpnpdrv: REMOVE\n");
    Device->Started = FALSE;
    Device->Gone = TRUE;
    CancelWake(Device);
    IoSetDeviceInterfaceState(&Device->InterfaceName, FALSE);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Status = PassDown(Device, Irp);
    IoDetachDevice(Device->Lower);
    RtlFreeUnicodeString(&Device->InterfaceName);
    IoDeleteSymbolicLink(&Device->LinkName);
    IoDeleteDevice(DeviceObject);
    return Status;
  }
  case IRP_MN_QUERY_CAPABILITIES:
    Status = ForwardAndWait(Device, Irp);
    if (NT_SUCCESS(Status)) {
      Device->Capabilities = *Stack->Parameters.DeviceCapabilities.Capabilities;
    }
    return Complete(Irp, Status, Irp->IoStatus.Information);
  default:
    return PassDown(Device, Irp);
  }
}

// ---- power ---------------------------------------------------------------------------------------------------

DEVICE_POWER_STATE DeviceStateFor(DEVICE_EXTENSION* Device, SYSTEM_POWER_STATE State)
{
  DEVICE_POWER_STATE Mapped = Device->Capabilities.DeviceState[State];
  if (Mapped == PowerDeviceUnspecified) {
    return State == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  }
  return Mapped;
}

VOID NTAPI SystemPowerDownDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                               PIO_STATUS_BLOCK IoStatus)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  PIRP SystemIrp = static_cast<PIRP>(Context);
  DEVICE_EXTENSION* Device = Extension(IoGetCurrentIrpStackLocation(SystemIrp)->DeviceObject);
  PoStartNextPowerIrp(SystemIrp);
  if (!NT_SUCCESS(IoStatus->Status)) {
    Complete(SystemIrp, IoStatus->Status);
    return;
  }
  // Copied, not skipped: the IRP is marked pending, and a skip would hand that mark to the lower driver.
  IoCopyCurrentIrpStackLocationToNext(SystemIrp);
  PoCallDriver(Device->Lower, SystemIrp);
}

VOID NTAPI SystemPowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  UNREFERENCED_PARAMETER(IoStatus);
  PIRP SystemIrp = static_cast<PIRP>(Context);
  PoStartNextPowerIrp(SystemIrp);
  IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
}

// The lower drivers have the system back in S0; the device follows with its own IRP.
NTSTATUS NTAPI SystemPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Context);
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  if (!NT_SUCCESS(Irp->IoStatus.Status)) {
    PoStartNextPowerIrp(Irp);
    return STATUS_SUCCESS;
  }
  POWER_STATE State;
  State.DeviceState = PowerDeviceD0;
  if (PoRequestPowerIrp(Device->Pdo, IRP_MN_SET_POWER, State, SystemPowerUpDone, Irp, NULL) != STATUS_PENDING) {
    PoStartNextPowerIrp(Irp);
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI DevicePowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
  UNREFERENCED_PARAMETER(Context);
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    Device->DeviceState = Stack->Parameters.Power.State.DeviceState;
    PoSetPowerState(DeviceObject, DevicePowerState, Stack->Parameters.Power.State);
    DbgPrint("kvpnpdrv: D%u\n", (ULONG)Device->DeviceState - 1);
  }
  PoStartNextPowerIrp(Irp);
  return STATUS_SUCCESS;
}

NTSTATUS SetPower(DEVICE_EXTENSION* Device, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->Parameters.Power.Type == SystemPowerState) {
    SYSTEM_POWER_STATE System = Stack->Parameters.Power.State.SystemState;
    DbgPrint("kvpnpdrv: S%u\n", (ULONG)System - 1);
    DEVICE_POWER_STATE Wanted = DeviceStateFor(Device, System);
    if (System == PowerSystemWorking && Wanted != Device->DeviceState) {
      IoMarkIrpPending(Irp);
      IoCopyCurrentIrpStackLocationToNext(Irp);
      IoSetCompletionRoutine(Irp, SystemPowerUpComplete, NULL, TRUE, TRUE, TRUE);
      PoCallDriver(Device->Lower, Irp);
      return STATUS_PENDING;
    }
    if (Wanted == Device->DeviceState || System == PowerSystemWorking) {
      PoStartNextPowerIrp(Irp);
      IoSkipCurrentIrpStackLocation(Irp);
      return PoCallDriver(Device->Lower, Irp);
    }
    IoMarkIrpPending(Irp);
    POWER_STATE State;
    State.DeviceState = Wanted;
    NTSTATUS Status = PoRequestPowerIrp(Device->Pdo, IRP_MN_SET_POWER, State, SystemPowerDownDone, Irp, NULL);
    if (Status != STATUS_PENDING) {
      PoStartNextPowerIrp(Irp);
      Complete(Irp, Status);
    }
    return STATUS_PENDING;
  }
  DEVICE_POWER_STATE New = Stack->Parameters.Power.State.DeviceState;
  if (New < Device->DeviceState) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, DevicePowerUpComplete, NULL, TRUE, TRUE, TRUE);
    return PoCallDriver(Device->Lower, Irp);
  }
  if (New > Device->DeviceState) {
    Device->DeviceState = New;
    PoSetPowerState(Device->Self, DevicePowerState, Stack->Parameters.Power.State);
    DbgPrint("kvpnpdrv: D%u\n", (ULONG)New - 1);
  }
  if (!Device->SkipStartNext) {
    PoStartNextPowerIrp(Irp);
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Device->Lower, Irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->MinorFunction == IRP_MN_SET_POWER) {
    return SetPower(Device, Irp);
  }
  PoStartNextPowerIrp(Irp);
  if (Stack->MinorFunction == IRP_MN_QUERY_POWER && Stack->Parameters.Power.Type == SystemPowerState &&
      ReadParameter(Device, KVPNP_VETO_QUERY_POWER) != 0) {
    DbgPrint("kvpnpdrv: QUERY_POWER vetoed\n");
    return Complete(Irp, STATUS_DEVICE_BUSY);
  }
  if (Stack->MinorFunction == IRP_MN_QUERY_POWER && Stack->Parameters.Power.Type == SystemPowerState &&
      ReadParameter(Device, KVPNP_HOLD_QUERY_POWER) != 0) {
    IoMarkIrpPending(Irp);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Device->HeldPower), Irp);
    DbgPrint("kvpnpdrv: QUERY_POWER held\n");
    return STATUS_PENDING;
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Device->Lower, Irp);
}

// ---- I/O -----------------------------------------------------------------------------------------------------

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->MajorFunction == IRP_MJ_CREATE && Device->Gone) {
    return Complete(Irp, STATUS_DELETE_PENDING);
  }
  return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KVPNP_RELEASE_POWER) {
    auto Held =
        static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Device->HeldPower), NULL));
    if (Held == NULL) {
      return Complete(Irp, STATUS_NOT_FOUND);
    }
    // Marked pending here, so the location is copied rather than shared with the lower driver.
    IoCopyCurrentIrpStackLocationToNext(Held);
    PoCallDriver(Device->Lower, Held);
    return Complete(Irp, STATUS_SUCCESS);
  }
  if (Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KVPNP_QUERY_POWER_STATE ||
      Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  ULONG State = Device->DeviceState;
  RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &State, sizeof(State));
  return Complete(Irp, STATUS_SUCCESS, sizeof(State));
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
  case IRP_MJ_PNP:
    return DispatchPnp(DeviceObject, Irp);
  case IRP_MJ_POWER:
    return DispatchPower(DeviceObject, Irp);
  case IRP_MJ_CREATE:
  case IRP_MJ_CLOSE:
  case IRP_MJ_CLEANUP:
    return DispatchCreateClose(DeviceObject, Irp);
  case IRP_MJ_DEVICE_CONTROL:
    return DispatchDeviceControl(DeviceObject, Irp);
  case IRP_MJ_SYSTEM_CONTROL:
    return PassDown(Extension(DeviceObject), Irp);
  default:
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS NTAPI IgnoreInterfaceChange(PVOID Notification, PVOID Context)
{
  UNREFERENCED_PARAMETER(Notification);
  UNREFERENCED_PARAMETER(Context);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
  ULONG Unit;
  WCHAR NameBuffer[32];
  UNICODE_STRING Name;
  PDEVICE_OBJECT DeviceObject = NULL;
  NTSTATUS Status;
  // A second image of this driver (installed under another service name) may hold a unit: take the next free one.
  do {
    Unit = (ULONG)InterlockedIncrement(&NextUnit);
    MakeName(NameBuffer, ARRAYSIZE(NameBuffer), u"\\Device\\KvPnpTest", Unit, &Name);
    Status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &Name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            FALSE, &DeviceObject);
  } while (Status == STATUS_OBJECT_NAME_COLLISION && Unit < kMaxUnits);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  DEVICE_EXTENSION* Device = Extension(DeviceObject);
  RtlZeroMemory(Device, sizeof(*Device));
  Device->Self = DeviceObject;
  Device->Pdo = PhysicalDeviceObject;
  Device->DeviceState = PowerDeviceD0;
  MakeName(Device->LinkBuffer, ARRAYSIZE(Device->LinkBuffer), u"\\??\\KvPnpTest", Unit, &Device->LinkName);
  Status = IoCreateSymbolicLink(&Device->LinkName, &Name);
  if (NT_SUCCESS(Status)) {
    Status =
        IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_KVPNPTEST, NULL, &Device->InterfaceName);
    if (!NT_SUCCESS(Status)) {
      IoDeleteSymbolicLink(&Device->LinkName);
    }
  }
  if (!NT_SUCCESS(Status)) {
    IoDeleteDevice(DeviceObject);
    return Status;
  }
  Device->SkipStartNext = ReadParameter(Device, KVPNP_SKIP_START_NEXT) != 0;
  Device->ArmWake = ReadParameter(Device, KVPNP_ARM_WAKE) != 0;
  if (ReadParameter(Device, KVPNP_LEAK_NOTIFICATION) != 0) {
    PVOID Entry = NULL;
    IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                   const_cast<GUID*>(&GUID_DEVINTERFACE_KVPNPTEST), DriverObject, IgnoreInterfaceChange,
                                   NULL, &Entry);
  }
  if (ReadParameter(Device, KVPNP_LEAK_KEY) != 0) {
    HANDLE Key = NULL;
    IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &Key);
  }
  Device->Lower = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
  DeviceObject->Flags |= PhysicalDeviceObject->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
  DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  DbgPrint("kvpnpdrv: AddDevice %u\n", Unit);
  return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
  UNREFERENCED_PARAMETER(DriverObject);
  DbgPrint("kvpnpdrv: unload\n");
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = Dispatch;
  }
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
