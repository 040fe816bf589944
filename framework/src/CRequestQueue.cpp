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

KCsqIrpQueue::KCsqIrpQueue() : m_csqLock(0), m_current(nullptr), m_busy(0)
{
  m_csq.queue = this;
  KeInitializeSpinLock(&m_csqLock);
  InitializeListHead(&m_waiting);
  IoCsqInitialize(&m_csq.csq, csqInsert, csqRemove, csqPeekNext, csqAcquireLock, csqReleaseLock,
                  csqCompleteCanceled);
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

NTSTATUS KCsqIrpQueue::QueueIrp(PIRP irp)
{
  IoMarkIrpPending(irp);
  m_queueLock.Lock();
  if (m_busy) {
    IoCsqInsertIrp(&m_csq.csq, irp, nullptr);
    m_queueLock.Unlock();
    return STATUS_PENDING;
  }
  m_busy = 1;
  m_current = irp;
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
  m_queueLock.Lock();
  PIRP next = RemoveNext();
  m_current = next;
  if (next == nullptr) {
    m_busy = 0;
  }
  m_queueLock.Unlock();
  if (next != nullptr) {
    StartIo(next);
  }
  if (finished == nullptr) {
    return STATUS_SUCCESS;
  }
  NTSTATUS status = finished->IoStatus.Status;
  // The IRP entered through the PnP device, which counted it: completing it here drops that count.
  KPnpDevice::completeRequest(finished, status, boost);
  return status;
}

CRequestQueue::CRequestQueue() : m_owner(nullptr), m_dispatchProc(nullptr), m_flushing(0) {}

NTSTATUS CRequestQueue::StartIo(PIRP irp)
{
  if (m_flushing) {
    return STATUS_SUCCESS;
  }
  if (m_dispatchProc == nullptr) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! CRequestQueue::StartIo(), undefined dispatch proc");
    }
    return STATUS_SUCCESS;
  }
  irp->Tail.Overlay.DriverContext[2] = this;
  return m_dispatchProc(m_owner, irp);
}

NTSTATUS CRequestQueue::completeCurrent(NTSTATUS status, ULONG_PTR information)
{
  m_queueLock.Lock();
  PIRP irp = m_current;
  if (irp == nullptr) {
    m_queueLock.Unlock();
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! CRequestQueue::completeCurrent(), no IRP pending");
    }
    return status;
  }
  m_current = nullptr;
  PDRIVER_CANCEL cancelRoutine = IoSetCancelRoutine(irp, nullptr);
  m_queueLock.Unlock();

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

ULONG CRequestQueue::flush(NTSTATUS status)
{
  m_flushing = 1;
  m_queueLock.Lock();
  PIRP irp = m_current;
  m_current = nullptr;
  m_queueLock.Unlock();
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, " Flush request queue, current irp %p", irp);
  }
  ULONG count = 0;
  for (;;) {
    if (irp == nullptr) {
      // The last look and the idle state under the lock, so that nothing queued meanwhile is left waiting.
      m_queueLock.Lock();
      irp = RemoveNext();
      if (irp == nullptr) {
        m_busy = 0;
        m_queueLock.Unlock();
        break;
      }
      m_queueLock.Unlock();
    }
    irp->IoStatus.Information = 0;
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "  flush irp %p with status %X", irp, status);
    }
    KPnpDevice::completeRequest(irp, status);
    count++;
    irp = nullptr;
  }
  m_flushing = 0;
  return count;
}
