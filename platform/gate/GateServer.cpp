/*
 * Accepts processes on a Unix socket, keeps a connection object for each, and answers questions
 * that span them: whether a file is in use and whether a device event is granted. The accept
 * thread adds connections; OnConnectionEnded only parks a finished one in m_Ended, and the accept
 * thread or Stop deletes it later. One lock guards the lists, module sets and open questions. One
 * condition variable serves Stop, WaitForNoConnections and BroadcastDeviceEvent, each with its own
 * predicate.
 */
#include "GateServer.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "GateConnection.h"
#include "GateSocket.h"

CGateServer::CGateServer(GATE_SERVER_CONFIG config) : m_Config(std::move(config)) {}

CGateServer::~CGateServer()
{
  Stop();
}

NTSTATUS CGateServer::Start()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_State != GateServerStopped) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  const std::string path = m_Config.MachineFolder + "/" + KV_GATE_SOCKET_NAME;
  struct sockaddr_un address;
  int folder = -1;
  if (!GateSocketAddress(m_Config.MachineFolder, &address, &folder)) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (folder >= 0) {
      close(folder);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  // Only the PC's own user may connect (checked again for every peer): the gate is the kernel's door.
  const bool bound =
      bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 && chmod(path.c_str(), 0600) == 0;
  if (folder >= 0) {
    close(folder);
  }
  // Listening starts only after chmod, so nobody can connect while the socket file still has its
  // default mode.
  if (!bound || listen(fd, 64) != 0) {
    close(fd);
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  // Written before the accept thread starts, so the file is in place before any process is served.
  // Failing to open it does not fail the start.
  if (FILE* boot = fopen((m_Config.MachineFolder + "/" + KV_GATE_BOOT_FILE_NAME).c_str(), "w")) {
    fprintf(boot, "%llu\n", static_cast<unsigned long long>(m_Config.BootMonotonicNanoseconds));
    fclose(boot);
  }
  m_ListenSocket = fd;
  // The thread reads m_ListenSocket without the lock, so that is set first. The lock is still held
  // here, so even a process accepted at once is examined only after the state has become
  // listening.
  m_AcceptRunning = GateStartThread(AcceptThread, this);
  if (!m_AcceptRunning) {
    close(fd);
    m_ListenSocket = -1;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_State = GateServerListening;
  return STATUS_SUCCESS;
}

VOID CGateServer::Stop()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if (m_State != GateServerListening) {
    return;
  }
  m_State = GateServerStopping;
  // Wakes the accept thread out of its blocking accept4. The descriptor is closed only after that
  // thread has finished, so its number cannot be reused under it.
  shutdown(m_ListenSocket, SHUT_RDWR);
  for (CGateConnection* connection : m_Connections) {
    connection->Shutdown();
  }
  // Waiting releases the lock, which the accept thread and OnConnectionEnded need in order to
  // finish. Connections that end during the wait land in m_Ended and are freed just below.
  m_Changed.wait(lock, [&] { return !m_AcceptRunning && m_Connections.empty(); });
  for (CGateConnection* connection : m_Ended) {
    delete connection;
  }
  m_Ended.clear();
  close(m_ListenSocket);
  m_ListenSocket = -1;
  unlink((m_Config.MachineFolder + "/" + KV_GATE_SOCKET_NAME).c_str());
  m_State = GateServerStopped;
}

void* CGateServer::AcceptThread(void* context)
{
  static_cast<CGateServer*>(context)->AcceptLoop();
  return nullptr;
}

void CGateServer::AcceptLoop()
{
  for (;;) {
    const int fd = accept4(m_ListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> guard(m_Lock);
    // Connections that ended are freed here, away from their own threads.
    for (CGateConnection* connection : m_Ended) {
      delete connection;
    }
    m_Ended.clear();
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    // Stop may have begun between accept4 and taking the lock; a connection added now would miss
    // its Shutdown call.
    if (m_State != GateServerListening) {
      close(fd);
      break;
    }
    // The peer must be a process of the PC's own user.
    struct ucred peer = {};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      close(fd);
      continue;
    }
    auto* connection = new CGateConnection(this, fd);
    m_Connections.push_back(connection);
    // The lock is held from the insertion on, so a connection that ends at once cannot be reported
    // before this step is over. One that fails to start is deleted directly and never passes
    // through m_Ended.
    if (!connection->Start()) {
      m_Connections.remove(connection);
      delete connection;
    }
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  m_AcceptRunning = false;
  m_Changed.notify_all();
}

VOID CGateServer::OnConnectionEnded(CGateConnection* connection)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  // A process that has gone answers nothing more: it grants.
  for (auto& [number, question] : m_Questions) {
    question.Owed.erase(connection);
  }
  m_Connections.remove(connection);
  m_Modules.erase(connection);
  m_Ended.push_back(connection);
  // Wakes Stop and WaitForNoConnections, and also a broadcast that was waiting only for this
  // process.
  m_Changed.notify_all();
}

namespace {

bool FileIdentity(const std::string& path, std::pair<ULONGLONG, ULONGLONG>* identity)
{
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return false;
  }
  *identity = {static_cast<ULONGLONG>(info.st_dev), static_cast<ULONGLONG>(info.st_ino)};
  return true;
}

} // namespace

VOID CGateServer::SetModules(CGateConnection* connection, ULONG processId, const std::vector<std::string>& paths)
{
  std::set<std::pair<ULONGLONG, ULONGLONG>> identities;
  for (const std::string& path : paths) {
    std::pair<ULONGLONG, ULONGLONG> identity;
    // Paths that cannot be examined are left out. The disk is read before the lock is taken, so a
    // slow file system does not hold up the server.
    if (FileIdentity(path, &identity)) {
      identities.insert(identity);
    }
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Modules[connection] = GATE_MODULES{processId, std::move(identities)};
}

bool CGateServer::IsFileInUse(const std::string& path)
{
  std::pair<ULONGLONG, ULONGLONG> identity;
  if (!FileIdentity(path, &identity)) {
    return false;
  }
  if (m_Config.LoadedDriverImages) {
    for (const std::string& image : m_Config.LoadedDriverImages()) {
      std::pair<ULONGLONG, ULONGLONG> loaded;
      if (FileIdentity(image, &loaded) && loaded == identity) {
        return true;
      }
    }
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  for (const auto& [connection, modules] : m_Modules) {
    // Signal 0 only tests whether the process exists. Just ESRCH counts as ended; a refusal for
    // lack of permission still means it is there.
    const bool ended = kill(static_cast<pid_t>(modules.ProcessId), 0) != 0 && errno == ESRCH;
    if (!ended && modules.Files.count(identity) != 0) {
      return true;
    }
  }
  return false;
}

ULONG CGateServer::ConnectionCount()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return static_cast<ULONG>(m_Connections.size());
}

bool CGateServer::WaitForNoConnections(ULONG milliseconds)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_Connections.empty(); });
}

bool CGateServer::BroadcastDeviceEvent(const GATE_DEVICE_EVENT& event, bool ask)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  ULONG number = 0;
  if (ask) {
    number = ++m_LastAnswerNumber;
    // Zero marks an event that wants no answer, so when the counter wraps from 0xFFFFFFFF to 0 the
    // next number, 1, is taken.
    if (number == 0) {
      number = ++m_LastAnswerNumber;
    }
  }
  GATE_QUESTION question;
  for (CGateConnection* connection : m_Connections) {
    const ULONG queued = connection->QueueDeviceEvent(event, number);
    if (ask && queued != 0) {
      question.Owed[connection] = queued;
    }
  }
  if (!ask || question.Owed.empty()) {
    return true;
  }
  // The lock has been held since the events were queued, so no answer can arrive before its
  // question is stored. The reference stays valid during the wait because a std::map does not move
  // its elements when others come or go.
  GATE_QUESTION& asked = m_Questions[number] = std::move(question);
  m_Changed.wait_for(lock, std::chrono::milliseconds(m_Config.DeviceEventAnswerMilliseconds),
                     [&asked] { return asked.Owed.empty() || asked.Refused; });
  // One refusal ends the wait early. On a timeout Refused is still false, so silence counts as
  // consent.
  const bool granted = !asked.Refused;
  m_Questions.erase(number);
  return granted;
}

VOID CGateServer::OnDeviceEventAnswer(CGateConnection* connection, ULONG answerNumber, bool granted)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  auto question = m_Questions.find(answerNumber);
  // A late answer, after a timeout or another process's refusal, finds its question erased and is
  // dropped.
  if (question == m_Questions.end()) {
    return;
  }
  auto owed = question->second.Owed.find(connection);
  if (owed == question->second.Owed.end()) {
    return;
  }
  // A process that was queued two events under one number owes two answers: the first lowers the
  // count to 1, the second removes its entry.
  if (--owed->second == 0) {
    question->second.Owed.erase(owed);
  }
  if (!granted) {
    question->second.Refused = true;
  }
  m_Changed.notify_all();
}
