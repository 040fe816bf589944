// A small driver for the loader's integration test: a control device with a link, a lower device it sends
// internal requests to, requests completed at once and later, cancellable requests, and leaks on request (what
// it leaves allocated, and what it leaves to run).
#include <string.h>

#include <wdm.h>

#include "TestDriverCodes.h"

namespace {

// The bytes lie in memory as 6E 70 6C 74 on a little-endian machine. Each pool block here is
// allocated and freed under this one tag.
const ULONG PoolTag = 0x746C706E; // "nplt" in memory order

PDEVICE_OBJECT ControlDevice;
PDEVICE_OBJECT LowerDevice;
UNICODE_STRING RegistryCopy;
// Guards WaitingIrp in Wait and CancelWaiting.
KSPIN_LOCK WaitLock;
// The single slot for a held request, or NULL. Both devices share it, since Wait is reached from
// the control device and from the lower one.
PIRP WaitingIrp;

KTIMER LeakedTimer;
KDPC LeakedTimerDpc;
KEVENT LeakedThreadStop;

// The device extension. Both devices share one Dispatch, which reads this to tell them apart.
struct DEVICE_ROLE {
  bool IsLower;
};

// Completes a request later, from a system worker thread.
struct LATER_WORK {
  PIO_WORKITEM Item;
  PIRP Irp;
  // NULL means echo the input. Otherwise the text must outlive the work item, since only the
  // pointer is kept and CompleteLater does not free it.
  const char* Answer;
  ULONG AnswerLength;
};

} // namespace

// The driver's own allocator, as the framework has one; hidden, so that it serves only this image.
void* operator new(size_t Size)
{
  // Nonpaged, so a block may be touched at raised IRQL.
  return ExAllocatePoolWithTag(NonPagedPool, Size, PoolTag);
}
void operator delete(void* Block) noexcept
{
  if (Block != NULL) {
    ExFreePoolWithTag(Block, PoolTag);
  }
}
void operator delete(void* Block, size_t) noexcept
{
  operator delete(Block);
}
void* operator new[](size_t Size)
{
  return operator new(Size);
}
void operator delete[](void* Block) noexcept
{
  operator delete(Block);
}
void operator delete[](void* Block, size_t) noexcept
{
  operator delete(Block);
}

namespace {

// Returns the status it stored, so a dispatch routine can pass it straight on and agree with the
// IRP. The IRP may be gone once IoCompleteRequest is called, hence the return from the parameter.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

VOID NTAPI CompleteLater(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  LATER_WORK* Work = static_cast<LATER_WORK*>(Context);
  // Copied out because Work is deleted before the IRP is completed.
  PIRP Irp = Work->Irp;
  ULONG Length = 0;
  if (Work->Answer != NULL) {
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Length = Work->AnswerLength;
    // Cuts the answer to the caller's buffer: the 16 characters of "lower says hello" become 10
    // bytes if only 10 fit.
    if (Length > Stack->Parameters.DeviceIoControl.OutputBufferLength) {
      Length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    }
    memcpy(Irp->AssociatedIrp.SystemBuffer, Work->Answer, Length);
  } else {
    // In buffered I/O the input and the output share SystemBuffer, so an echo has nothing to copy
    // and only reports its length.
    Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
  }
  IoFreeWorkItem(Work->Item);
  delete Work;
  Complete(Irp, STATUS_SUCCESS, Length);
}

// Hands the IRP to CompleteLater through a work item. If either allocation fails, the IRP is
// completed here instead, so it ends exactly once on each path.
NTSTATUS QueueLater(PDEVICE_OBJECT DeviceObject, PIRP Irp, const char* Answer)
{
  LATER_WORK* Work = new LATER_WORK;
  if (Work == NULL) {
    return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  Work->Item = IoAllocateWorkItem(DeviceObject);
  if (Work->Item == NULL) {
    delete Work;
    return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  Work->Irp = Irp;
  Work->Answer = Answer;
  Work->AnswerLength = Answer != NULL ? (ULONG)strlen(Answer) : 0;
  // Must come before queueing: the worker may complete the IRP before IoQueueWorkItem has even
  // returned.
  IoMarkIrpPending(Irp);
  IoQueueWorkItem(Work->Item, CompleteLater, DelayedWorkQueue, Work);
  return STATUS_PENDING;
}

// Forwards synchronously: the query writes its output straight into the SystemBuffer of the outer
// request, which is then completed with the query's status and length. The I/O manager frees the
// query itself.
NTSTATUS AskLower(PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  KEVENT Event;
  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK IoStatus = {};
  // TRUE makes this an IRP_MJ_INTERNAL_DEVICE_CONTROL, the only major function under which
  // Dispatch accepts the query code.
  PIRP Query =
      IoBuildDeviceIoControlRequest(IOCTL_KVTEST_INTERNAL_QUERY, LowerDevice, NULL, 0, Irp->AssociatedIrp.SystemBuffer,
                                    Stack->Parameters.DeviceIoControl.OutputBufferLength, TRUE, &Event, &IoStatus);
  if (Query == NULL) {
    return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  if (IoCallDriver(LowerDevice, Query) == STATUS_PENDING) {
    // Event and IoStatus live in this stack frame and are written when the query completes, so the
    // wait has no timeout and cannot be alerted.
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
  }
  return Complete(Irp, IoStatus.Status, IoStatus.Information);
}

VOID NTAPI CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  // The I/O manager calls a cancel routine with the cancel spin lock held. It is released before
  // WaitLock is taken, so the two are not nested.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  KIRQL Irql;
  KeAcquireSpinLock(&WaitLock, &Irql);
  // Wait stores the IRP before it lets go of WaitLock, so a cancel that arrives during Wait blocks
  // above and still finds the slot to clear.
  if (WaitingIrp == Irp) {
    WaitingIrp = NULL;
  }
  KeReleaseSpinLock(&WaitLock, Irql);
  Complete(Irp, STATUS_CANCELLED, 0);
}

// Parks the IRP until it is cancelled; CancelWaiting is what ends it then. A second request while
// the slot is taken fails with STATUS_DEVICE_BUSY.
NTSTATUS Wait(PIRP Irp)
{
  KIRQL Irql;
  KeAcquireSpinLock(&WaitLock, &Irql);
  if (WaitingIrp != NULL) {
    KeReleaseSpinLock(&WaitLock, Irql);
    return Complete(Irp, STATUS_DEVICE_BUSY, 0);
  }
  IoMarkIrpPending(Irp);
  IoSetCancelRoutine(Irp, CancelWaiting);
  // Covers a cancel that came before the routine was set. Getting the routine back means it will
  // not run, so the IRP is completed here. Getting NULL means CancelWaiting has already been
  // claimed and will complete it, so the code falls through and stores the IRP.
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    KeReleaseSpinLock(&WaitLock, Irql);
    Complete(Irp, STATUS_CANCELLED, 0);
    // An IRP marked pending must be reported as STATUS_PENDING, even though it has already been
    // completed.
    return STATUS_PENDING;
  }
  WaitingIrp = Irp;
  KeReleaseSpinLock(&WaitLock, Irql);
  return STATUS_PENDING;
}

// Passes the lower status on to the upper IRP, which arrives as Context. The lower IRP came from
// IoAllocateIrp, so it is freed here, and the return value keeps the I/O manager from touching it
// afterwards.
NTSTATUS NTAPI LowerAnswered(PDEVICE_OBJECT DeviceObject, PIRP Lower, PVOID Context)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  NTSTATUS Status = Lower->IoStatus.Status;
  IoFreeIrp(Lower);
  Complete(static_cast<PIRP>(Context), Status, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS WaitLower(PIRP Irp)
{
  PIRP Lower = IoAllocateIrp(LowerDevice->StackSize, FALSE);
  if (Lower == NULL) {
    return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Lower);
  Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KVTEST_INTERNAL_WAIT;
  // The three TRUE values run the routine on success, error and cancel, so the upper IRP is
  // completed whichever way the lower one ends.
  IoSetCompletionRoutine(Lower, LowerAnswered, Irp, TRUE, TRUE, TRUE);
  IoMarkIrpPending(Irp);
  // The result is not needed. If the slot is busy, LowerAnswered has already completed the upper
  // IRP with STATUS_DEVICE_BUSY, and STATUS_PENDING is still the right return after the mark
  // above.
  IoCallDriver(LowerDevice, Lower);
  return STATUS_PENDING;
}

// All or nothing: a short output buffer gets STATUS_BUFFER_TOO_SMALL and no partial data.
NTSTATUS Answer(PIRP Irp, const void* Data, ULONG Length)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  if (Stack->Parameters.DeviceIoControl.OutputBufferLength < Length) {
    return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  memcpy(Irp->AssociatedIrp.SystemBuffer, Data, Length);
  return Complete(Irp, STATUS_SUCCESS, Length);
}

VOID NTAPI IdleTimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

// Returning from the routine ends the thread.
VOID NTAPI WaitToBeStopped(PVOID)
{
  KeWaitForSingleObject(&LeakedThreadStop, Executive, KernelMode, FALSE, NULL);
}

NTSTATUS LeakTimer(PIRP Irp)
{
  KeInitializeTimer(&LeakedTimer);
  KeInitializeDpc(&LeakedTimerDpc, IdleTimerDpc, NULL);
  LARGE_INTEGER Due;
  // A negative due time is relative, in units of 100 ns: 10000 units are 1 ms, times 60000 makes
  // one minute. The period in the next call is in milliseconds, so it is a minute too.
  Due.QuadPart = -10000LL * 60000;
  KeSetTimerEx(&LeakedTimer, Due, 60000, &LeakedTimerDpc);
  PVOID Timer = &LeakedTimer;
  return Answer(Irp, &Timer, sizeof(Timer));
}

NTSTATUS LeakThread(PIRP Irp)
{
  KeInitializeEvent(&LeakedThreadStop, NotificationEvent, FALSE);
  HANDLE Handle;
  NTSTATUS Status = PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, WaitToBeStopped, NULL);
  if (!NT_SUCCESS(Status)) {
    return Complete(Irp, Status, 0);
  }
  PVOID Leaked[2] = {&LeakedThreadStop, NULL};
  // This reference keeps the thread object valid for the receiver after the handle is closed.
  ObReferenceObjectByHandle(Handle, SYNCHRONIZE, *PsThreadType, KernelMode, &Leaked[1], NULL);
  ZwClose(Handle);
  return Answer(Irp, Leaked, sizeof(Leaked));
}

NTSTATUS LeakKey(PIRP Irp)
{
  // Copies only the descriptor; the characters still belong to RegistryCopy.
  UNICODE_STRING Path = RegistryCopy;
  OBJECT_ATTRIBUTES Attributes;
  // A kernel handle is not tied to the process that sent the request, so it stays open when that
  // process ends.
  InitializeObjectAttributes(&Attributes, &Path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE Key;
  NTSTATUS Status = ZwCreateKey(&Key, KEY_READ, &Attributes, 0, NULL, 0, NULL);
  if (!NT_SUCCESS(Status)) {
    return Complete(Irp, Status, 0);
  }
  return Answer(Irp, &Key, sizeof(Key));
}

NTSTATUS ControlRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
  case IOCTL_KVTEST_ECHO:
    return Complete(Irp, STATUS_SUCCESS, Stack->Parameters.DeviceIoControl.InputBufferLength);
  case IOCTL_KVTEST_ECHO_LATER:
    return QueueLater(DeviceObject, Irp, NULL);
  case IOCTL_KVTEST_ASK_LOWER:
    return AskLower(Irp);
  case IOCTL_KVTEST_WAIT:
    return Wait(Irp);
  case IOCTL_KVTEST_WAIT_LOWER:
    return WaitLower(Irp);
  case IOCTL_KVTEST_REGISTRY_PATH:
    return Answer(Irp, RegistryCopy.Buffer, RegistryCopy.Length);
  case IOCTL_KVTEST_LEAK_POOL: {
    PVOID Block = ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag);
    return Answer(Irp, &Block, sizeof(Block));
  }
  case IOCTL_KVTEST_LEAK_LINK: {
    // Only the creation status goes back, without output. Unload does not delete this link, and a
    // second request fails while the name exists.
    UNICODE_STRING Link = RTL_CONSTANT_STRING(KVTEST_LEAKED_LINK);
    UNICODE_STRING Target = RTL_CONSTANT_STRING(u"\\Device\\KvTest0");
    return Complete(Irp, IoCreateSymbolicLink(&Link, &Target), 0);
  }
  case IOCTL_KVTEST_LEAK_IRP: {
    PIRP Leaked = IoAllocateIrp(1, FALSE);
    return Answer(Irp, &Leaked, sizeof(Leaked));
  }
  case IOCTL_KVTEST_LEAK_TIMER:
    return LeakTimer(Irp);
  case IOCTL_KVTEST_LEAK_THREAD:
    return LeakThread(Irp);
  case IOCTL_KVTEST_LEAK_KEY:
    return LeakKey(Irp);
  }
  return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Serves every major function of both devices. Device control belongs to the control device and
// internal control to the lower one; the opposite pairing is refused.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  bool IsLower = static_cast<DEVICE_ROLE*>(DeviceObject->DeviceExtension)->IsLower;
  switch (Stack->MajorFunction) {
  case IRP_MJ_CREATE:
  case IRP_MJ_CLEANUP:
  case IRP_MJ_CLOSE:
    return Complete(Irp, STATUS_SUCCESS, 0);
  case IRP_MJ_DEVICE_CONTROL:
    return IsLower ? Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0) : ControlRequest(DeviceObject, Irp);
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    if (IsLower && Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KVTEST_INTERNAL_QUERY) {
      return QueueLater(DeviceObject, Irp, KVTEST_LOWER_ANSWER);
    }
    if (IsLower && Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KVTEST_INTERNAL_WAIT) {
      return Wait(Irp);
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  case IRP_MJ_READ: {
    static const char Data[] = "read from kvtestdrv";
    // sizeof counts the terminator, so the full answer is 20 bytes: a read of 100 returns 20, a
    // read of 4 returns "read".
    ULONG Length = Stack->Parameters.Read.Length < sizeof(Data) ? Stack->Parameters.Read.Length : (ULONG)sizeof(Data);
    memcpy(Irp->AssociatedIrp.SystemBuffer, Data, Length);
    return Complete(Irp, STATUS_SUCCESS, Length);
  }
  }
  return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS MakeDevice(PDRIVER_OBJECT DriverObject, const char16_t* Name, bool IsLower, PDEVICE_OBJECT* Device)
{
  UNICODE_STRING DeviceName;
  RtlInitUnicodeString(&DeviceName, Name);
  NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(DEVICE_ROLE), &DeviceName, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, Device);
  if (NT_SUCCESS(Status)) {
    // The flag after this gives reads a SystemBuffer, which Dispatch copies into. Control codes
    // carry their own transfer method and do not depend on it.
    static_cast<DEVICE_ROLE*>((*Device)->DeviceExtension)->IsLower = IsLower;
    (*Device)->Flags |= DO_BUFFERED_IO;
  }
  return Status;
}

VOID NTAPI Unload(PDRIVER_OBJECT DriverObject)
{
  UNREFERENCED_PARAMETER(DriverObject);
  UNICODE_STRING Link = RTL_CONSTANT_STRING(u"\\??\\KvTest0");
  // The link goes first, so the name stops resolving before its device is deleted.
  IoDeleteSymbolicLink(&Link);
  IoDeleteDevice(ControlDevice);
  IoDeleteDevice(LowerDevice);
  delete[] reinterpret_cast<UCHAR*>(RegistryCopy.Buffer);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  WaitingIrp = NULL;
  KeInitializeSpinLock(&WaitLock);
  // Length counts bytes, not characters, hence the UCHAR array: a path of 10 characters takes 20
  // bytes. No terminator is added, so use the buffer only together with Length.
  RegistryCopy.Buffer = reinterpret_cast<PWSTR>(new UCHAR[RegistryPath->Length]);
  if (RegistryCopy.Buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memcpy(RegistryCopy.Buffer, RegistryPath->Buffer, RegistryPath->Length);
  RegistryCopy.Length = RegistryCopy.MaximumLength = RegistryPath->Length;

  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = Dispatch;
  }
  DriverObject->DriverUnload = Unload;

  // The lower device comes first, so AskLower and WaitLower have a target once the control device
  // exists.
  NTSTATUS Status = MakeDevice(DriverObject, u"\\Device\\KvTestLower", true, &LowerDevice);
  if (NT_SUCCESS(Status)) {
    Status = MakeDevice(DriverObject, u"\\Device\\KvTest0", false, &ControlDevice);
    if (!NT_SUCCESS(Status)) {
      IoDeleteDevice(LowerDevice);
    }
  }
  if (NT_SUCCESS(Status)) {
    UNICODE_STRING Link = RTL_CONSTANT_STRING(u"\\??\\KvTest0");
    UNICODE_STRING Target = RTL_CONSTANT_STRING(u"\\Device\\KvTest0");
    Status = IoCreateSymbolicLink(&Link, &Target);
    if (!NT_SUCCESS(Status)) {
      IoDeleteDevice(ControlDevice);
      IoDeleteDevice(LowerDevice);
    }
  }
  // Unload is not called when DriverEntry fails, so each failed step undoes the devices made
  // before it and the path copy is freed here.
  if (!NT_SUCCESS(Status)) {
    delete[] reinterpret_cast<UCHAR*>(RegistryCopy.Buffer);
  }
  return Status;
}
