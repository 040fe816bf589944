/*
 * Connects a simulated USB device to the USB model of the PC by translating between their two sets
 * of types. Requests go down to the device with a wrapped completion, which turns the device's
 * result back into the model's before calling the original one. The unplug event goes the other
 * way, to whichever port is attached at that moment. The port pointer is the only state that
 * changes, and m_Lock guards it.
 */
#include "UsbDeviceGlue.h"

// Only a reference is kept, so the device must outlive this object, whose destructor still calls
// it.
CUsbDeviceGlue::CUsbDeviceGlue(kvsim::IUsbDevice& Device) : m_Device(Device)
{
  m_Device.SetEvents(this);
}

// Takes the event pointer back, so the device does not keep one to a destroyed object.
CUsbDeviceGlue::~CUsbDeviceGlue()
{
  m_Device.SetEvents(nullptr);
}

USB_MODEL_STATUS CUsbDeviceGlue::StatusOf(kvsim::UsbStatus Status)
{
  switch (Status) {
  case kvsim::UsbStatus::Success:
    return USB_MODEL_STATUS::Success;
  case kvsim::UsbStatus::Stall:
    return USB_MODEL_STATUS::Stall;
  case kvsim::UsbStatus::NotResponding:
    return USB_MODEL_STATUS::NotResponding;
  case kvsim::UsbStatus::Babble:
    return USB_MODEL_STATUS::Babble;
  case kvsim::UsbStatus::Cancelled:
    return USB_MODEL_STATUS::Cancelled;
  case kvsim::UsbStatus::DeviceGone:
    return USB_MODEL_STATUS::DeviceGone;
  }
  // Reached only by a value outside the cases above, which then counts as a device that does not
  // answer.
  return USB_MODEL_STATUS::NotResponding;
}

kvsim::UsbCompletion CUsbDeviceGlue::Translate(USB_MODEL_COMPLETION Done)
{
  // Done is moved into the closure, which holds nothing of this object. Length is carried over by
  // itself and not computed from Data.
  return [Done = std::move(Done)](const kvsim::UsbCompletionResult& Result) {
    USB_MODEL_RESULT Translated;
    Translated.Status = StatusOf(Result.Status);
    Translated.Data.assign(Result.Data.begin(), Result.Data.end());
    Translated.Length = Result.Length;
    Done(Translated);
  };
}

void CUsbDeviceGlue::AttachPort(IUsbPortEvents* Port)
{
  // OnDeviceUnplugged reads the port under the same lock. A null port turns its reports off.
  std::lock_guard<std::mutex> Guard(m_Lock);
  m_Port = Port;
}

bool CUsbDeviceGlue::IsConnected() const
{
  return m_Device.IsPlugged();
}

void CUsbDeviceGlue::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
                             USB_MODEL_COMPLETION Done)
{
  kvsim::UsbSetupPacket Packet;
  Packet.RequestType = Setup.bmRequestType.B;
  Packet.Request = Setup.bRequest;
  Packet.Value = Setup.wValue;
  Packet.Index = Setup.wIndex;
  Packet.Length = Setup.wLength;
  m_Device.SubmitControl(Packet, std::vector<uint8_t>(OutData.begin(), OutData.end()), Translate(std::move(Done)));
}

void CUsbDeviceGlue::TransferIn(UCHAR EndpointAddress, size_t Length, USB_MODEL_COMPLETION Done)
{
  m_Device.SubmitIn(EndpointAddress, Length, Translate(std::move(Done)));
}

void CUsbDeviceGlue::TransferOut(UCHAR EndpointAddress, std::vector<UCHAR> Data, USB_MODEL_COMPLETION Done)
{
  m_Device.SubmitOut(EndpointAddress, std::vector<uint8_t>(Data.begin(), Data.end()), Translate(std::move(Done)));
}

void CUsbDeviceGlue::Abort(UCHAR EndpointAddress)
{
  m_Device.Abort(EndpointAddress);
}

void CUsbDeviceGlue::PortReset()
{
  m_Device.BusReset();
}

void CUsbDeviceGlue::OnDeviceUnplugged()
{
  // The port is copied under the lock but called after its release, so that OnDeviceDetached may
  // call AttachPort without a deadlock.
  IUsbPortEvents* Port;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    Port = m_Port;
  }
  if (Port != NULL) {
    Port->OnDeviceDetached();
  }
}
