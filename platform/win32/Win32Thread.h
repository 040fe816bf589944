// A thread of the process as Win32 sees it: waitable, with its APC queue, its owned mutexes and its exit code.
// Threads not made by CreateThread (the main thread, threads of other libraries) get one on first use.
#pragma once

#include <condition_variable>
#include <deque>

#include "ProcessClock.h"
#include "Win32Object.h"

class CMutexObject;

enum WIN32_THREAD_STATE {
  Win32ThreadInitialized, // created suspended
  Win32ThreadRunning,
  Win32ThreadTerminated,
};

const char* Win32ThreadStateName(WIN32_THREAD_STATE state);

class CWin32Thread : public CWin32Object {
public:
  CWin32Thread();

  // The calling thread's object, made on first use; never NULL.
  static CWin32Thread* Current();
  // The thread's end: mutexes it holds become abandoned, its waiters wake, its thread-bound I/O is cancelled.
  void OnTerminate(DWORD exitCode);
  void OnResume();

  bool IsWaitable() const override { return true; }
  bool IsSignaled(const CWin32Thread*) const override { return m_State == Win32ThreadTerminated; }
  bool Satisfy(CWin32Thread*) override { return false; }

  // With the dispatcher lock held.
  void QueueApc(PAPCFUNC routine, ULONG_PTR parameter);
  bool HasApcs() const { return !m_Apcs.empty(); }
  // Runs every queued APC; called without the dispatcher lock, from an alertable wait of this thread.
  void DeliverApcs();
  void AddOwnedMutex(CMutexObject* mutex) { m_OwnedMutexes.push_back(mutex); }
  void RemoveOwnedMutex(CMutexObject* mutex);

  DWORD m_ThreadId = 0;
  WIN32_THREAD_STATE m_State = Win32ThreadRunning;
  DWORD m_ExitCode = STILL_ACTIVE;
  DWORD m_SuspendCount = 0;
  std::condition_variable m_WaitCondition;
  LPTHREAD_START_ROUTINE m_StartAddress = nullptr;
  LPVOID m_Parameter = nullptr;
  // The process clock's view (dispatcher lock): whether the thread counts toward the process running, and the
  // wait it is blocked in.
  bool m_Counted = false;
  bool m_Blocked = false;
  CLOCK_DEADLINE m_Deadline;

private:
  struct APC_ENTRY {
    PAPCFUNC Routine;
    ULONG_PTR Parameter;
  };
  std::deque<APC_ENTRY> m_Apcs;
  std::vector<CMutexObject*> m_OwnedMutexes;
};

// Hook the device-file layer sets so that a thread's end cancels the I/O it issued, as Windows does.
extern void (*g_CancelThreadIo)(DWORD threadId);
