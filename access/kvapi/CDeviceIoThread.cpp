/*
 * Runs overlapped reads and writes on one device handle from a single work thread. openDevice
 * comes first, then startIo builds the node pool, the events and the thread. onPrepareWait keeps
 * one read in flight, while onEvent collects finished requests and starts the next queued write.
 * Nodes move from the free list to a queued or pending list and back, and buffers lent by writers
 * return through onWriteComplete. Teardown has a fixed order: the thread ends, its I/O is
 * cancelled and waited for, then events and nodes are freed.
 */
#include "CDeviceIoThread.h"

#include <interlocked.h>
#include <debugOut.h>

#include <new>

CDeviceIoThread::CDeviceIoThread()
{
  InitializeCriticalSection(&m_RequestLock);
}

// The subclass has stopped the thread and handed back its writes; what is left is freed without callbacks.
CDeviceIoThread::~CDeviceIoThread()
{
  // The base version is called by name: this class's stop() would lead through cancelIo to
  // onWriteComplete, which is pure virtual once the subclass part is destroyed.
  CWorkThread::stop(INFINITE);
  if (m_Device != INVALID_HANDLE_VALUE) {
    CancelIoEx(m_Device, nullptr);
    closeDevice();
    // The driver may still use the buffers and OVERLAPPEDs of these nodes, so both lists are
    // waited out before the events close and the members go.
    for (CDoubleList<CIoNode>* list : {&m_PendingReads, &m_PendingWrites}) {
      for (CIoNode* node = list->getHead(); node != nullptr; node = list->getNext(node)) {
        ULONG length;
        requestResult(node, TRUE, &length);
      }
    }
  }
  for (HANDLE handle : {m_ReadEvent, m_WriteEvent, m_WriteSemaphore}) {
    if (handle != nullptr) {
      CloseHandle(handle);
    }
  }
  if (m_RequestEvent != nullptr) {
    CloseHandle(m_RequestEvent);
  }
  DeleteCriticalSection(&m_RequestLock);
}

DWORD CDeviceIoThread::openDevice()
{
  HANDLE device = CreateFileA(m_DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    debugWin32Error("device open failed", error);
    return error;
  }
  // Created on the first open and kept over later closes, so a reopen uses the same event.
  if (m_RequestEvent == nullptr) {
    m_RequestEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  EnterCriticalSection(&m_RequestLock);
  m_Device = device;
  LeaveCriticalSection(&m_RequestLock);
  return 0;
}

void CDeviceIoThread::closeDevice()
{
  // Taking the lock lets a deviceRequest in progress finish before its handle goes. A second call
  // finds INVALID_HANDLE_VALUE and does nothing.
  EnterCriticalSection(&m_RequestLock);
  if (m_Device != INVALID_HANDLE_VALUE) {
    CloseHandle(m_Device);
    m_Device = INVALID_HANDLE_VALUE;
  }
  LeaveCriticalSection(&m_RequestLock);
}

DWORD CDeviceIoThread::deviceRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                                     DWORD* returned)
{
  // The lock is held until the request ends, since m_Request and m_RequestEvent serve one request
  // at a time. The wait has no time limit, so closeDevice and other requests block meanwhile.
  EnterCriticalSection(&m_RequestLock);
  DWORD bytes = 0;
  DWORD error = 0;
  if (m_Device == INVALID_HANDLE_VALUE || m_RequestEvent == nullptr) {
    error = ERROR_INVALID_HANDLE;
  } else {
    m_Request = OVERLAPPED();
    m_Request.hEvent = m_RequestEvent;
    if (!DeviceIoControl(m_Device, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes,
                         &m_Request)) {
      error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        error = GetOverlappedResult(m_Device, &m_Request, &bytes, TRUE) ? 0 : GetLastError();
      }
    }
  }
  LeaveCriticalSection(&m_RequestLock);
  if (returned != nullptr) {
    *returned = bytes;
  }
  return error;
}

DWORD CDeviceIoThread::allocateBuffers(ULONG count, ULONG size)
{
  for (ULONG i = 0; i < count; i++) {
    auto* node = new (std::nothrow) CIoNode(size);
    // A node can exist without its buffer, so both are checked. One failure also frees the nodes
    // built before it, which leaves the pool empty rather than short.
    if (node == nullptr || node->data == nullptr) {
      delete node;
      freeNodes();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_FreeNodes.insertTail(node);
  }
  m_NodeCount = count;
  return 0;
}

DWORD CDeviceIoThread::startIo()
{
  if (threadAlive()) {
    return CWorkThread::kAlreadyStarted;
  }
  if (m_Device == INVALID_HANDLE_VALUE) {
    return ERROR_INVALID_HANDLE;
  }
  // The subclass gives the sizes at this moment, so whatever bufferSize() depends on has to be set
  // before startIo.
  if (m_FreeNodes.getCount() == 0) {
    const DWORD error = allocateBuffers(bufferCount(), bufferSize());
    if (error != 0) {
      return error;
    }
  }
  m_ReadEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_WriteEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_WriteSemaphore = CreateSemaphoreA(nullptr, 0, kMaxWriteRequests, nullptr);
  if (m_ReadEvent == nullptr || m_WriteEvent == nullptr || m_WriteSemaphore == nullptr) {
    const DWORD error = GetLastError();
    releaseWorker();
    return error;
  }
  m_WriteCredit = 1;
  // The order sets the wait indexes: after the stop event at 0, these become kReadEvent 1,
  // kWriteEvent 2 and kWriteRequest 3, which onEvent switches on.
  addHandle(m_ReadEvent);
  addHandle(m_WriteEvent);
  addHandle(m_WriteSemaphore);
  // Set before the thread starts, so that code running on it from the first moment finds
  // threadAlive() true.
  m_ThreadAlive.store(true);
  // A failed start leaves the handle to the caller, which closes the stream on it.
  const DWORD error = start(0);
  if (error != 0) {
    m_ThreadAlive.store(false);
    releaseWorker();
  }
  return error;
}

void CDeviceIoThread::onThreadStart()
{
  m_IoThreadId.store(GetCurrentThreadId());
}

void CDeviceIoThread::onThreadEnd()
{
  m_IoThreadId.store(0);
}

void CDeviceIoThread::stopWorker(DWORD warnAfterMs)
{
  CWorkThread::stop(warnAfterMs);
  // onThreadEnd clears the id, so a nonzero one after the timed stop means that the thread still
  // runs. Its nodes cannot be freed under it, hence the unlimited wait.
  if (m_IoThreadId.load() != 0) {
    debugOut(DBG_ERROR, "! I/O thread still in a callback after %u ms, waiting on", warnAfterMs);
    CWorkThread::stop(INFINITE);
  }
  m_ThreadAlive.store(false);
}

void CDeviceIoThread::endThread(DWORD warnAfterMs)
{
  stopWorker(warnAfterMs);
  // cancelIo waits on the events that releaseWorker closes, and puts the pending nodes on the free
  // list that releaseWorker empties.
  cancelIo();
  releaseWorker();
}

void CDeviceIoThread::releaseWorker()
{
  for (HANDLE* handle : {&m_ReadEvent, &m_WriteEvent, &m_WriteSemaphore}) {
    if (*handle != nullptr) {
      CloseHandle(*handle);
      *handle = nullptr;
    }
  }
  freeNodes();
}

DWORD CDeviceIoThread::stop(DWORD timeout)
{
  // The timeout sets when a warning is written; it does not limit the wait.
  endThread(timeout);
  return 0;
}

void CDeviceIoThread::freeNodes()
{
  m_FreeNodes.deleteAll();
  m_NodeCount = 0;
}

DWORD CDeviceIoThread::queueWrite(void* data, ULONG length)
{
  // One node stays the read's, so that a pending read never waits for a write to complete.
  if (m_NodeCount == 0 || m_WriteNodes.fetch_add(1) >= m_NodeCount - 1) {
    m_WriteNodes.fetch_sub(1);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  CIoNode* node = m_FreeNodes.removeHead();
  if (node == nullptr) {
    m_WriteNodes.fetch_sub(1);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The node carries the caller's pointer without a copy, so the buffer has to stay valid until
  // onWriteComplete hands it back.
  node->current = static_cast<UCHAR*>(data);
  node->length = length;
  m_QueuedWrites.insertTail(node);
  // Released after the insert, so that the woken I/O thread finds the node in the queue.
  ReleaseSemaphore(m_WriteSemaphore, 1, nullptr);
  return 0;
}

DWORD CDeviceIoThread::requestResult(CIoNode* node, BOOL wait, ULONG* length)
{
  DWORD bytes = 0;
  // After closeDevice m_Device is INVALID_HANDLE_VALUE; the wait then works through the event in
  // the node's OVERLAPPED, which must still be open.
  const DWORD error = GetOverlappedResult(m_Device, &node->overlapped, &bytes, wait) ? 0 : GetLastError();
  *length = bytes;
  return error;
}

void CDeviceIoThread::onPrepareWait()
{
  if (m_PendingReads.getCount() != 0 || m_Closing.load() || m_Device == INVALID_HANDLE_VALUE) {
    return;
  }
  CIoNode* node = m_FreeNodes.removeHead();
  if (node == nullptr) {
    return;
  }
  node->reset();
  node->overlapped = OVERLAPPED();
  node->overlapped.hEvent = m_ReadEvent;
  m_PendingReads.insertTail(node);
  DWORD bytes = 0;
  // A read that finishes at once also signals m_ReadEvent, so success and ERROR_IO_PENDING both
  // leave the node to onEvent. Other errors bring no event, so the node goes back here.
  if (!ReadFile(m_Device, node->data, node->size, &bytes, &node->overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      m_PendingReads.remove(node);
      m_FreeNodes.insertTail(node);
      onReadComplete(error, nullptr, 0);
    }
  }
}

void CDeviceIoThread::onEvent(DWORD waitResult)
{
  switch (waitResult) {
  case WAIT_OBJECT_0 + kReadEvent:
    if (CIoNode* node = m_PendingReads.removeHead()) {
      ULONG length;
      const DWORD error = requestResult(node, FALSE, &length);
      node->length = length;
      readDone(error, node);
    }
    break;
  case WAIT_OBJECT_0 + kWriteEvent:
    if (CIoNode* node = m_PendingWrites.removeHead()) {
      ULONG length;
      const DWORD error = requestResult(node, FALSE, &length);
      InterlockedIncrement(&m_WriteCredit);
      finishWrite(node, error, length);
    }
    startNextWrite();
    break;
  case WAIT_OBJECT_0 + kWriteRequest:
    startNextWrite();
    break;
  default:
    break;
  }
}

void CDeviceIoThread::readDone(DWORD error, CIoNode* node)
{
  // The callback reads straight from the node's buffer, so the node rejoins the pool after the
  // call and not before.
  onReadComplete(error, error == 0 ? node->data : nullptr, error == 0 ? node->length : 0);
  m_FreeNodes.insertTail(node);
}

// The node goes back before the caller hears of it, so that the caller's next write finds it free.
void CDeviceIoThread::finishWrite(CIoNode* node, DWORD error, ULONG length)
{
  void* data = node->current;
  m_FreeNodes.insertTail(node);
  m_WriteNodes.fetch_sub(1);
  onWriteComplete(error, data, length);
}

void CDeviceIoThread::startNextWrite()
{
  // finishWrite below calls out, and the handler may close the device, so the conditions are
  // tested again on each turn. The loop repeats after a refused write; an accepted one leaves it.
  while (m_WriteCredit == 1 && m_Device != INVALID_HANDLE_VALUE && !m_Closing.load()) {
    CIoNode* node = m_QueuedWrites.removeHead();
    if (node == nullptr) {
      return;
    }
    node->overlapped = OVERLAPPED();
    node->overlapped.hEvent = m_WriteEvent;
    // The credit is 1 with no write in flight and 0 with one; completion, refusal or cancelling
    // brings it back to 1.
    InterlockedDecrement(&m_WriteCredit);
    m_PendingWrites.insertTail(node);
    DWORD bytes = 0;
    if (WriteFile(m_Device, node->current, node->length, &bytes, &node->overlapped)) {
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      return;
    }
    // A write refused at once is handed back as well, and the queue behind it goes on.
    m_PendingWrites.remove(node);
    InterlockedIncrement(&m_WriteCredit);
    finishWrite(node, error, 0);
  }
}

void CDeviceIoThread::cancelIo()
{
  if (m_Device != INVALID_HANDLE_VALUE) {
    CancelIoEx(m_Device, nullptr);
  }
  closeDevice();
  // Cancelled reads end without onReadComplete. The writes below are reported, because their
  // buffers belong to callers.
  while (CIoNode* node = m_PendingReads.removeHead()) {
    ULONG length;
    requestResult(node, TRUE, &length);
    m_FreeNodes.insertTail(node);
  }
  while (CIoNode* node = m_PendingWrites.removeHead()) {
    ULONG length;
    const DWORD error = requestResult(node, TRUE, &length);
    InterlockedIncrement(&m_WriteCredit);
    finishWrite(node, error, length);
  }
  // These were not given to the driver, so there is nothing to wait for and no credit to restore.
  while (CIoNode* node = m_QueuedWrites.removeHead()) {
    finishWrite(node, ERROR_CANCELLED, 0);
  }
}
