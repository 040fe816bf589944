// Replays the fuzz entry on seeds and a fixed series of their mutations, so that every build runs it.
#include "line/LineSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The definition lives in the fuzz entry's own source, so this test must be linked with it; C
// linkage on both sides makes the names meet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A script for the entry: each frame behind its length, with 0x80 added to the length for line B.
class CScript {
public:
  // A frame must hold 1 to 127 octets: the entry takes length 0 as a command, and 128 would run
  // into the line bit.
  CScript& A(std::vector<uint8_t> frame) { return Frame(0x00, frame); }
  CScript& B(std::vector<uint8_t> frame) { return Frame(0x80, frame); }
  CScript& Tick()
  {
    // Length 0 without the line bit makes the entry step its clock by 16 s and run the exchange's
    // timers.
    m_Octets.push_back(0x00);
    return *this;
  }
  CScript& Data()
  {
    // Length 0 with the line bit sends two B-channel octets from line A; the octet's position in
    // the script decides whether they go to channel 1 or 2.
    m_Octets.push_back(0x80);
    return *this;
  }
  std::vector<uint8_t> Octets() const { return m_Octets; }

private:
  CScript& Frame(uint8_t line, const std::vector<uint8_t>& frame)
  {
    // A 4-octet frame becomes 0x04 for line A and 0x84 for line B.
    m_Octets.push_back(static_cast<uint8_t>(line | frame.size()));
    m_Octets.insert(m_Octets.end(), frame.begin(), frame.end());
    return *this;
  }
  std::vector<uint8_t> m_Octets;
};

// Two messages as a line socket carries them.
std::vector<uint8_t> LineStream()
{
  std::vector<uint8_t> stream = kvline::EncodeLineFrame(kvline::MakeAttach("pc1", {"1001"}));
  const uint8_t frame[] = {0x08, 0x01, 0x01, 0x05, 0x04, 0x02, 0x88, 0x90};
  std::vector<uint8_t> second = kvline::EncodeLineFrame(kvline::MakeDFrame(frame, sizeof(frame)));
  stream.insert(stream.end(), second.begin(), second.end());
  return stream;
}

std::vector<std::vector<uint8_t>> Seeds()
{
  // These 16 octets call 2002, the number the entry attaches line B with, so the exchange has a
  // line to offer the call to.
  const std::vector<uint8_t> setupEnBloc = {0x08, 0x01, 0x01, 0x05, 0xA1, 0x04, 0x02, 0x88,
                                            0x90, 0x70, 0x05, 0x81, '2',  '0',  '0',  '2'};
  // A script starts with a length octet, so the codec check sees 0x10 first and not 0x08. The
  // fourth seed is a bare frame for that check, and the last one feeds the stream reader.
  return {
      CScript()
          .A(setupEnBloc)
          .B({0x08, 0x01, 0x81, 0x01})
          .B({0x08, 0x01, 0x81, 0x07})
          .Data()
          .A({0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x81, 0x90})
          .B({0x08, 0x01, 0x81, 0x5A})
          .Tick()
          .Octets(),
      CScript()
          .A({0x08, 0x01, 0x02, 0x05, 0x04, 0x02, 0x88, 0x90})
          .A({0x08, 0x01, 0x02, 0x7B, 0x70, 0x02, 0x81, '2'})
          .A({0x08, 0x01, 0x02, 0x7B, 0x70, 0x04, 0x81, '0', '0', '2'})
          .B({0x08, 0x01, 0x81, 0x02})
          .Tick()
          .Tick()
          .Octets(),
      CScript()
          .A({0x08, 0x01, 0x33, 0x75})
          .A({0x08, 0x01, 0x34, 0x4D})
          .A({0x08, 0x01, 0x01, 0x05, 0x04, 0x09, 0x88})
          .Octets(),
      {0x08, 0x01, 0x81, 0x05, 0x95, 0x04, 0x01, 0x80, 0x9D, 0xA1, 0x28, 0x00},
      LineStream(),
  };
}

TEST(Q931FuzzReplay, SeedsAndTheirMutationsKeepTheInvariants)
{
  // A fixed start value repeats the same inputs in each run. It must not be 0, because shifts and
  // XORs would then yield 0 forever.
  uint32_t state = 0x12345678;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (const std::vector<uint8_t>& seed : Seeds()) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int round = 0; round < 400; round++) {
      std::vector<uint8_t> input = seed;
      int edits = 1 + static_cast<int>(next() % 4);
      // Cutting at position 0 leaves nothing to edit, and the next draw would divide by a size of
      // 0.
      for (int e = 0; e < edits && !input.empty(); e++) {
        size_t at = next() % input.size();
        switch (next() % 4) {
        case 0:
          input[at] ^= static_cast<uint8_t>(1u << (next() % 8));
          break;
        case 1:
          input[at] = static_cast<uint8_t>(next());
          break;
        case 2:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(next()));
          break;
        case 3:
          input.resize(at);
          break;
        }
      }
      // There is nothing to expect here: the entry aborts on a broken rule, which ends the whole
      // test program.
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
}

} // namespace
