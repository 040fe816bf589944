#include "CUsbPipe.h"

#include <string.h>

#include "CUsbControlPipe.h"
#include "CUsbPipeOwner.h"
#include "KMemory.h"
#include "KvUsbTrace.h"

namespace {

struct UsbdStatusText {
  USBD_STATUS status;
  const char* name;
};

const UsbdStatusText usbdStatusTexts[] = {
    {USBD_STATUS_CANCELING, "CANCELING"},
    {USBD_STATUS_NO_MEMORY, "NO_MEMORY"},
    {USBD_STATUS_INVALID_URB_FUNCTION, "INVALID_URB_FUNCTION"},
    {USBD_STATUS_INVALID_PARAMETER, "INVALID_PARAMETER"},
    {USBD_STATUS_ERROR_BUSY, "ERROR_BUSY"},
    {USBD_STATUS_REQUEST_FAILED, "REQUEST_FAILED"},
    {USBD_STATUS_INVALID_PIPE_HANDLE, "INVALID_PIPE_HANDLE"},
    {USBD_STATUS_NO_BANDWIDTH, "NO_BANDWIDTH"},
    {USBD_STATUS_INTERNAL_HC_ERROR, "INTERNAL_HC_ERROR"},
    {USBD_STATUS_ERROR_SHORT_TRANSFER, "ERROR_SHORT_TRANSFER"},
    {USBD_STATUS_CRC, "CRC"},
    {USBD_STATUS_BTSTUFF, "BTSTUFF"},
    {USBD_STATUS_DATA_TOGGLE_MISMATCH, "DATA_TOGGLE_MISMATCH"},
    {USBD_STATUS_STALL_PID, "STALL_PID"},
    {USBD_STATUS_DEV_NOT_RESPONDING, "DEV_NOT_RESPONDING"},
    {USBD_STATUS_PID_CHECK_FAILURE, "PID_CHECK_FAILURE"},
    {USBD_STATUS_UNEXPECTED_PID, "UNEXPECTED_PID"},
    {USBD_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
    {USBD_STATUS_DATA_UNDERRUN, "DATA_UNDERRUN"},
    {USBD_STATUS_RESERVED1, "RESERVED1"},
    {USBD_STATUS_RESERVED2, "RESERVED2"},
    {USBD_STATUS_BUFFER_OVERRUN, "BUFFER_OVERRUN"},
    {USBD_STATUS_BUFFER_UNDERRUN, "BUFFER_UNDERRUN"},
    {USBD_STATUS_NOT_ACCESSED, "NOT_ACCESSED"},
    {USBD_STATUS_FIFO, "FIFO"},
    {USBD_STATUS_ENDPOINT_HALTED, "ENDPOINT_HALTED"},
    {USBD_STATUS_BAD_START_FRAME, "BAD_START_FRAME"},
    {USBD_STATUS_ISOCH_REQUEST_FAILED, "ISOCH_REQUEST_FAILED"},
    {USBD_STATUS_FRAME_CONTROL_OWNED, "FRAME_CONTROL_OWNED"},
    {USBD_STATUS_FRAME_CONTROL_NOT_OWNED, "FRAME_CONTROL_NOT_OWNED"},
    {USBD_STATUS_DEVICE_GONE, "DEVICE_GONE"},
    {USBD_STATUS_CANCELED, "CANCELED"},
};

const char* const stateNames[] = {"psIdle",  "psStopped",      "psRunning",    "psPending",
                                  "psError", "psStopPrepared", "psStopPending"};

VOID NTAPI restartWorkItem(PDEVICE_OBJECT, PVOID context)
{
  static_cast<CUsbPipe*>(context)->restartWork();
}

} // namespace

const char* CUsbPipe::stateName(ULONG state)
{
  return state < sizeof(stateNames) / sizeof(stateNames[0]) ? stateNames[state] : "psUnknown state";
}

const char* CUsbPipe::usbdStatusName(USBD_STATUS status)
{
  for (const UsbdStatusText& text : usbdStatusTexts) {
    if (text.status == status) {
      return text.name;
    }
  }
  return "Unknown error";
}

CUsbPipe::CUsbPipe()
    : m_pendingQueue(listLinkOffset), m_freeQueue(listLinkOffset), m_owner(nullptr), m_pendingCount(0),
      m_timerRunning(0), m_readCompletions(0), m_errors(0), m_restartCount(0), m_firstRestartTime(0), m_completions(0),
      m_signalProc(nullptr), m_signalUserData(nullptr), m_state(psIdle), m_restartDelay(DefaultRestartDelay),
      m_lastError(USBD_STATUS_SUCCESS), m_workItem(nullptr), m_restartWorks(0), m_requests(), m_requestCount(0),
      m_heldQueue(listLinkOffset), m_restartDue(false)
{
  RtlZeroMemory(&m_registration, sizeof(m_registration));
  KeInitializeEvent(&m_idleEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_restartIdle, NotificationEvent, TRUE);
  KeInitializeTimer(&m_timer);
  KeInitializeDpc(&m_dpc, timerDpc, this);
  KeInitializeSpinLock(&m_stateLock);
  strcpy(m_name, "usb pipe");
}

CUsbPipe::~CUsbPipe()
{
  usbTrace(USB_TRACE_LIFETIME, "CUsbPipe::~CUsbPipe() %p <%s>", this, m_name);
  KeCancelTimer(&m_timer);
  KeRemoveQueueDpc(&m_dpc);
  // A timer that has just fired may still queue the restart; the restart then runs on the pipe and its requests.
  KeFlushQueuedDpcs();
  waitForRestartWork();
  for (ULONG i = 0; i < m_requestCount; ++i) {
    delete m_requests[i];
    m_requests[i] = nullptr;
  }
}

void CUsbPipe::setName(const char* name)
{
  strncpy(m_name, name, sizeof(m_name) - 1);
  m_name[sizeof(m_name) - 1] = 0;
}

void CUsbPipe::setDefaultName()
{
  setName("usb pipe");
}

void CUsbPipe::setState(USB_PIPE_STATE newState)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  ULONG old = m_state;
  __atomic_store_n(&m_state, newState, __ATOMIC_RELEASE);
  KeReleaseSpinLock(&m_stateLock, irql);
  if (old != newState && !(newState == psStopPending && (old == psIdle || old == psStopped))) {
    usbTrace(USB_TRACE_FLOW, "pipe <%s>, %s -> %s", m_name, stateName(old), stateName(newState));
  }
}

bool CUsbPipe::changeState(USB_PIPE_STATE from, USB_PIPE_STATE to)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  bool changed = m_state == from;
  if (changed) {
    __atomic_store_n(&m_state, to, __ATOMIC_RELEASE);
  }
  KeReleaseSpinLock(&m_stateLock, irql);
  if (changed) {
    usbTrace(USB_TRACE_FLOW, "pipe <%s>, %s -> %s", m_name, stateName(from), stateName(to));
  }
  return changed;
}

void CUsbPipe::addRequest(CUsbRequest* request)
{
  m_requests[m_requestCount++] = request;
  m_freeQueue.spinListInsertTail(request);
}

CUsbRequest* CUsbPipe::allocRequest(ULONG bufferSize)
{
  auto* request = new (NonPagedPool) CUsbRequest;
  if (request == nullptr) {
    usbError("! cannot create CUsbRequest object");
    return nullptr;
  }
  NTSTATUS status = request->init(m_owner, this, bufferSize);
  if (!NT_SUCCESS(status)) {
    usbError("! cannot initialize CUsbRequest object, error %X", status);
    delete request;
    return nullptr;
  }
  return request;
}

NTSTATUS CUsbPipe::Initialize(CUsbPipeOwner* owner, ULONG requestCount, ULONG bufferSize, UCHAR endpointAddress)
{
  usbTrace(USB_TRACE_START, "init pipe ea %.2X fifo %d", endpointAddress, bufferSize);
  m_owner = owner;
  m_registration.endpointAddress = endpointAddress;
  m_registration.maximumTransferSize = bufferSize;
  NTSTATUS status = owner->usbLowerDevice()->RegisterPipe(&m_registration);
  if (!NT_SUCCESS(status)) {
    m_registration.endpointAddress = 0;
    m_registration.maximumTransferSize = 0;
    usbError("CUsbPipe::Initialize() failed %X", status);
    return status;
  }
  // A second start of the device keeps the requests of the first.
  while (m_requestCount < requestCount && m_requestCount < MaxRequests) {
    CUsbRequest* request = allocRequest(bufferSize);
    if (request == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    addRequest(request);
  }
  setDefaultName();
  return STATUS_SUCCESS;
}

CUsbRequest* CUsbPipe::takeRequest()
{
  auto* request = static_cast<CUsbRequest*>(m_freeQueue.spinListRemoveHead());
  if (request == nullptr) {
    usbError("! cannot alloc usbRequest, free queue size %d, pending %d", m_freeQueue.spinListCount(), pendingCount());
    return nullptr;
  }
  request->resetCurrent();
  return request;
}

void CUsbPipe::releaseRequest(CUsbRequest* request)
{
  m_freeQueue.spinListInsertTail(request);
}

bool CUsbPipe::cancelRequest(CUsbRequest* request)
{
  return request->cancel();
}

void CUsbPipe::requestDone()
{
  if (InterlockedDecrement(&m_pendingCount) == 0 && isStopping()) {
    usbTrace(USB_TRACE_PIPE_STOP, "no pending request, set event");
    KeSetEvent(&m_idleEvent, IO_NO_INCREMENT, FALSE);
  }
}

bool CUsbPipe::passToBus(CUsbRequest* request, NTSTATUS* status)
{
  USB_PIPE_STATE current = state();
  if (current == psStopped) {
    *status = STATUS_DEVICE_REMOVED;
    return false;
  }
  if (current != psRunning && current != psPending) {
    *status = STATUS_DEVICE_BUSY;
    return false;
  }
  InterlockedIncrement(&m_pendingCount);
  m_pendingQueue.spinListInsertTail(request);
  bool busCalled = false;
  *status = request->submit(&busCalled);
  if (busCalled) {
    // From here the completion routine owns the request, whatever IoCallDriver returned.
    return true;
  }
  m_pendingQueue.spinListRemove(request);
  requestDone();
  return false;
}

NTSTATUS CUsbPipe::submitRequest(CUsbRequest* request)
{
  NTSTATUS status;
  if (!passToBus(request, &status)) {
    releaseRequest(request);
  }
  return status;
}

bool CUsbPipe::holdUntilRestarted(CUsbRequest* request)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  bool hold = m_restartDue && m_state == psError;
  if (hold) {
    m_heldQueue.InsertTail(request);
  }
  KeReleaseSpinLock(&m_stateLock, irql);
  if (hold) {
    usbTrace(USB_TRACE_FLOW, "<%s> request %p kept until the pipe is restarted", m_name, request);
  }
  return hold;
}

void CUsbPipe::endRestart(NTSTATUS status)
{
  KLinkedList kept(listLinkOffset);
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  m_restartDue = false;
  bool usableAgain = NT_SUCCESS(status) && m_state == psError;
  if (usableAgain) {
    __atomic_store_n(&m_state, psPending, __ATOMIC_RELEASE);
  }
  for (PVOID request = m_heldQueue.RemoveHead(); request != nullptr; request = m_heldQueue.RemoveHead()) {
    kept.InsertTail(request);
  }
  KeReleaseSpinLock(&m_stateLock, irql);
  if (usableAgain) {
    usbTrace(USB_TRACE_FLOW, "pipe <%s>, %s -> %s", m_name, stateName(psError), stateName(psPending));
  }
  for (auto* request = static_cast<CUsbRequest*>(kept.RemoveHead()); request != nullptr;
       request = static_cast<CUsbRequest*>(kept.RemoveHead())) {
    NTSTATUS result = status;
    if (!NT_SUCCESS(status) || !passToBus(request, &result)) {
      failHeldTransfer(request, result);
    }
  }
}

void CUsbPipe::failHeldTransfer(CUsbRequest* request, NTSTATUS)
{
  releaseRequest(request);
}

void CUsbPipe::repairFreeQueue()
{
  usbTrace(USB_TRACE_PIPE_START, "Repair free queue");
  // Requests the bus still owns come back through their completion; only the lost ones return here.
  for (ULONG i = 0; i < m_requestCount; ++i) {
    if (!isFree(m_requests[i]) && !isPending(m_requests[i]) && !isHeld(m_requests[i])) {
      m_freeQueue.spinListInsertTail(m_requests[i]);
    }
  }
}

namespace {

// The whole walk under the list's lock: completions change the queues meanwhile.
bool listContains(KSpinLockedList& list, PVOID item)
{
  list.spinListLock();
  KLinkedList& elements = list.lockedList();
  bool found = false;
  for (PVOID element = elements.Head(); element != nullptr && !found; element = elements.Next(element)) {
    found = element == item;
  }
  list.spinListUnlock();
  return found;
}

} // namespace

bool CUsbPipe::isFree(CUsbRequest* request)
{
  return listContains(m_freeQueue, request);
}

bool CUsbPipe::isPending(CUsbRequest* request)
{
  return listContains(m_pendingQueue, request);
}

bool CUsbPipe::isHeld(CUsbRequest* request)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  bool found = false;
  for (PVOID element = m_heldQueue.Head(); element != nullptr && !found; element = m_heldQueue.Next(element)) {
    found = element == request;
  }
  KeReleaseSpinLock(&m_stateLock, irql);
  return found;
}

ULONG CUsbPipe::heldCount()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  ULONG count = m_heldQueue.Count();
  KeReleaseSpinLock(&m_stateLock, irql);
  return count;
}

NTSTATUS CUsbPipe::startPipe(bool reset)
{
  KeClearEvent(&m_idleEvent);
  USB_PIPE_STATE current = state();
  if (current == psRunning || current == psPending) {
    return STATUS_SUCCESS;
  }
  usbTrace(USB_TRACE_PIPE_START, "startPipe() <%s> (ea %X,handle %p) in state <%s>", m_name, endpointAddress(),
           pipeHandle(), stateName(current));
  __atomic_store_n(&m_errors, 0, __ATOMIC_RELEASE);
  setState(psPending);
  if (m_freeQueue.spinListCount() + m_pendingQueue.spinListCount() + heldCount() != m_requestCount) {
    repairFreeQueue();
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (reset) {
    status = resetPipe();
    if (!NT_SUCCESS(status)) {
      usbTrace(USB_TRACE_PIPE_START, "startPipe() failed %X in state <%s>", status, stateName(state()));
      startTimer(20);
      return status;
    }
  }
  status = startTransfers();
  if (state() == psError) {
    status = STATUS_UNSUCCESSFUL;
  }
  usbTrace(USB_TRACE_PIPE_START, "startPipe() exit %X in state <%s>", status, stateName(state()));
  return status;
}

NTSTATUS CUsbPipe::stopPipe(ULONG code)
{
  cancelTimer();
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() <%s> in state <%s>, Bad IRQL !", m_name, stateName(state()));
    return STATUS_ACCESS_DENIED;
  }
  usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() <%s> in state <%s> pending %d, head %p", m_name, stateName(state()),
           pendingCount(), m_pendingQueue.spinListHead());
  switch (state()) {
  case psIdle:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit, pipe is idle");
    return STATUS_SUCCESS;
  case psStopped:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit, pipe already stopped");
    return STATUS_SUCCESS;
  case psStopPending:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() exit, pipe stop already pending");
    return STATUS_SUCCESS;
  case psError:
    usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() in psError state");
    break;
  case psRunning:
  case psPending:
  case psStopPrepared:
    setState(psStopPending);
    break;
  default:
    usbTrace(USB_TRACE_PIPE_STOP, "bad pipe state <%s> for stop", stateName(state()));
    return STATUS_UNSUCCESSFUL;
  }
  endRestart(STATUS_DELETE_PENDING);
  // A restart queued before the stop takes a request of the pipe when it runs: it is over before they are counted.
  waitForRestartWork();

  if (pendingCount() > 0) {
    if (pipeHandle() != nullptr) {
      usbTrace(USB_TRACE_PIPE_STOP, "call Abort pipe %d request pending ...", pendingCount());
      m_owner->usbLowerDevice()->abortPipe(pipeHandle());
      usbTrace(USB_TRACE_PIPE_STOP, "Abort pipe completed, %d request pending (%d)", pendingCount(),
               m_pendingQueue.spinListCount());
    }
  }
  if (pendingCount() > 0) {
    usbTrace(USB_TRACE_PIPE_STOP, "<%s> wait for %d pending requests ...", m_name, pendingCount());
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(StopWaitMilliseconds) * 10000;
    if (KeWaitForSingleObject(&m_idleEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT &&
        pendingCount() > 0) {
      usbError("! timeout by pipe Abort()");
      auto* head = static_cast<CUsbRequest*>(m_pendingQueue.spinListHead());
      if (head != nullptr) {
        cancelRequest(head);
      }
      if (KeWaitForSingleObject(&m_idleEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT &&
          pendingCount() > 0) {
        // The requests are freed with the pipe: none may be left with the bus. Cancel them all and wait.
        usbError("! stopPipe(), %d requests still with the bus, cancel and wait", pendingCount());
        // From the table: a cancel may complete its request at once and change the pending queue.
        for (ULONG i = 0; i < m_requestCount; ++i) {
          if (isPending(m_requests[i])) {
            cancelRequest(m_requests[i]);
          }
        }
        while (pendingCount() > 0) {
          KeWaitForSingleObject(&m_idleEvent, Executive, KernelMode, FALSE, &timeout);
        }
      }
    }
  }
  onStop(code);
  changeState(psStopPending, psStopped);
  if (m_freeQueue.spinListCount() == m_requestCount) {
    usbTrace(USB_TRACE_PIPE_STOP, " %d control blocks in free queue, %d expected", m_freeQueue.spinListCount(),
             m_requestCount);
  } else {
    usbError("! stopPipe(), missing control blocks in free queue %d, %d expected", m_freeQueue.spinListCount(),
             m_requestCount);
  }
  usbTrace(USB_TRACE_PIPE_STOP, "stopPipe() <%s> exit %X", m_name, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS CUsbPipe::restartPipe()
{
  return startPipe(true);
}

NTSTATUS CUsbPipe::resetPipe()
{
  usbTrace(USB_TRACE_PIPE_START, "resetPipe() <%s>", m_name);
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    usbError("! bad IRQL for reset pipe");
    return STATUS_ACCESS_DENIED;
  }
  cancelTimer();
  __atomic_store_n(&m_errors, 0, __ATOMIC_RELEASE);
  CUsbRequest* request = takeRequest();
  if (request == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return request->resetPipe(pipeHandle());
}

void CUsbPipe::onResetCompleted(CUsbRequest* request)
{
  releaseRequest(request);
}

void CUsbPipe::onCycleCompleted(CUsbRequest* request)
{
  for (ULONG i = 0; i < m_requestCount; ++i) {
    if (m_requests[i] == request) {
      releaseRequest(request);
      return;
    }
  }
}

void CUsbPipe::onRequestCompleted(CUsbRequest* request, ULONG flags)
{
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_completions));
  m_pendingQueue.spinListRemove(request);
  const char* direction = (flags & USB_REQUEST_READ) != 0 ? "read" : "write";
  if (isStopping()) {
    usbTrace(USB_TRACE_PIPE_STOP, "<%s> %s %X completed %d, in state psStopp(ed)/(pending)", m_name, direction,
             request->IrpStatus(), request->TransferredLength());
    releaseRequest(request);
    requestDone();
    return;
  }
  NTSTATUS status = request->IrpStatus();
  if (status != STATUS_SUCCESS) {
    usbError("! <%s> %s request %p completed with error %X", m_name, direction, request, status);
    if ((flags & USB_REQUEST_DEVICE_GONE) == 0) {
      usbError(" irp %p, urb status %X (%s), pending %d", request->Irp(), request->UrbStatus(),
               usbdStatusName(request->UrbStatus()), pendingCount());
    }
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_errors));
    if ((flags & USB_REQUEST_READ) != 0) {
      onReadError(request);
    } else {
      onWriteError(request);
    }
  } else {
    if (!changeState(psPending, psRunning) && state() == psError) {
      usbTrace(USB_TRACE_FLOW, "irp %X (%s) completed in psError",
               static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(request->Irp())), direction);
      cancelTimer();
      changeState(psError, psRunning);
      __atomic_store_n(&m_errors, 0, __ATOMIC_RELEASE);
      // The restart is off: the pipe works again.
      endRestart(STATUS_SUCCESS);
    }
    if ((flags & USB_REQUEST_READ) != 0) {
      InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_readCompletions));
      onReadCompleted(request);
    } else {
      onWriteCompleted(request);
    }
  }
  requestDone();
}

void CUsbPipe::onReadCompleted(CUsbRequest* request)
{
  releaseRequest(request);
}

void CUsbPipe::onWriteCompleted(CUsbRequest* request)
{
  releaseRequest(request);
}

void CUsbPipe::signalError()
{
  usbTrace(USB_TRACE_FLOW, "signal error, %d request pending", pendingCount());
  if (!isInEndpoint()) {
    KIRQL irql;
    KeAcquireSpinLock(&m_stateLock, &irql);
    m_restartDue = true;
    KeReleaseSpinLock(&m_stateLock, irql);
  }
  setState(psError);
}

ULONG CUsbPipe::restartDelay(USBD_STATUS status)
{
  return status == USBD_STATUS_BAD_START_FRAME ? 10 : DefaultRestartDelay;
}

ULONG CUsbPipe::handleTransferError(CUsbRequest* request, bool read)
{
  USBD_STATUS urbStatus = request->UrbStatus();
  if (m_owner->isGoingAway()) {
    releaseRequest(request);
    return 0;
  }
  __atomic_store_n(&m_lastError, urbStatus, __ATOMIC_RELEASE);
  if (urbStatus == USBD_STATUS_DEV_NOT_RESPONDING) {
    if (read) {
      cancelTimer();
      usbError("!!! FATAL, USB Device not responding, restart device");
      if (m_owner->markDeviceGone()) {
        usbError("USB Device is gone, Wait for surprise removal");
      }
    }
    signalError();
    // The cycle needs PASSIVE_LEVEL: the control pipe's worker runs it, with this request lent to it.
    if (m_owner->claimPortCycle() && m_owner->usbControlPipe() != nullptr &&
        NT_SUCCESS(m_owner->usbControlPipe()->queuePortCycle(request))) {
      return 0;
    }
    releaseRequest(request);
    return 0;
  }
  releaseRequest(request);
  if (urbStatus == USBD_STATUS_DEVICE_GONE) {
    m_owner->markDeviceGone();
    return 0;
  }
  signalError();
  switch (urbStatus) {
  case USBD_STATUS_STALL_PID:
  case USBD_STATUS_ENDPOINT_HALTED:
    usbTrace(USB_TRACE_FLOW, "pipe stalled from firmware, try to restart");
    return m_restartDelay;
  case USBD_STATUS_BAD_START_FRAME:
  case USBD_STATUS_ISOCH_REQUEST_FAILED:
    return restartDelay(urbStatus);
  default:
    return DefaultRestartDelay;
  }
}

void CUsbPipe::onReadError(CUsbRequest* request)
{
  ULONG delay = handleTransferError(request, true);
  if (delay != 0) {
    startTimer(delay);
  }
}

void CUsbPipe::onWriteError(CUsbRequest* request)
{
  ULONG delay = handleTransferError(request, false);
  if (delay != 0) {
    startTimer(delay);
  }
}

void CUsbPipe::startTimer(ULONG milliseconds)
{
  if (InterlockedExchange(&m_timerRunning, 1) != 0) {
    return;
  }
  usbTrace(USB_TRACE_FLOW, "start Timer %d ms to restart pipe", milliseconds);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  KeSetTimer(&m_timer, due, &m_dpc);
}

void CUsbPipe::cancelTimer()
{
  if (KeCancelTimer(&m_timer)) {
    InterlockedExchange(&m_timerRunning, 0);
  }
}

VOID NTAPI CUsbPipe::timerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
  static_cast<CUsbPipe*>(context)->onTimer();
}

void CUsbPipe::onTimer()
{
  InterlockedExchange(&m_timerRunning, 0);
  usbTrace(USB_TRACE_FLOW, "timer for <%s> elapsed", m_name);
  if (!isStopping()) {
    signalPipe(PIPE_EVENT_TIMER, nullptr, static_cast<ULONG>(lastError()), 0);
  }
}

void CUsbPipe::signalPipe(ULONG event, PVOID buffer, ULONG length, ULONG stream)
{
  if (m_signalProc != nullptr) {
    m_signalProc(m_signalUserData, event, buffer, length, stream);
  }
}

NTSTATUS CUsbPipe::startTransfers()
{
  return STATUS_SUCCESS;
}

NTSTATUS CUsbPipe::onStop(ULONG)
{
  return STATUS_SUCCESS;
}

void CUsbPipe::prepareStop()
{
  cancelTimer();
  if (!changeState(psRunning, psStopPrepared)) {
    changeState(psError, psStopPrepared);
  }
  endRestart(STATUS_DELETE_PENDING);
}

void CUsbPipe::restartWork()
{
  PVOID item = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_workItem), nullptr);
  if (item != nullptr) {
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(item));
  }
  // A stop that came meanwhile has ended the restart.
  if (!isStopping()) {
    resetPipe();
  }
  // The last touch of the pipe: a stop or the pipe's deletion may go on from here, unless another restart was
  // queued meanwhile.
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  if (--m_restartWorks == 0) {
    KeSetEvent(&m_restartIdle, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&m_stateLock, irql);
}

void CUsbPipe::queueRestartWork()
{
  if (m_workItem != nullptr) {
    usbError("! queue WorkItem, already pending");
    return;
  }
  PIO_WORKITEM item = IoAllocateWorkItem(m_owner->usbDeviceObject());
  if (item == nullptr) {
    usbError("! cannot alloc work Item");
    endRestart(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // Under the lock a stop takes to change the state: either the stop finds the work queued, or the work is not.
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  const bool stopping = isStopping();
  const bool pending = m_workItem != nullptr;
  if (!stopping && !pending) {
    m_workItem = item;
    if (m_restartWorks++ == 0) {
      KeClearEvent(&m_restartIdle);
    }
  }
  KeReleaseSpinLock(&m_stateLock, irql);
  if (stopping || pending) {
    IoFreeWorkItem(item);
    if (pending) {
      usbError("! queue WorkItem, already pending");
    }
    return;
  }
  IoQueueWorkItem(item, restartWorkItem, DelayedWorkQueue, this);
}

void CUsbPipe::waitForRestartWork()
{
  KeWaitForSingleObject(&m_restartIdle, Executive, KernelMode, FALSE, nullptr);
  // The last restart set the event holding the lock: once the lock is had here, it has let go of the pipe.
  KIRQL irql;
  KeAcquireSpinLock(&m_stateLock, &irql);
  KeReleaseSpinLock(&m_stateLock, irql);
}
