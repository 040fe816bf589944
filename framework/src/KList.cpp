/*
 * Keeps doubly linked lists whose links lie inside the elements, so inserting allocates nothing
 * and cannot fail. KLinkedList does the pointer work and turns the list head into null, which is
 * how walks end. KLockedList and KSpinLockedList wrap one such list and hold their lock for a
 * single operation at a time. A pointer they return is therefore not protected afterwards; the
 * caller must keep the element alive and listed while it walks.
 */
#include "KList.h"

#include "KTraceKernel.h"

KLinkedList::KLinkedList(ULONG_PTR linkOffset) : m_linkOffset(linkOffset), m_count(0)
{
  InitializeListHead(&m_head);
}

// The offset is that of the LIST_ENTRY in the element: with offset 0x18, element 0x1000 has its
// link at 0x1018, and elementOf subtracts the same 0x18.
PLIST_ENTRY KLinkedList::linkOf(PVOID element) const
{
  return reinterpret_cast<PLIST_ENTRY>(static_cast<PUCHAR>(element) + m_linkOffset);
}

PVOID KLinkedList::elementOf(PLIST_ENTRY link) const
{
  // In an empty list the head's links point at the head itself, so Head and Tail give null through
  // this test too.
  if (link == &m_head) {
    return nullptr;
  }
  return reinterpret_cast<PUCHAR>(link) - m_linkOffset;
}

PVOID KLinkedList::Head() const
{
  return elementOf(m_head.Flink);
}

PVOID KLinkedList::Tail() const
{
  return elementOf(m_head.Blink);
}

PVOID KLinkedList::Next(PVOID element) const
{
  // Null starts a walk, so a loop must stop at the null that follows the last element or it begins
  // again.
  if (element == nullptr) {
    return Head();
  }
  return elementOf(linkOf(element)->Flink);
}

void KLinkedList::InsertTail(PVOID element)
{
  InsertTailList(&m_head, linkOf(element));
  InterlockedIncrement(&m_count);
}

PVOID KLinkedList::Remove(PVOID element)
{
  if (element == nullptr) {
    return nullptr;
  }
  // Membership is not checked: the element must be linked in this very list, or the links and the
  // count go wrong.
  RemoveEntryList(linkOf(element));
  InterlockedDecrement(&m_count);
  return element;
}

PVOID KLinkedList::RemoveHead()
{
  if (IsListEmpty(&m_head)) {
    return nullptr;
  }
  PVOID element = elementOf(RemoveHeadList(&m_head));
  InterlockedDecrement(&m_count);
  return element;
}

ULONG KLinkedList::Count() const
{
  return IsEmpty() ? 0 : static_cast<ULONG>(m_count);
}

bool KLinkedList::IsEmpty() const
{
  return IsListEmpty(&m_head) != FALSE;
}

KLockedList::KLockedList(ULONG_PTR linkOffset) : m_list(linkOffset) {}

void KLockedList::InsertTail(PVOID element)
{
  lock();
  m_list.InsertTail(element);
  unlock();
}

PVOID KLockedList::Remove(PVOID element)
{
  lock();
  PVOID removed = m_list.Remove(element);
  unlock();
  return removed;
}

PVOID KLockedList::Head()
{
  lock();
  PVOID head = m_list.Head();
  unlock();
  return head;
}

PVOID KLockedList::Next(PVOID element)
{
  lock();
  PVOID next = m_list.Next(element);
  unlock();
  return next;
}

PVOID KLockedList::RemoveHead()
{
  lock();
  PVOID head = m_list.RemoveHead();
  unlock();
  return head;
}

KSpinLockedList::KSpinLockedList(ULONG_PTR linkOffset) : m_list(linkOffset), m_lock(0), m_oldIrql(PASSIVE_LEVEL)
{
  KeInitializeSpinLock(&m_lock);
}

// Above DISPATCH_LEVEL no spin lock may be taken; no caller goes there, and then the list is not locked.
void KSpinLockedList::spinListLock()
{
  if (getCurrentIrql() <= DISPATCH_LEVEL) {
    // The old IRQL goes through a local and is stored only once the lock is held; a processor
    // still spinning would otherwise overwrite the value that the holder needs for its release.
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_lock);
    m_oldIrql = oldIrql;
  }
}

void KSpinLockedList::spinListUnlock()
{
  if (getCurrentIrql() <= DISPATCH_LEVEL) {
    KeReleaseSpinLock(&m_lock, m_oldIrql);
  }
}

void KSpinLockedList::spinListInsertTail(PVOID element)
{
  spinListLock();
  m_list.InsertTail(element);
  spinListUnlock();
}

PVOID KSpinLockedList::spinListRemove(PVOID element)
{
  spinListLock();
  PVOID removed = m_list.Remove(element);
  spinListUnlock();
  return removed;
}

PVOID KSpinLockedList::spinListRemoveHead()
{
  spinListLock();
  PVOID head = m_list.RemoveHead();
  spinListUnlock();
  return head;
}

PVOID KSpinLockedList::spinListHead()
{
  spinListLock();
  PVOID head = m_list.Head();
  spinListUnlock();
  return head;
}

PVOID KSpinLockedList::spinListNext(PVOID element)
{
  spinListLock();
  PVOID next = m_list.Next(element);
  spinListUnlock();
  return next;
}

PVOID KSpinLockedList::spinListTail()
{
  spinListLock();
  PVOID tail = m_list.Tail();
  spinListUnlock();
  return tail;
}

ULONG KSpinLockedList::spinListCount()
{
  spinListLock();
  ULONG count = m_list.Count();
  spinListUnlock();
  return count;
}

bool KSpinLockedList::spinListIsEmpty()
{
  spinListLock();
  bool empty = m_list.IsEmpty();
  spinListUnlock();
  return empty;
}
