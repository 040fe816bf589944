// Cancel-safe queues: the queue's own lock and the system cancel spin lock settle every race between a
// driver taking an IRP out and the I/O manager cancelling it.
#include "io_internal.h"

namespace {

const int CsqSlot = 3; // Tail.Overlay.DriverContext[3] names the queue or the insert context

PIO_CSQ_IRP_CONTEXT ContextOf(PIRP Irp)
{
  auto* Context = static_cast<PIO_CSQ_IRP_CONTEXT>(Irp->Tail.Overlay.DriverContext[CsqSlot]);
  return (Context != NULL && Context->Type == IO_TYPE_CSQ_IRP_CONTEXT) ? Context : NULL;
}

VOID NTAPI CsqCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
  UNREFERENCED_PARAMETER(DeviceObject);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PIO_CSQ_IRP_CONTEXT Context = ContextOf(Irp);
  PIO_CSQ Csq = Context != NULL ? Context->Csq : static_cast<PIO_CSQ>(Irp->Tail.Overlay.DriverContext[CsqSlot]);
  KIRQL Irql;
  Csq->CsqAcquireLock(Csq, &Irql);
  Csq->CsqRemoveIrp(Csq, Irp);
  if (Context != NULL) {
    Context->Irp = NULL;
  }
  Irp->Tail.Overlay.DriverContext[CsqSlot] = NULL;
  Csq->CsqReleaseLock(Csq, Irql);
  Csq->CsqCompleteCanceledIrp(Csq, Irp);
}

// Takes the IRP out of the queue unless the cancel routine is already on its way, which then owns it.
bool Claim(PIO_CSQ Csq, PIRP Irp)
{
  if (IoSetCancelRoutine(Irp, NULL) == NULL) {
    return false;
  }
  Csq->CsqRemoveIrp(Csq, Irp);
  PIO_CSQ_IRP_CONTEXT Context = ContextOf(Irp);
  if (Context != NULL) {
    Context->Irp = NULL;
  }
  Irp->Tail.Overlay.DriverContext[CsqSlot] = NULL;
  return true;
}

} // namespace

extern "C" {

NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                               PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                               PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                               PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
  Csq->Type = IO_TYPE_CSQ;
  Csq->CsqInsertIrp = CsqInsertIrp;
  Csq->CsqRemoveIrp = CsqRemoveIrp;
  Csq->CsqPeekNextIrp = CsqPeekNextIrp;
  Csq->CsqAcquireLock = CsqAcquireLock;
  Csq->CsqReleaseLock = CsqReleaseLock;
  Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
  Csq->ReservePointer = NULL;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                 PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                 PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                 PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
  // The slot holds either form; Type says which.
  IoCsqInitialize(Csq, reinterpret_cast<PIO_CSQ_INSERT_IRP>(reinterpret_cast<void (*)()>(CsqInsertIrp)), CsqRemoveIrp,
                  CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
  Csq->Type = IO_TYPE_CSQ_EX;
  return STATUS_SUCCESS;
}

// Marks the IRP pending once it is in (or was cancelled on the way in and completed), as documented; an IRP the
// insert routine refuses is left as it was.
NTSTATUS NTAPI IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
  KIRQL Irql;
  Csq->CsqAcquireLock(Csq, &Irql);
  if (Context != NULL) {
    Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
    Context->Irp = Irp;
    Context->Csq = Csq;
    Irp->Tail.Overlay.DriverContext[CsqSlot] = Context;
  } else {
    Irp->Tail.Overlay.DriverContext[CsqSlot] = Csq;
  }
  IoSetCancelRoutine(Irp, CsqCancelRoutine);
  if (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(Irp, NULL) != NULL) {
    // Cancelled before it got in, and the routine was taken back: it never enters the queue.
    if (Context != NULL) {
      Context->Irp = NULL;
    }
    Irp->Tail.Overlay.DriverContext[CsqSlot] = NULL;
    IoMarkIrpPending(Irp);
    Csq->CsqReleaseLock(Csq, Irql);
    Csq->CsqCompleteCanceledIrp(Csq, Irp);
    return STATUS_SUCCESS;
  }
  NTSTATUS Status = STATUS_SUCCESS;
  if (Csq->Type == IO_TYPE_CSQ_EX) {
    Status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(reinterpret_cast<void (*)()>(Csq->CsqInsertIrp))(Csq, Irp,
                                                                                                      InsertContext);
  } else {
    Csq->CsqInsertIrp(Csq, Irp);
  }
  if (!NT_SUCCESS(Status)) {
    IoSetCancelRoutine(Irp, NULL);
    if (Context != NULL) {
      Context->Irp = NULL;
    }
    Irp->Tail.Overlay.DriverContext[CsqSlot] = NULL;
  } else {
    IoMarkIrpPending(Irp);
  }
  Csq->CsqReleaseLock(Csq, Irql);
  return Status;
}

VOID NTAPI IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context)
{
  IoCsqInsertIrpEx(Csq, Irp, Context, NULL);
}

PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
  KIRQL Irql;
  Csq->CsqAcquireLock(Csq, &Irql);
  PIRP Irp = Csq->CsqPeekNextIrp(Csq, NULL, PeekContext);
  while (Irp != NULL && !Claim(Csq, Irp)) {
    Irp = Csq->CsqPeekNextIrp(Csq, Irp, PeekContext);
  }
  Csq->CsqReleaseLock(Csq, Irql);
  return Irp;
}

PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context)
{
  KIRQL Irql;
  Csq->CsqAcquireLock(Csq, &Irql);
  PIRP Irp = Context->Irp;
  if (Irp != NULL && !Claim(Csq, Irp)) {
    Irp = NULL;
  }
  Csq->CsqReleaseLock(Csq, Irql);
  return Irp;
}

} // extern "C"
