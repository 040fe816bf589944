// A simpc booted for a test on a machine folder of its own, and the requests a test sends it with the simpc
// command line. The PC runs in the foreground of the test, so that it gets SIGTERM and shuts down should the test
// die; every wait is bounded.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"

class CRunningPc {
public:
  static constexpr int kBoundMilliseconds = 60000;

  CRunningPc(std::string simpcPath, std::string machine) : m_Simpc(std::move(simpcPath)), m_Machine(std::move(machine))
  {
  }
  ~CRunningPc() { ShutDown(); }

  bool Boot()
  {
    int output = -1;
    m_Pc = StartChild({m_Simpc, "start", m_Machine}, "", &output, SIGTERM);
    if (m_Pc <= 0) {
      return false;
    }
    const bool running = WaitChildLine(output, "simpc: " + m_Machine + " is running", kBoundMilliseconds);
    close(output);
    return running;
  }
  // False when the PC did not shut down in order (exit code 0); true also when none ran.
  bool ShutDown()
  {
    if (m_Pc <= 0) {
      return true;
    }
    kill(m_Pc, SIGTERM);
    const int code = WaitChildExit(m_Pc, kBoundMilliseconds);
    m_Pc = -1;
    return code == 0;
  }
  // "simpc COMMAND DIR ARGUMENTS..."; true when it answered "ok".
  bool Request(const std::string& command, const std::vector<std::string>& arguments = {})
  {
    std::vector<std::string> line = {m_Simpc, command, m_Machine};
    line.insert(line.end(), arguments.begin(), arguments.end());
    const pid_t pid = StartChild(line, "");
    return pid > 0 && WaitChildExit(pid, kBoundMilliseconds) == 0;
  }
  // "simpc COMMAND DIR ARGUMENTS..."; true when one line of its answer is line.
  bool Answers(const std::string& command, const std::vector<std::string>& arguments, const std::string& line)
  {
    std::vector<std::string> words = {m_Simpc, command, m_Machine};
    words.insert(words.end(), arguments.begin(), arguments.end());
    int output = -1;
    const pid_t pid = StartChild(words, "", &output);
    if (pid <= 0) {
      return false;
    }
    const bool found = WaitChildLine(output, line, kBoundMilliseconds);
    close(output);
    WaitChildExit(pid, kBoundMilliseconds);
    return found;
  }
  const std::string& Machine() const { return m_Machine; }

private:
  const std::string m_Simpc;
  const std::string m_Machine;
  pid_t m_Pc = -1;
};
