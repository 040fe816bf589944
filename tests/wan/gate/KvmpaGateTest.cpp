// kvmpa's trace masks set by a Win32 process through the PC's gate, as the trace settings controller sets them.
#include "KvmpaBench.h"

#include <unistd.h>

#include <filesystem>

#include <ChildProcess.h>
#include <gate/GateKernelHost.h>
#include <gate/GateServer.h>

#include "KDebugTrace.h"

namespace {

constexpr int ClientMilliseconds = 60000;

class KvmpaGateTest : public KvmpaTest {
protected:
  void SetUp() override
  {
    KvmpaTest::SetUp();
    Machine = "/tmp/kvmpagate." + std::to_string(getpid());
    std::filesystem::create_directories(Machine);
    Server = std::make_unique<CGateServer>(GateKernelHostConfig(Machine));
    ASSERT_EQ(STATUS_SUCCESS, Server->Start());
  }
  void TearDown() override
  {
    Server->Stop();
    std::filesystem::remove_all(Machine);
    KvmpaTest::TearDown();
  }

  std::string Machine;
  std::unique_ptr<CGateServer> Server;
};

TEST_F(KvmpaGateTest, Win32ProcessSetsAndReadsTheMasks)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  pid_t Client = StartChild({KVMPA_MASKS_CLIENT}, Machine);
  ASSERT_GT(Client, 0);
  EXPECT_EQ(0, WaitChildExit(Client, ClientMilliseconds));
  // The gate's thread stored them; the driver reads them whole, and so does the test.
  EXPECT_EQ(0x40000010u, __atomic_load_n(&commonMask, __ATOMIC_RELAXED));
  EXPECT_EQ(0x300u, __atomic_load_n(&driverMask, __ATOMIC_RELAXED));
}

} // namespace
