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

void CControlChannelPipe::onWriteCompleted(CUsbRequest* request)
{
  auto* fragment = static_cast<const UCHAR*>(request->Urb()->UrbBulkOrInterruptTransfer.TransferBuffer);
  ULONG stream = fragment != nullptr && request->RequestedLength() != 0 ? (fragment[0] & 0x1F) : 0;
  ULONG length = request->TransferredLength();
  releaseRequest(request);
  signalPipe(PIPE_EVENT_FRAGMENT_SENT, nullptr, length, stream);
}
