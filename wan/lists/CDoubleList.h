// kvmpa's collections: an intrusive doubly linked list whose items carry their own links, each list guarded by
// its own spin lock so that NDIS handlers, call-manager handlers and CAPI completions may use it at the same time,
// up to DISPATCH_LEVEL.
#pragma once

#include "wdm.h"

// Base of every list item. An item lies in at most one list at a time.
class CDoubleListNode {
public:
  CDoubleListNode() : next(nullptr), prev(nullptr) {}

  // Called by deleteAll on each item after it is taken out and before it is deleted.
  virtual void cleanup() {}
  virtual void dump() {}

  CDoubleListNode* next;
  CDoubleListNode* prev;
};

// The list core. lock and unlock are hooks a derived list fills.
class _ctlistcore {
public:
  explicit _ctlistcore(const char* name = nullptr);
  _ctlistcore(const _ctlistcore&) = delete;
  _ctlistcore& operator=(const _ctlistcore&) = delete;

  virtual void lock() {}
  virtual void unlock() {}

  // Locked. False for a null item or one that is in this list already.
  bool _insertTail(CDoubleListNode* item);
  bool _insertHead(CDoubleListNode* item);
  // Locked. False when either pointer is null or the item is in this list already; position must be in this
  // list. Before the head and after the tail make the item the new head or tail.
  bool _insertBefore(CDoubleListNode* position, CDoubleListNode* item);
  bool _insertAfter(CDoubleListNode* position, CDoubleListNode* item);
  // The caller holds the lock. item must be in this list. With freeItem the item's memory is released without
  // running a destructor. The item's own links keep their values.
  bool _remove(CDoubleListNode* item, bool freeItem);
  // Locked; null when the list is empty.
  CDoubleListNode* removeHead();

  // Not locked.
  CDoubleListNode* getHead() const { return m_head; }
  CDoubleListNode* getNext(const CDoubleListNode* item) const { return item == nullptr ? nullptr : item->next; }
  bool contains(const CDoubleListNode* item) const;
  // May be read without the lock, from any thread.
  ULONG count() const { return static_cast<ULONG>(InterlockedCompareExchange(&m_count, 0, 0)); }
  const char* name() const { return m_name; }

private:
  enum class End { Head, Tail };
  bool insertAtEnd(CDoubleListNode* item, End end);
  void linkBefore(CDoubleListNode* position, CDoubleListNode* item);
  void linkAfter(CDoubleListNode* position, CDoubleListNode* item);
  bool linkIfAbsent(CDoubleListNode* position, CDoubleListNode* item,
                    void (_ctlistcore::*link)(CDoubleListNode*, CDoubleListNode*));

  const char* m_name;
  // Changed under the lock; read without it by count.
  mutable volatile LONG m_count;
  CDoubleListNode* m_head;
  CDoubleListNode* m_tail;
};

// A list of items of type T (derived from CDoubleListNode) behind its own spin lock. The locked operations may be
// called at any IRQL up to DISPATCH_LEVEL. An item's cleanup and destructor run outside the lock.
template <class T>
class CDoubleList : private _ctlistcore {
public:
  explicit CDoubleList(const char* name = nullptr) : _ctlistcore(name), m_lockIrql(PASSIVE_LEVEL)
  {
    KeInitializeSpinLock(&m_spinLock);
  }
  virtual ~CDoubleList() { deleteAll(); }

  void lock() override { m_lockIrql = KeAcquireSpinLockRaiseToDpc(&m_spinLock); }
  void unlock() override { KeReleaseSpinLock(&m_spinLock, m_lockIrql); }

  // Takes out every item, calls its cleanup and destroys it with T's destructor.
  virtual void deleteAll()
  {
    while (T* item = removeHead()) {
      item->cleanup();
      item->~T();
      ::operator delete(item);
    }
  }
  virtual bool insertTail(T* item) { return _insertTail(item); }
  // Frees the item without running its destructor.
  virtual bool removeAndDelete(T* item) { return lockedRemove(item, true); }
  virtual T* removeHead() { return static_cast<T*>(_ctlistcore::removeHead()); }
  virtual bool remove(T* item) { return lockedRemove(item, false); }
  virtual bool insertHead(T* item) { return _insertHead(item); }
  virtual bool insertBefore(T* position, T* item) { return _insertBefore(position, item); }
  virtual bool insertAfter(T* position, T* item) { return _insertAfter(position, item); }

  T* getHead() const { return static_cast<T*>(_ctlistcore::getHead()); }
  // Locked: the step itself is atomic, a walk made of steps is not.
  T* getNext(const T* item)
  {
    lock();
    T* following = static_cast<T*>(_ctlistcore::getNext(item));
    unlock();
    return following;
  }
  bool contains(const T* item) const { return item != nullptr && _ctlistcore::contains(item); }
  using _ctlistcore::count;
  using _ctlistcore::name;

private:
  bool lockedRemove(T* item, bool freeItem)
  {
    lock();
    bool removed = _remove(item, freeItem);
    unlock();
    return removed;
  }

  KSPIN_LOCK m_spinLock;
  KIRQL m_lockIrql;
};
