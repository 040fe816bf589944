#include "CDoubleList.h"

#include "debugOut.h"

BOOL _ctlistcore::_insertTail(CDoubleListNode* item)
{
  if (item == nullptr) {
    return FALSE;
  }
  lock();
  item->next = nullptr;
  item->prev = tail;
  if (tail != nullptr) {
    tail->next = item;
  } else {
    head = item;
  }
  tail = item;
  count++;
  unlock();
  return TRUE;
}

BOOL _ctlistcore::_insertHead(CDoubleListNode* item)
{
  if (item == nullptr) {
    return FALSE;
  }
  lock();
  item->prev = nullptr;
  item->next = head;
  if (head != nullptr) {
    head->prev = item;
  } else {
    tail = item;
  }
  head = item;
  count++;
  unlock();
  return TRUE;
}

BOOL _ctlistcore::_insertBefore(CDoubleListNode* position, CDoubleListNode* item)
{
  if (position == nullptr || item == nullptr) {
    return FALSE;
  }
  lock();
  if (position == head) {
    // The section is recursive: the insertion runs under the same hold.
    const BOOL inserted = _insertHead(item);
    unlock();
    return inserted;
  }
  item->next = position;
  item->prev = position->prev;
  position->prev->next = item;
  position->prev = item;
  count++;
  unlock();
  return TRUE;
}

BOOL _ctlistcore::_insertAfter(CDoubleListNode* position, CDoubleListNode* item)
{
  if (position == nullptr || item == nullptr) {
    return FALSE;
  }
  lock();
  if (position == tail) {
    // The section is recursive: the insertion runs under the same hold.
    const BOOL inserted = _insertTail(item);
    unlock();
    return inserted;
  }
  item->prev = position;
  item->next = position->next;
  position->next->prev = item;
  position->next = item;
  count++;
  unlock();
  return TRUE;
}

void _ctlistcore::unlink(CDoubleListNode* item)
{
  if (item->prev != nullptr) {
    item->prev->next = item->next;
  } else {
    head = item->next;
  }
  if (item->next != nullptr) {
    item->next->prev = item->prev;
  } else {
    tail = item->prev;
  }
  count--;
}

BOOL _ctlistcore::_remove(CDoubleListNode* item, BOOL deleteItem)
{
  if (item == nullptr) {
    debugOut(DBG_ERROR, "! _ctlistcore::_remove() with item NULL pointer");
    return FALSE;
  }
  if (head == nullptr) {
    return FALSE;
  }
  unlink(item);
  if (deleteItem & 0xFF) {
    destroyItem(item);
  }
  return TRUE;
}

CDoubleListNode* _ctlistcore::removeHead()
{
  lock();
  CDoubleListNode* item = head;
  if (item != nullptr) {
    unlink(item);
  }
  unlock();
  return item;
}

BOOL _ctlistcore::contains(const CDoubleListNode* item) const
{
  for (const CDoubleListNode* walk = head; walk != nullptr; walk = walk->next) {
    if (walk == item) {
      return TRUE;
    }
  }
  return FALSE;
}
