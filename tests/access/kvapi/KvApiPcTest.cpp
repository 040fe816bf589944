// kvapi programs of both widths on a running simpc whose adapters are the channel test double: the program's own
// checks (kvapi_app) through the gate, the 32-bit one as a WOW64 process.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../../pc/machine/ServicePcTest.h"

namespace {

class KvApiPcTest : public ServicePcTest {
protected:
  KvApiPcTest() : ServicePcTest("kvdouble", KV_CHANNELDOUBLE_PATH) {}

  void ExpectChecksPass(const std::string& program)
  {
    const pid_t pid = StartChild({program}, m_Machine);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChildExit(pid, kBoundMilliseconds), 0) << program;
  }
};

TEST_F(KvApiPcTest, AProgramOfThisWidthPassesItsChecks)
{
  ExpectChecksPass(KV_KVAPI_APP);
}

// Returning from main with a channel open ends the process at once; a killed one too. Either way the PC closes its
// handles, and the next process gets the stream.
TEST_F(KvApiPcTest, AProcessEndingWithAChannelOpenLeavesTheStreamToTheNext)
{
  for (const std::string mode : {"exit-open", "hang-open"}) {
    int output = -1;
    const pid_t pid = StartChild({KV_KVAPI_APP, mode}, m_Machine, &output);
    ASSERT_GT(pid, 0);
    const bool opened = WaitChildLine(output, "open 19", kBoundMilliseconds);
    close(output);
    if (mode == "hang-open") {
      kill(pid, SIGKILL);
      EXPECT_EQ(WaitChildExit(pid, kBoundMilliseconds), -1);
    } else {
      EXPECT_EQ(WaitChildExit(pid, kBoundMilliseconds), 0);
    }
    ASSERT_TRUE(opened) << mode;
    ASSERT_TRUE(WaitForEvents(pid, [](const std::vector<std::string>& events) {
      return std::find(events.begin(), events.end(), "cleanup 1 stream 19") != events.end();
    })) << mode;
    // No close request: the process went before it could send one.
    const std::vector<std::string> events = DriverEvents(pid);
    EXPECT_EQ(std::count(events.begin(), events.end(), "close 1 stream 19"), 0) << mode;
  }
  ExpectChecksPass(KV_KVAPI_APP);
}

// On a PC of its own, since the checks start from an empty registry.
TEST_F(KvApiPcTest, A32BitProgramPassesItsChecksThroughTheGate)
{
  if (sizeof(void*) == 4 || !std::filesystem::exists(KV_KVAPI_APP32)) {
    GTEST_SKIP() << "no -m32 program beside this 64-bit build";
  }
  ExpectChecksPass(KV_KVAPI_APP32);
}

} // namespace
