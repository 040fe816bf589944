// kvusb as the PnP manager loads it for a plugged adapter: the start reads what the adapter is, the channel
// interface answers its codes as the table says, transfer channels carry blocks through their handle's reads and
// writes, and the D-channel's codes belong to the file that opened it.
#include <cstring>
#include <thread>
#include <vector>

#include "KvUsbCodeCases.h"
#include "KvUsbPcFixture.h"
#include "SimPc.h"

namespace {

// The next block the handle reads; empty when the read failed.
std::vector<UCHAR> readBlock(KvUsbClient& client)
{
  std::vector<UCHAR> block(256, 0);
  ULONG_PTR count = 0;
  NTSTATUS status = client.read(block.data(), static_cast<ULONG>(block.size()), &count);
  EXPECT_EQ(status, STATUS_SUCCESS);
  block.resize(status == STATUS_SUCCESS ? count : 0);
  return block;
}

class KvUsbDeviceTest : public KvUsbPcFixture {
protected:
  void SetUp() override
  {
    KvUsbPcFixture::SetUp();
    ASSERT_TRUE(plug()) << "the adapter's device did not come";
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  }
  void TearDown() override
  {
    client.close();
    KvUsbPcFixture::TearDown();
  }

  KvUsbClient client;
};

TEST_F(KvUsbDeviceTest, StartReadsTheAdapterIntoItsProperties)
{
  std::vector<UCHAR> buffer(200, 0xEE);
  ULONG_PTR information = 0;
  ASSERT_EQ(client.control(false, IOCTL_KV_GET_PROPERTIES, nullptr, 0, buffer.data(), 200, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information, sizeof(DeviceProperties));
  EXPECT_EQ(buffer[sizeof(DeviceProperties)], 0xEE) << "exactly 176 bytes are written";
  DeviceProperties properties;
  std::memcpy(&properties, buffer.data(), sizeof(properties));
  EXPECT_EQ(properties.size, sizeof(DeviceProperties));
  EXPECT_EQ(properties.bChannelCount, 2u);
  EXPECT_EQ(properties.b1FifoSize, 512u);
  EXPECT_EQ(properties.b2FifoSize, 512u);
  EXPECT_EQ(properties.maxControlTransferSize, 256u);
  EXPECT_EQ(properties.productId, 0x0201u);
  EXPECT_EQ(properties.eventPipePacketSize, 8u);
  EXPECT_EQ(properties.controlInPacketSize, 64u);
  EXPECT_EQ(properties.controlOutPacketSize, 64u);
  EXPECT_STREQ(properties.deviceName, "TELVEX3000_4711");
  EXPECT_STREQ(properties.msn, "4711");
  EXPECT_STREQ(properties.serialNumber, "KV30000001");
  EXPECT_FALSE(traced("found usb hardware <USB\\VID_1D4B&PID_3000&REV_0201>").empty());
}

class KvUsbCodeTest : public KvUsbDeviceTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(KvUsbCodeTest, AnswersWithTheStatusAndByteCountOfItsCode)
{
  const CodeCase& test = GetParam();
  std::vector<UCHAR> input = test.input;
  std::vector<UCHAR> output(test.outputLength + 8, 0xEE);
  ULONG_PTR information = 0xDEAD;
  NTSTATUS status =
      client.control(test.internal, test.code, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
                     test.outputLength != 0 ? output.data() : nullptr, test.outputLength, &information);
  EXPECT_EQ(status, test.status);
  EXPECT_EQ(information, test.information);
  EXPECT_EQ(output[test.outputLength], 0xEE) << "nothing is written past the output buffer";
}

INSTANTIATE_TEST_SUITE_P(Codes, KvUsbCodeTest, ::testing::ValuesIn(kvusbCodeCases()),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

TEST_F(KvUsbDeviceTest, AnInternalRequestOutsideTheTableGetsStatusZeroEvenForAUserCode)
{
  std::vector<UCHAR> buffer(200, 0xEE);
  ULONG_PTR information = 0;
  EXPECT_EQ(client.control(true, IOCTL_KV_GET_PROPERTIES, nullptr, 0, buffer.data(), 200, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], 0xEE) << "the internal table does not answer the properties";
}

TEST_F(KvUsbDeviceTest, TraceMasksAreSetAndReadBackInTheirOrder)
{
  KVUSB_TRACE_MASKS masks = {0x1234, 0x20};
  EXPECT_EQ(client.control(false, IOCTL_KV_SET_TRACE_MASKS, &masks, sizeof(masks), nullptr, 0), STATUS_SUCCESS);
  KvUsbClient debug;
  ASSERT_EQ(debug.open(std::u16string(DeviceName) + u"\\debug"), STATUS_SUCCESS);
  KVUSB_TRACE_MASKS read = {};
  EXPECT_EQ(debug.control(false, IOCTL_KV_GET_TRACE_MASKS, nullptr, 0, &read, sizeof(read)), STATUS_SUCCESS);
  EXPECT_EQ(read.common, 0x1234u);
  EXPECT_EQ(read.usb, 0x20u);
}

// Blocks longer than a control-channel fragment go split; the adapter loops each one back to its stream.
TEST_F(KvUsbDeviceTest, TransferChannelsLoopTheirBlocksBackThroughTheirHandles)
{
  KvUsbClient other;
  ASSERT_EQ(other.open(DeviceName), STATUS_SUCCESS);
  OpenChannelResult result = {};
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 5, 0, 0, &result), STATUS_SUCCESS);
  EXPECT_EQ(result.blockSize, 256u);
  EXPECT_EQ(result.headerSize, 1u);
  ASSERT_EQ(other.openStream(IOCTL_KV_OPEN_CHANNEL, 7), STATUS_SUCCESS);

  for (size_t length : {2u, 63u, 200u, 256u}) {
    std::vector<UCHAR> five = kvusbPattern(length, 0x10);
    std::vector<UCHAR> seven = kvusbPattern(length, 0x80);
    ULONG_PTR written = 0;
    ASSERT_EQ(client.write(five.data(), static_cast<ULONG>(length), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, length);
    ASSERT_EQ(other.write(seven.data(), static_cast<ULONG>(length), &written), STATUS_SUCCESS);
    EXPECT_EQ(five[0], 5) << "the stream number goes into the caller's byte 0";
    EXPECT_EQ(readBlock(other), seven) << length;
    EXPECT_EQ(readBlock(client), five) << length;
  }
  std::vector<UCHAR> tooLong(257, 1);
  ULONG_PTR written = 0;
  EXPECT_EQ(client.write(tooLong.data(), 257, &written), STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(KvUsbDeviceTest, ASecondFileIsRefusedAStreamAnotherFileHolds)
{
  KvUsbClient other;
  ASSERT_EQ(other.open(DeviceName), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 9), STATUS_SUCCESS);
  EXPECT_EQ(other.openStream(IOCTL_KV_OPEN_CHANNEL, 9), STATUS_ADDRESS_ALREADY_EXISTS);
  // The holder's own second open is a fresh open of its stream, which keeps working.
  EXPECT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 9), STATUS_SUCCESS);
  std::vector<UCHAR> block = kvusbPattern(40, 3);
  ULONG_PTR count = 0;
  ASSERT_EQ(client.write(block.data(), 40, &count), STATUS_SUCCESS);
  EXPECT_EQ(readBlock(client), block);
}

TEST_F(KvUsbDeviceTest, ACloseChannelOnAnUnopenedReferenceLeavesTheHandleWithoutOne)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 6), STATUS_SUCCESS);
  EXPECT_EQ(client.control(false, IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // Closed, the reference has no stream: the next close deletes it.
  EXPECT_EQ(client.control(false, IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  UCHAR buffer[16];
  ULONG_PTR count = 0;
  EXPECT_EQ(client.read(buffer, sizeof(buffer), &count), STATUS_INVALID_HANDLE);
  EXPECT_EQ(client.write(buffer, sizeof(buffer), &count), STATUS_INVALID_HANDLE);
  EXPECT_EQ(client.control(false, IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0), STATUS_INVALID_HANDLE);
}

// A handle that has opened no stream yet, or has closed it, has nowhere to read from or write to: both end at
// once, and the handle opens a stream afterwards as any other.
TEST_F(KvUsbDeviceTest, ReadsAndWritesOfAHandleWithoutAnOpenStreamEndAtOnce)
{
  UCHAR buffer[16] = {};
  ULONG_PTR count = 0;
  for (const char* when : {"before the open", "after the close"}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(client.write(buffer, sizeof(buffer), &count), STATUS_CANCELLED);
    EXPECT_EQ(client.read(buffer, sizeof(buffer), &count), STATUS_VIRTUAL_CIRCUIT_CLOSED);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 6), STATUS_SUCCESS);
    ASSERT_EQ(client.write(buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(readBlock(client).size(), sizeof(buffer));
    EXPECT_EQ(client.control(false, IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  }
}

// A kernel client's file has its cleanup inside the open: a read it leaves waiting on an open stream ends when its
// last reference goes.
TEST_F(KvUsbDeviceTest, AReadLeftWaitingWhenAKernelClientsFileGoesEnds)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 9), STATUS_SUCCESS);
  KvUsbRequest read;
  ASSERT_EQ(client.startFileIo(read, IRP_MJ_READ, std::vector<UCHAR>(256)), STATUS_PENDING);
  client.close();
  EXPECT_EQ(client.wait(read, nullptr, 3000), STATUS_FILE_FORCED_CLOSED);
  // The PC shuts down at once, the reference's close still on its way: it goes all the same, nothing is left at
  // the unload.
}

TEST_F(KvUsbDeviceTest, TheDChannelServesOnlyTheFileThatOpenedItUntilThatFileCloses)
{
  KvUsbClient other;
  ASSERT_EQ(other.open(DeviceName), STATUS_SUCCESS);
  OpenChannelResult result = {};
  ASSERT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, 0, 1024, 0, &result), STATUS_SUCCESS);
  EXPECT_EQ(result.blockSize, 256u);
  EXPECT_EQ(result.headerSize, 1u);
  EXPECT_EQ(other.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_ACCESS_DENIED);
  UCHAR frame[] = {0, 0x08, 0x01, 0x01, 0x05};
  EXPECT_EQ(other.control(true, IOCTL_KV_DCH_WRITE, frame, sizeof(frame), nullptr, 0), STATUS_ACCESS_DENIED);
  EXPECT_EQ(client.control(true, IOCTL_KV_DCH_WRITE, frame, sizeof(frame), nullptr, 0), STATUS_SUCCESS);

  client.close();
  EXPECT_EQ(other.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_SUCCESS);
}

TEST_F(KvUsbDeviceTest, ReadsWaitingAtSurpriseRemovalEndWithForcedClose)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 12), STATUS_SUCCESS);
  NTSTATUS readStatus = STATUS_PENDING;
  std::thread reader([&] {
    UCHAR buffer[256];
    ULONG_PTR count = 0;
    readStatus = client.read(buffer, sizeof(buffer), &count, 10000);
  });
  // The read is queued before the adapter goes.
  for (int tries = 0; tries < 300 && traced("rxSignalData() vc #12 no irp").empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  unplug();
  reader.join();
  EXPECT_EQ(readStatus, STATUS_FILE_FORCED_CLOSED);
}

class KvUsbAdapterVariantTest : public KvUsbPcFixture {};

TEST_F(KvUsbAdapterVariantTest, AnAdapterWithoutBChannelsOpensTransferStreamsOnly)
{
  ASSERT_TRUE(plug({"--bchannels", "0"}));
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  EXPECT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, 256, 0x55), STATUS_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 5), STATUS_SUCCESS);
}

TEST_F(KvUsbAdapterVariantTest, AnAdapterWithoutControlChannelMovesBlocksAsVendorRequests)
{
  ASSERT_TRUE(plug({"--no-control-channel"}));
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 4), STATUS_SUCCESS);
  std::vector<UCHAR> block = kvusbPattern(180, 9);
  ULONG_PTR count = 0;
  ASSERT_EQ(client.write(block.data(), 180, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 180u);
  EXPECT_EQ(readBlock(client), block);
}

// The adapter under each number of configurations is configured with value 1, or 2 when it has two or more, and
// its transfer channel works there: the pipes are mapped and bound in the configuration that was selected.
TEST_F(KvUsbAdapterVariantTest, TheConfigurationValueFollowsTheNumberOfConfigurations)
{
  struct Case {
    uint8_t configurations;
    uint8_t selected;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.configurations));
    kvsim::AdapterSettings settings;
    settings.ConfigurationCount = c.configurations;
    ASSERT_TRUE(plugOnEchoLine(settings));
    EXPECT_EQ(model()->Configuration(), c.selected);
    {
      KvUsbClient client;
      ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
      ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 4), STATUS_SUCCESS);
      std::vector<UCHAR> block = kvusbPattern(100, c.configurations);
      ULONG_PTR count = 0;
      ASSERT_EQ(client.write(block.data(), 100, &count), STATUS_SUCCESS);
      EXPECT_EQ(readBlock(client), block);
    }
    ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  }
}

// Back from sleep kvusb cycles the port: the adapter is enumerated afresh, started again, and its channels work.
TEST_F(KvUsbDeviceTest, AResumeCyclesThePortAndTheAdapterStartsAfresh)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 6), STATUS_SUCCESS);
  client.close();
  ASSERT_EQ(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().Wake(), STATUS_SUCCESS);
  EXPECT_FALSE(traced("Some fw problems after standby, reboot required").empty());
  EXPECT_FALSE(traced("reboot USB adapter ....").empty());
  EXPECT_TRUE(kvusbWaitUntil([] { return traced("CKvDeviceInterface::usbCreatePipeList() enter").size() == 2; }, 10000))
      << "the adapter was not started again";
  ASSERT_TRUE(waitForDevice());
  KvUsbClient again;
  ASSERT_EQ(again.open(DeviceName), STATUS_SUCCESS);
  ASSERT_EQ(again.openStream(IOCTL_KV_OPEN_CHANNEL, 6), STATUS_SUCCESS);
  std::vector<UCHAR> block = kvusbPattern(90, 6);
  ULONG_PTR count = 0;
  ASSERT_EQ(again.write(block.data(), 90, &count), STATUS_SUCCESS);
  EXPECT_EQ(readBlock(again), block);
}

// kvcapi opens the D-channel of the adapter that came back from sleep and reads on: the adapter's frames reach it.
TEST_F(KvUsbAdapterVariantTest, FramesAfterAResumeReachTheNewDChannelsReads)
{
  ASSERT_TRUE(plugOnEchoLine(kvsim::AdapterSettings()));
  {
    KvUsbClient before;
    ASSERT_EQ(before.open(DeviceName), STATUS_SUCCESS);
    ASSERT_EQ(before.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_SUCCESS);
  }
  ASSERT_EQ(CSimPc::Instance().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(CSimPc::Instance().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(kvusbWaitUntil([] { return traced("CKvDeviceInterface::usbCreatePipeList() enter").size() == 2; }, 10000))
      << "the adapter was not started again";
  ASSERT_TRUE(waitForDevice());
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  OpenChannelResult result = {};
  ASSERT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, 0, 1024, 0, &result), STATUS_SUCCESS);
  KvUsbRequest reads[2];
  for (KvUsbRequest& read : reads) {
    ASSERT_EQ(client.startRead(read, IOCTL_KV_DCH_READ, result.blockSize), STATUS_PENDING);
  }
  const std::vector<UCHAR> frames[] = {{0x08, 0x01, 0x81, 0x07}, {0x08, 0x01, 0x81, 0x0F}};
  for (const std::vector<UCHAR>& frame : frames) {
    // [stream 0][frame]
    kvsim::Block block(1 + frame.size(), 0);
    std::memcpy(block.data() + 1, frame.data(), frame.size());
    model()->QueueBlockForPc(block);
  }
  for (size_t i = 0; i < 2; ++i) {
    ULONG_PTR count = 0;
    ASSERT_EQ(client.wait(reads[i], &count, 5000), STATUS_SUCCESS) << "frame " << i;
    ASSERT_EQ(count, result.headerSize + frames[i].size());
    EXPECT_EQ(std::vector<UCHAR>(reads[i].buffer.begin() + result.headerSize, reads[i].buffer.begin() + count),
              frames[i]);
  }
}

// A kernel client that lets its file go while its write is on the bus gets the write's end when that transfer
// ends, here when the adapter goes; the reference goes with it and nothing is left at unload.
TEST_F(KvUsbAdapterVariantTest, AWriteOnTheBusWhenItsFileGoesEndsWithItsTransfer)
{
  ASSERT_TRUE(plugOnEchoLine(kvsim::AdapterSettings()));
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 6), STATUS_SUCCESS);
  model()->AddFault({kvsim::AdapterControlOutEndpoint, -1, -1, 0, 1, kvsim::FaultAction::Nak, 0});
  KvUsbRequest write;
  ASSERT_EQ(client.startFileIo(write, IRP_MJ_WRITE, kvusbPattern(100, 1)), STATUS_PENDING);
  ASSERT_TRUE(kvusbWaitUntil([&] { return model()->PendingTransfers(kvsim::AdapterControlOutEndpoint) == 1; }, 3000));
  client.close();
  EXPECT_EQ(KeReadStateEvent(&write.done), 0) << "its fragment is still on the bus";
  ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  NTSTATUS status = client.wait(write, nullptr, 5000);
  EXPECT_NE(status, STATUS_TIMEOUT);
  EXPECT_NE(status, STATUS_SUCCESS);
}

} // namespace
