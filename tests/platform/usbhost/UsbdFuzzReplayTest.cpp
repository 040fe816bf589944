// The USBD fuzz entry driven without libFuzzer: configuration descriptors and a fixed series of their mutations,
// so that every build, the sanitizer builds included, runs the descriptor walks over lying lengths.
#include <gtest/gtest.h>

#include <wintypes.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* Data, size_t Size);

namespace {

std::vector<std::vector<UCHAR>> Seeds()
{
  return {
      // The adapter's shape: one interface, endpoints straight behind it.
      {9, 2, 46, 0, 1,    1, 0,  0x80, 50, 9, 4, 0,    0, 4,  0xFF, 0, 0, 0, 7,    5, 0x81, 3, 8,
       0, 1, 7,  5, 0x82, 2, 64, 0,    0,  7, 5, 0x02, 2, 64, 0,    0, 7, 5, 0x84, 2, 64,   0, 0},
      // Two interfaces with alternate settings and a class-specific descriptor between interface and endpoint.
      {9, 2,    48, 0,  2, 1,  0, 0x80, 50, 9, 4, 0,  0, 1, 2, 2, 1, 0, 5, 0x24, 0,  0x10, 1, 7,
       5, 0x83, 3,  16, 0, 16, 9, 4,    1,  0, 0, 10, 0, 0, 0, 9, 4, 1, 1, 0,    10, 0,    0, 0},
  };
}

class Mutations {
public:
  ULONG Next()
  {
    m_State ^= m_State << 13;
    m_State ^= m_State >> 17;
    m_State ^= m_State << 5;
    return m_State;
  }
  // Length bytes and counts are what a lying device changes; the rest is noise.
  std::vector<UCHAR> Mutate(std::vector<UCHAR> Bytes)
  {
    for (ULONG Edits = 1 + Next() % 3; Edits > 0; Edits--) {
      size_t At = Next() % Bytes.size();
      switch (Next() % 4) {
      case 0:
        Bytes[At] = (UCHAR)Next();
        break;
      case 1:
        Bytes[At] = (UCHAR)(Next() % 3);
        break;
      case 2:
        Bytes.resize(At < 9 ? 9 : At);
        break;
      default:
        Bytes[At] = 0xFF;
        break;
      }
    }
    return Bytes;
  }

private:
  ULONG m_State = 0x9E3779B9;
};

TEST(UsbdFuzzReplay, SeedsAndTheirMutationsStayInsideTheDescriptor)
{
  Mutations Mutator;
  for (const std::vector<UCHAR>& Seed : Seeds()) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(Seed.data(), Seed.size()), 0);
    for (int Round = 0; Round < 3000; Round++) {
      std::vector<UCHAR> Input = Mutator.Mutate(Seed);
      ASSERT_EQ(LLVMFuzzerTestOneInput(Input.data(), Input.size()), 0);
    }
  }
}

} // namespace
