// The calls under way in an object (dispatches in a device, arrivals in a PnP watch), each recorded on its own
// thread's stack, so that whoever ends the object waits for the calls of other threads, and leaves out those of
// its own thread, which return through it. A spin lock of the holder's guards the records: it is held around
// every call here, and released only while the wait waits.
#pragma once

#include "KObjects.h"
#include "wdm.h"

class KCallsUnderWay {
public:
  struct Entry {
    PKTHREAD thread = nullptr; // NULL while the call waits for a thread (a queued work item)
    Entry* next = nullptr;
    KCallsUnderWay* calls = nullptr; // where the entry is in; NULL once it left or the wait gave it up
  };

  explicit KCallsUnderWay(KSpinLockObject& lock);

  KCallsUnderWay(const KCallsUnderWay&) = delete;
  KCallsUnderWay& operator=(const KCallsUnderWay&) = delete;

  // A call of the current thread.
  void enter(Entry* entry);
  // A call that will run on a thread not known yet; it counts as another thread's.
  void enterQueued(Entry* entry);
  // No effect on an entry the wait gave up: the holder may be gone.
  static void leave(Entry* entry);
  static bool isInside(const Entry* entry) { return entry->calls != nullptr; }
  bool currentThreadInside() const;

  // Waits at PASSIVE_LEVEL, the lock released meanwhile, until no call of another thread is inside; each leave
  // starts the bound (100 ns units, 0 waits without limit) anew. Before each wait it traces waitTrace with the
  // holder and the number of those calls, under traceMask. Then gives up every entry still inside, so that none
  // touches the holder when it leaves, and answers how many of other threads were (0 unless the bound ran out).
  ULONG waitForOthers(LONGLONG bound, ULONG traceMask, const char* waitTrace, const void* holder);

private:
  // One waiting thread, on its stack: every leave signals each of them.
  struct Waiter {
    KEVENT left;
    Waiter* next;
  };

  ULONG othersInside() const;

  KSpinLockObject& m_lock;
  Entry* m_entries;
  Waiter* m_waiters;
};
