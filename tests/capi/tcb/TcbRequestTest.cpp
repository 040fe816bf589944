// A block's layer-1 requests to kvusb on its own IRP, their completions at the sinks, and the copies into its
// buffers.
#include <cstring>
#include <thread>

#include "KvUsbInterface.h"
#include "TcbFixture.h"

namespace {

class RequestTest : public TcbTest {
protected:
  void SetUp() override
  {
    TcbTest::SetUp();
    ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(4, &port, "CCapiL1Interface"));
    block = pool.alloc();
    ASSERT_NE(nullptr, block);
    sink.then = [](CTransferControlBlock* b) { b->free(); };
  }

  CTransferControlBlock* block = nullptr;
  CRecordingSink sink;
};

enum class Op { Open, Close, Write, Read };

NTSTATUS send(CTransferControlBlock* block, Op op, ULONG stream, CNotifySink* sink, ULONG flag = 0)
{
  switch (op) {
  case Op::Open:
    return block->open(stream, 0x55, 512, sink);
  case Op::Close:
    return block->close(stream, sink, flag);
  case Op::Write:
    return block->write(stream, sink, flag);
  case Op::Read:
    return block->l1Read(stream, sink);
  }
  return STATUS_UNSUCCESSFUL;
}

struct RequestCase {
  Op op;
  ULONG stream;
  ULONG flag;
  ULONG ioctl;
  USHORT command;
  bool inCompletionContext;
  int slot;
};

const RequestCase requestCases[] = {
    {Op::Open, 0, 0, IOCTL_KV_DCH_OPEN, 0x90, true, 0},   {Op::Open, 1, 0, IOCTL_KV_B1_OPEN, 0x90, false, 0},
    {Op::Open, 2, 0, IOCTL_KV_B2_OPEN, 0x90, false, 0},   {Op::Close, 0, 0, IOCTL_KV_DCH_CLOSE, 0x91, true, 1},
    {Op::Close, 1, 0, IOCTL_KV_B1_CLOSE, 0x91, false, 1}, {Op::Close, 2, 1, IOCTL_KV_B2_CLOSE, 0x91, true, 1},
    {Op::Write, 0, 0, IOCTL_KV_DCH_WRITE, 0x92, true, 1}, {Op::Write, 1, 1, IOCTL_KV_B1_WRITE, 0x92, true, 1},
    {Op::Write, 2, 0, IOCTL_KV_B2_WRITE, 0x92, false, 1}, {Op::Read, 0, 0, IOCTL_KV_DCH_READ, 0x93, true, 0},
    {Op::Read, 1, 0, IOCTL_KV_B1_READ, 0x93, false, 0},   {Op::Read, 2, 0, IOCTL_KV_B2_READ, 0x93, false, 0},
};

TEST_F(RequestTest, EachOperationSendsItsIoctlOnTheBlocksIrpAndReachesItsSinkSlotOnItsPath)
{
  block->free();
  for (const RequestCase& c : requestCases) {
    SCOPED_TRACE(testing::Message() << "ioctl " << std::hex << c.ioctl << " flag " << c.flag);
    lowerRequests().clear();
    sink.calls.clear();
    CTransferControlBlock* b = pool.alloc();
    lower().information = 7;
    EXPECT_EQ(STATUS_PENDING, send(b, c.op, c.stream, &sink, c.flag)) << "sent: the completion finishes it";
    ASSERT_EQ(1u, lowerRequests().size());
    const LowerRequest& request = lowerRequests()[0];
    EXPECT_EQ(IRP_MJ_INTERNAL_DEVICE_CONTROL, request.major);
    EXPECT_EQ(c.ioctl, request.ioControlCode);
    EXPECT_EQ(TcbMessageL1BufferSize, request.outputLength);
    EXPECT_EQ(b->l1Buffer(), request.systemBuffer);
    EXPECT_EQ(b->irp(), request.irp) << "every request goes on the IRP its block was built with";
    EXPECT_EQ(c.command, b->commandWord());
    if (!c.inCompletionContext) {
      EXPECT_TRUE(sink.calls.empty()) << "completion waits for the worker";
      EXPECT_EQ(1u, port.runWorker());
    }
    EXPECT_EQ(0u, port.queuedToWorker());
    ASSERT_EQ(1u, sink.calls.size());
    EXPECT_EQ(c.slot, sink.calls[0].slot);
    EXPECT_EQ(b, sink.calls[0].block);
    EXPECT_EQ(STATUS_SUCCESS, b->ioStatus().Status);
    EXPECT_EQ(7u, b->ioStatus().Information);
    EXPECT_FALSE(b->irpPending());
    if (c.op == Op::Read) {
      EXPECT_EQ(7u, b->l1DataLength());
    }
  }
  EXPECT_EQ(4u, pool.freeCount());
}

TEST_F(RequestTest, StreamBeyondTwoIsRefusedBeforeAnythingIsSent)
{
  const char* names[] = {"open", "close", "write", "l1Read"};
  for (Op op : {Op::Open, Op::Close, Op::Write, Op::Read}) {
    EXPECT_EQ(STATUS_ACCESS_DENIED, send(block, op, 3, &sink));
    EXPECT_TRUE(traced(format("! bad streamID 3 for CTransferControlBlock::%s", names[static_cast<int>(op)])));
  }
  EXPECT_TRUE(lowerRequests().empty());
  EXPECT_TRUE(sink.calls.empty());
  block->free();
}

TEST_F(RequestTest, OpenSendsTheChannelRequestAndLeavesItsReservedWord)
{
  std::memset(block->l1Buffer(), 0xA5, 16);
  sink.then = nullptr;
  ASSERT_EQ(STATUS_PENDING, block->open(0, 0, 1024, &sink));
  ASSERT_EQ(1u, lowerRequests().size());
  ASSERT_EQ(sizeof(OpenChannelRequest), lowerRequests()[0].inputLength);
  OpenChannelRequest request;
  std::memcpy(&request, lowerRequests()[0].input.data(), sizeof(request));
  EXPECT_EQ(0u, request.streamID);
  EXPECT_EQ(1024u, request.blockSize);
  EXPECT_EQ(0xA5A5A5A5u, request.reserved);
  EXPECT_EQ(0u, request.mode);
  EXPECT_TRUE(traced(format("L1 open channel 0 block size 1024, mode 0, tcb %p", block)));
  block->free();
}

TEST_F(RequestTest, ReadCarriesTheStreamNumberInItsFirstOctetAndKeepsTheByteCount)
{
  for (ULONG stream : {0u, 2u}) {
    std::memset(block->l1Buffer(), 0xFF, TcbMessageL1BufferSize);
    lowerRequests().clear();
    lower().information = 40;
    sink.then = nullptr;
    ASSERT_EQ(STATUS_PENDING, block->l1Read(stream, &sink));
    port.runWorker();
    ASSERT_EQ(1u, lowerRequests().size());
    EXPECT_EQ(0u, lowerRequests()[0].inputLength);
    EXPECT_EQ(stream, static_cast<const UCHAR*>(lowerRequests()[0].systemBuffer)[0]);
    EXPECT_EQ(40u, block->l1DataLength());
    block->setPayloadOffset(1);
    EXPECT_EQ(block->l1Buffer() + 1, block->dataPointer());
    EXPECT_EQ(39u, block->l1DataLength());
  }
  block->free();
}

TEST_F(RequestTest, CompletionWithoutSinkFreesTheBlock)
{
  for (Op op : {Op::Open, Op::Close, Op::Write}) {
    CTransferControlBlock* b = pool.alloc();
    ASSERT_NE(nullptr, b);
    ULONG before = pool.freeCount();
    EXPECT_EQ(STATUS_PENDING, send(b, op, 0, nullptr));
    EXPECT_EQ(before + 1, pool.freeCount());
    EXPECT_FALSE(b->inUse());
  }
  block->free();
}

TEST_F(RequestTest, PendingWriteIsMarkedUntilItsCompletionFromAnotherThreadAtDispatchLevel)
{
  lower().pend = true;
  ASSERT_TRUE(block->copyToL1("\x08\x01\x05", 3));
  EXPECT_EQ(STATUS_PENDING, block->write(0, &sink, 0));
  EXPECT_TRUE(block->irpPending());
  ASSERT_EQ(1u, lowerRequests().size());
  EXPECT_EQ(std::vector<UCHAR>({0x08, 0x01, 0x05}), lowerRequests()[0].input);
  EXPECT_TRUE(sink.calls.empty());
  driverMask = 0;
  commonMask = 0;
  std::thread completer([irp = lowerRequests()[0].irp] {
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    completePending(irp, STATUS_SUCCESS, 3);
    KeLowerIrql(oldIrql);
  });
  completer.join();
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_EQ(1, sink.calls[0].slot);
  EXPECT_FALSE(block->irpPending());
  EXPECT_EQ(4u, pool.freeCount());
}

TEST_F(RequestTest, PendingCompletionQueuedToTheWorkerClearsTheMarkThere)
{
  lower().pend = true;
  EXPECT_EQ(STATUS_PENDING, block->write(1, &sink, 0));
  completePending(lowerRequests()[0].irp, STATUS_SUCCESS, 0);
  EXPECT_TRUE(block->irpPending()) << "the worker has not taken the completion yet";
  EXPECT_EQ(1u, port.runWorker());
  EXPECT_FALSE(block->irpPending());
  EXPECT_EQ(1u, sink.calls.size());
}

// The worker may take the completion before the write's call to kvusb has come back: the block is then already
// home, and nothing of the answer may land on it.
TEST_F(RequestTest, WriteTakenByTheWorkerBeforeItsCallReturnsIsNotLeftMarkedPending)
{
  lower().completeAndPend = true;
  port.workerTakesAtOnce = true;
  EXPECT_EQ(STATUS_PENDING, block->write(1, &sink, 0));
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_FALSE(block->inUse());
  EXPECT_FALSE(block->irpPending());
}

// kvusb failing a request inside IoCallDriver has already run its completion: the caller hears STATUS_PENDING, so that
// it neither frees nor reuses a block its sink already has.
TEST_F(RequestTest, ReadFailedInsideTheCallReachesTheSinkOnceAndTheCallerHearsPending)
{
  lower().status = STATUS_CANCELLED;
  sink.then = nullptr;
  EXPECT_EQ(STATUS_PENDING, block->l1Read(0, &sink));
  ASSERT_EQ(1u, sink.calls.size());
  EXPECT_EQ(0, sink.calls[0].slot);
  EXPECT_EQ(STATUS_CANCELLED, block->ioStatus().Status);
  EXPECT_EQ(0u, block->l1DataLength());
  EXPECT_TRUE(traced(format("! L1 usb call failed C0000120")));
  block->free();
}

TEST_F(RequestTest, LowerStackDeeperThanTheIrpIsRefused)
{
  port.device = createLowerDevice(CTransferControlBlock::IrpStackLocations + 1);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, block->write(0, &sink, 0));
  EXPECT_TRUE(lowerRequests().empty());
  EXPECT_FALSE(block->irpPending());
  port.device = createLowerDevice(CTransferControlBlock::IrpStackLocations);
  EXPECT_EQ(STATUS_PENDING, block->write(0, &sink, 0));
  EXPECT_EQ(1u, sink.calls.size());
}

TEST_F(RequestTest, DispatchOfABlockWithoutApplicationFreesItWithItsTrace)
{
  EXPECT_EQ(TcbDispatchResult::Done, block->dispatch().next);
  EXPECT_TRUE(traced("! CTransferControlBlock::dispatch(), no app"));
  EXPECT_FALSE(block->inUse());
}

} // namespace
