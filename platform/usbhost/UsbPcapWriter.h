// Capture of URBs in the USBPcap format (pcap link type 249), one record when a URB goes down to the bus and one
// when it comes back, as the USBPcap filter writes them; Wireshark and tshark decode the file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <wintypes.h>
#include <usb.h>

// Transfer field of a record.
enum class USBPCAP_TRANSFER : UCHAR {
  Isochronous = 0,
  Interrupt = 1,
  Control = 2,
  Bulk = 3,
  IrpInfo = 0xFE,
};

// Stage of a control record.
enum class USBPCAP_STAGE : UCHAR {
  Setup = 0,
  Data = 1,
  Status = 2,
  Complete = 3,
};

struct USBPCAP_RECORD {
  ULONGLONG IrpId = 0;
  USBD_STATUS Status = USBD_STATUS_SUCCESS;
  USHORT Function = 0;
  bool Completion = false; // PDO to FDO
  USHORT Bus = 1;
  USHORT Device = 0;
  UCHAR Endpoint = 0; // with the direction bit
  USBPCAP_TRANSFER Transfer = USBPCAP_TRANSFER::IrpInfo;
  USBPCAP_STAGE Stage = USBPCAP_STAGE::Setup; // control records only
  const UCHAR* Data = NULL;
  ULONG DataLength = 0;
};

class CUsbPcapWriter {
public:
  CUsbPcapWriter() = default;
  ~CUsbPcapWriter();
  CUsbPcapWriter(const CUsbPcapWriter&) = delete;
  CUsbPcapWriter& operator=(const CUsbPcapWriter&) = delete;

  // Creates the file anew with its pcap header.
  bool Open(const std::string& Path);
  void Close();
  bool IsOpen();
  void Write(const USBPCAP_RECORD& Record);

private:
  std::mutex m_Lock;
  FILE* m_File = NULL;
};
