/*
 * Drives one channel as a state machine on top of the I/O thread. Application calls, device and
 * power events, I/O errors and a timer become events for dispatch, which picks the handler for the
 * current state; open runs reopen directly. m_Operation serialises these changes, and
 * acquireOperation keeps the I/O thread from blocking on it while another thread waits for that
 * thread to end. closeStream hands back accepted writes, and reopen rebuilds the stream from the
 * saved name and id, so a channel can outlive removal, suspend and errors.
 */
#include "CKvChannel.h"

#include <string.h>

#include <KvUsbInterface.h>
#include <debugOut.h>

#include "BoundedCopy.h"

// Optional hook that is told of the device handle: true once the stream is open, false before the
// handle closes. An open that fails before the stream exists makes neither call.
std::atomic<CKvChannel::HANDLE_WATCH> CKvChannel::s_HandleWatch{nullptr};

namespace {

// The output of the open request is larger than its result record, as it always was.
constexpr DWORD kOpenOutputSize = 56;

} // namespace

const char* KvChannelStateName(KV_CHANNEL_STATE state)
{
  switch (state) {
  case KvChannelCreated:
    return "created";
  case KvChannelOpen:
    return "open";
  case KvChannelRemoved:
    return "removed";
  case KvChannelWaiting:
    return "waiting";
  case KvChannelClosing:
    return "closing";
  case KvChannelClosed:
    return "closed";
  }
  return "?";
}

const char* KvChannelEventName(KV_CHANNEL_EVENT event)
{
  // The position in the array is the event's value, so a new event needs its name at the matching
  // place.
  static const char* const kNames[KvChannelEventCount] = {
      "app close",     "app write",     "device removed", "device arrived",     "system suspend",
      "system resume", "io read error", "io write gone",  "io write not ready", "timer stop thread"};
  return event < KvChannelEventCount ? kNames[event] : "?";
}

// A pair without a row is ignored. Created and Closed have none, so a second close does nothing.
// Removed ignores a resume, but a suspend moves it to Waiting, where the resume then reopens it.
const CKvChannel::TRANSITION CKvChannel::kTransitions[] = {
    {KvChannelOpen, KvAppClose, &CKvChannel::closeByApp},
    {KvChannelRemoved, KvAppClose, &CKvChannel::closeByApp},
    {KvChannelWaiting, KvAppClose, &CKvChannel::closeByApp},
    {KvChannelOpen, KvDeviceRemoved, &CKvChannel::closeOnRemoval},
    {KvChannelWaiting, KvDeviceRemoved, &CKvChannel::closeOnRemoval},
    {KvChannelOpen, KvSystemSuspend, &CKvChannel::closeOnSuspend},
    {KvChannelRemoved, KvSystemSuspend, &CKvChannel::waitAfterRemoval},
    {KvChannelRemoved, KvDeviceArrived, &CKvChannel::reopenOnEvent},
    {KvChannelWaiting, KvDeviceArrived, &CKvChannel::reopenOnEvent},
    {KvChannelWaiting, KvSystemResume, &CKvChannel::reopenOnEvent},
    {KvChannelRemoved, KvAppWrite, &CKvChannel::reopenOnEvent},
    {KvChannelWaiting, KvAppWrite, &CKvChannel::reopenOnEvent},
    {KvChannelOpen, KvIoReadError, &CKvChannel::closeOnReadError},
    {KvChannelOpen, KvIoWriteGone, &CKvChannel::closeOnWriteError},
    {KvChannelOpen, KvIoWriteNotReady, &CKvChannel::closeOnWriteError},
    {KvChannelWaiting, KvTimerStopThread, &CKvChannel::stopAfterReadError},
};

CKvChannel::CKvChannel() = default;

CKvChannel::~CKvChannel()
{
  // The timer's callback uses this object, so it is stopped before anything is taken apart.
  m_Timer.stop();
  if (state() != KvChannelCreated && state() != KvChannelClosed) {
    close();
  }
  // A close made on the I/O thread cannot end that thread, so it may still run here. It must end
  // before the mutex that deliver waits on is closed, and while this class's onWriteComplete can
  // still be called.
  if (threadAlive()) {
    endIoThread();
  }
  closeDevice();
  if (m_CallbackMutex != nullptr) {
    CloseHandle(m_CallbackMutex);
  }
}

void CKvChannel::setState(KV_CHANNEL_STATE state)
{
  const KV_CHANNEL_STATE previous = m_State.exchange(state);
  if (previous != state) {
    debugOut(DBG_TRACE, "channel %s: %s -> %s", m_Name, KvChannelStateName(previous), KvChannelStateName(state));
  }
}

bool CKvChannel::acquireOperation()
{
  // Other threads may simply block. The I/O thread polls, because the lock's holder may be waiting
  // for this very thread to end, and blocking would deadlock both.
  if (!onIoThread()) {
    m_Operation.lock();
    return true;
  }
  while (!m_Operation.try_lock()) {
    if (m_EndingThread.load()) {
      // The lock is not held in this case, so the caller must not unlock; it drops its event or
      // refuses its write.
      return false;
    }
    Sleep(1);
  }
  return true;
}

void CKvChannel::dispatch(KV_CHANNEL_EVENT event)
{
  if (!acquireOperation()) {
    return;
  }
  // The state is read under the lock, which stays held while the handler runs. It is recursive, so
  // write can dispatch while holding it.
  const KV_CHANNEL_STATE current = state();
  HANDLER handler = &CKvChannel::ignore;
  for (const TRANSITION& row : kTransitions) {
    if (row.State == current && row.Event == event) {
      handler = row.Handler;
      break;
    }
  }
  (this->*handler)(event);
  m_Operation.unlock();
}

void CKvChannel::ignore(KV_CHANNEL_EVENT event)
{
  debugOut(DBG_TRACE, "channel %s: %s ignored in state %s", m_Name, KvChannelEventName(event),
           KvChannelStateName(state()));
}

void CKvChannel::closeByApp(KV_CHANNEL_EVENT)
{
  closeStream(true);
  setState(KvChannelClosed);
}

void CKvChannel::closeOnRemoval(KV_CHANNEL_EVENT)
{
  closeStream(false);
  setState(KvChannelRemoved);
}

void CKvChannel::closeOnSuspend(KV_CHANNEL_EVENT)
{
  closeStream(true);
  setState(KvChannelWaiting);
}

void CKvChannel::waitAfterRemoval(KV_CHANNEL_EVENT)
{
  setState(KvChannelWaiting);
}

void CKvChannel::closeOnReadError(KV_CHANNEL_EVENT)
{
  closeStream(false);
  setState(KvChannelWaiting);
  // A read error arrives on the I/O thread, which cannot wait for its own end, so the timer's
  // event does it later. If the channel has been reopened by then, the event finds it Open and is
  // ignored.
  m_Timer.startWithCallback(this, timerExpired, nullptr, kReadErrorStopMs, 0);
}

void CKvChannel::closeOnWriteError(KV_CHANNEL_EVENT event)
{
  closeStream(false);
  // Both states reopen on an arrival or a write, but Waiting also reopens on a resume.
  setState(event == KvIoWriteNotReady ? KvChannelWaiting : KvChannelRemoved);
}

void CKvChannel::reopenOnEvent(KV_CHANNEL_EVENT)
{
  // Handlers return nothing, so the result is kept for write, which reports it if the channel is
  // still not open.
  m_ReopenResult = reopen();
}

void CKvChannel::stopAfterReadError(KV_CHANNEL_EVENT)
{
  if (threadAlive()) {
    endIoThread();
  }
}

void CKvChannel::timerExpired(void* owner, COSTimer*, void*)
{
  static_cast<CKvChannel*>(owner)->dispatch(KvTimerStopThread);
}

void CKvChannel::endIoThread()
{
  // Tells an I/O thread polling in acquireOperation to give up; without it the wait in endThread
  // might not end.
  m_EndingThread.store(true);
  endThread(kCloseWaitMs);
  m_EndingThread.store(false);
}

DWORD CKvChannel::open(const char* deviceName, int channelId, kvChannelCallback callback, void* userData,
                       int* headerSize)
{
  std::lock_guard<std::recursive_mutex> guard(m_Operation);
  // Set before reopen, because the I/O thread can deliver a first block before open returns.
  m_Callback = callback;
  m_UserData = userData;
  m_HeaderSize = 0;
  if (m_CallbackMutex == nullptr) {
    m_CallbackMutex = CreateMutexA(nullptr, FALSE, nullptr);
    if (m_CallbackMutex == nullptr) {
      return GetLastError();
    }
  }
  // Name and id are kept because later reopens take them from here. A name too long for the field
  // is cut.
  CopyBounded(m_Name, deviceName);
  m_SavedId = channelId;
  const DWORD error = reopen();
  if (error != 0) {
    return error;
  }
  *headerSize = static_cast<int>(m_HeaderSize.load());
  return 0;
}

DWORD CKvChannel::openStream(ULONG streamId)
{
  OpenChannelRequest request = {streamId, 0, 0, 0};
  UCHAR output[kOpenOutputSize] = {};
  memcpy(output, &request, sizeof(request));
  const DWORD error = deviceRequest(IOCTL_KV_OPEN_CHANNEL, &request, sizeof(request), output, sizeof(output), nullptr);
  if (error != 0) {
    return error;
  }
  OpenChannelResult result;
  memcpy(&result, output, sizeof(result));
  m_MaxTransferSize = result.blockSize;
  m_HeaderSize = result.headerSize;
  // The value -1 stands for no stream; closeStream tests it before it sends a request.
  m_ChannelId.store(static_cast<int>(streamId));
  return 0;
}

// Opens the device and the saved stream and runs the I/O thread over them; a failure leaves no handle and no
// stream behind, and the channel in the state it was in, so that the next event or write tries again. A thread
// still running from before is ended first, unless it is the caller.
DWORD CKvChannel::reopen()
{
  const KV_CHANNEL_STATE before = state();
  if (threadAlive() && !onIoThread()) {
    endIoThread();
  }
  closeDevice();
  CopyBounded(m_DevicePath, m_Name);
  // An open error is reported as ERROR_FILE_NOT_FOUND, the value of KV_ERROR_DEVICE; openDevice
  // has already logged the real one.
  if (openDevice() != 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD error = openStream(static_cast<ULONG>(m_SavedId));
  if (error != 0) {
    closeDevice();
    return error;
  }
  if (HANDLE_WATCH watch = s_HandleWatch.load()) {
    watch(m_Device, true);
  }
  // When the caller is the I/O thread, it goes on and issues its next read on the new handle.
  // Otherwise startIo has to follow openStream, which sets the block size that the buffers are
  // built from.
  if (!threadAlive()) {
    error = startIo();
    if (error != 0) {
      closeStream(true);
      // closeStream has set Closing, so the earlier state is put back for the next attempt.
      setState(before);
      return error;
    }
  }
  setState(KvChannelOpen);
  return 0;
}

// With the request kvusb closes the stream and ends the read it holds, while the I/O thread still runs (it
// ignores what ends while closing); the handle's cleanup ends what is left. Every accepted write is handed back
// before the close returns.
void CKvChannel::closeStream(bool sendCloseRequest)
{
  // Set first: from here the I/O thread starts no new read or write, drops read results and raises
  // no write error events.
  m_Closing.store(true);
  if (m_ChannelId.load() != -1 && m_Device != INVALID_HANDLE_VALUE) {
    setState(KvChannelClosing);
    if (sendCloseRequest) {
      deviceRequest(IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0, nullptr);
    }
  }
  // Remembered because stopWorker clears threadAlive(). It is false on the I/O thread, which keeps
  // its nodes and events for a later reopen.
  const bool endingThread = threadAlive() && !onIoThread();
  if (endingThread) {
    m_EndingThread.store(true);
    stopWorker(kCloseWaitMs);
    m_EndingThread.store(false);
  }
  m_ChannelId.store(-1);
  if (m_Device != INVALID_HANDLE_VALUE) {
    if (HANDLE_WATCH watch = s_HandleWatch.load()) {
      watch(m_Device, false);
    }
  }
  // The worker has stopped by now or is the caller itself, so it cannot touch the pending lists at
  // the same time.
  cancelIo();
  if (endingThread) {
    releaseWorker();
  }
  m_Closing.store(false);
}

DWORD CKvChannel::close()
{
  dispatch(KvAppClose);
  return 0;
}

DWORD CKvChannel::write(void* data, DWORD length, DWORD)
{
  // The limit comes from the stream last opened. A write refused here or below brings no
  // KV_EVENT_WRITE_DONE, so its buffer stays with the caller.
  if (length > m_MaxTransferSize) {
    return ERROR_BUFFER_OVERFLOW;
  }
  // A write from inside the handing back of a close finds the close still running.
  if (!acquireOperation()) {
    return ERROR_INVALID_STATE;
  }
  // The recursive lock admits the closing thread again from its own callback, so this flag has to
  // turn the write away.
  if (m_Closing.load()) {
    m_Operation.unlock();
    return ERROR_INVALID_STATE;
  }
  DWORD result = 0;
  if (state() != KvChannelOpen) {
    // Preset for states that ignore the write event: in Created or Closed no handler replaces it,
    // and the caller gets this value.
    m_ReopenResult = ERROR_INVALID_STATE;
    dispatch(KvAppWrite);
    result = state() == KvChannelOpen ? 0 : m_ReopenResult;
  }
  if (result == 0) {
    result = queueWrite(data, length);
  }
  m_Operation.unlock();
  return result;
}

DWORD CKvChannel::getProperty(int id, void* data, int* length)
{
  switch (id) {
  case KV_PROPERTY_MAX_TRANSFER_SIZE:
    *static_cast<int*>(data) = static_cast<int>(m_MaxTransferSize.load());
    return 0;
  case KV_PROPERTY_HEADER_SIZE:
    *static_cast<int*>(data) = static_cast<int>(m_HeaderSize.load());
    return 0;
  case KV_PROPERTY_PRODUCT_STRING: {
    DWORD returned = 0;
    const DWORD error =
        deviceRequest(IOCTL_KV_GET_DEVICE_NAME, nullptr, 0, data, static_cast<DWORD>(*length), &returned);
    // The length goes in as the buffer size and comes out as the text length: 9 bytes returned
    // with the first zero in the ninth give 8.
    if (error == 0) {
      *length = static_cast<int>(strnlen(static_cast<const char*>(data), returned));
    }
    return error;
  }
  default:
    return KV_ERROR_PROPERTY;
  }
}

ULONG CKvChannel::bufferSize() const
{
  const ULONG maxTransferSize = m_MaxTransferSize.load();
  return maxTransferSize > kMinBufferSize ? maxTransferSize : kMinBufferSize;
}

void CKvChannel::deliver(int event, void* data, SIZE_T length)
{
  // Keeps the channel's callbacks from overlapping across threads, within a limit: after
  // kCallbackWaitMs the callback runs anyway. A nested call on the same thread passes, since a
  // mutex's owner can take it again.
  const DWORD wait = WaitForSingleObject(m_CallbackMutex, kCallbackWaitMs);
  try {
    if (m_Callback != nullptr) {
      m_Callback(m_UserData, event, m_ChannelId.load(), data, length);
    }
  } catch (...) {
    debugOut(DBG_ERROR, "! channel %s: exception in the callback", m_Name);
  }
  // After a timeout this thread does not own the mutex and must not release it; an abandoned one
  // is owned like any other.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    ReleaseMutex(m_CallbackMutex);
  }
}

void CKvChannel::onReadComplete(DWORD error, UCHAR* data, ULONG length)
{
  if (m_Closing.load() || state() != KvChannelOpen) {
    return;
  }
  // ERROR_NOT_READY raises no event: the channel stays open and a later onPrepareWait issues the
  // next read.
  if (error == 0) {
    deliver(KV_EVENT_DATA, data, length);
  } else if (error != ERROR_NOT_READY) {
    debugWin32Error("read failed", error);
    dispatch(KvIoReadError);
  }
}

// Every write is handed back, whatever its end. The errors that mean the device went close the channel first, so
// that a write the caller makes on hearing of it reopens the channel.
void CKvChannel::onWriteComplete(DWORD error, void* data, ULONG)
{
  if (error != 0) {
    debugWin32Error("write failed", error);
  }
  if (!m_Closing.load()) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BUSY:
      // If write A fails here with B and C still queued, the close hands back B and C first, and A
      // follows at the end of this method.
      dispatch(KvIoWriteGone);
      break;
    case ERROR_NOT_READY:
      dispatch(KvIoWriteNotReady);
      break;
    default:
      break;
    }
  }
  deliver(KV_EVENT_WRITE_DONE, data, 0);
}
