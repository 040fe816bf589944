// A running simpc that the test process belongs to (KV_MACHINE), for the setup routines that reach the PC's
// registry and start its programs.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <ChildProcess.h>
#include <gtest/gtest.h>

#include "SetupProgram.h"

class SetupPcFixture : public ::testing::Test {
 protected:
  static constexpr int kBoundMilliseconds = 60000;

  void SetUp() override {
    char folder[] = "/tmp/kvsetuppc.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Root = folder;
    m_Machine = m_Root + "/pc";
    ASSERT_NO_FATAL_FAILURE(Boot());
    std::filesystem::create_directories(std::filesystem::path(m_Machine) / "C/Temp");
    setenv("KV_MACHINE", m_Machine.c_str(), 1);
    SelectSetupProgram(kInstallProgram);
  }

  void TearDown() override {
    SetCurrentDirectoryA("C:\\");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    unsetenv("KV_MACHINE");
    ShutDown();
    std::filesystem::remove_all(m_Root);
  }

  // In the foreground, so that it gets SIGTERM and shuts down should the test die.
  void Boot() {
    int output = -1;
    m_Pc = StartChild({SIMPC_PATH, "start", m_Machine}, "", &output, SIGTERM);
    ASSERT_GT(m_Pc, 0);
    const bool running = WaitChildLine(output, "simpc: " + m_Machine + " is running", kBoundMilliseconds);
    close(output);
    ASSERT_TRUE(running);
  }
  void ShutDown() {
    if (m_Pc > 0) {
      kill(m_Pc, SIGTERM);
      EXPECT_EQ(WaitChildExit(m_Pc, kBoundMilliseconds), 0);
      m_Pc = -1;
    }
  }

  std::string m_Root;
  std::string m_Machine;
  pid_t m_Pc = -1;
};
