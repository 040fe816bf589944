/*
 * Keeps one socket connection from this process to the PC and matches replies to requests by
 * sequence number. EnsureConnected connects on first use and exchanges the hello; Submit then
 * records a sink in m_Open and sends a frame, and the receive thread hands what comes back to that
 * sink. m_Lock guards the state, the socket number and m_Open, m_SendLock keeps frames whole, and
 * m_DeliveryLock lets Quiesce wait for a running delivery. Where two are nested, m_SendLock is
 * taken before m_Lock.
 */
#include "GateClient.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../gate/GateSocket.h"
#include "Loader.h"
#include "ProcessClock.h"
#include "Win32Internal.h"

namespace {

std::u16string ImageName()
{
  // readlink writes no terminator, so the string is built from the returned length. A path such as
  // /opt/a/tool.exe yields tool.exe; "unknown" has no slash, and npos + 1 wraps to 0, which keeps
  // it whole.
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string name = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string("unknown");
  name = name.substr(name.find_last_of('/') + 1);
  return Win32Internal::Utf8ToUtf16(name);
}

class CWaitingReply : public CGateReplySink {
public:
  void OnReply(const GATE_REPLY& reply) override
  {
    if ((reply.Flags & GATE_REPLY_PENDING) != 0) {
      return;
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Reply = reply;
    m_Done = true;
    // Notified with the lock held: the object lives on the stack of Call, and the waiter cannot
    // return and destroy the condition variable until the lock is released.
    m_Condition.notify_all();
  }
  bool ReachesExitingProcess() const override { return true; }
  GATE_REPLY Wait()
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    // The predicate covers a reply that arrived before Wait was entered, when the notification
    // found nobody waiting.
    m_Condition.wait(lock, [&] { return m_Done; });
    return m_Reply;
  }

private:
  std::mutex m_Lock;
  std::condition_variable m_Condition;
  GATE_REPLY m_Reply{};
  bool m_Done = false;
};

} // namespace

CGateClient& CGateClient::Instance()
{
  // Never destroyed: the receive thread and late callers (static destructors) may use it at process end.
  static CGateClient* client = new CGateClient();
  return *client;
}

// Idle and broken states both lead to a connection attempt, while GateClientNoMachine is final.
// Concurrent first callers queue on m_Lock, so one connects and the others find the result.
bool CGateClient::EnsureConnected()
{
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_State == GateClientConnected) {
      return true;
    }
    if (m_State == GateClientNoMachine || !ConnectLocked()) {
      return false;
    }
  }
  // A new PC learns which of its files this process runs from.
  KvReportModules();
  return true;
}

// The caller holds m_Lock for the whole attempt, hello included. Each failure path closes what it
// opened and leaves a state that tells EnsureConnected whether to try again.
bool CGateClient::ConnectLocked()
{
  const std::string machine = Win32Internal::MachineFolder();
  if (machine.empty()) {
    m_State = GateClientNoMachine;
    return false;
  }
  struct sockaddr_un address;
  int folder = -1;
  if (!GateSocketAddress(machine, &address, &folder)) {
    m_State = GateClientBroken;
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  // Closed on success and failure alike, but only once connect has returned.
  if (folder >= 0) {
    close(folder);
  }
  if (!connected) {
    if (fd >= 0) {
      close(fd);
    }
    m_State = GateClientBroken;
    return false;
  }

  // The hello is answered before anything else; it is done here, before the receive thread runs.
  CGateWriter hello;
  hello.U32(static_cast<ULONG>(getpid()));
  hello.U32(Win32Internal::Is32BitProcess() ? GATE_HELLO_32BIT : 0);
  hello.Name(ImageName());
  const std::vector<UCHAR> frame = GateFrame(GateHello, 0, hello.Buffer());
  GATE_REPLY reply;
  std::vector<UCHAR> whole;
  const bool welcomed = GateSendFrame(fd, frame) && GateReadFrame(fd, &whole) &&
                        NT_SUCCESS(GateDecodeReply(whole.data(), whole.size(), &reply)) && NT_SUCCESS(reply.Status);
  if (!welcomed) {
    close(fd);
    m_State = GateClientBroken;
    return false;
  }
  CGateReader welcome(reply.Data.data(), reply.Data.size());
  // Starting from the known version lets fields that the welcome does not carry keep their values.
  // If even the first six reads fail, no version is set at all.
  Win32Internal::SYSTEM_VERSION version = Win32Internal::KnownVersion();
  ULONG productType;
  if (welcome.U32(&version.Major) && welcome.U32(&version.Minor) && welcome.U32(&version.Build) &&
      welcome.U16(&version.ServicePackMajor) && welcome.U16(&version.ServicePackMinor) && welcome.U32(&productType)) {
    version.ProductType = static_cast<BYTE>(productType);
    // The rest of the profile came later to the welcome; a PC that sends it not keeps the defaults.
    ULONG productInfo, serverR2;
    if (welcome.U16(&version.SuiteMask) && welcome.U32(&productInfo) && welcome.U32(&serverR2) &&
        welcome.U16(&version.Architecture)) {
      version.ProductInfo = productInfo;
      version.ServerR2 = serverR2 != 0 ? TRUE : FALSE;
    }
    Win32Internal::SetConfiguredVersion(version);
  }

  // Socket and state are in place before the thread starts, because the thread takes its socket
  // from m_Socket.
  m_Socket = fd;
  m_State = GateClientConnected;
  Win32Internal::ArmExitQuiesce();
  if (!GateStartThread(ReceiveThread, this)) {
    // With no receive thread there is no OnConnectionLost to close the socket, so the connection
    // is undone here.
    close(fd);
    m_Socket = -1;
    m_State = GateClientBroken;
    return false;
  }
  return true;
}

void* CGateClient::ReceiveThread(void* context)
{
  auto* client = static_cast<CGateClient*>(context);
  int socket;
  {
    // EnsureConnected still holds m_Lock while the thread starts, so this waits until
    // ConnectLocked has finished.
    std::lock_guard<std::mutex> guard(client->m_Lock);
    socket = client->m_Socket;
  }
  client->ReceiveLoop(socket);
  return nullptr;
}

// Runs until a frame cannot be read or decoded, then ends the connection. This is the only thread
// that reads replies after the hello, so a sink that blocks in Call from OnReply would wait for an
// answer nobody can read.
void CGateClient::ReceiveLoop(int socket)
{
  for (;;) {
    std::vector<UCHAR> whole;
    GATE_REPLY reply;
    if (!GateReadFrame(socket, &whole) || !NT_SUCCESS(GateDecodeReply(whole.data(), whole.size(), &reply))) {
      break;
    }
    OPEN_REQUEST request = {nullptr, false};
    bool ended = false;
    {
      // The entry is copied out and the lock released before delivery, so a sink may call Submit
      // from OnReply. A pending notice leaves the entry in place for the final reply; an unknown
      // sequence leaves Sink null and the reply is dropped.
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_Open.find(reply.Header.Sequence);
      if (it != m_Open.end()) {
        request = it->second;
        ended = (reply.Flags & GATE_REPLY_PENDING) == 0;
        if (ended) {
          m_Open.erase(it);
        }
      }
    }
    if (request.Sink != nullptr) {
      Deliver(request.Sink, reply);
    }
    if (ended) {
      RequestEnded(request);
    }
  }
  OnConnectionLost(socket);
}

void CGateClient::Deliver(CGateReplySink* sink, const GATE_REPLY& reply)
{
  // Held across OnReply, which is what makes Quiesce wait for a delivery in progress. A sink must
  // therefore not call Quiesce itself.
  std::lock_guard<std::mutex> guard(m_DeliveryLock);
  if (!m_Quiesced || sink->ReachesExitingProcess()) {
    sink->OnReply(reply);
  } else {
    // The sink's release would touch objects the exit destroys: it stays, with the process that ends.
    static auto* dropped = new std::vector<CGateReplySink*>();
    dropped->push_back(sink);
  }
}

void CGateClient::RequestEnded(const OPEN_REQUEST& request)
{
  // fetch_sub returns the count before the subtraction. With two requests in flight the first to
  // end sees 2 and stays silent, the second sees 1 and reports the change to idle.
  if (request.InFlight && m_InFlight.fetch_sub(1) == 1) {
    CProcessClock::NotifyChange();
  }
}

void CGateClient::Quiesce()
{
  std::lock_guard<std::mutex> guard(m_DeliveryLock);
  m_Quiesced = true;
}

void CGateClient::OnConnectionLost(int socket)
{
  std::map<ULONG, OPEN_REQUEST> open;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Taking the whole map at once gives each request one owner: Submit, after a failed send,
    // either still finds its entry or knows that this thread ends it.
    open.swap(m_Open);
    if (m_Socket == socket) {
      m_Socket = -1;
      m_State = GateClientBroken;
    }
  }
  {
    // A sender may already have read the socket number. Waiting for m_SendLock lets it finish
    // before the close, so it cannot write to a descriptor number that has been reused.
    std::lock_guard<std::mutex> guard(m_SendLock);
    close(socket);
  }
  for (auto& [sequence, request] : open) {
    GATE_REPLY reply{};
    reply.Header.Sequence = sequence;
    reply.Status = STATUS_DEVICE_NOT_CONNECTED;
    Deliver(request.Sink, reply);
    RequestEnded(request);
  }
}

bool CGateClient::SendFrame(const std::vector<UCHAR>& frame)
{
  // Held for the whole frame, so that frames of different threads do not mix on the stream.
  std::lock_guard<std::mutex> guard(m_SendLock);
  int socket;
  {
    std::lock_guard<std::mutex> stateGuard(m_Lock);
    socket = m_Socket;
  }
  if (socket < 0) {
    return false;
  }
  if (!GateSendFrame(socket, frame)) {
    // The receive thread sees the broken connection too and ends the open requests.
    shutdown(socket, SHUT_RDWR);
    return false;
  }
  return true;
}

// True promises that the sink gets a final reply, unless Quiesce has cut it off; false promises
// that it is not called for this request any more. The sink must stay alive until then.
bool CGateClient::Submit(USHORT type, const std::vector<UCHAR>& payload, CGateReplySink* sink, ULONG* sequence)
{
  if (!EnsureConnected()) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  ULONG id;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    id = m_NextSequence++;
    // Sequence 0 belongs to the hello and debug lines, so the counter skips it when it wraps.
    if (id == 0) {
      id = m_NextSequence++;
    }
    // Registered before sending, since the reply can arrive before SendFrame returns.
    m_Open[id] = {sink, type != GateDevEvent};
    if (type != GateDevEvent) {
      m_InFlight.fetch_add(1);
    }
  }
  if (sequence != nullptr) {
    *sequence = id;
  }
  if (!SendFrame(GateFrame(type, id, payload))) {
    OPEN_REQUEST request;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      auto it = m_Open.find(id);
      if (it == m_Open.end()) {
        // The receive thread already ended it with STATUS_DEVICE_NOT_CONNECTED.
        return true;
      }
      request = it->second;
      m_Open.erase(it);
    }
    RequestEnded(request);
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  return true;
}

NTSTATUS CGateClient::Call(USHORT type, const std::vector<UCHAR>& payload, GATE_REPLY* reply)
{
  // The sink can live on the stack because Submit returns false only with the entry removed, and
  // otherwise Wait holds this frame until the final reply.
  CWaitingReply waiting;
  if (!Submit(type, payload, &waiting, nullptr)) {
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  *reply = waiting.Wait();
  return reply->Status;
}

bool CGateClient::DebugPrint(const std::string& line)
{
  if (!EnsureConnected()) {
    return false;
  }
  CGateWriter text;
  const SIZE_T length = line.size() > KV_GATE_MAX_NAME_BYTES ? KV_GATE_MAX_NAME_BYTES : line.size();
  text.U32(static_cast<ULONG>(length));
  text.Bytes(line.data(), length);
  // Sent with sequence 0 and no entry in m_Open, so nothing waits for an answer and
  // RequestsInFlight does not count it.
  return SendFrame(GateFrame(GateDebugPrint, 0, text.Buffer()));
}
