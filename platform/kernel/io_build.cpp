// Requests the I/O manager builds for a caller: the transfer methods of READ, WRITE and the device controls, and
// the IoBuild* routines of kernel callers.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "io_internal.h"
#include "ke_thread.h"
#include "ldr_module.h"
#include "vf_stop.h"

namespace {

bool IsError(NTSTATUS Status)
{
  // The top two bits hold the severity. 0xC000009A gives 3, an error; the warning 0x80000005 gives
  // 2, so its data is still copied back, which a test with NT_SUCCESS would prevent.
  return ((ULONG)Status >> 30) == 3;
}

// Operation says what is done to the memory, not to the device: a device read passes
// IoWriteAccess. RequestorMode must be set before this is called.
NTSTATUS LockCallerBuffer(PIRP Irp, IOP_IRP_RECORD* Record, PVOID Buffer, ULONG Length, LOCK_OPERATION Operation)
{
  // No IRP is passed, so the MDL is attached by hand below. The record's copy also tells
  // IopReleaseTransfer that the MDL was built here.
  PMDL Mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, NULL);
  if (Mdl == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MmProbeAndLockPages(Mdl, Irp->RequestorMode, Operation);
  Irp->MdlAddress = Mdl;
  Record->Mdl = Mdl;
  return STATUS_SUCCESS;
}

// Size must be nonzero and at least InputLength. calloc may return NULL for zero bytes, which
// would be taken for a failure, so the callers skip empty transfers.
NTSTATUS BufferCopy(PIRP Irp, IOP_IRP_RECORD* Record, const VOID* Input, ULONG InputLength, ULONG Size)
{
  // Zeroed, so that what the driver does not write never carries stale kernel memory back to the caller.
  PVOID SystemBuffer = calloc(1, Size);
  if (SystemBuffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (Input != NULL && InputLength != 0) {
    memcpy(SystemBuffer, Input, InputLength);
  }
  Irp->AssociatedIrp.SystemBuffer = SystemBuffer;
  Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  // IopReleaseTransfer copies from and frees this pointer, not the field in the IRP, which a
  // driver can change.
  Record->SystemBuffer = SystemBuffer;
  return STATUS_SUCCESS;
}

// The requests of IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest belong to the calling thread,
// which Windows allows only up to APC_LEVEL.
// Highest is the IRQL the routine is documented for; its caller waits for the event at that IRQL at most.
PIRP BuildThreaded(PDEVICE_OBJECT DeviceObject, const void* Caller, KIRQL Highest, const char* Rule,
                   IOP_IRP_RECORD** Record, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
  if (KeGetCurrentIrql() > Highest) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller, Rule, KeGetCurrentIrql());
    return NULL;
  }
  const char* Module = KvModuleNameOfAddress(Caller);
  // Asked before anything is allocated, so an injected failure has nothing to undo.
  if (IopShouldFailIrpAllocation(DeviceObject->StackSize, Module)) {
    return NULL;
  }
  PIRP Irp = IopAllocateIrp(DeviceObject->StackSize, IOP_IRP_KIND::Threaded, Module, Record);
  if (Irp == NULL) {
    return NULL;
  }
  Irp->RequestorMode = KernelMode;
  Irp->UserEvent = Event;
  Irp->UserIosb = IoStatusBlock;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  (*Record)->Issuer = KiCurrentThread();
  // The record keeps a pointer to the thread, so it takes a reference of its own.
  KiReferenceThread((*Record)->Issuer);
  return Irp;
}

// Undoes a request whose mapping failed. The mapping sets CopyBackBuffer only once it has
// succeeded, so nothing is written to the caller's buffer here. The transfer goes first, because
// releasing it still needs the record.
void Discard(PIRP Irp, IOP_IRP_RECORD* Record)
{
  IopReleaseTransfer(Irp, Record);
  IopRetireIrpRecord(Record);
}

} // namespace

// Chooses the transfer method from the device's flags. On failure the caller must discard the IRP,
// since its stack location and flags are already filled in.
NTSTATUS IopMapReadWrite(PIRP Irp, IOP_IRP_RECORD* Record, PDEVICE_OBJECT DeviceObject, UCHAR MajorFunction,
                         PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset)
{
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = MajorFunction;
  // Read and Write have the same parameter layout, so the Read member serves both.
  Next->Parameters.Read.Length = Length;
  if (ByteOffset != NULL) {
    Next->Parameters.Read.ByteOffset = *ByteOffset;
  }
  Irp->UserBuffer = Buffer;
  // Other major functions get the stack location and UserBuffer, but no system buffer or MDL.
  if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) {
    return STATUS_SUCCESS;
  }
  Irp->Flags |= MajorFunction == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  if (Length == 0) {
    return STATUS_SUCCESS;
  }
  // Tested before DO_DIRECT_IO, so buffered I/O wins on a device that sets both flags.
  if (DeviceObject->Flags & DO_BUFFERED_IO) {
    bool Read = MajorFunction == IRP_MJ_READ;
    // A write fills the system buffer from the caller now; a read starts with zeros and is copied
    // back on release.
    NTSTATUS Status = BufferCopy(Irp, Record, Read ? NULL : Buffer, Read ? 0 : Length, Length);
    if (NT_SUCCESS(Status) && Read) {
      Irp->Flags |= IRP_INPUT_OPERATION;
      Record->CopyBackBuffer = Buffer;
      Record->CopyBackLength = Length;
    }
    return Status;
  }
  if (DeviceObject->Flags & DO_DIRECT_IO) {
    return LockCallerBuffer(Irp, Record, Buffer, Length, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
  }
  // With neither flag set the driver gets the caller's address in UserBuffer, unmapped and
  // unlocked.
  return STATUS_SUCCESS;
}

// The transfer method comes from the low two bits of the control code; the device's flags play no
// part.
NTSTATUS IopMapDeviceControl(PIRP Irp, IOP_IRP_RECORD* Record, UCHAR MajorFunction, ULONG IoControlCode,
                             const VOID* InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                             ULONG OutputBufferLength)
{
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = MajorFunction;
  Next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  Next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  Next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  NTSTATUS Status = STATUS_SUCCESS;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
  case METHOD_BUFFERED: {
    // One buffer serves both directions. With 8 bytes in and 64 out it holds 64: the input, then
    // 56 zero bytes. The driver's output overwrites the input.
    ULONG Size = std::max(InputBufferLength, OutputBufferLength);
    if (Size != 0) {
      Status = BufferCopy(Irp, Record, InputBuffer, InputBufferLength, Size);
    }
    if (NT_SUCCESS(Status) && OutputBufferLength != 0) {
      Irp->Flags |= IRP_INPUT_OPERATION;
      Record->CopyBackBuffer = OutputBuffer;
      Record->CopyBackLength = OutputBufferLength;
    }
    Irp->UserBuffer = OutputBuffer;
    break;
  }
  case METHOD_IN_DIRECT:
  case METHOD_OUT_DIRECT:
    // Both direct methods copy the input buffer and lock the output buffer. They differ only in
    // the access: METHOD_IN_DIRECT reads from the locked pages, METHOD_OUT_DIRECT writes to them.
    // The driver works on the caller's pages, so no copy back is recorded.
    if (InputBufferLength != 0) {
      Status = BufferCopy(Irp, Record, InputBuffer, InputBufferLength, InputBufferLength);
    }
    if (NT_SUCCESS(Status) && OutputBufferLength != 0) {
      Status = LockCallerBuffer(Irp, Record, OutputBuffer, OutputBufferLength,
                                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    }
    Irp->UserBuffer = OutputBuffer;
    break;
  case METHOD_NEITHER:
    Next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<PVOID>(InputBuffer);
    Irp->UserBuffer = OutputBuffer;
    break;
  }
  return Status;
}

// True when a driver reports more bytes than the caller's buffer holds, such as 65 for a buffer of
// 64. It must be asked before IopReleaseTransfer, which clears CopyBackBuffer.
bool IopCopiesBackBeyondTheBuffer(PIRP Irp, IOP_IRP_RECORD* Record)
{
  return Record->CopyBackBuffer != NULL && !IsError(Irp->IoStatus.Status) &&
         Irp->IoStatus.Information > Record->CopyBackLength;
}

// Copies the output back unless the request failed, then frees what the mapping built. The fields
// are cleared on the way, so a second call finds nothing to copy or free.
VOID IopReleaseTransfer(PIRP Irp, IOP_IRP_RECORD* Record)
{
  if (Record->CopyBackBuffer != NULL && Record->SystemBuffer != NULL && !IsError(Irp->IoStatus.Status)) {
    // Never more than the caller's buffer holds, whatever Information the driver reports.
    ULONG_PTR Count = std::min<ULONG_PTR>(Irp->IoStatus.Information, Record->CopyBackLength);
    memcpy(Record->CopyBackBuffer, Record->SystemBuffer, Count);
  }
  Record->CopyBackBuffer = NULL;
  free(Record->SystemBuffer);
  Record->SystemBuffer = NULL;
  // A driver-owned IRP without an MDL built here may carry the driver's own, which is left to the
  // driver.
  if (Record->Kind != IOP_IRP_KIND::DriverOwned || Record->Mdl != NULL) {
    // The I/O manager frees the whole chain, secondary MDLs a driver added included.
    for (PMDL Mdl = Irp->MdlAddress; Mdl != NULL;) {
      // Read before IoFreeMdl, after which the MDL must not be touched.
      PMDL Next = Mdl->Next;
      if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
        MmUnlockPages(Mdl);
      }
      IoFreeMdl(Mdl);
      Mdl = Next;
    }
    Irp->MdlAddress = NULL;
    Record->Mdl = NULL;
  }
}

extern "C" {

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
  IOP_IRP_RECORD* Record = NULL;
  PIRP Irp = BuildThreaded(DeviceObject, KI_CALLER(), PASSIVE_LEVEL,
                           "IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", &Record, Event, IoStatusBlock);
  if (Irp == NULL) {
    return NULL;
  }
  UCHAR Major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  // The caller gets either a fully mapped request or NULL; a half-built one is discarded.
  if (!NT_SUCCESS(IopMapDeviceControl(Irp, Record, Major, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                      OutputBufferLength))) {
    Discard(Irp, Record);
    return NULL;
  }
  return Irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
  IOP_IRP_RECORD* Record = NULL;
  PIRP Irp = BuildThreaded(DeviceObject, KI_CALLER(), APC_LEVEL, "IoBuildSynchronousFsdRequest above APC_LEVEL",
                           &Record, Event, IoStatusBlock);
  if (Irp == NULL) {
    return NULL;
  }
  if (!NT_SUCCESS(IopMapReadWrite(Irp, Record, DeviceObject, (UCHAR)MajorFunction, Buffer, Length, StartingOffset))) {
    Discard(Irp, Record);
    return NULL;
  }
  return Irp;
}

// As on Windows the caller owns the result: its completion routine frees it with IoFreeIrp and returns
// STATUS_MORE_PROCESSING_REQUIRED; IoFreeIrp also releases the buffer or MDL built here.
PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                         PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
  const char* Module = KvModuleNameOfCaller();
  if (IopShouldFailIrpAllocation(DeviceObject->StackSize, Module)) {
    return NULL;
  }
  IOP_IRP_RECORD* Record = NULL;
  // Unlike the threaded requests, this one gets no event and no issuing thread.
  PIRP Irp = IopAllocateIrp(DeviceObject->StackSize, IOP_IRP_KIND::DriverOwned, Module, &Record);
  if (Irp == NULL) {
    return NULL;
  }
  Irp->RequestorMode = KernelMode;
  Irp->UserIosb = IoStatusBlock;
  if (!NT_SUCCESS(IopMapReadWrite(Irp, Record, DeviceObject, (UCHAR)MajorFunction, Buffer, Length, StartingOffset))) {
    Discard(Irp, Record);
    return NULL;
  }
  return Irp;
}

} // extern "C"
