#include "CDoubleList.h"

#include "KDebugTrace.h"

_ctlistcore::_ctlistcore(const char* name) : m_name(name), m_count(0), m_head(nullptr), m_tail(nullptr) {}

bool _ctlistcore::contains(const CDoubleListNode* item) const
{
  for (const CDoubleListNode* node = m_head; node != nullptr; node = node->next) {
    if (node == item) {
      return true;
    }
  }
  return false;
}

void _ctlistcore::linkBefore(CDoubleListNode* position, CDoubleListNode* item)
{
  item->next = position;
  item->prev = position->prev;
  if (position->prev != nullptr) {
    position->prev->next = item;
  } else {
    m_head = item;
  }
  position->prev = item;
  InterlockedIncrement(&m_count);
}

void _ctlistcore::linkAfter(CDoubleListNode* position, CDoubleListNode* item)
{
  item->prev = position;
  item->next = position->next;
  if (position->next != nullptr) {
    position->next->prev = item;
  } else {
    m_tail = item;
  }
  position->next = item;
  InterlockedIncrement(&m_count);
}

bool _ctlistcore::insertAtEnd(CDoubleListNode* item, End end)
{
  if (item == nullptr) {
    dbPrint(dbError, end == End::Tail ? "! _ctlistcore::_insertTail() for NULL pointer"
                                      : "! _ctlistcore::_insertHead() for NULL pointer");
    return false;
  }
  // The membership check runs under the lock: walked without it, two threads inserting the same item would both
  // link it, and the walk could step onto an item another thread is taking out and freeing.
  lock();
  bool present = contains(item);
  if (!present) {
    if (m_head == nullptr) {
      item->next = nullptr;
      item->prev = nullptr;
      m_head = item;
      m_tail = item;
      InterlockedIncrement(&m_count);
    } else if (end == End::Tail) {
      linkAfter(m_tail, item);
    } else {
      linkBefore(m_head, item);
    }
  }
  unlock();
  if (present) {
    dbPrint(dbError, " ! node %p already in queue %p <%s>", item, this, m_name);
    return false;
  }
  return true;
}

// An item already in the list would be linked twice, counted twice and make the list circular.
bool _ctlistcore::linkIfAbsent(CDoubleListNode* position, CDoubleListNode* item,
                               void (_ctlistcore::*link)(CDoubleListNode*, CDoubleListNode*))
{
  lock();
  bool present = contains(item);
  if (!present) {
    (this->*link)(position, item);
  }
  unlock();
  if (present) {
    dbPrint(dbError, " ! node %p already in queue %p <%s>", item, this, m_name);
    return false;
  }
  return true;
}

bool _ctlistcore::_insertTail(CDoubleListNode* item)
{
  return insertAtEnd(item, End::Tail);
}

bool _ctlistcore::_insertHead(CDoubleListNode* item)
{
  return insertAtEnd(item, End::Head);
}

bool _ctlistcore::_insertBefore(CDoubleListNode* position, CDoubleListNode* item)
{
  if (position == nullptr || item == nullptr) {
    dbPrint(dbError, "! _ctlistcore::_insertBefore() for NULL pointer");
    return false;
  }
  return linkIfAbsent(position, item, &_ctlistcore::linkBefore);
}

bool _ctlistcore::_insertAfter(CDoubleListNode* position, CDoubleListNode* item)
{
  if (position == nullptr || item == nullptr) {
    dbPrint(dbError, "! _ctlistcore::_insertAfter() for NULL pointer");
    return false;
  }
  return linkIfAbsent(position, item, &_ctlistcore::linkAfter);
}

bool _ctlistcore::_remove(CDoubleListNode* item, bool freeItem)
{
  if (item == nullptr) {
    dbPrint(dbError, "! _ctlistcore::_remove() with item NULL pointer");
    return false;
  }
  if (count() == 0) {
    dbPrint(dbError, "! _listcore::_remove() lcSize is ZERO, remove %p from queue, head %p", item, m_head);
    dbPrint(dbError, "! tail %p", m_tail);
    return false;
  }
  if (item->prev != nullptr) {
    item->prev->next = item->next;
  }
  if (item->next != nullptr) {
    item->next->prev = item->prev;
  }
  if (item == m_head) {
    m_head = item->next;
  }
  if (item == m_tail) {
    m_tail = item->prev;
  }
  InterlockedDecrement(&m_count);
  if (freeItem) {
    ::operator delete(item);
  }
  return true;
}

CDoubleListNode* _ctlistcore::removeHead()
{
  if (count() == 0) {
    return nullptr;
  }
  lock();
  // Another thread may have taken the last item between the check and the lock.
  CDoubleListNode* head = m_head;
  if (head != nullptr) {
    _remove(head, false);
  }
  unlock();
  return head;
}
