// The decoder's fuzz entry without libFuzzer: seeds and a fixed series of their mutations, in every build.
#include <gtest/gtest.h>

#include <vector>

#include "HdlcCodec.h"

// Feeds the fuzz entry six seeds and 2000 edited copies of each. seedLine builds a line by running
// CHdlcCodec behind three control bytes; the test passes each seed unchanged first, then edits
// fresh copies with numbers from next(). The entry reports a broken bound through abort(), so a
// failure ends the whole process, not just one assertion.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// HdlcFuzzGlobals.cpp defines the same three symbols, so only one of the two files can be linked
// into a binary.
ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;

namespace {

// A line with good frames, idle flags and an abort, behind the three control bytes of the entry.
std::vector<uint8_t> seedLine(uint8_t maxFrame, uint8_t rxSize, uint8_t chunk)
{
  // The entry reduces the first three bytes: 40, 0, 3 become a maximum frame of 41, no read buffer
  // and chunks of 4.
  std::vector<uint8_t> seed{maxFrame, rxSize, chunk, 0x7E, 0x7E};
  struct Collect {
    std::vector<uint8_t>* line;
    UCHAR buffer[64];
    static VOID event(PVOID self, ULONG code, PVOID buffer, ULONG_PTR length)
    {
      Collect* c = static_cast<Collect*>(self);
      if (code == HdlcTxNeedBuffer) {
        *static_cast<PUCHAR*>(buffer) = c->buffer;
        *reinterpret_cast<PULONG>(length) = sizeof(c->buffer);
      } else if (code == HdlcTxBufferReady) {
        c->line->insert(c->line->end(), static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      }
    }
  } collect{&seed, {}};
  CHdlcCodec encoder;
  encoder.init(&Collect::event, &collect, 4096);
  std::vector<uint8_t> payload;
  for (int frame = 1; frame <= 4; frame++) {
    // Lengths run 17, 34, 51, 68 with fills 0x3F, 0x7E, 0xBD, 0xFC. The second fill equals the
    // flag byte, so its payload needs bit stuffing.
    payload.assign(static_cast<size_t>(frame * 17), static_cast<uint8_t>(0x3F * frame));
    encoder.encode(payload.data(), static_cast<ULONG>(payload.size()));
  }
  encoder.flush();
  // Sixteen one bits in a row are an HDLC abort; the closing flag lets the decoder find its place
  // again.
  seed.insert(seed.end(), {0xFF, 0xFF, 0x7E});
  return seed;
}

// xorshift32: the same mutations on every run and every platform.
uint32_t next(uint32_t& state)
{
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

TEST(HdlcFuzzReplayTest, SeedsAndMutationsKeepEveryBound)
{
  const std::vector<std::vector<uint8_t>> seeds = {
      seedLine(64, 79, 16), seedLine(17, 17, 1), seedLine(5, 3, 7), seedLine(40, 0, 3), {0, 0, 0}, {1, 2, 3, 0x7E},
  };
  // The state must not be zero: xorshift would then return zero forever.
  uint32_t state = 0x1234567;
  for (const std::vector<uint8_t>& seed : seeds) {
    ASSERT_EQ(0, LLVMFuzzerTestOneInput(seed.data(), seed.size()));
    for (int round = 0; round < 2000; round++) {
      std::vector<uint8_t> input = seed;
      int edits = 1 + next(state) % 4;
      // Erasing can empty a three-byte seed within four edits, and the modulo below would then
      // divide by zero.
      for (int e = 0; e < edits && !input.empty(); e++) {
        size_t at = next(state) % input.size();
        switch (next(state) % 3) {
        case 0:
          input[at] ^= static_cast<uint8_t>(1u << (next(state) % 8));
          break;
        case 1:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(next(state)));
          break;
        default:
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
      }
      ASSERT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
    }
  }
}

} // namespace
