// The fuzz entry driven without libFuzzer: seed inputs and a fixed series of their mutations, so that every
// build (g++ and the sanitizers included) exercises the parsers' bounds on every run.
#include <gtest/gtest.h>

#include <vector>

#include "Dss1TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size);

namespace {

using kvtest::hex;

std::vector<std::vector<UCHAR>> seeds()
{
  // Octet 0 even: a received frame; odd: an application's CAPI message.
  return {
      hex("00 08 01 05 05 04 03 80 90 A3 18 01 8A 6C 06 01 80 34 37 31 31 70 04 81 31 32 33 A1"),
      hex("00 08 02 85 12 07 4C 03 01 80 31 4D 02 80 32 7C 02 88 90"),
      hex("00 08 01 85 62 32 0B FF FF 73 05 27 49 04 0A 00 00 00"),
      hex("00 08 01 85 4D 08 03 02 80 90"),
      hex("01 2A 00 01 00 02 80 07 00 01 00 00 00 02 00 04 81 31 32 33 04 01 80 34 35 02 80 36 02 00 37 00 02 88 90 "
          "02 88 90 02 91 81 00"),
      hex("01 13 00 01 00 02 83 0A 00 01 05 00 00 00 00 00 03 01 80 37 00 00 00"),
      hex("01 0E 00 01 00 02 83 0A 00 01 05 00 00 03 00"),
      hex("01 12 00 01 00 02 80 07 00 01 00 00 00 01 00 FF 10 01 31"),
  };
}

// A small linear congruential generator: the same mutations on every run and every platform.
class Mutator {
public:
  ULONG next()
  {
    m_state = m_state * 1103515245u + 12345u;
    return m_state >> 8;
  }

  std::vector<UCHAR> mutate(std::vector<UCHAR> input)
  {
    ULONG edits = 1 + next() % 4;
    for (ULONG i = 0; i < edits && input.size() > 1; i++) {
      size_t at = 1 + next() % (input.size() - 1);
      switch (next() % 5) {
      case 0:
        input[at] = static_cast<UCHAR>(next());
        break;
      case 1:
        input[at] ^= static_cast<UCHAR>(1u << (next() % 8));
        break;
      case 2:
        input.resize(at);
        break;
      case 3:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<UCHAR>(next()));
        break;
      default:
        input[at] = (next() & 1) ? 0xFF : 0x00;
        break;
      }
    }
    return input;
  }

private:
  ULONG m_state = 0x4B564453;
};

TEST(Dss1FuzzReplay, SeedsAndTheirMutationsStayInBounds)
{
  Mutator mutator;
  for (const std::vector<UCHAR>& seed : seeds()) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
    for (int i = 0; i < 4000; i++) {
      std::vector<UCHAR> input = mutator.mutate(seed);
      ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    }
  }
}

} // namespace
