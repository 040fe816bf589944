// The event pipe (0x81) and the control-channel pipes (0x84 IN, 0x05 OUT) of the adapter.
#pragma once

#include "CUsbInterruptPipe.h"

// A fragment of the control channel has been written (its stream from the fragment's header byte).
constexpr ULONG PIPE_EVENT_FRAGMENT_SENT = 52;
// A fragment of the control channel failed or was given back by a stop; the buffer argument carries the status.
constexpr ULONG PIPE_EVENT_FRAGMENT_FAILED = 53;

class CEventPipe : public CUsbInterruptPipe {
public:
  static constexpr ULONG Requests = 6;

  CEventPipe() { CEventPipe::setDefaultName(); }
  void setDefaultName() override { setName("event pipe"); }
};

class CControlChannelPipe : public CUsbInterruptPipe {
public:
  static constexpr ULONG Requests = 4;

  explicit CControlChannelPipe(bool in);
  void setDefaultName() override;
  // Every write ends in one event to its stream, sent or failed, so that the channel waiting for it goes on.
  void onRequestCompleted(CUsbRequest* request, ULONG flags) override;
  void onReadCompleted(CUsbRequest* request) override;
  // The request goes back to the pool; onRequestCompleted tells the stream.
  void onWriteCompleted(CUsbRequest* request) override { releaseRequest(request); }

protected:
  void failHeldTransfer(CUsbRequest* request, NTSTATUS status) override;

private:
  // The stream of the fragment a write request carries.
  static ULONG fragmentStream(CUsbRequest* request);
  void signalFragmentEnd(ULONG stream, NTSTATUS status, ULONG length);

  bool m_in;
};
