// The robot's side of the robot's socket: it listens where KV_ROBOT of the processes it holds names, takes each
// process's registration and sends it commands (win/kvrobot.h, and "run"). Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ROBOT_PROCESS {
  pid_t Pid = 0;
  std::string Image;       // as the process names its image
  std::string CommandLine; // exactly as it was passed
  std::string Folder;      // the current folder at its start
  bool Ended = false;
};

class CRobot {
public:
  // Listens on the socket path (a stale socket file there is replaced).
  explicit CRobot(std::string socketPath);
  ~CRobot();
  CRobot(const CRobot&) = delete;
  CRobot& operator=(const CRobot&) = delete;

  bool Listening() const { return m_Listener >= 0; }
  const std::string& SocketPath() const { return m_Path; }

  // Waits for the first registered process whose image ends with imageEnding (any for an empty one) that
  // WaitForProcess has not answered before; false when none came within the bound.
  bool WaitForProcess(const std::string& imageEnding, int milliseconds, ROBOT_PROCESS* process);
  std::vector<ROBOT_PROCESS> Processes();
  // Sends one command and answers the process's answer; "ended" when the process ended (or was never known),
  // "no answer" when none came within the bound.
  std::string Command(pid_t pid, const std::string& command, int milliseconds);
  // Waits until the process's end reached the robot.
  bool WaitEnded(pid_t pid, int milliseconds);

private:
  struct CONNECTION {
    int Socket = -1;
    ROBOT_PROCESS Process;
    bool Registered = false;
    bool Handed = false;
    std::deque<std::string> Answers;
    std::thread Reader;
  };
  void Accept();
  void Read(CONNECTION* connection);
  CONNECTION* Find(pid_t pid);

  const std::string m_Path;
  int m_Listener = -1;
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<std::unique_ptr<CONNECTION>> m_Connections;
  bool m_Stopping = false;
  std::thread m_Acceptor;
};
