#include "CRequestQueue.h"

#include "KDebugTrace.h"
#include "KList.h"
#include "KPnpDevice.h"

namespace {

PIRP irpOfEntry(PLIST_ENTRY entry)
{
  return reinterpret_cast<PIRP>(reinterpret_cast<PUCHAR>(entry) - irpListLinkOffset);
}

} // namespace

KCsqIrpQueue::KCsqIrpQueue()
    : m_csqLock(0), m_current(nullptr), m_busy(0), m_ownerHolds(0), m_currentCancelable(0), m_flushes(0),
      m_startLoop(nullptr)
{
  m_csq.queue = this;
  KeInitializeSpinLock(&m_csqLock);
  InitializeListHead(&m_waiting);
  IoCsqInitialize(&m_csq.csq, csqInsert, csqRemove, csqPeekNext, csqAcquireLock, csqReleaseLock, csqCompleteCanceled);
}

VOID KCsqIrpQueue::csqInsert(PIO_CSQ csq, PIRP irp)
{
  InsertTailList(&reinterpret_cast<CsqHolder*>(csq)->queue->m_waiting, &irp->Tail.Overlay.ListEntry);
}

VOID KCsqIrpQueue::csqRemove(PIO_CSQ, PIRP irp)
{
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

PIRP KCsqIrpQueue::csqPeekNext(PIO_CSQ csq, PIRP irp, PVOID peekContext)
{
  PLIST_ENTRY head = &reinterpret_cast<CsqHolder*>(csq)->queue->m_waiting;
  for (PLIST_ENTRY entry = irp != nullptr ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; entry != head;
       entry = entry->Flink) {
    PIRP candidate = irpOfEntry(entry);
    if (peekContext == nullptr || IoGetCurrentIrpStackLocation(candidate)->FileObject == peekContext) {
      return candidate;
    }
  }
  return nullptr;
}

VOID KCsqIrpQueue::csqAcquireLock(PIO_CSQ csq, PKIRQL irql)
{
  *irql = KeAcquireSpinLockRaiseToDpc(&reinterpret_cast<CsqHolder*>(csq)->queue->m_csqLock);
}

VOID KCsqIrpQueue::csqReleaseLock(PIO_CSQ csq, KIRQL irql)
{
  KeReleaseSpinLock(&reinterpret_cast<CsqHolder*>(csq)->queue->m_csqLock, irql);
}

VOID KCsqIrpQueue::csqCompleteCanceled(PIO_CSQ, PIRP irp)
{
  irp->IoStatus.Information = 0;
  KPnpDevice::completeRequest(irp, STATUS_CANCELLED);
}

void KCsqIrpQueue::makeCurrent(PIRP irp)
{
  m_busy = 1;
  m_current = irp;
  m_currentCancelable = 0;
  irp->Tail.Overlay.DriverContext[2] = this;
}

NTSTATUS KCsqIrpQueue::QueueIrp(PIRP irp)
{
  IoMarkIrpPending(irp);
  m_queueLock.Lock();
  if (m_busy || m_flushes != 0) {
    IoCsqInsertIrp(&m_csq.csq, irp, nullptr);
    m_queueLock.Unlock();
    return STATUS_PENDING;
  }
  makeCurrent(irp);
  m_queueLock.Unlock();
  StartIo(irp);
  return STATUS_PENDING;
}

NTSTATUS KCsqIrpQueue::queuePending(PIRP irp)
{
  IoMarkIrpPending(irp);
  IoCsqInsertIrp(&m_csq.csq, irp, nullptr);
  return STATUS_PENDING;
}

PIRP KCsqIrpQueue::RemoveNext()
{
  return IoCsqRemoveNextIrp(&m_csq.csq, nullptr);
}

NTSTATUS KCsqIrpQueue::StartNext(PIRP finished, CCHAR boost)
{
  NTSTATUS status = finished != nullptr ? finished->IoStatus.Status : STATUS_SUCCESS;
  PKTHREAD thread = KeGetCurrentThread();
  m_queueLock.Lock();
  m_ownerHolds = 0;
  // While a flush runs the next IRP stays waiting: the flush completes it, and ends the busy state.
  PIRP next = m_flushes == 0 ? RemoveNext() : nullptr;
  if (next != nullptr) {
    makeCurrent(next);
  } else {
    m_current = nullptr;
    m_busy = m_flushes != 0;
  }
  StartLoop* loop = m_startLoop;
  if (finished != nullptr && loop != nullptr && loop->running == finished && loop->thread == thread) {
    // Completed inside the StartIo of a loop further up this thread: the loop starts the next IRP, then completes
    // this one.
    loop->next = next;
    loop->finished = finished;
    loop->boost = boost;
    m_queueLock.Unlock();
    return status;
  }
  StartLoop own = {thread, next, nullptr, nullptr, IO_NO_INCREMENT};
  bool ownsLoop = loop == nullptr && next != nullptr;
  if (ownsLoop) {
    m_startLoop = &own;
  }
  m_queueLock.Unlock();

  PIRP toComplete = finished;
  CCHAR toCompleteBoost = boost;
  while (next != nullptr) {
    StartIo(next);
    PIRP done = toComplete;
    CCHAR doneBoost = toCompleteBoost;
    next = nullptr;
    toComplete = nullptr;
    if (ownsLoop) {
      m_queueLock.Lock();
      // The IRP left to the loop is started only while it is still current: a flush or the owner may have taken
      // it meanwhile.
      next = own.next == m_current ? own.next : nullptr;
      toComplete = own.finished;
      toCompleteBoost = own.boost;
      own.running = next;
      own.next = nullptr;
      own.finished = nullptr;
      if (next == nullptr) {
        m_startLoop = nullptr;
      }
      m_queueLock.Unlock();
    }
    // Completed after the queue was last touched: the completion may end the queue's owner.
    completeFinished(done, doneBoost);
  }
  completeFinished(toComplete, toCompleteBoost);
  return status;
}

// The IRP entered through the PnP device, which counted it: completing it here drops that count.
void KCsqIrpQueue::completeFinished(PIRP finished, CCHAR boost)
{
  if (finished != nullptr) {
    KPnpDevice::completeRequest(finished, finished->IoStatus.Status, boost);
  }
}

PIRP KCsqIrpQueue::CurrentIrp()
{
  m_queueLock.Lock();
  PIRP irp = m_current;
  m_queueLock.Unlock();
  return irp;
}

CRequestQueue::CRequestQueue() : m_owner(nullptr), m_dispatchProc(nullptr) {}

NTSTATUS CRequestQueue::StartIo(PIRP irp)
{
  if (m_dispatchProc == nullptr) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! CRequestQueue::StartIo(), undefined dispatch proc");
    }
    return STATUS_SUCCESS;
  }
  return m_dispatchProc(m_owner, irp);
}

bool CRequestQueue::claimCurrent()
{
  if (!m_currentCancelable) {
    return true;
  }
  m_currentCancelable = 0;
  if (IoSetCancelRoutine(m_current, nullptr) != nullptr) {
    return true;
  }
  m_current = nullptr;
  m_ownerHolds = 1;
  return false;
}

bool CRequestQueue::makeCurrentCancelable(PIRP irp)
{
  m_queueLock.Lock();
  if (m_current != irp) {
    m_queueLock.Unlock();
    return false;
  }
  IoSetCancelRoutine(irp, cancelCurrent);
  const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE;
  if (!cancelled || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    // Not cancelled yet, or cancelled just now: then the routine has it.
    m_currentCancelable = 1;
    m_queueLock.Unlock();
    return !cancelled;
  }
  m_current = nullptr;
  m_ownerHolds = 1;
  m_queueLock.Unlock();
  completeTaken(irp, STATUS_CANCELLED, 0);
  return false;
}

VOID CRequestQueue::cancelCurrent(PDEVICE_OBJECT, PIRP irp)
{
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CRequestQueue* queue = queueOfIrp(irp);
  queue->m_queueLock.Lock();
  // A take that found the routine gone has left the queue held for it already.
  if (queue->m_current == irp) {
    queue->m_current = nullptr;
    queue->m_currentCancelable = 0;
    queue->m_ownerHolds = 1;
  }
  queue->m_queueLock.Unlock();
  queue->completeTaken(irp, STATUS_CANCELLED, 0);
}

PIRP CRequestQueue::takeCurrent()
{
  m_queueLock.Lock();
  PIRP irp = m_current;
  if (irp != nullptr && !claimCurrent()) {
    irp = nullptr;
  }
  if (irp != nullptr) {
    m_current = nullptr;
    m_ownerHolds = 1;
  }
  m_queueLock.Unlock();
  return irp;
}

NTSTATUS CRequestQueue::completeCurrent(NTSTATUS status, ULONG_PTR information)
{
  PIRP irp = takeCurrent();
  if (irp == nullptr) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! CRequestQueue::completeCurrent(), no IRP pending");
    }
    return status;
  }
  return completeTaken(irp, status, information);
}

NTSTATUS CRequestQueue::completeTaken(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  PDRIVER_CANCEL cancelRoutine = IoSetCancelRoutine(irp, nullptr);
  if (status == STATUS_SUCCESS || status == STATUS_TIMEOUT) {
    irp->IoStatus.Information = information;
  } else {
    if (status == STATUS_CANCELLED && (*pCommonMask & DBG_INFO)) {
      dbPrint(dbInfo, "IRP %p %p cancelled, %p", irp, irp, cancelRoutine);
    }
    irp->IoStatus.Information = 0;
  }
  irp->IoStatus.Status = status;
  StartNext(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CRequestQueue::completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
  IoSetCancelRoutine(irp, nullptr);
  irp->IoStatus.Information = status == STATUS_SUCCESS ? information : 0;
  return KPnpDevice::completeRequest(irp, status);
}

PIRP CRequestQueue::takeForFlush()
{
  m_queueLock.Lock();
  PIRP irp = m_current;
  if (irp != nullptr && !claimCurrent()) {
    irp = nullptr;
  }
  m_current = nullptr;
  if (irp == nullptr) {
    irp = RemoveNext();
  }
  if (irp == nullptr) {
    // The last look and the end of the flush under the lock, so that nothing queued meanwhile is left waiting;
    // an IRP the owner took keeps the queue busy until the owner finishes it.
    m_flushes--;
    m_busy = m_flushes != 0 || m_ownerHolds;
  }
  m_queueLock.Unlock();
  return irp;
}

ULONG CRequestQueue::flush(NTSTATUS status)
{
  m_queueLock.Lock();
  m_flushes++;
  PIRP current = m_current;
  m_queueLock.Unlock();
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, " Flush request queue, current irp %p", current);
  }
  ULONG count = 0;
  // Each IRP passes to the flush under the lock, so that an owner finishing the current IRP and this flush never
  // both complete it.
  while (PIRP irp = takeForFlush()) {
    irp->IoStatus.Information = 0;
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "  flush irp %p with status %X", irp, status);
    }
    KPnpDevice::completeRequest(irp, status);
    count++;
  }
  return count;
}
