// A running simpc that the test process belongs to (KV_MACHINE), with the system programs in its system folders,
// for the setup routines that reach the PC's registry and start its programs.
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
    int output = -1;
    m_Pc = StartChild({SIMPC_PATH, "start", m_Machine}, "", &output, SIGTERM);
    ASSERT_GT(m_Pc, 0);
    const bool running = WaitChildLine(output, "simpc: " + m_Machine + " is running", kBoundMilliseconds);
    close(output);
    ASSERT_TRUE(running);
    for (const char* system : {"System32", "SysWOW64"}) {
      const std::filesystem::path target = std::filesystem::path(m_Machine) / "C/Windows" / system;
      std::filesystem::create_directories(target);
      for (const char* program : {KV_CMD_PATH, KV_RUNONCE_PATH, KV_GRPCONV_PATH}) {
        std::filesystem::copy_file(program, target / std::filesystem::path(program).filename(),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    std::filesystem::create_directories(std::filesystem::path(m_Machine) / "C/Temp");
    setenv("KV_MACHINE", m_Machine.c_str(), 1);
    SelectSetupProgram(kInstallProgram);
  }

  void TearDown() override {
    SetCurrentDirectoryA("C:\\");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    unsetenv("KV_MACHINE");
    if (m_Pc > 0) {
      kill(m_Pc, SIGTERM);
      EXPECT_EQ(WaitChildExit(m_Pc, kBoundMilliseconds), 0);
    }
    std::filesystem::remove_all(m_Root);
  }

  std::string m_Root;
  std::string m_Machine;
  pid_t m_Pc = -1;
};
