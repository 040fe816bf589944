// The event pipe (0x81) and the control-channel pipes (0x84 IN, 0x05 OUT) of the adapter.
#pragma once

#include "CUsbInterruptPipe.h"

// The end of a control-channel write, given to the writer's callback with the status and the written length.
constexpr ULONG PIPE_EVENT_FRAGMENT_SENT = 52;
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
  // Every write ends in one call of its writer's callback, sent or failed, so that the writer goes on; the
  // callback reaches the writer whatever happened to its stream meanwhile.
  void onRequestCompleted(CUsbRequest* request, ULONG flags) override;
  void onReadCompleted(CUsbRequest* request) override;
  // The request goes back to the pool; onRequestCompleted tells the writer.
  void onWriteCompleted(CUsbRequest* request) override { releaseRequest(request); }

protected:
  void failHeldTransfer(CUsbRequest* request, NTSTATUS status) override;

private:
  static void endFragment(PUSB_REQUEST_CALLBACK callback, PVOID context, NTSTATUS status, ULONG length);

  bool m_in;
};
