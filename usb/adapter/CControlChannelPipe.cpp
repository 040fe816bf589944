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

ULONG CControlChannelPipe::fragmentStream(CUsbRequest* request)
{
  auto* fragment = static_cast<const UCHAR*>(request->Urb()->UrbBulkOrInterruptTransfer.TransferBuffer);
  return fragment != nullptr && request->RequestedLength() != 0 ? (fragment[0] & 0x1F) : 0;
}

void CControlChannelPipe::signalFragmentEnd(ULONG stream, NTSTATUS status, ULONG length)
{
  if (status == STATUS_SUCCESS) {
    signalPipe(PIPE_EVENT_FRAGMENT_SENT, nullptr, length, stream);
  } else {
    signalPipe(PIPE_EVENT_FRAGMENT_FAILED, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(status)), 0, stream);
  }
}

void CControlChannelPipe::onRequestCompleted(CUsbRequest* request, ULONG flags)
{
  if (m_in) {
    CUsbPipe::onRequestCompleted(request, flags);
    return;
  }
  // Taken before the pipe gives the request back: another write may reuse it at once.
  ULONG stream = fragmentStream(request);
  ULONG length = request->TransferredLength();
  NTSTATUS status = isStopping() ? STATUS_DELETE_PENDING : request->IrpStatus();
  CUsbPipe::onRequestCompleted(request, flags);
  signalFragmentEnd(stream, status, length);
}

void CControlChannelPipe::failHeldTransfer(CUsbRequest* request, NTSTATUS status)
{
  ULONG stream = fragmentStream(request);
  releaseRequest(request);
  signalFragmentEnd(stream, status, 0);
}
