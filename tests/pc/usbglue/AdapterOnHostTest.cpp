// The adapter's firmware model on a port of the USB host: enumerated by its descriptors, answering vendor
// requests before and after SET_CONFIGURATION, and leaving the cable with transfers pending.
#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "UsbDeviceGlue.h"
#include "UsbHostController.h"
#include "UsbHostFixture.h"
#include "adapter/AdapterModel.h"
#include "ke_control.h"

namespace {

// Each test starts with the adapter enumerated on a port but not yet configured, and talks to it
// through the PDO the host made for that port.
class AdapterOnHostTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiUseRealClock();
    // The steps depend on each other: the host must run before a device is plugged in, and
    // plugging it in yields the port number that finds the PDO. A failed ASSERT here keeps the
    // test body from running with a null Pdo.
    ASSERT_EQ(Host.Start(), STATUS_SUCCESS);
    ASSERT_EQ(Host.PlugDevice(&Glue, &Port), STATUS_SUCCESS);
    Pdo = Host.PhysicalDevice(Port);
    ASSERT_NE(Pdo, nullptr);
  }
  void TearDown() override { Host.Shutdown(); }

  // Sends one IN vendor request and returns its status. The URB belongs to the caller, so a test
  // can also read the USBD status from its header; clearing it first keeps a status of an earlier
  // use from being mistaken for this one's. USBD_SHORT_TRANSFER_OK accepts an answer shorter than
  // Length.
  NTSTATUS GetInfo(USHORT Index, PVOID Buffer, ULONG Length, URB* Urb)
  {
    memset(Urb, 0, sizeof(*Urb));
    UsbBuildVendorRequest(Urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0x42, kvsim::AdapterVendorGetInfo, 0,
                          Index, Buffer, NULL, Length, NULL);
    return CallPdo(Pdo, Urb);
  }

  // The order of these members matters: Glue is built from Adapter, and destruction runs
  // backwards, so the host goes before the glue plugged into it, and the glue before the model.
  kvsim::CAdapterModel Adapter;
  CUsbDeviceGlue Glue{Adapter};
  CUsbHostController Host;
  ULONG Port = 0;
  PDEVICE_OBJECT Pdo = NULL;
};

TEST_F(AdapterOnHostTest, EnumeratesWithTheAdaptersIdentity)
{
  WCHAR Ids[160] = {};
  ULONG Length = 0;
  ASSERT_EQ(IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, sizeof(Ids), Ids, &Length), STATUS_SUCCESS);
  // The property is a list of strings, each ended by a null. The u16string constructor stops at
  // the first null, so just the first ID is compared, the one that includes the revision.
  EXPECT_EQ(std::u16string(Ids), u"USB\\VID_1D4B&PID_3000&REV_0201");
  // Enumeration has given the device an address, while configuration 0 means that no
  // SET_CONFIGURATION has reached it yet.
  EXPECT_NE(Host.DeviceAddress(Port), 0);
  EXPECT_EQ(Adapter.Configuration(), 0);
}

TEST_F(AdapterOnHostTest, VendorRequestsAndConfigurationReachTheFirmware)
{
  UCHAR Count = 0;
  URB Urb;
  ASSERT_EQ(GetInfo(0, &Count, 1, &Urb), STATUS_SUCCESS) << "GET_INFO comes before SET_CONFIGURATION";
  EXPECT_EQ(Count, 2);

  // The buffer is large enough to ask for the configuration with its interface and endpoint
  // descriptors in one request, without first reading the total length.
  std::vector<UCHAR> Configuration(1024);
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, Configuration.data(), NULL, (ULONG)Configuration.size(), NULL);
  ASSERT_EQ(CallPdo(Pdo, &Urb), STATUS_SUCCESS);
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Configuration.data();
  PUSB_INTERFACE_DESCRIPTOR Interface = USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, 0, 0, -1, -1, -1);
  ASSERT_NE(Interface, nullptr);
  // The entry with a null descriptor ends the list. USBD_CreateConfigurationRequestEx points
  // List[0].Interface into the URB it allocates, so the pipe information may be read only until
  // Select is freed.
  USBD_INTERFACE_LIST_ENTRY List[2] = {{Interface, NULL}, {NULL, NULL}};
  PURB Select = USBD_CreateConfigurationRequestEx(Descriptor, List);
  ASSERT_NE(Select, nullptr);
  ASSERT_EQ(CallPdo(Pdo, Select), STATUS_SUCCESS);
  EXPECT_EQ(Adapter.Configuration(), Descriptor->bConfigurationValue);
  EXPECT_EQ(List[0].Interface->NumberOfPipes, Interface->bNumEndpoints);

  // A stalled vendor request fails with STALL_PID; the firmware keeps answering.
  Adapter.AddFault({0, kvsim::AdapterVendorGetInfo, 2, 0, 1, kvsim::FaultAction::Stall, 0});
  USHORT Size = 0;
  EXPECT_EQ(GetInfo(2, &Size, 2, &Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  // The same request now succeeds with no pipe reset in between: the fault struck once, and a
  // stall on the default pipe does not halt it.
  ASSERT_EQ(GetInfo(2, &Size, 2, &Urb), STATUS_SUCCESS);
  EXPECT_EQ(Size, 256);
  ExFreePool(Select);
}

// A vendor request the firmware NAKs ends only by cancel; the control pipe then serves the next one.
TEST_F(AdapterOnHostTest, CancelledVendorRequestFreesTheDefaultPipe)
{
  Adapter.AddFault({0, kvsim::AdapterVendorGetInfo, 0, 0, 1, kvsim::FaultAction::Nak, 0});
  UCHAR Count = 0;
  URB Urb = {};
  UsbBuildVendorRequest(&Urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0x42, kvsim::AdapterVendorGetInfo, 0, 0,
                        &Count, NULL, 1, NULL);
  // Sent without waiting for the result, because the request has to be in flight while the test
  // cancels it. Urb and Count must outlive it.
  auto Pending = SendToPdo(Pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &Urb);
  EXPECT_FALSE(WaitForCall(*Pending, 50));
  // IoCancelIrp returns TRUE only if the IRP had a cancel routine, so this also checks that the
  // pending request was cancellable.
  EXPECT_TRUE(IoCancelIrp(Pending->Irp));
  ASSERT_TRUE(WaitForCall(*Pending));
  EXPECT_EQ(Pending->Status, STATUS_CANCELLED);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_CANCELED);

  URB Next;
  ASSERT_EQ(GetInfo(0, &Count, 1, &Next), STATUS_SUCCESS);
  EXPECT_EQ(Count, 2);
}

// Configures the device to get a pipe handle, leaves an interrupt read pending on it and then
// pulls the device. The read must end by itself, with no cancel from the test.
TEST_F(AdapterOnHostTest, UnplugCompletesTheEventPollAsDeviceGone)
{
  std::vector<UCHAR> Configuration(1024);
  URB Urb;
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, Configuration.data(), NULL, (ULONG)Configuration.size(), NULL);
  ASSERT_EQ(CallPdo(Pdo, &Urb), STATUS_SUCCESS);
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Configuration.data();
  USBD_INTERFACE_LIST_ENTRY List[2] = {
      {USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, 0, 0, -1, -1, -1), NULL}, {NULL, NULL}};
  PURB Select = USBD_CreateConfigurationRequestEx(Descriptor, List);
  ASSERT_EQ(CallPdo(Pdo, Select), STATUS_SUCCESS);
  // The pipe is looked up by endpoint address, so the test does not depend on the order of the
  // pipes. The handle stays NULL if none matches, which the assertion below catches.
  USBD_PIPE_HANDLE EventPipe = NULL;
  for (ULONG Index = 0; Index < List[0].Interface->NumberOfPipes; Index++) {
    if (List[0].Interface->Pipes[Index].EndpointAddress == kvsim::AdapterEventEndpoint) {
      EventPipe = List[0].Interface->Pipes[Index].PipeHandle;
    }
  }
  ASSERT_NE(EventPipe, nullptr);

  UCHAR Event[8];
  URB Poll = {};
  UsbBuildInterruptOrBulkTransferRequest(&Poll, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), EventPipe, Event, NULL,
                                         sizeof(Event), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
  auto Pending = SendToPdo(Pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &Poll);
  EXPECT_FALSE(WaitForCall(*Pending, 50)) << "nothing to report: the poll stays pending";
  Adapter.Unplug();
  ASSERT_TRUE(WaitForCall(*Pending));
  EXPECT_EQ(Pending->Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Poll.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // The poll can complete before the hub has finished with the disconnect, so the test waits for
  // the hub before it expects the port to have no PDO.
  Host.WaitForHubIdle();
  EXPECT_EQ(Host.PhysicalDevice(Port), nullptr);
  ExFreePool(Select);
}

} // namespace
