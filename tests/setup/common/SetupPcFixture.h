// A running simpc that the test process belongs to (KV_MACHINE), for the setup routines that reach the PC's
// registry, services and programs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <RunningPc.h>
#include <gtest/gtest.h>

#include "SetupProgram.h"

class SetupPcFixture : public ::testing::Test {
protected:
  static constexpr int kBoundMilliseconds = CRunningPc::kBoundMilliseconds;

  void SetUp() override
  {
    char folder[] = "/tmp/kvsetuppc.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Root = folder;
    m_Machine = m_Root + "/pc";
    m_Pc = std::make_unique<CRunningPc>(SIMPC_PATH, m_Machine);
    if (!m_Profile.empty()) {
      ASSERT_TRUE(m_Pc->Request("profile", {m_Profile}));
    }
    ASSERT_NO_FATAL_FAILURE(Boot());
    std::filesystem::create_directories(std::filesystem::path(m_Machine) / "C/Temp");
    setenv("KV_MACHINE", m_Machine.c_str(), 1);
    SelectSetupProgram(kInstallProgram);
  }

  void TearDown() override
  {
    SetCurrentDirectoryA("C:\\");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    unsetenv("KV_MACHINE");
    unsetenv("KV_NOT_ELEVATED");
    ShutDown();
    std::filesystem::remove_all(m_Root);
  }

  void Boot() { ASSERT_TRUE(m_Pc->Boot()); }
  void ShutDown() { EXPECT_TRUE(m_Pc->ShutDown()); }

  std::string Read(const std::string& machineRelative) const
  {
    std::ifstream file(m_Machine + "/" + machineRelative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::string DebugLog() const { return Read("debug.log"); }
  std::string SetupLog() const { return Read("C/Windows/Temp/kvCapi.log"); }

  // The PC's Windows (`simpc profile`), set before SetUp; empty: a new PC's.
  std::string m_Profile;
  std::string m_Root;
  std::string m_Machine;
  std::unique_ptr<CRunningPc> m_Pc;
};
