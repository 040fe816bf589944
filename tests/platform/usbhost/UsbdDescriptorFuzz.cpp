// Fuzz entry of the USBD helpers over a configuration descriptor as a device may send it: every interface the
// parser finds is put into a select-configuration request, whose interface records must lie inside the URB.
#include <wdm.h>
#include <usbdlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* Data, size_t Size)
{
  if (Size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Size > 0xFFFF) {
    return 0;
  }
  // An exact copy, so that any read past the device's bytes is caught; wTotalLength may claim less, never more.
  std::vector<UCHAR> Bytes(Data, Data + Size);
  auto* Configuration = (PUSB_CONFIGURATION_DESCRIPTOR)Bytes.data();
  if (Configuration->wTotalLength > Size) {
    Configuration->wTotalLength = (USHORT)Size;
  }
  PUCHAR End = Bytes.data() + Configuration->wTotalLength;

  std::vector<USBD_INTERFACE_LIST_ENTRY> List;
  PVOID Start = Configuration;
  for (;;) {
    PUSB_INTERFACE_DESCRIPTOR Interface = USBD_ParseConfigurationDescriptorEx(Configuration, Start, -1, -1, -1, -1, -1);
    if (Interface == NULL) {
      break;
    }
    if ((PUCHAR)Interface + sizeof(USB_INTERFACE_DESCRIPTOR) > End) {
      abort();
    }
    USBD_GetInterfaceLength(Interface, End);
    List.push_back({Interface, NULL});
    Start = (PUCHAR)Interface + Interface->bLength;
  }
  for (LONG Type = 0; Type < 8; Type++) {
    PUSB_COMMON_DESCRIPTOR Found =
        USBD_ParseDescriptors(Configuration, Configuration->wTotalLength, Configuration, Type);
    if (Found != NULL && (PUCHAR)Found + Found->bLength > End) {
      abort();
    }
  }
  List.push_back({NULL, NULL});
  PURB Urb = USBD_CreateConfigurationRequestEx(Configuration, List.data());
  if (Urb != NULL) {
    PUCHAR UrbEnd = (PUCHAR)Urb + Urb->UrbHeader.Length;
    for (const USBD_INTERFACE_LIST_ENTRY& Entry : List) {
      if (Entry.InterfaceDescriptor == NULL) {
        break;
      }
      PUCHAR Info = (PUCHAR)Entry.Interface;
      if (Info + Entry.Interface->Length > UrbEnd ||
          Entry.Interface->NumberOfPipes != Entry.InterfaceDescriptor->bNumEndpoints) {
        abort();
      }
      memset(Entry.Interface->Pipes, 0, sizeof(USBD_PIPE_INFORMATION) * Entry.Interface->NumberOfPipes);
    }
    ExFreePool(Urb);
  }
  return 0;
}
