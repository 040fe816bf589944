// A pointer array that grows in steps; the lower device keeps its pipe and interface registrations in two.
#pragma once

#include "wdm.h"

class KPointerArray {
public:
  KPointerArray();
  ~KPointerArray();

  KPointerArray(const KPointerArray&) = delete;
  KPointerArray& operator=(const KPointerArray&) = delete;

  // Empty, growing by growthStep elements.
  void Create(ULONG growthStep, POOL_TYPE poolType);
  bool IsCreated() const { return m_growthStep != 0; }
  // At highest index + 1; STATUS_UNSUCCESSFUL for an array never created, STATUS_INSUFFICIENT_RESOURCES when it
  // cannot grow (the old buffer stays).
  NTSTATUS Append(PVOID item);
  bool Contains(PVOID item) const;
  ULONG Count() const { return static_cast<ULONG>(m_highest + 1); }
  PVOID At(ULONG index) const { return index < Count() ? m_items[index] : nullptr; }
  NTSTATUS LastStatus() const { return m_lastStatus; }
  void Free();

private:
  NTSTATUS grow(ULONG index);

  ULONG m_capacity;
  ULONG m_growthStep;
  POOL_TYPE m_poolType;
  LONG m_highest;
  PVOID* m_items;
  NTSTATUS m_lastStatus;
};
