// The adapter on a line of the real exchange: a call to the echo party placed over the D-channel blocks, data
// through the paced B-channel, and clearing, all driven from the host side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ScriptedHost.h"
#include "exchange/Exchange.h"

namespace kvtest {
namespace {

using namespace kvsim;

constexpr uint8_t MessageCallProceeding = 0x02;
constexpr uint8_t MessageConnect = 0x07;
constexpr uint8_t MessageRelease = 0x4D;

// The D-channel blocks that came from the line: [0x00][layer-3 message].
class DChannelReader {
public:
  explicit DChannelReader(CAdapterModel& device) : m_poller(device, AdapterControlInEndpoint, 64) {}

  // The first message of this type, waiting a little for the exchange's thread.
  Bytes WaitFor(uint8_t type)
  {
    for (int i = 0; i < 200; i++) {
      for (const Bytes& block : m_poller.Packets()) {
        if (block.size() >= 5 && block[0] == 0x00 && block[1] == 0x08 && block[4] == type) {
          return block;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

private:
  InPoller m_poller;
};

// The B-channel from the channel identification of a network message (basic access, 0x89 or 0x8A).
uint32_t channelOf(const Bytes& block)
{
  for (size_t i = 5; i + 2 < block.size(); i++) {
    if (block[i] == 0x18 && block[i + 1] == 1) {
      return block[i + 2] & 0x03;
    }
  }
  return 0;
}

TEST(AdapterExchangeTest, CallToTheEchoPartyCarriesDataBothWays)
{
  kvexchange::CManualClock clock;
  kvexchange::CExchange exchange(kvexchange::CExchangeConfig(), &clock);
  AdapterSettings settings;
  settings.LineName = "pc1";
  settings.Msn = "5551";
  CAdapterModel device(settings);
  ScriptedHost host(device);
  ASSERT_TRUE(device.ConnectLine(&exchange));
  EXPECT_THAT(exchange.AttachedLines(), ::testing::ElementsAre("pc1"));
  EXPECT_EQ(static_cast<int>(kvline::LineAttachAccepted), device.LineAttachResult());
  // A second adapter with the same line name is refused by the exchange.
  AdapterSettings twinSettings = settings;
  twinSettings.Msn = "5552";
  CAdapterModel twin(twinSettings);
  ASSERT_TRUE(twin.ConnectLine(&exchange));
  EXPECT_EQ(static_cast<int>(kvline::LineAttachNameInUse), twin.LineAttachResult());

  host.Start();
  ASSERT_EQ(UsbStatus::Success, host.OpenStream(StreamDChannel, 0));
  DChannelReader d(device);

  // SETUP, en bloc, unrestricted digital information, to the echo party.
  Bytes setup{0x00, 0x08, 0x01, 0x01, 0x05, 0xA1, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x70, 0x05, 0x81, '9', '0', '0', '0'};
  ASSERT_EQ(UsbStatus::Success, host.Out(AdapterControlOutEndpoint, setup).Status);
  Bytes proceeding = d.WaitFor(MessageCallProceeding);
  ASSERT_FALSE(proceeding.empty());
  EXPECT_EQ(0x81, proceeding[3]) << "the network's answer carries the call reference flag";
  const uint32_t channel = channelOf(proceeding);
  ASSERT_TRUE(channel == 1 || channel == 2);
  ASSERT_FALSE(d.WaitFor(MessageConnect).empty());

  ASSERT_EQ(UsbStatus::Success, host.OpenStream(channel, AdapterModeTransparent));
  InPoller b(device, AdapterBInEndpoint, 64);
  Bytes pattern;
  for (int i = 0; i < 40; i++) {
    pattern.push_back(static_cast<uint8_t>(0x30 + i));
  }
  Bytes fragment{static_cast<uint8_t>(channel)};
  for (uint8_t octet : pattern) {
    fragment.push_back(ReverseBits(octet));
  }
  ASSERT_EQ(UsbStatus::Success, host.Out(settings.BOutEndpoint, fragment).Status);
  // The octets go out on the line in the next intervals, the echo comes back in the ones after.
  Bytes received;
  for (int i = 0;
       i < 50 && std::search(received.begin(), received.end(), pattern.begin(), pattern.end()) == received.end(); i++) {
    device.AdvanceTime(std::chrono::milliseconds(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    received.clear();
    for (const Bytes& in : b.Packets()) {
      for (size_t k = 2; k < in.size(); k++) {
        received.push_back(ReverseBits(in[k]));
      }
    }
  }
  EXPECT_NE(received.end(), std::search(received.begin(), received.end(), pattern.begin(), pattern.end()));

  // DISCONNECT, normal clearing; the network answers with RELEASE.
  Bytes disconnect{0x00, 0x08, 0x01, 0x01, 0x45, 0x08, 0x02, 0x80, 0x90};
  ASSERT_EQ(UsbStatus::Success, host.Out(AdapterControlOutEndpoint, disconnect).Status);
  ASSERT_FALSE(d.WaitFor(MessageRelease).empty());
  Bytes releaseComplete{0x00, 0x08, 0x01, 0x01, 0x5A};
  host.Out(AdapterControlOutEndpoint, releaseComplete);

  device.Unplug();
  for (int i = 0; i < 100 && !exchange.AttachedLines().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(exchange.AttachedLines().empty());
}

TEST(AdapterExchangeTest, IncomingCallReachesThePcAsASetupBlock)
{
  kvexchange::CManualClock clock;
  kvexchange::CExchange exchange(kvexchange::CExchangeConfig(), &clock);
  AdapterSettings settings;
  settings.LineName = "pc2";
  settings.Msn = "7001";
  settings.HasControlChannel = false; // blocks are announced and fetched with READ_BLOCK
  CAdapterModel device(settings);
  ScriptedHost host(device);
  ASSERT_TRUE(device.ConnectLine(&exchange));
  host.Start();
  ASSERT_EQ(UsbStatus::Success, host.OpenStream(StreamDChannel, 0));
  InPoller events(device, AdapterEventEndpoint, 8);

  ASSERT_TRUE(device.RequestRing("7001", "0301234"));
  std::vector<Bytes> announced;
  for (int i = 0; i < 200 && announced.empty(); i++) {
    announced = events.Packets();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(announced.empty());
  ASSERT_EQ(AdapterEventBlockWaiting, announced[0][1]);
  ASSERT_EQ(StreamDChannel, announced[0][2]);
  const uint16_t length = static_cast<uint16_t>(announced[0][3] | announced[0][4] << 8);
  Bytes block = host.VendorIn(AdapterVendorReadBlock, StreamDChannel, length).Data;
  ASSERT_EQ(length, block.size());
  EXPECT_EQ(0x00, block[0]);
  EXPECT_EQ(0x08, block[1]) << "Q.931";
  EXPECT_EQ(0x05, block[4]) << "SETUP";
  const std::string text(block.begin(), block.end());
  EXPECT_NE(std::string::npos, text.find("0301234")) << "the calling number travels in the SETUP";
}

} // namespace
} // namespace kvtest
