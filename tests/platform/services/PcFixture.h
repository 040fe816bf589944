// A running PC that the test process belongs to (KV_MACHINE), on a machine folder of its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <RunningPc.h>
#include <gtest/gtest.h>

class PcFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    char folder[] = "/tmp/kvservices.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Root = folder;
    m_Pc = std::make_unique<CRunningPc>(SIMPC_PATH, m_Root + "/pc");
    ASSERT_TRUE(m_Pc->Boot());
    setenv("KV_MACHINE", m_Pc->Machine().c_str(), 1);
    unsetenv("KV_NOT_ELEVATED");
  }
  void TearDown() override
  {
    unsetenv("KV_NOT_ELEVATED");
    unsetenv("KV_MACHINE");
    EXPECT_TRUE(m_Pc->ShutDown());
    std::filesystem::remove_all(m_Root);
  }

  std::string m_Root;
  std::unique_ptr<CRunningPc> m_Pc;
};
