/*
 * Checks the pool emulation through the kernel allocation calls: per-module and per-tag
 * accounting, injected failures, stops for bad frees and overruns, and IRQL checking of pageable
 * memory. Accounting is read back with KiPoolQueryModule, while a StopRecorder collects the stops
 * so that a test can go on after one and compare its code, rule and module. Failure injection and
 * the forced IRQL checking are settings outside the fixtures, which is why the fixtures undo them
 * in TearDown. Tests that raise the IRQL lower it again on the same thread before they end.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

#include <wdm.h>

#include "StopRecorder.h"

namespace {

// 'nplt' as the four bytes n,p,l,t in memory order.
constexpr ULONG TagNplt = 0x746C706E;
constexpr ULONG TagTest = 0x74736554; // "Test"

// A tag with no entry counts as 0, so a test can ask about a tag after its last block has been
// freed.
SIZE_T OutstandingBlocks(ULONG Tag)
{
  for (const KI_POOL_USAGE& Usage : KiPoolQueryModule(ThisModule().c_str())) {
    if (Usage.Tag == Tag) {
      return Usage.Blocks;
    }
  }
  return 0;
}

class Pool : public ::testing::Test {
protected:
  // An armed count or predicate would otherwise still be in force when the next test allocates.
  void TearDown() override { KiPoolClearFailures(); }
};

} // namespace

TEST_F(Pool, CountsOutstandingBlocksPerModuleAndTag)
{
  PVOID A = ExAllocatePoolWithTag(NonPagedPool, 100, TagNplt);
  PVOID B = ExAllocatePoolWithTag(PagedPool, 7, TagNplt);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ((ULONG_PTR)A % 16, 0u);
  memset(A, 0xAB, 100);

  std::vector<KI_POOL_USAGE> Usage = KiPoolQueryModule(ThisModule().c_str());
  ASSERT_EQ(Usage.size(), 1u);
  EXPECT_EQ(KiPoolTagText(Usage[0].Tag), "nplt");
  EXPECT_EQ(Usage[0].Blocks, 2u);
  // The sizes asked for are summed, 100 + 7 = 107, without rounding or block overhead.
  EXPECT_EQ(Usage[0].Bytes, 107u);

  ExFreePoolWithTag(A, TagNplt);
  ExFreePool(B);
  EXPECT_TRUE(KiPoolQueryModule(ThisModule().c_str()).empty());
  EXPECT_TRUE(KiPoolQueryModule("kvnone").empty());
}

TEST_F(Pool, UntaggedAllocationsCarryTheNoneTag)
{
  PVOID P = ExAllocatePool(NonPagedPool, 1);
  ASSERT_NE(P, nullptr);
  std::vector<KI_POOL_USAGE> Usage = KiPoolQueryModule(ThisModule().c_str());
  ASSERT_EQ(Usage.size(), 1u);
  EXPECT_EQ(KiPoolTagText(Usage[0].Tag), "None");
  ExFreePool(P);
}

TEST_F(Pool, FailsByCountAfterTheGivenSuccesses)
{
  // Two successes, then two failures, then normal service: P[0] and P[1] succeed, P[2] and P[3]
  // are NULL, P[4] succeeds, which leaves 3 blocks outstanding.
  KiPoolFailAfter(2, 2);
  PVOID P[5];
  for (PVOID& Block : P) {
    Block = ExAllocatePoolWithTag(NonPagedPool, 8, TagTest);
  }
  EXPECT_NE(P[0], nullptr);
  EXPECT_NE(P[1], nullptr);
  EXPECT_EQ(P[2], nullptr);
  EXPECT_EQ(P[3], nullptr);
  EXPECT_NE(P[4], nullptr);
  EXPECT_EQ(OutstandingBlocks(TagTest), 3u);
  for (PVOID Block : P) {
    if (Block != nullptr) {
      ExFreePool(Block);
    }
  }
}

TEST_F(Pool, CountsOnlyTheNamedModule)
{
  // With no successes to wait for, this would fail the very next allocation if it applied to this
  // module.
  KiPoolFailAfter(0, 1, "kvusb");
  PVOID P = ExAllocatePoolWithTag(NonPagedPool, 8, TagTest);
  EXPECT_NE(P, nullptr);
  ExFreePool(P);
  KiPoolFailAfter(0, 1, ThisModule().c_str());
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, TagTest), nullptr);
}

TEST_F(Pool, FailsWhatThePredicateSelects)
{
  // The limit is exclusive and tied to one pool type: 65 paged bytes fail, 64 pass, and 4096
  // nonpaged bytes pass.
  KiPoolSetFailurePredicate(
      [](const KI_POOL_REQUEST& Request) { return Request.PoolType == PagedPool && Request.NumberOfBytes > 64; });
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 65, TagTest), nullptr);
  PVOID Small = ExAllocatePoolWithTag(PagedPool, 64, TagTest);
  PVOID NonPaged = ExAllocatePoolWithTag(NonPagedPool, 4096, TagTest);
  EXPECT_NE(Small, nullptr);
  EXPECT_NE(NonPaged, nullptr);
  ExFreePool(Small);
  ExFreePool(NonPaged);
}

TEST_F(Pool, PagedPoolAtDispatchLevelIsAStop)
{
  StopRecorder Recorder;
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  // An EXPECT, not an ASSERT: an early return here would leave the thread at DISPATCH_LEVEL for
  // the tests that follow.
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, TagTest), nullptr);
  PVOID NonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, TagTest);
  KeLowerIrql(Old);
  EXPECT_NE(NonPaged, nullptr);
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Code, (ULONG)DRIVER_IRQL_NOT_LESS_OR_EQUAL);
  EXPECT_EQ(Stop.Rule, "PagedPool allocated at DISPATCH_LEVEL");
  EXPECT_EQ(Stop.Module, ThisModule());
  ExFreePool(NonPaged);
}

TEST_F(Pool, FreeingWithAnotherTagOrAForeignPointerIsAStop)
{
  StopRecorder Recorder;
  PVOID P = ExAllocatePoolWithTag(NonPagedPool, 16, TagNplt);
  ExFreePoolWithTag(P, TagTest);
  EXPECT_EQ(OutstandingBlocks(TagNplt), 1u) << "a refused free keeps the block";
  // Aligned and offset so that the pointer looks like a pool pointer: it is a multiple of 16 and
  // has 32 bytes of the array in front of it for a look at a block header.
  alignas(16) UCHAR NotPool[64] = {};
  ExFreePool(NotPool + 32);
  ExFreePool(P);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  EXPECT_EQ(Stops[0].Code, (ULONG)BAD_POOL_CALLER);
  EXPECT_EQ(Stops[0].Rule, "ExFreePoolWithTag with a tag other than the block's");
  EXPECT_EQ(Stops[1].Code, (ULONG)BAD_POOL_CALLER);
  EXPECT_EQ(Stops[1].Rule, "ExFreePool of memory that is not a pool block");
}

// Caught from the block's own marks, without a sanitizer: a freed block stays marked until its memory is reused.
TEST_F(Pool, DoubleFreeAndAWritePastTheEndAreStopsAtTheFree)
{
  StopRecorder Recorder;
  PVOID Twice = ExAllocatePoolWithTag(NonPagedPool, 24, TagTest);
  ExFreePool(Twice);
  ExFreePool(Twice);
  // Both pool types go through the same overrun, which gives Stops[1] and Stops[2].
  for (POOL_TYPE Type : {NonPagedPool, PagedPool}) {
    UCHAR* Overrun = static_cast<UCHAR*>(ExAllocatePoolWithTag(Type, 10, TagNplt));
    ASSERT_NE(Overrun, nullptr);
    // One byte more than the 10 requested; the write itself goes unnoticed until the free below.
    memset(Overrun, 'x', 11);
    ExFreePoolWithTag(Overrun, TagNplt);
  }
  EXPECT_EQ(OutstandingBlocks(TagNplt), 0u) << "an overrun block is still freed";
  // The counterpart to the overrun: filling a block exactly to its end must add no stop, so the
  // total stays at 1 + 2 = 3.
  UCHAR* Exact = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 10, TagTest));
  memset(Exact, 'x', 10);
  ExFreePool(Exact);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 3u);
  EXPECT_EQ(Stops[0].Code, (ULONG)BAD_POOL_CALLER);
  EXPECT_EQ(Stops[0].Rule, "pool block freed twice");
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(Stops[i].Code, 0xC1u);
    EXPECT_EQ(Stops[i].Rule, "pool block written past its end");
    EXPECT_EQ(Stops[i].Module, ThisModule());
  }
}

namespace {

// Adds checking of plain memory accesses to Pool, where a read of pageable memory at
// DISPATCH_LEVEL is itself a stop. TearDown switches the checking off first and then runs the base
// cleanup, which the override would otherwise skip.
class ForceIrqlChecking : public Pool {
protected:
  void SetUp() override { KiPoolForceIrqlChecking(true); }
  void TearDown() override
  {
    KiPoolForceIrqlChecking(false);
    Pool::TearDown();
  }
};

// Kept out of line, so that the touch is this program's code and not folded into the test.
__attribute__((noinline)) UCHAR ReadFirst(const volatile UCHAR* Block)
{
  // The volatile access keeps the compiler from dropping the read or reusing a value it already
  // knows.
  return Block[0];
}

} // namespace

TEST_F(ForceIrqlChecking, PagedPoolTouchedAtDispatchLevelIsAStopNamingTheModule)
{
  StopRecorder Recorder;
  auto* Paged = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, TagTest));
  auto* NonPaged = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, TagTest));
  ASSERT_NE(Paged, nullptr);
  memset(Paged, 7, 64);
  memset(NonPaged, 9, 64);

  KIRQL Old = KeRaiseIrqlToDpcLevel();
  // Nonpaged memory is read first, while the count must still be 0; the paged read after it
  // supplies the one stop.
  EXPECT_EQ(ReadFirst(NonPaged), 9);
  EXPECT_EQ(Recorder.Count(), 0u) << "nonpaged pool is fine up here";
  EXPECT_EQ(ReadFirst(Paged), 7) << "the stop's hook lets the read go on";
  KeLowerIrql(Old);
  EXPECT_EQ(ReadFirst(Paged), 7);

  // Single is asked before the free at DISPATCH_LEVEL below, which adds a second stop.
  KI_STOP Stop = Recorder.Single();
  EXPECT_EQ(Stop.Code, (ULONG)DRIVER_IRQL_NOT_LESS_OR_EQUAL);
  EXPECT_EQ(Stop.Rule, "pageable memory touched at DISPATCH_LEVEL");
  EXPECT_EQ(Stop.Module, ThisModule());
  EXPECT_EQ(Stop.Parameters[0], (ULONG_PTR)Paged);
  EXPECT_EQ(Stop.Parameters[1], (ULONG_PTR)DISPATCH_LEVEL);

  // The stopped free is treated as refused: Paged is freed again once the IRQL is back down.
  Old = KeRaiseIrqlToDpcLevel();
  ExFreePool(Paged);
  KeLowerIrql(Old);
  EXPECT_EQ(Recorder.Stops().back().Rule, "PagedPool freed at DISPATCH_LEVEL");
  ExFreePool(Paged);
  ExFreePool(NonPaged);
}

// Freed blocks wait in a quarantine, and a free evicts the oldest: a nonpaged free at DISPATCH_LEVEL that evicts a
// pageable block must not touch that block up there, or the driver that freed is stopped for the pool's own access.
TEST_F(ForceIrqlChecking, AFreeAtDispatchLevelEvictsAPageableBlockWithoutTouchingIt)
{
  StopRecorder Recorder;
  // Freed before the others, so it is the oldest entry when their frees start to evict.
  ExFreePool(ExAllocatePoolWithTag(PagedPool, 64, TagTest));
  // More than the quarantine holds, so that the pageable block is evicted by one of these frees.
  std::vector<PVOID> NonPaged(4097);
  // The blocks are all allocated up front, so the raised section does nothing but free.
  for (PVOID& Block : NonPaged) {
    Block = ExAllocatePoolWithTag(NonPagedPool, 16, TagTest);
    ASSERT_NE(Block, nullptr);
  }
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  for (PVOID Block : NonPaged) {
    ExFreePool(Block);
  }
  KeLowerIrql(Old);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_EQ(Recorder.Count(), 0u) << Recorder.Stops().front().Rule;
}

// Another thread at DISPATCH_LEVEL closes the arena; this one, below it, still reaches its blocks.
TEST_F(ForceIrqlChecking, ThreadBelowDispatchLevelReachesPagedPoolWhileAnotherIsRaised)
{
  StopRecorder Recorder;
  auto* Paged = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 16, TagTest));
  Paged[0] = 3;
  // Handshake between the threads: 0 at the start, 1 once the other thread is raised, 2 when it
  // may lower its IRQL and end.
  std::atomic<int> Phase{0};
  std::thread Raised([&] {
    KIRQL Old = KeRaiseIrqlToDpcLevel();
    Phase = 1;
    while (Phase.load() != 2) {
      std::this_thread::yield();
    }
    KeLowerIrql(Old);
  });
  while (Phase.load() != 1) {
    std::this_thread::yield();
  }
  // Read and write both happen between phases 1 and 2, so the other thread is certainly raised
  // during them.
  EXPECT_EQ(ReadFirst(Paged), 3);
  Paged[0] = 4;
  // Must come before the join, since the other thread spins until it sees 2. Nothing above may
  // return early either: destroying a joinable std::thread ends the process.
  Phase = 2;
  Raised.join();
  EXPECT_EQ(Recorder.Count(), 0u);
  ExFreePool(Paged);
}
