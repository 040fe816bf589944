#include "vcNode.h"

#include "KMemory.h"

vcNode::vcNode()
    : m_buffer(nullptr), m_size(0), m_current(nullptr), m_length(0), m_ownsBuffer(0), m_owner(nullptr),
      m_kind(vcNodeNone)
{
  InitializeListHead(&m_link);
}

vcNode::~vcNode()
{
  if (m_ownsBuffer) {
    ExFreePool(m_buffer);
  }
}

bool vcNode::allocate(ULONG size)
{
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, poolTag));
  if (buffer == nullptr) {
    return false;
  }
  if (m_ownsBuffer) {
    ExFreePool(m_buffer);
  }
  m_buffer = buffer;
  m_ownsBuffer = 1;
  m_size = size;
  reset();
  return true;
}

void vcNode::reset()
{
  m_current = m_buffer;
  m_length = 0;
}
