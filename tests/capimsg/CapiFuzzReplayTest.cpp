// The fuzz entry driven without libFuzzer: seed messages and a fixed series of their mutations, so that every
// build, the sanitizer builds included, exercises the reader's and the tracer's bounds on every run.
#include <gtest/gtest.h>

#include <vector>

#include "CMessageCracker.h"
#include "MessageBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size);

namespace {

using kvtest::MessageBuilder;

std::vector<std::vector<UCHAR>> seeds()
{
  std::vector<UCHAR> longStruct(300, '9');
  return {
      kvtest::connectIndWithEveryParameter(1, 1),
      MessageBuilder(1, CapiConnectReq, 2)
          .u32(1)
          .u16(1)
          .structure(longStruct)
          .text({0x01, 0x80}, "4711")
          .empty()
          .empty()
          .structure({2, 0, 1, 0, 0, 0, 8, 0x80, 0x25, 8, 0, 0, 0, 1, 0, 0, 0})
          .empty()
          .empty()
          .empty()
          .bytes({4, 0, 0, 0, 0})
          .build(),
      MessageBuilder(1, CapiConnectResp, 3)
          .u32(0x101)
          .u16(0)
          .structure({2, 0, 1, 0, 0, 0, 8, 0x80, 0x25, 8, 0, 0, 0, 1, 0, 0, 0})
          .text({0x01, 0x80}, "55")
          .text({0x80}, "6")
          .empty()
          .empty()
          .build(),
      MessageBuilder(1, CapiListenReq, 4)
          .u32(1)
          .u32(0x3FF)
          .u32(0x1FFF03FF)
          .u32(0)
          .text({0x01, 0x80}, "1")
          .empty()
          .build(),
      MessageBuilder(1, CapiInfoReq, 5).u32(0x101).text({0x81}, "12").bytes({4, 0, 0, 0, 0}).build(),
      MessageBuilder(1, CapiFacilityReq, 6).u32(0x101).u16(1).structure({3, 0, 40, 0, 50, 0, 3, '1', '2', '3'}).build(),
      MessageBuilder(1, CapiFacilityInd, 7).u32(0x101).u16(1).text({}, "1234").build(),
      MessageBuilder(1, CapiFacilityConf, 8).u32(0x101).u16(0).u16(3).structure({0, 0, 6, 0, 0, 0xFF, 0, 0, 0}).build(),
      MessageBuilder(1, CapiFacilityInd, 9).u32(0x101).u16(3).structure({4, 0, 2, 0x34, 0x12}).build(),
      MessageBuilder(1, CapiConnectB3Ind, 10)
          .u32(0x10101)
          .structure({0x00, 0x01, 0x02, 0x32, 0x12, 0x34, 0x5F, 2, 0xAA, 0xBB, 'u', 'd', '!'})
          .build(),
      MessageBuilder(1, CapiDisconnectB3Ind, 11).u32(0x10101).u16(0).structure({0, 0, 0, 0x13, 0x07}).build(),
      MessageBuilder(1, CapiInfoInd, 12).u32(0x101).u16(0x0018).structure({0x89}).build(),
      MessageBuilder(1, CapiDataB3Req, 13).u32(0x10101).u64(0).u16(10).u16(1).u16(0).build(),
  };
}

// xorshift32: the same mutations on every run and every platform.
class Mutations {
public:
  ULONG next()
  {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

  // A few bytes changed, a cut, or a length byte made to escape; the total length is left as it is, so the
  // entry's clamp to the buffer is exercised too.
  std::vector<UCHAR> mutate(std::vector<UCHAR> message)
  {
    for (ULONG edits = 1 + next() % 3; edits > 0 && message.size() > CAPI_MESSAGE_HEADER_SIZE; edits--) {
      size_t at = 2 + next() % (message.size() - 2);
      ULONG kind = next() % 4;
      if (kind == 0) {
        message[at] = (UCHAR)next();
      } else if (kind == 1) {
        message[at] = 0xFF;
      } else if (kind == 2) {
        message.resize(at < CAPI_MESSAGE_HEADER_SIZE ? CAPI_MESSAGE_HEADER_SIZE : at);
      } else {
        message[at] = (UCHAR)(message[at] + 1 + next() % 8);
      }
    }
    return message;
  }

private:
  ULONG m_state = 0x2545F491;
};

TEST(CapiMessageFuzzReplay, SeedsAndTheirMutationsStayInsideTheMessage)
{
  Mutations mutations;
  for (const std::vector<UCHAR>& seed : seeds()) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
    for (int round = 0; round < 2000; round++) {
      std::vector<UCHAR> input = mutations.mutate(seed);
      ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    }
  }
}

} // namespace
