// kvapi programs of both widths on a running simpc whose adapters are the channel test double: the program's own
// checks (kvapi_app) through the gate, the 32-bit one as a WOW64 process.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../../pc/machine/ServicePcTest.h"

namespace {

class KvApiPcTest : public ServicePcTest {
 protected:
  KvApiPcTest() : ServicePcTest("kvdouble", KV_CHANNELDOUBLE_PATH) {}

  void ExpectChecksPass(const std::string& program) {
    const pid_t pid = StartChild({program}, m_Machine);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChildExit(pid, kBoundMilliseconds), 0) << program;
  }
};

TEST_F(KvApiPcTest, AProgramOfThisWidthPassesItsChecks) { ExpectChecksPass(KV_KVAPI_APP); }

// On a PC of its own, since the checks start from an empty registry.
TEST_F(KvApiPcTest, A32BitProgramPassesItsChecksThroughTheGate) {
  if (sizeof(void*) == 4 || !std::filesystem::exists(KV_KVAPI_APP32)) {
    GTEST_SKIP() << "no -m32 program beside this 64-bit build";
  }
  ExpectChecksPass(KV_KVAPI_APP32);
}

}  // namespace
