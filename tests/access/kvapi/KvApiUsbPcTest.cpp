// kvapi against the real kvusb: a PC with kvusb installed for the adapter model, and the program of this build's
// width (kvapi_usb_app) plugging its adapters and checking what it sees; in the 64-bit build also a Java program
// on the bridge.
#include <signal.h>
#include <unistd.h>

#include "../../pc/machine/ServicePcTest.h"

namespace {

class KvApiUsbPcTest : public RunningPcTest {
protected:
  void SetUp() override
  {
    RunningPcTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const SIMPC_RESULT Installed = Simpc("install " + m_Machine + " kvusb " + KV_KVUSB_PATH);
    ASSERT_EQ(Installed.Exit, 0) << Installed.Output;
    // What kvusb's installation leaves for the PnP manager: kvusb serves the adapter's hardware ID.
    const SIMPC_RESULT Bound =
        Simpc("bind " + m_Machine + " 'USB\\VID_1D4B&PID_3000' kvusb {4B565530-1A2B-4C3D-8000-000000000001} Telvex");
    ASSERT_EQ(Bound.Exit, 0) << Bound.Output;
  }
};

TEST_F(KvApiUsbPcTest, ChannelsOnTwoAdaptersAcrossUnplugAndReplug)
{
  const pid_t Pid = StartChild({KV_KVAPI_USB_APP}, m_Machine);
  ASSERT_GT(Pid, 0);
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0);
}

// A process killed with a channel open on kvusb: the PC closes its handles, kvusb gives the stream up, and the next
// process opens it and moves data on it.
TEST_F(KvApiUsbPcTest, AKilledProcessWithAChannelOpenLeavesTheStreamToTheNext)
{
  const SIMPC_RESULT Plugged = Simpc("plug " + m_Machine + " adapter --msn 101 --serial KV30000101");
  ASSERT_EQ(Plugged.Exit, 0) << Plugged.Output;
  int Output = -1;
  const pid_t Pid = StartChild({KV_KVAPI_USB_APP, "hang-open"}, m_Machine, &Output);
  ASSERT_GT(Pid, 0);
  const bool Opened = WaitChildLine(Output, "open 19", kBoundMilliseconds);
  close(Output);
  kill(Pid, SIGKILL);
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), -1);
  ASSERT_TRUE(Opened);
  const pid_t Next = StartChild({KV_KVAPI_USB_APP, "open-again"}, m_Machine);
  ASSERT_GT(Next, 0);
  EXPECT_EQ(WaitChildExit(Next, kBoundMilliseconds), 0);
}

#ifdef KV_KVCAPI_PATH
// kvcapi on its root device beside kvusb, and kvmpa on its own with the NDISWAN stand-in where the build has them,
// as the setup installs them: the trace settings reach every driver at once, each its own pair.
TEST_F(KvApiUsbPcTest, TraceSettingsGoLiveToEachDriverOfThePackage)
{
  std::vector<std::string> Steps = {std::string("install ") + m_Machine + " kvcapi " + KV_KVCAPI_PATH,
                                    "root " + m_Machine + " kvcapi kvcapi '{7a3e5c1d-64b2-4f0e-9d8a-2c6b1e4f9a30}'"};
#ifdef KV_KVMPA_PATH
  Steps.insert(Steps.end(),
               {std::string("install ") + m_Machine + " kvmpa " + KV_KVMPA_PATH,
                "root " + m_Machine + " kvmpa kvmpa '{4D36E972-E325-11CE-BFC1-08002BE10318}' Net",
                std::string("install ") + m_Machine + " ndiswan " + KV_STANDIN_PATH, "load " + m_Machine + " ndiswan"});
#endif
  Steps.push_back("plug " + m_Machine + " adapter --msn 101 --serial KV30000101");
  for (const std::string& Step : Steps) {
    const SIMPC_RESULT Done = Simpc(Step);
    ASSERT_EQ(Done.Exit, 0) << Step << ": " << Done.Output;
  }
  const pid_t Pid = StartChild({KV_KVAPI_USB_APP, "trace-drivers"}, m_Machine);
  ASSERT_GT(Pid, 0);
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0);
#ifdef KV_KVMPA_PATH
  ASSERT_TRUE(StopPc());
  EXPECT_NE(Log().find("pnp: unload kvmpa.sys\n"), std::string::npos) << Log();
#endif
}
#endif

#ifdef KV_JVM_TEST_SCRIPT
// The Java bridge over the real kvapi on the same PC, under -Xcheck:jni: a Java program (JUnit) that plugs and
// unplugs its adapters with simpc, and whose JVM ends at once with a channel left open.
TEST_F(KvApiUsbPcTest, AJavaProgramUsesTheBridgeAcrossUnplugAndReplug)
{
  const pid_t Pid = StartChild({KV_JVM_TEST_SCRIPT, KV_JAVA, KV_JVM_TEST_CLASSPATH, KV_BRIDGE_FOLDER,
                                "trelvon.lib.transfer.usb.KorvUSBChannelPcTest", std::string("kv.simpc=") + SIMPC_PATH},
                               m_Machine);
  ASSERT_GT(Pid, 0);
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0);
}
#endif

} // namespace
