// Kernel timers that are cancelled when their owner is destroyed: KSystemTimer to wait on or poll, KDpcTimer to
// run a deferred procedure at expiry. Due times follow the kernel: negative relative in 100 ns, positive absolute.
#pragma once

#include "KObjects.h"
#include "wdm.h"

class KSystemTimer {
public:
  KSystemTimer();
  virtual ~KSystemTimer();

  KSystemTimer(const KSystemTimer&) = delete;
  KSystemTimer& operator=(const KSystemTimer&) = delete;

  // Each returns whether the timer was already set.
  BOOLEAN setOneShot(LARGE_INTEGER dueTime);
  BOOLEAN setOneShot(LONGLONG dueTime);
  BOOLEAN setPeriodic(LARGE_INTEGER dueTime, LONG periodMs);
  BOOLEAN setPeriodic(LONGLONG dueTime, LONG periodMs);
  BOOLEAN Cancel();

  PKTIMER Timer() { return &m_timer; }

protected:
  KObjectHolder m_holder;
  KTIMER m_timer;
};

class KDpcTimer : public KSystemTimer {
public:
  using KSystemTimer::setOneShot;
  using KSystemTimer::setPeriodic;

  KDpcTimer();
  ~KDpcTimer() override;

  BOOLEAN setOneShot(LARGE_INTEGER dueTime, PKDEFERRED_ROUTINE routine, PVOID context);
  BOOLEAN setOneShot(LONGLONG dueTime, PKDEFERRED_ROUTINE routine, PVOID context);
  BOOLEAN setPeriodic(LARGE_INTEGER dueTime, LONG periodMs, PKDEFERRED_ROUTINE routine, PVOID context);
  BOOLEAN setPeriodic(LONGLONG dueTime, LONG periodMs, PKDEFERRED_ROUTINE routine, PVOID context);

private:
  static VOID NTAPI expired(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
  void arm(PKDEFERRED_ROUTINE routine, PVOID context);

  // The KDPC is initialised once: re-initialising one that may be queued would corrupt the DPC queue. The
  // caller's routine and context are kept here and called from expired.
  KDPC m_dpc;
  PKDEFERRED_ROUTINE m_routine;
  PVOID m_context;
};
