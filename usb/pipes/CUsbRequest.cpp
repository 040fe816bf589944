#include "CUsbRequest.h"

#include "CUsbPipe.h"
#include "CUsbPipeOwner.h"
#include "KMemory.h"
#include "KUsbLowerDevice.h"
#include "KvUsbTrace.h"
#include "usbioctl.h"

CUsbRequest::CUsbRequest()
    : m_signature(Signature), m_buffer(nullptr), m_bufferSize(0), m_currentData(nullptr), m_currentLength(0),
      m_requestedLength(0), m_urbAreaSize(sizeof(URB)), m_isRead(0), m_stackSize(0), m_callback(nullptr),
      m_userData(nullptr), m_vendorFunction(URB_FUNCTION_VENDOR_OTHER), m_isoPacketSize(0), m_isoPacketCount(0),
      m_owner(nullptr), m_pipe(nullptr), m_lowerDevice(nullptr), m_irp(nullptr), m_urb(nullptr)
{
  m_link.Flink = m_link.Blink = nullptr;
  m_ioStatus.Status = STATUS_SUCCESS;
  m_ioStatus.Information = 0;
}

CUsbRequest::~CUsbRequest()
{
  if (m_irp != nullptr) {
    IoFreeIrp(m_irp);
  }
  if (m_urb != nullptr) {
    ExFreePoolWithTag(m_urb, poolTag);
  }
  m_signature = 0;
}

NTSTATUS CUsbRequest::init(CUsbPipeOwner* owner, CUsbPipe* pipe, ULONG bufferSize)
{
  m_owner = owner;
  m_pipe = pipe;
  m_lowerDevice = owner->usbLowerDevice();
  m_stackSize = m_lowerDevice->StackSize();
  ULONG size = m_urbAreaSize + bufferSize;
  m_urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, poolTag));
  if (m_urb != nullptr) {
    RtlZeroMemory(m_urb, size);
    m_irp = IoAllocateIrp(m_stackSize, FALSE);
  }
  if (m_urb == nullptr || m_irp == nullptr) {
    usbError("! cannot alloc urb/irp size %lu", size);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (bufferSize != 0) {
    m_buffer = reinterpret_cast<PUCHAR>(m_urb) + m_urbAreaSize;
    m_bufferSize = bufferSize;
  }
  resetCurrent();
  return STATUS_SUCCESS;
}

void CUsbRequest::resetCurrent()
{
  m_currentData = m_buffer;
  m_currentLength = m_bufferSize;
}

NTSTATUS CUsbRequest::setupRead()
{
  if (m_buffer == nullptr) {
    usbError("! CUsbRequest::setupRead(), no transfer buffer");
    return STATUS_ACCESS_DENIED;
  }
  if (m_isoPacketCount != 0) {
    return isochroneRead();
  }
  RtlZeroMemory(m_urb, m_urbAreaSize);
  m_isRead = 1;
  UsbBuildInterruptOrBulkTransferRequest(m_urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), m_pipe->pipeHandle(),
                                         m_buffer, nullptr, m_bufferSize,
                                         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbRequest::setupWrite(PVOID data, ULONG length)
{
  if (m_buffer == nullptr) {
    usbError("! CUsbRequest::setupWrite(), no transfer buffer");
    return STATUS_ACCESS_DENIED;
  }
  RtlZeroMemory(m_urb, m_urbAreaSize);
  m_isRead = 0;
  m_requestedLength = length;
  UsbBuildInterruptOrBulkTransferRequest(m_urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), m_pipe->pipeHandle(),
                                         data, nullptr, length, USBD_SHORT_TRANSFER_OK, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbRequest::isochroneRead()
{
  // No pipe of the adapter is isochronous; the request keeps the check so a wrong setup fails cleanly.
  if (static_cast<ULONGLONG>(m_isoPacketCount) * m_isoPacketSize > m_bufferSize) {
    usbError("! isochroneRead(), too many packets for buffer");
    return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_NOT_SUPPORTED;
}

void CUsbRequest::buildVendor(bool in, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length)
{
  RtlZeroMemory(m_urb, m_urbAreaSize);
  m_isRead = in ? 1 : 0;
  m_requestedLength = length;
  ULONG flags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | USBD_SHORT_TRANSFER_OK;
  UsbBuildVendorRequest(m_urb, m_vendorFunction, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0x42,
                        request, value, index, buffer, nullptr, length, nullptr);
}

void CUsbRequest::vendorIn(UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length)
{
  buildVendor(true, request, value, index, buffer, length);
}

void CUsbRequest::vendorOut(UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length)
{
  buildVendor(false, request, value, index, buffer, length);
}

void CUsbRequest::prepareIrp(ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine)
{
  IoReuseIrp(m_irp, STATUS_SUCCESS);
  m_irp->UserIosb = &m_ioStatus;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(m_irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.Others.Argument1 = ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB ? m_urb : nullptr;
  if (routine != nullptr) {
    IoSetCompletionRoutine(m_irp, routine, this, TRUE, TRUE, TRUE);
  }
}

NTSTATUS CUsbRequest::submit(bool* busCalled)
{
  *busCalled = false;
  if (m_owner->isGoingAway()) {
    usbTrace(USB_TRACE_FLOW, "submit(), device is removed, ignore request");
    return STATUS_DEVICE_REMOVED;
  }
  prepareIrp(IOCTL_INTERNAL_USB_SUBMIT_URB, onIrpCompleted);
  *busCalled = true;
  NTSTATUS status = m_lowerDevice->Call(m_irp);
  if (!NT_SUCCESS(status)) {
    usbError("! setupRequest() failed %X", status);
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI CUsbRequest::onIrpCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
  auto* request = static_cast<CUsbRequest*>(context);
  ULONG flags = request->m_isRead ? USB_REQUEST_READ : 0;
  if (request->m_owner->isGoingAway()) {
    flags |= USB_REQUEST_DEVICE_GONE;
  }
  request->m_pipe->onRequestCompleted(request, flags);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUsbRequest::prepareVendorCommand()
{
  usbTrace(USB_TRACE_VENDOR, "submitVendorCommand() (this %p) %X %X %X", this,
           m_urb->UrbControlVendorClassRequest.Request, m_urb->UrbControlVendorClassRequest.Value,
           m_urb->UrbControlVendorClassRequest.Index);
  m_urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  m_urb->UrbHeader.Function = m_vendorFunction;
  prepareIrp(IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr);
}

NTSTATUS CUsbRequest::callVendorCommand()
{
  NTSTATUS status = m_lowerDevice->callSynchronous(m_irp, true, nullptr);
  if (status == STATUS_TIMEOUT) {
    usbError("! vendorCommand %X failed, TIME OUT", m_urb->UrbControlVendorClassRequest.Request);
  } else if (status != STATUS_SUCCESS && status != STATUS_DEVICE_REMOVED) {
    usbError("! vendorCommand %X failed with %X", m_urb->UrbControlVendorClassRequest.Request, status);
  }
  return status;
}

NTSTATUS CUsbRequest::submitVendorCommand()
{
  prepareVendorCommand();
  return callVendorCommand();
}

NTSTATUS CUsbRequest::resetPipe(USBD_PIPE_HANDLE pipeHandle)
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! warning IRQL 0 for reset pipe aquired");
    return STATUS_ACCESS_DENIED;
  }
  RtlZeroMemory(m_urb, m_urbAreaSize);
  m_urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  m_urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  m_urb->UrbPipeRequest.PipeHandle = pipeHandle;
  prepareIrp(IOCTL_INTERNAL_USB_SUBMIT_URB, onResetCompleted);
  return m_lowerDevice->Call(m_irp);
}

NTSTATUS NTAPI CUsbRequest::onResetCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
  auto* request = static_cast<CUsbRequest*>(context);
  request->m_pipe->onResetCompleted(request);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbRequest::cyclePort()
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! IRQL 0 for cycle port aquired");
    return STATUS_ACCESS_DENIED;
  }
  prepareIrp(IOCTL_INTERNAL_USB_CYCLE_PORT, onCycleCompleted);
  NTSTATUS status = m_lowerDevice->Call(m_irp);
  if (!NT_SUCCESS(status)) {
    usbError("! setupRequest() failed %X", status);
  }
  return status;
}

NTSTATUS NTAPI CUsbRequest::onCycleCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* request = static_cast<CUsbRequest*>(context);
  usbTrace(USB_TRACE_FLOW, "complete async, pIrp %p, usbRequest %p", irp, request);
  request->m_pipe->onCycleCompleted(request);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool CUsbRequest::cancel()
{
  if (m_irp == nullptr) {
    usbError("! IRP is NULL, cancel failed");
    return true;
  }
  if (!IoCancelIrp(m_irp)) {
    usbError("! cancel IRP %X failed", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m_irp)));
    return false;
  }
  return true;
}

void CUsbRequest::signalCompletion(ULONG event, NTSTATUS status)
{
  ULONG length =
      event == USB_EVENT_READ_COMPLETED ? m_urb->UrbControlVendorClassRequest.TransferBufferLength : m_requestedLength;
  usbTrace(USB_TRACE_SIGNAL, "CUsbRequest::signalCompletion %p ev.%X status %X", this, event, status);
  if (m_callback == nullptr) {
    usbError("! pipeSignalProc not set");
    return;
  }
  m_callback(m_userData, event, status, length, m_urb->UrbControlVendorClassRequest.Request);
}
