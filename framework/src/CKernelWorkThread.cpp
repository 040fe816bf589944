/*
 * Runs one system thread that waits on a set of semaphores and calls the callback that belongs to
 * the one released. Callers add their semaphores first, start the thread, and then request work
 * through releaseSemaphore. Entry 0 is reserved for the stop signal, and an entry's position in
 * m_entries is also its position in m_waitObjects.
 */
#include "CKernelWorkThread.h"

#include <string.h>

#include "KDebugTrace.h"

namespace {

constexpr ULONG StopEntry = 0;
constexpr LONG StopLimit = 2;

} // namespace

// The count starts at 1 because entry 0 is the stop semaphore, so the first addSemaphore gets
// entry 1.
CKernelWorkThread::CKernelWorkThread() : m_entryCount(1), m_running(0), m_threadHandle(nullptr), m_threadObject(nullptr)
{
  memset(m_entries, 0, sizeof(m_entries));
  memset(m_waitObjects, 0, sizeof(m_waitObjects));
  memset(m_waitBlocks, 0, sizeof(m_waitBlocks));
  memset(&m_exitSemaphore, 0, sizeof(m_exitSemaphore));
  m_entries[StopEntry].limit = StopLimit;
}

CKernelWorkThread::~CKernelWorkThread()
{
  stopThread();
}

// Returns null when the table is full or the limit is not positive. The result points into
// m_entries and is valid as long as this object. Add entries before startThread: a wait already in
// progress does not include a later one.
PRKSEMAPHORE CKernelWorkThread::addSemaphore(PVOID context, WorkCallback callback, LONG limit)
{
  if (m_entryCount >= MaxEntries || limit <= 0) {
    return nullptr;
  }
  Entry& entry = m_entries[m_entryCount];
  entry.context = context;
  entry.callback = callback;
  entry.limit = limit;
  entry.pending = 0;
  KeInitializeSemaphore(&entry.semaphore, 0, limit);
  m_waitObjects[m_entryCount] = &entry.semaphore;
  ++m_entryCount;
  return &entry.semaphore;
}

CKernelWorkThread::Entry* CKernelWorkThread::entryOf(PRKSEMAPHORE semaphore)
{
  for (ULONG i = 0; i < m_entryCount; ++i) {
    if (&m_entries[i].semaphore == semaphore) {
      return &m_entries[i];
    }
  }
  return nullptr;
}

bool CKernelWorkThread::releaseSemaphore(PRKSEMAPHORE semaphore)
{
  Entry* entry = entryOf(semaphore);
  if (entry == nullptr) {
    return false;
  }
  // Count first, release after: the worker drops the count only for a wait the release satisfied.
  LONG pending = __atomic_load_n(&entry->pending, __ATOMIC_ACQUIRE);
  // A failed exchange reloads pending, so the limit is checked again with the new value. With
  // limit 1, the first call raises pending from 0 to 1 and releases; a second call before the
  // worker wakes sees 1 and returns false. Releasing past the limit would make KeReleaseSemaphore
  // raise an exception.
  do {
    if (pending >= entry->limit) {
      return false;
    }
  } while (
      !__atomic_compare_exchange_n(&entry->pending, &pending, pending + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  KeReleaseSemaphore(semaphore, IO_NO_INCREMENT, 1, FALSE);
  return true;
}

NTSTATUS CKernelWorkThread::startThread()
{
  if (m_running) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! work thread already running");
    }
    return STATUS_SUCCESS;
  }
  // Set up anew at each start, so a stop signal left from an earlier run cannot end the new
  // thread. The work semaphores are left alone, and work released before the start is still
  // served.
  m_waitObjects[StopEntry] = &m_entries[StopEntry].semaphore;
  m_entries[StopEntry].pending = 0;
  KeInitializeSemaphore(&m_entries[StopEntry].semaphore, 0, StopLimit);
  KeInitializeSemaphore(&m_exitSemaphore, 0, StopLimit);

  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, workerThread, this);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The thread object is what stopThread waits on: the thread has ended only when it is signalled.
  PVOID thread = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr))) {
    thread = nullptr;
  }
  m_threadHandle = handle;
  m_threadObject = thread;
  m_running = 1;
  return status;
}

void CKernelWorkThread::stopThread()
{
  if (!m_running) {
    return;
  }
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, "stopThread(), signal semaphore");
  }
  // Cleared first, so a further call, such as the one from the destructor, returns at once.
  m_running = 0;
  KeReleaseSemaphore(&m_entries[StopEntry].semaphore, IO_NO_INCREMENT, 1, FALSE);

  // A callback that stops its own thread cannot wait for it; the thread ends when the callback returns.
  if (m_threadObject != nullptr && m_threadObject != static_cast<PVOID>(PsGetCurrentThread())) {
    KeWaitForSingleObject(m_threadObject, Executive, KernelMode, FALSE, nullptr);
  }
  if (m_threadObject != nullptr) {
    ObDereferenceObject(m_threadObject);
    m_threadObject = nullptr;
  }
  ZwClose(m_threadHandle);
  m_threadHandle = nullptr;
}

VOID NTAPI CKernelWorkThread::workerThread(PVOID context)
{
  static_cast<CKernelWorkThread*>(context)->run();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void CKernelWorkThread::run()
{
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, "Worker thread starts ...");
  }
  for (;;) {
    // More than three objects need wait blocks supplied by the caller. If several semaphores are
    // already signalled when the wait begins, the lowest index wins, so a stop goes before waiting
    // work.
    NTSTATUS status = KeWaitForMultipleObjects(m_entryCount, m_waitObjects, WaitAny, Executive, KernelMode, FALSE,
                                               nullptr, m_waitBlocks);
    ULONG index = static_cast<ULONG>(status - STATUS_WAIT_0);
    if (index == StopEntry) {
      if (*pCommonMask & DBG_INFO) {
        dbPrint(dbInfo, "stop thread semaphore signaled, leave worker thread");
      }
      break;
    }
    // An error status turns into a very large unsigned index and is skipped here.
    if (index < m_entryCount) {
      Entry& entry = m_entries[index];
      // Dropped before the callback runs, so new work can be requested during the callback, even
      // with a limit of 1.
      __atomic_sub_fetch(&entry.pending, 1, __ATOMIC_ACQ_REL);
      entry.callback(entry.context);
    }
  }
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, "workerThread() exit");
  }
  // This still uses the object, so a callback that stops its own thread must not let the object be
  // destroyed before this point has passed.
  KeReleaseSemaphore(&m_exitSemaphore, IO_NO_INCREMENT, 1, FALSE);
}
