#include "GateTestDriver.h"

#include <string.h>

#include <chrono>
#include <deque>
#include <thread>

#include <kernel/ldr_loader.h>

namespace {

struct GATE_TEST_EXTENSION {
  KSPIN_LOCK Lock;
  LIST_ENTRY PendingReads;
};

// Each open is its own loopback, as each open of the package's devices is its own instance.
struct GATE_TEST_OPEN {
  std::deque<std::vector<UCHAR>> Written;
  bool PendCleanup = false;
};
using WRITTEN_QUEUE = std::deque<std::vector<UCHAR>>;

GATE_TEST_OPEN* OpenOf(PIRP irp) {
  return static_cast<GATE_TEST_OPEN*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

WRITTEN_QUEUE* WrittenOf(PIRP irp) { return &OpenOf(irp)->Written; }

CJournal* g_Journal = nullptr;
PDRIVER_OBJECT g_Driver = nullptr;
PDEVICE_OBJECT g_Device = nullptr;

GATE_TEST_EXTENSION* ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<GATE_TEST_EXTENSION*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

VOID CancelRead(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  GATE_TEST_EXTENSION* extension = ExtensionOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&extension->Lock, irql);
  g_Journal->Add(0, "cancel");
  Complete(irp, STATUS_CANCELLED, 0);
}

// The oldest pending read whose cancel routine this call took away (so it is ours to complete), or NULL.
PIRP TakePendingRead(GATE_TEST_EXTENSION* extension, PFILE_OBJECT fileObject) {
  for (PLIST_ENTRY entry = extension->PendingReads.Flink; entry != &extension->PendingReads; entry = entry->Flink) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (fileObject != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != fileObject) {
      continue;
    }
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      RemoveEntryList(entry);
      return irp;
    }
  }
  return nullptr;
}

NTSTATUS OnRead(GATE_TEST_EXTENSION* extension, PIRP irp) {
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  WRITTEN_QUEUE* written = WrittenOf(irp);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  if (!written->empty()) {
    std::vector<UCHAR> data = std::move(written->front());
    written->pop_front();
    KeReleaseSpinLock(&extension->Lock, irql);
    const ULONG copied = data.size() < length ? static_cast<ULONG>(data.size()) : length;
    if (copied > 0) {
      memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), data.data(), copied);
    }
    return Complete(irp, STATUS_SUCCESS, copied);
  }
  IoSetCancelRoutine(irp, CancelRead);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&extension->Lock, irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  IoMarkIrpPending(irp);
  InsertTailList(&extension->PendingReads, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&extension->Lock, irql);
  g_Journal->Add(0, "read pending");
  return STATUS_PENDING;
}

NTSTATUS OnWrite(GATE_TEST_EXTENSION* extension, PIRP irp) {
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  const auto* data =
      length > 0 ? static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                 : nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  PIRP read = TakePendingRead(extension, IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (read == nullptr) {
    WrittenOf(irp)->emplace_back(data, data + length);
  }
  KeReleaseSpinLock(&extension->Lock, irql);
  if (read != nullptr) {
    const ULONG room = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
    const ULONG copied = length < room ? length : room;
    if (copied > 0) {
      memcpy(MmGetSystemAddressForMdlSafe(read->MdlAddress, NormalPagePriority), data, copied);
    }
    Complete(read, STATUS_SUCCESS, copied);
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS OnDeviceControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GATETEST_PEND_CLEANUP) {
    OpenOf(irp)->PendCleanup = true;
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GATETEST_FILL_DIRECT) {
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < 1 || out == 0 || irp->MdlAddress == nullptr) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    const UCHAR first = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer)[0];
    auto* target = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    for (ULONG i = 0; i < out; i++) {
      target[i] = static_cast<UCHAR>(first + i);
    }
    return Complete(irp, STATUS_SUCCESS, out);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_GATETEST_REVERSE) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < in) {
    return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  for (ULONG i = 0; i < in / 2; i++) {
    const UCHAR swap = buffer[i];
    buffer[i] = buffer[in - 1 - i];
    buffer[in - 1 - i] = swap;
  }
  return Complete(irp, STATUS_SUCCESS, in);
}

NTSTATUS OnCleanup(GATE_TEST_EXTENSION* extension, PIRP irp) {
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&extension->Lock, &irql);
  while (PIRP read = TakePendingRead(extension, fileObject)) {
    InsertTailList(&flushed, &read->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&extension->Lock, irql);
  while (!IsListEmpty(&flushed)) {
    PIRP read = CONTAINING_RECORD(RemoveHeadList(&flushed), IRP, Tail.Overlay.ListEntry);
    g_Journal->Add(0, "cancel");
    Complete(read, STATUS_CANCELLED, 0);
  }
  g_Journal->Add(0, "cleanup");
  if (OpenOf(irp)->PendCleanup) {
    IoMarkIrpPending(irp);
    std::thread([irp] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      g_Journal->Add(0, "cleanup completed");
      Complete(irp, STATUS_SUCCESS, 0);
    }).detach();
    return STATUS_PENDING;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  GATE_TEST_EXTENSION* extension = ExtensionOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
      IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = new GATE_TEST_OPEN();
      g_Journal->Add(0, IoIs32bitProcess(irp) ? "create 32" : "create 64");
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ: return OnRead(extension, irp);
    case IRP_MJ_WRITE: return OnWrite(extension, irp);
    case IRP_MJ_DEVICE_CONTROL: return OnDeviceControl(irp);
    case IRP_MJ_CLEANUP: return OnCleanup(extension, irp);
    case IRP_MJ_CLOSE:
      delete OpenOf(irp);
      g_Journal->Add(0, "close");
      return Complete(irp, STATUS_SUCCESS, 0);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

VOID Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
    routine = Dispatch;
  }
  driver->DriverUnload = Unload;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\GateTest");
  NTSTATUS status = IoCreateDevice(driver, sizeof(GATE_TEST_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &g_Device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  GATE_TEST_EXTENSION* extension = ExtensionOf(g_Device);
  KeInitializeSpinLock(&extension->Lock);
  InitializeListHead(&extension->PendingReads);
  g_Device->Flags |= DO_DIRECT_IO;
  g_Device->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\GATETEST");
  return IoCreateSymbolicLink(&link, &name);
}

}  // namespace

NTSTATUS GateTestDriverLoad(CJournal* journal) {
  g_Journal = journal;
  return KvCreateDriver(u"gatetest", Entry, &g_Driver);
}

VOID GateTestDriverUnload() {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\??\\GATETEST");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_Device);
  KvUnloadDriver(g_Driver);
  g_Device = nullptr;
  g_Driver = nullptr;
}
