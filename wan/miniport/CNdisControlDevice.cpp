#include "CNdisControlDevice.h"

#include "KvmpaGlobals.h"
#include "KvmpaTrace.h"

namespace {

UNICODE_STRING countedString(const char16_t* text)
{
  UNICODE_STRING string;
  RtlInitUnicodeString(&string, text);
  return string;
}

} // namespace

CNdisControlDevice::CNdisControlDevice() : m_deviceHandle(nullptr), m_deviceObject(nullptr), m_dispatchTable{}
{
  setControlDevice(this);
}

CNdisControlDevice::~CNdisControlDevice()
{
  deregister();
  if (controlDevice() == this) {
    setControlDevice(nullptr);
  }
}

NDIS_STATUS CNdisControlDevice::registerDevice(NDIS_HANDLE wrapperHandle, const char16_t* deviceName,
                                               const char16_t* linkName)
{
  MPTRACE(MP_LIFETIME, dbInfo, "NdisMRegisterDevice() for <%ws> <%ws>", deviceName, linkName);
  for (PDRIVER_DISPATCH& entry : m_dispatchTable) {
    entry = dispatch;
  }
  UNICODE_STRING device = countedString(deviceName);
  UNICODE_STRING link = countedString(linkName);
  NDIS_STATUS status =
      NdisMRegisterDevice(wrapperHandle, &device, &link, m_dispatchTable, &m_deviceObject, &m_deviceHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    MPTRACE(MP_ERROR, dbError, "NdisMRegisterDevice() failed %X", status);
    m_deviceHandle = nullptr;
    return status;
  }
  MPTRACE(MP_INIT, dbInfo, "new device  object %p, ndisDeviceHandle %p", m_deviceObject, m_deviceHandle);
  MPTRACE(MP_INIT, dbInfo, " dispatch table at %p", m_dispatchTable);
  MPTRACE(MP_INIT, dbInfo, " device Extension  %p", m_deviceObject->DeviceExtension);
  return status;
}

void CNdisControlDevice::deregister()
{
  if (m_deviceHandle != nullptr) {
    NdisMDeregisterDevice(m_deviceHandle);
    m_deviceHandle = nullptr;
  }
}

NTSTATUS CNdisControlDevice::complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  irp->IoStatus.Information = information;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CNdisControlDevice::refuse(PIRP irp)
{
  MPTRACE(MP_ERROR, dbError, "IRP request %X not supported", IoGetCurrentIrpStackLocation(irp)->MajorFunction);
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS CNdisControlDevice::onDeviceControl(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto& control = stack->Parameters.DeviceIoControl;
  auto* masks = static_cast<traceMasks*>(irp->AssociatedIrp.SystemBuffer);
  switch (control.IoControlCode) {
  case IOCTL_SET_TRACE_MASKS: {
    if (control.InputBufferLength < sizeof(traceMasks)) {
      return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    __atomic_store_n(&commonMask, masks->common, __ATOMIC_RELAXED);
    __atomic_store_n(&driverMask, masks->driver, __ATOMIC_RELAXED);
    // The system buffer still holds the masks; only a caller with room for them is told of 8 bytes.
    ULONG_PTR written = control.OutputBufferLength >= sizeof(traceMasks) ? sizeof(traceMasks) : 0;
    return complete(irp, STATUS_SUCCESS, written);
  }
  case IOCTL_GET_TRACE_MASKS:
    if (control.OutputBufferLength < sizeof(traceMasks)) {
      return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    masks->common = __atomic_load_n(&commonMask, __ATOMIC_RELAXED);
    masks->driver = __atomic_load_n(&driverMask, __ATOMIC_RELAXED);
    return complete(irp, STATUS_SUCCESS, sizeof(traceMasks));
  default:
    return complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS NTAPI CNdisControlDevice::dispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
  CNdisControlDevice* device = controlDevice();
  if (device == nullptr) {
    MPTRACE(MP_ERROR, dbError, "! wrong device extension %p, %p expected", deviceObject->DeviceExtension, device);
    return complete(irp, STATUS_SUCCESS, 0);
  }
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
  case IRP_MJ_CREATE:
    return device->onCreate(irp);
  case IRP_MJ_CLOSE:
    return device->onClose(irp);
  case IRP_MJ_CLEANUP:
    return device->onCleanup(irp);
  case IRP_MJ_DEVICE_CONTROL:
    return device->onDeviceControl(irp);
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return device->onInternalDeviceControl(irp);
  case IRP_MJ_READ:
    return device->onRead(irp);
  case IRP_MJ_WRITE:
    return device->onWrite(irp);
  default:
    return complete(irp, STATUS_SUCCESS, 0);
  }
}
