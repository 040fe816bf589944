/*
 * Thin wrappers that own a kernel event, mutex or spin lock and initialize it in their
 * constructors, before any other use.
 */
#include "KObjects.h"

#include "KMemory.h"
#include "KTraceKernel.h"

void KObjectHolder::Release()
{
  if (m_object == nullptr) {
    return;
  }
  // Only an allocated object is freed; an embedded one goes with its owner. The null pointer left
  // behind makes a second Release do nothing.
  if (m_mode == Allocated) {
    operator delete(m_object, NonPagedPool);
    m_mode = Embedded;
  }
  m_object = nullptr;
}

KEventObject::KEventObject(EVENT_TYPE type, BOOLEAN initialState) : m_holder(&m_event)
{
  KeInitializeEvent(&m_event, type, initialState);
}

NTSTATUS KEventObject::Wait(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, KWAIT_REASON reason)
{
  // A null timeout waits without limit.
  return KeWaitForSingleObject(&m_event, reason, mode, alertable, timeout);
}

LONG KEventObject::Set(KPRIORITY increment, BOOLEAN wait)
{
  return KeSetEvent(&m_event, increment, wait);
}

void KEventObject::Clear()
{
  KeClearEvent(&m_event);
}

KMutexObject::KMutexObject(ULONG level) : m_holder(&m_mutex)
{
  KeInitializeMutex(&m_mutex, level);
}

NTSTATUS KMutexObject::Wait(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, KWAIT_REASON reason)
{
  return KeWaitForSingleObject(&m_mutex, reason, mode, alertable, timeout);
}

LONG KMutexObject::Release(BOOLEAN wait)
{
  return KeReleaseMutex(&m_mutex, wait);
}

KSpinLockObject::KSpinLockObject() : m_pLock(&m_lock), m_lock(0), m_savedIrql(PASSIVE_LEVEL)
{
  KeInitializeSpinLock(&m_lock);
}

void KSpinLockObject::Lock(bool atDispatchLevel)
{
  if (getCurrentIrql() > DISPATCH_LEVEL) {
    return;
  }
  if (atDispatchLevel) {
    KeAcquireSpinLockAtDpcLevel(m_pLock);
    // Records that the IRQL was not raised here, so Unlock leaves it alone. A normal Lock that
    // starts at DISPATCH_LEVEL saves the same value and takes the same way out.
    m_savedIrql = DISPATCH_LEVEL;
  } else {
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(m_pLock);
    m_savedIrql = oldIrql;
  }
}

void KSpinLockObject::Unlock()
{
  // Mirrors the test in Lock, where no lock was taken above DISPATCH_LEVEL.
  if (getCurrentIrql() > DISPATCH_LEVEL) {
    return;
  }
  if (m_savedIrql == DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(m_pLock);
  } else {
    KeReleaseSpinLock(m_pLock, m_savedIrql);
  }
}
