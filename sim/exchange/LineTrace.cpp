/*
 * Writes what passes on a line to files: signalling frames as pcap records with a made-up LAPD
 * header, and channel octets unchanged. Each write takes the lock, builds the path from the line
 * name and gets the file from Open, which creates it on first use and keeps it open until the
 * destructor. A file that cannot be opened costs only its trace data, and the caller is not told.
 */
#include "exchange/LineTrace.h"

namespace kvexchange {

namespace {

constexpr uint32_t LinkTypeLinuxLapd = 177;
constexpr uint16_t ArphrdLapd = 8445;
constexpr uint16_t EthPLapd = 0x0030;
constexpr uint16_t PacketHost = 0;     // received by the capturing (network) side
constexpr uint16_t PacketOutgoing = 4; // sent by it

void PutLe32(std::vector<uint8_t>& out, uint32_t value)
{
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void PutBe16(std::vector<uint8_t>& out, uint16_t value)
{
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The result is a single path component that is neither empty nor starts with a dot: "a/b" becomes
// "a_b", ".x" becomes "_.x" and an empty name becomes "_".
std::string SafeName(const std::string& name)
{
  std::string out;
  for (char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out.push_back(plain ? c : '_');
  }
  if (out.empty() || out[0] == '.') {
    out.insert(out.begin(), '_');
  }
  return out;
}

} // namespace

CLineTrace::~CLineTrace()
{
  for (auto& [path, file] : m_Files) {
    fclose(file);
  }
}

std::string CLineTrace::DFramePath(const std::string& line) const
{
  return m_Directory + "/" + SafeName(line) + "-D.pcap";
}

std::string CLineTrace::BPath(const std::string& line, uint32_t channel, LineDirection direction) const
{
  return m_Directory + "/" + SafeName(line) + "-B" + std::to_string(channel) +
         (direction == LineFromUser ? "-from-user.raw" : "-to-user.raw");
}

// The caller must hold m_Lock, since m_Files is searched and changed here. The first opening
// truncates a file left by an earlier run. A failure is not remembered, so the next write tries
// again.
FILE* CLineTrace::Open(const std::string& path, bool pcap)
{
  auto it = m_Files.find(path);
  if (it != m_Files.end()) {
    return it->second;
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return nullptr;
  }
  if (pcap) {
    std::vector<uint8_t> header;
    PutLe32(header, 0xA1B2C3D4);
    // Version 2.4 as two little-endian 16-bit numbers.
    header.insert(header.end(), {2, 0, 4, 0});
    PutLe32(header, 0);
    PutLe32(header, 0);
    PutLe32(header, 65535);
    PutLe32(header, LinkTypeLinuxLapd);
    fwrite(header.data(), 1, header.size(), file);
  }
  m_Files[path] = file;
  return file;
}

void CLineTrace::DFrame(const std::string& line, LineDirection direction, uint64_t timeMs, const uint8_t* frame,
                        size_t length)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  FILE* file = Open(DFramePath(line), true);
  if (file == nullptr) {
    return;
  }
  LapdCounters& counters = m_Counters[line];
  std::vector<uint8_t> packet;
  // The pseudo-header is 16 octets in network byte order, unlike the little-endian pcap fields
  // around it.
  PutBe16(packet, direction == LineToUser ? PacketOutgoing : PacketHost);
  PutBe16(packet, ArphrdLapd);
  PutBe16(packet, 1);
  packet.push_back(1); // the capture is taken on the network side
  packet.insert(packet.end(), 7, 0);
  PutBe16(packet, EthPLapd);
  // I-frame, SAPI 0, TEI 0; C/R is 1 in commands from the network and 0 in commands from the user.
  uint8_t& sent = direction == LineToUser ? counters.ToUser : counters.FromUser;
  uint8_t received = direction == LineToUser ? counters.FromUser : counters.ToUser;
  packet.push_back(direction == LineToUser ? 0x02 : 0x00);
  packet.push_back(0x01);
  packet.push_back(static_cast<uint8_t>(sent << 1));
  packet.push_back(static_cast<uint8_t>(received << 1));
  sent = static_cast<uint8_t>((sent + 1) & 0x7F);
  packet.insert(packet.end(), frame, frame + length);

  std::vector<uint8_t> record;
  // Seconds, then microseconds: 1234567 ms gives 1234 and 567000.
  PutLe32(record, static_cast<uint32_t>(timeMs / 1000));
  PutLe32(record, static_cast<uint32_t>((timeMs % 1000) * 1000));
  PutLe32(record, static_cast<uint32_t>(packet.size()));
  PutLe32(record, static_cast<uint32_t>(packet.size()));
  record.insert(record.end(), packet.begin(), packet.end());
  fwrite(record.data(), 1, record.size(), file);
}

void CLineTrace::BOctets(const std::string& line, uint32_t channel, LineDirection direction, const uint8_t* octets,
                         size_t length)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  FILE* file = Open(BPath(line, channel, direction), false);
  if (file != nullptr) {
    fwrite(octets, 1, length, file);
  }
}

void CLineTrace::Flush()
{
  // Data written so far may still sit in stdio buffers; this hands it to the system while the
  // files stay open.
  std::lock_guard<std::mutex> guard(m_Lock);
  for (auto& [path, file] : m_Files) {
    fflush(file);
  }
}

} // namespace kvexchange
