// The URB capture as tshark's USBPcap dissector reads it: functions, USBD status, endpoints, stages, and the
// descriptors and data that went over the cable.
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "TsharkFields.h"
#include "UsbHostFixture.h"

namespace {

// Gives a test its own capture file in a fresh temporary directory and leaves that file behind
// when the test fails, so that it can be opened afterwards.
class UsbCaptureTest : public UsbHostTest {
protected:
  void SetUp() override
  {
    // mkdtemp replaces the six X in place, so the template has to be a writable array.
    char Template[] = "/tmp/kvusbcapXXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Directory = Template;
    Pcap = Directory + "/usb.pcap";
    UsbHostTest::SetUp();
  }
  void TearDown() override
  {
    // The host shuts down first: the base's check for stops can still fail the test, and
    // HasFailure must already know that.
    UsbHostTest::TearDown();
    if (!HasFailure())
      unlink(Pcap.c_str());
    // After a failure the capture is still inside, so rmdir fails and the directory stays too.
    rmdir(Directory.c_str());
  }
  std::string Directory;
  std::string Pcap;
};

TEST_F(UsbCaptureTest, TsharkDecodesEveryUrbOfASession)
{
  ASSERT_TRUE(Host.StartCapture(Pcap));
  // A cycle enumerates afresh while capturing, so the device descriptor travels inside the capture.
  auto Cycle = Send(IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
  ASSERT_TRUE(Wait(*Cycle));
  Host.WaitForHubIdle();
  // The cycle replaced the PDO; Configure and the later calls go through Pdo and would otherwise
  // reach the removed one.
  Pdo = Host.PhysicalDevice(Port);
  ASSERT_NE(Pdo, nullptr);
  Configure();

  UCHAR Answer = 0;
  URB Vendor;
  Device.Script(0, {USB_MODEL_STATUS::Success, {2}});
  BuildVendor(Vendor, true, 0x00, &Answer, 1);
  ASSERT_EQ(Call(&Vendor), STATUS_SUCCESS);

  UCHAR In[64];
  URB Bulk;
  Device.Script(0x82, {USB_MODEL_STATUS::Success, {0xDE, 0xAD, 0xBE, 0xEF}});
  BuildBulk(Bulk, BulkIn, In, sizeof(In), true);
  ASSERT_EQ(Call(&Bulk), STATUS_SUCCESS);
  Device.Script(0x02, {USB_MODEL_STATUS::Stall, {}});
  UCHAR Out[3] = {0x01, 0x02, 0x03};
  BuildBulk(Bulk, BulkOut, Out, sizeof(Out), false);
  ASSERT_EQ(Call(&Bulk), STATUS_UNSUCCESSFUL);
  Host.StopCapture();

  auto Rows = TsharkFields(KV_TSHARK, Pcap,
                           {"usb.function", "usb.irp_info.direction", "usb.usbd_status", "usb.endpoint_address",
                            "usb.transfer_type", "usb.idVendor", "usb.idProduct", "usb.bmRequestType",
                            "usb.setup.bRequest", "usb.capdata"});
  ASSERT_FALSE(Rows.empty()) << "tshark read nothing from the capture";

  bool DeviceDescriptor = false;
  bool SelectConfiguration = false;
  bool VendorRequest = false;
  bool BulkData = false;
  bool Stall = false;
  for (const auto& Row : Rows) {
    // Rows hold the fields in the order requested above, so Row[0] is the function. Base 0 accepts
    // decimal and 0x notation, and an empty field becomes 0.
    unsigned Function = (unsigned)strtoul(Row[0].c_str(), NULL, 0);
    if (Row[5] == "0x0baf" && Row[6] == "0x0021") {
      DeviceDescriptor = true;
    }
    if (Function == URB_FUNCTION_SELECT_CONFIGURATION && Row[7] == "0x00" && Row[8] == "9") {
      SelectConfiguration = true;
    }
    // 0xc3 is 0x80 device to host, 0x40 vendor type and 0x03 recipient other.
    if (Function == URB_FUNCTION_VENDOR_OTHER && Row[7] == "0xc3" && Row[8] == "0") {
      VendorRequest = true;
    }
    // Direction 1 marks the completion; the submission of an IN transfer has no data to show yet.
    if (Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && Row[3] == "0x82" && Row[1] == "0x01" &&
        Row[9] == "deadbeef") {
      BulkData = true;
    }
    if (Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && Row[3] == "0x02" && Row[1] == "0x01" &&
        Row[2] == "0xc0000004") {
      Stall = true;
    }
  }
  EXPECT_TRUE(DeviceDescriptor) << "device descriptor with the vendor and product IDs";
  EXPECT_TRUE(SelectConfiguration) << "SET_CONFIGURATION of the select-configuration URB";
  EXPECT_TRUE(VendorRequest) << "vendor request to the other recipient";
  EXPECT_TRUE(BulkData) << "bulk IN completion with its data";
  EXPECT_TRUE(Stall) << "bulk OUT completion with USBD_STATUS_STALL_PID";
}

} // namespace
