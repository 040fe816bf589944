// A USB device whose answers the test writes down in advance: descriptors of a small vendor-class device, and per
// endpoint a script of answers; a transfer without a scripted answer is NAKed and stays pending until the test
// answers it or the host aborts it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UsbDeviceModel.h"

struct SCRIPTED_ANSWER {
  USB_MODEL_STATUS Status = USB_MODEL_STATUS::Success;
  std::vector<UCHAR> Data; // IN: what the device sends
};

struct SEEN_CONTROL {
  USB_DEFAULT_PIPE_SETUP_PACKET Setup;
  std::vector<UCHAR> OutData;
};

class CScriptedDevice : public IUsbDeviceModel {
public:
  static constexpr USHORT VendorId = 0x0BAF;
  static constexpr USHORT ProductId = 0x0021;
  static constexpr USHORT Revision = 0x0102;

  CScriptedDevice();

  void AttachPort(IUsbPortEvents* Port) override;
  bool IsConnected() const override;
  void Control(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
               USB_MODEL_COMPLETION Done) override;
  void TransferIn(UCHAR EndpointAddress, size_t Length, USB_MODEL_COMPLETION Done) override;
  void TransferOut(UCHAR EndpointAddress, std::vector<UCHAR> Data, USB_MODEL_COMPLETION Done) override;
  void Abort(UCHAR EndpointAddress) override;
  void PortReset() override;

  // Scripts: the next transfer of the endpoint (0 for vendor and class requests) gets this answer.
  void Script(UCHAR EndpointAddress, SCRIPTED_ANSWER Answer);
  // Answers the endpoint's pending transfer; false when none is pending.
  bool Answer(UCHAR EndpointAddress, SCRIPTED_ANSWER Answer);
  // The device leaves the cable: pending transfers end DeviceGone and the port is told.
  void Unplug();

  std::vector<SEEN_CONTROL> Controls();
  std::vector<std::vector<UCHAR>> OutTransfers(UCHAR EndpointAddress);
  ULONG Aborts(UCHAR EndpointAddress);
  ULONG Resets();
  size_t Pending(UCHAR EndpointAddress);
  bool Halted(UCHAR EndpointAddress);
  UCHAR Configuration();

  std::vector<UCHAR> DeviceDescriptor;
  std::vector<UCHAR> ConfigurationDescriptor;
  std::u16string SerialNumber; // string 3; empty: string requests stall

private:
  struct PENDING {
    size_t Length;
    USB_MODEL_COMPLETION Done;
  };
  void Finish(USB_MODEL_COMPLETION& Done, const SCRIPTED_ANSWER& Answer, size_t OutLength);

  mutable std::mutex m_Lock;
  IUsbPortEvents* m_Port = NULL;
  bool m_Connected = true;
  UCHAR m_Configuration = 0;
  ULONG m_Resets = 0;
  std::map<UCHAR, std::deque<SCRIPTED_ANSWER>> m_Scripts;
  std::map<UCHAR, std::deque<PENDING>> m_Pending;
  std::map<UCHAR, ULONG> m_Aborts;
  std::map<UCHAR, bool> m_Halted;
  std::vector<SEEN_CONTROL> m_Controls;
  std::map<UCHAR, std::vector<std::vector<UCHAR>>> m_Out;
};
