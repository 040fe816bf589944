/*
 * Cuts a block into transfers for a packet size and rebuilds blocks from arriving transfers. The
 * stream number travels in the first byte of every transfer, so a split block's own first byte is
 * left out of the payload and put back once on reassembly. Partial blocks are kept per stream, so
 * fragments of different streams may interleave, but those of one stream must arrive in order.
 */
#include "adapter/ControlChannel.h"

#include <algorithm>

namespace kvsim {

std::vector<std::vector<uint8_t>> SplitControlBlock(const Block& block, size_t packetSize)
{
  std::vector<std::vector<uint8_t>> transfers;
  if (block.empty()) {
    return transfers;
  }
  const uint8_t stream = static_cast<uint8_t>(block[0] & 0x1F);
  if (block.size() <= packetSize) {
    std::vector<uint8_t> unsplit = block;
    unsplit[0] = stream;
    transfers.push_back(std::move(unsplit));
    return transfers;
  }
  // The length field has six bits. The block is longer than a packet, so the first fragment is never the last.
  const size_t chunk = std::clamp<size_t>(packetSize, 3, 0x3F + 2) - 2;
  // Starts past the stream byte, which each fragment header repeats. With 64-byte packets a
  // 100-byte block has 99 left to send: 62 (second byte 0xBE), then 37 (0x65).
  size_t sent = 1;
  bool first = true;
  while (sent < block.size()) {
    size_t n = std::min(chunk, block.size() - sent);
    bool last = sent + n == block.size();
    std::vector<uint8_t> fragment;
    fragment.push_back(static_cast<uint8_t>(stream | 0x40));
    fragment.push_back(static_cast<uint8_t>(n | (first ? 0x80 : 0) | (last && !first ? 0x40 : 0)));
    fragment.insert(fragment.end(), block.begin() + static_cast<std::ptrdiff_t>(sent),
                    block.begin() + static_cast<std::ptrdiff_t>(sent + n));
    transfers.push_back(std::move(fragment));
    sent += n;
    first = false;
  }
  return transfers;
}

CControlAssembler::Result CControlAssembler::drop(uint32_t stream)
{
  m_partial[stream].clear();
  m_active[stream] = false;
  m_dropped++;
  return Result::Dropped;
}

// The drop count survives, and blocks under way are not added to it.
void CControlAssembler::Reset()
{
  for (uint32_t s = 0; s < Streams; s++) {
    m_partial[s].clear();
    m_active[s] = false;
  }
}

CControlAssembler::Result CControlAssembler::Push(const uint8_t* data, size_t length, Block* block)
{
  if (length == 0) {
    m_dropped++;
    return Result::Dropped;
  }
  const uint32_t stream = data[0] & 0x1F;
  if ((data[0] & 0x40) == 0) {
    // An unsplit block inside a split one means the split one lost its end.
    if (m_active[stream]) {
      // Only the old block is lost; the new one is still taken below.
      drop(stream);
    }
    if (length < 2 || length > m_maxBlock) {
      m_dropped++;
      return Result::Dropped;
    }
    block->assign(data, data + length);
    (*block)[0] = static_cast<uint8_t>(stream);
    return Result::Complete;
  }
  // Testing the length first keeps data[1] readable and length - 2 from wrapping.
  if (length < 2 || (data[1] & 0x3F) != length - 2) {
    return drop(stream);
  }
  const bool first = (data[1] & 0x80) != 0;
  const bool last = (data[1] & 0x40) != 0;
  if (first) {
    if (m_active[stream]) {
      drop(stream);
    }
    m_active[stream] = true;
    // The stream byte goes in first, so it counts towards m_maxBlock as in an unsplit block.
    m_partial[stream].assign(1, static_cast<uint8_t>(stream));
  } else if (!m_active[stream]) {
    return drop(stream);
  }
  Block& partial = m_partial[stream];
  if (partial.size() + (length - 2) > m_maxBlock) {
    return drop(stream);
  }
  partial.insert(partial.end(), data + 2, data + length);
  if (!last) {
    return Result::Incomplete;
  }
  *block = std::move(partial);
  partial.clear();
  m_active[stream] = false;
  return Result::Complete;
}

} // namespace kvsim
