/*
 * Tests IRQL changes, spin locks, KeBugCheckEx and the interlocked lists. The first tests follow
 * correct use, where each release brings back the level saved by its acquire. The table then
 * misuses the calls one rule at a time, and since a recorded stop does not end the program, its
 * actions go on to undo what they took.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <wdm.h>

#include "StopRecorder.h"

TEST(Irql, SpinLockRaisesToDispatchAndRestoresTheCallersLevel)
{
  KSPIN_LOCK Lock;
  KeInitializeSpinLock(&Lock);
  ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KIRQL Old;
  KeAcquireSpinLock(&Lock, &Old);
  EXPECT_EQ(Old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // KeTestSpinLock is true for a free lock, so false means held.
  EXPECT_FALSE(KeTestSpinLock(&Lock));
  KeReleaseSpinLock(&Lock, Old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&Lock));

  KIRQL Raised = KeRaiseIrqlToDpcLevel();
  // Already raised, so the saved level is DISPATCH_LEVEL and the release stays there. Only
  // lowering to Raised ends at PASSIVE_LEVEL.
  KIRQL Inner = KeAcquireSpinLockRaiseToDpc(&Lock);
  EXPECT_EQ(Inner, DISPATCH_LEVEL);
  KeReleaseSpinLock(&Lock, Inner);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // This pair leaves the IRQL alone, which is why the caller must already be at DISPATCH_LEVEL.
  KeAcquireSpinLockAtDpcLevel(&Lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLockFromDpcLevel(&Lock);
  KeLowerIrql(Raised);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // The handle keeps the old IRQL itself, so there is no separate variable to pass back.
  KLOCK_QUEUE_HANDLE Handle;
  KeAcquireInStackQueuedSpinLock(&Lock, &Handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseInStackQueuedSpinLock(&Handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, IsKeptPerThread)
{
  KIRQL Old;
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  KIRQL Other = HIGH_LEVEL;
  // Joined while this thread is still raised; a level shared by all threads would show as
  // DISPATCH_LEVEL.
  std::thread([&] { Other = KeGetCurrentIrql(); }).join();
  KeLowerIrql(Old);
  EXPECT_EQ(Other, PASSIVE_LEVEL);
}

TEST(SpinLock, ExcludesOtherThreads)
{
  KSPIN_LOCK Lock;
  KeInitializeSpinLock(&Lock);
  ULONG Counter = 0; // deliberately not atomic: only the lock protects it
  constexpr int Threads = 4, Rounds = 20000;
  std::vector<std::thread> Workers;
  for (int t = 0; t < Threads; t++) {
    Workers.emplace_back([&] {
      for (int i = 0; i < Rounds; i++) {
        KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
        Counter++;
        KeReleaseSpinLock(&Lock, Old);
      }
    });
  }
  for (auto& Worker : Workers) {
    Worker.join();
  }
  // 4 threads of 20000 rounds make 80000; an update lost to a race would leave less.
  EXPECT_EQ(Counter, (ULONG)(Threads * Rounds));
}

const STOP_CASE IrqlStopCases[] = {
    {"RaiseBelowCurrent", IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to an IRQL below the current one",
     [] {
       KIRQL Old, Ignored;
       KeRaiseIrql(DISPATCH_LEVEL, &Old);
       // Refused, so the thread stays at DISPATCH_LEVEL and the lower that follows uses Old, from
       // the raise that worked.
       KeRaiseIrql(PASSIVE_LEVEL, &Ignored);
       KeLowerIrql(Old);
     }},
    {"LowerAboveCurrent", IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to an IRQL above the current one",
     [] { KeLowerIrql(DISPATCH_LEVEL); }},
    {"AcquireAtDpcFromPassive", IRQL_NOT_GREATER_OR_EQUAL, "spin lock acquired at DPC level from below DISPATCH_LEVEL",
     [] {
       // Zero is a free lock, the state KeInitializeSpinLock sets.
       KSPIN_LOCK Lock = 0;
       KeAcquireSpinLockAtDpcLevel(&Lock);
     }},
    {"ReleaseFromAnotherThread", SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
       std::thread([&] {
         KIRQL Ignored;
         // The second thread has to be at DISPATCH_LEVEL too, or the release would break the IRQL
         // rule instead of the ownership rule.
         KeRaiseIrql(DISPATCH_LEVEL, &Ignored);
         KeReleaseSpinLock(&Lock, PASSIVE_LEVEL);
         KeLowerIrql(Ignored);
       }).join();
       // The foreign release changed nothing, so the owner still holds the lock and has to give it
       // back.
       KeReleaseSpinLock(&Lock, Old);
     }},
    {"ReleaseNotHeld", SPIN_LOCK_NOT_OWNED, "spin lock released that is not held",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old;
       KeRaiseIrql(DISPATCH_LEVEL, &Old);
       KeReleaseSpinLockFromDpcLevel(&Lock);
       KeLowerIrql(Old);
     }},
    {"AcquireTwice", SPIN_LOCK_ALREADY_OWNED, "spin lock acquired again by its owner",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
       // A real spin lock would wait for itself for ever here. The stop returns without a second
       // hold, so one release is enough.
       KeAcquireSpinLockAtDpcLevel(&Lock);
       KeReleaseSpinLock(&Lock, Old);
     }},
    {"ReleaseAtWrongIrql", IRQL_NOT_LESS_OR_EQUAL, "spin lock released at an IRQL other than DISPATCH_LEVEL",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
       KIRQL High;
       KeRaiseIrql(HIGH_LEVEL, &High);
       KeReleaseSpinLock(&Lock, Old);
       KeLowerIrql(High);
       // The release at HIGH_LEVEL was refused with the lock still held, so it is repeated at the
       // right level.
       KeReleaseSpinLock(&Lock, Old);
     }},
    {"LowerWithLockHeld", DRIVER_VERIFIER_DETECTED_VIOLATION, "IRQL lowered below DISPATCH_LEVEL with a spin lock held",
     [] {
       KSPIN_LOCK Lock = 0;
       KIRQL Old = KeAcquireSpinLockRaiseToDpc(&Lock);
       // At PASSIVE_LEVEL the holder could be preempted, leaving others to spin on its lock.
       KeLowerIrql(PASSIVE_LEVEL);
       KeReleaseSpinLock(&Lock, Old);
     }},
};

// Row names become test names, so they must be unique and made of characters a test name may have.
INSTANTIATE_TEST_SUITE_P(Irql, StopTable, ::testing::ValuesIn(IrqlStopCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(BugCheck, KeBugCheckExPrintsTheLineAndStopsThePc)
{
  // The death test runs the call in a child process, so the test program itself lives on. The text
  // is a regular expression: stars and brackets are escaped, and 0x0*1 accepts any number of
  // leading zeros, whatever the pointer width.
  EXPECT_DEATH(KeBugCheckEx(MANUALLY_INITIATED_CRASH, 1, 2, 3, 4),
               "\\*\\*\\* STOP: 0x000000E2 \\(0x0*1,0x0*2,0x0*3,0x0*4\\) MANUALLY_INITIATED_CRASH: KeBugCheckEx called "
               "\\[module kernel_ke_test\\]");
}

struct LIST_ITEM {
  LIST_ENTRY Link;
  int Value;
};

TEST(Lists, InterlockedCallsReturnThePreviousEnds)
{
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  KSPIN_LOCK Lock;
  KeInitializeSpinLock(&Lock);
  LIST_ITEM A{{}, 1}, B{{}, 2}, C{{}, 3};

  // Each insert returns the entry that was at that end before, or NULL for an empty list. C goes
  // in front of A, so the order becomes C, A, B, that is 3, 1, 2.
  EXPECT_EQ(ExInterlockedInsertTailList(&Head, &A.Link, &Lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&Head, &B.Link, &Lock), &A.Link);
  EXPECT_EQ(ExInterlockedInsertHeadList(&Head, &C.Link, &Lock), &A.Link);
  std::vector<int> Order;
  // Removal from an empty list returns NULL, which ends the loop.
  while (PLIST_ENTRY Entry = ExInterlockedRemoveHeadList(&Head, &Lock)) {
    Order.push_back(CONTAINING_RECORD(Entry, LIST_ITEM, Link)->Value);
  }
  EXPECT_EQ(Order, (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // The single list is a stack: a push returns the former top, and pops come back in reverse, Y
  // before X.
  SINGLE_LIST_ENTRY Stack{NULL}, X, Y;
  EXPECT_EQ(ExInterlockedPushEntryList(&Stack, &X, &Lock), nullptr);
  EXPECT_EQ(ExInterlockedPushEntryList(&Stack, &Y, &Lock), &X);
  EXPECT_EQ(ExInterlockedPopEntryList(&Stack, &Lock), &Y);
  EXPECT_EQ(ExInterlockedPopEntryList(&Stack, &Lock), &X);
  EXPECT_EQ(ExInterlockedPopEntryList(&Stack, &Lock), nullptr);
}

TEST(Lists, RemoveEntryListSaysWhenTheListIsEmpty)
{
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  LIST_ITEM A{{}, 1}, B{{}, 2};
  InsertTailList(&Head, &A.Link);
  InsertTailList(&Head, &B.Link);
  // The result tells whether the list is empty after the removal: B is still linked here, and
  // nothing is after the next call.
  EXPECT_FALSE(RemoveEntryList(&A.Link));
  EXPECT_TRUE(RemoveEntryList(&B.Link));
  EXPECT_TRUE(IsListEmpty(&Head));
}
