#include "GateHost.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

const char* const kOwnHello = sizeof(void*) == 4 ? "hello 32" : "hello 64";

std::string GateClientPath(bool bits32) {
  return bits32 ? std::string(KV_GATE_CLIENT32) : std::string(KV_GATE_CLIENT64);
}

void GateHostTest::SetUp() {
  m_Root = "/tmp/kvgate." + std::to_string(getpid());
  m_Machine = m_Root + MachineSubfolder();
  std::filesystem::create_directories(m_Machine);
  GATE_SERVER_CONFIG config;
  config.MachineFolder = m_Machine;
  config.DebugPrint = [this](ULONG, const std::string& line) {
    std::lock_guard<std::mutex> guard(m_DebugLock);
    m_Debug.push_back(line);
  };
  Configure(&config);
  m_Server = std::make_unique<CGateServer>(config);
  ASSERT_EQ(m_Server->Start(), STATUS_SUCCESS);
}

void GateHostTest::TearDown() {
  m_Server->Stop();
  std::filesystem::remove_all(m_Root);
}

pid_t GateHostTest::Spawn(const std::string& program, const char* scenario, int* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe(pipeFds) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (output != nullptr) {
      dup2(pipeFds[1], 1);
    }
    setenv("KV_MACHINE", m_Machine.c_str(), 1);
    execl(program.c_str(), program.c_str(), scenario, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (output != nullptr) {
    close(pipeFds[1]);
    *output = pipeFds[0];
  }
  return pid;
}

int GateHostTest::WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool GateHostTest::WaitReady(int output) {
  char ready[6] = {};
  const bool got = read(output, ready, sizeof(ready)) == static_cast<ssize_t>(sizeof(ready));
  close(output);
  return got;
}

bool GateHostTest::HasDebugLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(m_DebugLock);
  for (const std::string& text : m_Debug) {
    if (text == line) {
      return true;
    }
  }
  return false;
}
