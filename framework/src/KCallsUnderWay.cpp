/*
 * Keeps a list of the calls under way in an object, so that its owner can wait for those of other
 * threads before it goes away. A call links its entry on the way in and unlinks it on the way out,
 * which wakes the waiters to count again. The lock given to the constructor guards both lists, and
 * callers must hold it around these methods.
 */
#include "KCallsUnderWay.h"

#include "KDebugTrace.h"

namespace {

// Takes a record out of a singly linked list it is in.
template <typename Record>
void unlink(Record** head, Record* record)
{
  Record** link = head;
  while (*link != record) {
    link = &(*link)->next;
  }
  *link = record->next;
}

} // namespace

KCallsUnderWay::KCallsUnderWay(KSpinLockObject& lock) : m_lock(lock), m_entries(nullptr), m_waiters(nullptr) {}

void KCallsUnderWay::enter(Entry* entry)
{
  enterQueued(entry);
  entry->thread = KeGetCurrentThread();
}

// A null thread equals no running thread, so such an entry counts as somebody else's for whoever
// asks.
void KCallsUnderWay::enterQueued(Entry* entry)
{
  entry->thread = nullptr;
  entry->next = m_entries;
  entry->calls = this;
  m_entries = entry;
}

void KCallsUnderWay::leave(Entry* entry)
{
  KCallsUnderWay* calls = entry->calls;
  if (calls == nullptr) {
    return;
  }
  unlink(&calls->m_entries, entry);
  entry->calls = nullptr;
  // Under the lock, which a waiter takes before it looks again and before its event goes with its stack.
  for (Waiter* waiter = calls->m_waiters; waiter != nullptr; waiter = waiter->next) {
    KeSetEvent(&waiter->left, IO_NO_INCREMENT, FALSE);
  }
}

bool KCallsUnderWay::currentThreadInside() const
{
  PKTHREAD self = KeGetCurrentThread();
  for (const Entry* entry = m_entries; entry != nullptr; entry = entry->next) {
    if (entry->thread == self) {
      return true;
    }
  }
  return false;
}

ULONG KCallsUnderWay::othersInside() const
{
  PKTHREAD self = KeGetCurrentThread();
  ULONG others = 0;
  for (const Entry* entry = m_entries; entry != nullptr; entry = entry->next) {
    others += entry->thread != self ? 1 : 0;
  }
  return others;
}

ULONG KCallsUnderWay::waitForOthers(LONGLONG bound, ULONG traceMask, const char* waitTrace, const void* holder)
{
  ULONG others;
  while ((others = othersInside()) != 0) {
    Waiter waiter;
    KeInitializeEvent(&waiter.left, SynchronizationEvent, FALSE);
    // Linked before the lock is dropped: a leave() that comes before the wait begins still sets
    // the event, and the wait returns at once.
    waiter.next = m_waiters;
    m_waiters = &waiter;
    m_lock.Unlock();
    if (*pCommonMask & traceMask) {
      dbPrint(traceMask, waitTrace, holder, others);
    }
    LARGE_INTEGER due;
    // A negative time is relative to now. The bound starts afresh in each round, and a bound of 0
    // waits without limit.
    due.QuadPart = -bound;
    NTSTATUS waited = KeWaitForSingleObject(&waiter.left, Executive, KernelMode, FALSE, bound != 0 ? &due : nullptr);
    m_lock.Lock();
    unlink(&m_waiters, &waiter);
    if (waited == STATUS_TIMEOUT) {
      others = othersInside();
      break;
    }
  }
  // Entries still listed, the caller's own among them, are cut loose, so that their later leave()
  // returns early and does not reach into this object.
  for (Entry* entry = m_entries; entry != nullptr; entry = entry->next) {
    entry->calls = nullptr;
  }
  m_entries = nullptr;
  return others;
}
