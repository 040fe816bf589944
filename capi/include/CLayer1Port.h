// The road of a transfer control block's layer-1 requests to kvusb: kvcapi's layer-1 interface implements it.
#pragma once

#include "wdm.h"

class CTransferControlBlock;

class CLayer1Port {
public:
  // Sends the block's IRP to the open adapter; the routine runs at completion with the block as its context.
  virtual NTSTATUS sendRequest(CTransferControlBlock* block, ULONG ioControlCode, PIO_COMPLETION_ROUTINE routine) = 0;
  // The same, but the completion only queues the block to the manager's worker, which then calls
  // CTransferControlBlock::onL1Completed.
  virtual NTSTATUS sendToManager(CTransferControlBlock* block, ULONG ioControlCode) = 0;
  // Told around every IRP a block sends: just before it goes to kvusb, and once its completion routine has run to its
  // end, so that the port's owner can stay until kvusb has given back all it was sent.
  virtual void onRequestSent() {}
  virtual void onRequestReturned() {}

protected:
  ~CLayer1Port() = default;
};
