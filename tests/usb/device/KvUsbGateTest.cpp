// Win32 programs of both widths as kvusb's user-mode callers: each runs its own checks of the channel interface
// through the gate of the PC this test hosts, with one adapter plugged.
#include <filesystem>
#include <string>

#include <ChildProcess.h>

#include "KvUsbPcFixture.h"

namespace {

constexpr int ProgramMilliseconds = 60000;

class KvUsbGateTest : public KvUsbPcFixture {
protected:
  void SetUp() override
  {
    KvUsbPcFixture::SetUp();
    ASSERT_TRUE(plug()) << "the adapter's device did not come";
  }

  void expectChecksPass(const std::string& program)
  {
    pid_t pid = StartChild({program}, m_machine);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChildExit(pid, ProgramMilliseconds), 0) << program;
  }
};

TEST_F(KvUsbGateTest, AProgramOfThisWidthPassesItsChecks)
{
  expectChecksPass(KVUSB_GATE_APP);
}

TEST_F(KvUsbGateTest, A32BitProgramPassesItsChecks)
{
  if (sizeof(void*) == 4 || !std::filesystem::exists(KVUSB_GATE_APP32)) {
    GTEST_SKIP() << "no -m32 program beside this 64-bit build";
  }
  expectChecksPass(KVUSB_GATE_APP32);
}

} // namespace
