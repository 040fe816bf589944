// kvusb as the PnP manager loads it for a plugged adapter: the start reads what the adapter is, the channel
// interface answers its codes as the table says, transfer channels carry blocks through their handle's reads and
// writes, and the D-channel's codes belong to the file that opened it.
#include <cstring>
#include <thread>
#include <vector>

#include "KvUsbCodeCases.h"
#include "KvUsbPcFixture.h"
#include "SimPc.h"
#include "pnp_manager.h"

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

// The handle opens a transfer stream, which loops a block of this length back.
void expectLoopback(KvUsbClient& client, ULONG stream, ULONG length)
{
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, stream), STATUS_SUCCESS);
  std::vector<UCHAR> block = kvusbPattern(length, static_cast<UCHAR>(stream));
  ULONG_PTR count = 0;
  ASSERT_EQ(client.write(block.data(), length, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, length);
  EXPECT_EQ(readBlock(client), block);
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

class KvUsbAdapterVariantTest : public KvUsbPcFixture {
protected:
  // An adapter on the echo line that announces its blocks on the event pipe instead of pushing them on the control
  // channel, and the client's handle with a transfer stream open (which also starts the event pipe).
  void plugAnnouncingAndOpen(KvUsbClient& client, ULONG stream)
  {
    kvsim::AdapterSettings settings;
    settings.PushBlocksOnControlChannel = false;
    ASSERT_TRUE(plugOnEchoLine(settings));
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
    ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, stream), STATUS_SUCCESS);
  }
};

TEST_F(KvUsbAdapterVariantTest, AnAdapterWithoutBChannelsOpensTransferStreamsOnly)
{
  ASSERT_TRUE(plug({"--bchannels", "0"}));
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  EXPECT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, 0, 1024), STATUS_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(client.openStream(IOCTL_KV_B1_OPEN, 1, 256, 0x55), STATUS_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 5), STATUS_SUCCESS);
}

// A KV_VENDOR_WRITE_BLOCK (not the standard request of the same number, CLEAR_FEATURE).
bool isVendorWrite(const kvsim::ControlRecord& record)
{
  constexpr uint8_t TypeMask = 0x60;
  constexpr uint8_t VendorType = 0x40;
  return (record.Setup.RequestType & TypeMask) == VendorType && record.Setup.Request == kvsim::AdapterVendorWriteBlock;
}

// The configuration of the adapter's settings without its control-channel OUT endpoint (the last one).
std::vector<uint8_t> withoutControlOut(const kvsim::AdapterSettings& settings)
{
  constexpr size_t EndpointLength = 7;
  constexpr size_t TotalLengthAt = 2;
  constexpr size_t EndpointCountAt = 9 + 4;
  std::vector<uint8_t> configuration = kvsim::BuildConfigurationDescriptor(settings, 0);
  EXPECT_EQ(configuration[configuration.size() - EndpointLength + 2], kvsim::AdapterControlOutEndpoint);
  configuration.resize(configuration.size() - EndpointLength);
  configuration[TotalLengthAt] = static_cast<uint8_t>(configuration.size());
  configuration[EndpointCountAt]--;
  return configuration;
}

// Without the control-channel OUT endpoint, with or without its IN endpoint, a transfer channel's writes go to the
// adapter as vendor requests, and its blocks come back.
TEST_F(KvUsbAdapterVariantTest, WithoutTheControlChannelOutEndpointBlocksAreWrittenAsVendorRequests)
{
  kvsim::AdapterSettings noControlChannel;
  noControlChannel.HasControlChannel = false;
  kvsim::AdapterSettings inOnly;
  inOnly.ConfigurationDescriptorOverride[0] = withoutControlOut(inOnly);
  struct Case {
    const char* name;
    const kvsim::AdapterSettings& settings;
  };
  for (const Case& c : {Case{"no control channel", noControlChannel}, Case{"control IN only", inOnly}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plugOnEchoLine(c.settings));
    {
      KvUsbClient client;
      ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(expectLoopback(client, 4, 180));
      bool vendorWrite = false;
      for (const kvsim::ControlRecord& record : model()->ControlLog()) {
        vendorWrite |= isVendorWrite(record) && record.OutData.size() == 180;
      }
      EXPECT_TRUE(vendorWrite);
    }
    ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  }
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
      ASSERT_NO_FATAL_FAILURE(expectLoopback(client, 4, 100));
    }
    ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  }
}

// A stop and a start again, as a resource rebalance sends them, leave one working device each time: the interface,
// its pipes and the workers are set up once, so the configuration is selected again and the channels work.
TEST_F(KvUsbDeviceTest, EachStartAfterAStopLeavesOneWorkingDevice)
{
  PKV_DEVNODE devnode = KvPnpDevnodeOfDevice(client.device());
  ASSERT_NE(devnode, nullptr);
  client.close();
  for (ULONG stream : {4u, 5u}) {
    SCOPED_TRACE(stream);
    ASSERT_EQ(KvPnpRebalanceDevice(devnode), STATUS_SUCCESS);
    KvUsbClient again;
    ASSERT_EQ(again.open(DeviceName), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expectLoopback(again, stream, 120));
    EXPECT_EQ(again.openStream(IOCTL_KV_DCH_OPEN, KV_STREAM_DCHANNEL, 1024), STATUS_SUCCESS);
  }
}

// Each message of the adapter's event pipe that carries no block for an open stream is reported as what it is.
TEST_F(KvUsbAdapterVariantTest, EventsThatCarryNoBlockAreReportedAsWhatTheyAre)
{
  struct Case {
    std::vector<uint8_t> message;
    const char* traced;
  };
  const uint8_t command = kvsim::AdapterEventCommand;
  const uint8_t fifo = kvsim::AdapterEventFifoError;
  const Case cases[] = {
      {{command, fifo, 0x02, 0, 0}, "!! D1: B1TOVR ;usb->S0-b1:fifo Fifo-Overrun"},
      {{command, fifo, 0x04, 0, 0}, "!! D2: B1RUND ;usb<-S0-b1:Fifo Fifo-Underrun n.i."},
      {{command, fifo, 0x08, 0, 0}, "!! D3: B1ROVR ;usb<-S0-b1:Fifo Fifo-Overrun"},
      {{command, fifo, 0x10, 0, 0}, "!! D4: B2TUND ;usb->S0-b2:Fifo Fifo-Underrun"},
      {{command, fifo, 0x20, 0, 0}, "!! D5: B2TOVR ;usb->S0-b2:Fifo Fifo-Overrun"},
      {{command, fifo, 0x40, 0, 0}, "!! D6: B2RUND ;usb<-S0-b2:Fifo Fifo-Underrunn.ni."},
      {{command, fifo, 0x80, 0, 0}, "!! D7: B2ROVR ;usb<-S0-b2:Fifo Fifo-Overrun"},
      {{0x11, kvsim::AdapterEventBlockWaiting, 5, 4, 0}, "! unexpected event data, command 11"},
      {{command, kvsim::AdapterEventBlockWaiting, 5}, "! short event data, 3 bytes"},
      {{command, kvsim::AdapterEventBlockWaiting, 0x0B, 4, 0}, "! no channel found for event (stream B)"},
  };
  KvUsbClient client;
  ASSERT_NO_FATAL_FAILURE(plugAnnouncingAndOpen(client, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced);
    size_t before = traced(c.traced).size();
    model()->InjectIn(kvsim::AdapterEventEndpoint, c.message);
    EXPECT_TRUE(kvusbWaitUntil([&] { return traced(c.traced).size() == before + 1; }, 3000));
  }
  // The event pipe goes on: the transfer channel still gets the blocks it announces.
  std::vector<UCHAR> block = kvusbPattern(40, 5);
  ULONG_PTR count = 0;
  ASSERT_EQ(client.write(block.data(), 40, &count), STATUS_SUCCESS);
  EXPECT_EQ(readBlock(client), block);
}

// The pipes are mapped from the configuration whose value is selected, wherever its descriptor sits: here value 2
// (with the control channel) at index 0 and value 1 (without it) at index 1.
TEST_F(KvUsbAdapterVariantTest, ThePipesAreMappedFromTheSelectedConfigurationWhereverItsDescriptorSits)
{
  constexpr size_t ValueAt = 5;
  kvsim::AdapterSettings withoutControlChannel;
  withoutControlChannel.HasControlChannel = false;
  kvsim::AdapterSettings settings;
  settings.ConfigurationCount = 2;
  std::vector<uint8_t> second = kvsim::BuildConfigurationDescriptor(settings, 0);
  second[ValueAt] = 2;
  std::vector<uint8_t> first = kvsim::BuildConfigurationDescriptor(withoutControlChannel, 0);
  first[ValueAt] = 1;
  settings.ConfigurationDescriptorOverride[0] = second;
  settings.ConfigurationDescriptorOverride[1] = first;
  ASSERT_TRUE(plugOnEchoLine(settings)) << "the start failed";
  EXPECT_EQ(model()->Configuration(), 2);
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(expectLoopback(client, 4, 100));
  for (const kvsim::ControlRecord& record : model()->ControlLog()) {
    EXPECT_FALSE(isVendorWrite(record)) << "the block goes on the control channel";
  }
}

// AddDevice goes on without the hardware ID: an ID list longer than the 160 bytes kvusb reads is traced as not
// found, and the device is added all the same.
TEST_F(KvUsbAdapterVariantTest, AHardwareIdThatCannotBeReadDoesNotFailAddDevice)
{
  KV_DEVICE_DESCRIPTION description;
  description.Enumerator = u"USB";
  description.DeviceId = u"VID_1D4B&PID_3000";
  description.InstanceId = u"LONGID";
  description.HardwareIds = {u"USB\\VID_1D4B&PID_3000&REV_0100&MI_00&" + std::u16string(60, u'X'),
                             u"USB\\VID_1D4B&PID_3000"};
  description.Service = u"kvusb";
  description.Persistent = false;
  NTSTATUS status = STATUS_SUCCESS;
  PKV_DEVNODE devnode = KvPnpCreateDevnode(description, &status);
  ASSERT_NE(devnode, nullptr);
  EXPECT_FALSE(traced("! cannot find hardware ID, error C0000023").empty());
  // Its start was tried (a bus without USB cannot serve it).
  EXPECT_NE(KvPnpDevnodeState(devnode), KV_DEVNODE_STATE::DriverMissing) << "AddDevice failed";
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
  expectLoopback(again, 6, 90);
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

// True once a vendor request of this kind waits at the adapter unanswered.
bool vendorRequestPending(kvsim::CAdapterModel* model, uint8_t request)
{
  return kvusbWaitUntil(
      [&] {
        for (const kvsim::ControlRecord& record : model->ControlLog()) {
          if (record.Pending && record.Setup.Request == request) {
            return true;
          }
        }
        return false;
      },
      3000);
}

// A kernel close of the D-channel ends the writes and reads queued behind the request on the bus at once, each
// once; that request and the close end when the adapter goes.
TEST_F(KvUsbAdapterVariantTest, AKernelCloseOfTheDChannelEndsTheRequestsQueuedBehindTheBus)
{
  ASSERT_TRUE(plugOnEchoLine(kvsim::AdapterSettings()));
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  ASSERT_EQ(client.openStream(IOCTL_KV_DCH_OPEN, KV_STREAM_DCHANNEL, 1024), STATUS_SUCCESS);
  // The adapter does not answer the next open of stream 0: it stays on the bus.
  model()->AddFault(
      {0, kvsim::AdapterVendorOpenStream, static_cast<int>(KV_STREAM_DCHANNEL), 0, 1, kvsim::FaultAction::Nak, 0});
  KvUsbRequest reopen;
  ASSERT_EQ(client.startControl(reopen, true, IOCTL_KV_DCH_OPEN, kvusbOpenRecord(KV_STREAM_DCHANNEL),
                                sizeof(OpenChannelResult)),
            STATUS_PENDING);
  ASSERT_TRUE(vendorRequestPending(model(), kvsim::AdapterVendorOpenStream));
  KvUsbRequest queued[4];
  ASSERT_EQ(client.startControl(queued[0], true, IOCTL_KV_DCH_WRITE, kvusbPattern(10, 1), 0), STATUS_PENDING);
  ASSERT_EQ(client.startControl(queued[1], true, IOCTL_KV_DCH_WRITE, kvusbPattern(10, 2), 0), STATUS_PENDING);
  ASSERT_EQ(client.startRead(queued[2], IOCTL_KV_DCH_READ, 256), STATUS_PENDING);
  ASSERT_EQ(client.startRead(queued[3], IOCTL_KV_DCH_READ, 256), STATUS_PENDING);
  KvUsbRequest closing;
  client.startControl(closing, true, IOCTL_KV_DCH_CLOSE, {}, 0);
  for (KvUsbRequest& request : queued) {
    ULONG_PTR count = 1;
    EXPECT_EQ(client.wait(request, &count), STATUS_VIRTUAL_CIRCUIT_CLOSED);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(KeReadStateEvent(&reopen.done), 0) << "the open on the bus is the channel's until the adapter answers";
  ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  EXPECT_NE(client.wait(reopen, nullptr), STATUS_SUCCESS);
  EXPECT_NE(client.wait(closing, nullptr), STATUS_TIMEOUT);
}

// An open the adapter refuses leaves its channel closed: the handle's reads and writes end at once as on a handle
// without a stream, and a fresh open of the same stream works.
TEST_F(KvUsbAdapterVariantTest, AnOpenTheAdapterRefusesLeavesTheStreamFreeForAFreshOpen)
{
  struct Case {
    const char* name;
    ULONG code;
    ULONG stream;
  };
  ASSERT_TRUE(plugOnEchoLine(kvsim::AdapterSettings()));
  for (const Case& c :
       {Case{"transfer channel", IOCTL_KV_OPEN_CHANNEL, 7}, Case{"D-channel", IOCTL_KV_DCH_OPEN, KV_STREAM_DCHANNEL}}) {
    SCOPED_TRACE(c.name);
    KvUsbClient client;
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
    model()->AddFault(
        {0, kvsim::AdapterVendorOpenStream, static_cast<int>(c.stream), 0, 1, kvsim::FaultAction::Stall, 0});
    OpenChannelResult result = {};
    ULONG_PTR count = 1;
    std::vector<UCHAR> record = kvusbOpenRecord(c.stream);
    EXPECT_NE(client.control(c.code != IOCTL_KV_OPEN_CHANNEL, c.code, record.data(), static_cast<ULONG>(record.size()),
                             &result, sizeof(result), &count),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(model()->IsStreamOpen(c.stream));
    ASSERT_EQ(client.openStream(c.code, c.stream, 1024), STATUS_SUCCESS);
    EXPECT_TRUE(model()->IsStreamOpen(c.stream));
  }
  KvUsbClient client;
  ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  model()->AddFault({0, kvsim::AdapterVendorOpenStream, 8, 0, 1, kvsim::FaultAction::Stall, 0});
  EXPECT_NE(client.openStream(IOCTL_KV_OPEN_CHANNEL, 8), STATUS_SUCCESS);
  UCHAR buffer[16] = {};
  ULONG_PTR count = 0;
  EXPECT_EQ(client.write(buffer, sizeof(buffer), &count), STATUS_CANCELLED);
  EXPECT_EQ(client.read(buffer, sizeof(buffer), &count), STATUS_VIRTUAL_CIRCUIT_CLOSED);
  ASSERT_EQ(client.openStream(IOCTL_KV_OPEN_CHANNEL, 8), STATUS_SUCCESS);
  ASSERT_EQ(client.write(buffer, sizeof(buffer), &count), STATUS_SUCCESS);
  EXPECT_EQ(readBlock(client).size(), sizeof(buffer));
}

// A reference whose file goes while a block fetch of it is on the bus is deleted only when that fetch is back.
TEST_F(KvUsbAdapterVariantTest, AReferenceWhoseFileWentGoesWhenItsBlockFetchIsBack)
{
  KvUsbClient client;
  ASSERT_NO_FATAL_FAILURE(plugAnnouncingAndOpen(client, 9));
  model()->AddFault({0, kvsim::AdapterVendorReadBlock, 9, 0, 1, kvsim::FaultAction::Nak, 0});
  std::vector<UCHAR> block = kvusbPattern(10, 9);
  ULONG_PTR count = 0;
  ASSERT_EQ(client.write(block.data(), static_cast<ULONG>(block.size()), &count), STATUS_SUCCESS);
  // The adapter loops the block back and announces it; its fetch does not come back.
  ASSERT_TRUE(vendorRequestPending(model(), kvsim::AdapterVendorReadBlock));
  client.close();
  EXPECT_TRUE(traced("fForceClose, delete instance").empty()) << "its fetch still uses it";
  // The adapter goes: the fetch ends, then the reference goes; nothing is left at unload.
  ASSERT_NO_FATAL_FAILURE(unplugAndWait());
  EXPECT_TRUE(kvusbWaitUntil([] { return !traced("fForceClose, delete instance").empty(); }, 5000));
}

} // namespace
