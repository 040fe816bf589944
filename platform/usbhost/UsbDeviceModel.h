// The device side of a USB port: what a device model (a firmware outside the PC) offers the host controller.
//
// The host enumerates and drives the device only through these calls, as a real host does over the cable: its
// descriptors are read with GET_DESCRIPTOR on endpoint 0, its configuration set with SET_CONFIGURATION. Each
// transfer completes exactly once through its completion, from inside the call or later from any thread of the
// model; a transfer the device NAKs simply stays pending. The host has at most one transfer active per endpoint
// (endpoint 0 included), so completions of one endpoint come in submission order. The host only queues a
// completion for its controller's thread, so a model may complete from inside the call, from any thread, with its
// own locks held; an answer that comes after a port reset or the device's removal is dropped.
#pragma once

#include <functional>
#include <vector>

#include <wintypes.h>
#include <usbdesc.h>

enum class USB_MODEL_STATUS : UCHAR {
  Success,
  Stall,         // STALL handshake; a data endpoint stays halted until CLEAR_FEATURE(ENDPOINT_HALT)
  NotResponding, // no handshake at all: the host controller gives up on the transaction
  Babble,        // the device sent more than it was asked for
  Cancelled,     // the host aborted the transfer (Abort, PortReset)
  DeviceGone,    // the device is no longer on the cable
};

const char* UsbModelStatusName(USB_MODEL_STATUS Status);

struct USB_MODEL_RESULT {
  USB_MODEL_STATUS Status = USB_MODEL_STATUS::Success;
  std::vector<UCHAR> Data; // IN: what the device sent; the host never takes more than it asked for
  size_t Length = 0;       // OUT: bytes the device took
};
using USB_MODEL_COMPLETION = std::function<void(const USB_MODEL_RESULT& Result)>;

// The port's side: the device tells it that it left the cable.
class IUsbPortEvents {
public:
  virtual ~IUsbPortEvents() = default;
  virtual void OnDeviceDetached() = 0;
};

class IUsbDeviceModel {
public:
  virtual ~IUsbDeviceModel() = default;

  // The port the device is plugged into; NULL when it is taken off the port.
  virtual void AttachPort(IUsbPortEvents* Port) = 0;
  virtual bool IsConnected() const = 0;

  // Endpoint 0: setup packet and, for OUT, its data stage.
  virtual void Control(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
                       USB_MODEL_COMPLETION Done) = 0;
  // Bulk or interrupt IN: up to Length bytes, ended by a short packet or a full buffer.
  virtual void TransferIn(UCHAR EndpointAddress, size_t Length, USB_MODEL_COMPLETION Done) = 0;
  virtual void TransferOut(UCHAR EndpointAddress, std::vector<UCHAR> Data, USB_MODEL_COMPLETION Done) = 0;
  // Completes the endpoint's pending transfer as Cancelled (endpoint 0: the pending control transfer).
  virtual void Abort(UCHAR EndpointAddress) = 0;
  // Bus reset: pending transfers end, the device is in its Default state (address 0, not configured).
  virtual void PortReset() = 0;
};
