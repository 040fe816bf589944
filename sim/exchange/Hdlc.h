// HDLC framing as it runs on a B-channel (ISO 3309): flags 0x7E, a zero stuffed after five ones, the 16-bit FCS
// of ITU-T X.25 (reflected polynomial 0x8408, initial value 0xFFFF, complemented, sent low octet first), every
// octet sent bit 0 first. Line octets hold the bits in that order: bit 0 of an octet is the first on the wire.
// The exchange's HDLC parties use it as the far end of a data call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kvexchange {

uint16_t HdlcFcs(const uint8_t* data, size_t length);

class CHdlcEncoder {
public:
  void QueueFrame(const std::vector<uint8_t>& payload);
  // Bits still to go; fewer than an octet's worth is the tail of the last flag.
  size_t PendingBits() const { return m_Bits.size(); }
  bool Idle() const { return m_Bits.size() < 8; }
  // The next line octets: queued frames, flags between and after them.
  void Produce(uint8_t* octets, size_t count);

private:
  void PutFlag();
  void PutOctet(uint8_t octet, bool stuffed);

  std::deque<uint8_t> m_Bits;
  int m_Ones = 0;
};

class CHdlcDecoder {
public:
  void Push(const uint8_t* octets, size_t count);
  // Frames whose FCS checked, without the FCS, in arrival order; taken out by the caller.
  std::vector<std::vector<uint8_t>> TakeFrames();
  uint64_t GoodFrames() const { return m_Good; }
  // Frames that ended on a flag but were too short, not octet-aligned or failed the FCS.
  uint64_t BadFrames() const { return m_Bad; }
  uint64_t Aborts() const { return m_Aborts; }

private:
  void EndFrame();

  std::vector<uint8_t> m_Bits; // of the frame being received
  int m_Ones = 0;
  bool m_Hunting = true; // before the first flag and after an abort
  std::vector<std::vector<uint8_t>> m_Frames;
  uint64_t m_Good = 0;
  uint64_t m_Bad = 0;
  uint64_t m_Aborts = 0;
};

} // namespace kvexchange
