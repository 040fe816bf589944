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

// A read without a buffer cannot take data: it ends at once with nothing, and the error trace shows the request.
TEST_F(KvUsbBChannelTest, AReadWithoutABufferEndsEmptyWithTheRequestDumped)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, HdlcMode), STATUS_SUCCESS);
  ULONG_PTR count = 0xDEAD;
  EXPECT_EQ(client.control(true, IOCTL_KV_B1_READ, nullptr, 0, nullptr, 0, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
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
  EXPECT_TRUE(kvusbWaitUntil([&] { return !model()->BChannel(1).Open; }, 3000)) << "the adapter is told to close B1";
  EXPECT_EQ(other.openStream(IOCTL_KV_B1_OPEN, 1, MaxFrame, KV_MODE_TRANSPARENT), STATUS_SUCCESS);
}

} // namespace
