// A list item that describes one I/O buffer: its capacity, and where and how many valid bytes it holds.
#pragma once

#include "CDoubleList.h"

class CDataNode : public CDoubleListNode {
public:
  // A node over a buffer of its own of this size, freed with the node.
  explicit CDataNode(ULONG bufferSize);
  // A node over a buffer that someone else owns.
  CDataNode(UCHAR* buffer, ULONG bufferSize);
  ~CDataNode();
  CDataNode(const CDataNode&) = delete;
  CDataNode& operator=(const CDataNode&) = delete;

  // The whole buffer becomes the valid area again.
  virtual void reset();

  UCHAR* data;
  ULONG size;
  UCHAR* current;
  ULONG length;
  ULONG owned;
};
