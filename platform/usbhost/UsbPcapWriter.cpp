/*
 * Turns each URB record into a little-endian pcap frame and appends it to a capture file. Open
 * empties the file and writes the global header, which has to precede the first record; Write then
 * builds a whole frame in memory and appends it in one call. With no file open, Write drops its
 * record. One mutex guards the file handle in all of these, and the destructor closes a file still
 * open.
 */
#include "UsbPcapWriter.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG PcapMagic = 0xA1B2C3D4;
constexpr ULONG LinktypeUsbPcap = 249;
constexpr ULONG SnapLength = 0x40000;
// Sum of the fixed fields in the order Write puts them: 2+8+4+2+1+2+2+1+1+4 = 27. A field added
// there must be counted here.
constexpr USHORT BaseHeaderLength = 27;

void Put16(std::vector<UCHAR>& Out, USHORT Value)
{
  Out.push_back((UCHAR)Value);
  Out.push_back((UCHAR)(Value >> 8));
}

void Put32(std::vector<UCHAR>& Out, ULONG Value)
{
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back((UCHAR)(Value >> Shift));
  }
}

void Put64(std::vector<UCHAR>& Out, ULONGLONG Value)
{
  for (int Shift = 0; Shift < 64; Shift += 8) {
    Out.push_back((UCHAR)(Value >> Shift));
  }
}

} // namespace

CUsbPcapWriter::~CUsbPcapWriter()
{
  Close();
}

bool CUsbPcapWriter::Open(const std::string& Path)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  if (m_File != NULL) {
    fclose(m_File);
  }
  m_File = fopen(Path.c_str(), "wb");
  if (m_File == NULL) {
    return false;
  }
  std::vector<UCHAR> Header;
  Put32(Header, PcapMagic);
  Put16(Header, 2);
  Put16(Header, 4);
  Put32(Header, 0);
  Put32(Header, 0);
  Put32(Header, SnapLength);
  Put32(Header, LinktypeUsbPcap);
  fwrite(Header.data(), 1, Header.size(), m_File);
  fflush(m_File);
  return true;
}

void CUsbPcapWriter::Close()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  if (m_File != NULL) {
    fclose(m_File);
    m_File = NULL;
  }
}

bool CUsbPcapWriter::IsOpen()
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  return m_File != NULL;
}

void CUsbPcapWriter::Write(const USBPCAP_RECORD& Record)
{
  bool Control = Record.Transfer == USBPCAP_TRANSFER::Control;
  USHORT HeaderLength = BaseHeaderLength + (Control ? 1 : 0);
  ULONG DataLength = Record.Data != NULL ? Record.DataLength : 0;
  // Keeps header and data together within the snap length: a control record has a 28-byte header,
  // so at most 262144 - 28 = 262116 data bytes go in.
  if (DataLength > SnapLength - HeaderLength) {
    DataLength = SnapLength - HeaderLength;
  }

  std::vector<UCHAR> Packet;
  Packet.reserve(HeaderLength + DataLength);
  Put16(Packet, HeaderLength);
  Put64(Packet, Record.IrpId);
  Put32(Packet, (ULONG)Record.Status);
  Put16(Packet, Record.Function);
  Packet.push_back(Record.Completion ? 1 : 0);
  Put16(Packet, Record.Bus);
  Put16(Packet, Record.Device);
  Packet.push_back(Record.Endpoint);
  Packet.push_back((UCHAR)Record.Transfer);
  Put32(Packet, DataLength);
  if (Control) {
    Packet.push_back((UCHAR)Record.Stage);
  }
  Packet.insert(Packet.end(), Record.Data, Record.Data + DataLength);

  auto Now = std::chrono::system_clock::now().time_since_epoch();
  ULONGLONG Micros = (ULONGLONG)std::chrono::duration_cast<std::chrono::microseconds>(Now).count();
  std::vector<UCHAR> Frame;
  Put32(Frame, (ULONG)(Micros / 1000000));
  Put32(Frame, (ULONG)(Micros % 1000000));
  Put32(Frame, (ULONG)Packet.size());
  Put32(Frame, (ULONG)Packet.size());
  Frame.insert(Frame.end(), Packet.begin(), Packet.end());

  // Locked only once the frame is complete, so threads wait for each other just during the file
  // write and frames cannot interleave.
  std::lock_guard<std::mutex> Guard(m_Lock);
  if (m_File != NULL) {
    fwrite(Frame.data(), 1, Frame.size(), m_File);
    fflush(m_File);
  }
}
