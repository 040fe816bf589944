/*
 * Wraps kernel timers in two forms: KSystemTimer only signals its timer object, while KDpcTimer
 * also runs a caller's routine through a DPC. The LONGLONG overloads convert and forward to the
 * LARGE_INTEGER ones. Due times are in 100 ns units, negative meaning relative, so -10000000 is
 * one second from now; periods are in milliseconds.
 */
#include "KTimer.h"

#include "KTraceKernel.h"

namespace {

LARGE_INTEGER largeOf(LONGLONG value)
{
  LARGE_INTEGER large;
  large.QuadPart = value;
  return large;
}

} // namespace

KSystemTimer::KSystemTimer() : m_holder(&m_timer)
{
  KeInitializeTimer(&m_timer);
}

KSystemTimer::~KSystemTimer()
{
  // Also after an explicit Cancel: the timer may have been set again since.
  KeCancelTimer(&m_timer);
  m_holder.Release();
}

BOOLEAN KSystemTimer::setOneShot(LARGE_INTEGER dueTime)
{
  return KeSetTimer(&m_timer, dueTime, nullptr);
}

BOOLEAN KSystemTimer::setOneShot(LONGLONG dueTime)
{
  return setOneShot(largeOf(dueTime));
}

BOOLEAN KSystemTimer::setPeriodic(LARGE_INTEGER dueTime, LONG periodMs)
{
  return KeSetTimerEx(&m_timer, dueTime, periodMs, nullptr);
}

BOOLEAN KSystemTimer::setPeriodic(LONGLONG dueTime, LONG periodMs)
{
  return setPeriodic(largeOf(dueTime), periodMs);
}

BOOLEAN KSystemTimer::Cancel()
{
  // TRUE when the timer was still pending, FALSE when it had expired or was never set.
  BOOLEAN wasSet = KeCancelTimer(&m_timer);
  m_holder.Release();
  return wasSet;
}

KDpcTimer::KDpcTimer() : m_routine(nullptr), m_context(nullptr)
{
  // The DPC keeps this address as its context, so the object must stay where it is.
  KeInitializeDpc(&m_dpc, expired, this);
}

KDpcTimer::~KDpcTimer()
{
  // An expiry just before the destruction may have queued the DPC already: take it off the queue, and wait for
  // one that is running when the caller may wait.
  KeCancelTimer(&m_timer);
  KeRemoveQueueDpc(&m_dpc);
  // Waiting for DPCs is allowed only at PASSIVE_LEVEL.
  if (getCurrentIrql() == PASSIVE_LEVEL) {
    KeFlushQueuedDpcs();
  }
}

VOID NTAPI KDpcTimer::expired(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
  KDpcTimer* timer = static_cast<KDpcTimer*>(context);
  PKDEFERRED_ROUTINE routine = __atomic_load_n(&timer->m_routine, __ATOMIC_ACQUIRE);
  if (routine != nullptr) {
    routine(dpc, __atomic_load_n(&timer->m_context, __ATOMIC_ACQUIRE), argument1, argument2);
  }
}

// The context is stored before the routine: expired loads the routine first, so when it sees the
// new routine it also sees the context that belongs to it.
void KDpcTimer::arm(PKDEFERRED_ROUTINE routine, PVOID context)
{
  __atomic_store_n(&m_context, context, __ATOMIC_RELEASE);
  __atomic_store_n(&m_routine, routine, __ATOMIC_RELEASE);
}

BOOLEAN KDpcTimer::setOneShot(LARGE_INTEGER dueTime, PKDEFERRED_ROUTINE routine, PVOID context)
{
  arm(routine, context);
  return KeSetTimer(&m_timer, dueTime, &m_dpc);
}

BOOLEAN KDpcTimer::setOneShot(LONGLONG dueTime, PKDEFERRED_ROUTINE routine, PVOID context)
{
  return setOneShot(largeOf(dueTime), routine, context);
}

BOOLEAN KDpcTimer::setPeriodic(LARGE_INTEGER dueTime, LONG periodMs, PKDEFERRED_ROUTINE routine, PVOID context)
{
  arm(routine, context);
  return KeSetTimerEx(&m_timer, dueTime, periodMs, &m_dpc);
}

BOOLEAN KDpcTimer::setPeriodic(LONGLONG dueTime, LONG periodMs, PKDEFERRED_ROUTINE routine, PVOID context)
{
  return setPeriodic(largeOf(dueTime), periodMs, routine, context);
}
