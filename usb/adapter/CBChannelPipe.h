// The B-channel pipes (0x82 IN, 0x02 or 0x03 OUT): fragments of B1 and B2 at most 64 bytes long. The IN pipe hands
// each fragment to its channel; the OUT pipe asks a channel to fill a request and sends it.
#pragma once

#include "CUsbInterruptPipe.h"

constexpr ULONG PIPE_EVENT_BCHANNEL_FRAGMENT = 4;
constexpr ULONG PIPE_EVENT_BCHANNEL_FILL = 9;
constexpr ULONG KV_BCHANNEL_NONE = 0xFFFF;

// What a B-channel pipe needs of the B1 and B2 instances.
class CBChannelPipeClient {
public:
  virtual ~CBChannelPipeClient() = default;
  // Event 4: a received fragment in request; event 9: fill request (its current data and length) for sending,
  // length 0 for nothing.
  virtual void onBChannelPipeEvent(ULONG event, CUsbRequest* request) = 0;
  // The OUT pipe was reset: the transmit state starts afresh.
  virtual void onBChannelPipeReset() = 0;
};

class CBChannelPipe : public CUsbInterruptPipe {
public:
  static constexpr ULONG Requests = 8;

  explicit CBChannelPipe(bool in);

  void setDefaultName() override;
  void setChannels(CBChannelPipeClient* b1, CBChannelPipeClient* b2)
  {
    m_b1 = b1;
    m_b2 = b2;
  }
  // The largest fragment a channel may put in a request: the endpoint's packet size, never beyond the request.
  ULONG maxTransferSize() const;

  NTSTATUS startTransmit(ULONG channel);
  NTSTATUS fillAndSend(ULONG channel, CUsbRequest* request);
  NTSTATUS startWithoutReset();

  void onReadCompleted(CUsbRequest* request) override;
  void onWriteCompleted(CUsbRequest* request) override;
  NTSTATUS resetPipe() override;
  void onTimer() override;

private:
  CBChannelPipeClient* channel(ULONG number) const;

  bool m_in;
  CBChannelPipeClient* m_b1;
  CBChannelPipeClient* m_b2;
};
