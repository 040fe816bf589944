// Pools of transfer control blocks: building, taking and returning blocks, borrowing pools, teardown.
#include <atomic>
#include <string>
#include <thread>

#include "TcbFixture.h"
#include "io_manager.h"
#include "ke_control.h"

namespace {

using PoolTest = TcbTest;

TEST_F(PoolTest, SeventeenthAllocOfSixteenFailsWithDumpAndSucceedsAfterOneFree)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(16, &port, "CCapiL1Interface"));
  std::vector<CTransferControlBlock*> blocks;
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(pool.alloc());
    ASSERT_NE(nullptr, blocks.back());
    EXPECT_TRUE(blocks.back()->inUse());
  }
  EXPECT_EQ(0u, pool.freeCount());
  EXPECT_EQ(nullptr, pool.alloc());
  EXPECT_TRUE(traced(format("! CTCBResource %p alloc tcb failed (CCapiL1Interface)", &pool)));
  EXPECT_TRUE(traced(format("# %p 'CCapiL1Interface',head 0 tail 0, size 0", &pool)));
  for (CTransferControlBlock* block : blocks) {
    EXPECT_TRUE(traced(format("tcb %p in use 1,homeQueue %p, capi command 0", block, &pool)));
  }

  blocks[5]->free();
  EXPECT_FALSE(blocks[5]->inUse());
  EXPECT_EQ(blocks[5], pool.alloc());
  for (CTransferControlBlock* block : blocks) {
    block->free();
  }
  EXPECT_EQ(16u, pool.freeCount());
}

struct LayoutCase {
  const char* name;
  ULONG dataLength; // 0: a message pool
  ULONG sliceSize;
  LONG l1FromMessage; // where the layer-1 buffer lies relative to the message buffer
  ULONG l1BufferSize;
  ULONG messageSize;
};

const LayoutCase layoutCases[] = {
    {"Capi app", 0, 1296, -272, 272, 1024},
    {"B3 Data", 2048, 2080, 32, 2048, 32},
    {"B3 Data", 1, 33, 32, 1, 32},
};

TEST_F(PoolTest, BlocksTakeConsecutiveSlicesLaidOutByPoolKind)
{
  for (const LayoutCase& c : layoutCases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.dataLength);
    CTCBResource layoutPool;
    NTSTATUS status = c.dataLength == 0 ? layoutPool.initMessagePool(3, &port, c.name)
                                        : layoutPool.initDataPool(3, &port, c.name, c.dataLength);
    ASSERT_EQ(STATUS_SUCCESS, status);
    EXPECT_STREQ(c.name, layoutPool.name());
    CTransferControlBlock* blocks[3];
    for (CTransferControlBlock*& block : blocks) {
      block = layoutPool.alloc();
      ASSERT_NE(nullptr, block);
      EXPECT_EQ(c.l1FromMessage, block->l1Buffer() - block->message());
      EXPECT_EQ(c.l1BufferSize, block->l1BufferSize());
      EXPECT_EQ(c.messageSize, block->messageSize());
      EXPECT_EQ(0, block->commandWord());
      EXPECT_EQ(&layoutPool, block->homePool());
      ASSERT_NE(nullptr, block->irp());
      EXPECT_EQ(CTransferControlBlock::IrpStackLocations, block->irp()->StackCount);
    }
    EXPECT_EQ(c.sliceSize, static_cast<ULONG>(blocks[1]->message() - blocks[0]->message()));
    EXPECT_EQ(c.sliceSize, static_cast<ULONG>(blocks[2]->message() - blocks[1]->message()));
    for (CTransferControlBlock* block : blocks) {
      block->free();
    }
  }
}

TEST_F(PoolTest, BlockWithoutIrpIsDroppedAndTheNextBlockTakesItsSlice)
{
  KvIoSetIrpFailurePredicate([n = 0](const KV_IRP_ALLOCATION&) mutable { return ++n == 2; });
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(4, &port, "Capi app"));
  KvIoClearIrpFailures();
  EXPECT_EQ(3u, pool.freeCount());
  CTransferControlBlock* first = pool.alloc();
  CTransferControlBlock* second = pool.alloc();
  CTransferControlBlock* third = pool.alloc();
  EXPECT_EQ(TcbMessageSliceSize, static_cast<ULONG>(second->message() - first->message()));
  EXPECT_EQ(TcbMessageSliceSize, static_cast<ULONG>(third->message() - second->message()));
  EXPECT_EQ(nullptr, pool.alloc());
  for (CTransferControlBlock* block : {first, second, third}) {
    block->free();
  }
}

// Each allocation of the build failing in turn: the area, the block table, a block object.
TEST_F(PoolTest, BuildWithoutMemoryAnswersInsufficientResourcesAndLeavesNothing)
{
  for (ULONG successes = 0; successes < 4; ++successes) {
    SCOPED_TRACE(successes);
    CTCBResource failing;
    KiPoolFailAfter(successes, 1, Image);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, failing.initDataPool(4, &port, "B3 Data", 200));
    KiPoolClearFailures();
    failing.destroy();
    EXPECT_TRUE(KiPoolQueryModule(Image).empty());
  }
}

TEST_F(PoolTest, BlockFreedToAnotherPoolIsTakenThereWithTrace)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(2, &port, "Capi app"));
  CTCBResource other;
  ASSERT_EQ(STATUS_SUCCESS, other.initMessagePool(1, &port, "CCapiL1Interface"));
  commonMask = 0;
  driverMask = 0;
  CTransferControlBlock* block = pool.alloc();
  block->setCommandWord(0x8086);
  other.free(block);
  EXPECT_TRUE(traced(format("! free tcb %p cmd 8086 to bad home queue %p, this is %p ", block, &pool, &other)));
  EXPECT_EQ(2u, other.freeCount());
  EXPECT_EQ(1u, pool.freeCount());
  // Home again before the pools go.
  CTransferControlBlock* own = other.alloc();
  EXPECT_EQ(block, other.alloc());
  block->free();
  own->free();
  EXPECT_EQ(2u, pool.freeCount());
  EXPECT_EQ(1u, other.freeCount());
}

void countFrees(PVOID context)
{
  ++*static_cast<int*>(context);
}

// An NCCI's pools borrow blocks of the application's "B3 Data" and give them back when the connection goes.
TEST_F(PoolTest, BorrowingPoolTakesBlocksAsItsOwnAndHandsThemBack)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initDataPool(4, &port, "B3 Data", 100));
  CTCBResource receive;
  int frees = 0;
  receive.setFreeCallback(countFrees, &frees);
  clearTrace();
  EXPECT_EQ(nullptr, receive.alloc());
  EXPECT_TRUE(traceTexts().empty()) << "a pool that has no blocks of its own does not report an empty queue";

  CTransferControlBlock* borrowed[] = {pool.alloc(), pool.alloc(), pool.alloc()};
  for (CTransferControlBlock* block : borrowed) {
    receive.adopt(block);
    EXPECT_FALSE(block->inUse());
    EXPECT_EQ(&receive, block->homePool());
  }
  EXPECT_EQ(3u, receive.freeCount());
  EXPECT_EQ(1u, pool.freeCount());

  CTransferControlBlock* block = receive.alloc();
  EXPECT_EQ(borrowed[0], block);
  block->free();
  EXPECT_EQ(1, frees);
  EXPECT_EQ(3u, receive.freeCount());

  receive.moveAll(&pool);
  EXPECT_EQ(0u, receive.freeCount());
  EXPECT_EQ(4u, pool.freeCount());
  for (CTransferControlBlock* b : borrowed) {
    EXPECT_EQ(&pool, b->homePool());
  }
}

TEST_F(PoolTest, BlocksGoHomeFromDispatchLevelAndFromManyThreadsAtOnce)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(8, &port, "Capi app"));
  // Threads other than the test's must not trace: the trace object's indent is the test's.
  commonMask = 0;
  driverMask = 0;
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  CTransferControlBlock* block = pool.alloc();
  block->free();
  KeLowerIrql(oldIrql);

  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 500; ++round) {
        KIRQL irql;
        KeRaiseIrql(round % 2 == 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL, &irql);
        if (CTransferControlBlock* b = pool.alloc()) {
          taken.fetch_add(1);
          b->free();
        }
        KeLowerIrql(irql);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(8u, pool.freeCount());
}

TEST_F(PoolTest, DestroyWithBlocksOutReportsTheMismatchAndDeletesEveryBlock)
{
  // More blocks than the 64 a fixed table would hold: every one must go with the pool.
  ASSERT_EQ(STATUS_SUCCESS, pool.initDataPool(100, &port, "B3 Data", 64));
  ASSERT_EQ(1u, KiPoolQueryModule(Image).size());
  EXPECT_EQ(102u, KiPoolQueryModule(Image)[0].Blocks) << "the area, the table and the hundred blocks";
  CTransferControlBlock* out = pool.alloc();
  ASSERT_NE(nullptr, out);
  pool.destroy();
  EXPECT_TRUE(traced(format("! Resource %p 'B3 Data' mismatch, 99 found from 100", &pool)));
  EXPECT_TRUE(traced(format("tcb %p in use 1,homeQueue %p, capi command 0", out, &pool)));
  EXPECT_EQ(0u, pool.freeCount());
  EXPECT_TRUE(KiPoolQueryModule(Image).empty());
}

struct RefusedPoolCase {
  const char* name;
  ULONG count;
  ULONG dataLength; // 0: a message pool
};

// A pool is built whole or not at all: sizes whose product would wrap, pools without blocks and data pools without data
// are refused before anything is allocated.
TEST_F(PoolTest, PoolWhoseAreaCannotHoldItsBlocksIsRefusedBeforeAnyAllocation)
{
  const RefusedPoolCase cases[] = {
      {"count times slice wraps to 64 kB", 65506, 65535},
      {"largest data length", 2, 0xFFFFFFF0},
      {"message pool beyond the largest area", 0x100000, 0},
      {"no blocks", 0, 0},
      {"data pool of data length 0", 4, 0},
  };
  for (const RefusedPoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTCBResource refused;
    bool dataPool = c.dataLength != 0 || std::string(c.name).find("data length 0") != std::string::npos;
    NTSTATUS status = dataPool ? refused.initDataPool(c.count, &port, "B3 Data", c.dataLength)
                               : refused.initMessagePool(c.count, &port, "Capi app");
    EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
    EXPECT_EQ(nullptr, refused.alloc());
    EXPECT_TRUE(KiPoolQueryModule(Image).empty());
  }
}

// Destroying a pool while kvusb still holds one of its IRPs is its owner's fault; the block, its slice and its IRP stay
// until the completion has come back, so that it runs on memory that is still there.
TEST_F(PoolTest, DestroyKeepsABlockWhoseIrpIsStillAtTheLowerDeviceUntilItsCompletionCameBack)
{
  ASSERT_EQ(STATUS_SUCCESS, pool.initMessagePool(2, &port, "Capi app"));
  CTransferControlBlock* block = pool.alloc();
  lower().pend = true;
  ASSERT_EQ(STATUS_PENDING, block->write(0, nullptr, 0));
  ASSERT_EQ(1u, lowerRequests().size());
  pool.destroy();
  EXPECT_TRUE(traced("! don't free pending IRP ! "));
  EXPECT_TRUE(lowerRequests()[0].irp->Cancel) << "the owner's pending request is cancelled";
  EXPECT_FALSE(KiPoolQueryModule(Image).empty());

  completePending(lowerRequests()[0].irp, STATUS_CANCELLED, 0);
  EXPECT_FALSE(block->irpPending());
  pool.destroy();
  EXPECT_TRUE(KiPoolQueryModule(Image).empty());
}

} // namespace
