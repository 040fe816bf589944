// The process's end of the robot's socket: at the start of a program whose environment names the robot, the
// process registers there and waits until the robot lets it run; a thread of the host then answers the robot's
// commands for as long as the process lives. That thread is the robot's and never counts as running.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <win/kvrobot.h>

#include "../ui/RobotFrame.h"
#include "ProcessClock.h"
#include "RobotAgent.h"
#include "Win32Thread.h"

namespace {

struct ROBOT_LINK {
  int Socket = -1;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Running = false;
  bool Lost = false;
  bool Answering = false;
};

// A command's action (a click) may let the process end before its answer left: the end waits for the answer.
constexpr auto kAnswerBound = std::chrono::seconds(10);

ROBOT_LINK& Link()
{
  static auto* link = new ROBOT_LINK();
  return *link;
}

void* AnswerCommands(void*)
{
  ROBOT_LINK& link = Link();
  CProcessClock::ExcludeCallingThread();
  std::string command;
  while (RobotReadFrame(link.Socket, &command)) {
    const bool run = command == "run";
    {
      std::lock_guard<std::mutex> guard(link.Lock);
      link.Answering = true;
    }
    // The answer to "run" goes out before the process goes on, which may end it at once.
    const bool sent = RobotSendFrame(link.Socket, run ? std::string("ok") : RunRobotCommand(command));
    std::lock_guard<std::mutex> guard(link.Lock);
    link.Answering = false;
    link.Running = link.Running || run;
    link.Changed.notify_all();
    if (!sent) {
      break;
    }
  }
  // Without its robot the process goes on rather than wait for good.
  std::lock_guard<std::mutex> guard(link.Lock);
  link.Lost = true;
  link.Changed.notify_all();
  return nullptr;
}

int Connect(const char* path)
{
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(address.sun_path)) {
    return -1;
  }
  strcpy(address.sun_path, path);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return -1;
  }
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(socket);
    return -1;
  }
  return socket;
}

void WaitForTheLastAnswer()
{
  // The ending thread waits no more for anything the robot could move: a settle in progress sees the process idle.
  CProcessClock::ExcludeCallingThread();
  ROBOT_LINK& link = Link();
  std::unique_lock<std::mutex> lock(link.Lock);
  link.Changed.wait_for(lock, kAnswerBound, [&link] { return !link.Answering; });
}

} // namespace

extern "C" {

VOID WINAPI KvRobotRegister(VOID)
{
  const char* path = getenv(KV_ROBOT_VARIABLE);
  if (path == nullptr || *path == '\0') {
    return;
  }
  // The main thread counts from the start, so that the process is never seen idle before its first wait.
  CWin32Thread::Current();
  ROBOT_LINK& link = Link();
  link.Socket = Connect(path);
  if (link.Socket < 0) {
    return;
  }
  // Whole, also where they are longer than the MAX_PATH a program's own buffer would hold.
  char image[4096] = "";
  GetModuleFileNameA(nullptr, image, sizeof(image));
  char folder[4096] = "";
  GetCurrentDirectoryA(sizeof(folder), folder);
  const std::string hello =
      "process " + std::to_string(GetCurrentProcessId()) + "\n" + image + "\n" + GetCommandLineA() + "\n" + folder;
  if (!RobotSendFrame(link.Socket, hello) || !GateStartThread(AnswerCommands, nullptr)) {
    close(link.Socket);
    link.Socket = -1;
    return;
  }
  atexit(WaitForTheLastAnswer);
  std::unique_lock<std::mutex> lock(link.Lock);
  link.Changed.wait(lock, [&link] { return link.Running || link.Lost; });
}

} // extern "C"
