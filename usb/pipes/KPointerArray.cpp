#include "KPointerArray.h"

#include "KMemory.h"

KPointerArray::KPointerArray()
    : m_capacity(0), m_growthStep(0), m_poolType(NonPagedPool), m_highest(-1), m_items(nullptr),
      m_lastStatus(STATUS_SUCCESS)
{
}

KPointerArray::~KPointerArray()
{
  Free();
}

void KPointerArray::Create(ULONG growthStep, POOL_TYPE poolType)
{
  Free();
  m_growthStep = growthStep != 0 ? growthStep : 1;
  m_poolType = poolType;
}

void KPointerArray::Free()
{
  if (m_items != nullptr) {
    ExFreePoolWithTag(m_items, poolTag);
  }
  m_items = nullptr;
  m_capacity = 0;
  m_highest = -1;
}

NTSTATUS KPointerArray::grow(ULONG index)
{
  ULONG capacity = (index / m_growthStep + 1) * m_growthStep;
  auto* items = static_cast<PVOID*>(ExAllocatePoolWithTag(m_poolType, capacity * sizeof(PVOID), poolTag));
  if (items == nullptr) {
    m_lastStatus = STATUS_INSUFFICIENT_RESOURCES;
    return m_lastStatus;
  }
  RtlZeroMemory(items, capacity * sizeof(PVOID));
  if (m_items != nullptr) {
    RtlCopyMemory(items, m_items, m_capacity * sizeof(PVOID));
    ExFreePoolWithTag(m_items, poolTag);
  }
  m_items = items;
  m_capacity = capacity;
  m_lastStatus = STATUS_SUCCESS;
  return m_lastStatus;
}

NTSTATUS KPointerArray::Append(PVOID item)
{
  if (!IsCreated()) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG index = Count();
  if (index >= m_capacity) {
    NTSTATUS status = grow(index);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  m_items[index] = item;
  m_highest = static_cast<LONG>(index);
  return STATUS_SUCCESS;
}

bool KPointerArray::Contains(PVOID item) const
{
  for (ULONG i = 0; i < Count(); ++i) {
    if (m_items[i] == item) {
      return true;
    }
  }
  return false;
}
