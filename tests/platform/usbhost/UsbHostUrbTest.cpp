// URB semantics against the scripted device: what a function driver sees in the IRP and URB for each answer the
// device gives.
#include <cstring>
#include <vector>

#include "UsbHostFixture.h"

namespace {

// One row: what the device is scripted to do with a transfer, and the IRP status, URB status and
// byte count the function driver must then find.
struct TRANSFER_CASE {
  const char* Name;
  bool Vendor; // VENDOR_OTHER on the default pipe, else bulk on 0x82 / 0x02
  bool In;
  SCRIPTED_ANSWER Answer;
  // Size given in the URB; for OUT also the number of bytes sent.
  ULONG BufferLength;
  NTSTATUS Status;
  USBD_STATUS UsbdStatus;
  // TransferBufferLength after completion. It stays within the buffer: 80 bytes offered to a
  // buffer of 64 give 64.
  ULONG Transferred;
};

// Counts up from First so that shifted or swapped bytes show: Bytes(3, 0x40) is 0x40, 0x41, 0x42.
// The cast wraps after 0xFF.
std::vector<UCHAR> Bytes(size_t Count, UCHAR First = 1)
{
  std::vector<UCHAR> Data(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Data[Index] = (UCHAR)(First + Index);
  }
  return Data;
}

// A short IN is a success because the builders set USBD_SHORT_TRANSFER_OK. Too much data ends as
// DATA_OVERRUN, whether the device sends more than fits (80 into 64) or reports babble itself, and
// the bytes that fit still count. A stall or a silent device counts 0.
const TRANSFER_CASE TransferCases[] = {
    {"bulk in full", false, true, {USB_MODEL_STATUS::Success, Bytes(64)}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64},
    {"bulk in short", false, true, {USB_MODEL_STATUS::Success, Bytes(10)}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10},
    {"bulk in zero length", false, true, {USB_MODEL_STATUS::Success, {}}, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"bulk in oversized",
     false,
     true,
     {USB_MODEL_STATUS::Success, Bytes(80)},
     64,
     STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_OVERRUN,
     64},
    {"bulk in babble",
     false,
     true,
     {USB_MODEL_STATUS::Babble, Bytes(64)},
     64,
     STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_OVERRUN,
     64},
    {"bulk in stall", false, true, {USB_MODEL_STATUS::Stall, {}}, 64, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"bulk in not responding",
     false,
     true,
     {USB_MODEL_STATUS::NotResponding, {}},
     64,
     STATUS_UNSUCCESSFUL,
     USBD_STATUS_DEV_NOT_RESPONDING,
     0},
    {"bulk out", false, false, {USB_MODEL_STATUS::Success, {}}, 33, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 33},
    {"bulk out stall", false, false, {USB_MODEL_STATUS::Stall, {}}, 33, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"vendor in", true, true, {USB_MODEL_STATUS::Success, {2}}, 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
    {"vendor in short",
     true,
     true,
     {USB_MODEL_STATUS::Success, {0x00, 0x01}},
     8,
     STATUS_SUCCESS,
     USBD_STATUS_SUCCESS,
     2},
    {"vendor out", true, false, {USB_MODEL_STATUS::Success, {}}, 5, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 5},
    {"vendor stall", true, false, {USB_MODEL_STATUS::Stall, {}}, 5, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    {"vendor not responding",
     true,
     true,
     {USB_MODEL_STATUS::NotResponding, {}},
     1,
     STATUS_UNSUCCESSFUL,
     USBD_STATUS_DEV_NOT_RESPONDING,
     0},
};

class UsbHostTransferTest : public UsbHostTest, public ::testing::WithParamInterface<TRANSFER_CASE> {};

// Runs one row from script to result: the answer is queued, the transfer sent, then IRP, URB,
// buffer and the device's record are compared.
TEST_P(UsbHostTransferTest, DeviceAnswerReachesIrpAndUrb)
{
  const TRANSFER_CASE& Case = GetParam();
  Configure();
  // Vendor requests use the script of endpoint 0; bulk uses 0x82 for IN and 0x02 for OUT, matching
  // the handles BulkIn and BulkOut.
  UCHAR Endpoint = Case.Vendor ? 0 : (Case.In ? 0x82 : 0x02);
  // Queued before the send; without an answer the transfer would stay pending.
  Device.Script(Endpoint, Case.Answer);

  // An exactly sized heap buffer, so that a write past it is caught by the sanitizer.
  std::unique_ptr<UCHAR[]> Buffer(new UCHAR[Case.BufferLength]);
  // Starts at 0x40, so the OUT data differs from the default pattern of the answers.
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
  // The two URB forms keep the length in different members of the union.
  ULONG Transferred = Case.Vendor ? Urb.UrbControlVendorClassRequest.TransferBufferLength
                                  : Urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
  EXPECT_EQ(Transferred, Case.Transferred);
  if (Case.In && Case.Transferred != 0) {
    // Compares just the bytes reported: in the oversized row the first 64 of 80.
    EXPECT_EQ(0, memcmp(Buffer.get(), Case.Answer.Data.data(), Case.Transferred));
  }
  if (!Case.In && Case.Status == STATUS_SUCCESS) {
    if (Case.Vendor) {
      // Enumeration and Configure also left control requests, so the vendor request is the last
      // entry, whereas the bulk endpoint must have seen exactly one transfer.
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
                           // Test names may not contain spaces, so "bulk in short" becomes
                           // bulk_in_short.
                           for (char& Character : Name) {
                             if (Character == ' ')
                               Character = '_';
                           }
                           return Name;
                         });

// The vendor request's bmRequestType as the adapter gets it: vendor type, "other" recipient, reserved bits 0x42.
TEST_F(UsbHostTest, VendorOtherRequestReachesDeviceAsOtherRecipient)
{
  // Configure is left out on purpose, as the final check relies on configuration value 0.
  UCHAR Answer = 0;
  for (bool In : {true, false}) {
    Device.Script(0, {USB_MODEL_STATUS::Success, {2}});
    URB Urb;
    BuildVendor(Urb, In, 0x00, &Answer, 1);
    ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
    SEEN_CONTROL Seen = Device.Controls().back();
    // 0x40 for vendor type plus 0x03 for recipient other gives 0x43; device to host adds 0x80,
    // giving 0xC3.
    EXPECT_EQ(Seen.Setup.bmRequestType.B, In ? 0xC3 : 0x43);
    EXPECT_EQ(Seen.Setup.bRequest, 0x00);
    EXPECT_EQ(Seen.Setup.wValue, 0x0001);
    EXPECT_EQ(Seen.Setup.wIndex, 3);
    EXPECT_EQ(Seen.Setup.wLength, 1);
  }
  EXPECT_EQ(Host.ConfigurationValue(Port), 0) << "vendor requests are served before SET_CONFIGURATION";
}

TEST_F(UsbHostTest, DescriptorRequestsReadTheDevice)
{
  USB_DEVICE_DESCRIPTOR Descriptor = {};
  URB Urb = {};
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               &Descriptor, NULL, sizeof(Descriptor), NULL);
  ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
  // 18 is the size of a device descriptor, here also the size asked for.
  EXPECT_EQ(Urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
  EXPECT_EQ(Descriptor.idVendor, CScriptedDevice::VendorId);
  EXPECT_EQ(Descriptor.bcdDevice, CScriptedDevice::Revision);

  // A configuration read larger than the descriptor returns wTotalLength bytes; a string the device lacks stalls.
  std::vector<UCHAR> Configuration(1024);
  // Asks for 1024 bytes with a shorter descriptor behind it; the URB must report the real size
  // rather than the buffer's.
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, Configuration.data(), NULL, (ULONG)Configuration.size(), NULL);
  ASSERT_EQ(Call(&Urb), STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbControlDescriptorRequest.TransferBufferLength, Device.ConfigurationDescriptor.size());

  UCHAR String[4];
  UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                               0x0409, String, NULL, sizeof(String), NULL);
  EXPECT_EQ(Call(&Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  SEEN_CONTROL Seen = Device.Controls().back();
  // The high byte is the descriptor type and the low byte the index: string type 3 and index 2
  // give 0x0302.
  EXPECT_EQ(Seen.Setup.wValue, 0x0302);
  EXPECT_EQ(Seen.Setup.wIndex, 0x0409);
}

// The setup packet each control request's URB function stands for, built as a function driver builds it.
enum class CONTROL_URB { Descriptor, Feature, Status, VendorOrClass, Configuration, Interface, ControlTransfer };

// One URB function with the setup packet the device must receive for it. Kind picks how
// BuildControlUrb fills the URB.
struct SETUP_CASE {
  const char* Name;
  USHORT Function;
  CONTROL_URB Kind;
  // Used for vendor, class and control-transfer URBs; for the other kinds the function alone
  // decides the direction.
  bool InFlag; // USBD_TRANSFER_DIRECTION_IN in the URB's TransferFlags
  UCHAR RequestType;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  // wLength of the packet, and for OUT requests also the number of data bytes the device gets.
  USHORT Length;
};

constexpr CONTROL_URB Descriptor = CONTROL_URB::Descriptor;
constexpr CONTROL_URB Feature = CONTROL_URB::Feature;
constexpr CONTROL_URB Status = CONTROL_URB::Status;
constexpr CONTROL_URB VendorOrClass = CONTROL_URB::VendorOrClass;

// Descriptor URBs ask for type 0x22 index 1 in language 0x0409, features select 1 at index 5, status asks index 6,
// vendor and class requests send request 0x0A value 0x1234 index 7; every buffer has 8 bytes.
const SETUP_CASE SetupCases[] = {
    {"GetDescriptorFromDevice", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Descriptor, false, 0x80, 0x06, 0x2201, 0x0409,
     8},
    {"GetDescriptorFromInterface", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, Descriptor, false, 0x81, 0x06, 0x2201,
     0x0409, 8},
    {"GetDescriptorFromEndpoint", URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, Descriptor, false, 0x82, 0x06, 0x2201,
     0x0409, 8},
    {"SetDescriptorToDevice", URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, Descriptor, false, 0x00, 0x07, 0x2201, 0x0409, 8},
    {"SetDescriptorToInterface", URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, Descriptor, false, 0x01, 0x07, 0x2201,
     0x0409, 8},
    {"SetDescriptorToEndpoint", URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, Descriptor, false, 0x02, 0x07, 0x2201, 0x0409,
     8},
    {"SetFeatureToDevice", URB_FUNCTION_SET_FEATURE_TO_DEVICE, Feature, false, 0x00, 0x03, 1, 5, 0},
    {"SetFeatureToInterface", URB_FUNCTION_SET_FEATURE_TO_INTERFACE, Feature, false, 0x01, 0x03, 1, 5, 0},
    {"SetFeatureToEndpoint", URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, Feature, false, 0x02, 0x03, 1, 5, 0},
    {"SetFeatureToOther", URB_FUNCTION_SET_FEATURE_TO_OTHER, Feature, false, 0x03, 0x03, 1, 5, 0},
    {"ClearFeatureToDevice", URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, Feature, false, 0x00, 0x01, 1, 5, 0},
    {"ClearFeatureToInterface", URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, Feature, false, 0x01, 0x01, 1, 5, 0},
    {"ClearFeatureToEndpoint", URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, Feature, false, 0x02, 0x01, 1, 5, 0},
    {"ClearFeatureToOther", URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, Feature, false, 0x03, 0x01, 1, 5, 0},
    // A status is two bytes, whatever the buffer holds.
    {"GetStatusFromDevice", URB_FUNCTION_GET_STATUS_FROM_DEVICE, Status, false, 0x80, 0x00, 0, 6, 2},
    {"GetStatusFromInterface", URB_FUNCTION_GET_STATUS_FROM_INTERFACE, Status, false, 0x81, 0x00, 0, 6, 2},
    {"GetStatusFromEndpoint", URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, Status, false, 0x82, 0x00, 0, 6, 2},
    {"GetStatusFromOther", URB_FUNCTION_GET_STATUS_FROM_OTHER, Status, false, 0x83, 0x00, 0, 6, 2},
    {"VendorDeviceIn", URB_FUNCTION_VENDOR_DEVICE, VendorOrClass, true, 0xC0, 0x0A, 0x1234, 7, 8},
    {"VendorInterfaceOut", URB_FUNCTION_VENDOR_INTERFACE, VendorOrClass, false, 0x41, 0x0A, 0x1234, 7, 8},
    {"VendorEndpointIn", URB_FUNCTION_VENDOR_ENDPOINT, VendorOrClass, true, 0xC2, 0x0A, 0x1234, 7, 8},
    {"VendorOtherOut", URB_FUNCTION_VENDOR_OTHER, VendorOrClass, false, 0x43, 0x0A, 0x1234, 7, 8},
    {"ClassDeviceOut", URB_FUNCTION_CLASS_DEVICE, VendorOrClass, false, 0x20, 0x0A, 0x1234, 7, 8},
    {"ClassInterfaceIn", URB_FUNCTION_CLASS_INTERFACE, VendorOrClass, true, 0xA1, 0x0A, 0x1234, 7, 8},
    {"ClassEndpointOut", URB_FUNCTION_CLASS_ENDPOINT, VendorOrClass, false, 0x22, 0x0A, 0x1234, 7, 8},
    {"ClassOtherIn", URB_FUNCTION_CLASS_OTHER, VendorOrClass, true, 0xA3, 0x0A, 0x1234, 7, 8},
    {"GetConfiguration", URB_FUNCTION_GET_CONFIGURATION, CONTROL_URB::Configuration, false, 0x80, 0x08, 0, 0, 1},
    {"GetInterface", URB_FUNCTION_GET_INTERFACE, CONTROL_URB::Interface, false, 0x81, 0x0A, 0, 2, 1},
    // The caller's class OUT packet, sent IN by the flags, with the buffer's length.
    {"ControlTransferTakesDirectionAndLengthFromTheUrb", URB_FUNCTION_CONTROL_TRANSFER, CONTROL_URB::ControlTransfer,
     true, 0xA1, 0x09, 0x0200, 1, 8},
};

// googletest finds this by argument-dependent lookup and prints the name in failures instead of
// the struct's raw bytes; it has to stay in the namespace of SETUP_CASE.
void PrintTo(const SETUP_CASE& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

// Builds the URB for a row from constants that match the table, so a change here needs the same
// change there. Buffer is a reference to an array, which keeps sizeof(Buffer) at 8.
void BuildControlUrb(URB& Urb, const SETUP_CASE& Case, UCHAR (&Buffer)[8])
{
  memset(&Urb, 0, sizeof(Urb));
  ULONG Flags = Case.InFlag ? USBD_TRANSFER_DIRECTION_IN : 0;
  switch (Case.Kind) {
  case CONTROL_URB::Descriptor:
    // The helper fills in the function for reading from the device; the last line of this method
    // replaces it, so all six descriptor functions share this call.
    UsbBuildGetDescriptorRequest(&Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 0x22, 1, 0x0409, Buffer, NULL,
                                 sizeof(Buffer), NULL);
    break;
  case CONTROL_URB::Feature:
    UsbBuildFeatureRequest(&Urb, Case.Function, 1, 5, NULL);
    break;
  case CONTROL_URB::Status:
    UsbBuildGetStatusRequest(&Urb, Case.Function, 6, Buffer, NULL, NULL);
    // The helper sets a length of 2. Enlarging it to 8 shows that wLength stays 2 regardless of
    // the buffer.
    Urb.UrbControlGetStatusRequest.TransferBufferLength = sizeof(Buffer);
    break;
  case CONTROL_URB::VendorOrClass:
    UsbBuildVendorRequest(&Urb, Case.Function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Flags, 0, 0x0A,
                          0x1234, 7, Buffer, NULL, sizeof(Buffer), NULL);
    break;
  case CONTROL_URB::Configuration:
    // Filled in by hand, with an 8-byte buffer although the request must ask for 1 byte.
    Urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    Urb.UrbControlGetConfigurationRequest.TransferBuffer = Buffer;
    Urb.UrbControlGetConfigurationRequest.TransferBufferLength = sizeof(Buffer);
    break;
  case CONTROL_URB::Interface:
    Urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    Urb.UrbControlGetInterfaceRequest.Interface = 2;
    Urb.UrbControlGetInterfaceRequest.TransferBuffer = Buffer;
    Urb.UrbControlGetInterfaceRequest.TransferBufferLength = sizeof(Buffer);
    break;
  case CONTROL_URB::ControlTransfer: {
    // Class request to an interface, host to device, with wValue 0x0200 and wIndex 1 in
    // little-endian order and a length of 99. Flags and buffer override two of these: the device
    // must see 0xA1 instead of 0x21 and 8 instead of 99.
    const UCHAR Packet[8] = {0x21, 0x09, 0x00, 0x02, 0x01, 0x00, 99, 0};
    Urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    Urb.UrbControlTransfer.TransferFlags = Flags | USBD_DEFAULT_PIPE_TRANSFER;
    memcpy(Urb.UrbControlTransfer.SetupPacket, Packet, sizeof(Packet));
    Urb.UrbControlTransfer.TransferBuffer = Buffer;
    Urb.UrbControlTransfer.TransferBufferLength = sizeof(Buffer);
    break;
  }
  }
  // Set last, because the descriptor helper wrote its own function code and the hand-filled kinds
  // have set none yet.
  Urb.UrbHeader.Function = Case.Function;
}

class UsbHostSetupPacketTest : public UsbHostTest, public ::testing::WithParamInterface<SETUP_CASE> {};

// Checks the packet and the amount of OUT data, not the outcome of the request.
TEST_P(UsbHostSetupPacketTest, ControlUrbReachesTheDeviceAsItsSetupPacket)
{
  const SETUP_CASE& Case = GetParam();
  UCHAR Buffer[8] = {};
  URB Urb;
  BuildControlUrb(Urb, Case, Buffer);
  // Class and vendor requests are the script's to answer; the device answers standard ones itself (and stalls
  // the descriptor type it lacks).
  if (Case.RequestType & 0x60) {
    // Bits 0x60 hold the request type: 0x20 is class, 0x40 vendor, 0 standard. For 0xA1 the mask
    // leaves 0x20, so an answer is scripted; without it the request would stay pending until Call
    // gave up.
    Device.Script(0, {USB_MODEL_STATUS::Success, {}});
  }
  size_t Before = Device.Controls().size();
  // The status is ignored since the device may stall the request, yet its packet has been
  // recorded.
  Call(&Urb);
  // Exactly one more than before: no extra request may be sent along with the URB's own.
  ASSERT_EQ(Device.Controls().size(), Before + 1);
  SEEN_CONTROL Seen = Device.Controls().back();
  EXPECT_EQ(Seen.Setup.bmRequestType.B, Case.RequestType);
  EXPECT_EQ(Seen.Setup.bRequest, Case.Request);
  EXPECT_EQ(Seen.Setup.wValue, Case.Value);
  EXPECT_EQ(Seen.Setup.wIndex, Case.Index);
  EXPECT_EQ(Seen.Setup.wLength, Case.Length);
  // Bit 0x80 means device to host, so nothing travels out. Otherwise the data matches wLength: 8
  // for a set-descriptor, 0 for a feature.
  EXPECT_EQ(Seen.OutData.size(), (Case.RequestType & 0x80) ? 0u : Case.Length);
}

INSTANTIATE_TEST_SUITE_P(Functions, UsbHostSetupPacketTest, ::testing::ValuesIn(SetupCases),
                         [](const ::testing::TestParamInfo<SETUP_CASE>& Info) { return Info.param.Name; });

TEST_F(UsbHostTest, SelectConfigurationBindsEveryEndpointOfTheInterface)
{
  auto* Configuration = (PUSB_CONFIGURATION_DESCRIPTOR)Device.ConfigurationDescriptor.data();
  PUSB_INTERFACE_DESCRIPTOR Interface =
      USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, 0, 0, -1, -1, -1);
  ASSERT_NE(Interface, nullptr);
  // The second, empty entry ends the list.
  USBD_INTERFACE_LIST_ENTRY List[2] = {{Interface, NULL}, {NULL, NULL}};
  PURB Urb = USBD_CreateConfigurationRequestEx(Configuration, List);
  ASSERT_NE(Urb, nullptr);
  // Lowered between building the URB and sending it, since the bus takes the limit from the URB at
  // selection.
  List[0].Interface->Pipes[2].MaximumTransferSize = 64;
  ASSERT_EQ(Call(Urb), STATUS_SUCCESS);
  EXPECT_NE(Urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  // Device and host each keep the configuration value; both must have moved to 1.
  EXPECT_EQ(Device.Configuration(), 1);
  EXPECT_EQ(Host.ConfigurationValue(Port), 1);

  // Points into the URB, which therefore is freed at the very end.
  PUSBD_INTERFACE_INFORMATION Info = List[0].Interface;
  EXPECT_EQ(Info->Class, 0xFF);
  // The order follows the endpoints in the interface: the interrupt and bulk IN pipes keep the
  // default limit, the last has the 64 set above.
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
  // One byte over the limit of 64 on the OUT pipe.
  BuildBulk(Bulk, Info->Pipes[2].PipeHandle, Data, sizeof(Data), false);
  EXPECT_EQ(Call(&Bulk), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Bulk.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  ExFreePool(Urb);
}

// Requests the bus refuses before anything reaches the device: the caller's completion routine still runs.
TEST_F(UsbHostTest, MalformedUrbsFailAtOnceThroughTheCompletionRoutine)
{
  Configure();
  UCHAR Buffer[64];
  // The builders run later in the loop, on a zeroed URB; a row that does not call BuildBulk has to
  // set function and length itself.
  struct {
    const char* Name;
    std::function<void(URB&)> Build;
    USBD_STATUS UsbdStatus;
    NTSTATUS Status;
  } Cases[] = {
      {"unknown function",
       [](URB& Urb) {
         Urb.UrbHeader.Function = 0x7F;
         Urb.UrbHeader.Length = sizeof(URB);
       },
       USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
      {"header too short",
       [&](URB& Urb) {
         BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
         // Function and buffer are right, and only the declared length is 8 bytes too small.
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
    // A failure found while submitting is returned directly, not as STATUS_PENDING followed by a
    // later completion.
    EXPECT_EQ(Sent->DispatchStatus, Case.Status);
    EXPECT_EQ(Sent->Status, Case.Status);
    EXPECT_EQ(Urb.UrbHeader.Status, Case.UsbdStatus);
  }
  EXPECT_EQ(Device.Pending(0x82), 0u);
}

// A stall halts the host's pipe: later transfers fail as halted until the pipe is reset, which also clears the
// device's halt with CLEAR_FEATURE(ENDPOINT_HALT).
TEST_F(UsbHostTest, StalledPipeStaysHaltedUntilReset)
{
  Configure();
  UCHAR Buffer[64];
  URB Urb;
  Device.Script(0x82, {USB_MODEL_STATUS::Stall, {}});
  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  EXPECT_EQ(Call(&Urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

  // This answer must survive the next transfer: the halted pipe fails that one in the host, and
  // the 4 bytes are delivered after the reset.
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
  // 0x02 means host to device, standard request, recipient endpoint; wIndex then names the
  // endpoint, 0x82.
  EXPECT_EQ(Seen.Setup.bmRequestType.B, 0x02);
  EXPECT_EQ(Seen.Setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(Seen.Setup.wValue, USB_FEATURE_ENDPOINT_STALL);
  EXPECT_EQ(Seen.Setup.wIndex, 0x82);
  EXPECT_FALSE(Device.Halted(0x82));

  BuildBulk(Urb, BulkIn, Buffer, sizeof(Buffer), true);
  EXPECT_EQ(Call(&Urb), STATUS_SUCCESS);
  EXPECT_EQ(Urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
}

// Four transfers wait on one pipe, and the test answers them one by one, waiting each time for the
// call at the same position.
TEST_F(UsbHostTest, CompletionsOfOnePipeComeInSubmissionOrder)
{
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
    // The index is the payload, so a transfer completed out of turn leaves the wrong number in its
    // buffer.
    ASSERT_TRUE(Device.Answer(0x81, {USB_MODEL_STATUS::Success, {Index}}));
    ASSERT_TRUE(Wait(*Calls[Index]));
  }
  for (UCHAR Index = 0; Index < 4; Index++) {
    EXPECT_EQ(Buffers[Index][0], Index);
  }
}

TEST_F(UsbHostTest, PortStatusAndPdoIdentity)
{
  ULONG Status = 0;
  auto Sent = Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &Status);
  ASSERT_TRUE(Wait(*Sent));
  EXPECT_EQ(Sent->Status, STATUS_SUCCESS);
  EXPECT_EQ(Status, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

  WCHAR Ids[160] = {};
  ULONG Length = 0;
  ASSERT_EQ(IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, sizeof(Ids), Ids, &Length), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(Ids), u"USB\\VID_0BAF&PID_0021&REV_0102");
  // Skips the first ID and its closing zero to reach the second, which leaves out the revision.
  EXPECT_EQ(std::u16string(Ids + std::char_traits<char16_t>::length(Ids) + 1), u"USB\\VID_0BAF&PID_0021");
  ASSERT_EQ(IoGetDeviceProperty(Pdo, DevicePropertyCompatibleIDs, sizeof(Ids), Ids, &Length), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(Ids), u"USB\\Class_ff&SubClass_01&Prot_02");

  // Enumeration: reset, SET_ADDRESS, then the descriptors.
  std::vector<SEEN_CONTROL> Controls = Device.Controls();
  // Plugging in already happened in SetUp, so the device's record starts with the enumeration.
  ASSERT_GE(Controls.size(), 3u);
  EXPECT_EQ(Controls[0].Setup.bRequest, USB_REQUEST_SET_ADDRESS);
  EXPECT_EQ(Controls[0].Setup.wValue, Host.DeviceAddress(Port));
  // Device descriptor type 1 with index 0 gives 0x0100, read at its full 18 bytes.
  EXPECT_EQ(Controls[1].Setup.wValue, 0x0100);
  EXPECT_EQ(Controls[1].Setup.wLength, 18);
}

} // namespace
