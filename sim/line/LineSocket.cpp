/*
 * Carries line messages over Unix stream sockets, for the port that connects and for the server
 * that accepts. Both ends wrap their descriptor in a SocketChannel: Write sends a message as one
 * frame, while a reader thread feeds received octets to a CLineFrameReader and hands on each
 * message it yields. On the port these go to the caller's sink; on the server they go to the link
 * the backend returned, and the backend's own messages come back through Connection. Closing sets
 * the Closed flag and shuts the socket down, which wakes the reader and ends its loop.
 */
#include "line/LineSocket.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvline {

static void PutU16(std::vector<uint8_t>& out, uint16_t value)
{
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

static void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

static uint16_t GetU16(const uint8_t* p)
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static uint32_t GetU32(const uint8_t* p)
{
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// BData on channel 1 with two octets becomes 18 octets: 4B 56 4C 4E, 01 00, 07 00, 01 00 00 00, 02
// 00 00 00, then the payload.
std::vector<uint8_t> EncodeLineFrame(const LineMessage& message)
{
  std::vector<uint8_t> out;
  out.reserve(LineFrameHeaderSize + message.Data.size());
  PutU32(out, LineFrameMagic);
  PutU16(out, LineFrameVersion);
  PutU16(out, static_cast<uint16_t>(message.Type));
  PutU32(out, message.Channel);
  PutU32(out, static_cast<uint32_t>(message.Data.size()));
  out.insert(out.end(), message.Data.begin(), message.Data.end());
  return out;
}

void CLineFrameReader::Push(const uint8_t* data, size_t length)
{
  if (m_Start > 0 && m_Start == m_Buffer.size()) {
    m_Buffer.clear();
    m_Start = 0;
  }
  m_Buffer.insert(m_Buffer.end(), data, data + length);
}

// Takes out one message per call, so callers repeat it until it returns false. A failure is final:
// later calls return false even when more octets arrive.
bool CLineFrameReader::Pop(LineMessage* message)
{
  if (m_Failed || m_Buffer.size() - m_Start < LineFrameHeaderSize) {
    return false;
  }
  const uint8_t* header = m_Buffer.data() + m_Start;
  uint32_t length = GetU32(header + 12);
  // Checked as soon as the header is complete, so that an excessive length is refused rather than
  // waited for.
  if (GetU32(header) != LineFrameMagic || GetU16(header + 4) != LineFrameVersion || length > LineMaximumPayload) {
    m_Failed = true;
    return false;
  }
  if (m_Buffer.size() - m_Start < LineFrameHeaderSize + length) {
    return false;
  }
  message->Type = static_cast<LineMessageType>(GetU16(header + 6));
  message->Channel = GetU32(header + 8);
  message->Data.assign(header + LineFrameHeaderSize, header + LineFrameHeaderSize + length);
  m_Start += LineFrameHeaderSize + length;
  // The type was cast from a raw number, so unknown types are caught here too. By now *message has
  // been overwritten even if this fails.
  if (!IsValidLineMessage(*message)) {
    m_Failed = true;
    return false;
  }
  // Erasing moves the remaining octets to the front, so it is put off until more than 65536 have
  // been consumed.
  if (m_Start > 65536) {
    m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(m_Start));
    m_Start = 0;
  }
  return true;
}

namespace {

// One connected socket, shared by the link object and its reader thread so that either may go first.
// A side that does not read for this long is taken as gone, so that it cannot stall the other side's sender.
constexpr int SendTimeoutSeconds = 5;

// The descriptor is closed only with the last reference, so its number cannot be reused while a
// reader thread is still in recv.
struct SocketChannel {
  explicit SocketChannel(int fd) : Fd(fd)
  {
    timeval timeout = {SendTimeoutSeconds, 0};
    setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  ~SocketChannel()
  {
    if (Fd >= 0) {
      close(Fd);
    }
  }

  bool Write(const LineMessage& message)
  {
    if (Closed.load()) {
      return false;
    }
    std::vector<uint8_t> frame = EncodeLineFrame(message);
    // Held for the whole frame, because send may take only part of it and another sender's octets
    // must not land in between.
    std::lock_guard<std::mutex> guard(WriteLock);
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = send(Fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A peer that stopped reading (send timeout) or went away: the line is broken, and the reader's
        // end of stream tells both sides so.
        shutdown(Fd, SHUT_RDWR);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Shutdown()
  {
    // The flag goes first, so that a reader woken by the shutdown already sees that this side
    // closed.
    Closed.store(true);
    shutdown(Fd, SHUT_RDWR);
  }

  // Stops the reader; waits for it unless the caller is the reader itself.
  void Stop()
  {
    Shutdown();
    if (Reader.joinable()) {
      // A sink may close its link from inside a call, on the reader's own thread, where join would
      // wait for itself. The detached thread keeps its own reference to the channel.
      if (Reader.get_id() == std::this_thread::get_id()) {
        Reader.detach();
      } else {
        Reader.join();
      }
    }
  }

  // Delivers every message read until the stream ends, breaks, or the channel is closed.
  void ReadLoop(const std::function<void(const LineMessage&)>& deliver)
  {
    {
      // Waits until the creator has assigned Reader, because a Stop from inside the first delivery
      // reads that member.
      std::lock_guard<std::mutex> started(StartLock);
    }
    CLineFrameReader reader;
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = recv(Fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      reader.Push(buffer, static_cast<size_t>(n));
      LineMessage message;
      while (reader.Pop(&message)) {
        if (Closed.load()) {
          return;
        }
        deliver(message);
      }
      if (reader.Failed()) {
        return;
      }
    }
  }

  int Fd;
  std::mutex StartLock; // held while Reader is assigned, so the thread never sees it half-written
  std::mutex WriteLock;
  std::atomic<bool> Closed{false};
  std::thread Reader;
};

bool MakeAddress(const std::string& path, sockaddr_un* address)
{
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The terminating NUL must fit as well. errno is set by hand because no system call has failed
  // here, yet callers report it.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

class CSocketLink : public ILineLink {
public:
  explicit CSocketLink(std::shared_ptr<SocketChannel> channel) : m_Channel(std::move(channel)) {}
  ~CSocketLink() override { Close(); }

  // Checked before sending because a single invalid message makes the receiver's reader fail for
  // good and ends the line.
  bool Send(const LineMessage& message) override { return IsValidLineMessage(message) && m_Channel->Write(message); }

  void Close() override { m_Channel->Stop(); }

private:
  std::shared_ptr<SocketChannel> m_Channel;
};

} // namespace

std::unique_ptr<ILineLink> CLineSocketService::Connect(ILineSink* sink)
{
  sockaddr_un address;
  if (!MakeAddress(m_Path, &address)) {
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return nullptr;
  }
  auto channel = std::make_shared<SocketChannel>(fd);
  std::lock_guard<std::mutex> starting(channel->StartLock);
  channel->Reader = std::thread([channel, sink] {
    channel->ReadLoop([sink](const LineMessage& message) { sink->OnLineMessage(message); });
    // A Close from this side is not reported back to the sink. The sink is held as a plain
    // pointer, so it must outlive the open link.
    if (!channel->Closed.load()) {
      sink->OnLineClosed();
    }
  });
  return std::make_unique<CSocketLink>(channel);
}

// The backend's sink for one accepted socket. OnLineClosed shuts down without waiting and leaves
// it to the reader thread to close Link and set Finished. Link is declared after Channel and is
// therefore destroyed first.
struct CLineSocketServer::Connection : public ILineSink {
  explicit Connection(int fd) : Channel(std::make_shared<SocketChannel>(fd)) {}

  void OnLineMessage(const LineMessage& message) override { Channel->Write(message); }
  void OnLineClosed() override { Channel->Shutdown(); }

  std::shared_ptr<SocketChannel> Channel;
  std::unique_ptr<ILineLink> Link;
  std::atomic<bool> Finished{false};
};

CLineSocketServer::~CLineSocketServer()
{
  Stop();
}

int ListenOnSocketPath(const std::string& socketPath)
{
  sockaddr_un address;
  if (!MakeAddress(socketPath, &address)) {
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Bound under a side name and renamed once listening, so that the socket appears at its path only when it
  // takes connections: whoever waits for the file can connect at once.
  std::string bindPath = socketPath + "." + std::to_string(getpid());
  sockaddr_un bindAddress;
  // In process 42 the path "x" is bound as "x.42". If the longer name does not fit, the socket is
  // bound at its final path directly.
  if (!MakeAddress(bindPath, &bindAddress)) {
    bindPath = socketPath;
    bindAddress = address;
  }
  // bind fails when the file exists, so a leftover is removed first.
  unlink(bindPath.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0 || listen(fd, 16) != 0 ||
      (bindPath != socketPath && rename(bindPath.c_str(), socketPath.c_str()) != 0)) {
    // unlink and close may change errno, which the caller needs.
    int error = errno;
    unlink(bindPath.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string SendSocketCommand(const std::string& socketPath, const std::string& command, int timeoutMilliseconds)
{
  sockaddr_un address;
  if (!MakeAddress(socketPath, &address)) {
    return "";
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "";
  }
  std::string answer;
  const std::string line = command + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    // A timeout of 1500 becomes 1 s and 500000 microseconds. It applies to each read separately;
    // when it expires, what has arrived so far is returned.
    timeval timeout = {timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return answer;
}

bool CLineSocketServer::Listen(const std::string& socketPath, ILineService* backend)
{
  if (m_ListenFd >= 0 || backend == nullptr) {
    return false;
  }
  int fd = ListenOnSocketPath(socketPath);
  if (fd < 0) {
    return false;
  }
  // Set before the thread starts, since AcceptLoop reads these members without a lock.
  m_Backend = backend;
  m_Path = socketPath;
  m_ListenFd = fd;
  m_Stopping.store(false);
  m_AcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void CLineSocketServer::AcceptLoop()
{
  while (!m_Stopping.load()) {
    pollfd pfd = {m_ListenFd, POLLIN, 0};
    // The 50 ms limit lets the loop notice m_Stopping when no client connects.
    if (poll(&pfd, 1, 50) <= 0) {
      continue;
    }
    int fd = accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    auto connection = std::make_shared<Connection>(fd);
    connection->Link = m_Backend->Connect(connection.get());
    // Dropping the connection closes its socket, which the peer sees as the end of the stream.
    if (!connection->Link) {
      continue;
    }
    // The thread keeps the connection alive; a socket that ends unplugs the line.
    std::unique_lock<std::mutex> starting(connection->Channel->StartLock);
    connection->Channel->Reader = std::thread([connection] {
      connection->Channel->ReadLoop([&connection](const LineMessage& message) { connection->Link->Send(message); });
      connection->Link->Close();
      connection->Finished.store(true);
    });
    starting.unlock();
    std::lock_guard<std::mutex> guard(m_Lock);
    // Finished connections are collected only when a new one arrives. Their threads must be joined
    // before they are erased, since destroying a joinable std::thread ends the process.
    for (auto it = m_Connections.begin(); it != m_Connections.end();) {
      if ((*it)->Finished.load()) {
        (*it)->Channel->Stop();
        it = m_Connections.erase(it);
      } else {
        ++it;
      }
    }
    m_Connections.push_back(connection);
  }
}

void CLineSocketServer::Stop()
{
  if (m_ListenFd < 0) {
    return;
  }
  m_Stopping.store(true);
  if (m_AcceptThread.joinable()) {
    m_AcceptThread.join();
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    // The accept thread has ended, so no connection is added after the swap. Each Stop below waits
    // for a reader that closes its backend link on the way out, so the backend must still be
    // alive.
    std::lock_guard<std::mutex> guard(m_Lock);
    connections.swap(m_Connections);
  }
  for (auto& connection : connections) {
    connection->Channel->Stop();
  }
  close(m_ListenFd);
  // Makes a second Stop, such as the destructor's, do nothing and lets Listen be called again.
  m_ListenFd = -1;
  unlink(m_Path.c_str());
}

} // namespace kvline
