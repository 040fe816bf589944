/*
 * Holds one kernel work item, allocated on first demand and freed with the holder.
 */
#include "KWorkItem.h"

KWorkItemHolder::~KWorkItemHolder()
{
  if (m_item != nullptr) {
    IoFreeWorkItem(m_item);
  }
}

bool KWorkItemHolder::Allocate(PDEVICE_OBJECT deviceObject)
{
  if (m_item == nullptr) {
    m_item = IoAllocateWorkItem(deviceObject);
  }
  return m_item != nullptr;
}
