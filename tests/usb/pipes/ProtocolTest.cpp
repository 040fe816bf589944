// The adapter's formats and start-up reads: fragments as tables, GET_INFO against the model, and every size the
// device supplies kept inside its buffer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CBChannelPipe.h"
#include "KvAdapterProtocol.h"
#include "UsbFixture.h"

namespace {

// Checks the adapter's byte formats and the reads built on them. The AdapterProtocol tests need no
// device: literal bytes go into a parser or fragmenter and the result is compared field by field.
// The AdapterInfoTest cases plug in a simulated adapter that claims too much, answers too little
// or stalls. Most of them start the control pipe and read through it, while the last one registers
// and activates the pipes to examine a negotiated size. Throughout, a length supplied by the
// device must not decide how much is stored.
TEST(AdapterProtocol, EventMessages)
{
  struct Case {
    std::vector<UCHAR> data;
    KV_EVENT_KIND kind;
    UCHAR stream;
    USHORT length;
    UCHAR errorBits;
  };
  // Bytes 3 and 4 are the length, low byte first: 0x2A, 0x01 is 0x12A. With 0xFF in byte 1, byte 2
  // is read as error bits instead of a stream. Four bytes are one too few, and a sixth is ignored.
  const Case cases[] = {
      {{0x10, 0x01, 0x00, 0x2A, 0x01}, kvEventBlockWaiting, 0, 0x12A, 0},
      {{0x10, 0x01, 0x05, 0xFF, 0xFF, 0x77}, kvEventBlockWaiting, 5, 0xFFFF, 0},
      {{0x10, 0xFF, 0x82, 0, 0}, kvEventFifoError, 0, 0, 0x82},
      {{0x11, 0x01, 0x00, 1, 0}, kvEventNone, 0, 0, 0},
      {{0x10, 0x01, 0x03, 0x20}, kvEventShort, 0, 0, 0},
      {{}, kvEventShort, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Left uninitialised on purpose of the check: the zeros expected below hold only if the
    // decoder sets every field, even for short or unknown messages.
    KV_EVENT_MESSAGE message;
    EXPECT_EQ(c.kind, KvDecodeEventMessage(c.data.data(), static_cast<ULONG>(c.data.size()), &message));
    EXPECT_EQ(c.stream, message.stream);
    EXPECT_EQ(c.length, message.length);
    EXPECT_EQ(c.errorBits, message.errorBits);
  }
}

TEST(AdapterProtocol, ControlFragmentsOfAHundredByteBlock)
{
  // Each byte holds its own index, so the comparisons below also prove which offset a fragment was
  // copied from.
  std::vector<UCHAR> block(100);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<UCHAR>(i);
  }
  block[0] = 0x13;
  UCHAR fragment[KV_CONTROL_MAX_FRAGMENT];
  // Progress through the block is kept here by the caller and advanced by each call.
  ULONG sent = 0;
  ULONG size = KvControlFragmentSize(64);
  // Two header bytes and 62 of payload fill the packet. Byte 0 is the block's first byte with 0x40
  // added for a split block (0x13 becomes 0x53), so the payload starts at block[1]; 0x80 in byte 1
  // marks the first fragment.
  ASSERT_EQ(64u, KvNextControlFragment(block.data(), 100, &sent, size, fragment));
  EXPECT_EQ(0x53, fragment[0]);
  EXPECT_EQ(0x80 | 62, fragment[1]);
  EXPECT_EQ(0, std::memcmp(fragment + 2, block.data() + 1, 62));
  // Of the 99 payload bytes 37 are left, and two header bytes make 39. 0x40 in byte 1 marks the
  // last fragment.
  ASSERT_EQ(39u, KvNextControlFragment(block.data(), 100, &sent, size, fragment));
  EXPECT_EQ(0x40 | 37, fragment[1]);
  EXPECT_EQ(0, std::memcmp(fragment + 2, block.data() + 63, 37));
  // Zero tells a sending loop that the whole block is out.
  EXPECT_EQ(0u, KvNextControlFragment(block.data(), 100, &sent, size, fragment));

  ULONG small = 0;
  // A block that fits in one packet goes unsplit with a single header byte: ten bytes in, ten
  // bytes out, and no 0x40 in byte 0.
  ASSERT_EQ(10u, KvNextControlFragment(block.data(), 10, &small, size, fragment));
  EXPECT_EQ(0x13, fragment[0]);
  // A large packet size still fits the 6-bit length of byte 1.
  EXPECT_EQ(KV_CONTROL_MAX_FRAGMENT, KvControlFragmentSize(512));
}

TEST(AdapterProtocol, ControlFragmentsReceived)
{
  struct Case {
    std::vector<UCHAR> data;
    bool valid;
    bool split;
    bool first;
    bool last;
    ULONG payload;
  };
  // An unsplit fragment has one header byte and may be empty, so {0x03} is valid. A split one
  // needs two, so {0x43} alone is refused.
  const Case cases[] = {
      {{0x03, 1, 2, 3}, true, false, true, true, 3},
      {{0x03}, true, false, true, true, 0},
      {{0x43, 0x80 | 2, 1, 2}, true, true, true, false, 2},
      {{0x43, 0x40 | 9, 1}, true, true, false, true, 1}, // the length comes from the transfer, not from byte 1
      {{0x43}, false, true, false, false, 0},
      {{}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    KV_CONTROL_FRAGMENT fragment;
    ASSERT_EQ(c.valid, KvParseControlFragment(c.data.data(), static_cast<ULONG>(c.data.size()), &fragment));
    if (c.valid) {
      EXPECT_EQ(3, fragment.stream);
      EXPECT_EQ(c.split, fragment.split);
      EXPECT_EQ(c.first, fragment.first);
      EXPECT_EQ(c.last, fragment.last);
      EXPECT_EQ(c.payload, fragment.payloadLength);
    }
  }
}

TEST(AdapterProtocol, BChannelFragments)
{
  KV_BCHANNEL_FRAGMENT fragment;
  // 0x40 in byte 0 says that a sync byte follows the FIFO level. It is not counted as data, which
  // leaves a data length of 0 here.
  const UCHAR syncOnly[] = {0x41, 17, 0x5A};
  ASSERT_TRUE(KvParseBChannelFragment(syncOnly, 3, &fragment));
  EXPECT_TRUE(fragment.sync);
  EXPECT_EQ(0x5A, fragment.syncByte);
  EXPECT_EQ(0u, fragment.dataLength);
  const UCHAR data[] = {0x02, 3, 0xAA, 0xBB};
  ASSERT_TRUE(KvParseBChannelFragment(data, 4, &fragment));
  EXPECT_EQ(2, fragment.channel);
  EXPECT_EQ(3, fragment.fifoLevel);
  EXPECT_EQ(2u, fragment.dataLength);
  // A bare two-byte header, with neither sync byte nor data, is refused.
  EXPECT_FALSE(KvParseBChannelFragment(data, 2, &fragment));
}

TEST(AdapterProtocol, EndpointMapWalksByDescriptorLength)
{
  // An endpoint descriptor of 9 bytes (audio style) between others, and one claiming bLength 0 at the end.
  std::vector<UCHAR> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 4, 0xFF, 0, 0, 0};
  // A walk in fixed steps of 7 would lose its place after this entry; only its own bLength leads
  // to the next one.
  d.insert(d.end(), {9, 5, 0x81, 3, 16, 0, 1, 0, 0});
  d.insert(d.end(), {7, 5, 0x03, 3, 64, 0, 1});
  // The packet size is little-endian: 0, 2 is 0x0200 = 512.
  d.insert(d.end(), {7, 5, 0x84, 3, 0, 2, 1});
  // A length of 0 would never move the walk forward, so it has to stop here, and the endpoint does
  // not count.
  d.insert(d.end(), {0, 5, 0x05, 3, 64, 0, 1});
  d[2] = static_cast<UCHAR>(d.size());
  KV_ENDPOINT_MAP map;
  ASSERT_TRUE(KvBuildEndpointMap(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data()),
                                 static_cast<ULONG>(d.size()), &map));
  EXPECT_EQ(3u, map.endpointCount);
  EXPECT_EQ(16, map.eventPacketSize);
  EXPECT_EQ(0x03, map.bchannelOut);
  EXPECT_TRUE(map.hasControlIn);
  EXPECT_EQ(512, map.controlInPacketSize);
  EXPECT_FALSE(map.hasControlOut) << "the descriptor with bLength 0 ends the walk";

  // No endpoints at all: the call reports failure but still leaves usable defaults in the map,
  // replacing what the first walk stored.
  std::vector<UCHAR> none = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  ASSERT_FALSE(KvBuildEndpointMap(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(none.data()), 9, &map));
  EXPECT_EQ(KV_EP_BCHANNEL_OUT, map.bchannelOut);
  EXPECT_EQ(KV_EVENT_LENGTH, map.eventPacketSize);
}

TEST(AdapterProtocol, ReadBlockFailureIsNeverAnEmptyBlock)
{
  // A success with no bytes becomes an error, while a failure keeps its own status whatever the
  // length, as the 5 in the last line shows.
  EXPECT_EQ(STATUS_SUCCESS, KvReadBlockStatus(STATUS_SUCCESS, 12));
  EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, KvReadBlockStatus(STATUS_SUCCESS, 0));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, KvReadBlockStatus(STATUS_UNSUCCESSFUL, 0));
  EXPECT_EQ(STATUS_DELETE_PENDING, KvReadBlockStatus(STATUS_DELETE_PENDING, 5));
}

class AdapterInfoTest : public UsbFixture {
protected:
  void SetUp() override {}
};

TEST_F(AdapterInfoTest, GetInfoKeepsInsideItsFields)
{
  struct Case {
    const char* name;
    uint8_t count;
    std::vector<uint16_t> reported;
    ULONG b1;
    ULONG b2;
  };
  // An empty size list leaves the model's own 512 per channel. The 255-channel case reports far
  // more sizes than the two examined below, and the one-channel case must leave the second at 0.
  const Case cases[] = {
      {"two channels", 2, {}, 512, 512},
      {"255 channels claimed", 255, std::vector<uint16_t>(255, 0x1234), 0x1234, 0x1234},
      {"one channel", 1, {300}, 300, 0},
      {"none", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvsim::AdapterSettings settings;
    settings.BChannelCount = c.count;
    settings.ReportedFifoSizes = c.reported;
    plug(settings);
    startControlPipe();
    // Zeroed for each case, so a size the adapter does not report reads as 0 rather than as a
    // leftover.
    KV_ADAPTER_INFO info = {};
    EXPECT_EQ(STATUS_SUCCESS, KvReadBChannelCount(&*control, &info));
    EXPECT_EQ(c.count, info.bchannelCount);
    EXPECT_EQ(STATUS_SUCCESS, KvReadMaxControlTransferSize(&*control, &info));
    EXPECT_EQ(256u, info.maxControlTransferSize);
    EXPECT_EQ(STATUS_SUCCESS, KvReadFifoSizes(&*control, &info));
    EXPECT_EQ(c.b1, info.fifoSize[0]);
    EXPECT_EQ(c.b2, info.fifoSize[1]);
    unplugAll();
  }
}

TEST_F(AdapterInfoTest, ShortOrStalledAnswersLeaveTheFieldAlone)
{
  plug();
  startControlPipe();
  KV_ADAPTER_INFO info = {};
  // A marker value: it survives only if the short reply is rejected before anything is stored.
  info.maxControlTransferSize = 77;
  adapter->AddFault({0, KV_VENDOR_GET_INFO, KV_INFO_MAX_CONTROL_TRANSFER, 0, 1, kvsim::FaultAction::ShortReply, 1});
  EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, KvReadMaxControlTransferSize(&*control, &info));
  EXPECT_EQ(77u, info.maxControlTransferSize);
  adapter->AddFault({0, KV_VENDOR_GET_INFO, KV_INFO_BCHANNEL_COUNT, 0, 1, kvsim::FaultAction::Stall, 0});
  EXPECT_NE(STATUS_SUCCESS, KvReadBChannelCount(&*control, &info));
  EXPECT_EQ(0, info.bchannelCount);
}

// A block announced longer than the buffer is fetched only as far as the buffer reaches.
TEST_F(AdapterInfoTest, AnnouncedBlockIsCutToTheBuffer)
{
  kvsim::AdapterSettings settings;
  // The queued block has to wait for the explicit read below rather than being pushed out.
  settings.PushBlocksOnControlChannel = false;
  plug(settings);
  startControlPipe();
  struct Result {
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    ULONG length = 0;
  } result;
  auto callback = [](PVOID userData, ULONG, NTSTATUS status, ULONG length, UCHAR) {
    auto* r = static_cast<Result*>(userData);
    r->status = status;
    r->length = length;
    // Incremented last: the test polls this atomic, and once it sees the change, status and length
    // are already written.
    ++r->calls;
  };
  // Only 32 of the 40 bytes are offered to the read; the other eight keep 0xEE unless something
  // writes too far.
  std::vector<UCHAR> buffer(40, 0xEE);
  std::vector<UCHAR> guard(16, 0xEE);
  std::atomic<int> opened{0};
  auto openDone = [](PVOID userData, ULONG, NTSTATUS, ULONG, UCHAR) { ++*static_cast<std::atomic<int>*>(userData); };
  ASSERT_EQ(STATUS_PENDING, control->vendorOutAsync(KV_VENDOR_OPEN_STREAM, 1, 3, nullptr, 0, openDone, &opened));
  // Waits up to 500 * 2 ms, about a second, for the stream to open before a block is queued on it.
  for (int i = 0; i < 500 && opened == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(adapter->IsStreamOpen(3));
  kvsim::Block block(200, 0x11);
  block[0] = 3;
  adapter->QueueBlockForPc(block);
  // Three lengths compete: 0xFFFF announced, 200 queued and 32 of room. The smallest must win.
  ASSERT_EQ(STATUS_PENDING, KvReadBlockAsync(&*control, 3, buffer.data(), 32, 0xFFFF, callback, &result));
  for (int i = 0; i < 500 && result.calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(1, result.calls);
  EXPECT_EQ(STATUS_SUCCESS, KvReadBlockStatus(result.status, result.length));
  EXPECT_EQ(32u, result.length);
  EXPECT_EQ(0xEE, buffer[32]) << "nothing lands behind the buffer";

  // No block waits: the firmware stalls, and the channel sees an error, not an empty block.
  result.calls = 0;
  ASSERT_EQ(STATUS_PENDING, KvReadBlockAsync(&*control, 3, buffer.data(), 32, 10, callback, &result));
  for (int i = 0; i < 500 && result.calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(1, result.calls);
  EXPECT_NE(STATUS_SUCCESS, KvReadBlockStatus(result.status, result.length));
}

TEST_F(AdapterInfoTest, BChannelFragmentSizeNeverPassesTheRequest)
{
  kvsim::AdapterSettings settings;
  settings.BOutPacketSize = 512;
  plug(settings);
  CBChannelPipe bOut(false);
  KUsbInterfaceRegistration interface = {0, 1, 0, nullptr};
  ASSERT_EQ(STATUS_SUCCESS, lower->RegisterInterface(&interface));
  // Registered by hand because activation refuses a configuration with unregistered endpoints;
  // bOut adds the fifth itself.
  KUsbPipeRegistration others[4] = {{KV_EP_EVENT, 8, nullptr, nullptr, 0},
                                    {KV_EP_CONTROL_IN, 64, nullptr, nullptr, 0},
                                    {KV_EP_CONTROL_OUT, 64, nullptr, nullptr, 0},
                                    {KV_EP_BCHANNEL_IN, 64, nullptr, nullptr, 0}};
  for (KUsbPipeRegistration& r : others) {
    ASSERT_EQ(STATUS_SUCCESS, lower->RegisterPipe(&r));
  }
  ASSERT_EQ(STATUS_SUCCESS,
            bOut.Initialize(owner.get(), CBChannelPipe::Requests, KV_BCHANNEL_FRAGMENT_SIZE, KV_EP_BCHANNEL_OUT));
  ASSERT_EQ(acSuccess, lower->ActivateConfiguration(1, 1024));
  // The endpoint's packet size is taken from the descriptor, but the transfer size stays at what
  // Initialize asked for, even though a packet could carry more.
  EXPECT_EQ(512, bOut.maximumPacketSize());
  EXPECT_EQ(KV_BCHANNEL_FRAGMENT_SIZE, bOut.maxTransferSize());
  // bOut is local and is destroyed before the fixture's tear-down, so it has to be stopped here.
  bOut.stopPipe(4);
}

} // namespace
