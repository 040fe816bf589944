// The B-channel pump against an adapter whose line echoes every octet: transparent data come back octet by octet
// and HDLC frames whole, with the adapter's FIFO never overrun or run dry inside data; the sync handshake is
// answered; a connected B-channel refuses sleep, and the file that opened the D-channel takes its B-channels
// with it when it goes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "KvUsbPcFixture.h"
#include "SimPc.h"
#include "pnp_manager.h"

namespace {

constexpr ULONG TransparentRead = 100;
constexpr ULONG MaxFrame = 200;
constexpr UCHAR HdlcMode = KV_MODE_HDLC_TRACE_ERRORS;

std::string describe(const kvsim::BChannelStats& stats)
{
  return "adapter FIFO: " + std::to_string(stats.TxOverruns) + " overruns, " + std::to_string(stats.TxUnderruns) +
         " underruns, " + std::to_string(stats.RxOverruns) + " receive overruns, " + std::to_string(stats.SyncAnswers) +
         " sync answers";
}

class KvUsbBChannelTest : public KvUsbPcFixture {
protected:
  void SetUp() override
  {
    KvUsbPcFixture::SetUp();
    kvsim::AdapterSettings settings;
    // At the line's own rate: the pump has the FIFO's 64 ms to answer each fragment, also on a loaded machine.
    settings.LineSpeedFactor = 1;
    ASSERT_TRUE(plugOnEchoLine(settings)) << "the adapter's device did not come";
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  }
  void TearDown() override
  {
    client.close();
    KvUsbPcFixture::TearDown();
  }

  NTSTATUS closeB1() { return client.control(true, IOCTL_KV_B1_CLOSE, nullptr, 0, nullptr, 0); }

  KvUsbClient client;
};

TEST_F(KvUsbBChannelTest, TransparentDataComeBackOctetByOctetInReadsOfTheirFullLength)
{
  OpenChannelResult result = {};
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT, &result), STATUS_SUCCESS);
  EXPECT_EQ(result.blockSize, 64u) << "the B-channel IN endpoint's packet size";
  CBChannelReader reader(client, IOCTL_KV_B1_READ, TransparentRead);
  // The estimate may start high and the FIFO run dry before data come; inside the data it must not.
  uint64_t underrunsBefore = model()->BChannel(1).TxUnderruns;
  std::vector<UCHAR> data = kvusbPattern(4000, 0x21);
  ULONG_PTR written = 0;
  ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, data.data(), 4000, nullptr, 0, &written, 10000), STATUS_SUCCESS);
  EXPECT_EQ(written, 4000u);
  EXPECT_TRUE(kvusbWaitUntil([&] { return kvusbFindWhole(reader.octets(), data) != std::string::npos; }, 10000))
      << describe(model()->BChannel(1)) << ", " << traced("B1ROVR").size() << " fragments the PC did not fetch";
  uint64_t underrunsAfter = model()->BChannel(1).TxUnderruns;
  ASSERT_EQ(closeB1(), STATUS_SUCCESS);
  reader.join();
  EXPECT_EQ(reader.endStatus(), STATUS_VIRTUAL_CIRCUIT_CLOSED);
  for (const std::vector<UCHAR>& read : reader.reads()) {
    EXPECT_EQ(read.size(), TransparentRead);
  }
  kvsim::BChannelStats stats = model()->BChannel(1);
  EXPECT_EQ(stats.TxOverruns, 0u);
  EXPECT_EQ(underrunsAfter, underrunsBefore);
  EXPECT_GT(stats.SyncAnswers, 0u);
}

TEST_F(KvUsbBChannelTest, HdlcFramesComeBackWholeInReadsOfTheMaximumFrameLength)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  CBChannelReader reader(client, IOCTL_KV_B1_READ, MaxFrame);
  std::vector<std::vector<UCHAR>> frames;
  UCHAR seed = 1;
  for (size_t length : {1u, 2u, 37u, 64u, 150u, 199u, 200u, 90u, 5u, 200u, 126u}) {
    frames.push_back(kvusbPattern(length, seed));
    seed = static_cast<UCHAR>(seed + 29);
  }
  for (const std::vector<UCHAR>& frame : frames) {
    ULONG_PTR written = 0;
    ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, frame.data(), static_cast<ULONG>(frame.size()), nullptr, 0,
                             &written, 10000),
              STATUS_SUCCESS);
    EXPECT_EQ(written, frame.size()) << "a write reports the caller's bytes, not the encoded ones";
  }
  EXPECT_TRUE(kvusbWaitUntil([&] { return reader.reads().size() >= frames.size(); }, 10000))
      << describe(model()->BChannel(1)) << ", " << traced("! rx hdlc").size() << " receive errors";
  std::vector<UCHAR> tooLong(3500, 0x7E);
  ULONG_PTR written = 0;
  EXPECT_EQ(client.control(true, IOCTL_KV_B1_WRITE, tooLong.data(), 3500, nullptr, 0, &written),
            STATUS_INVALID_BUFFER_SIZE);
  ASSERT_EQ(closeB1(), STATUS_SUCCESS);
  reader.join();
  EXPECT_EQ(reader.reads(), frames);
  EXPECT_TRUE(traced("! rx hdlc frame").empty());
  kvsim::BChannelStats stats = model()->BChannel(1);
  EXPECT_EQ(stats.TxOverruns, 0u);
  EXPECT_GT(stats.SyncAnswers, 0u);
}

// A read without a buffer cannot take data: when the pump comes to it with a frame it ends with nothing, the error
// trace shows the request, and the frame goes to the read behind it.
TEST_F(KvUsbBChannelTest, AReadWithoutABufferEndsEmptyWithTheRequestDumped)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  KvUsbRequest empty;
  KvUsbRequest next;
  ASSERT_EQ(client.startRead(empty, IOCTL_KV_B1_READ, 0), STATUS_PENDING);
  ASSERT_EQ(client.startRead(next, IOCTL_KV_B1_READ, MaxFrame), STATUS_PENDING);
  const std::vector<UCHAR> frame = kvusbPattern(40, 0x11);
  ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, frame.data(), static_cast<ULONG>(frame.size()), nullptr, 0),
            STATUS_SUCCESS);
  ULONG_PTR count = 0xDEAD;
  EXPECT_EQ(client.wait(empty, &count, 10000), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(client.wait(next, &count, 10000), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(next.buffer.begin(), next.buffer.begin() + static_cast<std::ptrdiff_t>(count)), frame);
  std::vector<std::string> dump;
  bool started = false;
  for (const std::string& line : traced("")) {
    const bool marker = !started && line.find("! bad RX buffer") != std::string::npos;
    started = started || marker;
    if (started) {
      // Behind "kvusb   : " and the millisecond stamp.
      size_t stamp = line.find_first_not_of(' ', line.find(": ") + 2);
      std::string text = line.substr(line.find(' ', stamp) + 1);
      // Lines of the other channels' traffic come between the dump's lines; the dump's own are its major
      // function and its fields, which are indented.
      if (marker || text.rfind("IRP_MJ_", 0) == 0 || text.rfind(" ", 0) == 0) {
        dump.push_back(text);
      }
    }
  }
  ASSERT_GE(dump.size(), 7u);
  EXPECT_EQ(dump[1], "IRP_MJ_INTERNAL_DEVICE_CONTROL");
  EXPECT_EQ(dump[2].substr(0, 23), " MDL                   ");
  EXPECT_EQ(dump[4], " IoctlInputBufferSize  0p");
  EXPECT_EQ(dump[5], " IoctlOutputBufferSize 0");
  EXPECT_EQ(dump[6].substr(0, 23), " IoctlBuffer           ");
  ASSERT_EQ(closeB1(), STATUS_SUCCESS);
}

// An HDLC frame as the line carries it, octets in line order: a flag, the payload and its FCS with a zero stuffed
// after five ones, a flag, ones to the end of the octet.
std::vector<UCHAR> hdlcLineFrame(const std::vector<UCHAR>& payload)
{
  USHORT fcs = 0xFFFF;
  for (UCHAR octet : payload) {
    fcs ^= octet;
    for (int bit = 0; bit < 8; bit++) {
      fcs = (fcs & 1) != 0 ? static_cast<USHORT>((fcs >> 1) ^ 0x8408) : static_cast<USHORT>(fcs >> 1);
    }
  }
  fcs = static_cast<USHORT>(~fcs);
  std::vector<UCHAR> data = payload;
  data.push_back(static_cast<UCHAR>(fcs));
  data.push_back(static_cast<UCHAR>(fcs >> 8));
  std::vector<bool> bits;
  const auto flag = [&] {
    for (int bit = 0; bit < 8; bit++) {
      bits.push_back(((0x7E >> bit) & 1) != 0);
    }
  };
  flag();
  int ones = 0;
  for (UCHAR octet : data) {
    for (int bit = 0; bit < 8; bit++) {
      const bool one = ((octet >> bit) & 1) != 0;
      bits.push_back(one);
      ones = one ? ones + 1 : 0;
      if (ones == 5) {
        bits.push_back(false);
        ones = 0;
      }
    }
  }
  flag();
  while (bits.size() % 8 != 0) {
    bits.push_back(true);
  }
  std::vector<UCHAR> line(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); i++) {
    line[i / 8] = static_cast<UCHAR>(line[i / 8] | (bits[i] ? 1u << (i % 8) : 0u));
  }
  return line;
}

// A read the pump would fill next, cancelled while a frame is half received, ends cancelled with nothing written
// into it; the frame goes whole to the read behind it. The line is held, and the frame comes in fragments the
// test gives the adapter one at a time, each once kvusb has taken the one before (its read is posted again).
TEST_F(KvUsbBChannelTest, AReadCancelledWhileAFrameArrivesEndsCancelledAndTheFrameGoesToTheNextRead)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  ASSERT_TRUE(holdLine(true)) << "the line did not stop";
  const auto fragmentTaken = [&] {
    return kvusbWaitUntil([&] { return model()->PendingTransfers(kvsim::AdapterBInEndpoint) == 1; }, 5000);
  };
  const std::vector<UCHAR> payload = kvusbPattern(150, 0x31);
  const std::vector<UCHAR> line = hdlcLineFrame(payload);
  const auto give = [&](size_t from, size_t to) {
    for (size_t offset = from; offset < to; offset += 30) {
      std::vector<uint8_t> fragment = {0x01, 0x00};
      for (size_t i = offset; i < std::min(to, offset + 30); i++) {
        fragment.push_back(kvsim::ReverseBits(line[i]));
      }
      ASSERT_TRUE(fragmentTaken());
      model()->InjectIn(kvsim::AdapterBInEndpoint, fragment);
    }
    ASSERT_TRUE(fragmentTaken());
  };

  KvUsbRequest first;
  KvUsbRequest second;
  ASSERT_EQ(client.startRead(first, IOCTL_KV_B1_READ, MaxFrame), STATUS_PENDING);
  ASSERT_EQ(client.startRead(second, IOCTL_KV_B1_READ, MaxFrame), STATUS_PENDING);
  give(0, line.size() / 2);
  IoCancelIrp(first.irp);
  ULONG_PTR count = 0;
  EXPECT_EQ(client.wait(first, &count), STATUS_CANCELLED);
  EXPECT_EQ(count, 0u);
  give(line.size() / 2, line.size());
  EXPECT_EQ(client.wait(second, &count), STATUS_SUCCESS);
  ASSERT_EQ(count, payload.size());
  EXPECT_EQ(std::vector<UCHAR>(second.buffer.begin(), second.buffer.begin() + payload.size()), payload);
  EXPECT_EQ(first.buffer, std::vector<UCHAR>(MaxFrame, 0)) << "the cancelled read's buffer was written";
  holdLine(false);
  // Ends every read still left should one not have ended above.
  EXPECT_EQ(closeB1(), STATUS_SUCCESS);
}

TEST_F(KvUsbBChannelTest, AWriteOnAClosedBChannelIsRefusedWhileTheOtherRuns)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_B2_OPEN, 2, MaxFrame, HdlcMode), STATUS_SUCCESS);
  ASSERT_EQ(client.control(true, IOCTL_KV_B2_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  UCHAR frame[] = {1, 2, 3};
  EXPECT_EQ(client.control(true, IOCTL_KV_B2_WRITE, frame, sizeof(frame), nullptr, 0), STATUS_CANCELLED);
  EXPECT_EQ(client.control(true, IOCTL_KV_B1_WRITE, frame, sizeof(frame), nullptr, 0), STATUS_SUCCESS);
  EXPECT_FALSE(model()->BChannel(2).Open);
  EXPECT_TRUE(model()->BChannel(1).Open);
}

TEST_F(KvUsbBChannelTest, AConnectedBChannelRefusesSleepAndRemovalUntilItIsClosed)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B2_OPEN, 2, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
  EXPECT_NE(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
  EXPECT_FALSE(traced("# B-Channel connection activ, sleep not allowded").empty());
  PKV_DEVNODE devnode = KvPnpDevnodeOfDevice(client.device());
  ASSERT_NE(devnode, nullptr);
  EXPECT_EQ(KvPnpQueryRemoveDevice(devnode), STATUS_DEVICE_BUSY);
  EXPECT_FALSE(traced("Some B-Channel is open").empty());
  ASSERT_EQ(client.control(true, IOCTL_KV_B2_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
}

TEST_F(KvUsbBChannelTest, TheDChannelOpenersFileTakesItsBChannelsWithIt)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
  KvUsbClient other;
  ASSERT_EQ(other.open(DeviceName), STATUS_SUCCESS);
  EXPECT_EQ(other.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT), STATUS_ACCESS_DENIED);
  client.close();
  EXPECT_TRUE(kvusbWaitUntil([&] { return !model()->BChannel(1).Open; }, 3000)) << "the adapter is told to close B1";
  EXPECT_EQ(other.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
}

// A stall of the B-channel OUT endpoint in the middle of a frame loses the rest of it: the pump's reset after the
// pipe's restart fails that write, and the next frame goes out and comes back whole.
TEST_F(KvUsbBChannelTest, AStallInTheMiddleOfAFrameFailsItsWriteAndTheNextFrameGoesThrough)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  CBChannelReader reader(client, IOCTL_KV_B1_READ, MaxFrame);
  // The first frame's second fragment meets the stall.
  const uint8_t bOut = kvsim::AdapterSettings().BOutEndpoint;
  model()->AddFault({bOut, -1, -1, 1, 1, kvsim::FaultAction::Stall, 0});
  std::vector<UCHAR> lost = kvusbPattern(MaxFrame, 0x11);
  ULONG_PTR written = 1;
  EXPECT_EQ(client.control(true, IOCTL_KV_B1_WRITE, lost.data(), MaxFrame, nullptr, 0, &written, 10000),
            STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(written, 0u);
  std::vector<UCHAR> next = kvusbPattern(150, 0x23);
  ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, next.data(), 150, nullptr, 0, &written, 10000), STATUS_SUCCESS);
  EXPECT_EQ(written, 150u);
  EXPECT_TRUE(kvusbWaitUntil([&] { return !reader.reads().empty(); }, 10000)) << describe(model()->BChannel(1));
  ASSERT_EQ(closeB1(), STATUS_SUCCESS);
  reader.join();
  EXPECT_EQ(reader.reads(), std::vector<std::vector<UCHAR>>{next}) << "the cut frame does not reach the far end";
  EXPECT_FALSE(model()->IsHalted(bOut));
}

struct SyncFault {
  const char* name;
  bool answered;
  int syncByte; // -1: the adapter's own count
  UCHAR mode;
  const char* traced; // what kvusb reports of it, or nullptr
};

// An adapter that answers the sync handshake wrongly, or not at all.
class KvUsbSyncFaultTest : public KvUsbPcFixture, public ::testing::WithParamInterface<SyncFault> {
protected:
  void SetUp() override
  {
    KvUsbPcFixture::SetUp();
    kvsim::AdapterSettings settings;
    settings.AnswerSyncRequests = GetParam().answered;
    settings.SyncByteOverride = GetParam().syncByte;
    ASSERT_TRUE(plugOnEchoLine(settings)) << "the adapter's device did not come";
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  }
  void TearDown() override
  {
    client.close();
    KvUsbPcFixture::TearDown();
  }

  KvUsbClient client;
};

// Whatever the adapter answers, the FIFO estimate never goes below empty: every write of several sync phases goes
// out to the adapter, none waits for ever.
TEST_P(KvUsbSyncFaultTest, TransmissionGoesOnWhateverTheAdapterAnswersTheSync)
{
  const SyncFault& c = GetParam();
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, c.mode), STATUS_SUCCESS);
  // Frames of the largest length, or a stream long enough for several sync phases.
  const ULONG length = c.mode == KV_MODE_TRANSPARENT ? 2000 : MaxFrame;
  ULONG sent = 0;
  for (UCHAR seed = 0; seed < 5; ++seed) {
    std::vector<UCHAR> data = kvusbPattern(length, seed);
    ULONG_PTR written = 0;
    // A sync phase the adapter never answers pauses transmission for 60 fragments of 4 ms.
    ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, data.data(), length, nullptr, 0, &written, 10000), STATUS_SUCCESS)
        << "write " << static_cast<int>(seed) << ", " << describe(model()->BChannel(1));
    EXPECT_EQ(written, length);
    sent += length;
  }
  EXPECT_TRUE(kvusbWaitUntil([&] { return model()->BChannel(1).OctetsFromPc >= sent; }, 5000))
      << model()->BChannel(1).OctetsFromPc << " octets reached the adapter";
  if (c.answered) {
    EXPECT_GT(model()->BChannel(1).SyncAnswers, 0u) << "the adapter answered a sync with its wrong byte";
  }
  if (c.traced != nullptr) {
    EXPECT_FALSE(traced(c.traced).empty());
  }
  EXPECT_EQ(client.control(true, IOCTL_KV_B1_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KvUsbSyncFaultTest,
    ::testing::Values(SyncFault{"SyncByteBeyondTheFragmentHdlc", true, 255, HdlcMode, nullptr},
                      SyncFault{"SyncByteBeyondTheFragmentTransparent", true, 255, KV_MODE_TRANSPARENT, nullptr},
                      SyncFault{"NeverAnsweredHdlc", false, -1, HdlcMode, "!! D6 missing (60 x synchronized count) !!"},
                      SyncFault{"NeverAnsweredTransparent", false, -1, KV_MODE_TRANSPARENT,
                                "!! D6 missing (60 x synchronized count) !!"}),
    [](const ::testing::TestParamInfo<SyncFault>& info) { return std::string(info.param.name); });

// The line as fast as the PC answers it.
class KvUsbFastLineTest : public KvUsbBChannelTest {
protected:
  void SetUp() override
  {
    m_linePause = std::chrono::microseconds(0);
    KvUsbBChannelTest::SetUp();
  }
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers slow the PC several times over: a shorter line keeps the run short.
constexpr uint64_t FastLineSeconds = 20;
#else
constexpr uint64_t FastLineSeconds = 2 * 60;
#endif

// Minutes of line time on both B-channels at once: B1 carries HDLC frames back to back, B2 one transparent
// stream. Every frame and every octet comes back in order, the adapter's FIFOs are never overrun, and the
// transparent stream never runs dry inside its data.
TEST_F(KvUsbFastLineTest, MinutesOfLineTimeOnBothBChannelsComeBackWhole)
{
  constexpr uint64_t LineOctets = FastLineSeconds * 8000;
  constexpr ULONG StreamRead = 2000;
  // A line interval waits up to half a second for the PC's answer, and a frame may wait behind a full FIFO (16
  // intervals), its own octets (8) and a sync pause (60 fragments): on a loaded machine a write may take that long.
  constexpr int WriteBound = (16 + 8 + 60) * 500 + 10000;
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_B2_OPEN, 2, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
  // The line brings frames back about ten times as fast as a real one, and a frame with no read waiting is
  // dropped: enough reads wait for a reader thread that a loaded machine keeps from running for a while.
  constexpr size_t FrameReads = 256;
  CBChannelReader frames(client, IOCTL_KV_B1_READ, MaxFrame, FrameReads);
  CBChannelReader stream(client, IOCTL_KV_B2_READ, StreamRead, FrameReads);
  uint64_t underrunsBefore = model()->BChannel(2).TxUnderruns;

  std::vector<UCHAR> data = kvusbPattern(LineOctets, 0x11);
  for (size_t i = 0; i < data.size(); i += 251) {
    data[i] = static_cast<UCHAR>(i / 251); // so that no stretch of the stream repeats an earlier one
  }
  NTSTATUS streamStatus = STATUS_PENDING;
  std::atomic<bool> streamSent{false};
  std::thread writer([&] {
    ULONG_PTR written = 0;
    streamStatus = client.control(true, IOCTL_KV_B2_WRITE, data.data(), static_cast<ULONG>(data.size()), nullptr, 0,
                                  &written, 600000);
    streamSent = true;
  });
  // Frames for as long as the stream runs, so that neither channel's reads wait on an idle line.
  std::vector<std::vector<UCHAR>> sent;
  for (UCHAR seed = 0; !streamSent; ++seed) {
    std::vector<UCHAR> frame = kvusbPattern(1 + (seed * 37) % MaxFrame, seed);
    ULONG_PTR written = 0;
    NTSTATUS status = client.control(true, IOCTL_KV_B1_WRITE, frame.data(), static_cast<ULONG>(frame.size()), nullptr,
                                     0, &written, WriteBound);
    if (status != STATUS_SUCCESS) {
      ADD_FAILURE() << "write " << sent.size() << ": status " << std::hex << status << ", "
                    << describe(model()->BChannel(1));
      break;
    }
    sent.push_back(std::move(frame));
  }
  writer.join();
  ASSERT_EQ(streamStatus, STATUS_SUCCESS);
  EXPECT_TRUE(kvusbWaitUntil([&] { return frames.reads().size() >= sent.size(); }, 10000))
      << frames.reads().size() << " of " << sent.size() << " frames, " << describe(model()->BChannel(1));
  EXPECT_TRUE(kvusbWaitUntil([&] { return kvusbFindWhole(stream.octets(), data) != std::string::npos; }, 10000))
      << stream.octets().size() << " octets, " << describe(model()->BChannel(2));
  uint64_t underrunsAfter = model()->BChannel(2).TxUnderruns;
  ASSERT_EQ(closeB1(), STATUS_SUCCESS);
  ASSERT_EQ(client.control(true, IOCTL_KV_B2_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  frames.join();
  stream.join();
  EXPECT_TRUE(frames.reads() == sent) << "frames lost or changed";
  EXPECT_GE(model()->BChannel(2).OctetsFromPc, LineOctets);
  for (ULONG channel : {1u, 2u}) {
    kvsim::BChannelStats stats = model()->BChannel(channel);
    EXPECT_EQ(stats.TxOverruns, 0u) << channel;
    EXPECT_EQ(stats.RxOverruns, 0u) << channel;
  }
  EXPECT_EQ(underrunsAfter, underrunsBefore);
}

} // namespace
