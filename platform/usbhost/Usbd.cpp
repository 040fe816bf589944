// The USBD library: what a function driver calls to walk descriptors and to build its select-configuration URB.
// Descriptors come from the device, so every walk stays inside the lengths it was given.
#include <wdm.h>
#include <usbdlib.h>

#include "ex_pool.h"
#include "ke_control.h"
#include "vf_stop.h"

namespace {

constexpr ULONG UsbdPoolTag = 0x44425355; // "USBD"

// One past the last byte, going by the length the descriptor itself states. The caller must own
// that many bytes.
PUCHAR ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
  return (PUCHAR)ConfigurationDescriptor + ConfigurationDescriptor->wTotalLength;
}

} // namespace

extern "C" {

VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
  if (VersionInformation == NULL) {
    return;
  }
  KI_VERSION Version = KiGetVersion();
  // The interface version follows the emulated system's major version: 5 reports 0x500, 6 and
  // later 0x600.
  VersionInformation->USBDI_Version = Version.MajorVersion >= 6 ? 0x600 : 0x500;
  VersionInformation->Supported_USB_Version = 0x200;
}

// Walks from descriptor to descriptor by bLength and returns the first of the wanted type at or
// after StartPosition. With lengths 9, 9 and 7 in a buffer of 25, the walk visits offsets 0, 9 and
// 18.
PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                   LONG DescriptorType)
{
  PUCHAR Begin = (PUCHAR)DescriptorBuffer;
  PUCHAR End = Begin + TotalLength;
  PUCHAR Position = (PUCHAR)StartPosition;
  // A start before the buffer, NULL included, means the beginning.
  if (Position < Begin) {
    Position = Begin;
  }
  while (Position + sizeof(USB_COMMON_DESCRIPTOR) <= End) {
    PUSB_COMMON_DESCRIPTOR Common = (PUSB_COMMON_DESCRIPTOR)Position;
    // A length of 0 would keep the walk in place for ever, and one past the end would hand out a
    // descriptor that is not all there; either ends the search.
    if (Common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || Position + Common->bLength > End) {
      return NULL;
    }
    if (Common->bDescriptorType == DescriptorType) {
      return Common;
    }
    Position += Common->bLength;
  }
  return NULL;
}

// A criterion of -1 matches any value. A descriptor at StartPosition itself can match, so a caller
// looking for the next one must start behind the last.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
  if (ConfigurationDescriptor == NULL) {
    return NULL;
  }
  PVOID Position = StartPosition;
  for (;;) {
    PUSB_COMMON_DESCRIPTOR Found = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                                         Position, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (Found == NULL) {
      return NULL;
    }
    // USBD_ParseDescriptors guarantees just the two-byte header, so an interface descriptor too
    // short for the fields compared here is passed over.
    if (Found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      PUSB_INTERFACE_DESCRIPTOR Interface = (PUSB_INTERFACE_DESCRIPTOR)Found;
      if ((InterfaceNumber == -1 || Interface->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || Interface->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || Interface->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || Interface->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || Interface->bInterfaceProtocol == InterfaceProtocol)) {
        return Interface;
      }
    }
    // The length found is at least 2, so each round moves forward and the loop ends.
    Position = (PUCHAR)Found + Found->bLength;
  }
}

// Sums the interface descriptor and what follows it up to the next interface descriptor, which may
// be an alternate setting of the same interface. An interface with two endpoints gives 9 + 7 + 7 =
// 23.
ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
  PUCHAR Position = (PUCHAR)InterfaceDescriptor;
  if (Position + sizeof(USB_COMMON_DESCRIPTOR) > BufferEnd || InterfaceDescriptor->bLength < 2) {
    return 0;
  }
  ULONG Length = InterfaceDescriptor->bLength;
  Position += InterfaceDescriptor->bLength;
  while (Position + sizeof(USB_COMMON_DESCRIPTOR) <= BufferEnd) {
    PUSB_COMMON_DESCRIPTOR Common = (PUSB_COMMON_DESCRIPTOR)Position;
    // A malformed or truncated descriptor ends the sum like a new interface does; the length so
    // far is still returned.
    if (Common->bLength < 2 || Position + Common->bLength > BufferEnd ||
        Common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
      break;
    }
    Length += Common->bLength;
    Position += Common->bLength;
  }
  return Length;
}

// Works in two passes over a list that ends at a NULL InterfaceDescriptor: the first checks and
// sizes, the second fills. NULL is returned for a bad argument, an oversized request or a failed
// allocation.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
  if (ConfigurationDescriptor == NULL || InterfaceList == NULL) {
    return NULL;
  }
  PUCHAR Begin = (PUCHAR)ConfigurationDescriptor;
  PUCHAR End = ConfigurationEnd(ConfigurationDescriptor);
  // The structure already embeds one interface record; it is taken off because the loop adds the
  // full size of each.
  SIZE_T Size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  ULONG Interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY Entry = InterfaceList; Entry->InterfaceDescriptor != NULL; Entry++) {
    PUCHAR Descriptor = (PUCHAR)Entry->InterfaceDescriptor;
    // Must precede the read of bNumEndpoints. As every entry is checked here, the second pass
    // needs no checks.
    if (Descriptor < Begin || Descriptor + sizeof(USB_INTERFACE_DESCRIPTOR) > End) {
      return NULL;
    }
    Size += GET_USBD_INTERFACE_SIZE(Entry->InterfaceDescriptor->bNumEndpoints);
    Interfaces++;
  }
  // An empty list still gets the whole structure, with its embedded record zeroed.
  if (Interfaces == 0) {
    Size = sizeof(struct _URB_SELECT_CONFIGURATION);
  }
  // Hdr.Length is a USHORT, so a larger size would be cut off when stored.
  if (Size > 0xFFFF) {
    return NULL;
  }
  // Charged to the driver that asked, which frees it: a URB it leaks shows at its unload.
  PURB Urb = (PURB)ExpAllocatePoolFor(NonPagedPool, Size, UsbdPoolTag, KI_CALLER());
  if (Urb == NULL) {
    return NULL;
  }
  RtlZeroMemory(Urb, Size);
  Urb->UrbHeader.Length = (USHORT)Size;
  Urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  Urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

  // The records lie back to back, each as long as its own Length says, so a reader must step by
  // Length and not by the structure's size.
  PUCHAR Position = (PUCHAR)&Urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY Entry = InterfaceList; Entry->InterfaceDescriptor != NULL; Entry++) {
    PUSB_INTERFACE_DESCRIPTOR Descriptor = Entry->InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface = (PUSBD_INTERFACE_INFORMATION)Position;
    Interface->Length = (USHORT)GET_USBD_INTERFACE_SIZE(Descriptor->bNumEndpoints);
    Interface->InterfaceNumber = Descriptor->bInterfaceNumber;
    Interface->AlternateSetting = Descriptor->bAlternateSetting;
    Interface->NumberOfPipes = Descriptor->bNumEndpoints;
    for (ULONG Pipe = 0; Pipe < Interface->NumberOfPipes; Pipe++) {
      Interface->Pipes[Pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    // Points into the URB, so it is valid only until the URB is freed.
    Entry->Interface = Interface;
    Position += Interface->Length;
  }
  return Urb;
}

} // extern "C"
