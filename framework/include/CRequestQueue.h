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
  // A look only: a flush on another thread may complete the IRP at any moment. To work on the current IRP the
  // owner takes it (CRequestQueue::takeCurrent).
  PIRP CurrentIrp();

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
  // An IRP is current, or taken by the owner and not yet finished.
  UCHAR m_busy;
  // The owner took the current IRP and finishes it (StartNext), so the queue stays busy whatever a flush does.
  UCHAR m_ownerHolds;
  // The current IRP carries the cancel routine of CRequestQueue::makeCurrentCancelable.
  UCHAR m_currentCancelable;
  // Flushes under way: while one runs nothing is started, what arrives waits for the flush to complete it.
  UCHAR m_flushes;
  // Guards the current IRP and the three counts and flags above, so that QueueIrp's test, StartNext's hand-over,
  // the owner's taking of the current IRP and the flush's are atomic with respect to each other.
  KSpinLockObject m_queueLock;

private:
  // A StartNext that works off waiting IRPs whose StartIo completes them at once: such a completion, on the same
  // thread inside the StartIo of the loop, leaves the next IRP and the finished one to the loop instead of starting
  // the next one nested inside it, so that a long row of them does not grow the stack per IRP.
  struct StartLoop {
    PKTHREAD thread;
    // The IRP whose StartIo the loop is in.
    PIRP running;
    // Left by a completion inside that StartIo: the IRP it made current, and the finished one to complete after
    // the next has been started.
    PIRP next;
    PIRP finished;
    CCHAR boost;
  };

  // Under the queue lock: the IRP becomes current and names its queue for queueOfIrp.
  void makeCurrent(PIRP irp);
  static void completeFinished(PIRP finished, CCHAR boost);

  // The loop of the StartNext in StartIo on this queue, or NULL; guarded by the queue lock.
  StartLoop* m_startLoop;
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

  // The IRP given to the owner's procedure is current: a flush on another thread may complete it at any time
  // until the owner takes it, so the procedure works only on what takeCurrent answers.
  NTSTATUS StartIo(PIRP irp) override;
  // Completes the current IRP (Information kept for success and STATUS_TIMEOUT) after starting the next.
  NTSTATUS completeCurrent(NTSTATUS status, ULONG_PTR information);
  // Hands the current IRP to the owner under the queue lock, NULL when there is none (or a flush took it): from
  // then on the owner alone completes it, with completeTaken, which also starts the next.
  PIRP takeCurrent();
  NTSTATUS completeTaken(PIRP irp, NTSTATUS status, ULONG_PTR information);
  // For a current IRP that may wait for good (a read for data that may never come): until the owner or a flush
  // takes it, a cancel completes it with STATUS_CANCELLED and starts the next. False when it is no longer
  // current, or was cancelled already (completed then).
  bool makeCurrentCancelable(PIRP irp);
  // For an IRP the owner took out of the queue itself.
  NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
  // Completes the current IRP and every waiting one with status, and what arrives while it runs; answers how
  // many. An IRP the owner has taken stays the owner's to complete.
  ULONG flush(NTSTATUS status);

  // The queue of an IRP its StartIo procedure got.
  static CRequestQueue* queueOfIrp(PIRP irp)
  {
    return static_cast<CRequestQueue*>(static_cast<KCsqIrpQueue*>(irp->Tail.Overlay.DriverContext[2]));
  }

private:
  // Takes the current IRP, else the next waiting one, for the flush; none left: the flush ends (under the lock).
  PIRP takeForFlush();
  // Under the queue lock, before the current IRP is taken: false when its cancel routine has it, which then
  // finishes it as the owner would.
  bool claimCurrent();
  static VOID cancelCurrent(PDEVICE_OBJECT device, PIRP irp);

  PVOID m_owner;
  DispatchProc m_dispatchProc;
};
