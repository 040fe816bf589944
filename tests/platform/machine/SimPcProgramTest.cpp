// simpc as a user runs it: start on a new folder, install a driver and a root device, sleep and wake, stop, and
// a second start that loads the root device's driver again from the persisted hive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

using ::testing::HasSubstr;

namespace {

struct RESULT {
  int Exit;
  std::string Output;
};

RESULT Simpc(const std::string& Arguments) {
  std::string Command = std::string(SIMPC_PATH) + " " + Arguments + " 2>&1";
  RESULT Result{-1, ""};
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == NULL) {
    return Result;
  }
  char Buffer[256];
  while (fgets(Buffer, sizeof(Buffer), Pipe) != NULL) {
    Result.Output += Buffer;
  }
  int Status = pclose(Pipe);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

// Stops the PC and removes its folder also when the test ends early, so that no PC is left running.
struct MACHINE_GUARD {
  std::string Folder;
  std::string Machine;
  ~MACHINE_GUARD() {
    Simpc("stop " + Machine);
    std::filesystem::remove_all(Folder);
  }
};

}  // namespace

TEST(SimPcProgram, RestartBootsTheRootDeviceFromTheHive) {
  char Template[] = "/tmp/kvsimpc.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  std::string Machine = std::string(Template) + "/pc";
  MACHINE_GUARD Guard{Template, Machine};

  ASSERT_EQ(Simpc("start " + Machine + " --detach").Exit, 0);
  EXPECT_EQ(Simpc("install " + Machine + " kvpnpdrv " KVPNPDRV_PATH).Exit, 0);
  RESULT Root = Simpc("root " + Machine + " kvtest kvpnpdrv {4B565054-0001-4000-8000-000000000001} KvTest");
  EXPECT_EQ(Root.Exit, 0) << Root.Output;
  EXPECT_THAT(Root.Output, HasSubstr("devnode ROOT\\kvtest\\0000 Started"));
  EXPECT_EQ(Simpc("sleep " + Machine + " S3").Exit, 0);
  EXPECT_THAT(Simpc("status " + Machine).Output, HasSubstr("power S3"));
  EXPECT_EQ(Simpc("wake " + Machine).Exit, 0);
  EXPECT_EQ(Simpc("sleep " + Machine + " S9").Exit, 1);
  EXPECT_EQ(Simpc("stop " + Machine).Exit, 0);
  EXPECT_EQ(Simpc("status " + Machine).Exit, 1) << "nothing answers once stopped";

  ASSERT_EQ(Simpc("start " + Machine + " --detach").Exit, 0);
  RESULT Status = Simpc("status " + Machine);
  EXPECT_THAT(Status.Output, HasSubstr("devnode ROOT\\kvtest\\0000 Started kvpnpdrv"));
  EXPECT_EQ(Simpc("stop " + Machine).Exit, 0);

  RESULT Log = Simpc("log " + Machine);
  EXPECT_EQ(Log.Exit, 0);
  size_t First = Log.Output.find("kvpnpdrv: START 0");
  ASSERT_NE(First, std::string::npos);
  EXPECT_NE(Log.Output.find("kvpnpdrv: START 0", First + 1), std::string::npos);
  EXPECT_THAT(Log.Output, HasSubstr("kvpnpdrv: unload"));
}
