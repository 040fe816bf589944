#include "CCapiDevice.h"

#include <string.h>

#include <new>

#include <debugOut.h>

#include "CapiInfo.h"

namespace {

// Room of a buffer beyond the application's maximum B3 data length: the largest message header.
constexpr ULONG kBufferHeaderRoom = 48;
constexpr LONG kSignalLimit = 8;
constexpr DWORD kStopTimeout = 100;
constexpr DWORD kNoFreeBufferPause = 20;
// An application puts one message at a time: one buffer serves its puts.
constexpr ULONG kBuffersKeptForPuts = 1;
constexpr ULONG kLargestRegisterNumber = 0xFFFF;

} // namespace

CCapiDevice::CCapiDevice()
{
  InitializeCriticalSection(&m_StartLock);
  InitializeCriticalSection(&m_WriteLock);
  m_RequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_RequestOverlapped.hEvent = m_RequestEvent;
}

// What a put, get or wait of another thread may still use goes only with the last reference.
CCapiDevice::~CCapiDevice()
{
  shutdown();
  closeHandle(&m_Signal);
  delete[] m_Pool;
  closeHandle(&m_RequestEvent);
  DeleteCriticalSection(&m_StartLock);
  DeleteCriticalSection(&m_WriteLock);
  closeHandle(&m_ReadEvent);
  closeHandle(&m_WriteEvent);
}

void CCapiDevice::reference()
{
  m_References.fetch_add(1);
}

void CCapiDevice::dereference()
{
  if (m_References.fetch_sub(1) == 1) {
    delete this;
  }
}

BOOL CCapiDevice::openDevice()
{
  m_Device =
      CreateFileW(u"\\\\.\\CAPI201", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
  return m_Device != INVALID_HANDLE_VALUE;
}

ULONG CCapiDevice::deviceIoControl(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
  ResetEvent(m_RequestEvent);
  DWORD bytes = 0;
  BOOL done = DeviceIoControl(m_Device, code, input, inputLength, output, outputLength, &bytes, &m_RequestOverlapped);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    done = GetOverlappedResult(m_Device, &m_RequestOverlapped, &bytes, TRUE);
  }
  return done ? CAPI_NOERROR : CAPI_REGISTER_OS_RESOURCE_ERROR;
}

ULONG CCapiDevice::registerApplication(ULONG messageBufferSize, ULONG maxLogicalConnection, ULONG maxBDataBlocks,
                                       ULONG maxBDataLen, ULONG* applicationId)
{
  *applicationId = 0;
  // The driver takes each number as 16 bits: a larger one would be registered as another number than the one the
  // pool is sized from.
  for (const ULONG number : {messageBufferSize, maxLogicalConnection, maxBDataBlocks, maxBDataLen}) {
    if (number > kLargestRegisterNumber) {
      return CAPI_REGISTER_OS_RESOURCE_ERROR;
    }
  }
  if (!openDevice()) {
    return CAPI_NOT_INSTALLED;
  }
  m_RegisterParams = {static_cast<USHORT>(messageBufferSize), static_cast<USHORT>(maxLogicalConnection),
                      static_cast<USHORT>(maxBDataBlocks), static_cast<USHORT>(maxBDataLen)};
  ULONG answer = 0;
  if (deviceIoControl(IOCTL_CAPI_REGISTER, &m_RegisterParams, sizeof(m_RegisterParams), &answer, sizeof(answer)) !=
      CAPI_NOERROR) {
    return CAPI_REGISTER_OS_RESOURCE_ERROR;
  }
  m_ApplicationId.store(answer);
  *applicationId = answer;
  return allocateBuffers(static_cast<ULONGLONG>(maxLogicalConnection) * maxBDataBlocks, maxBDataLen);
}

ULONG CCapiDevice::allocateBuffers(ULONGLONG connectionBlocks, ULONG length)
{
  // The application's numbers reach the allocation unchecked by the driver beyond their low 16 bits: a count or
  // size that does not fit is no memory, not a smaller block carved as if it were large enough.
  ULONG bufferSize = 0;
  ULONGLONG count = 0;
  ULONGLONG bytes = 0;
  if (__builtin_add_overflow(length, kBufferHeaderRoom, &bufferSize) ||
      __builtin_mul_overflow(connectionBlocks, 2, &count) || __builtin_add_overflow(count, 5, &count) ||
      __builtin_mul_overflow(count, static_cast<ULONGLONG>(bufferSize), &bytes) ||
      bytes > static_cast<ULONGLONG>(static_cast<SIZE_T>(-1))) {
    return CAPI_REGISTER_OS_RESOURCE_ERROR;
  }
  m_Pool = new (std::nothrow) UCHAR[static_cast<SIZE_T>(bytes)];
  if (m_Pool == nullptr) {
    return CAPI_REGISTER_OS_RESOURCE_ERROR;
  }
  const ULONG wow64 = isRunningUnderWow64();
  for (ULONGLONG i = 0; i < count; i++) {
    if (CMessage* buffer = new (std::nothrow) CMessage(m_Pool + i * bufferSize, bufferSize, wow64)) {
      m_Free.insertTail(buffer);
    }
  }
  m_Signal = CreateSemaphoreW(nullptr, 0, kSignalLimit, nullptr);
  return CAPI_NOERROR;
}

DWORD CCapiDevice::startReceiver()
{
  for (HANDLE* event : {&m_ReadEvent, &m_WriteEvent}) {
    if (*event == nullptr) {
      *event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (*event == nullptr) {
        return GetLastError();
      }
    }
  }
  addHandle(m_ReadEvent);
  // The thread's own reference: a thread that outlives the release's bounded stop still has its device.
  reference();
  const DWORD started = start(0);
  if (started != 0) {
    dereference();
  }
  return started;
}

void CCapiDevice::run()
{
  CWorkThread::run();
  // The last touch of the device by this thread; what follows in the thread uses nothing of it.
  dereference();
}

ULONG CCapiDevice::putMessage(const UCHAR* message)
{
  CMessage* buffer = m_Free.removeHead();
  if (buffer == nullptr) {
    return CAPI_MSG_OS_RESOURCE_ERROR;
  }
  buffer->reset();
  ULONG result = CAPI_MSG_OS_RESOURCE_ERROR;
  if (!ensureReceiver()) {
    m_Free.insertTail(buffer);
    return result;
  }
  if (!buffer->setFromUser(message)) {
    m_Free.insertTail(buffer);
    return CAPI_ILLEGAL_MSG_PARAMETER_CODING;
  }
  // Puts of several threads share the write's OVERLAPPED and event: one write at a time.
  EnterCriticalSection(&m_WriteLock);
  // Released meanwhile: the release closes the handle under this lock.
  if (m_ApplicationId.load() == 0) {
    LeaveCriticalSection(&m_WriteLock);
    m_Free.insertTail(buffer);
    return result;
  }
  memset(&m_WriteOverlapped, 0, sizeof(m_WriteOverlapped));
  m_WriteOverlapped.hEvent = m_WriteEvent;
  ResetEvent(m_WriteEvent);
  DWORD written = 0;
  BOOL done = WriteFile(m_Device, buffer->current, buffer->length, &written, &m_WriteOverlapped);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    WaitForSingleObject(m_WriteEvent, INFINITE);
    done = GetOverlappedResult(m_Device, &m_WriteOverlapped, &written, FALSE);
  }
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  LeaveCriticalSection(&m_WriteLock);
  if (done) {
    result = CAPI_NOERROR;
  } else {
    debugOut(DBG_ERROR, " putMessage failed %X", static_cast<unsigned>(error));
    // The driver had no block free for the B3 data: "queue full", which standard applications retry.
    if (error == ERROR_TOO_MANY_CMDS) {
      result = CAPI_SEND_QUEUE_FULL;
    }
  }
  m_Free.insertTail(buffer);
  return result;
}

void CCapiDevice::onPrepareWait()
{
  if (m_PendingRead.getHead() != nullptr) {
    return;
  }
  CMessage* buffer;
  // A buffer frees up when the application fetches its next message.
  while ((buffer = takeReadBuffer()) == nullptr) {
    if (isStopRequested()) {
      return;
    }
    Sleep(kNoFreeBufferPause);
  }
  buffer->reset();
  memset(&buffer->overlapped, 0, sizeof(buffer->overlapped));
  buffer->overlapped.hEvent = m_ReadEvent;
  if (ReadFile(m_Device, buffer->data, buffer->size, &buffer->length, &buffer->overlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    m_PendingRead.insertTail(buffer);
  } else {
    m_Free.insertTail(buffer);
  }
}

// The last free buffer stays for the application's put: an application that fell behind still has the answers to
// what it fetches taken, however much more the driver has for it.
CMessage* CCapiDevice::takeReadBuffer()
{
  m_Free.lock();
  CMessage* buffer = m_Free.getCount() > kBuffersKeptForPuts ? m_Free.removeHead() : nullptr;
  m_Free.unlock();
  return buffer;
}

void CCapiDevice::onEvent(DWORD waitResult)
{
  if (waitResult != WAIT_OBJECT_0 + 1) {
    return;
  }
  CMessage* buffer = m_PendingRead.removeHead();
  if (buffer == nullptr) {
    return;
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(m_Device, &buffer->overlapped, &bytes, FALSE)) {
    m_Free.insertTail(buffer);
    return;
  }
  buffer->length = bytes;
  queueReceived(buffer);
}

void CCapiDevice::queueReceived(CMessage* buffer)
{
  buffer->prepareReceived(static_cast<USHORT>(m_ApplicationId.load()));
  m_Received.insertTail(buffer);
  // At the limit the count stays there; the get after the last wait still finds every message.
  ReleaseSemaphore(m_Signal, 1, nullptr);
}

ULONG CCapiDevice::getMessage(PVOID* message)
{
  if (CMessage* delivered = m_Delivered.removeHead()) {
    m_Free.insertTail(delivered);
  }
  CMessage* next = m_Received.removeHead();
  if (next == nullptr) {
    *message = nullptr;
    return CAPI_RECEIVE_QUEUE_EMPTY;
  }
  m_Delivered.insertTail(next);
  *message = next->current;
  return CAPI_NOERROR;
}

ULONG CCapiDevice::waitForSignal()
{
  if (m_ApplicationId.load() == 0) {
    return CAPI_NOT_INSTALLED;
  }
  WaitForSingleObject(m_Signal, INFINITE);
  // The release woke one waiter; each woken one wakes the next, so every thread waiting on this application returns.
  if (m_ApplicationId.load() == 0) {
    ReleaseSemaphore(m_Signal, 1, nullptr);
  }
  return CAPI_NOERROR;
}

void CCapiDevice::closeHandle(HANDLE* handle)
{
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
    CloseHandle(*handle);
  }
  *handle = nullptr;
}

// The receiver starts at the first put, and never once the release has begun: the release's stop would not see a
// thread started after it.
BOOL CCapiDevice::ensureReceiver()
{
  EnterCriticalSection(&m_StartLock);
  const BOOL running = m_ApplicationId.load() != 0 && (isStarted() || startReceiver() == 0);
  LeaveCriticalSection(&m_StartLock);
  return running;
}

void CCapiDevice::shutdown()
{
  EnterCriticalSection(&m_StartLock);
  m_ApplicationId.store(0);
  LeaveCriticalSection(&m_StartLock);
  if (m_Signal != nullptr) {
    ReleaseSemaphore(m_Signal, 1, nullptr);
  }
  stop(kStopTimeout);
  // No put of another thread writes on the handle as it closes, or after.
  EnterCriticalSection(&m_WriteLock);
  closeHandle(&m_Device);
  LeaveCriticalSection(&m_WriteLock);
}
