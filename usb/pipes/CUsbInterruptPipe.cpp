#include "CUsbInterruptPipe.h"

#include "CUsbPipeOwner.h"
#include "KvUsbTrace.h"

CUsbInterruptPipe::CUsbInterruptPipe()
{
  CUsbInterruptPipe::setDefaultName();
}

void CUsbInterruptPipe::setDefaultName()
{
  setName("interruptPipe");
}

NTSTATUS CUsbInterruptPipe::startTransfers()
{
  if (!isInEndpoint()) {
    return STATUS_SUCCESS;
  }
  usbTrace(USB_TRACE_START, "start interrupt pipe polling (%d reads) ...", PollingReads);
  setState(psPending);
  for (ULONG i = 0; i < PollingReads; ++i) {
    CUsbRequest* request = takeRequest();
    if (request == nullptr) {
      usbError("! cannot start interrupt pipe");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = startRead(request);
    if (!NT_SUCCESS(status)) {
      usbError("! interrupt polling failed %X", status);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUsbInterruptPipe::startRead(CUsbRequest* request)
{
  usbTrace(USB_TRACE_INTERRUPT, "CUsbInterruptPipe::startRead() %p, irp %p", request, request->Irp());
  NTSTATUS status = request->setupRead();
  if (!NT_SUCCESS(status)) {
    releaseRequest(request);
    return status;
  }
  USB_PIPE_STATE current = state();
  if (current == psStopPending) {
    releaseRequest(request);
    return STATUS_DEVICE_REMOVED;
  }
  return submitRequest(request);
}

void CUsbInterruptPipe::onReadCompleted(CUsbRequest* request)
{
  usbTrace(USB_TRACE_INTERRUPT, "CUsbInterruptPipe::onReadCompleted, %p %d bytes", request,
           request->TransferredLength());
  signalPipe(PIPE_EVENT_READ_COMPLETED, request->TransferBuffer(), request->TransferredLength(), 0);
  startRead(request);
}

void CUsbInterruptPipe::onWriteCompleted(CUsbRequest* request)
{
  usbTrace(USB_TRACE_INTERRUPT, "CUsbInterruptPipe::onWriteCompleted, %p", request);
  signalPipe(PIPE_EVENT_WRITE_COMPLETED, request->Urb()->UrbBulkOrInterruptTransfer.TransferBuffer,
             request->TransferredLength(), 0);
  releaseRequest(request);
}

NTSTATUS CUsbInterruptPipe::write(PVOID data, ULONG length, PUSB_REQUEST_CALLBACK callback, PVOID context)
{
  usbTrace(USB_TRACE_INTERRUPT, "CUsbInterruptPipe::write, %p %d", data, length);
  CUsbRequest* request = takeRequest();
  if (request == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  request->setCallback(callback, context);
  NTSTATUS status = request->setupWrite(data, length);
  if (!NT_SUCCESS(status)) {
    releaseRequest(request);
    return status;
  }
  if (holdUntilRestarted(request)) {
    return STATUS_PENDING;
  }
  return submitRequest(request);
}

NTSTATUS CUsbInterruptPipe::resetPipe()
{
  if (isInEndpoint()) {
    return CUsbPipe::resetPipe();
  }
  // Through the lower device rather than with a request of the pool: all of them may be writes kept for the
  // end of this restart.
  usbTrace(USB_TRACE_PIPE_START, "resetPipe() <%s>", getName());
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! bad IRQL for reset pipe");
    return STATUS_ACCESS_DENIED;
  }
  cancelTimer();
  __atomic_store_n(&m_errors, 0, __ATOMIC_RELEASE);
  NTSTATUS status = m_owner->usbLowerDevice()->resetPipe(pipeHandle());
  endRestart(status);
  return status;
}

void CUsbInterruptPipe::onTimer()
{
  InterlockedExchange(&m_timerRunning, 0);
  usbTrace(USB_TRACE_FLOW, "timer for <%s> elapsed", getName());
  // A failed IN pipe stays in psError until it is started again.
  if (!isInEndpoint() && state() != psStopPending) {
    queueRestartWork();
  }
}
