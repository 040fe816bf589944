// kernel32: handles, events, semaphores, mutexes, waits, APCs, last error and the interlocked functions.
#include <unistd.h>

#include <atomic>
#include <new>

#include "HandleTable.h"
#include "SyncObjects.h"
#include "Win32Thread.h"

namespace {

// One value per thread, so a failure on one thread does not overwrite the error another is about
// to read.
thread_local DWORD t_LastError = ERROR_SUCCESS;

// Takes the result of a non-throwing new, so null means that memory ran out. The new object's
// reference passes to its handle, and CloseHandle drops it later.
HANDLE InsertOrFail(CWin32Object* object)
{
  if (object == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = CHandleTable::Insert(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Named objects are not shared between processes here; a name is refused rather than silently ignored.
template <typename T>
bool NameIsAbsent(const T* name)
{
  // An empty name counts as no name, just like a null pointer.
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

// Gives back an object with a reference of its own, which the caller must drop. The current-thread
// pseudo-handle is no entry of the handle table, so it is resolved here before the lookup.
CWin32Object* ReferenceWaitable(HANDLE handle)
{
  if (handle == GetCurrentThread()) {
    CWin32Thread* thread = CWin32Thread::Current();
    thread->Reference();
    return thread;
  }
  CWin32Object* object = CHandleTable::Reference(handle);
  // The lookup has already taken a reference, so it is given back before the handle is refused.
  if (object != nullptr && !object->IsWaitable()) {
    object->Dereference();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

} // namespace

extern "C" {

DWORD WINAPI GetLastError(VOID)
{
  return t_LastError;
}

VOID WINAPI SetLastError(DWORD dwErrCode)
{
  t_LastError = dwErrCode;
}

HANDLE WINAPI GetCurrentProcess(VOID)
{
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

// A constant that means whichever thread uses it. To name this thread to another one,
// DuplicateHandle turns it into a real handle.
HANDLE WINAPI GetCurrentThread(VOID)
{
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

DWORD WINAPI GetCurrentProcessId(VOID)
{
  return static_cast<DWORD>(getpid());
}

DWORD WINAPI GetCurrentThreadId(VOID)
{
  return CWin32Thread::Current()->m_ThreadId;
}

// Closing removes the handle, not necessarily the object: a wait in progress holds its own
// reference and keeps the object alive.
BOOL WINAPI CloseHandle(HANDLE hObject)
{
  bool lastHandle = false;
  CWin32Object* object = CHandleTable::Remove(hObject, &lastHandle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  BOOL result = TRUE;
  if (lastHandle) {
    // Runs before the Dereference below, which may free the object. Its answer becomes the result
    // of CloseHandle, although the handle is gone either way.
    result = object->OnLastHandleClosed();
  }
  object->Dereference();
  return result;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions)
{
  // Both process handles must be the current-process pseudo-handle. The access, inheritance and
  // other option bits have no effect.
  if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess() ||
      lpTargetHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CWin32Object* object = hSourceHandle == GetCurrentThread() ? CWin32Thread::Current() : nullptr;
  if (object != nullptr) {
    // Each branch ends with one reference held on the object, and the new handle takes it over.
    object->Reference();
  } else if ((object = CHandleTable::Reference(hSourceHandle)) == nullptr) {
    return FALSE;
  }
  *lpTargetHandle = CHandleTable::Insert(object);
  // The source is closed after the new handle exists, so the object is not left without a handle
  // in between and its last-handle step does not run.
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) {
    CloseHandle(hSourceHandle);
  }
  return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  return InsertOrFail(new (std::nothrow) CEventObject(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  return InsertOrFail(new (std::nothrow) CEventObject(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
  // The reference is taken before the lock and, as locals are destroyed in reverse order, dropped
  // after the lock is released. The object cannot vanish during the call, and its possible
  // destruction happens outside the lock. The other functions that signal or release an object
  // follow the same order.
  CObjectReference<CEventObject> event(CHandleTable::Reference(hEvent, Win32ObjectEvent));
  if (!event) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
  CObjectReference<CEventObject> event(CHandleTable::Reference(hEvent, Win32ObjectEvent));
  if (!event) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  event->Reset();
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName)
{
  // An initial count of 0 is allowed, but the maximum must be at least 1 and not below the initial
  // count: 3 of 2 is refused.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  return InsertOrFail(new (std::nothrow) CSemaphoreObject(lInitialCount, lMaximumCount));
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName)
{
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  // The name has been found absent, so null stands in for it and no text conversion is needed.
  return CreateSemaphoreA(attributes, lInitialCount, lMaximumCount, nullptr);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
  CObjectReference<CSemaphoreObject> semaphore(CHandleTable::Reference(hSemaphore, Win32ObjectSemaphore));
  if (!semaphore) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  return semaphore->Release(lReleaseCount, lpPreviousCount);
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  auto* mutex = new (std::nothrow) CMutexObject();
  if (mutex != nullptr && bInitialOwner) {
    std::lock_guard<std::mutex> guard(CDispatcher::Lock());
    // The creating thread becomes owner before the handle exists, so no other thread can take the
    // mutex first.
    mutex->Satisfy(CWin32Thread::Current());
  }
  return InsertOrFail(mutex);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL bInitialOwner, LPCWSTR lpName)
{
  if (!NameIsAbsent(lpName)) {
    return nullptr;
  }
  return CreateMutexA(attributes, bInitialOwner, nullptr);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
  CObjectReference<CMutexObject> mutex(CHandleTable::Reference(hMutex, Win32ObjectMutex));
  if (!mutex) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  return mutex->Release(CWin32Thread::Current());
}

// The other wait functions for handles end here. Every handle is turned into a referenced object
// before the wait begins, so closing a handle on another thread during the wait does not free what
// is being waited on.
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, CONST HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable)
{
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  CWin32Object* objects[MAXIMUM_WAIT_OBJECTS];
  DWORD referenced = 0;
  for (; referenced < nCount; referenced++) {
    objects[referenced] = ReferenceWaitable(lpHandles[referenced]);
    if (objects[referenced] == nullptr) {
      break;
    }
  }
  DWORD result = WAIT_FAILED;
  if (referenced == nCount) {
    result = CDispatcher::Wait(nCount, objects, bWaitAll, dwMilliseconds, bAlertable);
  }
  // Drops exactly the references that were taken. If the third of three handles is bad, referenced
  // is 2, the wait is skipped, objects 0 and 1 are released and the result stays WAIT_FAILED.
  for (DWORD i = 0; i < referenced; i++) {
    objects[i]->Dereference();
  }
  return result;
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, CONST HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData)
{
  CWin32Object* object = hThread == GetCurrentThread() ? CWin32Thread::Current() : nullptr;
  if (object != nullptr) {
    object->Reference();
  } else {
    object = CHandleTable::Reference(hThread, Win32ObjectThread);
  }
  // Takes over the reference from either branch and releases it on each return path. A failed
  // lookup leaves it empty, which the next test catches.
  CObjectReference<CWin32Thread> thread(object);
  if (!thread || pfnAPC == nullptr) {
    // A null function is reported first, even when the thread handle is bad too.
    SetLastError(pfnAPC == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  // Tested under the same lock as the queueing below, so the two form one step towards other
  // threads that use the dispatcher lock.
  if (thread->m_State == Win32ThreadTerminated) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  thread->QueueApc(pfnAPC, dwData);
  return 1;
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable)
{
  // A wait on an event nobody sets: the time-out and the APCs behave as in any other wait.
  CEventObject never(true, false);
  CWin32Object* object = &never;
  const DWORD result = CDispatcher::Wait(1, &object, FALSE, dwMilliseconds, bAlertable);
  // A plain time-out answers 0; WAIT_IO_COMPLETION tells the caller that an alertable sleep was
  // ended early by an APC.
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

VOID WINAPI Sleep(DWORD dwMilliseconds)
{
  SleepEx(dwMilliseconds, FALSE);
}

} // extern "C"
