/*
 * Gives each test its own gate server on a temporary folder and runs client processes against it.
 * SetUp makes the folder before the server starts, and Spawn uses it as the folder passed to each
 * child. Debug lines arrive through a callback and are kept under m_DebugLock for HasDebugLine to
 * search.
 */
#include "GateHost.h"

#include <ChildProcess.h>

#include <unistd.h>

#include <filesystem>

namespace {

// Long enough for any client under the sanitizers; a client that takes longer hangs.
constexpr int kClientMilliseconds = 60000;

} // namespace

const char* const kOwnHello = sizeof(void*) == 4 ? "hello 32" : "hello 64";

std::string GateClientPath(bool bits32)
{
  return bits32 ? std::string(KV_GATE_CLIENT32) : std::string(KV_GATE_CLIENT64);
}

void GateHostTest::SetUp()
{
  m_Root = "/tmp/kvgate." + std::to_string(getpid());
  m_Machine = m_Root + MachineSubfolder();
  std::filesystem::create_directories(m_Machine);
  GATE_SERVER_CONFIG config;
  config.MachineFolder = m_Machine;
  config.DebugPrint = [this](ULONG, const std::string& line) {
    std::lock_guard<std::mutex> guard(m_DebugLock);
    m_Debug.push_back(line);
  };
  // Runs after the defaults are set and before the server is built, so an override may change or
  // replace them all.
  Configure(&config);
  m_Server = std::make_unique<CGateServer>(config);
  ASSERT_EQ(m_Server->Start(), STATUS_SUCCESS);
}

void GateHostTest::TearDown()
{
  m_Server->Stop();
  std::filesystem::remove_all(m_Root);
}

pid_t GateHostTest::Spawn(const std::string& program, const char* scenario, int* output)
{
  return StartChild({program, scenario}, m_Machine, output);
}

int GateHostTest::WaitExit(pid_t pid)
{
  return WaitChildExit(pid, kClientMilliseconds);
}

bool GateHostTest::WaitReady(int output)
{
  const bool ready = WaitChildLine(output, "ready", kClientMilliseconds);
  // Closed whether or not the line came, so the caller must not use the descriptor again.
  close(output);
  return ready;
}

bool GateHostTest::HasDebugLine(const std::string& line)
{
  std::lock_guard<std::mutex> guard(m_DebugLock);
  for (const std::string& text : m_Debug) {
    if (text == line) {
      return true;
    }
  }
  return false;
}
