/*
 * Turns a URB's function code into a table row, and a control-type URB into a setup packet with
 * its buffer, MDL and length. FindUrbFunction comes first; the row it returns goes to
 * DecodeControlUrb, whose switch on Decode picks the URB structure to read. The row supplies the
 * constant parts of the packet, the URB the variable ones, and MakeSetup joins them. The length is
 * handed on as a pointer into the URB, not in the packet. The table is constant, so no state is
 * kept between calls.
 */
#include "UsbUrbFunctions.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Several functions share one URB structure, so its size serves as MinimumLength in each of their
// rows. DecodeControlUrb reads the structure without looking at Hdr.Length, so the comparison with
// MinimumLength has to come before it.
constexpr ULONG PipeRequest = sizeof(struct _URB_PIPE_REQUEST);
constexpr ULONG DescriptorRequest = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr ULONG FeatureRequest = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
constexpr ULONG StatusRequest = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
constexpr ULONG VendorOrClassRequest = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

// The recipient fills the low bits of bmRequestType and is ORed in unshifted.
constexpr UCHAR Device = BMREQUEST_TO_DEVICE;
constexpr UCHAR Interface = BMREQUEST_TO_INTERFACE;
constexpr UCHAR Endpoint = BMREQUEST_TO_ENDPOINT;
constexpr UCHAR Other = BMREQUEST_TO_OTHER;
// The type values are plain numbers, not yet in place: DecodeControlUrb shifts them left by 5 to
// reach bits 5 and 6 of bmRequestType.
constexpr UCHAR Standard = BMREQUEST_STANDARD;
constexpr UCHAR Class = BMREQUEST_CLASS;
constexpr UCHAR Vendor = BMREQUEST_VENDOR;
constexpr URB_DIRECTION In = URB_DIRECTION::In;
constexpr URB_DIRECTION Out = URB_DIRECTION::Out;
// Rows with this direction need a decode case that loads TransferFlags, as ControlTransfer and
// VendorOrClass do; otherwise the flags stay 0 and the request counts as OUT.
constexpr URB_DIRECTION FromFlags = URB_DIRECTION::FromFlags;

// Rows of the functions that touch no setup packet end after the decode.
constexpr URB_FUNCTION_ROW UrbFunctions[] = {
    // function, least Hdr.Length, decode, recipient, type, direction, bRequest, fixed data length
    {URB_FUNCTION_SELECT_CONFIGURATION, offsetof(struct _URB_SELECT_CONFIGURATION, Interface),
     URB_DECODE::SelectConfiguration},
    {URB_FUNCTION_ABORT_PIPE, PipeRequest, URB_DECODE::AbortPipe},
    {URB_FUNCTION_SYNC_RESET_PIPE, PipeRequest, URB_DECODE::HostPipeReset},
    {URB_FUNCTION_SYNC_CLEAR_STALL, PipeRequest, URB_DECODE::DeviceHaltClear},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, PipeRequest, URB_DECODE::HostPipeResetAndDeviceHaltClear},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER),
     URB_DECODE::CurrentFrameNumber},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
     URB_DECODE::BulkOrInterrupt},
    {URB_FUNCTION_ISOCH_TRANSFER, sizeof(struct _URB_ISOCH_TRANSFER), URB_DECODE::Isochronous},
    {URB_FUNCTION_CONTROL_TRANSFER, sizeof(struct _URB_CONTROL_TRANSFER), URB_DECODE::ControlTransfer, Device, Standard,
     FromFlags},

    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, DescriptorRequest, URB_DECODE::Descriptor, Device, Standard, In,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, DescriptorRequest, URB_DECODE::Descriptor, Interface, Standard, In,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, DescriptorRequest, URB_DECODE::Descriptor, Endpoint, Standard, In,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, DescriptorRequest, URB_DECODE::Descriptor, Device, Standard, Out,
     USB_REQUEST_SET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, DescriptorRequest, URB_DECODE::Descriptor, Interface, Standard, Out,
     USB_REQUEST_SET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, DescriptorRequest, URB_DECODE::Descriptor, Endpoint, Standard, Out,
     USB_REQUEST_SET_DESCRIPTOR},

    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, FeatureRequest, URB_DECODE::Feature, Device, Standard, Out,
     USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, FeatureRequest, URB_DECODE::Feature, Interface, Standard, Out,
     USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, FeatureRequest, URB_DECODE::Feature, Endpoint, Standard, Out,
     USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_OTHER, FeatureRequest, URB_DECODE::Feature, Other, Standard, Out,
     USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, FeatureRequest, URB_DECODE::Feature, Device, Standard, Out,
     USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, FeatureRequest, URB_DECODE::Feature, Interface, Standard, Out,
     USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, FeatureRequest, URB_DECODE::Feature, Endpoint, Standard, Out,
     USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, FeatureRequest, URB_DECODE::Feature, Other, Standard, Out,
     USB_REQUEST_CLEAR_FEATURE},

    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, StatusRequest, URB_DECODE::Status, Device, Standard, In,
     USB_REQUEST_GET_STATUS, sizeof(USHORT)},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, StatusRequest, URB_DECODE::Status, Interface, Standard, In,
     USB_REQUEST_GET_STATUS, sizeof(USHORT)},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, StatusRequest, URB_DECODE::Status, Endpoint, Standard, In,
     USB_REQUEST_GET_STATUS, sizeof(USHORT)},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, StatusRequest, URB_DECODE::Status, Other, Standard, In, USB_REQUEST_GET_STATUS,
     sizeof(USHORT)},

    {URB_FUNCTION_VENDOR_DEVICE, VendorOrClassRequest, URB_DECODE::VendorOrClass, Device, Vendor, FromFlags},
    {URB_FUNCTION_VENDOR_INTERFACE, VendorOrClassRequest, URB_DECODE::VendorOrClass, Interface, Vendor, FromFlags},
    {URB_FUNCTION_VENDOR_ENDPOINT, VendorOrClassRequest, URB_DECODE::VendorOrClass, Endpoint, Vendor, FromFlags},
    {URB_FUNCTION_VENDOR_OTHER, VendorOrClassRequest, URB_DECODE::VendorOrClass, Other, Vendor, FromFlags},
    {URB_FUNCTION_CLASS_DEVICE, VendorOrClassRequest, URB_DECODE::VendorOrClass, Device, Class, FromFlags},
    {URB_FUNCTION_CLASS_INTERFACE, VendorOrClassRequest, URB_DECODE::VendorOrClass, Interface, Class, FromFlags},
    {URB_FUNCTION_CLASS_ENDPOINT, VendorOrClassRequest, URB_DECODE::VendorOrClass, Endpoint, Class, FromFlags},
    {URB_FUNCTION_CLASS_OTHER, VendorOrClassRequest, URB_DECODE::VendorOrClass, Other, Class, FromFlags},

    {URB_FUNCTION_GET_CONFIGURATION, sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST), URB_DECODE::Configuration,
     Device, Standard, In, USB_REQUEST_GET_CONFIGURATION, 1},
    {URB_FUNCTION_GET_INTERFACE, sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST), URB_DECODE::Interface, Interface,
     Standard, In, USB_REQUEST_GET_INTERFACE, 1},
};

// The transfer-shaped URBs keep buffer, MDL and length under the same names.
template <typename URB_REQUEST>
void TakeBuffer(URB_REQUEST& Urb, URB_CONTROL_REQUEST* Request)
{
  // The pointers are copied as they are, with no check that a buffer or an MDL is present.
  Request->Buffer = Urb.TransferBuffer;
  Request->Mdl = Urb.TransferBufferMDL;
  // The address is kept, not the value: a length written through it lands in the URB itself. The
  // URB must therefore outlive the request.
  Request->LengthField = &Urb.TransferBufferLength;
}

} // namespace

// A linear search by exact function code. The row lies in a constant table, so the pointer stays
// valid for the life of the program, and if a code were entered twice the first row would win.
const URB_FUNCTION_ROW* FindUrbFunction(USHORT Function)
{
  const URB_FUNCTION_ROW* Row =
      std::find_if(std::begin(UrbFunctions), std::end(UrbFunctions),
                   [Function](const URB_FUNCTION_ROW& Each) { return Each.Function == Function; });
  return Row != std::end(UrbFunctions) ? Row : NULL;
}

USB_DEFAULT_PIPE_SETUP_PACKET MakeSetup(UCHAR RequestType, UCHAR Request, USHORT Value, USHORT Index, USHORT Length)
{
  // Zeroed first, so no bit of the packet is left undefined.
  USB_DEFAULT_PIPE_SETUP_PACKET Setup = {};
  // Sets the whole byte, direction bit included; DecodeControlUrb overwrites that bit afterwards.
  Setup.bmRequestType.B = RequestType;
  Setup.bRequest = Request;
  Setup.wValue = Value;
  Setup.wIndex = Index;
  Setup.wLength = Length;
  return Setup;
}

// Expects a freshly constructed Request, because kinds without a data stage leave Buffer, Mdl and
// LengthField untouched. After false the request may be partly filled and must not be used.
bool DecodeControlUrb(PURB Urb, const URB_FUNCTION_ROW& Row, URB_CONTROL_REQUEST* Request)
{
  // The row's code stands for standard requests; the vendor and class case replaces it with the
  // URB's own.
  UCHAR RequestCode = Row.Request;
  USHORT Value = 0;
  USHORT Index = 0;
  UCHAR ReservedBits = 0;
  ULONG TransferFlags = 0;

  switch (Row.Decode) {
  case URB_DECODE::ControlTransfer: {
    auto& Control = Urb->UrbControlTransfer;
    // With the default-pipe flag set the handle is not looked at; without it a NULL handle still
    // means the default pipe, and any other handle is refused.
    if (!(Control.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && Control.PipeHandle != NULL) {
      return false; // only the default pipe is a control pipe here
    }
    TransferFlags = Control.TransferFlags;
    TakeBuffer(Control, Request);
    break;
  }
  case URB_DECODE::Descriptor: {
    auto& Descriptor = Urb->UrbControlDescriptorRequest;
    // The type goes into the high byte and the index into the low one: type 3 with index 2 gives
    // 0x0302.
    Value = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(Descriptor.DescriptorType, Descriptor.Index);
    Index = Descriptor.LanguageId;
    TakeBuffer(Descriptor, Request);
    break;
  }
  case URB_DECODE::Feature: {
    // A feature request has no data stage, so LengthField stays NULL. Rows of this kind must keep
    // FixedLength at 0, since the cut at the end writes through that pointer.
    auto& Feature = Urb->UrbControlFeatureRequest;
    Value = Feature.FeatureSelector;
    Index = Feature.Index;
    break;
  }
  case URB_DECODE::Status: {
    auto& Status = Urb->UrbControlGetStatusRequest;
    Index = Status.Index;
    TakeBuffer(Status, Request);
    break;
  }
  case URB_DECODE::VendorOrClass: {
    auto& VendorOrClass = Urb->UrbControlVendorClassRequest;
    // Every varying part of the packet comes from the URB here; the row still fixes recipient and
    // type.
    RequestCode = VendorOrClass.Request;
    Value = VendorOrClass.Value;
    Index = VendorOrClass.Index;
    ReservedBits = VendorOrClass.RequestTypeReservedBits;
    TransferFlags = VendorOrClass.TransferFlags;
    TakeBuffer(VendorOrClass, Request);
    break;
  }
  case URB_DECODE::Configuration:
    // Value and Index stay 0 for this request.
    TakeBuffer(Urb->UrbControlGetConfigurationRequest, Request);
    break;
  case URB_DECODE::Interface: {
    auto& Get = Urb->UrbControlGetInterfaceRequest;
    Index = Get.Interface;
    TakeBuffer(Get, Request);
    break;
  }
  // The kinds that are no control request are listed by name instead of under a default label, so
  // a compiler that warns about unhandled enumerators points here when URB_DECODE grows.
  case URB_DECODE::BulkOrInterrupt:
  case URB_DECODE::Isochronous:
  case URB_DECODE::SelectConfiguration:
  case URB_DECODE::AbortPipe:
  case URB_DECODE::HostPipeReset:
  case URB_DECODE::DeviceHaltClear:
  case URB_DECODE::HostPipeResetAndDeviceHaltClear:
  case URB_DECODE::CurrentFrameNumber:
    return false;
  }

  // For FromFlags rows the URB's flag decides; for the others the row does, whatever the URB says.
  Request->In = Row.Direction == URB_DIRECTION::In ||
                (Row.Direction == URB_DIRECTION::FromFlags && (TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0);
  if (Row.Decode == URB_DECODE::ControlTransfer) {
    // The caller's eight bytes are taken over, but wLength is cleared so that the URB's
    // TransferBufferLength remains the one source of the length.
    memcpy(&Request->Setup, Urb->UrbControlTransfer.SetupPacket, sizeof(Request->Setup));
    Request->Setup.wLength = 0;
  } else {
    // A class request to an interface gives 1 << 5 | 1 = 0x21; the next step makes it 0xA1 when
    // the data goes to the host.
    Request->Setup = MakeSetup((UCHAR)((Row.Type << 5) | Row.Recipient | ReservedBits), RequestCode, Value, Index, 0);
  }
  // Applies to the caller's own packet too: its direction bit gives way to the one in
  // TransferFlags, so packet and Request->In cannot disagree.
  Request->Setup.bmRequestType.s.Dir = Request->In ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE;

  // The rows with a fixed length are the status, configuration and interface reads, whose cases
  // all set LengthField. For a status read (2 bytes) a length of 64 is cut to 2 in the URB, and a
  // length of 1 is refused.
  if (Row.FixedLength != 0) {
    if (*Request->LengthField < Row.FixedLength) {
      return false;
    }
    *Request->LengthField = Row.FixedLength;
  }
  return true;
}
