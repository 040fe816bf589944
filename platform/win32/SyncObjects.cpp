/*
 * Keeps the state of waitable events, semaphores and mutexes. Set, Release and Abandon update the
 * fields first and then call CDispatcher::SignalObject, so the dispatcher finds the new state.
 * Satisfy is the other half: it consumes that state for a thread that takes the object, and
 * returns true only when a mutex was abandoned.
 */
#include "SyncObjects.h"

#include <algorithm>

#include "Win32Thread.h"

void CEventObject::Set()
{
  m_Signaled = true;
  CDispatcher::SignalObject(this);
}

void CEventObject::Reset()
{
  m_Signaled = false;
}

bool CEventObject::Satisfy(CWin32Thread*)
{
  if (!m_ManualReset) {
    m_Signaled = false;
  }
  return false;
}

BOOL CSemaphoreObject::Release(LONG releaseCount, LONG* previousCount)
{
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Added in 64 bits because the sum can pass the range of LONG: 1 + 0x7FFFFFFF would overflow
  // before the comparison.
  if (static_cast<LONGLONG>(m_Count) + releaseCount > m_Maximum) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount != nullptr) {
    *previousCount = m_Count;
  }
  m_Count += releaseCount;
  CDispatcher::SignalObject(this);
  return TRUE;
}

bool CSemaphoreObject::Satisfy(CWin32Thread*)
{
  m_Count--;
  return false;
}

bool CMutexObject::Satisfy(CWin32Thread* thread)
{
  if (m_Owner == thread) {
    m_Recursion++;
    return false;
  }
  m_Owner = thread;
  m_Recursion = 1;
  // Ownership holds one reference, taken on the first acquisition and not on recursive ones.
  Reference();
  thread->AddOwnedMutex(this);
  const bool abandoned = m_Abandoned;
  m_Abandoned = false;
  return abandoned;
}

BOOL CMutexObject::Release(CWin32Thread* thread)
{
  if (m_Owner != thread) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--m_Recursion == 0) {
    m_Owner = nullptr;
    thread->RemoveOwnedMutex(this);
    CDispatcher::SignalObject(this);
    // The owner's reference; the caller still holds its own, so this never frees the object.
    Dereference();
  }
  return TRUE;
}

void CMutexObject::Abandon()
{
  m_Owner = nullptr;
  m_Recursion = 0;
  m_Abandoned = true;
  CDispatcher::SignalObject(this);
}
