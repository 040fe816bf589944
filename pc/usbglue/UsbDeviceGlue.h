// Puts a device of sim/ (kvsim::IUsbDevice, the adapter's firmware model) on a port of the USB host substitute.
#pragma once

#include <mutex>

#include "UsbDeviceModel.h"
#include "adapter/UsbDevice.h"

// Joins two interfaces: the host side drives it as an IUsbDeviceModel, while the device reports
// back through the privately inherited kvsim::IUsbDeviceEvents, a base that outside code cannot
// convert to.
class CUsbDeviceGlue : public IUsbDeviceModel, private kvsim::IUsbDeviceEvents {
public:
  explicit CUsbDeviceGlue(kvsim::IUsbDevice& Device);
  ~CUsbDeviceGlue() override;
  CUsbDeviceGlue(const CUsbDeviceGlue&) = delete;
  CUsbDeviceGlue& operator=(const CUsbDeviceGlue&) = delete;

  void AttachPort(IUsbPortEvents* Port) override;
  bool IsConnected() const override;
  void Control(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
               USB_MODEL_COMPLETION Done) override;
  void TransferIn(UCHAR EndpointAddress, size_t Length, USB_MODEL_COMPLETION Done) override;
  void TransferOut(UCHAR EndpointAddress, std::vector<UCHAR> Data, USB_MODEL_COMPLETION Done) override;
  void Abort(UCHAR EndpointAddress) override;
  void PortReset() override;

  static USB_MODEL_STATUS StatusOf(kvsim::UsbStatus Status);

private:
  void OnDeviceUnplugged() override;
  static kvsim::UsbCompletion Translate(USB_MODEL_COMPLETION Done);

  // Held by reference and not owned, so the device has to outlive this object.
  kvsim::IUsbDevice& m_Device;
  // Mutable so that const methods such as IsConnected are able to lock it.
  mutable std::mutex m_Lock;
  // Null from construction on, so an event can come while no port is known.
  IUsbPortEvents* m_Port = NULL;
};
