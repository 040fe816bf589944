/*
 * Turns payloads into a stream of HDLC line bits and recovers them from one. The encoder queues
 * whole frames as single bits and hands them out eight at a time, filling gaps with flags. The
 * decoder keeps its count of ones and its partial frame between calls, so a frame may begin or end
 * inside an octet. Both sides use the same FCS routine.
 */
#include "exchange/Hdlc.h"

namespace kvexchange {

uint16_t HdlcFcs(const uint8_t* data, size_t length)
{
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; i++) {
    fcs ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
    }
  }
  return static_cast<uint16_t>(~fcs);
}

void CHdlcEncoder::PutFlag()
{
  for (int bit = 0; bit < 8; bit++) {
    m_Bits.push_back((0x7E >> bit) & 1);
  }
  m_Ones = 0;
}

void CHdlcEncoder::PutOctet(uint8_t octet, bool stuffed)
{
  for (int bit = 0; bit < 8; bit++) {
    uint8_t value = (octet >> bit) & 1;
    m_Bits.push_back(value);
    if (!stuffed) {
      continue;
    }
    // The count runs on from octet to octet, through the FCS too: 0xFF goes out as 111110111 and
    // leaves three ones, so two more at the start of the next octet bring another zero. Without
    // it, data could look like a flag.
    m_Ones = value ? m_Ones + 1 : 0;
    if (m_Ones == 5) {
      m_Bits.push_back(0);
      m_Ones = 0;
    }
  }
}

void CHdlcEncoder::QueueFrame(const std::vector<uint8_t>& payload)
{
  uint16_t fcs = HdlcFcs(payload.data(), payload.size());
  PutFlag();
  m_Ones = 0;
  for (uint8_t octet : payload) {
    PutOctet(octet, true);
  }
  PutOctet(static_cast<uint8_t>(fcs), true);
  PutOctet(static_cast<uint8_t>(fcs >> 8), true);
  PutFlag();
}

void CHdlcEncoder::Produce(uint8_t* octets, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    // Stuffed zeros move flags off the octet boundary, so up to seven bits can stay queued for the
    // next call.
    while (m_Bits.size() < 8) {
      PutFlag();
    }
    uint8_t octet = 0;
    for (int bit = 0; bit < 8; bit++) {
      octet = static_cast<uint8_t>(octet | (m_Bits.front() << bit));
      m_Bits.pop_front();
    }
    octets[i] = octet;
  }
}

void CHdlcDecoder::EndFrame()
{
  // The flag's leading zero and six ones went into the frame before the flag showed itself.
  size_t bits = m_Bits.size() >= 7 ? m_Bits.size() - 7 : 0;
  if (bits == 0) {
    m_Bits.clear();
    return;
  }
  // 24 bits are one data octet and the FCS.
  if (bits % 8 != 0 || bits < 24) {
    m_Bad++;
    m_Bits.clear();
    return;
  }
  std::vector<uint8_t> frame(bits / 8, 0);
  for (size_t i = 0; i < bits; i++) {
    frame[i / 8] = static_cast<uint8_t>(frame[i / 8] | (m_Bits[i] << (i % 8)));
  }
  m_Bits.clear();
  // Over data and FCS together a good frame leaves the X.25 residue 0xF0B8, that is 0x0F47 once complemented.
  if (HdlcFcs(frame.data(), frame.size()) != 0x0F47) {
    m_Bad++;
    return;
  }
  frame.resize(frame.size() - 2);
  m_Good++;
  m_Frames.push_back(std::move(frame));
}

void CHdlcDecoder::Push(const uint8_t* octets, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    for (int position = 0; position < 8; position++) {
      uint8_t bit = (octets[i] >> position) & 1;
      if (bit) {
        m_Ones++;
        if (m_Ones >= 7) {
          // At the seventh one, m_Bits already holds the zero before the run and six ones. Only
          // beyond 15 bits was more than an octet of frame data lost; a line going idle right
          // after a flag is no abort.
          if (!m_Hunting && m_Bits.size() > 7 + 8) {
            m_Aborts++;
          }
          m_Hunting = true;
          m_Bits.clear();
          continue;
        }
        if (!m_Hunting) {
          m_Bits.push_back(1);
        }
        continue;
      }
      if (m_Ones == 6) {
        if (!m_Hunting) {
          EndFrame();
        }
        m_Hunting = false;
        m_Bits.clear();
      } else if (m_Ones == 5) {
        // A stuffed zero.
      } else if (!m_Hunting) {
        m_Bits.push_back(0);
      }
      m_Ones = 0;
    }
  }
}

std::vector<std::vector<uint8_t>> CHdlcDecoder::TakeFrames()
{
  std::vector<std::vector<uint8_t>> frames;
  frames.swap(m_Frames);
  return frames;
}

} // namespace kvexchange
