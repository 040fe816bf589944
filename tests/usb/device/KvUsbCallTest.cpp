// A kernel client that speaks DSS1 itself on kvusb's D-channel, with kvcapi's coder, calls the exchange's echo
// number through the adapter, moves data both ways on the B-channel the network gave it, verified octet by octet,
// and clears the call.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KvUsbCallFixture.h"

namespace {

constexpr ULONG MaxFrame = 200;
constexpr ULONG TransparentRead = 100;

std::vector<UCHAR> readFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct CallCase {
  const char* name;
  UCHAR mode;
};

class KvUsbCallTest : public KvUsbCallFixture, public ::testing::WithParamInterface<CallCase> {
protected:
  // HDLC frames of many lengths come back whole, each in a read of the largest frame's length.
  void hdlcBothWays(ULONG write, ULONG read)
  {
    CBChannelReader reader(client, read, MaxFrame);
    std::vector<std::vector<UCHAR>> frames;
    UCHAR seed = 3;
    for (size_t length : {1u, 32u, 64u, 199u, 200u, 7u, 150u}) {
      frames.push_back(kvusbPattern(length, seed));
      seed = static_cast<UCHAR>(seed + 41);
    }
    for (const std::vector<UCHAR>& frame : frames) {
      ULONG_PTR written = 0;
      ASSERT_EQ(
          client.control(true, write, frame.data(), static_cast<ULONG>(frame.size()), nullptr, 0, &written, 10000),
          STATUS_SUCCESS);
      EXPECT_EQ(written, frame.size());
    }
    EXPECT_TRUE(kvusbWaitUntil([&] { return reader.reads().size() >= frames.size(); }, 10000))
        << reader.reads().size() << " frames came back";
    closeBChannel();
    reader.join();
    EXPECT_EQ(reader.reads(), frames);
  }

  // Transparent octets come back in their order, and the line carried them as they were written.
  void transparentBothWays(ULONG write, ULONG read)
  {
    CBChannelReader reader(client, read, TransparentRead);
    std::vector<UCHAR> data = kvusbPattern(3000, 0x35);
    ULONG_PTR written = 0;
    ASSERT_EQ(client.control(true, write, data.data(), static_cast<ULONG>(data.size()), nullptr, 0, &written, 10000),
              STATUS_SUCCESS);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(kvusbWaitUntil([&] { return kvusbFindWhole(reader.octets(), data) != std::string::npos; }, 10000))
        << reader.octets().size() << " octets came back";
    closeBChannel();
    reader.join();
    m_exchange->FlushTrace();
    EXPECT_NE(kvusbFindWhole(readFile(m_exchange->TraceBPath(LineName, m_bChannel, true)), data), std::string::npos)
        << "the line trace holds the octets as written";
  }

  void closeBChannel()
  {
    EXPECT_EQ(client.control(true, m_bChannel == 1 ? IOCTL_KV_B1_CLOSE : IOCTL_KV_B2_CLOSE, nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
  }
};

TEST_P(KvUsbCallTest, ACallToTheEchoNumberCarriesDataBothWays)
{
  const CallCase& c = GetParam();
  CDss1Caller caller(client);
  ASSERT_NO_FATAL_FAILURE(placeCall(caller));

  ULONG open = m_bChannel == 1 ? IOCTL_KV_B1_OPEN : IOCTL_KV_B2_OPEN;
  ULONG write = m_bChannel == 1 ? IOCTL_KV_B1_WRITE : IOCTL_KV_B2_WRITE;
  ULONG read = m_bChannel == 1 ? IOCTL_KV_B1_READ : IOCTL_KV_B2_READ;
  ASSERT_EQ(client.openStream(open, m_bChannel, MaxFrame, c.mode), STATUS_SUCCESS);
  if (c.mode == KV_MODE_TRANSPARENT) {
    transparentBothWays(write, read);
  } else {
    hdlcBothWays(write, read);
  }
  clearCall(caller);
}

INSTANTIATE_TEST_SUITE_P(Modes, KvUsbCallTest,
                         ::testing::Values(CallCase{"hdlc", KV_MODE_HDLC_TRACE_ERRORS},
                                           CallCase{"transparent", KV_MODE_TRANSPARENT}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

} // namespace
