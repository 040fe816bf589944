#include "CControlChannelPipe.h"

#include "KvUsbTrace.h"

CControlChannelPipe::CControlChannelPipe(bool in) : m_in(in)
{
  CControlChannelPipe::setDefaultName();
}

void CControlChannelPipe::setDefaultName()
{
  setName(m_in ? "Control channel IN" : "Control channel OUT");
}

void CControlChannelPipe::onReadCompleted(CUsbRequest* request)
{
  ULONG length = request->TransferredLength();
  if (length == 0) {
    // No header byte, so no stream to give it to.
    usbError("! <%s> empty transfer ignored", getName());
  } else {
    signalPipe(PIPE_EVENT_READ_COMPLETED, request->TransferBuffer(), length, request->TransferBuffer()[0] & 0x1F);
  }
  startRead(request);
}

void CControlChannelPipe::onRequestCompleted(CUsbRequest* request, ULONG flags)
{
  if (m_in) {
    CUsbPipe::onRequestCompleted(request, flags);
    return;
  }
  // Taken before the pipe gives the request back: another write may reuse it at once.
  PUSB_REQUEST_CALLBACK callback = request->callback();
  PVOID context = request->callbackContext();
  ULONG length = request->TransferredLength();
  NTSTATUS status = isStopping() ? STATUS_DELETE_PENDING : request->IrpStatus();
  CUsbPipe::onRequestCompleted(request, flags);
  endFragment(callback, context, status, length);
}

void CControlChannelPipe::failHeldTransfer(CUsbRequest* request, NTSTATUS status)
{
  PUSB_REQUEST_CALLBACK callback = request->callback();
  PVOID context = request->callbackContext();
  releaseRequest(request);
  endFragment(callback, context, status, 0);
}

void CControlChannelPipe::endFragment(PUSB_REQUEST_CALLBACK callback, PVOID context, NTSTATUS status, ULONG length)
{
  if (callback != nullptr) {
    callback(context, status == STATUS_SUCCESS ? PIPE_EVENT_FRAGMENT_SENT : PIPE_EVENT_FRAGMENT_FAILED, status,
             status == STATUS_SUCCESS ? length : 0, 0);
  }
}
