/*
 * Sends vendor control requests to the adapter one after another from a worker thread, so callers
 * need not wait for the bus. Queued requests come from a shared free pool, go into a list and
 * release a semaphore; the worker then takes one, sends it, answers its callback and puts it back
 * in the pool. Port cycles take a second list and semaphore on the same worker, while the
 * synchronous read submits in the caller's own thread. The pipe must be initialised before
 * requests are queued, and stopping drains the vendor list, ends the worker and answers what is
 * left.
 */
#include "CUsbControlPipe.h"

#include "CUsbPipeOwner.h"
#include "KvUsbTrace.h"

CUsbControlPipe::CUsbControlPipe()
    : m_vendorSemaphore(nullptr), m_cycleSemaphore(nullptr), m_requestQueue(listLinkOffset),
      m_cycleQueue(listLinkOffset), m_current(nullptr)
{
  KeInitializeSpinLock(&m_currentLock);
  CUsbControlPipe::setDefaultName();
}

// The worker's steps get this object as their context, so the thread has to end before the members
// go.
CUsbControlPipe::~CUsbControlPipe()
{
  usbTrace(USB_TRACE_LIFETIME, "CUsbControlPipe::~CUsbControlPipe() %p", this);
  if (m_worker.isRunning()) {
    m_worker.stopThread();
  }
}

void CUsbControlPipe::setDefaultName()
{
  setName("controlPipe");
}

// Can be called again: the loop tops the pool up to requestCount, and existing semaphores and a
// running worker are kept. The state becomes psRunning last, so a failed call leaves it unchanged.
NTSTATUS CUsbControlPipe::init(CUsbPipeOwner* owner, ULONG requestCount, USHORT vendorFunction)
{
  m_owner = owner;
  // Each queued request releases the semaphore once, so the pool is kept smaller than the
  // semaphore's limit.
  if (requestCount >= static_cast<ULONG>(VendorSemaphoreLimit)) {
    requestCount = VendorSemaphoreLimit - 1;
  }
  while (m_requestCount < requestCount) {
    CUsbRequest* request = allocRequest(0);
    if (request == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->setVendorFunction(vendorFunction);
    addRequest(request);
  }
  if (m_vendorSemaphore == nullptr) {
    m_vendorSemaphore = m_worker.addSemaphore(this, vendorWork, VendorSemaphoreLimit);
    m_cycleSemaphore = m_worker.addSemaphore(this, cycleWork, CycleSemaphoreLimit);
    if (m_vendorSemaphore == nullptr || m_cycleSemaphore == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!m_worker.isRunning()) {
    NTSTATUS status = m_worker.startThread();
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  setState(psRunning);
  return STATUS_SUCCESS;
}

// STATUS_PENDING means the callback will report the result. With any other status nothing was
// queued and the callback is not called.
NTSTATUS CUsbControlPipe::queueVendor(bool in, UCHAR requestCode, USHORT value, USHORT index, PVOID buffer,
                                      ULONG length, PUSB_REQUEST_CALLBACK callback, PVOID context)
{
  // By state only psStopped is refused, so a request can still join the queue while
  // stopControlPipe() drains it.
  if (state() == psStopped || !m_worker.isRunning()) {
    return STATUS_DEVICE_REMOVED;
  }
  CUsbRequest* request = takeRequest();
  if (request == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (in) {
    request->vendorIn(requestCode, value, index, buffer, length);
  } else {
    request->vendorOut(requestCode, value, index, buffer, length);
  }
  request->setCallback(callback, context);
  // The request must be complete and in the list before the release. A worker woken earlier could
  // find the list empty and use up the count, leaving the request there until some later release.
  m_requestQueue.spinListInsertTail(request);
  m_worker.releaseSemaphore(m_vendorSemaphore);
  return STATUS_PENDING;
}

NTSTATUS CUsbControlPipe::vendorOutAsync(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                                         PUSB_REQUEST_CALLBACK callback, PVOID context)
{
  return queueVendor(false, requestCode, value, index, buffer, length, callback, context);
}

NTSTATUS CUsbControlPipe::vendorInAsync(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                                        PUSB_REQUEST_CALLBACK callback, PVOID context)
{
  return queueVendor(true, requestCode, value, index, buffer, length, callback, context);
}

// stopControlPipe() cancels under the same lock, so once setCurrent(nullptr) returns, a stop can
// no longer reach the request and it may be reused.
void CUsbControlPipe::setCurrent(CUsbRequest* request)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_currentLock, &irql);
  m_current = request;
  KeReleaseSpinLock(&m_currentLock, irql);
}

VOID CUsbControlPipe::vendorWork(PVOID context)
{
  static_cast<CUsbControlPipe*>(context)->workerStep();
}

void CUsbControlPipe::workerStep()
{
  // Counted before it leaves the queue, so a stop never finds it in neither place.
  InterlockedIncrement(&m_pendingCount);
  auto* request = static_cast<CUsbRequest*>(m_requestQueue.spinListRemoveHead());
  if (request == nullptr) {
    // The count was raised for nothing. A stop may have seen it and begun to wait, so it is woken
    // when the count falls back to zero.
    if (InterlockedDecrement(&m_pendingCount) == 0 && isStopping()) {
      KeSetEvent(&m_idleEvent, IO_NO_INCREMENT, FALSE);
    }
    return;
  }
  // A stop may cancel the IRP from the moment it is prepared until it is back, never while it is reused.
  request->prepareVendorCommand();
  setCurrent(request);
  NTSTATUS status = request->callVendorCommand();
  setCurrent(nullptr);
  if (status != STATUS_SUCCESS) {
    usbTrace(USB_TRACE_VENDOR, "control pipe request failed %X, urb status %X (%s)", status, request->UrbStatus(),
             usbdStatusName(request->UrbStatus()));
  } else if (request->IsRead()) {
    usbTrace(USB_TRACE_VENDOR, "control pipe read completed %p, len %d", request,
             request->Urb()->UrbControlVendorClassRequest.TransferBufferLength);
  } else {
    usbTrace(USB_TRACE_VENDOR, "control pipe write completed %p, status %X", request, status);
  }
  // During a stop the callback gets STATUS_DELETE_PENDING even if the transfer succeeded; the
  // traces above show the real result.
  if (isStopping()) {
    status = STATUS_DELETE_PENDING;
  }
  // The callback runs before the release, after which another caller may take the request. The
  // count drops last, so a stop keeps waiting while the callback runs.
  request->signalCompletion(request->IsRead() ? USB_EVENT_READ_COMPLETED : USB_EVENT_WRITE_COMPLETED, status);
  releaseRequest(request);
  LONG pending = InterlockedDecrement(&m_pendingCount);
  // A stop waits for every request queued before it; each step lets it look again.
  if (isStopping()) {
    if (pending == 0) {
      usbTrace(USB_TRACE_PIPE_STOP, "no more pending request, set event");
    }
    KeSetEvent(&m_idleEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Does not pass through m_requestQueue, but draws on the same pool and fails when that is empty.
// On failure *transferred stays 0.
NTSTATUS CUsbControlPipe::vendorRead(UCHAR requestCode, USHORT value, USHORT index, PVOID buffer, ULONG length,
                                     ULONG* transferred)
{
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! vendorRead() failed, bad IRQL");
    return STATUS_ACCESS_DENIED;
  }
  CUsbRequest* request = takeRequest();
  if (request == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  request->vendorIn(requestCode, value, index, buffer, length);
  NTSTATUS status = request->submitVendorCommand();
  // The URB now holds the number of bytes actually moved; it must be read before the request goes
  // back to the pool.
  if (transferred != nullptr && NT_SUCCESS(status)) {
    *transferred = request->Urb()->UrbControlVendorClassRequest.TransferBufferLength;
  }
  releaseRequest(request);
  return status;
}

// The request belongs to the pipe that asked for the cycle, not to this pool. STATUS_SUCCESS means
// queued, not cycled; on failure the caller still holds the request.
NTSTATUS CUsbControlPipe::queuePortCycle(CUsbRequest* request)
{
  if (!m_worker.isRunning() || state() == psStopped) {
    return STATUS_DEVICE_REMOVED;
  }
  m_cycleQueue.spinListInsertTail(request);
  m_worker.releaseSemaphore(m_cycleSemaphore);
  return STATUS_SUCCESS;
}

VOID CUsbControlPipe::cycleWork(PVOID context)
{
  static_cast<CUsbControlPipe*>(context)->cycleStep();
}

// Cycles are not counted in m_pendingCount, so a stop does not wait for queued ones; failQueued()
// hands those back.
void CUsbControlPipe::cycleStep()
{
  auto* request = static_cast<CUsbRequest*>(m_cycleQueue.spinListRemoveHead());
  if (request == nullptr) {
    return;
  }
  // Its completion gives the request back to the pipe it belongs to.
  request->cyclePort();
}

void CUsbControlPipe::failQueued()
{
  // What the worker never ran is still answered, so no caller waits for it for ever.
  while (auto* request = static_cast<CUsbRequest*>(m_requestQueue.spinListRemoveHead())) {
    request->signalCompletion(request->IsRead() ? USB_EVENT_READ_COMPLETED : USB_EVENT_WRITE_COMPLETED,
                              STATUS_DELETE_PENDING);
    releaseRequest(request);
  }
  while (auto* request = static_cast<CUsbRequest*>(m_cycleQueue.spinListRemoveHead())) {
    // Goes back through its own pipe, since releaseRequest() here would put it in the wrong pool.
    request->Pipe()->onCycleCompleted(request);
  }
}

// Blocks, so it needs an IRQL below DISPATCH_LEVEL. It must not be called from a callback that
// workerStep() runs: that request is still counted, and the loop would never end.
NTSTATUS CUsbControlPipe::stopControlPipe(ULONG code)
{
  cancelTimer();
  usbTrace(USB_TRACE_PIPE_STOP, "stopControlPipe() <%s> in state <%s> (%d)", getName(), stateName(state()), code);
  switch (state()) {
  case psIdle:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit, pipe is idle");
    return STATUS_SUCCESS;
  case psStopped:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit, pipe already stopped");
    return STATUS_SUCCESS;
  case psRunning:
  case psPending:
    setState(psStopPending);
    break;
  case psError:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() in psError state");
    break;
  case psStopPending:
    break;
  default:
    usbTrace(USB_TRACE_PIPE_STOP, "bad pipeState <%s> for stop", stateName(state()));
    break;
  }
  KeSetEvent(&m_idleEvent, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&m_idleEvent);
  // What was queued before the stop still goes out; a request the bus keeps past a wait is cancelled.
  while (pendingCount() > 0 || !m_requestQueue.spinListIsEmpty()) {
    usbTrace(USB_TRACE_PIPE_STOP, "wait for %d pending requests ...", pendingCount());
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 100 ms would be -1000000.
    timeout.QuadPart = -static_cast<LONGLONG>(StopWaitMilliseconds) * 10000;
    NTSTATUS wait = KeWaitForSingleObject(&m_idleEvent, Executive, KernelMode, FALSE, &timeout);
    // Cleared before the loop condition is tested again, so a step that finishes after this sets
    // the event anew and is not missed.
    KeClearEvent(&m_idleEvent);
    // Some step finished, so the queue is moving. Only a full wait without a signal leads to a
    // cancel.
    if (wait != STATUS_TIMEOUT) {
      continue;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_currentLock, &irql);
    CUsbRequest* current = m_current;
    // Cancelled with the lock held, so the worker cannot clear m_current and recycle the request
    // meanwhile. workerStep() still completes it, and the loop waits for that.
    bool cancelled = current != nullptr && current->cancel();
    KeReleaseSpinLock(&m_currentLock, irql);
    if (current != nullptr) {
      if (cancelled) {
        usbTrace(USB_TRACE_PIPE_STOP, "usb request %p, cancel Irp %p on control pipe", current, current->Irp());
      } else {
        usbTrace(USB_TRACE_PIPE_STOP, "usb request %p, cancel Irp %p  Cancel Failed", current, current->Irp());
      }
    } else if (pendingCount() > 0) {
      usbTrace(USB_TRACE_PIPE_STOP, "!! upRequestPending but no request in Queue %d", pendingCount());
    }
  }
  onStop(code);
  if (m_worker.isRunning()) {
    m_worker.stopThread();
  }
  // Runs after the worker has ended, so nothing else takes requests from the two lists.
  failQueued();
  changeState(psStopPending, psStopped);
  usbTrace(USB_TRACE_PIPE_STOP, " %d control blocks in free queue", m_freeQueue.spinListCount());
  usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit");
  return STATUS_SUCCESS;
}
