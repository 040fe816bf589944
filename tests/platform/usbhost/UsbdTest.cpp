// The USBD helpers over descriptors as a device may send them: well formed, and lying about their lengths.
#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>

#include <vector>

#include "ke_control.h"

namespace {

// Builds configuration descriptors byte by byte and hands them to the USBD parser, the URB builder
// and the version query. Configuration() puts a header before the interface and endpoint bytes of
// a test, the parser finds interfaces in the result, and two tests pass the interfaces found on to
// USBD_CreateConfigurationRequestEx. Results of the parser are checked as byte offsets, because
// the pointers it returns point into the test's own buffer. The address of the empty function here
// tells the pool query which module's allocations to count.
void UsbdBlocksAnchor() {}

// The header takes 9 bytes, so the first descriptor in Body starts at offset 9. Interfaces goes
// into the header as given and is not counted from Body, so a caller with two interface numbers
// must pass 2.
std::vector<UCHAR> Configuration(std::vector<UCHAR> Body, UCHAR Interfaces = 1)
{
  const UCHAR Header[] = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, Interfaces, 1, 0, 0x80, 50};
  std::vector<UCHAR> Bytes;
  Bytes.reserve(sizeof(Header) + Body.size());
  Bytes.assign(Header, Header + sizeof(Header));
  for (UCHAR Byte : Body) {
    Bytes.push_back(Byte);
  }
  // wTotalLength is stored low byte first. A 34-byte body gives 43 bytes in all, stored as 0x2B
  // and 0.
  Bytes[2] = (UCHAR)Bytes.size();
  Bytes[3] = (UCHAR)(Bytes.size() >> 8);
  return Bytes;
}

TEST(UsbdTest, ParseFindsInterfacesByEachCriterion)
{
  std::vector<UCHAR> Bytes = Configuration({9, 4, 0, 0, 1,    0xFF, 0, 0, 0, 7, 5, 0x81, 3, 8,    0,    1,    9,
                                            4, 0, 1, 0, 0xFF, 0,    0, 0, 9, 4, 1, 0,    0, 0x02, 0x06, 0x00, 0},
                                           2);
  // The descriptor and the interfaces found in it point into Bytes, which must not grow or go away
  // while they are in use.
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Bytes.data();
  struct {
    LONG Number, Alternate, Class, SubClass;
    // Offset from the start of the configuration descriptor, or -1 where no interface may match.
    LONG ExpectedOffset;
  } Cases[] = {
      {0, 0, -1, -1, 9}, {0, 1, -1, -1, 25}, {1, -1, -1, -1, 34}, {-1, -1, 0x02, 0x06, 34}, {2, -1, -1, -1, -1},
  };
  for (auto& Case : Cases) {
    // A criterion of -1 matches any value; the protocol is left open in each case.
    PUSB_INTERFACE_DESCRIPTOR Found = USBD_ParseConfigurationDescriptorEx(
        Descriptor, Descriptor, Case.Number, Case.Alternate, Case.Class, Case.SubClass, -1);
    LONG Offset = Found == NULL ? -1 : (LONG)((PUCHAR)Found - Bytes.data());
    EXPECT_EQ(Offset, Case.ExpectedOffset) << Case.Number << "/" << Case.Alternate;
  }
  // Starting behind a match finds the next one.
  PUSB_INTERFACE_DESCRIPTOR First = USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, -1, -1, -1, -1, -1);
  // First is at 9 and is 9 bytes long, so the search starts at 18, on an endpoint descriptor. The
  // walk has to step over its 7 bytes to reach the alternate setting at 25.
  PUSB_INTERFACE_DESCRIPTOR Next =
      USBD_ParseConfigurationDescriptorEx(Descriptor, (PUCHAR)First + First->bLength, -1, -1, -1, -1, -1);
  EXPECT_EQ((PUCHAR)Next - Bytes.data(), 25);
}

// Lengths a faulty device may claim; every walk stays inside the buffer (the sanitizers watch the reads).
TEST(UsbdTest, ParseStopsAtDescriptorsThatLieAboutTheirLength)
{
  // A zero length would keep a walk on the same spot, 200 would carry it out of the buffer, and 5
  // is too short for the 9 bytes of an interface descriptor.
  struct {
    const char* Name;
    std::vector<UCHAR> Body;
  } Cases[] = {
      {"zero bLength", {0, 4, 0, 0, 1, 0, 0, 0, 0}},
      {"bLength past the end", {200, 4, 0, 0, 1, 0, 0, 0, 0}},
      {"truncated interface", {5, 4, 0, 0, 1}},
  };
  for (auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<UCHAR> Bytes = Configuration(Case.Body);
    // The heap block ends right behind the last descriptor byte, so that a read one byte too far
    // is noticed.
    std::unique_ptr<UCHAR[]> Exact(new UCHAR[Bytes.size()]);
    memcpy(Exact.get(), Bytes.data(), Bytes.size());
    auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Exact.get();
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, -1, -1, -1, -1, -1), nullptr);
  }
  // A wTotalLength shorter than the data ends the walk early.
  std::vector<UCHAR> Bytes = Configuration({9, 4, 0, 0, 1, 0, 0, 0, 0});
  // Twelve bytes leave 3 behind the header, too few for the interface that is really there. The
  // high byte is already 0.
  Bytes[2] = 12;
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Bytes.data();
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, -1, -1, -1, -1, -1), nullptr);
}

TEST(UsbdTest, ConfigurationRequestHasRoomForEveryPipeOfEveryInterface)
{
  std::vector<UCHAR> Bytes = Configuration(
      {9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 1, 7, 5, 0x02, 2, 64, 0, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0}, 2);
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Bytes.data();
  PUSB_INTERFACE_DESCRIPTOR First = USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, 0, 0, -1, -1, -1);
  PUSB_INTERFACE_DESCRIPTOR Second = USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, 1, 0, -1, -1, -1);
  // The entry with a NULL descriptor ends the list. The call fills in the Interface member of the
  // entries before it.
  USBD_INTERFACE_LIST_ENTRY List[3] = {{First, NULL}, {Second, NULL}, {NULL, NULL}};
  PURB Urb = USBD_CreateConfigurationRequestEx(Descriptor, List);
  ASSERT_NE(Urb, nullptr);
  EXPECT_EQ(Urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // Two interfaces with two pipes between them, both pipes belonging to the first.
  EXPECT_EQ(Urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 2) + 0u);
  EXPECT_EQ(Urb->UrbSelectConfiguration.ConfigurationDescriptor, Descriptor);
  ASSERT_EQ(List[0].Interface, &Urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(List[0].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(List[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
  EXPECT_EQ(List[0].Interface->Pipes[1].MaximumTransferSize, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  // Interface entries vary in size with their pipes, so the next one is found by adding Length.
  EXPECT_EQ((PUCHAR)List[1].Interface, (PUCHAR)List[0].Interface + List[0].Interface->Length);
  EXPECT_EQ(List[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(List[1].Interface->NumberOfPipes, 0u);
  EXPECT_LE((PUCHAR)List[1].Interface + List[1].Interface->Length, (PUCHAR)Urb + Urb->UrbHeader.Length);
  // The caller owns the request and frees it as one pool block.
  ExFreePool(Urb);
}

// The request belongs to the driver that built it, so that a leaked one is that driver's leak at its unload.
TEST(UsbdTest, ConfigurationRequestIsChargedToItsCaller)
{
  std::vector<UCHAR> Bytes = Configuration({9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 1});
  auto* Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Bytes.data();
  USBD_INTERFACE_LIST_ENTRY List[2] = {
      {USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, 0, 0, -1, -1, -1), NULL}, {NULL, NULL}};
  // Counts the blocks tagged USBD that are charged to the module holding UsbdBlocksAnchor, which
  // is this test's own module.
  auto UsbdBlocks = [] {
    SIZE_T Blocks = 0;
    for (const KI_POOL_USAGE& Usage :
         KiPoolQueryModule(KiModuleNameOfAddress((const void*)&UsbdBlocksAnchor).c_str())) {
      if (KiPoolTagText(Usage.Tag) == "USBD") {
        Blocks += Usage.Blocks;
      }
    }
    return Blocks;
  };
  // Only the difference counts, so blocks that were there before do not disturb the test.
  SIZE_T Before = UsbdBlocks();
  PURB Urb = USBD_CreateConfigurationRequestEx(Descriptor, List);
  ASSERT_NE(Urb, nullptr);
  EXPECT_EQ(UsbdBlocks(), Before + 1);
  ExFreePool(Urb);
  EXPECT_EQ(UsbdBlocks(), Before);
}

TEST(UsbdTest, VersionNamesTheUsbStack)
{
  USBD_VERSION_INFORMATION Version = {};
  USBD_GetUSBDIVersion(&Version);
  EXPECT_EQ(Version.USBDI_Version, 0x600u);
  EXPECT_EQ(Version.Supported_USB_Version, 0x200u);
}

} // namespace
