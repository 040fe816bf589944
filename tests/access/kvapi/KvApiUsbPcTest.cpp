// kvapi against the real kvusb: a PC with kvusb installed for the adapter model, and the program of this build's
// width (kvapi_usb_app) plugging its adapters and checking what it sees; in the 64-bit build also a Java program
// on the bridge.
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
