// What a CAPI port dispatches received messages to: one connection of the port's application.
#pragma once

#include "CDoubleList.h"

class CCapiMessageHandlerBase : public CDoubleListNode {
public:
  virtual ~CCapiMessageHandlerBase() = default;

  // Nonzero when the message belonged to this connection and was taken.
  virtual USHORT handleMessage(PUCHAR message) = 0;
  // Every message the port receives, once, before any handler is offered it.
  virtual void traceMessage(PUCHAR) {}
  // The port's fallback answers for a call or a clearing no connection took.
  virtual USHORT rejectCall(ULONG) { return 1; }
  virtual void disconnectResponse(ULONG) {}
  virtual const char* stateName() { return ""; }
  virtual ULONG plciValue() { return 0; }
  // The port receives nothing any more: no message about this connection's call will come.
  virtual void receptionEnded() {}
};
