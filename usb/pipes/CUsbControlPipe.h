// The default control pipe: asynchronous vendor requests run one at a time, in the order they were queued, on
// the pipe's own worker thread; the worker also sends the port cycle that a pipe error asks for.
#pragma once

#include "CKernelWorkThread.h"
#include "CUsbPipe.h"

class CUsbControlPipe : public CUsbPipe {
public:
  // Queued vendor requests never exceed the pool, so the worker's semaphore stays below its limit.
  static constexpr LONG VendorSemaphoreLimit = 10;
  static constexpr LONG CycleSemaphoreLimit = 1;

  CUsbControlPipe();
  ~CUsbControlPipe() override;

  NTSTATUS init(CUsbPipeOwner* owner, ULONG requestCount, USHORT vendorFunction);
  NTSTATUS vendorOutAsync(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                          PUSB_REQUEST_CALLBACK callback, PVOID context);
  NTSTATUS vendorInAsync(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                         PUSB_REQUEST_CALLBACK callback, PVOID context);
  // Synchronous on the caller's thread (PASSIVE_LEVEL); *transferred gets the bytes read.
  NTSTATUS vendorRead(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                      ULONG* transferred = nullptr);
  NTSTATUS stopControlPipe(ULONG code);
  // The request stays lent until its cycle completes; it goes back to its own pipe then.
  NTSTATUS queuePortCycle(CUsbRequest* request);

  void setDefaultName() override;

private:
  NTSTATUS queueVendor(bool in, UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                       PUSB_REQUEST_CALLBACK callback, PVOID context);
  static VOID vendorWork(PVOID context);
  static VOID cycleWork(PVOID context);
  void workerStep();
  void cycleStep();
  void failQueued();
  void setCurrent(CUsbRequest* request);

  CKernelWorkThread m_worker;
  PRKSEMAPHORE m_vendorSemaphore;
  PRKSEMAPHORE m_cycleSemaphore;
  KSpinLockedList m_requestQueue;
  KSpinLockedList m_cycleQueue;
  // The request on the bus for the worker, guarded by m_currentLock.
  CUsbRequest* m_current;
  KSPIN_LOCK m_currentLock;
};
