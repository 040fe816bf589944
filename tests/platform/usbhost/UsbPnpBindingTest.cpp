// The root hub's children as devnodes of the PnP manager: the PDO that PnP makes carries URBs to the device, and
// a device leaving the cable is a surprise removal of its devnode.
#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "ScriptedDevice.h"
#include "UsbHostFixture.h"
#include "UsbPnpBinding.h"
#include "ke_control.h"

namespace {

// Drives a host controller whose root hub children are bound to PnP devnodes, using one scripted
// device on the cable. Each test plugs a device, takes its PDO from the host by port, has the
// binding turn that PDO into a devnode, and reads the devnode's path or state. Work on the hub
// runs apart from the test thread, so a test waits for the hub to go idle before it judges a
// removal or a re-enumeration.
class UsbPnpBindingTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiUseRealClock();
    ASSERT_EQ(Host.Start(&Binding), STATUS_SUCCESS);
  }
  void TearDown() override
  {
    // The host stops first, while the binding and the device it points to still exist. Devnodes
    // belong to the process, not to the fixture, so the leftovers are cleared for the next test.
    Host.Shutdown();
    KvPnpRemoveAll();
  }

  // Declared before Host, which keeps using it and so must be destroyed first. The callback sees
  // Address already filled in and names no service, which is why the devnode ends up in
  // DriverMissing.
  CUsbPnpBinding Binding{[](const USB_CHILD_DESCRIPTION& Child, KV_DEVICE_DESCRIPTION* Devnode) {
    Devnode->ClassName = u"USB";
    EXPECT_EQ(Child.Port, Devnode->Address);
  }};
  CUsbHostController Host;
  CScriptedDevice Device;
};

TEST_F(UsbPnpBindingTest, PlugMakesADevnodeWhosePdoCarriesUrbs)
{
  ULONG Port = 0;
  ASSERT_EQ(Host.PlugDevice(&Device, &Port), STATUS_SUCCESS);
  PDEVICE_OBJECT Pdo = Host.PhysicalDevice(Port);
  ASSERT_NE(Pdo, nullptr);
  PKV_DEVNODE Devnode = Binding.Devnode(Pdo);
  ASSERT_NE(Devnode, nullptr);
  EXPECT_EQ(KvPnpInstancePath(Devnode), u"USB\\VID_0BAF&PID_0021\\5&1&0&1");
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::DriverMissing) << "no service named for it";

  USB_DEVICE_DESCRIPTOR Descriptor = {};
  URB Urb = {};
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               &Descriptor, NULL, sizeof(Descriptor), NULL);
  // The PDO answers URBs by itself, even though no function driver is loaded on the devnode.
  ASSERT_EQ(CallPdo(Pdo, &Urb), STATUS_SUCCESS);
  EXPECT_EQ(Descriptor.idProduct, CScriptedDevice::ProductId);

  Device.Unplug();
  Host.WaitForHubIdle();
  // Either state proves the removal, and the devnode must stay readable after its device is gone.
  EXPECT_TRUE(KvPnpDevnodeState(Devnode) == KV_DEVNODE_STATE::Deleted ||
              KvPnpDevnodeState(Devnode) == KV_DEVNODE_STATE::SurpriseRemoved)
      << KvPnpStateName(KvPnpDevnodeState(Devnode));
  EXPECT_EQ(Host.PhysicalDevice(Port), nullptr);
}

TEST_F(UsbPnpBindingTest, CycledPortComesBackAsANewDevnodeOfTheSameInstance)
{
  ULONG Port = 0;
  ASSERT_EQ(Host.PlugDevice(&Device, &Port), STATUS_SUCCESS);
  PDEVICE_OBJECT First = Host.PhysicalDevice(Port);
  // Looked up before the cycle, because the first PDO may no longer map to a devnode afterwards.
  PKV_DEVNODE FirstDevnode = Binding.Devnode(First);
  auto Cycle = SendToPdo(First, IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
  ASSERT_TRUE(WaitForCall(*Cycle));
  EXPECT_EQ(Cycle->Status, STATUS_SUCCESS);
  // Completion of the cycle request does not show that the device has been enumerated again.
  Host.WaitForHubIdle();

  PDEVICE_OBJECT Second = Host.PhysicalDevice(Port);
  ASSERT_NE(Second, nullptr);
  PKV_DEVNODE SecondDevnode = Binding.Devnode(Second);
  ASSERT_NE(SecondDevnode, nullptr);
  EXPECT_NE(SecondDevnode, FirstDevnode);
  EXPECT_EQ(KvPnpDevnodeState(FirstDevnode), KV_DEVNODE_STATE::Deleted);
  EXPECT_EQ(KvPnpInstancePath(SecondDevnode), KvPnpInstancePath(FirstDevnode));
  // The plug made generation 1 and the cycle generation 2.
  EXPECT_EQ(Host.Generation(Port), 2u);
}

// A serial number names the instance, so the device is the same one on any port; a serial that could not be
// part of an instance path is not used.
TEST_F(UsbPnpBindingTest, SerialNumberNamesTheInstance)
{
  struct {
    std::u16string Serial;
    std::u16string Instance;
  } Cases[] = {
      {u"KV30000001", u"USB\\VID_0BAF&PID_0021\\KV30000001"},
      {u"A B", u"USB\\VID_0BAF&PID_0021\\5&1&0&1"},
      {u"A\\B", u"USB\\VID_0BAF&PID_0021\\5&1&0&1"},
  };
  for (auto& Case : Cases) {
    CScriptedDevice Serialized;
    Serialized.SerialNumber = Case.Serial;
    ULONG Port = 0;
    ASSERT_EQ(Host.PlugDevice(&Serialized, &Port), STATUS_SUCCESS);
    PKV_DEVNODE Devnode = Binding.Devnode(Host.PhysicalDevice(Port));
    ASSERT_NE(Devnode, nullptr);
    EXPECT_EQ(KvPnpInstancePath(Devnode), Case.Instance);
    // Unplugged before Serialized goes out of scope, which also frees the port for the next case.
    Host.UnplugDevice(Port);
  }
}

} // namespace
