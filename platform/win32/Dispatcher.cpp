// Waits on process-local objects: wait-any takes the lowest signalled index and consumes only that object,
// wait-all takes every object at once; alertable waits run queued APCs and answer WAIT_IO_COMPLETION.
#include <algorithm>

#include "Win32Thread.h"

const char* Win32ObjectTypeName(WIN32_OBJECT_TYPE type)
{
  switch (type) {
  case Win32ObjectEvent:
    return "Event";
  case Win32ObjectSemaphore:
    return "Semaphore";
  case Win32ObjectMutex:
    return "Mutex";
  case Win32ObjectThread:
    return "Thread";
  case Win32ObjectDeviceFile:
    return "File";
  case Win32ObjectRegistryKey:
    return "Key";
  case Win32ObjectDiskFile:
    return "DiskFile";
  case Win32ObjectFind:
    return "Find";
  case Win32ObjectProcess:
    return "Process";
  case Win32ObjectToken:
    return "Token";
  }
  return "?";
}

void CWin32Object::Dereference()
{
  if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

bool CWin32Object::IsSignaled(const CWin32Thread*) const
{
  return false;
}

bool CWin32Object::Satisfy(CWin32Thread*)
{
  return false;
}

std::mutex& CDispatcher::Lock()
{
  static std::mutex lock;
  return lock;
}

void CDispatcher::SignalObject(CWin32Object* object)
{
  for (CWin32Thread* waiter : object->m_Waiters) {
    CProcessClock::Wake(waiter);
  }
}

namespace {

// The thread's entries in the waiter lists of the objects it waits on, removed on every way out.
class CWaitRegistration {
public:
  CWaitRegistration(CWin32Thread* thread, DWORD count, CWin32Object* const* objects)
      : m_Thread(thread), m_Count(count), m_Objects(objects)
  {
  }
  ~CWaitRegistration()
  {
    if (!m_Registered) {
      return;
    }
    for (DWORD i = 0; i < m_Count; i++) {
      auto& waiters = m_Objects[i]->m_Waiters;
      auto it = std::find(waiters.begin(), waiters.end(), m_Thread);
      if (it != waiters.end()) {
        waiters.erase(it);
      }
    }
  }
  void Register()
  {
    if (m_Registered) {
      return;
    }
    for (DWORD i = 0; i < m_Count; i++) {
      m_Objects[i]->m_Waiters.push_back(m_Thread);
    }
    m_Registered = true;
  }

private:
  CWin32Thread* const m_Thread;
  const DWORD m_Count;
  CWin32Object* const* const m_Objects;
  bool m_Registered = false;
};

// Answers the wait result when the wait can end now, else WAIT_TIMEOUT; consumes what it ends with.
DWORD TrySatisfy(CWin32Thread* thread, DWORD count, CWin32Object* const* objects, BOOL waitAll)
{
  if (!waitAll) {
    for (DWORD i = 0; i < count; i++) {
      if (objects[i]->IsSignaled(thread)) {
        return objects[i]->Satisfy(thread) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
      }
    }
    return WAIT_TIMEOUT;
  }
  for (DWORD i = 0; i < count; i++) {
    if (!objects[i]->IsSignaled(thread)) {
      return WAIT_TIMEOUT;
    }
  }
  DWORD result = WAIT_OBJECT_0;
  for (DWORD i = 0; i < count; i++) {
    if (objects[i]->Satisfy(thread) && result == WAIT_OBJECT_0) {
      result = WAIT_ABANDONED_0 + i;
    }
  }
  return result;
}

} // namespace

DWORD CDispatcher::Wait(DWORD count, CWin32Object* const* objects, BOOL waitAll, DWORD milliseconds, BOOL alertable)
{
  CWin32Thread* thread = CWin32Thread::Current();
  std::unique_lock<std::mutex> lock(Lock());
  const CLOCK_DEADLINE deadline = CProcessClock::DeadlineAfter(milliseconds);
  CWaitRegistration registration(thread, count, objects);
  for (;;) {
    DWORD result = TrySatisfy(thread, count, objects, waitAll);
    if (result != WAIT_TIMEOUT) {
      return result;
    }
    if (alertable && thread->HasApcs()) {
      lock.unlock();
      thread->DeliverApcs();
      return WAIT_IO_COMPLETION;
    }
    if (milliseconds == 0) {
      return WAIT_TIMEOUT;
    }
    registration.Register();
    if (!CProcessClock::Block(lock, thread, deadline)) {
      // A signal that raced the time-out still ends the wait, as it would have on Windows.
      result = TrySatisfy(thread, count, objects, waitAll);
      if (result == WAIT_TIMEOUT && alertable && thread->HasApcs()) {
        lock.unlock();
        thread->DeliverApcs();
        return WAIT_IO_COMPLETION;
      }
      return result;
    }
  }
}
