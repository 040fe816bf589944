/*
 * Serves one connected process over its socket with two long-lived threads that meet at m_Lock and
 * m_Changed. The receive thread decodes each frame and dispatches it to a handler, and the
 * handlers put their answers in m_SendQueue for the send thread to write. Requests that may block
 * run on threads of their own, and reads, writes and device controls finish through
 * CGateIoRequest, so replies can leave in another order than the requests came and are matched by
 * sequence. A hello must succeed before other requests are dispatched, as it creates the process
 * record they use. When the receive loop ends, the same thread tears everything down in a fixed
 * order.
 */
#include "GateConnection.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <kernel/io_user.h>
#include <win/winerror.h>

#include "GateServer.h"
#include "GateSocket.h"

const char* GateConnectionStateName(GATE_CONNECTION_STATE state)
{
  switch (state) {
  case GateConnectionAwaitingHello:
    return "AwaitingHello";
  case GateConnectionRunning:
    return "Running";
  case GateConnectionClosing:
    return "Closing";
  case GateConnectionEnded:
    return "Ended";
  }
  return "?";
}

namespace {

// Type, whole size and as much of the data as the caller has room for; STATUS_BUFFER_OVERFLOW when cut.
NTSTATUS WriteValue(CGateWriter* answer, ULONG type, const std::vector<UCHAR>& data, ULONG room)
{
  // The full size goes out even when the data is cut, so the caller learns how much room to bring.
  // With 10 bytes of data and room for 4, the answer holds the type, the size 10 and 4 bytes, and
  // the status is STATUS_BUFFER_OVERFLOW. With room 0 it holds just type and size.
  answer->U32(type);
  answer->U32(static_cast<ULONG>(data.size()));
  const SIZE_T carried = data.size() < room ? data.size() : room;
  answer->Bytes(data.data(), carried);
  return carried < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Gate handles travel as 32 bits; going through ULONG_PTR zero-extends them to pointer width, so a
// value with its top bit set is not sign-extended.
HANDLE ToHandle(ULONG value)
{
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

} // namespace

CGateConnection::CGateConnection(CGateServer* server, int socket) : m_Server(server), m_Socket(socket) {}

// Both threads use the descriptor, so they must be finished with it before the object is
// destroyed. OnProcessExit waits for the send thread for this reason.
CGateConnection::~CGateConnection()
{
  close(m_Socket);
}

bool CGateConnection::Start()
{
  // The send thread comes first, so that a reply to the very first frame already has a thread to
  // write it.
  if (!GateStartThread(SendThread, this)) {
    return false;
  }
  if (!GateStartThread(ReceiveThread, this)) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // With an empty queue, the ended state is what lets the waiting send thread leave its loop.
    m_State = GateConnectionEnded;
    m_Changed.notify_all();
    return false;
  }
  return true;
}

VOID CGateConnection::Shutdown()
{
  // The descriptor stays open here. Shutting it down makes the receive thread's read fail, and
  // that thread then runs the normal teardown, so cleanup has one path whichever side ends the
  // connection.
  shutdown(m_Socket, SHUT_RDWR);
}

GATE_CONNECTION_STATE CGateConnection::State()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_State;
}

void* CGateConnection::ReceiveThread(void* context)
{
  auto* connection = static_cast<CGateConnection*>(context);
  connection->ReceiveLoop();
  // The teardown runs on the receive thread, so no further request can be dispatched while it
  // works. Telling the server comes last, and the connection is not touched after that call.
  connection->OnProcessExit();
  connection->m_Server->OnConnectionEnded(connection);
  return nullptr;
}

void* CGateConnection::SendThread(void* context)
{
  static_cast<CGateConnection*>(context)->SendLoop();
  return nullptr;
}

void CGateConnection::ReceiveLoop()
{
  for (;;) {
    // A frame whose header is wrong cannot be skipped: the stream has lost its framing, so the process is cut off.
    std::vector<UCHAR> frame;
    GATE_HEADER frameHeader;
    // The header is decoded by itself first, because its type and sequence are needed to answer a
    // frame whose body turns out to be malformed.
    if (!GateReadFrame(m_Socket, &frame) || !NT_SUCCESS(GateDecodeHeader(frame.data(), frame.size(), &frameHeader))) {
      return;
    }
    GATE_REQUEST request{};
    const NTSTATUS status = GateDecodeRequest(frame.data(), frame.size(), &request);
    if (!NT_SUCCESS(status)) {
      // A bad body leaves the framing intact, so the connection goes on after an error reply. The
      // request is given the decoded header since the reply is addressed by its type and sequence.
      // Debug prints get no reply in the good case either, so a malformed one is dropped silently.
      request.Header = frameHeader;
      if (frameHeader.Type != GateDebugPrint) {
        Reply(request, status);
      }
      continue;
    }
    // Handlers rely on the process record that the hello creates. Any other request before it is
    // refused and ends the connection; the refusal can still go out, because the send thread
    // empties its queue before it stops.
    if (State() == GateConnectionAwaitingHello && request.Header.Type != GateHello) {
      Reply(request, STATUS_INVALID_DEVICE_STATE);
      return;
    }
    DispatchRequest(request);
  }
}

void CGateConnection::SendLoop()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    // The thread wakes for a frame or for the end. The queue is tested first after waking, so
    // frames queued before the ended state are still taken, and the loop stops only when nothing
    // is left.
    m_Changed.wait(lock, [&] { return !m_SendQueue.empty() || m_State == GateConnectionEnded; });
    if (m_SendQueue.empty()) {
      break;
    }
    std::vector<UCHAR> frame = std::move(m_SendQueue.front());
    m_SendQueue.pop_front();
    // The lock is released during the write, so a slow reader on the other side does not hold up
    // completions that want to queue frames.
    lock.unlock();
    // When the process is gone the receive side sees it too; replies still queued are then dropped.
    GateSendFrame(m_Socket, frame);
    lock.lock();
  }
  // OnProcessExit waits for this flag before it lets the connection go, so the loop does nothing
  // with the object afterwards except release the lock.
  m_SendThreadDone = true;
  m_Changed.notify_all();
}

// Takes m_Lock itself. Code that already holds the lock must call QueueFrameLocked, as the mutex
// is not recursive.
VOID CGateConnection::QueueFrame(std::vector<UCHAR> frame)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  QueueFrameLocked(std::move(frame));
}

void CGateConnection::QueueFrameLocked(std::vector<UCHAR> frame)
{
  // After the end the send thread may have left already, so a late frame is dropped instead of
  // staying in a queue nobody reads. While the state is closing, frames are still accepted.
  if (m_State == GateConnectionEnded) {
    return;
  }
  m_SendQueue.push_back(std::move(frame));
  m_Changed.notify_all();
}

// Frees the request, so the caller must have released the request's own lock and must not touch it
// afterwards. The entry leaves the map under m_Lock, which keeps OnCancel from finding a request
// that is being deleted.
VOID CGateConnection::OnIoDone(CGateIoRequest* request)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Requests.erase(request->Sequence());
  delete request;
}

// Runs once, on the receive thread, after its loop has ended. The order matters: wait for blocking
// calls, end the process record, close what the maps still hold, report the end, and only then
// stop the send thread.
void CGateConnection::OnProcessExit()
{
  // Only the reading side is shut down, so replies already queued can still be written.
  shutdown(m_Socket, SHUT_RD);
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_State = GateConnectionClosing;
    // Blocking handlers use m_Process and can add key or service handles. Waiting until none is
    // left means the record is not ended under them and the maps gain no entries after they are
    // emptied below. No new call can start, since this thread was the one dispatching.
    m_Changed.wait(lock, [&] { return m_BlockingCalls == 0; });
  }
  // As at a Windows process exit: pending I/O cancelled, then every handle closed (cleanup, then close).
  if (m_Process != nullptr) {
    KvIoTerminateProcess(m_Process);
    m_Process = nullptr;
  }
  std::map<ULONG, PVOID> keys;
  std::map<ULONG, PVOID> serviceHandles;
  std::map<ULONG, CGateIoRequest*> requests;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // The maps are swapped out under the lock and worked through outside it, so that closing an
    // object never runs with m_Lock held.
    keys.swap(m_Keys);
    serviceHandles.swap(m_ServiceHandles);
    requests.swap(m_Requests);
  }
  for (auto& [handle, key] : keys) {
    m_Server->Config().Registry->CloseKey(key);
  }
  for (auto& [handle, object] : serviceHandles) {
    m_Server->Config().Services->Close(object);
  }
  // No completion runs after the process record is gone; requests still here never got one.
  for (auto& [sequence, request] : requests) {
    delete request;
  }
  if (m_Server->Config().ProcessEnded) {
    m_Server->Config().ProcessEnded(m_ProcessId);
  }
  std::unique_lock<std::mutex> lock(m_Lock);
  // From here on QueueFrameLocked drops frames. The send thread writes what is queued, sees the
  // ended state with an empty queue and reports itself done, which ends the wait below.
  m_State = GateConnectionEnded;
  m_Changed.notify_all();
  m_Changed.wait(lock, [&] { return m_SendThreadDone; });
  // The process sees its end of the gate close.
  shutdown(m_Socket, SHUT_RDWR);
}

// Builds the final reply for a request, echoing its type and sequence so the process can match it.
// It takes m_Lock through QueueFrame and so must be called without it.
void CGateConnection::Reply(const GATE_REQUEST& request, NTSTATUS status, ULONGLONG information,
                            const std::vector<UCHAR>& data)
{
  QueueFrame(
      GateReplyFrame(request.Header.Type, request.Header.Sequence, status, 0, information, data.data(), data.size()));
}

// Runs a handler on a thread of its own, while the receive thread goes on to the next frame. Each
// such call is counted in m_BlockingCalls, which the teardown waits on.
void CGateConnection::RunBlocking(void (CGateConnection::*handler)(const GATE_REQUEST&), const GATE_REQUEST& request)
{
  struct BLOCKING_CALL {
    CGateConnection* Connection;
    void (CGateConnection::*Handler)(const GATE_REQUEST&);
    GATE_REQUEST Request;
  };
  // The request is copied, because the receive loop's own one is gone once the loop moves to the
  // next frame.
  auto* call = new BLOCKING_CALL{this, handler, request};
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Counted before the thread starts. If the new thread did the counting, the teardown could see
    // zero and go ahead while a call was about to run.
    m_BlockingCalls++;
  }
  auto routine = [](void* context) -> void* {
    auto* call = static_cast<BLOCKING_CALL*>(context);
    CGateConnection* connection = call->Connection;
    (connection->*(call->Handler))(call->Request);
    // The call record is freed before the count drops. Once the count is zero and the lock is
    // released, the teardown may proceed, so nothing may use the connection after that.
    delete call;
    std::lock_guard<std::mutex> guard(connection->m_Lock);
    connection->m_BlockingCalls--;
    connection->m_Changed.notify_all();
    return nullptr;
  };
  if (!GateStartThread(routine, call)) {
    delete call;
    std::lock_guard<std::mutex> guard(m_Lock);
    m_BlockingCalls--;
    m_Changed.notify_all();
    Reply(request, STATUS_INSUFFICIENT_RESOURCES);
  }
}

// Chooses the thread as well as the handler: create, close, service and device requests go through
// RunBlocking, and the rest run on the receive thread and hold up later frames until they return.
// Types without a case fall to OnRegistry, which refuses those it does not know.
void CGateConnection::DispatchRequest(GATE_REQUEST& request)
{
  switch (request.Header.Type) {
  case GateHello:
    OnHello(request);
    break;
  case GateCreate:
    RunBlocking(&CGateConnection::OnCreate, request);
    break;
  case GateClose:
    RunBlocking(&CGateConnection::OnClose, request);
    break;
  case GateRead:
  case GateWrite:
  case GateDeviceControl:
    OnIo(request);
    break;
  case GateCancel:
    OnCancel(request);
    break;
  case GateEnumInterfaces:
    OnEnumInterfaces(request);
    break;
  case GateDebugPrint:
    OnDebugPrint(request);
    break;
  case GateRestart:
    OnRestart(request);
    break;
  case GateModules:
    OnModules(request);
    break;
  case GateFileInUse:
    OnFileInUse(request);
    break;
  case GateSvcOpenManager:
  case GateSvcOpenService:
  case GateSvcCreateService:
  case GateSvcDeleteService:
  case GateSvcQueryStatus:
  case GateSvcControl:
  case GateSvcStart:
  case GateSvcEnumerate:
  case GateSvcClose:
    RunBlocking(&CGateConnection::OnService, request);
    break;
  case GateDevPresent:
  case GateDevRegister:
  case GateDevRemove:
  case GateDevStart:
    RunBlocking(&CGateConnection::OnDevice, request);
    break;
  case GateNotifyRegister:
  case GateNotifyUnregister:
    OnNotify(request);
    break;
  case GateDevEvent:
    OnDevEvent(request);
    break;
  case GateNotifyPower:
  case GateNotifyHandle:
  case GateNotifyHandleClose:
    OnNotifyTarget(request);
    break;
  case GateDevEventAnswer:
    OnDevEventAnswer(request);
    break;
  default:
    OnRegistry(request);
    break;
  }
}

void CGateConnection::OnHello(const GATE_REQUEST& request)
{
  // A second hello is refused without ending the connection, so the process record is never
  // replaced while requests use it.
  if (State() != GateConnectionAwaitingHello) {
    Reply(request, STATUS_INVALID_DEVICE_STATE);
    return;
  }
  m_ProcessId = request.ProcessId;
  m_Is32Bit = (request.HelloFlags & GATE_HELLO_32BIT) != 0;
  m_ImageName = request.Name;
  m_Process = KvIoCreateProcess(m_ProcessId, m_Is32Bit ? TRUE : FALSE);
  // The state stays at awaiting hello here, so the process may try another hello on the same
  // connection.
  if (m_Process == nullptr) {
    Reply(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Set only after the record exists. From now on the receive loop lets other requests through
    // and QueueDeviceEvent accepts events.
    m_State = GateConnectionRunning;
  }
  const GATE_SERVER_CONFIG& config = m_Server->Config();
  CGateWriter welcome;
  // The fields have no tags, so their order and widths are the format of the answer: a change here
  // must be matched by the reader. The gate version travels apart from them, in the reply's
  // information.
  welcome.U32(config.MajorVersion);
  welcome.U32(config.MinorVersion);
  welcome.U32(config.BuildNumber);
  welcome.U16(config.ServicePackMajor);
  welcome.U16(config.ServicePackMinor);
  welcome.U32(config.ProductType);
  welcome.U16(config.SuiteMask);
  welcome.U32(config.ProductInfo);
  welcome.U32(config.ServerR2);
  welcome.U16(config.Architecture);
  Reply(request, STATUS_SUCCESS, KV_GATE_VERSION, welcome.Buffer());
}

void CGateConnection::OnCreate(const GATE_REQUEST& request)
{
  HANDLE handle = nullptr;
  const NTSTATUS status =
      KvIoUserCreateFile(m_Process, reinterpret_cast<PCWSTR>(request.Name.data()),
                         static_cast<ULONG>(request.Name.size()), request.DesiredAccess, request.ShareAccess, &handle);
  Reply(request, status, NT_SUCCESS(status) ? reinterpret_cast<ULONG_PTR>(handle) : 0);
}

void CGateConnection::OnClose(const GATE_REQUEST& request)
{
  Reply(request, KvIoUserClose(m_Process, ToHandle(request.Handle)));
}

void CGateConnection::OnIo(GATE_REQUEST& request)
{
  // The size of the buffer that the driver fills for the reply: a read asks by Length, a device
  // control by OutputLength, and a write needs none as it returns no data.
  const ULONG bufferLength = request.Header.Type == GateRead            ? request.Length
                             : request.Header.Type == GateDeviceControl ? request.OutputLength
                                                                        : 0;
  auto* io = new CGateIoRequest(this, request.Header.Type, request.Header.Sequence, request.Handle, bufferLength);
  // The data is moved into the request object, because a driver may use it long after this frame
  // is gone.
  io->TakeInput(std::move(request.Data));
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Requests.count(request.Header.Sequence) != 0) {
      // A sequence still in use would make two requests share one reply.
      delete io;
      Reply(request, STATUS_INVALID_PARAMETER);
      return;
    }
    // Entered before the driver is called, since the request may complete during the call and its
    // entry must be there for OnIoDone to remove.
    m_Requests[request.Header.Sequence] = io;
  }
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(request.ByteOffset);
  NTSTATUS status;
  switch (request.Header.Type) {
  case GateRead:
    status = KvIoUserRead(m_Process, ToHandle(request.Handle), io->Buffer(), io->BufferLength(), &offset,
                          request.ThreadId, CGateIoRequest::IoCompletion, io);
    break;
  case GateWrite:
    status = KvIoUserWrite(m_Process, ToHandle(request.Handle), io->Input(), io->InputLength(), &offset,
                           request.ThreadId, CGateIoRequest::IoCompletion, io);
    break;
  default:
    status = KvIoUserDeviceIoControl(m_Process, ToHandle(request.Handle), request.IoControlCode, io->Input(),
                                     io->InputLength(), io->Buffer(), io->BufferLength(), request.ThreadId,
                                     CGateIoRequest::IoCompletion, io);
    break;
  }
  // The request may be deleted inside this call when it has already completed, and by a completion
  // on another thread right after it, so io must not be used from here on.
  io->OnDispatchReturned(status);
}

void CGateConnection::OnCancel(const GATE_REQUEST& request)
{
  PVOID context = nullptr;
  // A target of 0 names no single request, and the context stays null. Otherwise the sequence must
  // belong to a request still in the map and on the same handle; a sequence that is in use on
  // another handle counts as not found.
  if (request.TargetSequence != 0) {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_Requests.find(request.TargetSequence);
      if (it != m_Requests.end() && it->second->Handle() == request.Handle) {
        context = it->second;
      }
    }
    // A request that completed meanwhile (a thread's I/O cancelled at its end races its completion). The reply is
    // queued under the same lock, so it goes after the lookup.
    if (context == nullptr) {
      Reply(request, STATUS_NOT_FOUND);
      return;
    }
  }
  Reply(request, KvIoUserCancel(m_Process, ToHandle(request.Handle), request.ThreadId, context));
}

void CGateConnection::OnEnumInterfaces(const GATE_REQUEST& request)
{
  const GATE_SERVER_CONFIG& config = m_Server->Config();
  if (!config.EnumerateInterfaces) {
    Reply(request, STATUS_NOT_IMPLEMENTED);
    return;
  }
  std::vector<std::u16string> links;
  const NTSTATUS status = config.EnumerateInterfaces(request.InterfaceClass, &links);
  CGateWriter list;
  list.U32(static_cast<ULONG>(links.size()));
  for (const std::u16string& link : links) {
    list.Name(link);
  }
  // The list starts with the count, followed by that many names. When the enumeration fails the
  // list is left out and the reply carries only the status and the count.
  Reply(request, status, links.size(), NT_SUCCESS(status) ? list.Buffer() : std::vector<UCHAR>());
}

// The class list keeps duplicates, so registrations are counted: after two registrations and one
// unregistration of a class, one entry is left and its events still arrive. The reply is queued
// under the same lock as the change, so an event queued after the change follows it.
void CGateConnection::OnNotify(const GATE_REQUEST& request)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  if (request.Header.Type == GateNotifyRegister) {
    m_NotifyClasses.push_back(request.InterfaceClass);
  } else {
    auto it = std::find_if(m_NotifyClasses.begin(), m_NotifyClasses.end(), [&request](const GUID& each) {
      return memcmp(&each, &request.InterfaceClass, sizeof(GUID)) == 0;
    });
    if (it == m_NotifyClasses.end()) {
      QueueFrameLocked(
          GateReplyFrame(request.Header.Type, request.Header.Sequence, STATUS_NOT_FOUND, 0, 0, nullptr, 0));
      return;
    }
    m_NotifyClasses.erase(it);
  }
  QueueFrameLocked(GateReplyFrame(request.Header.Type, request.Header.Sequence, STATUS_SUCCESS, 0, 0, nullptr, 0));
}

void CGateConnection::OnDevEvent(const GATE_REQUEST& request)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_DevEventSequence != 0) {
    // One at a time: a second would leave the order of the events to the replies' race.
    QueueFrameLocked(
        GateReplyFrame(request.Header.Type, request.Header.Sequence, STATUS_INVALID_DEVICE_REQUEST, 0, 0, nullptr, 0));
    return;
  }
  // The request is not answered now unless an event is already waiting. Its sequence is kept, and
  // the next event goes out as its reply.
  m_DevEventSequence = request.Header.Sequence;
  SendDeviceEventLocked();
}

void CGateConnection::OnNotifyTarget(const GATE_REQUEST& request)
{
  // The device is looked up before the lock: the file's stack is the kernel's to walk.
  PVOID device = nullptr;
  if (request.Header.Type == GateNotifyHandle) {
    PKV_PROCESS process = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      process = m_Process;
    }
    const GATE_SERVER_CONFIG& config = m_Server->Config();
    device = process != nullptr && config.DeviceOfHandle ? config.DeviceOfHandle(process, request.Handle) : nullptr;
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  NTSTATUS status = STATUS_SUCCESS;
  if (request.Header.Type == GateNotifyPower) {
    m_NotifyPower = true;
  } else if (request.Header.Type == GateNotifyHandle) {
    // A handle without a device is still recorded and answered with success, but QueueDeviceEvent
    // never matches a null device. Registering a number again replaces its device.
    m_NotifyHandles[request.Index] = device;
  } else if (m_NotifyHandles.erase(request.Index) == 0) {
    status = STATUS_NOT_FOUND;
  }
  QueueFrameLocked(GateReplyFrame(request.Header.Type, request.Header.Sequence, status, 0, 0, nullptr, 0));
}

void CGateConnection::OnDevEventAnswer(const GATE_REQUEST& request)
{
  // The index is the answer number that was sent with the event. The server is called without
  // m_Lock held.
  m_Server->OnDeviceEventAnswer(this, request.Index, request.Answer != 0);
  Reply(request, STATUS_SUCCESS);
}

ULONG CGateConnection::QueueDeviceEvent(const GATE_DEVICE_EVENT& event, ULONG answerNumber)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_State != GateConnectionRunning) {
    return 0;
  }
  // Filled only for handle events. It stays empty for the other targets, which is how the code
  // below tells one event for the whole process from one event per registration.
  std::vector<ULONG> registrations;
  if (event.Target == GATE_TARGET_INTERFACE) {
    if (std::none_of(m_NotifyClasses.begin(), m_NotifyClasses.end(),
                     [&event](const GUID& each) { return memcmp(&each, &event.InterfaceClass, sizeof(GUID)) == 0; })) {
      return 0;
    }
  } else if (event.Target == GATE_TARGET_HANDLE) {
    for (const auto& [registration, device] : m_NotifyHandles) {
      // If registrations 1 and 3 are on the event's device and 2 is on another, the list becomes
      // 1, 3: two events are queued and the answer is 2.
      if (device != nullptr && device == event.Device) {
        registrations.push_back(registration);
      }
    }
    if (registrations.empty()) {
      return 0;
    }
  } else if (!m_NotifyPower) {
    return 0;
  }
  auto queue = [&](ULONG registration) {
    CGateWriter data;
    data.U32(event.Target);
    data.U32(event.Event);
    data.U32(answerNumber);
    if (event.Target == GATE_TARGET_INTERFACE) {
      data.Guid(event.InterfaceClass);
      data.Name(event.Link);
    } else if (event.Target == GATE_TARGET_HANDLE) {
      data.U32(registration);
    }
    m_DeviceEvents.push_back(data.Buffer());
  };
  if (registrations.empty()) {
    queue(0);
  }
  for (ULONG registration : registrations) {
    queue(registration);
  }
  // Sends at most one event, and only if a GateDevEvent is pending. Further ones wait in
  // m_DeviceEvents for the process's next request, in the order they were queued.
  SendDeviceEventLocked();
  return registrations.empty() ? 1 : static_cast<ULONG>(registrations.size());
}

void CGateConnection::SendDeviceEventLocked()
{
  if (m_DevEventSequence == 0 || m_DeviceEvents.empty()) {
    return;
  }
  const std::vector<UCHAR>& data = m_DeviceEvents.front();
  // The frame is built from the front entry before that entry is popped, as data refers into the
  // queue. Clearing the sequence afterwards uses up the pending request: one request, one event.
  QueueFrameLocked(GateReplyFrame(GateDevEvent, m_DevEventSequence, STATUS_SUCCESS, 0, 0, data.data(), data.size()));
  m_DeviceEvents.pop_front();
  m_DevEventSequence = 0;
}

void CGateConnection::OnDebugPrint(const GATE_REQUEST& request)
{
  const GATE_SERVER_CONFIG& config = m_Server->Config();
  if (config.DebugPrint) {
    config.DebugPrint(m_ProcessId, std::string(request.Data.begin(), request.Data.end()));
  }
}

void CGateConnection::OnModules(const GATE_REQUEST& request)
{
  std::vector<std::string> paths;
  const std::string list(request.Data.begin(), request.Data.end());
  // Splits the data at zero bytes. Empty pieces are skipped and the last path needs no terminator:
  // "a", two zero bytes and "b" give the two paths a and b.
  for (size_t start = 0, end; start < list.size(); start = end + 1) {
    end = list.find('\0', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end > start) {
      paths.push_back(list.substr(start, end - start));
    }
  }
  m_Server->SetModules(this, m_ProcessId, paths);
  Reply(request, STATUS_SUCCESS);
}

void CGateConnection::OnFileInUse(const GATE_REQUEST& request)
{
  const std::string path(request.Data.begin(), request.Data.end());
  Reply(request, STATUS_SUCCESS, m_Server->IsFileInUse(path) ? 1 : 0);
}

void CGateConnection::OnRestart(const GATE_REQUEST& request)
{
  const GATE_SERVER_CONFIG& config = m_Server->Config();
  Reply(request, config.RequestRestart ? config.RequestRestart(m_ProcessId, request.Length) : STATUS_NOT_SUPPORTED);
}

namespace {

void WriteServiceStatus(CGateWriter* answer, const GATE_SERVICE_STATUS& status)
{
  answer->U32(status.ServiceType);
  answer->U32(status.CurrentState);
  answer->U32(status.ControlsAccepted);
  answer->U32(status.Win32ExitCode);
  answer->U32(status.ServiceSpecificExitCode);
  answer->U32(status.CheckPoint);
  answer->U32(status.WaitHint);
  answer->U32(status.ProcessId);
  answer->U32(status.ServiceFlags);
}

} // namespace

// The reply's information has two meanings: the new gate handle when a call opened something,
// otherwise the Win32 error, with the status telling success from failure. It runs on its own
// thread, so several service requests of a process can be in progress together.
void CGateConnection::OnService(const GATE_REQUEST& request)
{
  IGateServices* services = m_Server->Config().Services;
  if (services == nullptr) {
    Reply(request, STATUS_NOT_IMPLEMENTED);
    return;
  }
  PVOID object = nullptr;
  if (request.Header.Type != GateSvcOpenManager) {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_ServiceHandles.find(request.Handle);
      if (it != m_ServiceHandles.end()) {
        object = it->second;
        if (request.Header.Type == GateSvcClose) {
          // Removed in the same locked step as the lookup, so of two closes of one handle only the
          // first gets the object, and the teardown does not close it again.
          m_ServiceHandles.erase(it);
        }
      }
    }
    // Replied outside the lock: queuing the reply takes it.
    if (object == nullptr) {
      Reply(request, STATUS_UNSUCCESSFUL, ERROR_INVALID_HANDLE);
      return;
    }
  }
  CGateWriter answer;
  PVOID opened = nullptr;
  ULONG error = ERROR_SUCCESS;
  switch (request.Header.Type) {
  case GateSvcOpenManager:
    error = services->OpenManager(request.Name, request.DesiredAccess, &opened);
    break;
  case GateSvcOpenService:
    error = services->OpenService(object, request.Name, request.DesiredAccess, &opened);
    break;
  case GateSvcCreateService: {
    const GATE_SERVICE_CREATE create{request.Name,        request.DisplayName, request.ImagePath,
                                     request.ServiceType, request.StartType,   request.ErrorControl};
    error = services->CreateService(object, create, request.DesiredAccess, &opened);
    break;
  }
  case GateSvcDeleteService:
    error = services->DeleteService(object);
    break;
  case GateSvcQueryStatus:
  case GateSvcControl: {
    GATE_SERVICE_STATUS status{};
    error = request.Header.Type == GateSvcQueryStatus ? services->QueryStatus(object, &status)
                                                      : services->Control(object, request.Control, &status);
    // Written on failure too, when it holds whatever the call left in the zeroed structure, so the
    // answer has the same layout either way.
    WriteServiceStatus(&answer, status);
    break;
  }
  case GateSvcStart:
    error = services->Start(object);
    break;
  case GateSvcEnumerate: {
    std::vector<GATE_SERVICE_RECORD> records;
    error = services->Enumerate(object, request.ServiceType, request.ServiceState, &records);
    answer.U32(static_cast<ULONG>(records.size()));
    for (const GATE_SERVICE_RECORD& record : records) {
      answer.Name(record.Name);
      answer.Name(record.DisplayName);
      WriteServiceStatus(&answer, record.Status);
    }
    break;
  }
  case GateSvcClose:
    services->Close(object);
    break;
  }
  ULONGLONG information = error;
  if (error == ERROR_SUCCESS && opened != nullptr) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // The process gets a number, never the object's pointer. Numbers rise by 4, from 0x20000004 to
    // 0x20000008 and so on, and a closed one is not handed out again by the next open.
    information = m_NextServiceHandle;
    m_ServiceHandles[m_NextServiceHandle] = opened;
    m_NextServiceHandle += 4;
  }
  Reply(request, error == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, information, answer.Buffer());
}

void CGateConnection::OnDevice(const GATE_REQUEST& request)
{
  IGateDevices* devices = m_Server->Config().Devices;
  if (devices == nullptr) {
    Reply(request, STATUS_NOT_IMPLEMENTED);
    return;
  }
  CGateWriter answer;
  NTSTATUS status = STATUS_SUCCESS;
  ULONGLONG information = 0;
  switch (request.Header.Type) {
  case GateDevPresent: {
    std::vector<std::u16string> paths;
    status = devices->PresentDevices(&paths);
    answer.U32(static_cast<ULONG>(paths.size()));
    for (const std::u16string& path : paths) {
      answer.Name(path);
    }
    break;
  }
  case GateDevRegister:
    status = devices->RegisterRootDevice(request.Name, request.Names, request.InterfaceClass, request.DisplayName);
    break;
  case GateDevRemove: {
    bool rebootNeeded = false;
    status = devices->RemoveDevice(request.Name, &rebootNeeded);
    // Whether a restart is needed travels in the information as 1 or 0, apart from the status.
    information = rebootNeeded ? 1 : 0;
    break;
  }
  case GateDevStart:
    status = devices->StartDevice(request.Name);
    break;
  }
  Reply(request, status, information, answer.Buffer());
}

// Runs on the receive thread, so registry requests of one connection are handled one after
// another, and a key found here cannot be closed by another request while it is in use.
void CGateConnection::OnRegistry(const GATE_REQUEST& request)
{
  IGateRegistry* registry = m_Server->Config().Registry;
  if (registry == nullptr) {
    Reply(request, STATUS_NOT_IMPLEMENTED);
    return;
  }
  PVOID key = nullptr;
  if (request.Handle != 0) {
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_Keys.find(request.Handle);
    if (it != m_Keys.end()) {
      key = it->second;
    }
  }
  // Replied outside the lock: queuing the reply takes it.
  if (key == nullptr &&
      (request.Handle != 0 || (request.Header.Type != GateRegOpenKey && request.Header.Type != GateRegCreateKey))) {
    Reply(request, STATUS_INVALID_HANDLE);
    return;
  }

  CGateWriter answer;
  NTSTATUS status = STATUS_SUCCESS;
  ULONGLONG information = 0;
  switch (request.Header.Type) {
  case GateRegOpenKey:
  case GateRegCreateKey: {
    PVOID opened = nullptr;
    bool created = false;
    status = registry->OpenKey(key, request.Name, request.Header.Type == GateRegCreateKey, &opened, &created);
    if (NT_SUCCESS(status)) {
      std::lock_guard<std::mutex> guard(m_Lock);
      const ULONG handle = m_NextKeyHandle;
      m_NextKeyHandle += 4;
      m_Keys[handle] = opened;
      information = handle;
    }
    answer.U32(created ? 1 : 2);
    break;
  }
  case GateRegCloseKey: {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      // Taken out of the map before it is closed, so the teardown does not close the same key
      // again.
      m_Keys.erase(request.Handle);
    }
    registry->CloseKey(key);
    break;
  }
  case GateRegQueryValue: {
    ULONG type = 0;
    std::vector<UCHAR> data;
    status = registry->QueryValue(key, request.Name, &type, &data);
    if (NT_SUCCESS(status)) {
      // A cut value replaces the status with STATUS_BUFFER_OVERFLOW, yet the answer is still sent
      // with the part that fitted.
      status = WriteValue(&answer, type, data, request.Length);
    }
    break;
  }
  case GateRegSetValue:
    status = registry->SetValue(key, request.Name, request.ValueType, request.Data);
    break;
  case GateRegDeleteValue:
    status = registry->DeleteValue(key, request.Name);
    break;
  case GateRegDeleteKey:
    status = registry->DeleteKey(key, request.Name);
    break;
  case GateRegEnumKey: {
    std::u16string name;
    status = registry->EnumerateKey(key, request.Index, &name);
    if (NT_SUCCESS(status)) {
      answer.Name(name);
    }
    break;
  }
  case GateRegEnumValue: {
    std::u16string name;
    ULONG type = 0;
    std::vector<UCHAR> data;
    status = registry->EnumerateValue(key, request.Index, &name, &type, &data);
    if (NT_SUCCESS(status)) {
      answer.Name(name);
      status = WriteValue(&answer, type, data, request.Length);
    }
    break;
  }
  default:
    status = STATUS_INVALID_DEVICE_REQUEST;
    break;
  }
  Reply(request, status, information, answer.Buffer());
}
