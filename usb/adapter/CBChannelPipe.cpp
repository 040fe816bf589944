#include "CBChannelPipe.h"

#include "KvAdapterProtocol.h"
#include "KvUsbTrace.h"

CBChannelPipe::CBChannelPipe(bool in) : m_in(in), m_b1(nullptr), m_b2(nullptr)
{
  CBChannelPipe::setDefaultName();
}

void CBChannelPipe::setDefaultName()
{
  setName(m_in ? "B-Channel IN" : "B-Channel OUT");
}

ULONG CBChannelPipe::maxTransferSize() const
{
  ULONG size = maximumPacketSize() & 0x7FF;
  return size == 0 || size > KV_BCHANNEL_FRAGMENT_SIZE ? KV_BCHANNEL_FRAGMENT_SIZE : size;
}

CBChannelPipeClient* CBChannelPipe::channel(ULONG number) const
{
  return number == 1 ? m_b1 : number == 2 ? m_b2 : nullptr;
}

void CBChannelPipe::onReadCompleted(CUsbRequest* request)
{
  commonTrace(KV_TRACE_BPIPE, "CBChannelPipe::onReadCompleted %p", request);
  ULONG number = request->TransferredLength() != 0 ? (request->TransferBuffer()[0] & 0x1F) : 0;
  CBChannelPipeClient* client = channel(number);
  if (client != nullptr) {
    request->setCurrentLength(request->TransferredLength());
    client->onBChannelPipeEvent(PIPE_EVENT_BCHANNEL_FRAGMENT, request);
  } else {
    usbError("! CBChannelPipe::onReadCompleted vc #%d unknown, request %p", number, request);
  }
  startRead(request);
  commonTrace(KV_TRACE_BPIPE, "CBChannelPipe::onReadCompleted exit");
}

NTSTATUS CBChannelPipe::startTransmit(ULONG number)
{
  CUsbRequest* request = takeRequest();
  if (request == nullptr) {
    usbError("! cannot start tx, no usbRequest node");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (state() != psRunning) {
    changeState(state(), psPending);
  }
  return fillAndSend(number, request);
}

NTSTATUS CBChannelPipe::fillAndSend(ULONG number, CUsbRequest* request)
{
  CBChannelPipeClient* client = channel(number);
  if (client == nullptr) {
    if (number != KV_BCHANNEL_NONE) {
      usbError("! onWriteCompleted(), unexpected B-channel %d", number);
    }
    releaseRequest(request);
    return STATUS_SUCCESS;
  }
  request->resetCurrent();
  request->setCurrentLength(0);
  client->onBChannelPipeEvent(PIPE_EVENT_BCHANNEL_FILL, request);
  ULONG length = request->CurrentLength();
  // A channel that claims more than the request holds must not send what lies behind it.
  if (length == 0 || length > request->BufferSize() || length > maxTransferSize()) {
    if (length != 0) {
      usbError("! B-channel %d fragment of %d bytes refused", number, length);
    }
    releaseRequest(request);
    return STATUS_SUCCESS;
  }
  PUCHAR data = request->TransferBuffer();
  data[0] = static_cast<UCHAR>(data[0] | number);
  commonTrace(KV_TRACE_BPIPE, "#%d TX %p len %d", number, request, length);
  if ((commonMask & KV_TRACE_BCH_TX_DUMP) != 0) {
    dbDumpTitled(number == 1 ? "TX BCH 1" : "TX BCH 2", data, length);
  }
  NTSTATUS status = request->setupWrite(data, length);
  if (!NT_SUCCESS(status)) {
    releaseRequest(request);
    return status;
  }
  return submitRequest(request);
}

void CBChannelPipe::onWriteCompleted(CUsbRequest* request)
{
  commonTrace(KV_TRACE_BPIPE, "CBChannelPipe::onWriteCompleted %p", request);
  releaseRequest(request);
}

NTSTATUS CBChannelPipe::startWithoutReset()
{
  return startPipe(false);
}

NTSTATUS CBChannelPipe::resetPipe()
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! bad IRQL for reset pipe");
    return STATUS_ACCESS_DENIED;
  }
  if (m_in) {
    return CUsbInterruptPipe::resetPipe();
  }
  cancelTimer();
  usbTrace(USB_TRACE_PIPE_START, "reset pipe ...");
  // The pipe stays in psError until its endpoint is reset: the receive side transmits on any other state, and a
  // fragment sent before the reset meets the halted endpoint, so that the pipe restarts again and again. A reset
  // that failed leaves it psPending all the same: the next fragment's error restarts it.
  NTSTATUS status = CUsbInterruptPipe::resetPipe();
  changeState(psError, psPending);
  if (m_b1 != nullptr) {
    m_b1->onBChannelPipeReset();
  }
  if (m_b2 != nullptr) {
    m_b2->onBChannelPipeReset();
  }
  return status;
}

void CBChannelPipe::onTimer()
{
  CUsbInterruptPipe::onTimer();
}
