// Blocks on the adapter's control channel (endpoints 0x05 and 0x84): [stream][payload], carried unsplit when
// they fit one packet, otherwise as fragments [stream | 0x40][length | 0x80 first | 0x40 last][payload].
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvsim {

using Block = std::vector<uint8_t>;

// The transfers that carry a block over a pipe of packetSize bytes (at least 3), in the PC's own splitting.
std::vector<std::vector<uint8_t>> SplitControlBlock(const Block& block, size_t packetSize);

// Reassembles the fragments the PC sends on 0x05, one block under way per stream.
class CControlAssembler {
public:
  enum class Result {
    Incomplete, // a fragment was taken; more must follow
    Complete,   // *block holds the block
    Dropped,    // malformed, out of order or too long: the block under way is gone
  };

  explicit CControlAssembler(size_t maxBlock) : m_maxBlock(maxBlock) {}

  Result Push(const uint8_t* data, size_t length, Block* block);
  void Reset();
  uint64_t Dropped() const { return m_dropped; }

private:
  Result drop(uint32_t stream);

  static constexpr uint32_t Streams = 32;
  size_t m_maxBlock;
  Block m_partial[Streams];
  bool m_active[Streams] = {};
  uint64_t m_dropped = 0;
};

} // namespace kvsim
