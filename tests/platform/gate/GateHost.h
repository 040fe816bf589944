// A PC's gate hosted by the test: a machine folder, the gate server on it, and real client processes started on
// that machine. The kernel side behind the server is the test program's (the real kernel or a stand-in).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gate/GateServer.h>

// The client of this build has this build's width.
extern const char* const kOwnHello;

std::string GateClientPath(bool bits32);

class GateHostTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // The server's settings before it starts.
  virtual void Configure(GATE_SERVER_CONFIG*) {}
  // Where the machine folder lies below its per-test root.
  virtual std::string MachineSubfolder() { return std::string(); }

  // Starts the client with its scenario; its standard output on a pipe when asked.
  pid_t Spawn(const std::string& program, const char* scenario, int* output = nullptr);
  int WaitExit(pid_t pid);
  // Waits for the client to print its "ready" line.
  bool WaitReady(int output);
  bool HasDebugLine(const std::string& line);

  std::string m_Root;
  std::string m_Machine;
  std::unique_ptr<CGateServer> m_Server;

private:
  std::mutex m_DebugLock;
  std::vector<std::string> m_Debug;
};
