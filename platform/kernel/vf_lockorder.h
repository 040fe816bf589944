// The verifier's deadlock detection: the order in which each thread takes spin locks, fast mutexes and KMUTEXes,
// kept as a graph over all threads. A thread that takes a lock while holding one that was, somewhere and at some
// time, taken after it, could deadlock against that path; the first such inversion stops the PC.
#pragma once

#include <vector>

#include <nt/ke.h>

enum class VF_LOCK_KIND : UCHAR { SpinLock, FastMutex, Mutex };

struct VF_HELD_LOCK {
  const void* Lock;
  VF_LOCK_KIND Kind;
};

// Before a blocking acquisition: records that every lock the thread holds comes before Lock, and stops on an
// inversion. Caller names the module.
void VfCheckLockOrder(PKTHREAD Thread, const void* Lock, VF_LOCK_KIND Kind, const void* Caller);
// The lock is now held (after VfCheckLockOrder, or after a try that needs no order: it cannot block).
void VfNoteLockHeld(PKTHREAD Thread, const void* Lock, VF_LOCK_KIND Kind);
void VfNoteLockReleased(PKTHREAD Thread, const void* Lock);
bool VfHoldsLock(PKTHREAD Thread, const void* Lock);
// How many locks of a kind the thread holds.
ULONG VfLocksHeld(PKTHREAD Thread, VF_LOCK_KIND Kind);
// After a stop that let the thread go on: it no longer counts as holding locks of that kind.
void VfForgetHeldLocks(PKTHREAD Thread, VF_LOCK_KIND Kind);
// A lock (re)initialised, or the memory of locks freed: whatever was learned of the old locks there goes.
void VfForgetLocks(const void* Base, SIZE_T Size);
