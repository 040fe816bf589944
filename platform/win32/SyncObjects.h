// Events, semaphores and mutexes of the process.
#pragma once

#include "Win32Object.h"

class CEventObject : public CWin32Object {
public:
  CEventObject(bool manualReset, bool initialState)
      : CWin32Object(Win32ObjectEvent), m_ManualReset(manualReset), m_Signaled(initialState)
  {
  }
  void Set();
  void Reset();
  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread*) const override { return m_Signaled; }
  bool Satisfy(CWin32Thread*) override;

private:
  const bool m_ManualReset;
  bool m_Signaled;
};

class CSemaphoreObject : public CWin32Object {
public:
  CSemaphoreObject(LONG initialCount, LONG maximumCount)
      : CWin32Object(Win32ObjectSemaphore), m_Count(initialCount), m_Maximum(maximumCount)
  {
  }
  // Fails with ERROR_TOO_MANY_POSTS, count unchanged, when the release would pass the maximum.
  BOOL Release(LONG releaseCount, LONG* previousCount);
  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread*) const override { return m_Count > 0; }
  bool Satisfy(CWin32Thread*) override;

private:
  LONG m_Count;
  const LONG m_Maximum;
};

class CMutexObject : public CWin32Object {
public:
  CMutexObject() : CWin32Object(Win32ObjectMutex) {}
  // Fails with ERROR_NOT_OWNER for any thread but the owner.
  BOOL Release(CWin32Thread* thread);
  // The owner ended while holding the mutex; the next wait that takes it answers WAIT_ABANDONED.
  void Abandon();
  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread* thread) const override { return m_Owner == nullptr || m_Owner == thread; }
  bool Satisfy(CWin32Thread* thread) override;

private:
  CWin32Thread* m_Owner = nullptr;
  ULONG m_Recursion = 0;
  bool m_Abandoned = false;
};
