// Transfer channels against the adapter model: open and close by the vendor request, writes as control-channel
// fragments, blocks looped back by the firmware and handed to the reads by the device worker, and every request
// completed exactly once however it ends.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CBChannelPipe.h"
#include "CChannelOwner.h"
#include "CControlChannelPipe.h"
#include "CTransferChannel.h"
#include "UsbTestImage.h"
#include "KDebugTrace.h"
#include "KvAdapterProtocol.h"
#include "UsbFixture.h"

namespace {

// One request a caller sends to a channel: its buffer, and how often and how it completed.
struct SentRequest {
  PIRP irp = nullptr;
  std::vector<UCHAR> buffer;
  std::atomic<int> completions{0};
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* request = static_cast<SentRequest*>(context);
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    request->completions++;
    // Freed by the sender, so that a second completion is counted, not a use after free.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  SentRequest(UCHAR major, ULONG code, std::vector<UCHAR> data, KPROCESSOR_MODE mode = KernelMode)
      : buffer(std::move(data))
  {
    irp = IoAllocateIrp(1, FALSE);
    irp->RequestorMode = mode;
    irp->AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = major;
    ULONG length = static_cast<ULONG>(buffer.size());
    if (major == IRP_MJ_READ) {
      stack->Parameters.Read.Length = length;
    } else if (major == IRP_MJ_WRITE) {
      stack->Parameters.Write.Length = length;
    } else {
      stack->Parameters.DeviceIoControl.IoControlCode = code;
      stack->Parameters.DeviceIoControl.InputBufferLength = length;
      stack->Parameters.DeviceIoControl.OutputBufferLength = length;
    }
  }
  ~SentRequest() { IoFreeIrp(irp); }
  SentRequest(const SentRequest&) = delete;
  SentRequest& operator=(const SentRequest&) = delete;

  bool done(int milliseconds = 3000)
  {
    return waitFor([this] { return completions.load() != 0; }, milliseconds);
  }
};

std::vector<UCHAR> openRecord(ULONG stream, ULONG mode = 0)
{
  OpenChannelRequest record = {stream, 0, 0, mode};
  std::vector<UCHAR> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

std::vector<UCHAR> pattern(size_t length, UCHAR seed)
{
  std::vector<UCHAR> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<UCHAR>(seed + i);
  }
  return bytes;
}

class ChannelTest : public UsbFixture {
protected:
  static constexpr ULONG Stream = 5;
  static constexpr ULONG BlockSize = 256; // the model's maximum control-transfer size

  void SetUp() override
  {
    plug(settings);
    startControlPipe();
    KUsbInterfaceRegistration interface = {0, 1, 0, nullptr};
    ASSERT_EQ(STATUS_SUCCESS, lower->RegisterInterface(&interface));
    // Every endpoint of the interface has its pipe; only the control channel runs here.
    ASSERT_EQ(STATUS_SUCCESS, event.Initialize(owner.get(), CEventPipe::Requests, 8, KV_EP_EVENT));
    ASSERT_EQ(STATUS_SUCCESS, controlIn.Initialize(owner.get(), CControlChannelPipe::Requests, 64, KV_EP_CONTROL_IN));
    ASSERT_EQ(STATUS_SUCCESS, controlOut.Initialize(owner.get(), CControlChannelPipe::Requests, 64, KV_EP_CONTROL_OUT));
    ASSERT_EQ(STATUS_SUCCESS, bIn.Initialize(owner.get(), CBChannelPipe::Requests, 64, KV_EP_BCHANNEL_IN));
    ASSERT_EQ(STATUS_SUCCESS, bOut.Initialize(owner.get(), CBChannelPipe::Requests, 64, KV_EP_BCHANNEL_OUT));
    ASSERT_EQ(acSuccess, lower->ActivateConfiguration(1, 1024));
    controlIn.setSignalProc(route, this);
    controlOut.setSignalProc(route, this);
    ASSERT_EQ(STATUS_SUCCESS, channels.attachWorker(&worker));
    ASSERT_EQ(STATUS_SUCCESS, worker.startThread());
    ASSERT_EQ(STATUS_SUCCESS, controlIn.startPipe(true));
    ASSERT_EQ(STATUS_SUCCESS, controlOut.startPipe(true));
    channel = kvusbtestNewTransferChannel();
    ASSERT_NE(nullptr, channel);
  }

  void TearDown() override
  {
    controlIn.stopPipe(4);
    controlOut.stopPipe(4);
    control->stopControlPipe(4);
    worker.stopThread();
    if (channel != nullptr) {
      route_channel = nullptr;
      channel->release();
      channel = nullptr;
    }
    UsbFixture::TearDown();
  }

  // The device interface's part: control-channel events go to the channel of their stream.
  static VOID route(PVOID userData, ULONG event, PVOID buffer, ULONG length, ULONG stream)
  {
    auto* test = static_cast<ChannelTest*>(userData);
    CTransferChannel* target = test->route_channel.load();
    if (target != nullptr && stream == (target->streamID() & KV_STREAM_HEADER_MASK)) {
      target->dispatchPipeEvent(event, buffer, length);
    }
  }

  void initChannel(bool withControlChannel = true, ULONG mode = 0, ULONG blockSize = BlockSize)
  {
    ASSERT_EQ(STATUS_SUCCESS,
              channel->init(&*control, blockSize, Stream, mode, withControlChannel ? &controlIn : nullptr,
                            withControlChannel ? &controlOut : nullptr, &channels));
    route_channel = channel;
  }

  void open(bool withControlChannel = true, ULONG blockSize = BlockSize)
  {
    initChannel(withControlChannel, 0, blockSize);
    SentRequest request(IRP_MJ_DEVICE_CONTROL, IOCTL_KV_OPEN_CHANNEL, openRecord(Stream));
    channel->queueTransmit(request.irp);
    ASSERT_TRUE(request.done());
    ASSERT_EQ(STATUS_SUCCESS, request.status);
    ASSERT_EQ(csOpen, channel->state());
  }

  kvsim::AdapterSettings settings;
  CEventPipe event;
  CBChannelPipe bIn{true};
  CBChannelPipe bOut{false};
  CControlChannelPipe controlIn{true};
  CControlChannelPipe controlOut{false};
  CKernelWorkThread worker;
  CChannelOwner channels;
  CTransferChannel* channel = nullptr;
  std::atomic<CTransferChannel*> route_channel{nullptr};
};

TEST_F(ChannelTest, OpenWritesEchoBackToReadsAndCloseEndsTheStream)
{
  initChannel(true, 0x12);
  SentRequest opening(IRP_MJ_DEVICE_CONTROL, IOCTL_KV_OPEN_CHANNEL, openRecord(Stream, 0x12));
  channel->queueTransmit(opening.irp);
  ASSERT_TRUE(opening.done());
  EXPECT_EQ(STATUS_SUCCESS, opening.status);
  EXPECT_EQ(sizeof(OpenChannelResult), opening.information);
  OpenChannelResult result;
  std::memcpy(&result, opening.buffer.data(), sizeof(result));
  EXPECT_EQ(Stream, result.streamID) << "left as the request had it";
  EXPECT_EQ(BlockSize, result.blockSize);
  EXPECT_EQ(KV_BLOCK_HEADER_SIZE, result.headerSize);
  EXPECT_EQ(0x12u, result.mode);
  EXPECT_TRUE(adapter->IsStreamOpen(Stream));
  EXPECT_EQ(0x12, adapter->StreamMode(Stream));

  // A read posted before the block comes; a 100-byte block goes out as two fragments and loops back.
  SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize, 0xEE));
  channel->queueReceive(read.irp);
  std::vector<UCHAR> block = pattern(100, 1);
  block[0] = 0x77;
  SentRequest write(IRP_MJ_WRITE, 0, block);
  channel->queueTransmit(write.irp);
  ASSERT_TRUE(write.done());
  EXPECT_EQ(STATUS_SUCCESS, write.status);
  EXPECT_EQ(100u, write.information);
  ASSERT_TRUE(read.done());
  EXPECT_EQ(STATUS_SUCCESS, read.status);
  ASSERT_EQ(100u, read.information);
  block[0] = Stream; // the channel writes its stream into the header byte
  EXPECT_EQ(0, std::memcmp(block.data(), read.buffer.data(), 100));
  EXPECT_EQ(0xEE, read.buffer[100]);

  SentRequest closing(IRP_MJ_DEVICE_CONTROL, IOCTL_KV_CLOSE_CHANNEL, {}, UserMode);
  channel->close(closing.irp);
  ASSERT_TRUE(closing.done());
  EXPECT_EQ(STATUS_SUCCESS, closing.status);
  EXPECT_EQ(csClosed, channel->state());
  EXPECT_EQ(KV_STREAM_NONE, channel->streamID());
  EXPECT_FALSE(adapter->IsStreamOpen(Stream));
  EXPECT_EQ(1, opening.completions + 0);
  EXPECT_EQ(1, write.completions + 0);
  EXPECT_EQ(1, read.completions + 0);
}

TEST_F(ChannelTest, BlocksThatCameBeforeTheReadsWaitInOrder)
{
  open();
  for (UCHAR seed : {0x10, 0x20}) {
    kvsim::Block block = pattern(30 + seed, seed);
    block[0] = Stream;
    adapter->QueueBlockForPc(block);
  }
  ASSERT_TRUE(waitFor([&] { return channel->receivedNodeCount() == 2; }));
  for (UCHAR seed : {0x10, 0x20}) {
    SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
    channel->queueReceive(read.irp);
    ASSERT_TRUE(read.done());
    EXPECT_EQ(STATUS_SUCCESS, read.status);
    ASSERT_EQ(30u + seed, read.information);
    EXPECT_EQ(Stream, read.buffer[0]);
    EXPECT_EQ(static_cast<UCHAR>(seed + 1), read.buffer[1]);
  }
}

// A block of exactly the read's length is delivered; one byte longer fails the read and is lost.
TEST_F(ChannelTest, ReadBufferLengthAgainstTheBlock)
{
  open();
  struct Case {
    size_t block;
    size_t readLength;
    NTSTATUS status;
  };
  const Case cases[] = {{40, 40, STATUS_SUCCESS}, {41, 40, STATUS_BUFFER_TOO_SMALL}, {12, 0, STATUS_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    kvsim::Block block = pattern(c.block, 3);
    block[0] = Stream;
    adapter->QueueBlockForPc(block);
    SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(c.readLength));
    channel->queueReceive(read.irp);
    ASSERT_TRUE(read.done());
    EXPECT_EQ(c.status, read.status);
    EXPECT_EQ(c.status == STATUS_SUCCESS ? c.block : 0u, read.information);
    EXPECT_TRUE(waitFor([&] { return channel->receivedNodeCount() == 0; })) << "a block that does not fit is lost";
  }
}

// A block that outgrows the node under assembly fails the waiting read and is lost; the next block is whole.
TEST_F(ChannelTest, BlockLongerThanTheNodeIsDropped)
{
  constexpr ULONG SmallBlock = 64;
  open(true, SmallBlock);
  SentRequest first(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  channel->queueReceive(first.irp);
  // Three fragments: the second outgrows the node, the third is not a block of its own.
  kvsim::Block tooLong = pattern(1 + 62 + 62 + 10, 0);
  tooLong[0] = Stream;
  adapter->QueueBlockForPc(tooLong);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, first.status);
  kvsim::Block fits = pattern(SmallBlock, 7);
  fits[0] = Stream;
  adapter->QueueBlockForPc(fits);
  SentRequest second(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  channel->queueReceive(second.irp);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(STATUS_SUCCESS, second.status);
  ASSERT_EQ(SmallBlock, second.information);
  EXPECT_EQ(0, std::memcmp(fits.data(), second.buffer.data(), SmallBlock));
  EXPECT_TRUE(waitFor([&] { return channel->freeNodeCount() == CTransferChannel::MaxNodes; }));
}

// A channel opened again with a larger block size receives blocks of that size whole: its nodes grow with it,
// those that waited free at once and one that held a block when it comes back.
TEST_F(ChannelTest, NodesGrowWhenTheChannelOpensAgainWithALargerBlockSize)
{
  constexpr ULONG SmallBlock = 64;
  open(true, SmallBlock);
  kvsim::Block small = pattern(SmallBlock, 9);
  small[0] = Stream;
  adapter->QueueBlockForPc(small);
  ASSERT_TRUE(waitFor([&] { return channel->receivedNodeCount() == 1; }));
  open();
  for (ULONG round = 0; round < CTransferChannel::MaxNodes + 1; ++round) {
    kvsim::Block block = pattern(BlockSize, static_cast<UCHAR>(round));
    block[0] = Stream;
    adapter->QueueBlockForPc(block);
    SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
    channel->queueReceive(read.irp);
    ASSERT_TRUE(read.done()) << round;
    EXPECT_EQ(STATUS_SUCCESS, read.status) << round;
    size_t expected = round == 0 ? SmallBlock : BlockSize; // the block that waited comes first
    ASSERT_EQ(expected, read.information) << round;
    if (round == 0) {
      // The node that held it has come back at the larger size: the block behind it still comes whole.
      SentRequest next(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
      channel->queueReceive(next.irp);
      ASSERT_TRUE(next.done());
      EXPECT_EQ(STATUS_SUCCESS, next.status);
      EXPECT_EQ(BlockSize, next.information);
    }
  }
  EXPECT_TRUE(waitFor([&] { return channel->freeNodeCount() == CTransferChannel::MaxNodes; }));
}

// Every node may hold a block nobody read yet; a read that comes then is still served.
TEST_F(ChannelTest, ReadIsServedWhenEveryNodeHoldsABlock)
{
  open();
  for (ULONG i = 0; i < CTransferChannel::MaxNodes; ++i) {
    kvsim::Block block = {static_cast<UCHAR>(Stream), static_cast<UCHAR>(i)};
    adapter->QueueBlockForPc(block);
  }
  ASSERT_TRUE(waitFor([&] { return channel->receivedNodeCount() == CTransferChannel::MaxNodes; }));
  EXPECT_EQ(0u, channel->freeNodeCount());
  for (ULONG i = 0; i < CTransferChannel::MaxNodes; ++i) {
    SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(8));
    channel->queueReceive(read.irp);
    ASSERT_TRUE(read.done()) << i;
    ASSERT_EQ(2u, read.information);
    EXPECT_EQ(i, read.buffer[1]);
  }
}

TEST_F(ChannelTest, WritesOutsideTheBlockSizeFailAtOnce)
{
  open();
  struct Case {
    size_t length;
    NTSTATUS status;
  };
  for (const Case& c : {Case{0, STATUS_INVALID_USER_BUFFER}, Case{BlockSize + 1, STATUS_INVALID_BUFFER_SIZE},
                        Case{BlockSize, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.length);
    SentRequest write(IRP_MJ_WRITE, 0, std::vector<UCHAR>(c.length, 0x33));
    channel->queueTransmit(write.irp);
    ASSERT_TRUE(write.done());
    EXPECT_EQ(c.status, write.status);
  }
}

struct FragmentFault {
  const char* name;
  uint32_t skip;
  kvsim::FaultAction action;
  bool stop;
  NTSTATUS next; // of the write queued behind the failed one
};

class FragmentFaultTest : public ChannelTest, public ::testing::WithParamInterface<FragmentFault> {};

// A fragment the pipe fails, or a stop gives back, ends its write once with an error. A stalled pipe restarts
// and sends the write queued behind, which loops back whole; a stopped pipe fails it.
TEST_P(FragmentFaultTest, FailedFragmentEndsItsWriteOnce)
{
  const FragmentFault& c = GetParam();
  open();
  adapter->AddFault({KV_EP_CONTROL_OUT, -1, -1, c.skip, 1, c.action, 0});
  SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  if (!c.stop) {
    channel->queueReceive(read.irp);
  }
  SentRequest write(IRP_MJ_WRITE, 0, pattern(100, 1));
  channel->queueTransmit(write.irp);
  SentRequest next(IRP_MJ_WRITE, 0, pattern(10, 0x40));
  channel->queueTransmit(next.irp);
  if (c.stop) {
    ASSERT_TRUE(waitFor([&] { return adapter->PendingTransfers(KV_EP_CONTROL_OUT) == 1; }));
    EXPECT_EQ(0, write.completions + 0);
    controlOut.stopPipe(4);
  }
  ASSERT_TRUE(write.done());
  EXPECT_NE(STATUS_SUCCESS, write.status);
  EXPECT_EQ(0u, write.information);
  ASSERT_TRUE(next.done(5000)) << "the queue goes on";
  EXPECT_EQ(c.next, next.status);
  EXPECT_EQ(c.next == STATUS_SUCCESS ? 10u : 0u, next.information);
  EXPECT_EQ(1, write.completions + 0);
  EXPECT_EQ(1, next.completions + 0);
  if (!c.stop) {
    ASSERT_TRUE(read.done());
    ASSERT_EQ(10u, read.information) << "only the block written after the restart comes back";
    EXPECT_EQ(Stream, read.buffer[0]);
    EXPECT_EQ(0x41, read.buffer[1]);
    EXPECT_EQ(psRunning, controlOut.state());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FragmentFaultTest,
    ::testing::Values(FragmentFault{"firstFragmentStalled", 0, kvsim::FaultAction::Stall, false, STATUS_SUCCESS},
                      FragmentFault{"secondFragmentStalled", 1, kvsim::FaultAction::Stall, false, STATUS_SUCCESS},
                      FragmentFault{"fragmentOnTheBusAtAStop", 0, kvsim::FaultAction::Nak, true, STATUS_DEVICE_BUSY}),
    [](const ::testing::TestParamInfo<FragmentFault>& info) { return std::string(info.param.name); });

// A read that its caller cancels ends cancelled, the one waiting for data as well as those queued behind it (a
// process ending, or a caller's CancelIo, must not wait for data that may never come); a cleanup completes the
// others; each ends once.
TEST_F(ChannelTest, CancelAndCleanupCompleteEachReadOnce)
{
  open();
  std::vector<std::unique_ptr<SentRequest>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<SentRequest>(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize)));
    channel->queueReceive(reads.back()->irp);
  }
  IoCancelIrp(reads[1]->irp);
  ASSERT_TRUE(reads[1]->done());
  EXPECT_EQ(STATUS_CANCELLED, reads[1]->status);
  IoCancelIrp(reads[0]->irp);
  ASSERT_TRUE(reads[0]->done()) << "the read waiting for data";
  EXPECT_EQ(STATUS_CANCELLED, reads[0]->status);
  channel->cleanup(STATUS_FILE_FORCED_CLOSED);
  ASSERT_TRUE(reads[2]->done());
  EXPECT_EQ(STATUS_FILE_FORCED_CLOSED, reads[2]->status);
  // A block after the cleanup waits for the next read.
  kvsim::Block block = {static_cast<UCHAR>(Stream), 1, 2, 3};
  adapter->QueueBlockForPc(block);
  SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  channel->queueReceive(read.irp);
  ASSERT_TRUE(read.done());
  EXPECT_EQ(4u, read.information);
  for (auto& r : reads) {
    EXPECT_EQ(1, r->completions.load());
  }
}

// The D-channel member outlives a force close and opens again.
TEST_F(ChannelTest, ForceClosedDChannelStaysAndOpensAgain)
{
  CDChannelInstance* dchannel = kvusbtestNewDChannel();
  ASSERT_NE(nullptr, dchannel);
  ASSERT_EQ(STATUS_SUCCESS,
            dchannel->init(&*control, BlockSize, KV_STREAM_DCHANNEL, 0, &controlIn, &controlOut, &channels));
  SentRequest opening(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_KV_DCH_OPEN, openRecord(KV_STREAM_DCHANNEL));
  dchannel->queueTransmit(opening.irp);
  ASSERT_TRUE(opening.done());
  ASSERT_EQ(STATUS_SUCCESS, opening.status);
  ASSERT_TRUE(adapter->IsStreamOpen(KV_STREAM_DCHANNEL));
  EXPECT_EQ(STATUS_SUCCESS, dchannel->forceClose());
  EXPECT_EQ(KV_STREAM_NONE, dchannel->streamID());
  EXPECT_TRUE(waitFor([&] { return !adapter->IsStreamOpen(KV_STREAM_DCHANNEL); }));
  dchannel->setStreamID(KV_STREAM_DCHANNEL);
  SentRequest again(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_KV_DCH_OPEN, openRecord(KV_STREAM_DCHANNEL));
  dchannel->queueTransmit(again.irp);
  ASSERT_TRUE(again.done());
  EXPECT_EQ(STATUS_SUCCESS, again.status);
  EXPECT_TRUE(adapter->IsStreamOpen(KV_STREAM_DCHANNEL));
  kvusbtestDeleteDChannel(dchannel);
}

class AnnouncedBlocksTest : public ChannelTest {
protected:
  AnnouncedBlocksTest() { settings.PushBlocksOnControlChannel = false; }
};

// Without a control channel a write goes as KV_VENDOR_WRITE_BLOCK and a block is fetched after its announcement.
TEST_F(AnnouncedBlocksTest, WithoutControlChannelBlocksGoByVendorRequests)
{
  open(false);
  SentRequest write(IRP_MJ_WRITE, 0, pattern(20, 9));
  channel->queueTransmit(write.irp);
  ASSERT_TRUE(write.done());
  EXPECT_EQ(STATUS_SUCCESS, write.status);
  bool vendorWrite = false;
  for (const kvsim::ControlRecord& record : adapter->ControlLog()) {
    vendorWrite |= record.Setup.Request == KV_VENDOR_WRITE_BLOCK && record.Setup.Index == Stream &&
                   record.OutData.size() == 20 && record.OutData[0] == Stream;
  }
  EXPECT_TRUE(vendorWrite);

  // The firmware loops the block back and announces it; the channel fetches it.
  SentRequest read(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  channel->queueReceive(read.irp);
  channel->startRead(20);
  ASSERT_TRUE(read.done());
  EXPECT_EQ(STATUS_SUCCESS, read.status);
  ASSERT_EQ(20u, read.information);
  EXPECT_EQ(0, std::memcmp(write.buffer.data(), read.buffer.data(), 20));

  // Nothing waits any more: the fetch is stalled and no empty block reaches the next read.
  SentRequest next(IRP_MJ_READ, 0, std::vector<UCHAR>(BlockSize));
  channel->queueReceive(next.irp);
  channel->startRead(20);
  EXPECT_TRUE(waitFor([&] { return channel->freeNodeCount() == CTransferChannel::MaxNodes; }));
  EXPECT_EQ(0, next.completions + 0);
  channel->cleanup(STATUS_FILE_FORCED_CLOSED);
  ASSERT_TRUE(next.done());
  EXPECT_EQ(STATUS_FILE_FORCED_CLOSED, next.status);
}

// A user's close lets the writes queued before it go out first.
TEST_F(ChannelTest, UserCloseSendsTheQueuedWritesFirst)
{
  open();
  std::vector<std::unique_ptr<SentRequest>> writes;
  for (UCHAR i = 0; i < 3; ++i) {
    writes.push_back(std::make_unique<SentRequest>(IRP_MJ_WRITE, 0, pattern(90, i)));
    channel->queueTransmit(writes.back()->irp);
  }
  SentRequest closing(IRP_MJ_DEVICE_CONTROL, IOCTL_KV_CLOSE_CHANNEL, {}, UserMode);
  channel->close(closing.irp);
  ASSERT_TRUE(closing.done());
  for (auto& write : writes) {
    ASSERT_TRUE(write->done());
    EXPECT_EQ(STATUS_SUCCESS, write->status);
    EXPECT_EQ(90u, write->information);
  }
  EXPECT_EQ(STATUS_SUCCESS, closing.status);
}

// A reference whose file went while its stream was open: the firmware is told, and the instance goes once the
// last vendor request of it is back.
TEST_F(ChannelTest, ForceCloseClosesTheStreamAndDeletesTheInstance)
{
  open();
  commonMask = 0x2000;
  route_channel = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, channel->forceClose());
  channel = nullptr;
  EXPECT_TRUE(waitFor([&] { return !adapter->IsStreamOpen(Stream); }));
  EXPECT_TRUE(waitFor([&] { return traced("fForceClose, delete instance"); }));
}

} // namespace
