/*
 * Plays a USB device in memory, answering transfers from queues that a test fills in advance or
 * completes by hand. Each transfer is decided under m_Lock: it fails if the device is gone, takes
 * the next scripted answer, or, for IN and non-standard control requests without a script, waits
 * in m_Pending. Waiting transfers end later through Answer, Abort, PortReset or Unplug. Queues are
 * keyed by endpoint address, with 0 for control requests. Completions run after the lock is
 * released, so a callback may start the next transfer on the same device.
 */
#include "ScriptedDevice.h"

#include <algorithm>

CScriptedDevice::CScriptedDevice()
{
  // 16-bit fields are stored low byte first, so 0x00, 0x02 reads as USB 2.00. The last string
  // index, 3, is the serial number, the one string Control can answer.
  DeviceDescriptor = {18,
                      USB_DEVICE_DESCRIPTOR_TYPE,
                      0x00,
                      0x02,
                      0x00,
                      0x00,
                      0x00,
                      64,
                      (UCHAR)VendorId,
                      (UCHAR)(VendorId >> 8),
                      (UCHAR)ProductId,
                      (UCHAR)(ProductId >> 8),
                      (UCHAR)Revision,
                      (UCHAR)(Revision >> 8),
                      1,
                      2,
                      3,
                      1};
  // One vendor-class interface: interrupt IN 0x81, bulk IN 0x82, bulk OUT 0x02, with a class-specific
  // descriptor between interface and endpoints that a walk by bLength has to step over.
  ConfigurationDescriptor = {9,
                             USB_CONFIGURATION_DESCRIPTOR_TYPE,
                             0,
                             0,
                             1,
                             1,
                             0,
                             0x80,
                             50,
                             9,
                             USB_INTERFACE_DESCRIPTOR_TYPE,
                             0,
                             0,
                             3,
                             0xFF,
                             0x01,
                             0x02,
                             0,
                             5,
                             0x24,
                             0x00,
                             0x10,
                             0x01,
                             7,
                             USB_ENDPOINT_DESCRIPTOR_TYPE,
                             0x81,
                             USB_ENDPOINT_TYPE_INTERRUPT,
                             8,
                             0,
                             4,
                             7,
                             USB_ENDPOINT_DESCRIPTOR_TYPE,
                             0x82,
                             USB_ENDPOINT_TYPE_BULK,
                             64,
                             0,
                             0,
                             7,
                             USB_ENDPOINT_DESCRIPTOR_TYPE,
                             0x02,
                             USB_ENDPOINT_TYPE_BULK,
                             64,
                             0,
                             0};
  // Patches the low byte of the total length: 9 + 9 + 5 + 3 * 7 = 44. The high byte stays 0, so
  // the whole set must stay below 256 bytes.
  ConfigurationDescriptor[2] = (UCHAR)ConfigurationDescriptor.size();
}

// The port is borrowed: it is not deleted here, and it must stay valid until Unplug has notified
// it. NULL means nobody is notified.
void CScriptedDevice::AttachPort(IUsbPortEvents* Port)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  m_Port = Port;
}

bool CScriptedDevice::IsConnected() const
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Connected;
}

// Call it without m_Lock held, since Done may enter the device again and std::mutex is not
// recursive. OutLength is the number of bytes taken from the host, 0 for IN transfers.
void CScriptedDevice::Finish(USB_MODEL_COMPLETION& Done, const SCRIPTED_ANSWER& Answer, size_t OutLength)
{
  USB_MODEL_RESULT Result;
  Result.Status = Answer.Status;
  Result.Data = Answer.Data;
  Result.Length = OutLength;
  Done(Result);
}

// Class and vendor requests are left to the script; standard ones are answered from the
// descriptors and the device state. Each request that reaches a connected device is recorded,
// including those that then wait.
void CScriptedDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& Setup, std::vector<UCHAR> OutData,
                              USB_MODEL_COMPLETION Done)
{
  SCRIPTED_ANSWER Reply;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (!m_Connected) {
      Reply.Status = USB_MODEL_STATUS::DeviceGone;
    } else {
      m_Controls.push_back({Setup, OutData});
      // Bits 5 and 6 hold the request type: 0 is standard, 0x20 class, 0x40 vendor. A
      // bmRequestType of 0xC0 gives 0x40 and goes to the script.
      UCHAR Type = Setup.bmRequestType.B & 0x60;
      if (Type != 0) {
        if (m_Scripts[0].empty()) {
          // Done moves into the queue, so this path must return without calling Finish.
          m_Pending[0].push_back({Setup.wLength, std::move(Done)});
          return;
        }
        Reply = m_Scripts[0].front();
        m_Scripts[0].pop_front();
      } else if (Setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && (Setup.bmRequestType.B & 0x80)) {
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0303 asks
        // for string 3.
        UCHAR DescriptorType = (UCHAR)(Setup.wValue >> 8);
        if (DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
          Reply.Data = DeviceDescriptor;
        } else if (DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && (Setup.wValue & 0xFF) == 0) {
          Reply.Data = ConfigurationDescriptor;
        } else if (DescriptorType == USB_STRING_DESCRIPTOR_TYPE && (Setup.wValue & 0xFF) == 3 &&
                   !SerialNumber.empty()) {
          // Two header bytes plus two per UTF-16 unit: a serial number of 4 characters gives 10.
          // The length is one byte, so at most 126 characters fit.
          Reply.Data.push_back((UCHAR)(2 + 2 * SerialNumber.size()));
          Reply.Data.push_back(USB_STRING_DESCRIPTOR_TYPE);
          for (char16_t Character : SerialNumber) {
            Reply.Data.push_back((UCHAR)Character);
            Reply.Data.push_back((UCHAR)(Character >> 8));
          }
        } else {
          Reply.Status = USB_MODEL_STATUS::Stall;
        }
        // A host may ask for less than there is: with wLength 9 it gets just the configuration
        // header, whose total length of 44 tells it how much to ask for next.
        if (Reply.Data.size() > Setup.wLength) {
          Reply.Data.resize(Setup.wLength);
        }
      } else if (Setup.bRequest == USB_REQUEST_SET_CONFIGURATION) {
        // Remembered for Configuration; the value is not checked against the descriptor.
        m_Configuration = (UCHAR)Setup.wValue;
      } else if (Setup.bRequest == USB_REQUEST_CLEAR_FEATURE && (Setup.bmRequestType.B & 0x1F) == 2) {
        // Recipient 2 is an endpoint, and wIndex then carries its address, such as 0x81. The
        // feature selector is not looked at.
        m_Halted[(UCHAR)Setup.wIndex] = false;
      }
    }
  }
  Finish(Done, Reply, OutData.size());
}

void CScriptedDevice::TransferIn(UCHAR EndpointAddress, size_t Length, USB_MODEL_COMPLETION Done)
{
  SCRIPTED_ANSWER Reply;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (!m_Connected) {
      Reply.Status = USB_MODEL_STATUS::DeviceGone;
    } else if (m_Halted[EndpointAddress]) {
      // A halted endpoint stalls without using up a scripted answer, so the script resumes where
      // it stopped once the halt is cleared.
      Reply.Status = USB_MODEL_STATUS::Stall;
    } else if (m_Scripts[EndpointAddress].empty()) {
      m_Pending[EndpointAddress].push_back({Length, std::move(Done)});
      return;
    } else {
      Reply = m_Scripts[EndpointAddress].front();
      m_Scripts[EndpointAddress].pop_front();
      if (Reply.Status == USB_MODEL_STATUS::Stall) {
        // The halt lasts until a CLEAR_FEATURE request for this endpoint or a PortReset.
        m_Halted[EndpointAddress] = true;
      }
    }
  }
  Finish(Done, Reply, 0);
}

// Never waits, unlike TransferIn: without a script the default answer stands. Data is recorded and
// counted only on success; otherwise the host sees 0 bytes taken.
void CScriptedDevice::TransferOut(UCHAR EndpointAddress, std::vector<UCHAR> Data, USB_MODEL_COMPLETION Done)
{
  SCRIPTED_ANSWER Reply;
  size_t Taken = 0;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (!m_Connected) {
      Reply.Status = USB_MODEL_STATUS::DeviceGone;
    } else if (m_Halted[EndpointAddress]) {
      Reply.Status = USB_MODEL_STATUS::Stall;
    } else {
      if (!m_Scripts[EndpointAddress].empty()) {
        Reply = m_Scripts[EndpointAddress].front();
        m_Scripts[EndpointAddress].pop_front();
        if (Reply.Status == USB_MODEL_STATUS::Stall) {
          m_Halted[EndpointAddress] = true;
        }
      }
      if (Reply.Status == USB_MODEL_STATUS::Success) {
        // Read before the move below empties Data.
        Taken = Data.size();
        m_Out[EndpointAddress].push_back(std::move(Data));
      }
    }
  }
  Finish(Done, Reply, Taken);
}

void CScriptedDevice::Abort(UCHAR EndpointAddress)
{
  std::deque<PENDING> Cancelled;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Counted even when nothing was waiting.
    m_Aborts[EndpointAddress]++;
    // Swapping empties the queue under the lock and lets the callbacks run outside it; transfers
    // they start land in the fresh queue and are not cancelled.
    Cancelled.swap(m_Pending[EndpointAddress]);
  }
  for (PENDING& Entry : Cancelled) {
    Finish(Entry.Done, {USB_MODEL_STATUS::Cancelled, {}}, 0);
  }
}

// Returns the device to the unconfigured state and cancels waiting transfers on every endpoint.
// Scripts and the recorded traffic survive.
void CScriptedDevice::PortReset()
{
  std::map<UCHAR, std::deque<PENDING>> Cancelled;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_Resets++;
    m_Configuration = 0;
    m_Halted.clear();
    Cancelled.swap(m_Pending);
  }
  for (auto& Endpoint : Cancelled) {
    for (PENDING& Entry : Endpoint.second) {
      Finish(Entry.Done, {USB_MODEL_STATUS::Cancelled, {}}, 0);
    }
  }
}

// Serves transfers that come later. One that is already waiting is not completed by this; use
// Answer for it.
void CScriptedDevice::Script(UCHAR EndpointAddress, SCRIPTED_ANSWER Answer)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  m_Scripts[EndpointAddress].push_back(std::move(Answer));
}

// Completes the oldest waiting transfer on the endpoint, in the caller's thread, or returns false
// if none waits. The script is not touched.
bool CScriptedDevice::Answer(UCHAR EndpointAddress, SCRIPTED_ANSWER Reply)
{
  PENDING Entry;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    if (m_Pending[EndpointAddress].empty()) {
      return false;
    }
    Entry = std::move(m_Pending[EndpointAddress].front());
    m_Pending[EndpointAddress].pop_front();
  }
  Finish(Entry.Done, Reply, 0);
  return true;
}

void CScriptedDevice::Unplug()
{
  std::map<UCHAR, std::deque<PENDING>> Gone;
  IUsbPortEvents* Port;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    // Set before any callback runs, so a transfer restarted from one fails with DeviceGone instead
    // of waiting forever.
    m_Connected = false;
    Gone.swap(m_Pending);
    Port = m_Port;
  }
  for (auto& Endpoint : Gone) {
    for (PENDING& Entry : Endpoint.second) {
      Finish(Entry.Done, {USB_MODEL_STATUS::DeviceGone, {}}, 0);
    }
  }
  if (Port != NULL) {
    // Comes last, so the transfers that were waiting have ended before the port hears of the
    // detach.
    Port->OnDeviceDetached();
  }
}

// Returns a copy, so the caller can walk it while the device goes on recording.
std::vector<SEEN_CONTROL> CScriptedDevice::Controls()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Controls;
}

std::vector<std::vector<UCHAR>> CScriptedDevice::OutTransfers(UCHAR EndpointAddress)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Out[EndpointAddress];
}

ULONG CScriptedDevice::Aborts(UCHAR EndpointAddress)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Aborts[EndpointAddress];
}

ULONG CScriptedDevice::Resets()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Resets;
}

// Lets a test see that a transfer has arrived before it calls Answer. Address 0 counts waiting
// class and vendor requests.
size_t CScriptedDevice::Pending(UCHAR EndpointAddress)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Pending[EndpointAddress].size();
}

bool CScriptedDevice::Halted(UCHAR EndpointAddress)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Halted[EndpointAddress];
}

// The value of the last SET_CONFIGURATION, or 0 after a PortReset.
UCHAR CScriptedDevice::Configuration()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_Configuration;
}
