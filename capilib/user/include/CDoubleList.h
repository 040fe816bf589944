// Intrusive doubly linked lists of the user-mode class library: an item carries its own links, so insertion and
// removal allocate nothing. Each CDoubleList has its own critical section, held only inside its locked operations.
#pragma once

#include <windows.h>

// The base of every list item; an item lies in at most one list at a time.
class CDoubleListNode {
public:
  CDoubleListNode() : next(nullptr), prev(nullptr) {}
  // Called by deleteAll on each item just before the item is deleted.
  virtual void cleanup() {}
  virtual void dump() {}

  CDoubleListNode* next;
  CDoubleListNode* prev;

protected:
  ~CDoubleListNode() = default;
};

// The list core. getHead, getNext and contains take no lock: a walk that must see a consistent list holds the
// lock for its whole length.
class _ctlistcore {
public:
  virtual void lock() = 0;
  virtual void unlock() = 0;

  BOOL _insertTail(CDoubleListNode* item);
  BOOL _insertHead(CDoubleListNode* item);
  BOOL _insertBefore(CDoubleListNode* position, CDoubleListNode* item);
  BOOL _insertAfter(CDoubleListNode* position, CDoubleListNode* item);
  // Not locked: the caller holds the lock. The item must be in this list. With deleteItem the item is destroyed.
  BOOL _remove(CDoubleListNode* item, BOOL deleteItem);
  CDoubleListNode* removeHead();

  CDoubleListNode* getHead() const { return head; }
  CDoubleListNode* getNext(const CDoubleListNode* item) const { return item == nullptr ? nullptr : item->next; }
  BOOL contains(const CDoubleListNode* item) const;
  ULONG getCount() const { return count; }
  CDoubleListNode* getTail() const { return tail; }

protected:
  _ctlistcore() = default;
  ~_ctlistcore() = default;
  // Destroys an item the list removed; the typed list knows its destructor.
  virtual void destroyItem(CDoubleListNode* item) = 0;

  const char* name = nullptr;
  ULONG count = 0;
  CDoubleListNode* head = nullptr;
  CDoubleListNode* tail = nullptr;

private:
  void unlink(CDoubleListNode* item);
};

template <class T>
class CDoubleList : private _ctlistcore {
public:
  CDoubleList() { InitializeCriticalSection(&m_Lock); }
  virtual ~CDoubleList()
  {
    deleteAll();
    DeleteCriticalSection(&m_Lock);
  }
  CDoubleList(const CDoubleList&) = delete;
  CDoubleList& operator=(const CDoubleList&) = delete;

  void lock() override { EnterCriticalSection(&m_Lock); }
  void unlock() override { LeaveCriticalSection(&m_Lock); }

  // Pops the items one by one; each one's cleanup hook runs, then the item is destroyed.
  virtual void deleteAll()
  {
    while (T* item = removeHead()) {
      item->cleanup();
      delete item;
    }
  }
  virtual BOOL insertTail(T* item) { return _insertTail(item); }
  virtual BOOL removeAndDelete(T* item) { return lockedRemove(item, TRUE); }
  virtual T* removeHead() { return static_cast<T*>(_ctlistcore::removeHead()); }
  virtual BOOL remove(T* item) { return lockedRemove(item, FALSE); }
  virtual BOOL insertHead(T* item) { return _insertHead(item); }
  virtual BOOL insertBefore(T* position, T* item) { return _insertBefore(position, item); }
  virtual BOOL insertAfter(T* position, T* item) { return _insertAfter(position, item); }

  T* getHead() const { return static_cast<T*>(_ctlistcore::getHead()); }
  T* getTail() const { return static_cast<T*>(_ctlistcore::getTail()); }
  T* getNext(const T* item) const { return static_cast<T*>(_ctlistcore::getNext(item)); }
  using _ctlistcore::contains;
  using _ctlistcore::getCount;

private:
  void destroyItem(CDoubleListNode* item) override { delete static_cast<T*>(item); }
  BOOL lockedRemove(T* item, BOOL deleteItem)
  {
    lock();
    const BOOL removed = _remove(item, deleteItem);
    unlock();
    return removed;
  }

  CRITICAL_SECTION m_Lock;
};
