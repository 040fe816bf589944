// A buffer node of a transfer channel: one received block, or a read waiting for data, on its way to the device
// worker, which hands it to its channel at PASSIVE_LEVEL.
#pragma once

#include "wdm.h"

class CTransferChannel;

enum VC_NODE_KIND : ULONG {
  vcNodeNone = 0,
  vcNodeReceivedBlock = 8,
  vcNodeReadWaiting = 67,
};

class vcNode {
public:
  vcNode();
  virtual ~vcNode();

  vcNode(const vcNode&) = delete;
  vcNode& operator=(const vcNode&) = delete;

  // Pool memory of size bytes, owned by the node, in place of any it had. False when there is none; the node
  // keeps what it had then.
  bool allocate(ULONG size);
  // Empty again: the block starts at the buffer and holds nothing.
  virtual void reset();

  // First behind the vtable, as the framework's lists expect.
  LIST_ENTRY m_link;
  PUCHAR m_buffer;
  ULONG m_size;
  PUCHAR m_current;
  ULONG m_length;
  UCHAR m_ownsBuffer;
  CTransferChannel* m_owner;
  ULONG m_kind;
};
