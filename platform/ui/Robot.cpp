/*
 * Turns socket connections into a table of processes that callers can wait on. One acceptor thread
 * adds a connection for each client, and a reader thread per connection fills in the hello, the
 * queued answers and the end. Callers' threads look at the same table under m_Lock and sleep on
 * m_Changed, which the readers signal after each change. Connections stay in the table until the
 * destructor, so an ended process can still be listed and raw pointers to its entry stay valid.
 */
#include "Robot.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "RobotFrame.h"

namespace {

bool EndsWith(const std::string& text, const std::string& ending)
{
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::chrono::steady_clock::time_point After(int milliseconds)
{
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// "process PID", then the image, the command line and the folder, each on its line.
bool ParseHello(const std::string& hello, ROBOT_PROCESS* process)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = hello.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(hello.substr(start, end - start));
  }
  lines.push_back(hello.substr(start));
  // Exactly four lines are accepted, so a line break inside the image, command line or folder
  // makes the hello invalid.
  if (lines.size() != 4 || lines[0].compare(0, 8, "process ") != 0) {
    return false;
  }
  char* end = nullptr;
  const long pid = strtol(lines[0].c_str() + 8, &end, 10);
  // "process 12x" stops at the x and is refused; "process " with no digits yields 0 and fails the
  // second test. The output is written only after both pass.
  if (*end != '\0' || pid <= 0) {
    return false;
  }
  process->Pid = static_cast<pid_t>(pid);
  process->Image = lines[1];
  process->CommandLine = lines[2];
  process->Folder = lines[3];
  return true;
}

} // namespace

CRobot::CRobot(std::string socketPath) : m_Path(std::move(socketPath))
{
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero. This and every other early return leave
  // m_Listener at -1, which Listening() reports.
  if (m_Path.size() >= sizeof(address.sun_path)) {
    return;
  }
  strcpy(address.sun_path, m_Path.c_str());
  unlink(m_Path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0) {
    close(listener);
    return;
  }
  // Set before the thread starts, because Accept reads it without a lock.
  m_Listener = listener;
  m_Acceptor = std::thread([this] { Accept(); });
}

CRobot::~CRobot()
{
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Stopping = true;
    // Shutting a socket down makes its reader's blocked read fail, so the reader can be joined
    // below. The descriptor is closed after that join, so its number can't be reused under a
    // running reader.
    for (const auto& connection : m_Connections) {
      shutdown(connection->Socket, SHUT_RDWR);
    }
  }
  if (m_Listener >= 0) {
    shutdown(m_Listener, SHUT_RDWR);
    m_Acceptor.join();
    close(m_Listener);
    unlink(m_Path.c_str());
  }
  for (const auto& connection : m_Connections) {
    connection->Reader.join();
    close(connection->Socket);
  }
}

void CRobot::Accept()
{
  for (;;) {
    const int socket = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> guard(m_Lock);
    // Checked under the lock that the destructor holds while it shuts connections down: a client
    // accepted too late is closed here instead of joining the table with a reader nobody wakes.
    if (m_Stopping) {
      if (socket >= 0) {
        close(socket);
      }
      return;
    }
    if (socket < 0) {
      continue;
    }
    auto connection = std::make_unique<CONNECTION>();
    connection->Socket = socket;
    CONNECTION* raw = connection.get();
    m_Connections.push_back(std::move(connection));
    raw->Reader = std::thread([this, raw] { Read(raw); });
  }
}

void CRobot::Read(CONNECTION* connection)
{
  std::string frame;
  ROBOT_PROCESS process;
  if (RobotReadFrame(connection->Socket, &frame) && ParseHello(frame, &process)) {
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      connection->Process = process;
      connection->Registered = true;
      m_Changed.notify_all();
    }
    while (RobotReadFrame(connection->Socket, &frame)) {
      std::lock_guard<std::mutex> guard(m_Lock);
      connection->Answers.push_back(frame);
      m_Changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  // Also reached when the hello was bad; such a connection never becomes Registered, so lookups
  // pass over it.
  connection->Process.Ended = true;
  m_Changed.notify_all();
}

// The caller holds m_Lock.
CRobot::CONNECTION* CRobot::Find(pid_t pid)
{
  for (const auto& connection : m_Connections) {
    if (connection->Registered && connection->Process.Pid == pid) {
      return connection.get();
    }
  }
  return nullptr;
}

bool CRobot::WaitForProcess(const std::string& imageEnding, int milliseconds, ROBOT_PROCESS* process)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  const auto bound = After(milliseconds);
  for (;;) {
    for (const auto& connection : m_Connections) {
      if (connection->Registered && !connection->Handed && EndsWith(connection->Process.Image, imageEnding)) {
        connection->Handed = true;
        *process = connection->Process;
        return true;
      }
    }
    if (m_Changed.wait_until(lock, bound) == std::cv_status::timeout) {
      return false;
    }
  }
}

std::vector<ROBOT_PROCESS> CRobot::Processes()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  std::vector<ROBOT_PROCESS> processes;
  for (const auto& connection : m_Connections) {
    if (connection->Registered) {
      processes.push_back(connection->Process);
    }
  }
  return processes;
}

std::string CRobot::Command(pid_t pid, const std::string& command, int milliseconds)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  CONNECTION* connection = Find(pid);
  if (connection == nullptr || connection->Process.Ended) {
    return "ended";
  }
  // An answer a timed-out command left behind belongs to no one now.
  connection->Answers.clear();
  if (!RobotSendFrame(connection->Socket, command)) {
    return "ended";
  }
  // The bound is fixed once, so wake-ups for other processes don't extend it. Waiting releases
  // m_Lock, which the reader needs to queue the answer.
  const auto bound = After(milliseconds);
  while (connection->Answers.empty()) {
    if (connection->Process.Ended) {
      return "ended";
    }
    if (m_Changed.wait_until(lock, bound) == std::cv_status::timeout) {
      return "no answer";
    }
  }
  std::string answer = connection->Answers.front();
  connection->Answers.pop_front();
  return answer;
}

bool CRobot::WaitEnded(pid_t pid, int milliseconds)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_until(lock, After(milliseconds), [&] {
    CONNECTION* connection = Find(pid);
    // An unknown process counts as ended.
    return connection == nullptr || connection->Process.Ended;
  });
}
