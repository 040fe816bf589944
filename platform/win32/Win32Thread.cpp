// Threads: CreateThread's trampoline lives here, outside any DLL that could be unloaded under a running thread.
#include "Win32Thread.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <win/kvsystem.h>

#include "HandleTable.h"
#include "Loader.h"
#include "MessageQueue.h"
#include "SyncObjects.h"

void (*g_CancelThreadIo)(DWORD threadId) = nullptr;

const char* Win32ThreadStateName(WIN32_THREAD_STATE state)
{
  switch (state) {
  case Win32ThreadInitialized:
    return "Initialized";
  case Win32ThreadRunning:
    return "Running";
  case Win32ThreadTerminated:
    return "Terminated";
  }
  return "?";
}

namespace {

// The calling thread's object. Plain pointers, so that they stay usable after the thread's C++ thread-locals
// are destroyed (the main thread still runs exit handlers then).
thread_local CWin32Thread* t_Current = nullptr;
thread_local DWORD t_ExitCode = 0;
thread_local bool t_Ended = false;

DWORD CurrentSystemThreadId()
{
  return static_cast<DWORD>(syscall(SYS_gettid));
}

std::atomic<ULONG> g_FailingThreadCreations{0};

// Takes one of the failures KvFailThreadCreations asked for.
bool TakeInjectedFailure()
{
  ULONG left = g_FailingThreadCreations.load();
  while (left != 0 && !g_FailingThreadCreations.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

// Ends the calling thread's object when the thread ends, by return, by ExitThread or by the process's exit.
class CThreadExitGuard {
public:
  void Arm() { m_Armed = true; }
  ~CThreadExitGuard()
  {
    if (m_Armed && t_Current != nullptr) {
      CWin32Thread* thread = t_Current;
      // Every thread's end but the main thread's (the process ends with it) reaches the DLLs, also when it
      // started before a DLL was loaded and so never attached to it, as Windows does.
      if (CurrentSystemThreadId() != static_cast<DWORD>(getpid())) {
        KvLoaderNotifyThread(DLL_THREAD_DETACH);
      }
      t_Current = nullptr;
      t_Ended = true;
      thread->OnTerminate(t_ExitCode);
      thread->Dereference();
    }
  }

private:
  bool m_Armed = false;
};

thread_local CThreadExitGuard t_ExitGuard;

void* ThreadTrampoline(void* context)
{
  auto* thread = static_cast<CWin32Thread*>(context);
  t_Current = thread;
  t_ExitGuard.Arm();
  {
    std::unique_lock<std::mutex> lock(CDispatcher::Lock());
    thread->m_ThreadId = CurrentSystemThreadId();
    thread->m_WaitCondition.notify_all();
    while (thread->m_SuspendCount > 0) {
      CProcessClock::Block(lock, thread, CLOCK_DEADLINE());
    }
  }
  KvLoaderNotifyThread(DLL_THREAD_ATTACH);
  t_ExitCode = thread->m_StartAddress(thread->m_Parameter);
  return nullptr;
}

} // namespace

CWin32Thread::CWin32Thread() : CWin32Object(Win32ObjectThread) {}

CWin32Thread* CWin32Thread::Current()
{
  if (t_Current == nullptr) {
    // A thread that CreateThread did not make gets its object now and keeps it until it ends. One whose end
    // already ran (exit handlers on the main thread) gets one that no end follows.
    auto* thread = new CWin32Thread();
    thread->m_ThreadId = CurrentSystemThreadId();
    t_Current = thread;
    if (!t_Ended) {
      t_ExitGuard.Arm();
    }
    if (!CProcessClock::CallingThreadIsExcluded()) {
      CProcessClock::ThreadStarted(thread);
    }
  }
  return t_Current;
}

void CWin32Thread::OnTerminate(DWORD exitCode)
{
  if (g_CancelThreadIo != nullptr) {
    g_CancelThreadIo(m_ThreadId);
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  for (CMutexObject* mutex : m_OwnedMutexes) {
    mutex->Abandon();
    mutex->Dereference();
  }
  m_OwnedMutexes.clear();
  m_Apcs.clear();
  CMessageQueue::EndThread(this);
  m_ExitCode = exitCode;
  m_State = Win32ThreadTerminated;
  CProcessClock::ThreadEnded(this);
  CDispatcher::SignalObject(this);
}

void CWin32Thread::OnResume()
{
  m_State = Win32ThreadRunning;
  CProcessClock::Wake(this);
}

void CWin32Thread::QueueApc(PAPCFUNC routine, ULONG_PTR parameter)
{
  m_Apcs.push_back({routine, parameter});
  CProcessClock::Wake(this);
}

void CWin32Thread::DeliverApcs()
{
  for (;;) {
    APC_ENTRY apc;
    {
      std::lock_guard<std::mutex> guard(CDispatcher::Lock());
      if (m_Apcs.empty()) {
        return;
      }
      apc = m_Apcs.front();
      m_Apcs.pop_front();
    }
    apc.Routine(apc.Parameter);
  }
}

void CWin32Thread::RemoveOwnedMutex(CMutexObject* mutex)
{
  auto it = std::find(m_OwnedMutexes.begin(), m_OwnedMutexes.end(), mutex);
  if (it != m_OwnedMutexes.end()) {
    m_OwnedMutexes.erase(it);
  }
}

extern "C" {

VOID WINAPI KvFailThreadCreations(ULONG Count)
{
  g_FailingThreadCreations.store(Count);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = TakeInjectedFailure() ? nullptr : new (std::nothrow) CWin32Thread();
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->m_StartAddress = lpStartAddress;
  thread->m_Parameter = lpParameter;
  if ((dwCreationFlags & CREATE_SUSPENDED) != 0) {
    thread->m_State = Win32ThreadInitialized;
    thread->m_SuspendCount = 1;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (dwStackSize != 0) {
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T size = std::max<SIZE_T>(dwStackSize, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  // One reference for the handle, one for the running thread.
  thread->Reference();
  {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    CProcessClock::ThreadStarted(thread);
  }
  pthread_t id;
  const int error = pthread_create(&id, &attributes, ThreadTrampoline, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    {
      std::lock_guard<std::mutex> guard(CDispatcher::Lock());
      CProcessClock::ThreadEnded(thread);
    }
    thread->Dereference();
    thread->Dereference();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD threadId;
  {
    std::unique_lock<std::mutex> lock(CDispatcher::Lock());
    while (thread->m_ThreadId == 0) {
      thread->m_WaitCondition.wait(lock);
    }
    threadId = thread->m_ThreadId;
  }
  if (lpThreadId != nullptr) {
    *lpThreadId = threadId;
  }
  return CHandleTable::Insert(thread);
}

VOID WINAPI ExitThread(DWORD dwExitCode)
{
  CWin32Thread::Current();
  t_ExitCode = dwExitCode;
  pthread_exit(nullptr);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
  CObjectReference<CWin32Thread> thread(CHandleTable::Reference(hThread, Win32ObjectThread));
  if (!thread || lpExitCode == nullptr) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  *lpExitCode = thread->m_ExitCode;
  return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
  CObjectReference<CWin32Thread> thread(CHandleTable::Reference(hThread, Win32ObjectThread));
  if (!thread) {
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  const DWORD previous = thread->m_SuspendCount;
  if (previous > 0 && --thread->m_SuspendCount == 0) {
    thread->OnResume();
  }
  return previous;
}

DWORD WINAPI GetThreadId(HANDLE Thread)
{
  if (Thread == GetCurrentThread()) {
    return GetCurrentThreadId();
  }
  CObjectReference<CWin32Thread> thread(CHandleTable::Reference(Thread, Win32ObjectThread));
  return thread ? thread->m_ThreadId : 0;
}

} // extern "C"
