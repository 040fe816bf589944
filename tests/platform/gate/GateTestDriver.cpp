/*
 * Implements a loopback device on which each open has its own queue of written data. Dispatch
 * sends each request to its handler; a write completes the open's oldest pending read or leaves a
 * block for its next read. One spin lock in the device extension guards the pending reads of all
 * opens and the written blocks of each. A pending read belongs to whoever takes away its cancel
 * routine, which settles the race between write, cleanup and cancellation. Requests are completed
 * outside that lock, and events are reported under the process id stored at create.
 */
#include "GateTestDriver.h"

#include <string.h>

namespace {

constexpr ULONG PoolTag = 0x7447764B; // "KvGt"

struct GATE_TEST_EXTENSION {
  KSPIN_LOCK Lock;
  // Reads of all opens share this list, oldest first; TakePendingRead picks out those of one file
  // object.
  LIST_ENTRY PendingReads;
};

// What a write left for the open's next read.
struct GATE_TEST_WRITTEN {
  LIST_ENTRY Link;
  ULONG Length;
  // The data runs on past the structure: a block is allocated as the offset of Data plus the
  // length, so a write of 0 bytes is kept as a block too.
  UCHAR Data[1];
};

// Each open is its own loopback, as each open of the package's devices is its own instance; it remembers the
// process that made it, so that what happens to it later can be told apart from other processes' opens.
struct GATE_TEST_OPEN {
  LIST_ENTRY Written; // under the extension's lock
  ULONG ProcessId;
  BOOLEAN PendCleanup;
};

PDEVICE_OBJECT g_Device = nullptr;

GATE_TEST_OPEN* OpenOf(PIRP irp)
{
  return static_cast<GATE_TEST_OPEN*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

VOID Report(PIRP irp, const char* event)
{
  // The id is taken from the open, because a cancel or a work item may run in some other process.
  // It needs the IRP and its open alive, so it has to come before the IRP is completed or the open
  // freed.
  GateTestReport(OpenOf(irp)->ProcessId, event);
}

GATE_TEST_EXTENSION* ExtensionOf(PDEVICE_OBJECT device)
{
  return static_cast<GATE_TEST_EXTENSION*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // The IRP may be gone after this call, so the status returned is the argument and not a value
  // read back from the IRP.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

VOID CancelRead(PDEVICE_OBJECT device, PIRP irp)
{
  // A cancel routine is entered with the system's cancel spin lock held, and must release it at
  // the level saved in the IRP.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  GATE_TEST_EXTENSION* extension = ExtensionOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  // The read is still linked here: TakePendingRead passes over an IRP whose cancel routine is
  // already gone and leaves the unlinking to this routine.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&extension->Lock, irql);
  Report(irp, "cancel");
  Complete(irp, STATUS_CANCELLED, 0);
}

// The oldest pending read whose cancel routine this call took away (so it is ours to complete), or NULL.
PIRP TakePendingRead(GATE_TEST_EXTENSION* extension, PFILE_OBJECT fileObject)
{
  for (PLIST_ENTRY entry = extension->PendingReads.Flink; entry != &extension->PendingReads; entry = entry->Flink) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoGetCurrentIrpStackLocation(irp)->FileObject != fileObject) {
      continue;
    }
    // A null result means cancellation has already claimed the IRP and CancelRead will complete
    // it; taking it here as well would complete it twice. The caller holds the extension's lock.
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      RemoveEntryList(entry);
      return irp;
    }
  }
  return nullptr;
}

ULONG CopyToRead(PIRP read, const UCHAR* data, ULONG length)
{
  const ULONG room = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
  // The shorter length counts: 6 bytes written to a 64-byte read copy 6, while 10 bytes written to
  // a 4-byte read copy 4 and the other 6 are dropped.
  const ULONG copied = length < room ? length : room;
  // A transfer of zero bytes may come without an MDL, so the MDL is not touched then.
  if (copied > 0) {
    memcpy(MmGetSystemAddressForMdlSafe(read->MdlAddress, NormalPagePriority), data, copied);
  }
  return copied;
}

NTSTATUS OnRead(GATE_TEST_EXTENSION* extension, PIRP irp)
{
  GATE_TEST_OPEN* open = OpenOf(irp);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  // Data written earlier goes first; a read pends only when nothing is waiting for it.
  if (!IsListEmpty(&open->Written)) {
    auto* written = CONTAINING_RECORD(RemoveHeadList(&open->Written), GATE_TEST_WRITTEN, Link);
    // Once unlinked, the block belongs to this call alone, so it can be copied and freed without
    // the lock.
    KeReleaseSpinLock(&extension->Lock, irql);
    const ULONG copied = CopyToRead(irp, written->Data, written->Length);
    ExFreePoolWithTag(written, PoolTag);
    return Complete(irp, STATUS_SUCCESS, copied);
  }
  IoSetCancelRoutine(irp, CancelRead);
  // A cancel that came before the routine was set did not call it, so the flag is checked
  // afterwards. If the routine can be taken back, the read ends here. If not, CancelRead is
  // already on its way and waits for the lock, so the read must still be queued for it to unlink.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&extension->Lock, irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  // Marked and queued before the lock is released, since a write may complete the read as soon as
  // the lock is free.
  IoMarkIrpPending(irp);
  InsertTailList(&extension->PendingReads, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&extension->Lock, irql);
  Report(irp, "read pending");
  return STATUS_PENDING;
}

NTSTATUS OnWrite(GATE_TEST_EXTENSION* extension, PIRP irp)
{
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  const auto* data = length > 0
                         ? static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                         : nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  PIRP read = TakePendingRead(extension, IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (read == nullptr) {
    // Runs under the spin lock at DISPATCH_LEVEL, hence the nonpaged pool. Looking for a read and
    // storing the block under one hold of the lock keeps a read from pending in between and
    // missing the data.
    auto* written = static_cast<GATE_TEST_WRITTEN*>(
        ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(GATE_TEST_WRITTEN, Data) + length, PoolTag));
    if (written == nullptr) {
      KeReleaseSpinLock(&extension->Lock, irql);
      return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    written->Length = length;
    if (length > 0) {
      memcpy(written->Data, data, length);
    }
    InsertTailList(&OpenOf(irp)->Written, &written->Link);
  }
  KeReleaseSpinLock(&extension->Lock, irql);
  if (read != nullptr) {
    // Completed after the lock is released, because completion can run other code. The write
    // reports its full length even when the read had less room.
    Complete(read, STATUS_SUCCESS, CopyToRead(read, data, length));
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS OnDeviceControl(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GATETEST_PEND_CLEANUP) {
    OpenOf(irp)->PendCleanup = TRUE;
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GATETEST_FILL_DIRECT) {
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The input byte comes through the system buffer and the output through the MDL, so both have
    // to be there.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < 1 || out == 0 || irp->MdlAddress == nullptr) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const UCHAR first = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer)[0];
    auto* target = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    for (ULONG i = 0; i < out; i++) {
      // The value wraps at 256: with a first byte of 3, byte 252 is 255 and byte 253 is 0.
      target[i] = static_cast<UCHAR>(first + i);
    }
    return Complete(irp, STATUS_SUCCESS, out);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_GATETEST_REVERSE) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  // Buffered control uses one system buffer for input and output, so the reversal is done in place
  // and its result is as long as the input.
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < in) {
    return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // Half the length, rounded down, is enough: five bytes need two swaps and the middle one stays.
  for (ULONG i = 0; i < in / 2; i++) {
    const UCHAR swap = buffer[i];
    buffer[i] = buffer[in - 1 - i];
    buffer[in - 1 - i] = swap;
  }
  return Complete(irp, STATUS_SUCCESS, in);
}

// The pended cleanup ends a while later at PASSIVE_LEVEL; the work item keeps the device while it waits.
VOID FinishPendedCleanup(PDEVICE_OBJECT, PVOID context)
{
  auto irp = static_cast<PIRP>(context);
  LARGE_INTEGER delay;
  // A negative value is relative, in units of 100 ns: 2,000,000 of them make 200 ms.
  delay.QuadPart = -200 * 10000LL;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  // The work item's pointer is kept in the IRP, so it is fetched and freed before the IRP is
  // completed.
  IoFreeWorkItem(static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]));
  Report(irp, "cleanup completed");
  Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnCleanup(PDEVICE_OBJECT device, PIRP irp)
{
  GATE_TEST_EXTENSION* extension = ExtensionOf(device);
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  // The reads are gathered on a local list under the lock and completed after it. Their list
  // entries can be used again because TakePendingRead has unlinked them. Reads already claimed by
  // a cancel are left to CancelRead.
  while (PIRP read = TakePendingRead(extension, fileObject)) {
    InsertTailList(&flushed, &read->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&extension->Lock, irql);
  while (!IsListEmpty(&flushed)) {
    PIRP read = CONTAINING_RECORD(RemoveHeadList(&flushed), IRP, Tail.Overlay.ListEntry);
    Report(read, "flush");
    Complete(read, STATUS_CANCELLED, 0);
  }
  Report(irp, "cleanup");
  // If no work item can be had, the cleanup simply completes at once.
  PIO_WORKITEM workItem = OpenOf(irp)->PendCleanup ? IoAllocateWorkItem(device) : nullptr;
  if (workItem == nullptr) {
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  irp->Tail.Overlay.DriverContext[0] = workItem;
  // Marked pending before it is queued, since the work item may complete the IRP before this
  // function returns.
  IoMarkIrpPending(irp);
  IoQueueWorkItem(workItem, FinishPendedCleanup, DelayedWorkQueue, irp);
  return STATUS_PENDING;
}

NTSTATUS OnCreate(PIRP irp)
{
  auto* open = static_cast<GATE_TEST_OPEN*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(GATE_TEST_OPEN), PoolTag));
  if (open == nullptr) {
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  InitializeListHead(&open->Written);
  // CREATE runs in the opening process.
  open->ProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
  open->PendCleanup = FALSE;
  // Set before the report, which finds the process id through FsContext.
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = open;
  Report(irp, IoIs32bitProcess(irp) ? "create 32" : "create 64");
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnClose(PIRP irp)
{
  GATE_TEST_OPEN* open = OpenOf(irp);
  // Reported first, because the open that holds the process id is freed below.
  Report(irp, "close");
  while (!IsListEmpty(&open->Written)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&open->Written), GATE_TEST_WRITTEN, Link), PoolTag);
  }
  ExFreePoolWithTag(open, PoolTag);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
  case IRP_MJ_CREATE:
    return OnCreate(irp);
  case IRP_MJ_READ:
    return OnRead(ExtensionOf(device), irp);
  case IRP_MJ_WRITE:
    return OnWrite(ExtensionOf(device), irp);
  case IRP_MJ_DEVICE_CONTROL:
    return OnDeviceControl(irp);
  case IRP_MJ_CLEANUP:
    return OnCleanup(device, irp);
  case IRP_MJ_CLOSE:
    return OnClose(irp);
  }
  // All major functions are routed here, so those without a handler are refused rather than left
  // uncompleted.
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

VOID Unload(PDRIVER_OBJECT)
{
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\GATETEST");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_Device);
  g_Device = nullptr;
}

} // namespace

NTSTATUS GateTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
    routine = Dispatch;
  }
  driver->DriverUnload = Unload;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\GateTest");
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(GATE_TEST_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_Device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  GATE_TEST_EXTENSION* extension = ExtensionOf(g_Device);
  // The lock and list are ready before the initializing flag is cleared and the link exists, so
  // the first open finds them usable.
  KeInitializeSpinLock(&extension->Lock);
  InitializeListHead(&extension->PendingReads);
  // Direct I/O makes the I/O manager describe read and write buffers by an MDL, which the copying
  // above relies on.
  g_Device->Flags |= DO_DIRECT_IO;
  g_Device->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\GATETEST");
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    // DriverEntry is about to fail, so the device made above is removed here.
    IoDeleteDevice(g_Device);
    g_Device = nullptr;
  }
  return status;
}
