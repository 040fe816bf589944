#include "CDataNode.h"

#include <new>

CDataNode::CDataNode(ULONG bufferSize)
    : data(new (std::nothrow) UCHAR[bufferSize]), size(data != nullptr ? bufferSize : 0), current(data), length(size),
      owned(data != nullptr ? 1 : 0)
{
}

CDataNode::CDataNode(UCHAR* buffer, ULONG bufferSize)
    : data(buffer), size(bufferSize), current(buffer), length(bufferSize), owned(0)
{
}

CDataNode::~CDataNode()
{
  if (owned) {
    delete[] data;
  }
}

void CDataNode::reset()
{
  current = data;
  length = size;
}
