// The URB functions the bus serves, one row each, and the setup packet a control request's URB stands for.
//
// A new URB function is one row of the table in UsbUrbFunctions.cpp; a new way of reading a URB's structure is
// one URB_DECODE and its case. What happens to the pipes stays with the device (UsbHostDevice.cpp).
#pragma once

#include <wdm.h>
#include <usb.h>

// Which structure the URB is and what the bus does with it.
enum class URB_DECODE : UCHAR {
  BulkOrInterrupt, // data on the pipe of the URB's handle
  Isochronous,     // refused: the bus has no isochronous pipes
  SelectConfiguration,
  AbortPipe,
  HostPipeReset,   // the host's halt of the pipe; nothing goes on the cable
  DeviceHaltClear, // CLEAR_FEATURE(ENDPOINT_HALT) to the pipe's endpoint
  HostPipeResetAndDeviceHaltClear,
  CurrentFrameNumber,
  // Control requests on the default pipe, decoded by DecodeControlUrb.
  ControlTransfer, // the caller's own setup packet
  Descriptor,      // wValue descriptor type and index, wIndex language
  Feature,         // wValue feature selector, wIndex
  Status,          // wIndex
  VendorOrClass,   // bRequest, wValue, wIndex and the reserved type bits from the URB
  Configuration,
  Interface, // wIndex interface
};

// Which way a control request's data stage goes.
enum class URB_DIRECTION : UCHAR {
  Out,
  In,
  FromFlags, // USBD_TRANSFER_DIRECTION_IN of the URB's TransferFlags
};

struct URB_FUNCTION_ROW {
  USHORT Function;
  ULONG MinimumLength; // the least Hdr.Length the function's structure needs
  URB_DECODE Decode;
  // The setup packet of a control request.
  UCHAR Recipient = BMREQUEST_TO_DEVICE;
  UCHAR Type = BMREQUEST_STANDARD;
  URB_DIRECTION Direction = URB_DIRECTION::Out;
  UCHAR Request = 0;      // bRequest of a standard request
  USHORT FixedLength = 0; // the data stage a standard request always has, the URB's buffer cut to it (0: none)
};

// The function's row; NULL for a function the bus does not serve.
const URB_FUNCTION_ROW* FindUrbFunction(USHORT Function);

USB_DEFAULT_PIPE_SETUP_PACKET MakeSetup(UCHAR RequestType, UCHAR Request, USHORT Value, USHORT Index, USHORT Length);

// A control request read from its URB. wLength is still 0: the data stage's length is *LengthField (no field: none).
struct URB_CONTROL_REQUEST {
  USB_DEFAULT_PIPE_SETUP_PACKET Setup = {};
  bool In = false;
  PVOID Buffer = NULL;
  PMDL Mdl = NULL;
  ULONG* LengthField = NULL; // the URB's TransferBufferLength
};

// Reads the URB as a request of its row's kind; false when it is not a valid one.
bool DecodeControlUrb(PURB Urb, const URB_FUNCTION_ROW& Row, URB_CONTROL_REQUEST* Request);
