// The device side of a USB connection, as the USB host substitute drives it.
//
// The host submits transfers; the device completes each exactly once through its callback: at once from inside
// the Submit call when it can answer right away, or later from the thread that advances the device's time (or
// from the line's thread) when data arrive. A transfer the device NAKs stays pending until data come, the host
// aborts it or the device goes away. Callbacks are never made with a device lock held, so a callback may submit
// the next transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kvsim {

enum class UsbStatus {
  Success,
  Stall,         // the endpoint answered STALL; a halted data endpoint stays so until CLEAR_FEATURE(ENDPOINT_HALT)
  NotResponding, // no handshake from the device: the host controller gives up
  Babble,        // the device sent more than the packet size or the transfer length; Data is cut to the length
  Cancelled,     // aborted by the host
  DeviceGone,    // unplugged, or a transfer submitted after the unplug
};

const char* UsbStatusName(UsbStatus status);

// The setup packet of a control transfer (USB 2.0, 9.3).
struct UsbSetupPacket {
  uint8_t RequestType = 0;
  uint8_t Request = 0;
  uint16_t Value = 0;
  uint16_t Index = 0;
  uint16_t Length = 0;
};

// bmRequestType fields.
constexpr uint8_t UsbDirectionIn = 0x80;
constexpr uint8_t UsbTypeMask = 0x60;
constexpr uint8_t UsbTypeStandard = 0x00;
constexpr uint8_t UsbTypeVendor = 0x40;
constexpr uint8_t UsbRecipientMask = 0x1F;
constexpr uint8_t UsbRecipientDevice = 0x00;
constexpr uint8_t UsbRecipientEndpoint = 0x02;
constexpr uint8_t UsbRecipientOther = 0x03;

// Standard requests and descriptor types the adapter answers.
constexpr uint8_t UsbRequestGetStatus = 0x00;
constexpr uint8_t UsbRequestClearFeature = 0x01;
constexpr uint8_t UsbRequestSetFeature = 0x03;
constexpr uint8_t UsbRequestSetAddress = 0x05;
constexpr uint8_t UsbRequestGetDescriptor = 0x06;
constexpr uint8_t UsbRequestGetConfiguration = 0x08;
constexpr uint8_t UsbRequestSetConfiguration = 0x09;
constexpr uint8_t UsbRequestGetInterface = 0x0A;
constexpr uint8_t UsbRequestSetInterface = 0x0B;
constexpr uint16_t UsbFeatureEndpointHalt = 0;
constexpr uint8_t UsbDescriptorDevice = 1;
constexpr uint8_t UsbDescriptorConfiguration = 2;
constexpr uint8_t UsbDescriptorString = 3;
constexpr uint8_t UsbDescriptorInterface = 4;
constexpr uint8_t UsbDescriptorEndpoint = 5;

// Completion of a transfer: for IN the bytes the device sent (at most the length asked for), for OUT the bytes it
// took (Data empty, Length their count).
struct UsbCompletionResult {
  UsbStatus Status = UsbStatus::Success;
  std::vector<uint8_t> Data;
  size_t Length = 0;
};
using UsbCompletion = std::function<void(const UsbCompletionResult& result)>;

// The bus sees the device go away; a host attaches one per device.
class IUsbDeviceEvents {
public:
  virtual ~IUsbDeviceEvents() = default;
  virtual void OnDeviceUnplugged() = 0;
};

class IUsbDevice {
public:
  virtual ~IUsbDevice() = default;

  virtual void SetEvents(IUsbDeviceEvents* events) = 0;
  virtual bool IsPlugged() const = 0;

  // Endpoint 0. Out data travel with the setup packet; an IN answer has at most setup.Length bytes.
  virtual void SubmitControl(const UsbSetupPacket& setup, std::vector<uint8_t> outData, UsbCompletion done) = 0;
  // Bulk and interrupt endpoints: one transfer of up to length bytes, ended by a short packet, or one packet.
  virtual void SubmitIn(uint8_t endpoint, size_t length, UsbCompletion done) = 0;
  virtual void SubmitOut(uint8_t endpoint, std::vector<uint8_t> data, UsbCompletion done) = 0;
  // Completes every pending transfer of the endpoint as Cancelled (endpoint 0: the pending control transfer).
  virtual void Abort(uint8_t endpoint) = 0;
  // Port reset or cycle: pending transfers are cancelled and the device is back in its default state.
  virtual void BusReset() = 0;
};

} // namespace kvsim
