// Intrusive doubly linked lists: each element carries its LIST_ENTRY at a fixed offset; the lists never allocate.
#pragma once

#include "wdm.h"

// Offset of the link in elements that begin with their vtable pointer (transfer control blocks, device instances).
constexpr ULONG_PTR listLinkOffset = sizeof(void*);
// Tail.Overlay.ListEntry of an IRP: 168 on x64.
constexpr ULONG_PTR irpListLinkOffset = offsetof(IRP, Tail.Overlay.ListEntry);

// The plain list with an element count; no lock of its own.
class KLinkedList {
public:
  explicit KLinkedList(ULONG_PTR linkOffset);
  KLinkedList(const KLinkedList&) = delete;
  KLinkedList& operator=(const KLinkedList&) = delete;

  PVOID Head() const;
  PVOID Tail() const;
  // The element after the given one; Next(NULL) is Head().
  PVOID Next(PVOID element) const;
  void InsertTail(PVOID element);
  PVOID Remove(PVOID element);
  PVOID RemoveHead();
  ULONG Count() const;
  bool IsEmpty() const;

private:
  PLIST_ENTRY linkOf(PVOID element) const;
  PVOID elementOf(PLIST_ENTRY link) const;

  LIST_ENTRY m_head;
  ULONGLONG m_linkOffset;
  volatile LONG m_count;
};

// The list behind lock and unlock hooks that are empty here: for lists one thread at a time touches, or whose
// owner guards them. A derived list supplies the lock.
class KLockedList {
public:
  explicit KLockedList(ULONG_PTR linkOffset = listLinkOffset);
  virtual ~KLockedList() = default;

  virtual void lock() {}
  virtual void unlock() {}

  void InsertTail(PVOID element);
  PVOID Remove(PVOID element);
  PVOID Head();
  PVOID Next(PVOID element);
  PVOID RemoveHead();
  ULONG Count() const { return m_list.Count(); }
  bool IsEmpty() const { return m_list.IsEmpty(); }

private:
  KLinkedList m_list;
};

// The list with its own spin lock, for lists touched from threads, DPCs and completion routines (up to
// DISPATCH_LEVEL). Each operation is atomic; a walk of Head and Next is not.
class KSpinLockedList {
public:
  explicit KSpinLockedList(ULONG_PTR linkOffset = listLinkOffset);
  KSpinLockedList(const KSpinLockedList&) = delete;
  KSpinLockedList& operator=(const KSpinLockedList&) = delete;

  void spinListInsertTail(PVOID element);
  PVOID spinListRemove(PVOID element);
  PVOID spinListRemoveHead();
  PVOID spinListHead();
  PVOID spinListNext(PVOID element);
  PVOID spinListTail();
  ULONG spinListCount();
  bool spinListIsEmpty();

  void spinListLock();
  void spinListUnlock();
  // The list itself, for a walk that must be atomic as a whole: only between spinListLock and spinListUnlock.
  KLinkedList& lockedList() { return m_list; }

private:
  KLinkedList m_list;
  KSPIN_LOCK m_lock;
  KIRQL m_oldIrql;
};
