// One system thread that sleeps on a small table of semaphores and runs the callback of each one released,
// once per release, at PASSIVE_LEVEL. Entry 0 is the thread's own stop semaphore.
#pragma once

#include "wdm.h"

class CKernelWorkThread {
public:
  typedef VOID (*WorkCallback)(PVOID context);

  // The stop entry and nine more.
  static constexpr ULONG MaxEntries = 10;

  CKernelWorkThread();
  ~CKernelWorkThread();

  CKernelWorkThread(const CKernelWorkThread&) = delete;
  CKernelWorkThread& operator=(const CKernelWorkThread&) = delete;

  // Before startThread. NULL when the table is full.
  PRKSEMAPHORE addSemaphore(PVOID context, WorkCallback callback, LONG limit);
  // A producer's release, from any IRQL up to DISPATCH_LEVEL. A semaphore that already holds as many releases as
  // its limit is not released again (the kernel would raise an exception): returns false, the work is run by the
  // pending releases.
  bool releaseSemaphore(PRKSEMAPHORE semaphore);

  NTSTATUS startThread();
  // Returns once the thread has ended; its handle is closed.
  void stopThread();
  bool isRunning() const { return m_running != 0; }

private:
  struct Entry {
    PVOID context;
    WorkCallback callback;
    KSEMAPHORE semaphore;
    LONG limit;
    volatile LONG pending;
  };

  static VOID NTAPI workerThread(PVOID context);
  void run();
  Entry* entryOf(PRKSEMAPHORE semaphore);

  Entry m_entries[MaxEntries];
  PVOID m_waitObjects[MaxEntries];
  KWAIT_BLOCK m_waitBlocks[MaxEntries];
  ULONG m_entryCount;
  KSEMAPHORE m_exitSemaphore;
  UCHAR m_running;
  HANDLE m_threadHandle;
  PVOID m_threadObject;
};
