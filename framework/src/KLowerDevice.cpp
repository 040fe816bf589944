#include "KLowerDevice.h"

#include "KDevice.h"

namespace {

struct SynchronousCall {
  KEVENT event;
  PIO_COMPLETION_ROUTINE callerRoutine;
  PVOID callerContext;
  bool keepIrp;
  NTSTATUS status;
  ULONG_PTR information;
};

NTSTATUS synchronousCallDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
  // The record lives on the waiter's stack: everything needed is read from it before the event is set, since
  // the waiter may return the moment it is.
  SynchronousCall* call = static_cast<SynchronousCall*>(context);
  PIO_COMPLETION_ROUTINE callerRoutine = call->callerRoutine;
  PVOID callerContext = call->callerContext;
  bool keepIrp = call->keepIrp;
  call->status = irp->IoStatus.Status;
  call->information = irp->IoStatus.Information;

  NTSTATUS result;
  if (callerRoutine != nullptr) {
    // The caller's routine runs before the waiter wakes, so the waiter never sees the IRP while it still runs.
    result = callerRoutine(deviceObject, irp, callerContext);
  } else if (keepIrp) {
    result = STATUS_MORE_PROCESSING_REQUIRED;
  } else {
    // Only a caller that owns a location of the IRP can mark it; the originator of the IRP has none.
    if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      IoMarkIrpPending(irp);
    }
    result = STATUS_SUCCESS;
  }
  KeSetEvent(&call->event, IO_NO_INCREMENT, FALSE);
  return result;
}

} // namespace

KLowerDeviceBase::KLowerDeviceBase() : m_status(STATUS_SUCCESS), m_deviceObject(nullptr), m_fileObject(nullptr) {}

KLowerDeviceBase::KLowerDeviceBase(PCWSTR deviceName, ACCESS_MASK desiredAccess)
    : m_status(STATUS_SUCCESS), m_deviceObject(nullptr), m_fileObject(nullptr)
{
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, deviceName);
  m_status = IoGetDeviceObjectPointer(&name, desiredAccess, &m_fileObject, &m_deviceObject);
  if (!NT_SUCCESS(m_status)) {
    m_fileObject = nullptr;
    m_deviceObject = nullptr;
  }
}

KLowerDeviceBase::~KLowerDeviceBase()
{
  if (m_fileObject != nullptr) {
    ObDereferenceObject(m_fileObject);
    m_fileObject = nullptr;
  }
  m_deviceObject = nullptr;
}

NTSTATUS KLowerDeviceBase::Detach()
{
  if (m_deviceObject == nullptr) {
    return STATUS_NO_SUCH_DEVICE;
  }
  IoDetachDevice(m_deviceObject);
  return STATUS_SUCCESS;
}

NTSTATUS KLowerDeviceBase::callSynchronous(PIRP irp, bool keepIrp, ULONG_PTR* information)
{
  return callAndWait(irp, keepIrp, information, false);
}

NTSTATUS KLowerDeviceBase::callPowerSynchronous(PIRP irp, bool keepIrp, ULONG_PTR* information)
{
  return callAndWait(irp, keepIrp, information, true);
}

NTSTATUS KLowerDeviceBase::callAndWait(PIRP irp, bool keepIrp, ULONG_PTR* information, bool power)
{
  SynchronousCall call;
  KeInitializeEvent(&call.event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  call.callerRoutine = next->CompletionRoutine;
  call.callerContext = next->Context;
  call.keepIrp = keepIrp;
  call.status = STATUS_SUCCESS;
  call.information = 0;

  KIrpRef(irp).SetCompletionRoutine(synchronousCallDone, &call, true, true, true);
  if (power) {
    PoCall(irp);
  } else {
    Call(irp);
  }
  KeWaitForSingleObject(&call.event, Executive, KernelMode, FALSE, nullptr);
  if (information != nullptr) {
    *information = call.information;
  }
  return call.status;
}

NTSTATUS KAttachedLowerDevice::Attach(KDevice* device, PDEVICE_OBJECT physicalDeviceObject)
{
  m_deviceObject = IoAttachDeviceToDeviceStack(device->DeviceObject(), physicalDeviceObject);
  m_fileObject = nullptr;
  if (m_deviceObject == nullptr) {
    m_physicalDeviceObject = nullptr;
    m_status = STATUS_NO_SUCH_DEVICE;
  } else {
    m_physicalDeviceObject = physicalDeviceObject;
    m_status = STATUS_SUCCESS;
  }
  return m_status;
}
