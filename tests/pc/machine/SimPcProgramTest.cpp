// simpc as a user runs it: start on a new folder, install a driver and a root device, sleep and wake, restart, stop,
// and a second start that loads the root device's driver again from the persisted hive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "SimPcProgram.h"

using ::testing::HasSubstr;

TEST(SimPcProgram, RestartBootsTheRootDeviceFromTheHive)
{
  char Template[] = "/tmp/kvsimpc.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  std::string Machine = std::string(Template) + "/pc";
  MACHINE_GUARD Guard{Template, Machine};

  ASSERT_EQ(Simpc("start " + Machine + " --detach").Exit, 0);
  EXPECT_EQ(Simpc("install " + Machine + " kvpnpdrv " KVPNPDRV_PATH).Exit, 0);
  SIMPC_RESULT Root = Simpc("root " + Machine + " kvtest kvpnpdrv {4B565054-0001-4000-8000-000000000001} KvTest");
  EXPECT_EQ(Root.Exit, 0) << Root.Output;
  EXPECT_THAT(Root.Output, HasSubstr("devnode ROOT\\kvtest\\0000 Started"));
  EXPECT_EQ(Simpc("sleep " + Machine + " S3").Exit, 0);
  EXPECT_THAT(Simpc("status " + Machine).Output, HasSubstr("power S3"));
  EXPECT_EQ(Simpc("wake " + Machine).Exit, 0);
  EXPECT_EQ(Simpc("sleep " + Machine + " S9").Exit, 1);
  // `simpc restart` shuts the PC down in order and boots it again on the same folder: the root device starts again.
  EXPECT_EQ(Simpc("restart " + Machine).Exit, 0);
  bool Restarted = false;
  for (int Try = 0; Try < 600 && !Restarted; Try++) {
    const std::string Log = Simpc("log " + Machine).Output;
    const size_t Shutdown = Log.find("simpc: shutdown");
    Restarted =
        Shutdown != std::string::npos && Log.find("kvpnpdrv: START 0", Shutdown) != std::string::npos &&
        Simpc("status " + Machine).Output.find("devnode ROOT\\kvtest\\0000 Started kvpnpdrv") != std::string::npos;
    if (!Restarted) {
      usleep(50000);
    }
  }
  EXPECT_TRUE(Restarted);
  EXPECT_EQ(Simpc("stop " + Machine).Exit, 0);
  EXPECT_EQ(Simpc("status " + Machine).Exit, 1) << "nothing answers once stopped";

  ASSERT_EQ(Simpc("start " + Machine + " --detach").Exit, 0);
  SIMPC_RESULT Status = Simpc("status " + Machine);
  EXPECT_THAT(Status.Output, HasSubstr("devnode ROOT\\kvtest\\0000 Started kvpnpdrv"));
  EXPECT_EQ(Simpc("stop " + Machine).Exit, 0);

  SIMPC_RESULT Log = Simpc("log " + Machine);
  EXPECT_EQ(Log.Exit, 0);
  size_t First = Log.Output.find("kvpnpdrv: START 0");
  ASSERT_NE(First, std::string::npos);
  EXPECT_NE(Log.Output.find("kvpnpdrv: START 0", First + 1), std::string::npos);
  EXPECT_THAT(Log.Output, HasSubstr("kvpnpdrv: unload"));
}

// A hardware ID bound to a service, as a driver package's install binds it, loads that driver for an adapter that
// is plugged afterwards.
TEST(SimPcProgram, BoundHardwareIdLoadsItsDriverForAPluggedAdapter)
{
  char Template[] = "/tmp/kvsimpc.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  std::string Machine = std::string(Template) + "/pc";
  MACHINE_GUARD Guard{Template, Machine};

  ASSERT_EQ(Simpc("start " + Machine + " --detach").Exit, 0);
  EXPECT_EQ(Simpc("install " + Machine + " kvpnpdrv " KVPNPDRV_PATH).Exit, 0);
  EXPECT_EQ(
      Simpc("bind " + Machine + " 'USB\\VID_1D4B&PID_3000' kvpnpdrv {4B565054-0001-4000-8000-000000000001} KvTest")
          .Exit,
      0);
  EXPECT_EQ(Simpc("bind " + Machine + " 'USB\\VID_1D4B&PID_3000' kvpnpdrv not-a-guid").Exit, 1);
  SIMPC_RESULT Plug = Simpc("plug " + Machine + " adapter");
  ASSERT_EQ(Plug.Exit, 0) << Plug.Output;
  EXPECT_THAT(Simpc("status " + Machine).Output, HasSubstr("Started kvpnpdrv"));
  EXPECT_EQ(Simpc("stop " + Machine).Exit, 0);
  EXPECT_THAT(Simpc("log " + Machine).Output, HasSubstr("kvpnpdrv: START 0"));
}
