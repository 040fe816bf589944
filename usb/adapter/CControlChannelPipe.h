// The event pipe (0x81) and the control-channel pipes (0x84 IN, 0x05 OUT) of the adapter.
#pragma once

#include "CUsbInterruptPipe.h"

// A fragment of the control channel has been written (its stream from the fragment's header byte).
constexpr ULONG PIPE_EVENT_FRAGMENT_SENT = 52;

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
  void onReadCompleted(CUsbRequest* request) override;
  void onWriteCompleted(CUsbRequest* request) override;

private:
  bool m_in;
};
