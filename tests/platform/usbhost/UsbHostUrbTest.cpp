// URB semantics against the scripted device: what a function driver sees in the IRP and URB for each answer the
// device gives.
#include <cstring>
#include <vector>

#include "UsbHostFixture.h"

namespace {

struct TRANSFER_CASE {
  const char* Name;
  bool Vendor;  // VENDOR_OTHER on the default pipe, else bulk on 0x82 / 0x02
  bool In;
  SCRIPTED_ANSWER Answer;
  ULONG BufferLength;
  NTSTATUS Status;
  USBD_STATUS UsbdStatus;
  ULONG Transferred;
};

std::vector<UCHAR> Bytes(size_t Count, UCHAR First = 1) {
  std::vector<UCHAR> Data(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Data[Index] = (UCHAR)(First + Index);
  }
  return Data;
}

const TRANSFER_CASE TransferCases[] = {
    {"bulk in full", false, true, {USB_MODEL_STATUS::Success, Bytes(64)}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64},
    {"bulk in short", false, true, {USB_MODEL_STATUS::Success, Bytes(10)}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10},
    {"bulk in zero length", false, true, {USB_MODEL_STATUS::Success, {}}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"bulk in oversized", false, true, {USB_MODEL_STATUS::Success, Bytes(80)}, 64, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_OVERRUN, 64},
    {"bulk in babble", false, true, {USB_MODEL_STATUS::Babble, Bytes(64)}, 64, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_OVERRUN, 64},
    {"bulk in stall", false, true, {USB_MODEL_STATUS::Stall, {}}, 64, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"bulk in not responding", false, true, {USB_MODEL_STATUS::NotResponding, {}}, 64, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DEV_NOT_RESPONDING, 0},
    {"bulk out", false, false, {USB_MODEL_STATUS::Success, {}}, 33, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 33},
    {"bulk out stall", false, false, {USB_MODEL_STATUS::Stall, {}}, 33, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"vendor in", true, true, {USB_MODEL_STATUS::Success, {2}}, 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
    {"vendor in short", true, true, {USB_MODEL_STATUS::Success, {0x00, 0x01}}, 8, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
     2},
    {"vendor out", true, false, {USB_MODEL_STATUS::Success, {}}, 5, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 5},
    {"vendor stall", true, false, {USB_MODEL_STATUS::Stall, {}}, 5, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"vendor not responding", true, true, {USB_MODEL_STATUS::NotResponding, {}}, 1, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DEV_NOT_RESPONDING, 0},
};

class UsbHostTransferTest : public UsbHostTest, public ::testing::WithParamInterface<TRANSFER_CASE> {};

TEST_P(UsbHostTransferTest, DeviceAnswerReachesIrpAndUrb) {
  const TRANSFER_CASE& Case = GetParam();
  Configure();
  UCHAR Endpoint = Case.Vendor ? 0 : (Case.In ? 0x82 : 0x02);
  Device.Script(Endpoint, Case.Answer);

  // An exactly sized heap buffer, so that a write past it is caught by the sanitizer.
  std::unique_ptr<UCHAR[]> Buffer(new UCHAR[Case.BufferLength]);
  std::vector<UCHAR> Sent = Bytes(Case.BufferLength, 0x40);
  if (!Case.In) {
    memcpy(Buffer.get(), Sent.data(), Case.BufferLength);
  }
  URB Urb;
  if (Case.Vendor) {
    BuildVendor(Urb, Case.In, 0x02, Buffer.get(), Case.BufferLength);
  } else {
    BuildBulk(Urb, Case.In ? BulkIn : BulkOut, Buffer.get(), Case.BufferLength, Case.In);
  }
  auto Sent_ = SendUrb(&Urb);
  ASSERT_TRUE(Wait(*Sent_));
  EXPECT_EQ(Sent_->Status, Case.Status);
  EXPECT_EQ(Urb.UrbHeader.Status, Case.UsbdStatus);
  EXPECT_EQ(Sent_->CompletionIrql, DISPATCH_LEVEL) << "completions run on the host controller's thread";
  ULONG Transferred = Case.Vendor ? Urb.UrbControlVendorClassRequest.TransferBufferLength
                                  : Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
  EXPECT_EQ(Transferred, Case.Transferred);
  if (Case.In && Case.Transferred != 0) {
    EXPECT_EQ(0, memcmp(Buffer.get(), Case.Answer.Data.data(), Case.Transferred));
  }
  if (!Case.In && Case.Status == STATUS_SUCCESS) {
    if (Case.Vendor) {
      ASSERT_FALSE(Device.Controls().empty());
      EXPECT_EQ(Device.Controls().back().OutData, Sent);
    } else {
      ASSERT_EQ(Device.OutTransfers(0x02).size(), 1u);
      EXPECT_EQ(Device.OutTransfers(0x02)[0], Sent);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, UsbHostTransferTest, ::testing::ValuesIn(TransferCases),
                         [](const ::testing::TestParamInfo<TRANSFER_CASE>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& Character : Name) {
                             if (Character == ' ') Character = '_';
                           }
                           return Name;
                         });

// The vendor request's bmRequestType as the adapter gets it: vendor type, "other" recipient, reserved bits 0x42.
TEST_F(UsbHostTest, VendorOtherRequestReachesDeviceAsOtherRecipient) {
  UCHAR Answer = 0;
  for (bool In : {true, false}) {
    Device.Script(0, {USB_MODEL_STATUS::Success, {2}});
    URB Urb;
    BuildVendor(Urb, In, 0x00, &Answer, 1);
    ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
    SEEN_CONTROL Seen = Device.Controls().back();
    EXPECT_EQ(Seen.Setup.bmRequestType.B, In ? 0xC3 : 0x43);
    EXPECT_EQ(Seen.Setup.bRequest, 0x00);
    EXPECT_EQ(Seen.Setup.wValue, 0x0001);
    EXPECT_EQ(Seen.Setup.wIndex, 3);
    EXPECT_EQ(Seen.Setup.wLength, 1);
  }
  EXPECT_EQ(Host.ConfigurationValue(Port), 0) << "vendor requests are served before SET_CONFIGURATION";
}

TEST_F(UsbHostTest, DescriptorRequestsReadTheDevice) {
  USB_DEVICE_DESCRIPTOR Descriptor = {};
  URB Urb = {};
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                               0, &Descriptor, NULL, sizeof(Descriptor), NULL);
  ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
  EXPECT_EQ(Descriptor.idVendor, CScriptedDevice::VendorId);
  EXPECT_EQ(Descriptor.bcdDevice, CScriptedDevice::Revision);

  // A configuration read larger than the descriptor returns wTotalLength bytes; a string the device lacks stalls.
  std::vector<UCHAR> Configuration(1024);
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, Configuration.data(), NULL,
                               (ULONG)Configuration.size(), NULL);
  ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbControlDescriptorRequest.TransferBufferLength, Device.ConfigurationDescriptor.size());

  UCHAR String[4];
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                               0x0409, String, NULL, sizeof(String), NULL);
  EXPECT_EQ(Call(&Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  SEEN_CONTROL Seen = Device.Controls().back();
  EXPECT_EQ(Seen.Setup.wValue, 0x0302);
  EXPECT_EQ(Seen.Setup.wIndex, 0x0409);
}

TEST_F(UsbHostTest, SelectConfigurationBindsEveryEndpointOfTheInterface) {
  auto* Configuration = (PUSB_CONFIGURATION_DESCRIPTOR)Device.ConfigurationDescriptor.data();
  PUSB_INTERFACE_DESCRIPTOR Interface =
      USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, 0, 0, -1, -1, -1);
  ASSERT_NE(Interface, nullptr);
  USBD_INTERFACE_LIST_ENTRY List[2] = {{Interface, NULL}, {NULL, NULL}};
  PURB Urb = USBD_CreateConfigurationRequestEx(Configuration, List);
  ASSERT_NE(Urb, nullptr);
  List[0].Interface->Pipes[2].MaximumTransferSize = 64;
  ASSERT_EQ(Call(Urb), STATUS_SUCCESS);
  EXPECT_NE(Urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  EXPECT_EQ(Device.Configuration(), 1);
  EXPECT_EQ(Host.ConfigurationValue(Port), 1);

  PUSBD_INTERFACE_INFORMATION Info = List[0].Interface;
  EXPECT_EQ(Info->Class, 0xFF);
  struct {
    UCHAR Address;
    USBD_PIPE_TYPE Type;
    USHORT PacketSize;
    ULONG TransferSize;
  } Expected[] = {{0x81, UsbdPipeTypeInterrupt, 8, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE},
                  {0x82, UsbdPipeTypeBulk, 64, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE},
                  {0x02, UsbdPipeTypeBulk, 64, 64}};
  ASSERT_EQ(Info->NumberOfPipes, 3u);
  for (ULONG Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Info->Pipes[Index].EndpointAddress, Expected[Index].Address);
    EXPECT_EQ(Info->Pipes[Index].PipeType, Expected[Index].Type);
    EXPECT_EQ(Info->Pipes[Index].MaximumPacketSize, Expected[Index].PacketSize);
    EXPECT_EQ(Info->Pipes[Index].MaximumTransferSize, Expected[Index].TransferSize);
    EXPECT_NE(Info->Pipes[Index].PipeHandle, nullptr);
  }

  // The pipe's MaximumTransferSize bounds its transfers.
  UCHAR Data[65] = {};
  URB Bulk;
  BuildBulk(Bulk, Info->Pipes[2].PipeHandle, Data, sizeof(Data), false);
  EXPECT_EQ(Call(&Bulk), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Bulk.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  ExFreePool(Urb);
}

// Requests the bus refuses before anything reaches the device: the caller's completion routine still runs.
TEST_F(UsbHostTest, MalformedUrbsFailAtOnceThroughTheCompletionRoutine) {
  Configure();
  UCHAR Buffer[64];
  struct {
    const char* Name;
    std::function<void(URB&)> Build;
    USBD_STATUS UsbdStatus;
    NTSTATUS Status;
  } Cases[] = {
      {"unknown function", [](URB& Urb) { Urb.UrbHeader.Function = 0x7F; Urb.UrbHeader.Length = sizeof(URB); },
       USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
      {"header too short",
       [&](URB& Urb) {
         BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
         Urb.UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) - 8;
       },
       USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {"stale pipe handle", [&](URB& Urb) { BuildBulk(Urb, (USBD_PIPE_HANDLE)&Urb, Buffer, sizeof(Buffer), true); },
       USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
      {"no buffer", [&](URB& Urb) { BuildBulk(Urb, BulkIn, NULL, sizeof(Buffer), true); },
       USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
  };
  for (auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    URB Urb = {};
    Case.Build(Urb);
    auto Sent = SendUrb(&Urb);
    EXPECT_TRUE(Sent->Completed) << "completed inside IoCallDriver";
    EXPECT_EQ(Sent->DispatchStatus, Case.Status);
    EXPECT_EQ(Sent->Status, Case.Status);
    EXPECT_EQ(Urb.UrbHeader.Status, Case.UsbdStatus);
  }
  EXPECT_EQ(Device.Pending(0x82), 0u);
}

// A stall halts the host's pipe: later transfers fail as halted until the pipe is reset, which also clears the
// device's halt with CLEAR_FEATURE(ENDPOINT_HALT).
TEST_F(UsbHostTest, StalledPipeStaysHaltedUntilReset) {
  Configure();
  UCHAR Buffer[64];
  URB Urb;
  Device.Script(0x82, {USB_MODEL_STATUS::Stall, {}});
  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  EXPECT_EQ(Call(&Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

  Device.Script(0x82, {USB_MODEL_STATUS::Success, Bytes(4)});
  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  EXPECT_EQ(Call(&Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

  URB Reset = {};
  Reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  Reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  Reset.UrbPipeRequest.PipeHandle = BulkIn;
  ASSERT_EQ(Call(&Reset), STATUS_SUCCESS);
  SEEN_CONTROL Seen = Device.Controls().back();
  EXPECT_EQ(Seen.Setup.bmRequestType.B, 0x02);
  EXPECT_EQ(Seen.Setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(Seen.Setup.wValue, USB_FEATURE_ENDPOINT_STALL);
  EXPECT_EQ(Seen.Setup.wIndex, 0x82);
  EXPECT_FALSE(Device.Halted(0x82));

  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  EXPECT_EQ(Call(&Urb), STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
}

TEST_F(UsbHostTest, CompletionsOfOnePipeComeInSubmissionOrder) {
  Configure();
  UCHAR Buffers[4][8];
  URB Urbs[4];
  std::vector<std::unique_ptr<URB_CALL>> Calls;
  for (int Index = 0; Index < 4; Index++) {
    BuildBulk(Urbs[Index], InterruptIn, Buffers[Index], 8, true);
    Calls.push_back(SendUrb(&Urbs[Index]));
  }
  for (UCHAR Index = 0; Index < 4; Index++) {
    ASSERT_TRUE(WaitPending(0x81));
    EXPECT_EQ(Device.Pending(0x81), 1u) << "one transfer at a time with the device";
    ASSERT_TRUE(Device.Answer(0x81, {USB_MODEL_STATUS::Success, {Index}}));
    ASSERT_TRUE(Wait(*Calls[Index]));
  }
  for (UCHAR Index = 0; Index < 4; Index++) {
    EXPECT_EQ(Buffers[Index][0], Index);
  }
}

TEST_F(UsbHostTest, PortStatusAndPdoIdentity) {
  ULONG Status = 0;
  auto Sent = Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &Status);
  ASSERT_TRUE(Wait(*Sent));
  EXPECT_EQ(Sent->Status, STATUS_SUCCESS);
  EXPECT_EQ(Status, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

  WCHAR Ids[160] = {};
  ULONG Length = 0;
  ASSERT_EQ(IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, sizeof(Ids), Ids, &Length), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(Ids), u"USB\\VID_0BAF&PID_0021&REV_0102");
  EXPECT_EQ(std::u16string(Ids + std::char_traits<char16_t>::length(Ids) + 1), u"USB\\VID_0BAF&PID_0021");
  ASSERT_EQ(IoGetDeviceProperty(Pdo, DevicePropertyCompatibleIDs, sizeof(Ids), Ids, &Length), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(Ids), u"USB\\Class_ff&SubClass_01&Prot_02");

  // Enumeration: reset, SET_ADDRESS, then the descriptors.
  std::vector<SEEN_CONTROL> Controls = Device.Controls();
  ASSERT_GE(Controls.size(), 3u);
  EXPECT_EQ(Controls[0].Setup.bRequest, USB_REQUEST_SET_ADDRESS);
  EXPECT_EQ(Controls[0].Setup.wValue, Host.DeviceAddress(Port));
  EXPECT_EQ(Controls[1].Setup.wValue, 0x0100);
  EXPECT_EQ(Controls[1].Setup.wLength, 18);
}

}  // namespace
