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

namespace {

constexpr ULONG TransparentRead = 100;
constexpr ULONG MaxFrame = 200;
constexpr UCHAR HdlcMode = KV_MODE_HDLC_TRACE_ERRORS;

std::vector<UCHAR> pattern(size_t length, UCHAR seed)
{
  std::vector<UCHAR> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<UCHAR>(seed + 7 * i);
  }
  return bytes;
}

bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// B1's reads on a thread of their own, several queued at a time as kvcapi keeps them, until one fails (the
// channel closes). A transparent read waiting nowhere would lose what arrives meanwhile.
class CBChannelReader {
public:
  // Enough for a reader thread that the machine keeps waiting for a while.
  static constexpr size_t Queued = 16;

  CBChannelReader(KvUsbClient& client, ULONG readLength) : m_thread([this, &client, readLength] {
    std::vector<KvUsbRequest> requests(Queued);
    for (KvUsbRequest& request : requests) {
      client.startRead(request, IOCTL_KV_B1_READ, readLength);
    }
    for (size_t next = 0;; next = (next + 1) % Queued) {
      KvUsbRequest& request = requests[next];
      ULONG_PTR count = 0;
      NTSTATUS status = client.wait(request, &count, 10000);
      std::lock_guard<std::mutex> guard(m_lock);
      if (status != STATUS_SUCCESS) {
        m_endStatus = status;
        break;
      }
      request.buffer.resize(count);
      m_reads.push_back(request.buffer);
      client.startRead(request, IOCTL_KV_B1_READ, readLength);
    }
    // The channel's close ends every read still queued.
    for (KvUsbRequest& request : requests) {
      client.wait(request, nullptr, 10000);
    }
  })
  {
  }
  ~CBChannelReader() { join(); }

  void join()
  {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  std::vector<std::vector<UCHAR>> reads()
  {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reads;
  }
  std::vector<UCHAR> octets()
  {
    std::vector<UCHAR> all;
    for (const std::vector<UCHAR>& read : reads()) {
      all.insert(all.end(), read.begin(), read.end());
    }
    return all;
  }
  NTSTATUS endStatus()
  {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_endStatus;
  }

private:
  std::mutex m_lock;
  std::vector<std::vector<UCHAR>> m_reads;
  NTSTATUS m_endStatus = STATUS_PENDING;
  std::thread m_thread;
};

// Where data begin in what came back; npos when they do not come back whole.
size_t findWhole(const std::vector<UCHAR>& received, const std::vector<UCHAR>& data)
{
  auto found = std::search(received.begin(), received.end(), data.begin(), data.end());
  return found == received.end() ? std::string::npos : static_cast<size_t>(found - received.begin());
}

std::string describe(const kvsim::BChannelStats& stats)
{
  return "adapter FIFO: " + std::to_string(stats.TxOverruns) + " overruns, " + std::to_string(stats.TxUnderruns) +
         " underruns, " + std::to_string(stats.RxOverruns) + " receive overruns, " +
         std::to_string(stats.SyncAnswers) + " sync answers";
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
  CBChannelReader reader(client, TransparentRead);
  // The estimate may start high and the FIFO run dry before data come; inside the data it must not.
  uint64_t underrunsBefore = model()->BChannel(1).TxUnderruns;
  std::vector<UCHAR> data = pattern(4000, 0x21);
  ULONG_PTR written = 0;
  ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, data.data(), 4000, nullptr, 0, &written, 10000), STATUS_SUCCESS);
  EXPECT_EQ(written, 4000u);
  EXPECT_TRUE(waitUntil([&] { return findWhole(reader.octets(), data) != std::string::npos; }, 10000))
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
  CBChannelReader reader(client, MaxFrame);
  std::vector<std::vector<UCHAR>> frames;
  UCHAR seed = 1;
  for (size_t length : {1u, 2u, 37u, 64u, 150u, 199u, 200u, 90u, 5u, 200u, 126u}) {
    frames.push_back(pattern(length, seed));
    seed = static_cast<UCHAR>(seed + 29);
  }
  for (const std::vector<UCHAR>& frame : frames) {
    ULONG_PTR written = 0;
    ASSERT_EQ(client.control(true, IOCTL_KV_B1_WRITE, frame.data(), static_cast<ULONG>(frame.size()), nullptr, 0,
                             &written, 10000),
              STATUS_SUCCESS);
    EXPECT_EQ(written, frame.size()) << "a write reports the caller's bytes, not the encoded ones";
  }
  EXPECT_TRUE(waitUntil([&] { return reader.reads().size() >= frames.size(); }, 10000))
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

TEST_F(KvUsbBChannelTest, AConnectedBChannelRefusesSleepUntilItIsClosed)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B2_OPEN, 2, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
  EXPECT_NE(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
  EXPECT_FALSE(traced("# B-Channel connection activ, sleep not allowded").empty());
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
  EXPECT_TRUE(waitUntil([&] { return !model()->BChannel(1).Open; }, 3000)) << "the adapter is told to close B1";
  EXPECT_EQ(other.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
}

} // namespace
