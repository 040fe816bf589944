/*
 * Runs the HDLC codec in memory: payloads go through encode, the finished buffers collect as one
 * line of octets, and that line or a hand-built one goes through decode, which reports what it
 * found as events. Owner stands on the other side of the codec's callback, so each test sets the
 * buffer supply through it and then reads the line, the events and the counters. Two independent
 * models check the codec: frameBits builds the expected line bit by bit, and ReferenceDecoder
 * receives bit by bit. The trace mask is global state, which the fixture sets before each test and
 * clears after it.
 */
#include "HdlcCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TraceCapture.h"

// Storage for the trace masks. The tests change only commonMask, which decides whether the codec's
// masked error traces reach the captured lines.
ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;

namespace {

using Bytes = std::vector<UCHAR>;

// One receive event with its own copy of the octets; data stays empty for HdlcRxAbort.
struct Event {
  ULONG code;
  Bytes data;
};

// The codec's owner as a B-channel instance would be: it hands out buffers and records what comes back.
class Owner {
public:
  // An rxBufferSize of 0 means a receive buffer of exactly maxFrame octets. The codec gets this
  // object's address as user data, so an Owner must stay where it was built.
  explicit Owner(ULONG maxFrame = 2048, ULONG txBufferSize = 4096, ULONG rxBufferSize = 0)
      : m_txBufferSize(txBufferSize), m_rxBufferSize(rxBufferSize ? rxBufferSize : maxFrame)
  {
    codec.init(&Owner::callback, this, maxFrame);
  }

  static VOID callback(PVOID userData, ULONG event, PVOID buffer, ULONG_PTR length)
  {
    static_cast<Owner*>(userData)->onEvent(event, buffer, length);
  }

  // The meaning of length depends on the event: for the two buffer requests it is the address of a
  // ULONG to fill with the buffer's size, for the others it is an octet count.
  void onEvent(ULONG event, PVOID buffer, ULONG_PTR length)
  {
    switch (event) {
    case HdlcTxNeedBuffer:
      txRequests++;
      // A NULL buffer is the refusal. The request has been counted already, so txRequests includes
      // refused ones.
      if (txBuffersLeft == 0) {
        *static_cast<PUCHAR*>(buffer) = NULL;
        return;
      }
      txBuffersLeft--;
      // Growing the outer vector moves the inner ones but not their heap storage, so addresses
      // handed out earlier stay valid. Buffers are kept until the Owner goes away.
      m_txBuffers.emplace_back(m_txBufferSize);
      *static_cast<PUCHAR*>(buffer) = m_txBuffers.back().data();
      *reinterpret_cast<PULONG>(length) = m_txBufferSize;
      return;
    case HdlcTxBufferReady:
      txReady.push_back(static_cast<ULONG>(length));
      // Buffers are appended in the order they are handed over, so line is the continuous octet
      // stream even when a frame spans several buffers.
      line.insert(line.end(), static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      return;
    case HdlcRxNeedBuffer:
      rxRequests++;
      if (!rxBuffersAvailable) {
        *static_cast<PUCHAR*>(buffer) = NULL;
        return;
      }
      // Guard bytes behind the buffer show any write past the size the owner gave.
      m_rxBuffers.emplace_back(m_rxBufferSize + Guard, GuardByte);
      *static_cast<PUCHAR*>(buffer) = m_rxBuffers.back().data();
      *reinterpret_cast<PULONG>(length) = m_rxBufferSize;
      return;
    default:
      Event e{event, {}};
      // An abort carries no data to copy, so buffer and length are left alone for it.
      if (event != HdlcRxAbort) {
        e.data.assign(static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      }
      events.push_back(e);
      return;
    }
  }

  std::vector<Bytes> frames() const
  {
    std::vector<Bytes> good;
    for (const Event& e : events) {
      if (e.code == HdlcRxFrame) {
        good.push_back(e.data);
      }
    }
    return good;
  }

  std::vector<ULONG> eventCodes() const
  {
    std::vector<ULONG> codes;
    for (const Event& e : events) {
      codes.push_back(e.code);
    }
    return codes;
  }

  // Looks behind the size the codec was told, in each receive buffer handed out so far. A stray
  // write of the guard value itself would go unnoticed.
  bool guardsIntact() const
  {
    for (const Bytes& b : m_rxBuffers) {
      for (size_t i = m_rxBufferSize; i < b.size(); i++) {
        if (b[i] != GuardByte) {
          return false;
        }
      }
    }
    return true;
  }

  // Returns the whole line since it was last cleared, not just this frame. The flush hands over
  // complete octets only; up to seven bits stay pending in the codec and lead the next frame.
  Bytes encodeFrame(const Bytes& payload)
  {
    EXPECT_EQ(STATUS_SUCCESS, codec.encode(payload.data(), static_cast<ULONG>(payload.size())));
    codec.flush();
    return line;
  }

  static constexpr size_t Guard = 16;
  static constexpr UCHAR GuardByte = 0xA5;

  CHdlcCodec codec;
  Bytes line;
  std::vector<ULONG> txReady;
  std::vector<Event> events;
  ULONG txRequests = 0;
  // High enough that a test which does not set it never runs out of transmit buffers.
  ULONG txBuffersLeft = 1u << 30;
  ULONG rxRequests = 0;
  bool rxBuffersAvailable = true;

private:
  ULONG m_txBufferSize;
  ULONG m_rxBufferSize;
  std::vector<Bytes> m_txBuffers;
  std::vector<Bytes> m_rxBuffers;
};

// Line bits, first bit on the line first, and back.
std::vector<int> toBits(const Bytes& bytes)
{
  // The least significant bit comes first, so 0x01 becomes 1 0 0 0 0 0 0 0.
  std::vector<int> bits;
  for (UCHAR b : bytes) {
    for (int i = 0; i < 8; i++) {
      bits.push_back((b >> i) & 1);
    }
  }
  return bits;
}

Bytes fromBits(const std::vector<int>& bits)
{
  // Rounds up to whole octets and leaves the unused high bits zero: 50 bits give 7 octets, the
  // last with two line bits and six zeros.
  Bytes bytes((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits[i]) {
      bytes[i / 8] |= static_cast<UCHAR>(1u << (i % 8));
    }
  }
  return bytes;
}

std::vector<int> flagBits()
{
  return {0, 1, 1, 1, 1, 1, 1, 0};
}

// A frame body (data and FCS, not yet stuffed) with flags around, as a far end would send it.
std::vector<int> frameBits(const Bytes& payload, bool goodFcs = true)
{
  Bytes body = payload;
  USHORT fcs = static_cast<USHORT>(~HdlcFcs16(HdlcFcsInitial, payload.data(), static_cast<ULONG>(payload.size())));
  if (!goodFcs) {
    // Flipping one FCS bit before stuffing keeps the frame well formed on the line, so only the
    // FCS check can reject it.
    fcs ^= 0x0100;
  }
  // The complemented FCS follows the data low octet first and is stuffed like the data. The flags
  // are added outside the stuffing loop, because their six ones must stay unbroken.
  body.push_back(static_cast<UCHAR>(fcs));
  body.push_back(static_cast<UCHAR>(fcs >> 8));
  std::vector<int> bits = flagBits();
  int ones = 0;
  for (int bit : toBits(body)) {
    bits.push_back(bit);
    ones = bit ? ones + 1 : 0;
    if (ones == 5) {
      bits.push_back(0);
      // The inserted zero ends the run, so ten ones in a row get two zeros, one after the fifth
      // and one after the tenth.
      ones = 0;
    }
  }
  for (int bit : flagBits()) {
    bits.push_back(bit);
  }
  return bits;
}

void append(std::vector<int>& to, const std::vector<int>& bits)
{
  to.insert(to.end(), bits.begin(), bits.end());
}

// The callers seed the generator with constants, so a failing round comes back with the same data
// on the next run.
Bytes randomBytes(std::mt19937& rng, size_t length)
{
  Bytes b(length);
  for (UCHAR& x : b) {
    x = static_cast<UCHAR>(rng());
  }
  return b;
}

class HdlcCodecTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Turns the error traces on, since several tests look for their text, and drops lines left by
    // an earlier test.
    commonMask = DBG_ERROR;
    kvtest::clearTraceLines();
  }
  void TearDown() override { commonMask = 0; }
};

TEST_F(HdlcCodecTest, FcsMatchesTheStandardCheckValueAndResidue)
{
  const char* check = "123456789";
  USHORT fcs = HdlcFcs16(HdlcFcsInitial, reinterpret_cast<const UCHAR*>(check), 9);
  EXPECT_EQ(0x906E, static_cast<USHORT>(~fcs));

  Bytes withFcs(check, check + 9);
  withFcs.push_back(static_cast<UCHAR>(~fcs));
  withFcs.push_back(static_cast<UCHAR>(static_cast<USHORT>(~fcs) >> 8));
  // Running the FCS over the data and its own complemented FCS ends in a fixed residue, which lets
  // a receiver check a frame without splitting off the last two octets first.
  EXPECT_EQ(HdlcFcsGood, HdlcFcs16(HdlcFcsInitial, withFcs.data(), static_cast<ULONG>(withFcs.size())));
}

TEST_F(HdlcCodecTest, BitReversalMirrorsEveryByte)
{
  EXPECT_EQ(0x80, HdlcReverseBits(0x01));
  EXPECT_EQ(0xAA, HdlcReverseBits(0x55)); // the transparent idle pattern as it travels over USB
  EXPECT_EQ(0x7E, HdlcReverseBits(0x7E));
  EXPECT_EQ(0x1E, HdlcReverseBits(0x78));
  Bytes all(256), reversed(256), back(256);
  for (int i = 0; i < 256; i++) {
    all[i] = static_cast<UCHAR>(i);
  }
  HdlcReverseBuffer(reversed.data(), all.data(), 256);
  HdlcReverseBuffer(back.data(), reversed.data(), 256);
  EXPECT_EQ(all, back);
  for (int i = 0; i < 256; i++) {
    for (int bit = 0; bit < 8; bit++) {
      EXPECT_EQ((i >> bit) & 1, (reversed[i] >> (7 - bit)) & 1) << i;
    }
  }
}

TEST_F(HdlcCodecTest, SingleByteFFIsFlagStuffedDataFcsAndTwoFlags)
{
  Owner owner;
  Bytes line = owner.encodeFrame({0xFF});
  // 0x7E | 11111 0 111 | FCS 0x00 0xFF with a zero after each fifth one | 0x7E 0x7E: 50 bits, 2 still pending.
  EXPECT_EQ((Bytes{0x7E, 0xDF, 0x01, 0xBE, 0xFB, 0xF9}), line);
  EXPECT_EQ(2u, owner.codec.txPendingBits());

  // The pending bits lead the next buffer, so back to back frames keep the line bit-exact.
  Bytes second = owner.encodeFrame({0xFF});
  std::vector<int> expected = frameBits({0xFF});
  append(expected, flagBits());
  std::vector<int> both = expected;
  append(both, expected);
  // Two such frames make 100 bits, so the comparison is cut to the 96 that fill 12 octets; the
  // last four are still pending in the codec.
  Bytes expectedBytes = fromBits(std::vector<int>(both.begin(), both.begin() + (both.size() / 8) * 8));
  EXPECT_EQ(expectedBytes, second);
}

TEST_F(HdlcCodecTest, StuffingAtEveryBitPosition)
{
  // A run of ones starting at each bit position of a 4-byte payload, of every length that needs stuffing.
  for (int start = 0; start < 32; start++) {
    // Five ones is the shortest run that needs a stuffed zero, and a run of twelve needs two. The
    // second condition keeps the run inside the 32 payload bits.
    for (int run = 5; run <= 12 && start + run <= 32; run++) {
      std::vector<int> bits(32, 0);
      for (int i = start; i < start + run; i++) {
        bits[i] = 1;
      }
      Bytes payload = fromBits(bits);
      Owner owner;
      Bytes line = owner.encodeFrame(payload);
      // The encoder's line must equal the standard's bit stream exactly.
      std::vector<int> expected = frameBits(payload);
      // frameBits ends with one flag while the codec closes a frame with two, so the second is
      // added here.
      append(expected, flagBits());
      std::vector<int> got = toBits(line);
      // The line may be up to seven pending bits shorter than expected. This check also keeps
      // std::equal from running past the end of expected.
      ASSERT_LE(got.size(), expected.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "start " << start << " run " << run;

      // The frame decodes although its last bits may be pending: they belong to the second closing
      // flag, and the first one already ends the frame.
      owner.codec.decode(line.data(), static_cast<ULONG>(line.size()));
      EXPECT_EQ(std::vector<Bytes>{payload}, owner.frames()) << "start " << start << " run " << run;
    }
  }
}

TEST_F(HdlcCodecTest, RoundTripOverPayloadTable)
{
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    Bytes payload;
  };
  Bytes ramp(256);
  for (int i = 0; i < 256; i++) {
    ramp[i] = static_cast<UCHAR>(i);
  }
  const Case cases[] = {
      {"one zero", {0x00}},
      {"one FF", {0xFF}},
      {"one flag", {0x7E}},
      {"abort pattern", {0x7F, 0xFE}},
      {"all ones", Bytes(300, 0xFF)},
      {"all flags", Bytes(100, 0x7E)},
      {"ramp", ramp},
      {"random", randomBytes(rng, 1000)},
      {"max frame", randomBytes(rng, 2048)},
  };
  for (const Case& c : cases) {
    Owner owner(2048);
    Bytes line = owner.encodeFrame(c.payload);
    // The all-ones payload strains this bound most for its length: its 2400 data bits take 480
    // stuffed zeros.
    EXPECT_LE(line.size(), CHdlcCodec::maxEncodedLength(static_cast<ULONG>(c.payload.size()))) << c.name;
    owner.codec.decode(line.data(), static_cast<ULONG>(line.size()));
    EXPECT_EQ(std::vector<Bytes>{c.payload}, owner.frames()) << c.name;
    EXPECT_EQ(0u, owner.codec.rxErrorCount()) << c.name;
    EXPECT_TRUE(owner.guardsIntact()) << c.name;
  }
}

TEST_F(HdlcCodecTest, FrameSplitAtEveryByteBoundaryDecodesTheSame)
{
  std::mt19937 rng(11);
  Owner sender;
  std::vector<Bytes> sent;
  for (int i = 0; i < 3; i++) {
    sent.push_back(randomBytes(rng, 40 + i));
    sender.encodeFrame(sent.back());
  }
  const Bytes& line = sender.line;
  // Both ends are included, so the decoder also gets an empty input, once before the line and once
  // after it.
  for (size_t split = 0; split <= line.size(); split++) {
    Owner receiver;
    receiver.codec.decode(line.data(), static_cast<ULONG>(split));
    receiver.codec.decode(line.data() + split, static_cast<ULONG>(line.size() - split));
    ASSERT_EQ(sent, receiver.frames()) << "split at " << split;
  }
}

TEST_F(HdlcCodecTest, FramesAtEveryBitOffsetOfTheLine)
{
  // The far end's frames need not start on the adapter's octet boundaries.
  std::mt19937 rng(3);
  Owner sender;
  std::vector<Bytes> sent{randomBytes(rng, 30), randomBytes(rng, 1), Bytes(12, 0xFF)};
  for (const Bytes& payload : sent) {
    sender.encodeFrame(payload);
  }
  std::vector<int> bits = toBits(sender.line);
  // Offsets 0 to 7 cover each alignment of a flag to the octets. The zeros that fromBits pads with
  // come after the closing flags and form no frame.
  for (int offset = 0; offset < 8; offset++) {
    std::vector<int> shifted(offset, 1); // idle ones before the first flag
    append(shifted, bits);
    Bytes line = fromBits(shifted);
    Owner receiver;
    receiver.codec.decode(line.data(), static_cast<ULONG>(line.size()));
    EXPECT_EQ(sent, receiver.frames()) << "offset " << offset;
  }
}

TEST_F(HdlcCodecTest, RandomPayloadsThroughRandomBuffersAndChunks)
{
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; round++) {
    // Small transmit buffers force hand-overs inside frames; pending bits cross buffer and frame borders.
    Owner sender(1024, 1 + rng() % 64);
    std::vector<Bytes> sent;
    int count = 1 + rng() % 8;
    for (int i = 0; i < count; i++) {
      sent.push_back(randomBytes(rng, 1 + rng() % 1024));
      ASSERT_EQ(STATUS_SUCCESS, sender.codec.encode(sent.back().data(), static_cast<ULONG>(sent.back().size())));
      // Without a flush the next frame goes on in the same transmit buffer; with one it starts in
      // a new buffer, led by any pending bits.
      if (rng() % 2) {
        sender.codec.flush();
      }
    }
    sender.codec.flush();
    Owner receiver(1024);
    size_t pos = 0;
    while (pos < sender.line.size()) {
      size_t chunk = std::min<size_t>(1 + rng() % 100, sender.line.size() - pos);
      receiver.codec.decode(sender.line.data() + pos, static_cast<ULONG>(chunk));
      pos += chunk;
    }
    ASSERT_EQ(sent, receiver.frames()) << "round " << round;
    EXPECT_TRUE(receiver.guardsIntact());
  }
}

TEST_F(HdlcCodecTest, TransmitBufferHandOver)
{
  Owner owner(2048, 4);
  Bytes payload(10, 0x00);
  ASSERT_EQ(STATUS_SUCCESS, owner.codec.encode(payload.data(), 10));
  // 8 + 80 + 16 + 16 bits = 15 bytes: three full buffers of 4, then a flush hands over the last 3.
  EXPECT_EQ((std::vector<ULONG>{4, 4, 4}), owner.txReady);
  owner.codec.flush();
  EXPECT_EQ((std::vector<ULONG>{4, 4, 4, 3}), owner.txReady);
  EXPECT_EQ(0u, owner.codec.txPendingBits());
  // A second flush has nothing to hand over.
  owner.codec.flush();
  EXPECT_EQ(4u, owner.txReady.size());
}

TEST_F(HdlcCodecTest, TransmitWithoutBufferFails)
{
  Owner owner;
  owner.txBuffersLeft = 0;
  Bytes payload{1, 2, 3};
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, owner.codec.encode(payload.data(), 3));
  EXPECT_TRUE(owner.line.empty());
  EXPECT_THAT(kvtest::traceTexts(), ::testing::Contains("! HDLC tx overflow, no buffer"));

  // A buffer that runs out inside the frame loses the rest and says so; the next frame starts clean.
  Owner partial(2048, 8);
  // The frame needs at least 45 octets with flags and FCS, so the single buffer of 8 is filled and
  // handed over before the next request is refused.
  partial.txBuffersLeft = 1;
  Bytes big(40, 0x55);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, partial.codec.encode(big.data(), 40));
  EXPECT_EQ((std::vector<ULONG>{8}), partial.txReady);
  partial.txBuffersLeft = 10;
  // Drops the cut-off frame, so that the receiver below sees only what is sent after the failure.
  partial.line.clear();
  Bytes small{0x42};
  partial.encodeFrame(small);
  Owner receiver;
  receiver.codec.decode(partial.line.data(), static_cast<ULONG>(partial.line.size()));
  EXPECT_EQ(std::vector<Bytes>{small}, receiver.frames());
}

TEST_F(HdlcCodecTest, TransmitResetDropsHalfBuiltByte)
{
  Owner owner;
  owner.encodeFrame({0xFF});
  ASSERT_EQ(2u, owner.codec.txPendingBits());
  // Without the reset the last two bits of the old closing flag, 1 and 0, would come first and
  // make the first octet 0xF9 instead of 0x7E.
  owner.codec.txReset();
  EXPECT_EQ(0u, owner.codec.txPendingBits());
  owner.line.clear();
  Bytes line = owner.encodeFrame({0x11});
  EXPECT_EQ(0x7E, line.at(0)); // the frame starts on a byte boundary again
}

// Each receive error class with the event the owner sees, and that the next good frame still comes through.
TEST_F(HdlcCodecTest, ReceiveErrorClasses)
{
  const Bytes good{0xA1, 0xB2, 0xC3};
  struct Case {
    const char* name;
    std::vector<int> bits;
    std::vector<ULONG> events; // before the good frame
    // The expected rxErrorCount, which does not follow the events: two octets between flags count
    // without an event, and a frame that is too long gives an event without counting.
    ULONG errors;
    const char* trace;
  };
  std::vector<Case> cases;

  {
    std::vector<int> b = flagBits(); // two bytes between flags: an error without an event
    append(b, toBits({0x12, 0x34}));
    append(b, flagBits());
    cases.push_back({"two bytes", b, {}, 1, nullptr});
  }
  // The position is 7 for an aligned frame, because the closing flag's first zero and six ones are
  // taken as data before its last zero shows it to be a flag.
  cases.push_back({"FCS error", frameBits({1, 2, 3, 4}, false), {HdlcRxBadFrame}, 1, "! rx hdlc error:(outbitpos=7)"});
  {
    std::vector<int> b = frameBits({1, 2, 3, 4});
    // The extra bit and the flag's first seven complete another octet, so the position is back at
    // 0 when the flag is recognised.
    b.insert(b.end() - 8, 0); // one bit too many before the closing flag
    cases.push_back({"not byte aligned", b, {HdlcRxBadFrame}, 1, "! rx hdlc error:(outbitpos=0)"});
  }
  {
    std::vector<int> b = flagBits();
    append(b, toBits({0x10, 0x20}));
    // Seven ones are the shortest abort; six followed by a zero would be a flag. The two octets
    // received before them are the length in the trace.
    append(b, std::vector<int>(7, 1));
    append(b, toBits({0x00, 0x33})); // ignored while hunting
    append(b, flagBits());
    cases.push_back({"abort", b, {HdlcRxAbort}, 1, "! rx hdlc error: frame abort (len 2)"});
  }
  {
    std::vector<int> b = flagBits();
    append(b, toBits({0x10}));
    // The same abort with only one octet received is passed over: no event and no error.
    append(b, std::vector<int>(9, 1));
    append(b, flagBits());
    cases.push_back({"abort after one byte", b, {}, 0, nullptr});
  }
  // With a maximum of 8 the decoder holds 10 octets including the FCS; this frame has 11, so the
  // last one is too many.
  cases.push_back({"too long", frameBits(Bytes(9, 0x0F)), {HdlcRxTooLong}, 0, "! hdlc: frame too long 10"});
  {
    std::vector<int> b = flagBits();
    append(b, flagBits());
    append(b, flagBits());
    cases.push_back({"idle flags", b, {}, 0, nullptr});
  }

  for (const Case& c : cases) {
    kvtest::clearTraceLines();
    Owner owner(8);
    std::vector<int> bits = flagBits();
    append(bits, c.bits);
    // A good frame follows each case, which shows that the decoder has found its way back to a
    // flag and carried nothing over.
    append(bits, frameBits(good));
    Bytes line = fromBits(bits);
    owner.codec.decode(line.data(), static_cast<ULONG>(line.size()));

    std::vector<ULONG> expected = c.events;
    expected.push_back(HdlcRxFrame);
    EXPECT_EQ(expected, owner.eventCodes()) << c.name;
    EXPECT_EQ(std::vector<Bytes>{good}, owner.frames()) << c.name;
    EXPECT_EQ(c.errors, owner.codec.rxErrorCount()) << c.name;
    EXPECT_TRUE(owner.guardsIntact()) << c.name;
    if (c.trace != nullptr) {
      EXPECT_THAT(kvtest::traceTexts(), ::testing::Contains(::testing::StartsWith(c.trace))) << c.name;
    }
  }
}

TEST_F(HdlcCodecTest, ErrorTracesFollowTheMaskExceptFrameTooLong)
{
  commonMask = 0;
  std::vector<int> bits = frameBits({1, 2, 3, 4}, false);
  append(bits, frameBits(Bytes(20, 0)));
  Bytes line = fromBits(bits);
  Owner owner(8);
  owner.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  EXPECT_EQ((std::vector<ULONG>{HdlcRxBadFrame, HdlcRxTooLong}), owner.eventCodes());
  // Comparing the complete list shows both halves: the FCS error leaves no trace under a zero
  // mask, and the too-long trace appears all the same.
  EXPECT_EQ((std::vector<std::string>{"! hdlc: frame too long 10"}), kvtest::traceTexts());
}

TEST_F(HdlcCodecTest, MaximumFrameFitsABufferOfTheMaximumLength)
{
  // The owner's read is exactly the maximum frame length; the FCS never lands in it.
  std::mt19937 rng(5);
  Bytes payload = randomBytes(rng, 64);
  Owner sender;
  Bytes line = sender.encodeFrame(payload);
  Owner receiver(64, 4096, 64);
  receiver.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  EXPECT_EQ(std::vector<Bytes>{payload}, receiver.frames());
  EXPECT_TRUE(receiver.guardsIntact());

  // A buffer shorter than the maximum frame takes what fits and reports the frame as too long.
  Owner shortRead(64, 4096, 16);
  shortRead.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  EXPECT_EQ((std::vector<ULONG>{HdlcRxTooLong}), shortRead.eventCodes());
  EXPECT_EQ(16u, shortRead.events[0].data.size());
  EXPECT_TRUE(shortRead.guardsIntact());
}

TEST_F(HdlcCodecTest, MissingReceiveBufferLosesTheInputAndCounts)
{
  Owner sender;
  Bytes line = sender.encodeFrame({9, 8, 7});
  Owner receiver;
  receiver.rxBuffersAvailable = false;
  receiver.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  receiver.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  // Each decode call without a buffer counts one loss and leaves the decoder hunting, so the next
  // call must begin at a flag to be of use.
  EXPECT_EQ(2u, receiver.codec.rxLostBuffers());
  EXPECT_EQ(2u, receiver.rxRequests); // one request per input, the rest of the input is dropped
  EXPECT_TRUE(receiver.events.empty());
  EXPECT_TRUE(receiver.codec.rxHunting());

  receiver.rxBuffersAvailable = true;
  receiver.codec.decode(line.data(), static_cast<ULONG>(line.size()));
  EXPECT_EQ((std::vector<Bytes>{{9, 8, 7}}), receiver.frames());

  receiver.codec.rxReset(TRUE);
  EXPECT_EQ(0u, receiver.codec.rxLostBuffers());
  // Lost buffers have a counter of their own: the reset reports an error count of 0 although two
  // inputs were lost.
  EXPECT_THAT(kvtest::traceTexts(), ::testing::Contains("! hdlc reset at error count 0"));
}

TEST_F(HdlcCodecTest, EachGoodFrameAsksForAFreshBuffer)
{
  Owner sender;
  sender.encodeFrame({1, 2, 3});
  sender.encodeFrame({4, 5, 6, 7});
  Owner receiver;
  receiver.codec.decode(sender.line.data(), static_cast<ULONG>(sender.line.size()));
  EXPECT_EQ(2u, receiver.frames().size());
  // The flags after the second frame ask for nothing, so two frames take exactly two requests. The
  // last length, 4, is without the FCS.
  EXPECT_EQ(2u, receiver.rxRequests);
  EXPECT_EQ(4u, receiver.codec.rxLastLength());
}

// The receive rules bit by bit, with the last eight bits as the flag detector: an oracle for the byte-wise decoder.
class ReferenceDecoder {
public:
  explicit ReferenceDecoder(ULONG maxFrame) : m_max(maxFrame) {}

  void bit(int b)
  {
    // Updated even while hunting and never cleared, so any flag is seen at any bit offset,
    // including one that shares its first zero with the flag before it.
    m_last8 = static_cast<UCHAR>((m_last8 << 1) | b);
    if (m_last8 == 0x7E) {
      endOfFrame();
      return;
    }
    if (m_hunting) {
      return;
    }
    if (b) {
      // The seventh one in a row is an abort. It is reported only when more than one octet had
      // arrived, and hunting then lasts until the next flag.
      if (++m_ones > 6) {
        if (m_data.size() > 1) {
          events.push_back({HdlcRxAbort, {}});
        }
        m_hunting = true;
        m_data.clear();
        m_pos = 0;
        m_byte = 0;
        return;
      }
      m_byte |= 1u << m_pos;
      m_pos++;
    } else {
      // A zero after exactly five ones is a stuffed one and takes no place in the octet. Any other
      // zero only moves the position on, since the bit in m_byte is already clear.
      if (m_ones != 5) {
        m_pos++;
      }
      m_ones = 0;
    }
    if (m_pos == 8) {
      if (m_data.size() < m_max + 2) {
        m_data.push_back(static_cast<UCHAR>(m_byte));
        m_pos = 0;
        m_byte = 0;
      } else {
        // With a maximum of 24, 26 octets are held and the 27th brings the event, which carries
        // the first 24. The position is left as it is, because the next flag resets it.
        events.push_back({HdlcRxTooLong, Bytes(m_data.begin(), m_data.end() - 2)});
        m_data.clear();
        m_hunting = true;
      }
    }
  }

  std::vector<Event> events;

private:
  void endOfFrame()
  {
    m_ones = 0;
    m_hunting = false;
    if (!m_data.empty()) {
      // A good frame has at least one data octet and two of FCS, and ends at position 7, the seven
      // flag bits taken as data. One or two octets give no event.
      bool good = m_data.size() >= 3 && m_pos == 7 &&
                  HdlcFcs16(HdlcFcsInitial, m_data.data(), static_cast<ULONG>(m_data.size())) == HdlcFcsGood;
      if (good) {
        events.push_back({HdlcRxFrame, Bytes(m_data.begin(), m_data.end() - 2)});
      } else if (m_data.size() >= 3) {
        events.push_back({HdlcRxBadFrame, Bytes(m_data.begin(), m_data.end() - 2)});
      }
    }
    m_data.clear();
    m_pos = 0;
    m_byte = 0;
  }

  ULONG m_max;
  UCHAR m_last8 = 0;
  // Bits before the first flag belong to no frame.
  bool m_hunting = true;
  ULONG m_ones = 0;
  ULONG m_pos = 0;
  ULONG m_byte = 0;
  Bytes m_data;
};

TEST_F(HdlcCodecTest, DecoderAgreesWithBitwiseReferenceOnNoisyLines)
{
  std::mt19937 rng(99);
  for (int round = 0; round < 200; round++) {
    std::vector<int> bits;
    int pieces = 1 + rng() % 12;
    for (int p = 0; p < pieces; p++) {
      switch (rng() % 6) {
      case 0:
        append(bits, flagBits());
        break;
      case 1:
        append(bits, std::vector<int>(rng() % 12, 1)); // marks and aborts
        break;
      case 2:
        for (int i = rng() % 40; i > 0; i--) {
          bits.push_back(rng() % 2);
        }
        break;
      default:
        // Payloads reach 39 octets against a maximum of 24, so some frames are too long, and about
        // a quarter get a wrong FCS.
        append(bits, frameBits(randomBytes(rng, rng() % 40), rng() % 4 != 0));
        break;
      }
      if (rng() % 5 == 0 && !bits.empty()) {
        // One flipped bit anywhere so far can break a flag, create one, or upset the stuffing,
        // cases the regular pieces rarely reach.
        bits[rng() % bits.size()] ^= 1;
      }
    }
    // Cut to whole octets, because fromBits would pad with zeros the reference never sees: six
    // ones after a zero at the end would become a flag for the codec alone.
    bits.resize(bits.size() / 8 * 8);

    ReferenceDecoder reference(24);
    for (int b : bits) {
      reference.bit(b);
    }
    Owner owner(24);
    Bytes line = fromBits(bits);
    owner.codec.decode(line.data(), static_cast<ULONG>(line.size()));

    // Stops the test on a different count, so that the loop below can index both lists.
    ASSERT_EQ(reference.events.size(), owner.events.size()) << "round " << round;
    for (size_t i = 0; i < reference.events.size(); i++) {
      EXPECT_EQ(reference.events[i].code, owner.events[i].code) << "round " << round << " event " << i;
      EXPECT_EQ(reference.events[i].data, owner.events[i].data) << "round " << round << " event " << i;
    }
  }
}

} // namespace
