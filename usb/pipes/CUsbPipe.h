// One USB endpoint of the adapter with a fixed pool of requests, a state, a restart timer and a callback into its
// owner. The base of the control pipe and of the interrupt pipes.
#pragma once

#include "CUsbRequest.h"
#include "KList.h"
#include "KUsbLowerDevice.h"
#include "wdm.h"

class CUsbPipeOwner;

enum USB_PIPE_STATE : ULONG {
  psIdle = 0,         // constructed, never started
  psStopped = 1,      // submissions refused with STATUS_DEVICE_REMOVED
  psRunning = 2,      // a request has completed without error since the last start
  psPending = 3,      // started; requests may be submitted
  psError = 4,        // a request failed; submissions refused with STATUS_DEVICE_BUSY
  psStopPrepared = 5, // running or failed pipe just before a device stop
  psStopPending = 6,  // a stop waits for pending requests
};

// Pipe events given to the pipe-signal procedure.
constexpr ULONG PIPE_EVENT_READ_COMPLETED = 6;
constexpr ULONG PIPE_EVENT_WRITE_COMPLETED = 7;
constexpr ULONG PIPE_EVENT_TIMER = 22;

typedef VOID (*PPIPE_SIGNAL_PROC)(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG stream);

class CUsbPipe {
public:
  static constexpr ULONG MaxRequests = 20;
  static constexpr ULONG DefaultRestartDelay = 250;
  // Each wait of a stop for the bus to give back its requests.
  static constexpr ULONG StopWaitMilliseconds = 3000;

  CUsbPipe();
  virtual ~CUsbPipe();

  CUsbPipe(const CUsbPipe&) = delete;
  CUsbPipe& operator=(const CUsbPipe&) = delete;

  virtual NTSTATUS Initialize(CUsbPipeOwner* owner, ULONG requestCount, ULONG bufferSize, UCHAR endpointAddress);
  virtual NTSTATUS startPipe(bool reset);
  virtual NTSTATUS stopPipe(ULONG code);
  virtual NTSTATUS restartPipe();
  virtual NTSTATUS resetPipe();
  virtual void onResetCompleted(CUsbRequest* request);
  virtual void onRequestCompleted(CUsbRequest* request, ULONG flags);
  virtual void signalError();
  virtual void onTimer();
  virtual void onReadCompleted(CUsbRequest* request);
  virtual void onWriteCompleted(CUsbRequest* request);
  virtual void onReadError(CUsbRequest* request);
  virtual void onWriteError(CUsbRequest* request);
  virtual CUsbRequest* allocRequest(ULONG bufferSize);
  virtual NTSTATUS startTransfers();
  virtual NTSTATUS onStop(ULONG code);
  virtual void releaseRequest(CUsbRequest* request);
  virtual bool cancelRequest(CUsbRequest* request);
  virtual void restartWork();
  virtual const char* getName() const { return m_name; }
  virtual void setDefaultName();
  virtual ULONG restartDelay(USBD_STATUS status);

  // A port cycle lent this request to the worker; it comes back here.
  void onCycleCompleted(CUsbRequest* request);

  // The next free request, its current buffer reset; NULL when the pool is empty.
  CUsbRequest* takeRequest();
  // Takes the request over: a refused request goes back to the pool here, one the bus driver got comes back
  // through its completion (also when the bus fails it at once).
  NTSTATUS submitRequest(CUsbRequest* request);
  // Running and failed pipes become psStopPrepared and their restart timer is cancelled (before a device stop).
  void prepareStop();
  // An OUT pipe that failed keeps the transfers given to it until its restart has ended, so that a stall costs
  // only the transfer that met it. Returns whether the request is kept.
  bool holdUntilRestarted(CUsbRequest* request);

  void setSignalProc(PPIPE_SIGNAL_PROC proc, PVOID userData)
  {
    m_signalProc = proc;
    m_signalUserData = userData;
  }
  void setName(const char* name);

  USB_PIPE_STATE state() const { return static_cast<USB_PIPE_STATE>(__atomic_load_n(&m_state, __ATOMIC_ACQUIRE)); }
  KUsbPipeRegistration* registration() { return &m_registration; }
  UCHAR endpointAddress() const { return m_registration.endpointAddress; }
  bool isInEndpoint() const { return (m_registration.endpointAddress & 0x80) != 0; }
  USBD_PIPE_HANDLE pipeHandle() const
  {
    return m_registration.pipeInformation != nullptr ? m_registration.pipeInformation->PipeHandle : nullptr;
  }
  USHORT maximumPacketSize() const
  {
    return m_registration.pipeInformation != nullptr ? m_registration.pipeInformation->MaximumPacketSize : 0;
  }
  LONG pendingCount() const { return __atomic_load_n(&m_pendingCount, __ATOMIC_ACQUIRE); }
  ULONG freeCount() { return m_freeQueue.spinListCount(); }
  ULONG requestCount() const { return m_requestCount; }
  ULONG errorCount() const { return __atomic_load_n(&m_errors, __ATOMIC_ACQUIRE); }
  USBD_STATUS lastError() const { return __atomic_load_n(&m_lastError, __ATOMIC_ACQUIRE); }
  bool timerRunning() const { return __atomic_load_n(&m_timerRunning, __ATOMIC_ACQUIRE) != 0; }
  CUsbPipeOwner* owner() const { return m_owner; }

  static const char* stateName(ULONG state);
  static const char* usbdStatusName(USBD_STATUS status);

protected:
  void setState(USB_PIPE_STATE state);
  // Only from the expected state; returns whether it changed.
  bool changeState(USB_PIPE_STATE from, USB_PIPE_STATE to);
  void startTimer(ULONG milliseconds);
  void cancelTimer();
  void signalPipe(ULONG event, PVOID buffer, ULONG length, ULONG stream);
  bool isStopping() const
  {
    USB_PIPE_STATE current = state();
    return current == psStopped || current == psStopPending;
  }
  void addRequest(CUsbRequest* request);
  void requestDone();
  void repairFreeQueue();
  // The restart at PASSIVE_LEVEL, from a system work item that frees itself; none once the pipe is stopping.
  void queueRestartWork();
  // Until no restart work is queued or running: it touches the pipe and its requests.
  void waitForRestartWork();
  // The delay after a failed transfer, or 0 when no restart follows (the device is gone or being cycled).
  ULONG handleTransferError(CUsbRequest* request, bool read);
  // The restart of a failed OUT pipe has ended: on success the pipe is usable again and sends what it kept,
  // else every kept transfer fails with that status.
  void endRestart(NTSTATUS status);
  // A kept transfer that will not be sent; its sender hears of it as of any failed transfer.
  virtual void failHeldTransfer(CUsbRequest* request, NTSTATUS status);

  KUsbPipeRegistration m_registration;
  KSpinLockedList m_pendingQueue;
  KSpinLockedList m_freeQueue;
  KEVENT m_idleEvent;
  CUsbPipeOwner* m_owner;
  volatile LONG m_pendingCount;
  volatile LONG m_timerRunning;
  volatile ULONG m_readCompletions;
  volatile ULONG m_errors;
  ULONG m_restartCount;
  ULONG m_firstRestartTime;
  volatile ULONG m_completions;
  PPIPE_SIGNAL_PROC m_signalProc;
  PVOID m_signalUserData;
  volatile ULONG m_state;
  KTIMER m_timer;
  KDPC m_dpc;
  ULONG m_restartDelay;
  volatile USBD_STATUS m_lastError;
  PIO_WORKITEM volatile m_workItem;
  // Restart works queued or running, under m_stateLock; the event is set while there is none.
  ULONG m_restartWorks;
  KEVENT m_restartIdle;
  CUsbRequest* m_requests[MaxRequests];
  ULONG m_requestCount;
  KSPIN_LOCK m_stateLock;
  // Both under m_stateLock, so that no transfer is kept after the restart has ended.
  KLinkedList m_heldQueue;
  bool m_restartDue;
  char m_name[32];

private:
  static VOID NTAPI timerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
  bool isFree(CUsbRequest* request);
  bool isPending(CUsbRequest* request);
  bool isHeld(CUsbRequest* request);
  ULONG heldCount();
  // Hands the request to the bus; false when the pipe refused it and the request is the caller's again.
  bool passToBus(CUsbRequest* request, NTSTATUS* status);
};
