/*
 * Wraps an IRP pointer so that driver code can reach its stack locations and buffers and complete
 * it. The file, device and write-length accessors go through StackLocation, whose range check
 * yields null in place of a pointer outside the IRP. The class keeps no state beyond the pointer,
 * so once Complete or PnpComplete has run the IRP must not be used through it.
 */
#include "KIrpRef.h"

#include "KDevice.h"

// The old IRQL of the cancel spin lock; one holder at a time, which the lock itself guarantees.
static KIRQL g_cancelIrql;

PIO_STACK_LOCATION KIrpRef::StackLocation(Location loc) const
{
  if (m_irp == nullptr) {
    return nullptr;
  }
  // CurrentLocation falls as an IRP goes down the stack, so a positive loc selects the next lower
  // driver's location. With StackCount 3 and CurrentLocation 3, loc 1 gives 2, while loc -1 gives
  // 4 and so null.
  int location = m_irp->CurrentLocation - static_cast<int>(loc);
  if (location < 1 || location > m_irp->StackCount) {
    return nullptr;
  }
  return IoGetCurrentIrpStackLocation(m_irp) - static_cast<int>(loc);
}

PFILE_OBJECT KIrpRef::FileObject(Location loc) const
{
  PIO_STACK_LOCATION stack = StackLocation(loc);
  return stack != nullptr ? stack->FileObject : nullptr;
}

PDEVICE_OBJECT KIrpRef::DeviceObject(Location loc) const
{
  PIO_STACK_LOCATION stack = StackLocation(loc);
  return stack != nullptr ? stack->DeviceObject : nullptr;
}

PVOID KIrpRef::mapMdl(PMDL mdl)
{
  // Either flag means MappedSystemVa is already valid; mapping such an MDL again is not allowed.
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    return mdl->MappedSystemVa;
  }
  // FALSE asks for null instead of a bug check when no mapping can be made, so callers must be
  // ready for a null buffer.
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
}

bool KIrpRef::GetOutputBuffer(PVOID* buffer, ULONG* length)
{
  *length = OutputBufferLength();
  *buffer = m_irp->MdlAddress != nullptr ? mapMdl(m_irp->MdlAddress) : SystemBuffer();
  return true;
}

bool KIrpRef::GetInputBuffer(PVOID* buffer, ULONG* length)
{
  *length = MajorFunction() == IRP_MJ_WRITE ? StackLocation()->Parameters.Write.Length : InputBufferLength();
  *buffer = m_irp->MdlAddress != nullptr ? mapMdl(m_irp->MdlAddress) : SystemBuffer();
  return true;
}

void KIrpRef::SetCompletionRoutine(PIO_COMPLETION_ROUTINE routine, PVOID context, bool onSuccess, bool onError,
                                   bool onCancel)
{
  // Clearing the flags keeps the I/O manager from calling a null routine.
  if (routine == nullptr) {
    onSuccess = onError = onCancel = false;
  }
  IoSetCompletionRoutine(m_irp, routine, context, onSuccess, onError, onCancel);
}

bool KIrpRef::IsCancelled(bool takeCancelLock)
{
  if (!takeCancelLock) {
    return m_irp->Cancel != FALSE;
  }
  // The lock is not recursive, so a caller that already holds it must pass false.
  IoAcquireCancelSpinLock(&g_cancelIrql);
  bool cancelled = m_irp->Cancel != FALSE;
  IoReleaseCancelSpinLock(g_cancelIrql);
  return cancelled;
}

NTSTATUS KIrpRef::Complete(NTSTATUS status, CCHAR boost)
{
  m_irp->IoStatus.Status = status;
  // The IRP may be freed during this call, hence the status is returned from the parameter.
  IofCompleteRequest(m_irp, boost);
  return status;
}

NTSTATUS KIrpRef::PnpComplete(NTSTATUS status, CCHAR boost)
{
  // Read before completion, which may free the IRP and its stack locations.
  PDEVICE_OBJECT deviceObject = DeviceObject();
  KDevice* device = deviceObject != nullptr ? static_cast<KDevice*>(deviceObject->DeviceExtension) : nullptr;
  if (device != nullptr) {
    device->requestCompleted();
  }
  return Complete(status, boost);
}

PIRP allocateIrp(CCHAR stackSize)
{
  return IoAllocateIrp(stackSize, FALSE);
}

void freeIrp(PIRP irp)
{
  IoFreeIrp(irp);
}
