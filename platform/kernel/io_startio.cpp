// Start-I/O device queues: a driver with a StartIo routine gets one IRP of a device at a time, as the device's
// CurrentIrp; the others wait in the device queue until the driver starts the next packet.
#include "io_internal.h"
#include "vf_stop.h"

namespace {

// An IRP waits behind those of lower or equal keys; one without a key behind all.
void Enqueue(_DEVOBJ_EXTENSION* Extension, PIRP Irp, const ULONG* Key)
{
  ULONG SortKey = Key != NULL ? *Key : ~0u;
  auto& Queue = Extension->StartQueue;
  auto Behind = Queue.begin();
  while (Behind != Queue.end() && Behind->first <= SortKey) {
    ++Behind;
  }
  Queue.emplace(Behind, SortKey, Irp);
}

} // namespace

extern "C" {

// An IRP cancelled before its cancel routine was set is left to StartIo, which sees Irp->Cancel.
VOID NTAPI IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PDRIVER_CANCEL CancelFunction)
{
  PDRIVER_STARTIO StartIo = DeviceObject->DriverObject->DriverStartIo;
  if (StartIo == NULL) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoStartPacket for a driver without a StartIo routine",
           (ULONG_PTR)DeviceObject, (ULONG_PTR)Irp);
    return;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "IoStartPacket above DISPATCH_LEVEL", KeGetCurrentIrql());
    return;
  }
  KIRQL OldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
  KIRQL CancelIrql = DISPATCH_LEVEL;
  if (CancelFunction != NULL) {
    IoAcquireCancelSpinLock(&CancelIrql);
    IoSetCancelRoutine(Irp, CancelFunction);
  }
  _DEVOBJ_EXTENSION* Extension = DeviceObject->DeviceObjectExtension;
  KeAcquireSpinLockAtDpcLevel(&Extension->StartLock);
  bool Start = !Extension->StartBusy;
  if (Start) {
    Extension->StartBusy = true;
    DeviceObject->CurrentIrp = Irp;
  } else {
    Enqueue(Extension, Irp, Key);
  }
  KeReleaseSpinLockFromDpcLevel(&Extension->StartLock);
  if (CancelFunction != NULL) {
    IoReleaseCancelSpinLock(CancelIrql);
  }
  if (Start) {
    StartIo(DeviceObject, Irp);
  }
  KeLowerIrql(OldIrql);
}

// Called at DISPATCH_LEVEL once the driver is done with the CurrentIrp; Cancelable takes the cancel spin lock
// around the change of CurrentIrp, for drivers whose cancel routines look at it.
VOID NTAPI IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable)
{
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
    VfStop(KeGetCurrentIrql() < DISPATCH_LEVEL ? IRQL_NOT_GREATER_OR_EQUAL : IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(),
           "IoStartNextPacket not at DISPATCH_LEVEL", KeGetCurrentIrql());
    return;
  }
  KIRQL CancelIrql = DISPATCH_LEVEL;
  if (Cancelable) {
    IoAcquireCancelSpinLock(&CancelIrql);
  }
  _DEVOBJ_EXTENSION* Extension = DeviceObject->DeviceObjectExtension;
  KeAcquireSpinLockAtDpcLevel(&Extension->StartLock);
  PIRP Next = NULL;
  if (Extension->StartQueue.empty()) {
    Extension->StartBusy = false;
  } else {
    Next = Extension->StartQueue.front().second;
    Extension->StartQueue.pop_front();
  }
  DeviceObject->CurrentIrp = Next;
  KeReleaseSpinLockFromDpcLevel(&Extension->StartLock);
  if (Cancelable) {
    IoReleaseCancelSpinLock(CancelIrql);
  }
  if (Next != NULL) {
    DeviceObject->DriverObject->DriverStartIo(DeviceObject, Next);
  }
}

} // extern "C"
