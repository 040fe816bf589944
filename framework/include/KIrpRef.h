// A one-pointer holder of an IRP: its stack locations, buffers and status, and the two ways of completing it.
#pragma once

#include "wdm.h"

class KIrpRef {
public:
  enum Location { Current = 0, Next = 1 };

  explicit KIrpRef(PIRP irp) : m_irp(irp) {}

  PIRP Irp() const { return m_irp; }
  bool IsNull() const { return m_irp == nullptr; }

  // NULL when the IRP has no such location (a new IRP has no current one).
  PIO_STACK_LOCATION StackLocation(Location loc = Current) const;
  PFILE_OBJECT FileObject(Location loc = Current) const;
  PDEVICE_OBJECT DeviceObject(Location loc = Current) const;
  UCHAR MajorFunction() const { return StackLocation()->MajorFunction; }
  UCHAR MinorFunction() const { return StackLocation()->MinorFunction; }

  ULONG& IoControlCode(Location loc = Current) { return StackLocation(loc)->Parameters.DeviceIoControl.IoControlCode; }
  ULONG& InputBufferLength(Location loc = Current)
  {
    return StackLocation(loc)->Parameters.DeviceIoControl.InputBufferLength;
  }
  // The first ULONG of Parameters: also Read.Length and Write.Length.
  ULONG& OutputBufferLength(Location loc = Current)
  {
    return StackLocation(loc)->Parameters.DeviceIoControl.OutputBufferLength;
  }
  PVOID& Type3InputBuffer(Location loc = Current)
  {
    return StackLocation(loc)->Parameters.DeviceIoControl.Type3InputBuffer;
  }
  PVOID& SystemBuffer() { return m_irp->AssociatedIrp.SystemBuffer; }
  PMDL& Mdl() { return m_irp->MdlAddress; }
  static PVOID mapMdl(PMDL mdl);
  bool GetOutputBuffer(PVOID* buffer, ULONG* length);
  bool GetInputBuffer(PVOID* buffer, ULONG* length);

  NTSTATUS& Status() { return m_irp->IoStatus.Status; }
  ULONG_PTR& Information() { return m_irp->IoStatus.Information; }
  PVOID& DriverContext(int n) { return m_irp->Tail.Overlay.DriverContext[n]; }

  void MarkPending() { IoMarkIrpPending(m_irp); }
  void CopyCurrentToNext() { IoCopyCurrentIrpStackLocationToNext(m_irp); }
  void SkipCurrent() { IoSkipCurrentIrpStackLocation(m_irp); }
  void SetCompletionRoutine(PIO_COMPLETION_ROUTINE routine, PVOID context, bool onSuccess = true, bool onError = true,
                            bool onCancel = true);
  PDRIVER_CANCEL SetCancelRoutine(PDRIVER_CANCEL routine) { return IoSetCancelRoutine(m_irp, routine); }
  bool IsCancelled(bool takeCancelLock);
  bool isInternalDeviceControl() const { return MajorFunction() == IRP_MJ_INTERNAL_DEVICE_CONTROL; }
  void StartNextPowerIrp() { PoStartNextPowerIrp(m_irp); }

  // Plain completion: the PnP device's request count is not touched.
  NTSTATUS Complete(NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);
  // Completion through the PnP device of the current location, dropping its request count.
  NTSTATUS PnpComplete(NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);

private:
  PIRP m_irp;
};

PIRP allocateIrp(CCHAR stackSize);
void freeIrp(PIRP irp);
