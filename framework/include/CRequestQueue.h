// Request queues: one IRP at a time is current and handed to the owner's StartIo procedure, the others wait,
// cancellable, in a cancel-safe queue. Completing the current IRP starts the next.
#pragma once

#include "KObjects.h"
#include "wdm.h"

class KCsqIrpQueue {
public:
  KCsqIrpQueue();
  virtual ~KCsqIrpQueue() = default;

  KCsqIrpQueue(const KCsqIrpQueue&) = delete;
  KCsqIrpQueue& operator=(const KCsqIrpQueue&) = delete;

  virtual NTSTATUS StartIo(PIRP) { return STATUS_SUCCESS; }

  // Always STATUS_PENDING; an idle queue starts the IRP at once, in the caller's context.
  NTSTATUS QueueIrp(PIRP irp);
  // Queues without starting, for owners that take the IRPs out themselves.
  NTSTATUS queuePending(PIRP irp);
  PIRP RemoveNext();
  // Starts the next waiting IRP, then completes the finished one (if given) with its own status.
  NTSTATUS StartNext(PIRP finished, CCHAR boost);
  PIRP CurrentIrp() const { return m_current; }

protected:
  struct CsqHolder {
    IO_CSQ csq;
    KCsqIrpQueue* queue;
  };

  static VOID csqInsert(PIO_CSQ csq, PIRP irp);
  static VOID csqRemove(PIO_CSQ csq, PIRP irp);
  static PIRP csqPeekNext(PIO_CSQ csq, PIRP irp, PVOID peekContext);
  static VOID csqAcquireLock(PIO_CSQ csq, PKIRQL irql);
  static VOID csqReleaseLock(PIO_CSQ csq, KIRQL irql);
  static VOID csqCompleteCanceled(PIO_CSQ csq, PIRP irp);

  CsqHolder m_csq;
  KSPIN_LOCK m_csqLock;
  LIST_ENTRY m_waiting;
  PIRP m_current;
  UCHAR m_busy;
  // Guards the current IRP and the busy flag, so that QueueIrp's test and StartNext's hand-over are atomic.
  KSpinLockObject m_queueLock;
};

class CRequestQueue : public KCsqIrpQueue {
public:
  typedef NTSTATUS (*DispatchProc)(PVOID owner, PIRP irp);

  CRequestQueue();
  ~CRequestQueue() override = default;

  void setDispatchProc(PVOID owner, DispatchProc procedure)
  {
    m_owner = owner;
    m_dispatchProc = procedure;
  }

  NTSTATUS StartIo(PIRP irp) override;
  // Completes the current IRP (Information kept for success and STATUS_TIMEOUT) after starting the next.
  NTSTATUS completeCurrent(NTSTATUS status, ULONG_PTR information);
  // For an IRP the owner took out of the queue itself.
  NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
  // Completes the current IRP and every waiting one with status; answers how many.
  ULONG flush(NTSTATUS status);

  // The queue of an IRP its StartIo procedure got.
  static CRequestQueue* queueOfIrp(PIRP irp) { return static_cast<CRequestQueue*>(irp->Tail.Overlay.DriverContext[2]); }

private:
  PVOID m_owner;
  DispatchProc m_dispatchProc;
  volatile UCHAR m_flushing;
};
