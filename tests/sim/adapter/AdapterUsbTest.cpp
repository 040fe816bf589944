/*
 * Drives a simulated USB ISDN adapter from the host side and checks what a PC would see:
 * descriptors, vendor requests, blocks on streams, line frames, injected faults and unplugging.
 * The base fixture pairs a device model with a scripted host, and make() replaces both when a test
 * needs other settings. Two derived fixtures select how blocks reach the PC: announced on the
 * event endpoint and fetched with a vendor request, or pushed as fragments on the control channel.
 * Tests of data endpoints call Start first, because these do not answer until a configuration is
 * set. Simulated time moves through AdvanceTime, so timeouts are tested without waiting for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ScriptedHost.h"

namespace kvtest {
namespace {

using namespace kvsim;
using ::testing::ElementsAre;

std::string asciiOf(const Bytes& stringDescriptor)
{
  std::string text;
  // Skips the length and type bytes, then takes the low byte of each UTF-16 unit, which is enough
  // for ASCII: {6, 3, 'S', 0, 'N', 0} gives "SN". An odd last byte is ignored, and a descriptor of
  // two bytes or fewer gives an empty string.
  for (size_t i = 2; i + 1 < stringDescriptor.size(); i += 2) {
    text.push_back(static_cast<char>(stringDescriptor[i]));
  }
  return text;
}

// The endpoint descriptors of interface 0, walked the way kvusb walks them: 7 bytes each after the interface.
std::vector<std::pair<uint8_t, uint16_t>> endpointsOf(const Bytes& configuration)
{
  std::vector<std::pair<uint8_t, uint16_t>> endpoints;
  // The configuration and interface descriptors take 9 bytes each, so the first endpoint starts at
  // byte 18, and the endpoint count is byte 4 of the interface, byte 13 overall. The at() calls
  // throw on a descriptor that is too short, which fails the test instead of reading past the end.
  size_t pos = 9 + 9;
  const uint8_t count = configuration.at(9 + 4);
  for (uint8_t i = 0; i < count; i++, pos += 7) {
    EXPECT_EQ(7, configuration.at(pos));
    EXPECT_EQ(UsbDescriptorEndpoint, configuration.at(pos + 1));
    endpoints.emplace_back(configuration.at(pos + 2),
                           static_cast<uint16_t>(configuration.at(pos + 4) | configuration.at(pos + 5) << 8));
  }
  return endpoints;
}

class AdapterTest : public ::testing::Test {
protected:
  // Can be called again within a test to start over with other settings. It makes a new device, so
  // streams, faults, waiting blocks and the configuration of the earlier one are gone, and Start
  // has to be called again before data endpoints are used.
  void make(AdapterSettings settings = AdapterSettings())
  {
    device = std::make_unique<CAdapterModel>(std::move(settings));
    host = std::make_unique<ScriptedHost>(*device);
  }
  void SetUp() override { make(); }

  std::unique_ptr<CAdapterModel> device;
  std::unique_ptr<ScriptedHost> host;
};

TEST_F(AdapterTest, DeviceDescriptorCarriesTheIdentitySettings)
{
  AdapterSettings settings;
  settings.VendorId = 0x1234;
  settings.ProductId = 0x5678;
  settings.BcdDevice = 0x0305;
  settings.ConfigurationCount = 2;
  make(settings);
  // 18 bytes is the full device descriptor. Its two-byte fields are sent low byte first, so vendor
  // 0x1234 arrives as 0x34 at byte 8 and 0x12 at byte 9; byte 17 is the number of configurations.
  Bytes d = host->GetDescriptor(UsbDescriptorDevice, 0, 18).Data;
  ASSERT_EQ(18u, d.size());
  EXPECT_EQ(0x34, d[8]);
  EXPECT_EQ(0x12, d[9]);
  EXPECT_EQ(0x78, d[10]);
  EXPECT_EQ(0x56, d[11]);
  EXPECT_EQ(0x05, d[12]); // bcdDevice, which the PC reports as productId
  EXPECT_EQ(0x03, d[13]);
  EXPECT_EQ(2, d[17]);
  // A shorter read gets the head of the descriptor.
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), host->GetDescriptor(UsbDescriptorDevice, 0, 8).Data);
}

TEST_F(AdapterTest, ConfigurationHoldsExactlyTheEndpointsThePcRegisters)
{
  struct Case {
    bool controlChannel;
    uint8_t bOut;
    std::vector<std::pair<uint8_t, uint16_t>> endpoints;
  };
  // The order within a row matters, since the lists are compared whole. The control channel adds
  // the pair 0x84 and 0x05 at the end, while BOutEndpoint changes just the address of the third
  // entry.
  const Case cases[] = {
      {true, 0x02, {{0x81, 8}, {0x82, 64}, {0x02, 64}, {0x84, 64}, {0x05, 64}}},
      {false, 0x02, {{0x81, 8}, {0x82, 64}, {0x02, 64}}},
      {false, 0x03, {{0x81, 8}, {0x82, 64}, {0x03, 64}}},
  };
  for (const Case& c : cases) {
    AdapterSettings settings;
    settings.HasControlChannel = c.controlChannel;
    settings.BOutEndpoint = c.bOut;
    settings.ConfigurationCount = 2;
    make(settings);
    for (uint8_t index = 0; index < 2; index++) {
      Bytes config = host->GetDescriptor(UsbDescriptorConfiguration, index, 1024).Data;
      ASSERT_GE(config.size(), 18u);
      // The total length the descriptor states has to match the bytes returned, because a host
      // uses it to size its buffer and to find the end of the endpoint list.
      EXPECT_EQ(config.size(), static_cast<size_t>(config[2] | config[3] << 8));
      EXPECT_LE(config.size(), 1024u);
      EXPECT_EQ(index + 1, config[5]) << "value v sits at index v - 1";
      EXPECT_EQ(0, config[9 + 2]) << "interface 0";
      EXPECT_EQ(0, config[9 + 3]) << "alternate setting 0";
      EXPECT_EQ(c.endpoints, endpointsOf(config));
    }
    // Two configurations have indexes 0 and 1, so index 2 is the first one past the end.
    EXPECT_EQ(UsbStatus::Stall, host->GetDescriptor(UsbDescriptorConfiguration, 2, 1024).Status);
  }
}

TEST_F(AdapterTest, StringsAreReadByLengthFirstAndCarryTheSettings)
{
  AdapterSettings settings;
  settings.DeviceName = "ADAPTER1";
  settings.SerialNumber = "SN42";
  settings.Msn = "0301234";
  make(settings);
  const std::pair<uint8_t, std::string> strings[] = {{2, "ADAPTER1"}, {3, "SN42"}, {4, "0301234"}};
  for (const auto& [index, text] : strings) {
    // Four bytes are enough to learn bLength, which is the size of the second read. "SN42" has 2
    // header bytes and 4 characters of 2 bytes each, so head[0] is 10.
    Bytes head = host->GetDescriptor(UsbDescriptorString, index, 4).Data;
    ASSERT_EQ(4u, head.size());
    EXPECT_EQ(UsbDescriptorString, head[1]);
    Bytes full = host->GetDescriptor(UsbDescriptorString, index, head[0]).Data;
    EXPECT_EQ(head[0], full.size());
    EXPECT_EQ(text, asciiOf(full));
  }
  EXPECT_EQ(UsbStatus::Stall, host->GetDescriptor(UsbDescriptorString, 9, 4).Status);
}

TEST_F(AdapterTest, GetInfoAnswersBeforeTheConfigurationIsSet)
{
  AdapterSettings settings;
  settings.FifoSizes = {300, 0x1234};
  settings.MaxControlTransferSize = 0x0180;
  make(settings);
  ASSERT_EQ(0, device->Configuration());
  struct Case {
    uint16_t index;
    uint16_t length;
    Bytes answer;
  };
  // Index 0 gives the number of B-channels, index 1 two bytes per FIFO size and index 2 the
  // largest control transfer, low byte first. 300 is 0x012C and so arrives as 0x2C, 0x01.
  const Case cases[] = {
      {0, 1, {2}},
      {1, 4, {0x2C, 0x01, 0x34, 0x12}},
      {1, 2, {0x2C, 0x01}}, // a shorter read gets the head
      {2, 2, {0x80, 0x01}},
  };
  for (const Case& c : cases) {
    UsbCompletionResult result = host->VendorIn(AdapterVendorGetInfo, c.index, c.length);
    EXPECT_EQ(UsbStatus::Success, result.Status) << c.index;
    EXPECT_EQ(c.answer, result.Data) << c.index;
  }
  EXPECT_EQ(UsbStatus::Stall, host->VendorIn(AdapterVendorGetInfo, 3, 2).Status);
  // Data endpoints do not answer until the configuration is set.
  EXPECT_EQ(UsbStatus::NotResponding, host->In(AdapterEventEndpoint, 8)->Get().Status);
  ASSERT_EQ(UsbStatus::Success, host->SetConfiguration(1));
  EXPECT_EQ(1, device->Configuration());
  // A refused value is answered with a stall; this device has the default number of
  // configurations, and value 2 is not among them.
  EXPECT_EQ(UsbStatus::Stall, host->SetConfiguration(2));
}

TEST_F(AdapterTest, OpenStreamTable)
{
  AdapterSettings settings;
  settings.BChannelCount = 1;
  make(settings);
  host->Start();
  struct Case {
    uint16_t stream;
    uint16_t value;
    UsbStatus status;
    bool open;
    uint8_t mode;
  };
  // The low byte of the value is 1 to open and 0 to close, and the high byte is the mode: 0x7E01
  // opens in mode 0x7E. Rows share one device and run in order, so the third row reopens what the
  // second opened and the last one closes the stream 3 opened above it. Stream 31 is the highest
  // number accepted.
  const Case cases[] = {
      {0, 0x0001, UsbStatus::Success, true, 0x00}, // kvcapi's D-channel
      {1, 0x7E01, UsbStatus::Success, true, 0x7E}, // B1 HDLC
      {1, 0x5501, UsbStatus::Success, true, 0x55}, // re-open of an open stream, now transparent
      {2, 0x7E01, UsbStatus::Stall, false, 0x00},  // the device has one B-channel
      {3, 0x0001, UsbStatus::Success, true, 0x00}, // transfer channel
      {31, 0x0001, UsbStatus::Success, true, 0x00}, {32, 0x0001, UsbStatus::Stall, false, 0x00},
      {4, 0x0002, UsbStatus::Stall, false, 0x00},   // neither open nor close
      {3, 0x0000, UsbStatus::Success, false, 0x00}, // close
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, host->VendorOut(AdapterVendorOpenStream, c.value, c.stream).Status) << c.stream;
    EXPECT_EQ(c.open, device->IsStreamOpen(c.stream)) << c.stream;
    if (c.open) {
      EXPECT_EQ(c.mode, device->StreamMode(c.stream)) << c.stream;
    }
  }
  EXPECT_TRUE(device->BChannel(1).Open);
}

class EventPipeTest : public AdapterTest {
protected:
  void SetUp() override
  {
    // Without the control channel a block for the PC is held in the device, announced on the event
    // endpoint and handed over when the host asks for it with READ_BLOCK.
    AdapterSettings settings;
    settings.HasControlChannel = false;
    make(settings);
    host->Start();
  }
};

TEST_F(EventPipeTest, WrittenBlockIsAnnouncedAndFetchedWithReadBlock)
{
  ASSERT_EQ(UsbStatus::Success, host->OpenStream(5, 0));
  Bytes block{0x00, 'h', 'e', 'l', 'l', 'o'}; // byte 0 carries the stream; the device trusts wIndex
  ASSERT_EQ(UsbStatus::Success, host->VendorOut(AdapterVendorWriteBlock, 0, 5, block).Status);

  UsbCompletionResult event = host->In(AdapterEventEndpoint, 8)->Get();
  ASSERT_EQ(UsbStatus::Success, event.Status);
  // With no line connected, the written block comes back to the PC on its own stream. The
  // announcement carries the stream, then the block's length with the low byte first: 6, 0.
  EXPECT_THAT(event.Data, ElementsAre(0x10, AdapterEventBlockWaiting, 5, 6, 0));

  UsbCompletionResult read = host->VendorIn(AdapterVendorReadBlock, 5, 6);
  EXPECT_EQ(UsbStatus::Success, read.Status);
  // Byte 0 was written as 0 and comes back as 5: the device puts in the stream number from the
  // request's index.
  EXPECT_EQ((Bytes{5, 'h', 'e', 'l', 'l', 'o'}), read.Data);
  // Nothing waits any more: a READ_BLOCK is refused, not answered with an empty block.
  EXPECT_EQ(UsbStatus::Stall, host->VendorIn(AdapterVendorReadBlock, 5, 6).Status);
}

TEST_F(EventPipeTest, OneAnnouncementPerStreamAtATimeAndAgainWhenNotFetched)
{
  ASSERT_EQ(UsbStatus::Success, host->OpenStream(7, 0));
  host->VendorOut(AdapterVendorWriteBlock, 0, 7, {7, 1});
  host->VendorOut(AdapterVendorWriteBlock, 0, 7, {7, 2, 2});
  InPoller events(*device, AdapterEventEndpoint, 8);
  // Two blocks wait, but the second stays unannounced until the first is fetched, so the host
  // always knows which length belongs to its next read.
  EXPECT_EQ(1u, events.Packets().size());

  device->AdvanceTime(std::chrono::milliseconds(999));
  EXPECT_EQ(1u, events.Packets().size());
  // The announcement is repeated once a full 1000 ms have passed without a fetch: 999 ms give
  // nothing, one more gives the second packet. It still names the first block, length 2.
  device->AdvanceTime(std::chrono::milliseconds(1));
  ASSERT_EQ(2u, events.Packets().size());
  EXPECT_THAT(events.Packets()[1], ElementsAre(0x10, AdapterEventBlockWaiting, 7, 2, 0));

  EXPECT_EQ((Bytes{7, 1}), host->VendorIn(AdapterVendorReadBlock, 7, 2).Data);
  // Fetching the first block announces the next one at once, with no time passing: length 3 now.
  ASSERT_EQ(3u, events.Packets().size());
  EXPECT_THAT(events.Packets()[2], ElementsAre(0x10, AdapterEventBlockWaiting, 7, 3, 0));
  // A read shorter than the block takes the block; the rest is lost.
  EXPECT_EQ((Bytes{7, 2}), host->VendorIn(AdapterVendorReadBlock, 7, 2).Data);
  EXPECT_EQ(0u, device->WaitingBlocks(7));
}

TEST_F(EventPipeTest, BlocksForStreamsThatAreNotOpenAreRefused)
{
  EXPECT_EQ(UsbStatus::Stall, host->VendorOut(AdapterVendorWriteBlock, 0, 9, {9, 1, 2}).Status);
  EXPECT_EQ(UsbStatus::Stall, host->VendorOut(AdapterVendorWriteBlock, 0, 1, {1, 1, 2}).Status);
  ASSERT_EQ(UsbStatus::Success, host->OpenStream(9, 0));
  // Stream 9 is open by now, so the refusal comes from the length alone.
  Bytes tooLong(257, 9);
  EXPECT_EQ(UsbStatus::Stall, host->VendorOut(AdapterVendorWriteBlock, 0, 9, tooLong).Status);
  // Closing a stream drops what waited for it.
  host->VendorOut(AdapterVendorWriteBlock, 0, 9, {9, 1});
  EXPECT_EQ(1u, device->WaitingBlocks(9));
  host->CloseStream(9);
  EXPECT_EQ(0u, device->WaitingBlocks(9));
}

TEST_F(EventPipeTest, VendorResetClosesEveryStream)
{
  host->OpenStream(0, 0);
  host->OpenStream(1, 0x7E);
  host->OpenStream(6, 0);
  host->VendorOut(AdapterVendorWriteBlock, 0, 6, {6, 1});
  EXPECT_EQ(UsbStatus::Success, host->VendorOut(AdapterVendorReset, 0, 0).Status);
  EXPECT_FALSE(device->IsStreamOpen(0));
  EXPECT_FALSE(device->IsStreamOpen(6));
  EXPECT_FALSE(device->BChannel(1).Open);
  EXPECT_EQ(0u, device->WaitingBlocks(6));
  // A vendor reset clears the streams but keeps the configuration, so the data endpoints go on
  // working without another SET_CONFIGURATION. A bus reset, tested further down, drops both.
  EXPECT_EQ(1, device->Configuration());
}

class ControlChannelTest : public AdapterTest {
protected:
  void SetUp() override
  {
    make();
    host->Start();
  }
};

TEST_F(ControlChannelTest, SplitBlockFollowsThePcsRule)
{
  Bytes block(100);
  for (size_t i = 0; i < block.size(); i++) {
    block[i] = static_cast<uint8_t>(i);
  }
  block[0] = 3;
  // Byte 0 names the stream and is moved into the fragment header, which leaves 99 bytes to carry.
  // Each fragment has 2 header bytes: 0x40 plus the stream, then 0x80 for the first or 0x40 for
  // the last, plus the payload length. A 64-byte packet so holds 62 bytes, and 62 + 37 = 99.
  auto transfers = SplitControlBlock(block, 64);
  ASSERT_EQ(2u, transfers.size());
  EXPECT_EQ(64u, transfers[0].size());
  EXPECT_EQ(0x43, transfers[0][0]);
  EXPECT_EQ(0x80 | 62, transfers[0][1]);
  EXPECT_EQ(1, transfers[0][2]);
  EXPECT_EQ(39u, transfers[1].size());
  EXPECT_EQ(0x40 | 37, transfers[1][1]);
  EXPECT_EQ(99, transfers[1].back());

  EXPECT_EQ((std::vector<Bytes>{{3, 1, 2}}), SplitControlBlock({0xE3, 1, 2}, 64)) << "unsplit: stream bits only";
  // A packet size that leaves no room for payload still makes progress, one byte a fragment.
  auto tiny = SplitControlBlock({3, 1, 2, 3}, 2);
  ASSERT_EQ(3u, tiny.size());
  EXPECT_EQ((Bytes{0x43, 0x80 | 1, 1}), tiny[0]);
  EXPECT_EQ((Bytes{0x43, 0x40 | 1, 3}), tiny[2]);
  // The six-bit length field caps fragments of large packets at 63 bytes of payload.
  Bytes big(600, 7);
  big[0] = 3;
  // 65 is 2 header bytes plus 63 of payload, although the packet could hold 512.
  EXPECT_EQ(65u, SplitControlBlock(big, 512)[0].size());
}

TEST_F(ControlChannelTest, LoopbackRoundTripsSplitBlocksOfInterleavedStreams)
{
  host->OpenStream(3, 0);
  host->OpenStream(4, 0);
  InPoller in(*device, AdapterControlInEndpoint, 64);
  Bytes a(150, 0xA0), b(80, 0xB0);
  a[0] = 3;
  b[0] = 4;
  // Block a has 149 bytes after its stream byte and splits into 62 + 62 + 25, three fragments;
  // block b has 79 and splits into 62 + 17, two.
  auto fa = SplitControlBlock(a, 64);
  auto fb = SplitControlBlock(b, 64);
  // One fragment in flight per stream; streams interleave.
  EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, fa[0]).Status);
  EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, fb[0]).Status);
  EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, fa[1]).Status);
  EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, fb[1]).Status);
  EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, fa[2]).Status);

  // The device sends a block back once its last fragment is in. Block b is finished by the fourth
  // transfer and a by the fifth, so b comes first although a was started first. The fragments
  // match the sent ones because the device splits by the same rule.
  std::vector<Bytes> expected = fb;
  expected.insert(expected.end(), fa.begin(), fa.end());
  EXPECT_EQ(expected, in.Packets());
  EXPECT_EQ(0u, device->BlocksDropped());
}

TEST_F(ControlChannelTest, BlocksForAPcThatDoesNotReadAreLostWhole)
{
  host->OpenStream(3, 0);
  Bytes block(100, 0x33);
  block[0] = 3;
  for (int i = 0; i < 200; i++) {
    // Nothing polls the control channel yet, so the blocks pile up until the device's queue is
    // full and later ones are counted as dropped. Each 100-byte block needs two fragments.
    device->QueueBlockForPc(block);
  }
  EXPECT_GT(device->BlocksDropped(), 0u);
  InPoller in(*device, AdapterControlInEndpoint, 64);
  auto packets = in.Packets();
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(0u, packets.size() % 2) << "two fragments per block, none cut";
  // The queue must begin with a first fragment and end with a last one. A block cut in half at the
  // limit would leave the PC with a piece it could not complete.
  EXPECT_EQ(0x80, packets.front()[1] & 0xC0);
  EXPECT_EQ(0x40, packets.back()[1] & 0xC0);
}

TEST_F(ControlChannelTest, MalformedFragmentsFromThePcAreDropped)
{
  host->OpenStream(3, 0);
  InPoller in(*device, AdapterControlInEndpoint, 64);
  struct Case {
    const char* name;
    std::vector<Bytes> fragments;
  };
  // The second header byte holds flags and length, so 0x80 | 5 followed by two bytes claims more
  // than it carries, and 0x40 | 2 ends a block that was never begun. The "too long" row is only a
  // seed here; the loop below fills it up.
  const Case cases[] = {
      {"continuation without start", {{0x43, 0x40 | 2, 1, 2}}},
      {"length field disagrees", {{0x43, 0x80 | 5, 1, 2}}},
      {"split header only", {{0x43}}},
      {"unsplit header only", {{0x03}}},
      {"start, then unsplit", {{0x43, 0x80 | 2, 1, 2}}},
      {"too long", {{0x43, 0x80 | 62}}},
      {"stream not open", {{0x08, 1, 2, 3}}},
  };
  for (const Case& c : cases) {
    uint64_t before = device->BlocksDropped();
    std::vector<Bytes> fragments = c.fragments;
    if (std::string(c.name) == "too long") {
      // The first fragment and four middle ones, which have neither the first nor the last flag,
      // carry 62 bytes each: 310 in all. No last fragment is sent, so the drop has to happen while
      // the block is still being collected.
      fragments[0].resize(64, 0x11);
      for (int i = 0; i < 4; i++) {
        Bytes more(64, 0x11);
        more[0] = 0x43;
        more[1] = 62;
        fragments.push_back(more);
      }
    }
    for (const Bytes& f : fragments) {
      // The USB transfer itself succeeds even when its content is useless; the drop counter is
      // where the fault shows.
      EXPECT_EQ(UsbStatus::Success, host->Out(AdapterControlOutEndpoint, f).Status) << c.name;
    }
    if (std::string(c.name) == "start, then unsplit") {
      // The unsplit block is taken on its own; the broken split one is not.
      host->Out(AdapterControlOutEndpoint, {0x03, 9});
      // The poller keeps all packets since the start of the test, so this also shows that the rows
      // before sent nothing back.
      EXPECT_EQ((std::vector<Bytes>{{0x03, 9}}), in.Packets()) << c.name;
    }
    EXPECT_GT(device->BlocksDropped(), before) << c.name;
  }
  EXPECT_EQ(1u, in.Packets().size());
}

TEST_F(AdapterTest, DChannelBlocksGoToTheLineAndFramesComeBack)
{
  FakeLine line;
  AdapterSettings settings;
  settings.LineName = "line-a";
  settings.Msn = "100";
  settings.ExtraMsns = {"101"};
  make(settings);
  ASSERT_TRUE(device->ConnectLine(&line));
  // Connecting sends the attach message with the line name and the numbers, Msn first and the
  // extra ones after it, before the host has configured the device.
  auto attach = line.Received(kvline::LineMessageType::Attach);
  ASSERT_EQ(1u, attach.size());
  std::string name;
  std::vector<std::string> msns;
  ASSERT_TRUE(kvline::ParseAttach(attach[0], &name, &msns));
  EXPECT_EQ("line-a", name);
  EXPECT_EQ((std::vector<std::string>{"100", "101"}), msns);

  host->Start();
  ASSERT_EQ(UsbStatus::Success, host->OpenStream(0, 0));
  // Opening the D-channel stream is what asks the line for activation; the device counts as active
  // when the line has answered.
  EXPECT_EQ(1u, line.Received(kvline::LineMessageType::Activate).size());
  line.Send(kvline::MakeControl(kvline::LineMessageType::Activated));
  EXPECT_TRUE(device->LineActive());

  Bytes setup{0x00, 0x08, 0x01, 0x01, 0x05};
  host->Out(AdapterControlOutEndpoint, setup);
  auto frames = line.Received(kvline::LineMessageType::DFrame);
  ASSERT_EQ(1u, frames.size());
  // The stream byte is for USB alone: it is removed on the way to the line and put in front again,
  // as 0x00, on the way back.
  EXPECT_EQ((Bytes{0x08, 0x01, 0x01, 0x05}), frames[0].Data);

  InPoller in(*device, AdapterControlInEndpoint, 64);
  Bytes answer{0x08, 0x01, 0x81, 0x02};
  line.Send(kvline::MakeDFrame(answer.data(), answer.size()));
  EXPECT_EQ((std::vector<Bytes>{{0x00, 0x08, 0x01, 0x81, 0x02}}), in.Packets());

  // A frame longer than the largest block the PC takes is dropped, not sent in pieces it cannot hold.
  Bytes huge(300, 0x11);
  line.Send(kvline::MakeDFrame(huge.data(), huge.size()));
  EXPECT_EQ(1u, in.Packets().size());

  device->Unplug();
  EXPECT_TRUE(line.Closed());
}

// Every fault a test can inject, with what the host sees.
TEST_F(AdapterTest, StalledDataEndpointStaysHaltedUntilClearFeature)
{
  host->Start();
  // The rule's fields are endpoint, request, index, matches to skip, times to apply, action and
  // the action's argument; -1 matches anything. This one applies once, so the second stall below
  // comes from the halt it left behind and not from the rule.
  device->AddFault({AdapterEventEndpoint, -1, -1, 0, 1, FaultAction::Stall, 0});
  EXPECT_EQ(UsbStatus::Stall, host->In(AdapterEventEndpoint, 8)->Get().Status);
  EXPECT_TRUE(device->IsHalted(AdapterEventEndpoint));
  EXPECT_EQ(UsbStatus::Stall, host->In(AdapterEventEndpoint, 8)->Get().Status);
  EXPECT_EQ(UsbStatus::Success, host->ClearHalt(AdapterEventEndpoint));
  auto poll = host->In(AdapterEventEndpoint, 8);
  // With the halt cleared, the poll waits as on an idle endpoint. The injected error then
  // completes it, which shows that the pipe works again.
  EXPECT_FALSE(poll->Done());
  device->InjectFifoError(FifoB2RxOverrun);
  EXPECT_THAT(poll->Get().Data, ElementsAre(0x10, 0xFF, FifoB2RxOverrun, 0, 0));

  device->AddFault({0x02, -1, -1, 0, 1, FaultAction::Stall, 0});
  EXPECT_EQ(UsbStatus::Stall, host->Out(0x02, {0x01, 0x00}).Status);
  EXPECT_EQ(UsbStatus::Stall, host->Out(0x02, {0x01, 0x00}).Status);
  host->ClearHalt(0x02);
  EXPECT_EQ(UsbStatus::Success, host->Out(0x02, {0x01, 0x00}).Status);
}

TEST_F(AdapterTest, NakedTransfersWaitUntilAbortedAndTimedOutVendorRequestsHoldTheOthers)
{
  host->Start();
  device->AddFault({AdapterBInEndpoint, -1, -1, 0, 1, FaultAction::Nak, 0});
  auto stuck = host->In(AdapterBInEndpoint, 64);
  host->OpenStream(1, 0x7E);
  // An open B-channel would normally deliver data in this time, yet the held transfer does not
  // take it. Only the abort ends it.
  device->AdvanceTime(std::chrono::milliseconds(100));
  EXPECT_FALSE(stuck->Done());
  device->Abort(AdapterBInEndpoint);
  EXPECT_EQ(UsbStatus::Cancelled, stuck->Get().Status);

  device->AddFault({0, AdapterVendorOpenStream, -1, 0, 1, FaultAction::Nak, 0});
  // Sent with Control, which hands back the pending transfer, so that both requests can be looked
  // at while the first is held. Aborting endpoint 0 cancels the one in progress and the one queued
  // behind it.
  auto open = host->Control(0x43, AdapterVendorOpenStream, 0x0001, 0, 0);
  auto info = host->Control(0xC3, AdapterVendorGetInfo, 0, 0, 1);
  EXPECT_FALSE(open->Done());
  EXPECT_FALSE(info->Done()) << "control requests are served one at a time";
  EXPECT_FALSE(device->IsStreamOpen(0));
  device->Abort(0);
  EXPECT_EQ(UsbStatus::Cancelled, open->Get().Status);
  EXPECT_EQ(UsbStatus::Cancelled, info->Get().Status);
  EXPECT_EQ(UsbStatus::Success, host->VendorIn(AdapterVendorGetInfo, 0, 1).Status);
}

TEST_F(AdapterTest, FaultRulesMatchRequestIndexSkipAndCount)
{
  // The second and third GET_INFO of index 1 fail; everything else passes.
  device->AddFault({0, AdapterVendorGetInfo, 1, 1, 2, FaultAction::NotResponding, 0});
  EXPECT_EQ(UsbStatus::Success, host->VendorIn(AdapterVendorGetInfo, 0, 1).Status);
  // The index 0 request above does not match and uses up nothing. This is the first match and is
  // skipped; the next two fail, and then the rule is spent.
  EXPECT_EQ(UsbStatus::Success, host->VendorIn(AdapterVendorGetInfo, 1, 4).Status);
  EXPECT_EQ(UsbStatus::NotResponding, host->VendorIn(AdapterVendorGetInfo, 1, 4).Status);
  EXPECT_EQ(UsbStatus::NotResponding, host->VendorIn(AdapterVendorGetInfo, 1, 4).Status);
  EXPECT_EQ(UsbStatus::Success, host->VendorIn(AdapterVendorGetInfo, 1, 4).Status);
  auto log = device->ControlLog();
  ASSERT_EQ(5u, log.size());
  EXPECT_EQ(UsbStatus::NotResponding, log[2].Status);
}

TEST_F(AdapterTest, UnplugAtAVendorRequestEndsEverythingPending)
{
  struct Events : IUsbDeviceEvents {
    int unplugged = 0;
    void OnDeviceUnplugged() override { unplugged++; }
  } events;
  device->SetEvents(&events);
  host->Start();
  auto eventPoll = host->In(AdapterEventEndpoint, 8);
  auto bPoll = host->In(AdapterBInEndpoint, 64);
  device->AddFault({0, AdapterVendorOpenStream, 3, 0, 1, FaultAction::Unplug, 0});
  EXPECT_EQ(UsbStatus::DeviceGone, host->OpenStream(3, 0));
  EXPECT_EQ(UsbStatus::DeviceGone, eventPoll->Get().Status);
  EXPECT_EQ(UsbStatus::DeviceGone, bPoll->Get().Status);
  EXPECT_EQ(1, events.unplugged);
  EXPECT_FALSE(device->IsPlugged());
  EXPECT_EQ(UsbStatus::DeviceGone, host->VendorIn(AdapterVendorGetInfo, 0, 1).Status);
  EXPECT_EQ(UsbStatus::DeviceGone, host->Out(0x05, {3, 1}).Status);
  // A second unplug does nothing more: the listener is told once.
  device->Unplug();
  EXPECT_EQ(1, events.unplugged);
}

TEST_F(AdapterTest, UnplugWhileStreamingFromAnotherThread)
{
  host->Start();
  host->OpenStream(1, 0x55);
  host->OpenStream(2, 0x7E);
  InPoller b(*device, AdapterBInEndpoint, 64);
  InPoller events(*device, AdapterEventEndpoint, 8);
  std::thread clock([this] {
    for (int i = 0; i < 200 && device->IsPlugged(); i++) {
      device->AdvanceTime(std::chrono::milliseconds(1));
    }
  });
  // Waits for five packets so that the unplug falls into a running stream. The clock thread is
  // joined before the checks and before the fixture destroys the device it uses.
  while (b.Packets().size() < 5) {
    std::this_thread::yield();
  }
  device->Unplug();
  clock.join();
  // Exactly one error per poller: the transfer pending at the unplug ends with DeviceGone, and the
  // poller does not submit another after it.
  EXPECT_THAT(b.Errors(), ElementsAre(UsbStatus::DeviceGone));
  EXPECT_THAT(events.Errors(), ElementsAre(UsbStatus::DeviceGone));
}

// The device's promise to the host: every transfer completes exactly once, whatever runs at the same time.
TEST_F(AdapterTest, EveryTransferCompletesOnceUnderConcurrentHostsClockAndUnplug)
{
  host->Start();
  host->OpenStream(0, 0);
  host->OpenStream(1, 0x55);
  host->OpenStream(2, 0x7E);
  host->OpenStream(4, 0);
  struct Counted {
    std::atomic<int> completions{0};
  };
  std::mutex lock;
  std::vector<std::shared_ptr<Counted>> all;
  // Makes one counter per transfer and keeps it in the shared list under the lock, since all
  // workers add to it. The callback holds its own reference to the counter, so it can run on any
  // thread and at any time.
  auto counted = [&]() {
    auto c = std::make_shared<Counted>();
    std::lock_guard<std::mutex> hold(lock);
    all.push_back(c);
    return c;
  };
  std::atomic<bool> stop{false};
  auto worker = [&](int kind) {
    for (int i = 0; !stop && i < 2000; i++) {
      auto c = counted();
      auto done = [c](const UsbCompletionResult&) { c->completions++; };
      // The kind shifts the sequence, so the three workers are at different operations in the same
      // round: at i = 0 they start with cases 0, 1 and 2.
      switch ((kind + i) % 5) {
      case 0:
        device->SubmitIn(AdapterBInEndpoint, 64, done);
        break;
      case 1:
        device->SubmitOut(0x02, {0x01, 0x55, 0x55}, done);
        break;
      case 2:
        device->SubmitOut(AdapterControlOutEndpoint, {0x04, 1, 2, 3}, done);
        break;
      case 3: {
        UsbSetupPacket setup;
        setup.RequestType = 0xC3;
        setup.Request = AdapterVendorGetInfo;
        setup.Length = 1;
        device->SubmitControl(setup, {}, done);
        break;
      }
      default:
        device->SubmitIn(i % 2 ? AdapterControlInEndpoint : AdapterEventEndpoint, 64, done);
        if (i % 7 == 0) {
          device->Abort(AdapterControlInEndpoint);
        }
        break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; k++) {
    threads.emplace_back(worker, k);
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 500; i++) {
      device->AdvanceTime(std::chrono::milliseconds(2));
      device->InjectFifoError(FifoB1RxOverrun);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Unplugged before stop is set, so workers may still submit to a device that is gone. Those
  // transfers have to complete once as well, and they are counted with the rest.
  device->Unplug();
  stop = true;
  for (std::thread& t : threads) {
    t.join();
  }
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    ASSERT_EQ(1, c->completions.load());
  }
}

TEST_F(AdapterTest, UnconfiguringEndsDataTransfersButAnswersItself)
{
  host->Start();
  auto poll = host->In(AdapterEventEndpoint, 8);
  EXPECT_EQ(UsbStatus::Success, host->SetConfiguration(0));
  // Pending data transfers end as Cancelled, not DeviceGone, because the device is still there.
  // The control request that caused it is answered with success.
  EXPECT_EQ(UsbStatus::Cancelled, poll->Get().Status);
  EXPECT_EQ(0, device->Configuration());
  EXPECT_EQ(UsbStatus::NotResponding, host->In(AdapterEventEndpoint, 8)->Get().Status);
}

TEST_F(AdapterTest, BusResetCancelsAndReturnsToTheDefaultState)
{
  host->Start();
  host->OpenStream(0, 0);
  auto poll = host->In(AdapterEventEndpoint, 8);
  device->BusReset();
  EXPECT_EQ(UsbStatus::Cancelled, poll->Get().Status);
  EXPECT_EQ(0, device->Configuration());
  EXPECT_FALSE(device->IsStreamOpen(0));
  // The device enumerates again as after a port cycle.
  host->Start();
  EXPECT_EQ(1, device->Configuration());
}

// Each size a device can get wrong (the PC must bound them); the model sends them as given.
TEST_F(AdapterTest, DeviceSuppliedSizesOutOfRangeReachTheHostAsSent)
{
  {
    // An announced block longer than the PC's block size.
    make();
    host->Start();
    auto poll = host->In(AdapterEventEndpoint, 8);
    // 1000 is 0x03E8, sent as 0xE8, 0x03. No block of that size exists; only the announcement is
    // made.
    device->AnnounceBlock(0, 1000);
    EXPECT_THAT(poll->Get().Data, ElementsAre(0x10, AdapterEventBlockWaiting, 0, 0xE8, 0x03));
  }
  {
    // An event message shorter than 5 bytes.
    auto poll = host->In(AdapterEventEndpoint, 8);
    device->InjectIn(AdapterEventEndpoint, {0x10, 0x01, 0x00});
    EXPECT_EQ((Bytes{0x10, 0x01, 0x00}), poll->Get().Data);
  }
  {
    // 255 B-channels: GET_INFO index 1 answers 510 bytes.
    AdapterSettings settings;
    settings.BChannelCount = 255;
    make(settings);
    EXPECT_EQ(Bytes{255}, host->VendorIn(AdapterVendorGetInfo, 0, 1).Data);
    EXPECT_EQ(510u, host->VendorIn(AdapterVendorGetInfo, 1, 510).Data.size());
  }
  {
    // A B OUT packet size above the PC's 64-byte requests.
    AdapterSettings settings;
    settings.BOutPacketSize = 512;
    make(settings);
    Bytes config = host->GetDescriptor(UsbDescriptorConfiguration, 0, 1024).Data;
    EXPECT_EQ((std::pair<uint8_t, uint16_t>{0x02, 512}), endpointsOf(config)[2]);
  }
  {
    // Control-channel fragments of 0, 1 and 2 bytes.
    make();
    host->Start();
    // The three polls are queued first and served in order, one packet each. An empty packet
    // completes its poll with success and no data; it does not leave it waiting.
    auto empty = host->In(AdapterControlInEndpoint, 64);
    auto first = host->In(AdapterControlInEndpoint, 64);
    auto second = host->In(AdapterControlInEndpoint, 64);
    device->InjectIn(AdapterControlInEndpoint, {});
    device->InjectIn(AdapterControlInEndpoint, {0x40});
    device->InjectIn(AdapterControlInEndpoint, {0x40, 0xC0});
    EXPECT_EQ(UsbStatus::Success, empty->Get().Status);
    EXPECT_EQ(0u, empty->Get().Data.size());
    EXPECT_EQ(Bytes{0x40}, first->Get().Data);
    EXPECT_EQ((Bytes{0x40, 0xC0}), second->Get().Data);
  }
  {
    // A string descriptor with bLength below 2, and a second read that comes back short.
    AdapterSettings settings;
    settings.StringDescriptorOverride[2] = {1, UsbDescriptorString};
    make(settings);
    EXPECT_EQ((Bytes{1, UsbDescriptorString}), host->GetDescriptor(UsbDescriptorString, 2, 4).Data);
    // Skips one match and applies to the next: the read of the length passes, and the full read is
    // cut to 3 bytes.
    device->AddFault({0, UsbRequestGetDescriptor, -1, 1, 1, FaultAction::ShortReply, 3});
    Bytes head = host->GetDescriptor(UsbDescriptorString, 3, 4).Data;
    EXPECT_EQ(3u, host->GetDescriptor(UsbDescriptorString, 3, head[0]).Data.size());
  }
  {
    // A configuration that claims more than it holds, with endpoint descriptors of the wrong length.
    AdapterSettings settings;
    // Starts from a valid descriptor so that just the changed bytes are wrong. The model sends the
    // bytes it holds and does not stretch the answer to the 2048 claimed.
    Bytes lying = BuildConfigurationDescriptor(settings, 0);
    lying[2] = 0x00;
    lying[3] = 0x08; // wTotalLength 2048
    lying[18] = 9;   // the first endpoint descriptor says 9 bytes
    settings.ConfigurationDescriptorOverride[0] = lying;
    make(settings);
    EXPECT_EQ(lying, host->GetDescriptor(UsbDescriptorConfiguration, 0, 1024).Data);
  }
  {
    // A B-channel fragment whose sync byte exceeds its data, and one with no data at all.
    make();
    host->Start();
    auto first = host->In(AdapterBInEndpoint, 64);
    auto second = host->In(AdapterBInEndpoint, 64);
    device->InjectIn(AdapterBInEndpoint, {0x41, 10, 200, 0xFF, 0xFF});
    device->InjectIn(AdapterBInEndpoint, {0x41, 0});
    EXPECT_EQ((Bytes{0x41, 10, 200, 0xFF, 0xFF}), first->Get().Data);
    EXPECT_EQ((Bytes{0x41, 0}), second->Get().Data);
  }
}

TEST_F(AdapterTest, EventsWaitForAPcThatDoesNotPollUpToALimit)
{
  host->Start();
  for (uint16_t length = 1; length <= 40; length++) {
    device->AnnounceBlock(3, length);
  }
  InPoller events(*device, AdapterEventEndpoint, 8);
  auto packets = events.Packets();
  // Of 40 announcements the newest 32 are kept, so lengths 1 to 8 were pushed out and 9 is the
  // first to arrive.
  ASSERT_EQ(32u, packets.size());
  EXPECT_EQ(9, packets.front()[3]) << "the oldest went first";
  EXPECT_EQ(40, packets.back()[3]);
}

TEST_F(AdapterTest, OversizedAndCorruptPackets)
{
  host->Start();
  auto poll = host->In(AdapterBInEndpoint, 64);
  device->InjectIn(AdapterBInEndpoint, Bytes(70, 0x01));
  UsbCompletionResult result = poll->Get();
  // A packet longer than the request is an error on USB: 70 bytes for a 64-byte poll give Babble
  // with the first 64.
  EXPECT_EQ(UsbStatus::Babble, result.Status);
  EXPECT_EQ(64u, result.Data.size());

  host->OpenStream(3, 0);
  // Changes each packet just before the host gets it; here the lowest bit of the last byte flips,
  // and 0x20 becomes 0x21.
  device->SetInFilter(AdapterControlInEndpoint, [](Bytes& packet) { packet.back() ^= 0x01; });
  auto control = host->In(AdapterControlInEndpoint, 64);
  device->QueueBlockForPc({3, 0x10, 0x20});
  EXPECT_EQ((Bytes{3, 0x10, 0x21}), control->Get().Data);

  device->AddFault({AdapterControlInEndpoint, -1, -1, 0, 1, FaultAction::ShortReply, 1});
  auto cut = host->In(AdapterControlInEndpoint, 64);
  device->QueueBlockForPc({3, 0x10, 0x20});
  // The filter is still set, and byte 0 arrives as 3 and not 2, so the filter works on the whole
  // packet before the fault cuts it to one byte.
  EXPECT_EQ(Bytes{3}, cut->Get().Data);
}

} // namespace
} // namespace kvtest
