#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "HdlcCodec.h"
#include "ScriptedHost.h"

ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;

namespace kvtest {
namespace {

using namespace kvsim;
using ::testing::ElementsAre;

Bytes octetsOf(const std::vector<kvline::LineMessage>& messages, uint32_t channel)
{
  Bytes octets;
  for (const kvline::LineMessage& message : messages) {
    if (message.Channel == channel) {
      octets.insert(octets.end(), message.Data.begin(), message.Data.end());
    }
  }
  return octets;
}

class BChannelTest : public ::testing::Test {
protected:
  void make(AdapterSettings settings = AdapterSettings())
  {
    device = std::make_unique<CAdapterModel>(std::move(settings));
    host = std::make_unique<ScriptedHost>(*device);
    line.Clear();
    ASSERT_TRUE(device->ConnectLine(&line));
    host->Start();
    ASSERT_EQ(UsbStatus::Success, host->OpenStream(0, 0));
    line.Send(kvline::MakeControl(kvline::LineMessageType::Activated));
  }
  void SetUp() override { make(); }

  std::vector<Bytes> eventsAfter(const std::function<void()>& action)
  {
    InPoller events(*device, AdapterEventEndpoint, 8);
    action();
    return events.Packets();
  }

  FakeLine line;
  std::unique_ptr<CAdapterModel> device;
  std::unique_ptr<ScriptedHost> host;
};

TEST_F(BChannelTest, EveryOpenChannelSendsOneFragmentPer32LineOctets)
{
  struct Case {
    uint32_t factor;
    int milliseconds;
    size_t fragments;
  };
  const Case cases[] = {{1, 1000, 250}, {1, 3, 0}, {1, 4, 1}, {10, 1000, 2500}, {100, 10, 250}};
  for (const Case& c : cases) {
    AdapterSettings settings;
    settings.LineSpeedFactor = c.factor;
    make(settings);
    host->OpenStream(1, 0x7E);
    host->OpenStream(2, 0x55);
    InPoller in(*device, AdapterBInEndpoint, 64);
    device->AdvanceTime(std::chrono::milliseconds(c.milliseconds));
    size_t b1 = 0, b2 = 0;
    for (const Bytes& fragment : in.Packets()) {
      ASSERT_EQ(2u + FragmentOctets, fragment.size());
      (fragment[0] == 1 ? b1 : b2)++;
    }
    EXPECT_EQ(c.fragments, b1) << c.factor << " " << c.milliseconds;
    EXPECT_EQ(c.fragments, b2) << c.factor << " " << c.milliseconds;
    EXPECT_EQ(c.fragments * FragmentOctets, octetsOf(line.Received(kvline::LineMessageType::BData), 1).size());
  }
}

TEST_F(BChannelTest, ClosedChannelSendsNothing)
{
  host->OpenStream(1, 0x7E);
  host->CloseStream(1);
  InPoller in(*device, AdapterBInEndpoint, 64);
  device->AdvanceTime(std::chrono::milliseconds(100));
  EXPECT_TRUE(in.Packets().empty());
}

TEST_F(BChannelTest, OctetsAreBitReversedBetweenLineAndUsb)
{
  host->OpenStream(1, 0x55);
  InPoller in(*device, AdapterBInEndpoint, 64);
  Bytes far{0x01, 0x55, 0x7E};
  line.Send(kvline::MakeBData(1, far.data(), far.size()));
  EXPECT_EQ(UsbStatus::Success, host->Out(0x02, {0x01, 0x80, 0xAA, 0x0F}).Status);
  device->AdvanceTime(std::chrono::milliseconds(4));

  ASSERT_EQ(1u, in.Packets().size());
  Bytes fragment = in.Packets()[0];
  EXPECT_EQ(0x01, fragment[0]);
  EXPECT_EQ(0, fragment[1]) << "the FIFO level after the interval";
  EXPECT_THAT(Bytes(fragment.begin() + 2, fragment.begin() + 5), ElementsAre(0x80, 0xAA, 0x7E));
  EXPECT_EQ(0xFF, fragment[5]) << "a silent far end is line idle";

  Bytes sent = octetsOf(line.Received(kvline::LineMessageType::BData), 1);
  ASSERT_EQ(FragmentOctets, sent.size());
  EXPECT_THAT(Bytes(sent.begin(), sent.begin() + 3), ElementsAre(0x01, 0x55, 0xF0));
}

// The far end's octets come from another process's clock: here it stalls for 16 ms and then catches up. Without a
// receive delay the PC gets idle ones in the middle of the far end's data (an HDLC frame there is aborted); with
// one longer than the stall the stream reaches the PC whole.
TEST_F(BChannelTest, FarEndOctetsThatArriveLateReachThePcUnbrokenBehindTheReceiveDelay)
{
  struct Case {
    uint32_t delayMilliseconds;
    bool unbroken;
  };
  for (const Case c : {Case{0, false}, Case{20, true}}) {
    AdapterSettings settings;
    settings.ReceiveDelayMilliseconds = c.delayMilliseconds;
    make(settings);
    host->OpenStream(1, 0x55);
    InPoller in(*device, AdapterBInEndpoint, 64);
    Bytes stream(32 * 24);
    for (size_t i = 0; i < stream.size(); i++) {
      stream[i] = static_cast<uint8_t>(i % 255);
    }
    // Interval by interval, but the 4 intervals from the sixth on get their octets only with the tenth; after
    // the stream the far end idles in ones.
    const Bytes idle(32, 0xFF);
    for (size_t interval = 0; interval < 24 + 12; interval++) {
      if (interval >= 24) {
        line.Send(kvline::MakeBData(1, idle.data(), idle.size()));
      } else if (interval < 5 || interval >= 9) {
        const size_t first = interval == 9 ? 5 : interval;
        line.Send(kvline::MakeBData(1, &stream[first * 32], (interval + 1 - first) * 32));
      }
      device->AdvanceTime(std::chrono::milliseconds(4));
    }

    Bytes received;
    for (const Bytes& fragment : in.Packets()) {
      const size_t data = (fragment[0] & 0x40) != 0 ? 3 : 2;
      for (size_t i = data; i < fragment.size(); i++) {
        received.push_back(ReverseBits(fragment[i]));
      }
    }
    const auto start = std::find_if(received.begin(), received.end(), [](uint8_t octet) { return octet != 0xFF; });
    const bool whole = received.end() - start >= static_cast<std::ptrdiff_t>(stream.size()) &&
                       std::equal(stream.begin(), stream.end(), start);
    EXPECT_EQ(c.unbroken, whole) << "delay " << c.delayMilliseconds;
    EXPECT_EQ(c.unbroken, device->BChannel(1).RxUnderruns == 0) << "delay " << c.delayMilliseconds;
    EXPECT_LE(static_cast<size_t>(start - received.begin()), c.delayMilliseconds * LineOctetsPerSecond / 1000)
        << "the first octets wait no longer than the delay";
  }
}

// On its own clock the adapter runs while the PC answers its fragments on threads of its own. A PC held up before
// it has posted its transfer again does not find the FIFO drained under it: the line waits for it.
TEST_F(BChannelTest, OnItsOwnClockTheLineWaitsForAPcThatHasNotAnsweredItsFragment)
{
  host->OpenStream(1, 0x55);
  Bytes fragment(64, 0x00);
  fragment[0] = 0x01;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(UsbStatus::Success, host->Out(0x02, fragment).Status);
  }
  const size_t filled = device->BChannel(1).FifoLevel;
  ASSERT_EQ(4u * 63, filled);

  std::mutex lock;
  std::condition_variable arrived;
  size_t fragments = 0;
  device->SubmitIn(AdapterBInEndpoint, 64, [&](const UsbCompletionResult&) {
    std::lock_guard<std::mutex> hold(lock);
    fragments++;
    arrived.notify_all();
  });
  device->StartClock();
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(arrived.wait_for(hold, std::chrono::seconds(5), [&] { return fragments == 1; }));
  }
  // Held up for ten intervals, well within the wait for its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_GE(device->BChannel(1).FifoLevel + 2 * FragmentOctets, filled) << "the line ran on without the PC";

  // Polling again, the PC lets the line run on until the FIFO is empty.
  InPoller in(*device, AdapterBInEndpoint, 64);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (device->BChannel(1).FifoLevel != 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(0u, device->BChannel(1).FifoLevel);
  device->StopClock();
}

// The same for an HDLC frame whose rest the PC has not sent yet: the line waits for it rather than cut the frame
// with a flag, and runs on once the frame is whole.
TEST_F(BChannelTest, OnItsOwnClockTheLineWaitsForTheRestOfAnHdlcFrame)
{
  host->OpenStream(1, 0x7E);
  InPoller in(*device, AdapterBInEndpoint, 64);
  Bytes head(1 + 40, 0x00); // a flag, then 39 octets of a frame
  head[0] = 0x01;
  head[1] = 0x7E;
  ASSERT_EQ(UsbStatus::Success, host->Out(0x02, head).Status);
  device->StartClock();
  const auto fifoBelow = [&](size_t level) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device->BChannel(1).FifoLevel >= level && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return device->BChannel(1).FifoLevel < level;
  };
  ASSERT_TRUE(fifoBelow(40));
  // Ten intervals, well within the wait for the PC.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(40u - FragmentOctets, device->BChannel(1).FifoLevel) << "the frame was cut";

  const Bytes tail = {0x01, 0x00, 0x7E, 0x7E};
  ASSERT_EQ(UsbStatus::Success, host->Out(0x02, tail).Status);
  EXPECT_TRUE(fifoBelow(1));
  device->StopClock();
}

TEST_F(BChannelTest, IdleFillFollowsTheMode)
{
  host->OpenStream(1, 0x7E);
  host->OpenStream(2, 0x55);
  device->AdvanceTime(std::chrono::milliseconds(4));
  auto data = line.Received(kvline::LineMessageType::BData);
  EXPECT_EQ(Bytes(FragmentOctets, 0x7E), octetsOf(data, 1));
  EXPECT_EQ(Bytes(FragmentOctets, 0xFF), octetsOf(data, 2));
}

TEST_F(BChannelTest, FifoErrorsAreReportedOnTheEventPipe)
{
  struct Case {
    const char* name;
    uint32_t channel;
    uint8_t mode;
    bool overfill; // else: fill once and let the FIFO run dry
    bool poll;
    uint8_t bits;
  };
  const Case cases[] = {
      {"B1 transmit overrun", 1, 0x7E, true, true, FifoB1TxOverrun},
      {"B2 transmit overrun", 2, 0x7E, true, true, FifoB2TxOverrun},
      {"B1 transparent underrun", 1, 0x55, false, true, FifoB1TxUnderrun},
      {"B2 transparent underrun", 2, 0x55, false, true, FifoB2TxUnderrun},
      {"HDLC runs dry without error", 1, 0x7E, false, true, 0},
      {"B1 receive overrun", 1, 0x7E, false, false, FifoB1RxOverrun},
      {"B2 receive overrun", 2, 0x7E, false, false, FifoB2RxOverrun},
  };
  for (const Case& c : cases) {
    AdapterSettings settings;
    settings.FifoSizes = {100, 100};
    make(settings);
    host->OpenStream(c.channel, c.mode);
    std::unique_ptr<InPoller> b;
    if (c.poll) {
      b = std::make_unique<InPoller>(*device, AdapterBInEndpoint, 64);
    }
    auto events = eventsAfter([&] {
      Bytes fragment(64, 0x00);
      fragment[0] = static_cast<uint8_t>(c.channel);
      host->Out(0x02, fragment);
      if (c.overfill) {
        host->Out(0x02, fragment);
      }
      device->AdvanceTime(std::chrono::milliseconds(100));
    });
    if (c.bits == 0) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_THAT(events[0], ElementsAre(0x10, 0xFF, c.bits, 0, 0)) << c.name;
    BChannelStats stats = device->BChannel(c.channel);
    EXPECT_EQ(c.overfill ? 1u : 0u, stats.TxOverruns) << c.name;
  }
}

TEST_F(BChannelTest, D6AnswersTheEndOfASyncPhase)
{
  host->OpenStream(1, 0x7E);
  InPoller in(*device, AdapterBInEndpoint, 64);
  auto out = [this](uint8_t header, size_t octets) {
    Bytes fragment(octets + 1, 0x00);
    fragment[0] = header;
    EXPECT_EQ(UsbStatus::Success, host->Out(0x02, fragment).Status);
  };

  // 20 octets before the sync, then the sync phase: 40 flagged and a closing 5.
  out(0x01, 20);
  out(0x41, 40);
  EXPECT_EQ(CBChannelModel::SyncPhase::Flagged, device->BChannel(1).Phase);
  out(0x01, 5);
  EXPECT_EQ(CBChannelModel::SyncPhase::AnswerDue, device->BChannel(1).Phase);
  device->AdvanceTime(std::chrono::milliseconds(4));
  ASSERT_EQ(1u, in.Packets().size());
  Bytes answer = in.Packets()[0];
  EXPECT_EQ(0x41, answer[0]);
  EXPECT_EQ(65 - 32, answer[1]);
  EXPECT_EQ(12, answer[2]) << "32 drained, 20 of them ahead of the sync data";
  EXPECT_EQ(3u + FragmentOctets, answer.size());

  // The next fragment carries no D6.
  device->AdvanceTime(std::chrono::milliseconds(4));
  EXPECT_EQ(0x01, in.Packets()[1][0]);

  // Sync data that already left before the phase closed: the sync byte is at most d.
  out(0x41, 60);
  device->AdvanceTime(std::chrono::milliseconds(8));
  out(0x01, 8);
  device->AdvanceTime(std::chrono::milliseconds(4));
  Bytes late = in.Packets().back();
  EXPECT_EQ(0x41, late[0]);
  EXPECT_EQ(FragmentOctets, late[2]);
  EXPECT_EQ(1u + 1u, device->BChannel(1).SyncAnswers);
}

// The PC's B-channel pump as kvusb runs it, from its FIFO accounting and D6 rules; it drives the model as the
// real driver would, so the firmware's D6 choice is checked against the PC's algorithm.
class PcPump {
public:
  PcPump(uint8_t channel, bool hdlc, uint32_t fifoSize) : m_channel(channel), m_hdlc(hdlc), m_fifoSize(fifoSize)
  {
    m_codec.init(&PcPump::codecEvent, this, 2048);
    setIdle();
  }

  void Write(const Bytes& payload) { m_writes.push_back(payload); }

  // The first fragment a transparent open sends at once.
  Bytes Start() { return fill(); }

  // One IN fragment; returns the OUT fragment to send (empty: none).
  Bytes OnInFragment(const Bytes& fragment)
  {
    if (fragment.size() <= 2) {
      return {};
    }
    const bool d6 = (fragment[0] & 0x40) != 0;
    size_t start = 2;
    if (d6) {
      m_syncValue = fragment[2];
      start = 3;
    }
    const uint32_t d = static_cast<uint32_t>(fragment.size() - start);
    if (d6) {
      EXPECT_LE(m_syncValue, d) << "the firmware's sync byte never exceeds its data";
    }
    if (!account(d, d6)) {
      return {};
    }
    return fill();
  }

  uint64_t D6Missing() const { return m_d6Missing; }
  size_t WritesDone() const { return m_writesDone; }

private:
  static VOID codecEvent(PVOID self, ULONG event, PVOID buffer, ULONG_PTR length)
  {
    PcPump* pump = static_cast<PcPump*>(self);
    if (event == HdlcTxNeedBuffer) {
      *static_cast<PUCHAR*>(buffer) = pump->m_staging;
      *reinterpret_cast<PULONG>(length) = sizeof(pump->m_staging);
      pump->m_txBufferPending = true;
    } else if (event == HdlcTxBufferReady) {
      pump->m_data.assign(pump->m_staging, pump->m_staging + length);
      pump->m_remaining = static_cast<uint32_t>(length);
      pump->m_sent = 0;
      pump->m_txIdle = false;
      pump->m_syncRequest = 0x40;
    }
  }

  void setIdle()
  {
    m_txIdle = true;
    m_data.assign(256, m_hdlc ? 0x7E : 0x55);
    m_remaining = 256;
    m_sent = 0;
  }

  void nextWrite()
  {
    if (m_writes.empty()) {
      setIdle();
      return;
    }
    Bytes payload = m_writes.front();
    m_writes.pop_front();
    m_txIdle = false;
    if (m_hdlc) {
      ASSERT_EQ(STATUS_SUCCESS, m_codec.encode(payload.data(), static_cast<ULONG>(payload.size())));
      m_codec.flush();
    } else {
      m_data = payload;
      m_remaining = static_cast<uint32_t>(payload.size());
      m_sent = 0;
    }
  }

  bool account(uint32_t d, bool d6)
  {
    uint32_t drained = d6 ? d - m_syncValue : d;
    m_fifoLevel = m_fifoLevel > drained ? m_fifoLevel - drained : 0;
    if (d6 && m_syncCountdown) {
      m_fifoLevel += m_syncBlocked - m_syncValue;
      m_syncBlocked = 0;
      m_syncCountdown = 0;
    }
    if (m_syncCountdown) {
      if (--m_syncCountdown == 0) {
        m_d6Missing++;
        m_fifoLevel += m_syncBlocked - m_syncValue;
        m_syncBlocked = 0;
      }
      return false;
    }
    if (m_hdlc && m_txIdle) {
      // A write waiting starts here, as the queue would start it.
      nextWrite();
      if (m_txIdle) {
        return false;
      }
    }
    if (m_hdlc && m_sent == 0 && m_fifoLevel > 32) {
      return false;
    }
    return true;
  }

  void accountPlain(uint32_t n)
  {
    if (m_syncRequest || m_syncCountdown) {
      m_syncBlocked += n;
    } else {
      m_fifoLevel += n;
    }
  }

  void accountWithSync(uint32_t n)
  {
    if (m_syncRequest) {
      m_syncRequest = 0;
      if (m_txBufferPending) {
        m_fifoLevel += n;
      } else {
        m_syncCountdown = 60;
        m_syncBlocked += n;
      }
    } else if (m_syncCountdown) {
      m_syncBlocked += n;
    } else {
      m_fifoLevel += n;
    }
  }

  Bytes fill()
  {
    int64_t room = static_cast<int64_t>(m_fifoSize) - m_fifoLevel - m_syncBlocked;
    uint32_t free = static_cast<uint32_t>(std::clamp<int64_t>(room, 0, 63));
    if (free < 8) {
      return {};
    }
    uint32_t n;
    if (m_remaining <= free) {
      n = m_remaining;
      accountWithSync(n);
    } else {
      n = free;
      if (m_fifoLevel + n + m_syncBlocked >= m_fifoSize - 16) {
        accountWithSync(n);
      } else {
        accountPlain(n);
      }
    }
    m_txBufferPending = false;
    Bytes fragment{static_cast<uint8_t>(m_syncRequest | m_channel)};
    for (uint32_t i = 0; i < n; i++) {
      fragment.push_back(HdlcReverseBits(m_data[m_sent + i]));
    }
    m_remaining -= n;
    m_sent += n;
    if (m_remaining == 0) {
      if (!m_txIdle) {
        m_writesDone++;
      }
      nextWrite();
    }
    return fragment;
  }

  uint8_t m_channel;
  bool m_hdlc;
  uint32_t m_fifoSize;
  CHdlcCodec m_codec;
  UCHAR m_staging[4096];
  std::deque<Bytes> m_writes;
  Bytes m_data;
  uint32_t m_remaining = 0;
  uint32_t m_sent = 0;
  bool m_txIdle = true;
  bool m_txBufferPending = false;
  uint32_t m_syncRequest = 0x40;
  uint32_t m_fifoLevel = 0;
  uint32_t m_syncBlocked = 0;
  uint32_t m_syncCountdown = 0;
  uint32_t m_syncValue = 0;
  uint64_t m_d6Missing = 0;
  size_t m_writesDone = 0;
};

// What a codec hands over: the good frames it received, or the buffers it encoded.
struct LineFrames {
  std::vector<Bytes> frames;
  static VOID event(PVOID self, ULONG code, PVOID buffer, ULONG_PTR length)
  {
    LineFrames* lf = static_cast<LineFrames*>(self);
    if (code == HdlcRxNeedBuffer || code == HdlcTxNeedBuffer) {
      *static_cast<PUCHAR*>(buffer) = lf->buffer;
      *reinterpret_cast<PULONG>(length) = sizeof(lf->buffer);
    } else if (code == HdlcRxFrame || code == HdlcTxBufferReady) {
      lf->frames.emplace_back(lf->buffer, lf->buffer + length);
    }
  }
  UCHAR buffer[4096];
};

// Frames as the pump encodes them, one buffer each (a buffer begins with the bits of the last one's second flag).
std::vector<Bytes> encodedFrames(const std::vector<Bytes>& payloads)
{
  LineFrames encoded;
  CHdlcCodec codec;
  codec.init(&LineFrames::event, &encoded, 2048);
  for (const Bytes& payload : payloads) {
    EXPECT_EQ(STATUS_SUCCESS, codec.encode(payload.data(), static_cast<ULONG>(payload.size())));
    codec.flush();
  }
  return encoded.frames;
}

// On its own clock the line waits for a PC late with more of an HDLC frame when the FIFO holds less than an
// interval (or nothing), and only then: it must not wait between frames, when the PC may have nothing to send.
// Every frame the pump encoded is cut after each of its octets, from the pump's smallest fragment (8 octets) on,
// and the FIFO drained to below an interval without running dry. Whether the line must wait is what a receiver
// would make of the line running dry there: the idle flags, then the rest of the frame; running dry there is
// counted as an underrun exactly then.
TEST(BChannelFrameTest, TheLineWaitsForTheRestOfAFrameExactlyWhenRunningDryWouldBreakIt)
{
  std::mt19937 rng(7);
  std::vector<Bytes> payloads;
  for (size_t length : {1u, 2u, 5u, 31u, 32u, 63u, 64u, 100u, 200u, 37u}) {
    Bytes payload(length);
    for (uint8_t& octet : payload) {
      octet = static_cast<uint8_t>(rng());
    }
    payloads.push_back(payload);
  }
  payloads.push_back(Bytes(50, 0xFF)); // stuffed throughout
  const std::vector<Bytes> buffers = encodedFrames(payloads);
  ASSERT_EQ(payloads.size(), buffers.size());

  constexpr size_t SmallestFragment = 8;
  const Bytes idle(FragmentOctets, 0x7E);
  size_t waits = 0;
  for (size_t frame = 0; frame < buffers.size(); frame++) {
    const Bytes& buffer = buffers[frame];
    for (size_t cut = std::min(SmallestFragment, buffer.size()); cut <= buffer.size(); cut++) {
      CBChannelModel channel(1, 512);
      channel.Open(0x7E);
      Bytes sent; // in line order, as the PC sent it
      const auto send = [&](const Bytes& octets, size_t count) {
        for (size_t offset = 0; offset < count; offset += 63) {
          Bytes fragment{0x01};
          for (size_t i = offset; i < std::min(count, offset + 63); i++) {
            fragment.push_back(ReverseBits(octets[i]));
          }
          ASSERT_EQ(0, channel.OnOutFragment(fragment.data(), fragment.size()));
          while (channel.FifoLevel() >= FragmentOctets) {
            channel.OnInterval();
          }
        }
        sent.insert(sent.end(), octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(count));
      };
      for (size_t before = 0; before < frame; before++) {
        send(buffers[before], buffers[before].size());
      }
      send(buffer, cut);

      Bytes line = sent;
      line.insert(line.end(), idle.begin(), idle.end());
      line.insert(line.end(), buffer.begin() + static_cast<std::ptrdiff_t>(cut), buffer.end());
      line.insert(line.end(), idle.begin(), idle.end());
      LineFrames received;
      CHdlcCodec decoder;
      decoder.init(&LineFrames::event, &received, 2048);
      decoder.decode(line.data(), static_cast<ULONG>(line.size()));
      const bool breaks = received.frames.size() != frame + 1 || received.frames.back() != payloads[frame];

      ASSERT_LT(channel.FifoLevel(), FragmentOctets);
      EXPECT_EQ(breaks, channel.FrameRunsDry())
          << "frame " << frame << " cut after " << cut << " of " << buffer.size() << " octets, FIFO "
          << channel.FifoLevel() << ", last octet " << std::hex << int(ReverseBits(buffer[cut - 1]));
      waits += breaks ? 1 : 0;
      // Should the line run dry now, a broken frame is counted as an underrun.
      channel.OnInterval();
      EXPECT_EQ(breaks ? 1u : 0u, channel.TxUnderruns()) << "frame " << frame << " cut after " << cut;
    }
  }
  EXPECT_GT(waits, 0u);
}

// (HDLC, FIFO size, line speed factor)
using SteadyStateParam = std::tuple<bool, uint16_t, uint32_t>;
class SteadyStateTest : public BChannelTest, public ::testing::WithParamInterface<SteadyStateParam> {};

TEST_P(SteadyStateTest, PcNeverOverrunsTheFifoAndNeverMissesD6)
{
  const auto [hdlc, fifoSize, factor] = GetParam();
  AdapterSettings settings;
  settings.FifoSizes = {fifoSize, fifoSize};
  settings.LineSpeedFactor = factor;
  make(settings);
  host->OpenStream(1, hdlc ? 0x7E : 0x55);

  std::mt19937 rng(fifoSize + factor);
  std::vector<Bytes> written;
  PcPump pump(1, hdlc, fifoSize);
  for (int i = 0; i < 40; i++) {
    Bytes payload(1 + rng() % 1500);
    for (uint8_t& b : payload) {
      b = static_cast<uint8_t>(rng());
    }
    written.push_back(payload);
    pump.Write(payload);
  }
  InPoller in(*device, AdapterBInEndpoint, 64);
  in.OnPacket([&](const Bytes& fragment) {
    Bytes out = pump.OnInFragment(fragment);
    if (!out.empty()) {
      EXPECT_EQ(UsbStatus::Success, host->Out(0x02, out).Status);
    }
  });
  if (!hdlc) {
    host->Out(0x02, pump.Start());
  }
  // 40 writes of 750 bytes on average need about 4 s of line at 8000 octets per second.
  device->AdvanceTime(std::chrono::milliseconds(8000 / factor));

  BChannelStats stats = device->BChannel(1);
  EXPECT_EQ(0u, stats.TxOverruns);
  EXPECT_EQ(0u, pump.D6Missing());
  EXPECT_GT(stats.SyncAnswers, 0u);
  EXPECT_EQ(written.size(), pump.WritesDone());

  Bytes lineOctets = octetsOf(line.Received(kvline::LineMessageType::BData), 1);
  if (hdlc) {
    LineFrames frames;
    CHdlcCodec decoder;
    decoder.init(&LineFrames::event, &frames, 2048);
    decoder.decode(lineOctets.data(), static_cast<ULONG>(lineOctets.size()));
    ASSERT_EQ(written.size(), frames.frames.size());
    for (size_t i = 0; i < written.size(); i++) {
      EXPECT_TRUE(written[i] == frames.frames[i]) << "frame " << i << " arrived changed";
    }
  } else {
    EXPECT_EQ(0u, stats.TxUnderruns);
    auto pos = lineOctets.begin();
    for (const Bytes& payload : written) {
      pos = std::search(pos, lineOctets.end(), payload.begin(), payload.end());
      ASSERT_NE(lineOctets.end(), pos) << "a write did not reach the line whole and in order";
      pos += static_cast<std::ptrdiff_t>(payload.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SteadyStateTest,
                         ::testing::Values(std::make_tuple(true, 512, 1), std::make_tuple(true, 256, 1),
                                           std::make_tuple(true, 1024, 10), std::make_tuple(false, 512, 1),
                                           std::make_tuple(false, 256, 10)));

// A firmware that gets the FIFO or D6 wrong, and what the PC's pump then sees.
TEST_F(BChannelTest, FaultyFirmwareSyncAndFifoClaims)
{
  struct Case {
    const char* name;
    bool answer;
    int syncByte;
    uint16_t reportedFifo;
    bool d6Missing;
    bool overruns;
  };
  const Case cases[] = {
      {"never answers D6", false, -1, 0, true, false},
      {"claims a FIFO twice its size", true, -1, 1024, false, true},
  };
  for (const Case& c : cases) {
    AdapterSettings settings;
    settings.AnswerSyncRequests = c.answer;
    settings.SyncByteOverride = c.syncByte;
    if (c.reportedFifo) {
      settings.ReportedFifoSizes = {c.reportedFifo, c.reportedFifo};
    }
    make(settings);
    Bytes info = host->VendorIn(AdapterVendorGetInfo, 1, 4).Data;
    const uint32_t fifo = static_cast<uint32_t>(info.at(0) | info.at(1) << 8);
    host->OpenStream(1, 0x7E);
    PcPump pump(1, true, fifo);
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; i++) {
      frames.push_back(Bytes(1500, static_cast<uint8_t>(i)));
      pump.Write(frames.back());
    }
    InPoller in(*device, AdapterBInEndpoint, 64);
    in.OnPacket([&](const Bytes& fragment) {
      Bytes out = pump.OnInFragment(fragment);
      if (!out.empty()) {
        host->Out(0x02, out);
      }
    });
    device->AdvanceTime(std::chrono::seconds(6));
    EXPECT_EQ(c.d6Missing, pump.D6Missing() > 0) << c.name;
    EXPECT_EQ(c.overruns, device->BChannel(1).TxOverruns > 0) << c.name;
    if (!c.overruns) {
      EXPECT_EQ(frames.size(), pump.WritesDone()) << c.name << ": transmission resumes without the answer";
    }
  }

  // A sync byte above the fragment's data, as a broken firmware sends it on every answer.
  AdapterSettings settings;
  settings.SyncByteOverride = 200;
  make(settings);
  host->OpenStream(1, 0x7E);
  InPoller in(*device, AdapterBInEndpoint, 64);
  host->Out(0x02, Bytes(40, 0x41));
  host->Out(0x02, {0x01, 0x00});
  device->AdvanceTime(std::chrono::milliseconds(4));
  ASSERT_EQ(1u, in.Packets().size());
  EXPECT_EQ(0x41, in.Packets()[0][0]);
  EXPECT_EQ(200, in.Packets()[0][2]);
}

TEST_F(BChannelTest, BothChannelsShareTheInPipeWithoutLoss)
{
  AdapterSettings settings;
  settings.FifoSizes = {512, 384};
  make(settings);
  host->OpenStream(1, 0x7E);
  host->OpenStream(2, 0x55);
  PcPump hdlc(1, true, 512);
  PcPump transparent(2, false, 384);
  std::vector<Bytes> frames;
  Bytes stream;
  for (int i = 0; i < 20; i++) {
    frames.push_back(Bytes(100 + 37 * i, static_cast<uint8_t>(i)));
    hdlc.Write(frames.back());
    Bytes chunk(200, static_cast<uint8_t>(0x80 + i));
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    transparent.Write(chunk);
  }
  InPoller in(*device, AdapterBInEndpoint, 64);
  in.OnPacket([&](const Bytes& fragment) {
    PcPump& pump = (fragment[0] & 0x1F) == 1 ? hdlc : transparent;
    Bytes out = pump.OnInFragment(fragment);
    if (!out.empty()) {
      host->Out(0x02, out);
    }
  });
  host->Out(0x02, transparent.Start());
  auto events = eventsAfter([&] { device->AdvanceTime(std::chrono::seconds(5)); });

  EXPECT_TRUE(events.empty()) << "no FIFO error of either channel";
  EXPECT_EQ(0u, hdlc.D6Missing());
  EXPECT_EQ(0u, transparent.D6Missing());
  EXPECT_EQ(frames.size(), hdlc.WritesDone());
  EXPECT_EQ(20u, transparent.WritesDone());
  auto data = line.Received(kvline::LineMessageType::BData);
  Bytes b2 = octetsOf(data, 2);
  EXPECT_NE(b2.end(), std::search(b2.begin(), b2.end(), stream.begin(), stream.end()));
  LineFrames decoded;
  CHdlcCodec decoder;
  decoder.init(&LineFrames::event, &decoded, 2048);
  Bytes b1 = octetsOf(data, 1);
  decoder.decode(b1.data(), static_cast<ULONG>(b1.size()));
  EXPECT_TRUE(frames == decoded.frames);
}

TEST_F(BChannelTest, RealTimeClockPacesTheLine)
{
  AdapterSettings settings;
  settings.LineSpeedFactor = 50;
  make(settings);
  host->OpenStream(1, 0x7E);
  InPoller in(*device, AdapterBInEndpoint, 64);
  auto start = std::chrono::steady_clock::now();
  device->StartClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device->StopClock();
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Model time follows real time, never ahead of it: at 50 times the line rate one fragment each 80 us.
  const uint64_t now = device->NowMicroseconds();
  EXPECT_LE(now, static_cast<uint64_t>(elapsed.count()));
  EXPECT_GT(now, 0u);
  size_t fragments = in.Packets().size();
  EXPECT_EQ(now / 80, fragments);
}

} // namespace
} // namespace kvtest
