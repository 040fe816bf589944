#include "CWorkThread.h"

#include <interlocked.h>

CWorkThread::CWorkThread() = default;

CWorkThread::~CWorkThread()
{
  closeHandles();
}

DWORD CWorkThread::start(DWORD stackSize)
{
  if (m_Started.load()) {
    return kAlreadyStarted;
  }
  m_StopEvent = createEvent();
  m_EndEvent = createEvent();
  if (m_StopEvent == nullptr || m_EndEvent == nullptr) {
    const DWORD error = GetLastError();
    closeHandles();
    return error;
  }
  m_Handles[0] = m_StopEvent;
  m_Thread = CreateThread(nullptr, stackSize, threadProc, this, 0, &m_ThreadId);
  if (m_Thread == nullptr) {
    const DWORD error = GetLastError();
    closeHandles();
    return error;
  }
  m_Started.store(true);
  return 0;
}

DWORD WINAPI CWorkThread::threadProc(LPVOID parameter)
{
  static_cast<CWorkThread*>(parameter)->run();
  return 0;
}

void CWorkThread::run()
{
  m_RunningThreadId.store(GetCurrentThreadId());
  onThreadStart();
  m_Running.store(true);
  while (waitForEvents()) {
  }
  m_Running.store(false);
  onThreadEnd();
  SetEvent(m_EndEvent);
}

BOOL CWorkThread::waitForEvents()
{
  onPrepareWait();
  const DWORD result = WaitForMultipleObjectsEx(m_HandleCount, m_Handles, FALSE, getTimeout(), TRUE);
  if (result == WAIT_TIMEOUT) {
    return onTimeout();
  }
  if (result == WAIT_OBJECT_0) {
    return m_StopRequested.load() ? FALSE : TRUE;
  }
  InterlockedIncrement(&m_EventCalls);
  onEvent(result);
  InterlockedDecrement(&m_EventCalls);
  // A failed wait fails again at once and never sees the stop event: the stop must end it here.
  return result == WAIT_FAILED && m_StopRequested.load() ? FALSE : TRUE;
}

DWORD CWorkThread::stop(DWORD timeout)
{
  m_Started.store(false);
  bool ended = true;
  // A thread that was created but has not reached its loop yet is stopped as well: its stop event stays set
  // until its first wait consumes it.
  if (m_Thread != nullptr && m_RunningThreadId.load() == GetCurrentThreadId()) {
    // Stopped from its own end (its last reference went there): its loop is done, and it cannot wait for itself.
    ended = false;
  } else if (m_Thread != nullptr) {
    m_StopRequested.store(true);
    signalStop();
    // The end event says the loop is done; the thread's own end says it has left this code too, which must be
    // so before the module that holds the code can go.
    ended = WaitForSingleObject(m_EndEvent, timeout) == WAIT_OBJECT_0 &&
            WaitForSingleObject(m_Thread, timeout) == WAIT_OBJECT_0;
  }
  // A thread that has not ended in time must still end: its stop stays requested, and its handles are not closed
  // under it.
  if (ended) {
    m_StopRequested.store(false);
    closeHandles();
  }
  return 0;
}

void CWorkThread::signalStop()
{
  SetEvent(m_StopEvent);
}

HANDLE CWorkThread::createEvent()
{
  return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

DWORD CWorkThread::addHandle(HANDLE handle)
{
  if (m_HandleCount >= kMaxHandles) {
    return static_cast<DWORD>(-1);
  }
  m_Handles[m_HandleCount] = handle;
  return m_HandleCount++;
}

void CWorkThread::closeHandles()
{
  for (HANDLE* handle : {&m_Thread, &m_StopEvent, &m_EndEvent}) {
    if (*handle != nullptr) {
      CloseHandle(*handle);
      *handle = nullptr;
    }
  }
  m_Handles[0] = nullptr;
  m_HandleCount = 1;
}
