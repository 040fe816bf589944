#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CDoubleList.h"

namespace {

struct CMovingItem : public CDoubleListNode {
  int value = 0;
};

using MovingList = CDoubleList<CMovingItem>;

// Threads move items between two lists, as request nodes move between a VC's free and busy queues, some of them
// at DISPATCH_LEVEL as NDIS handlers and completion routines run. No item is lost or seen twice, every thread
// returns at the IRQL it came with, and TSan sees each list behind its lock.
TEST(CDoubleListConcurrency, ItemsMovedBetweenListsFromManyThreadsAreNeitherLostNorDoubled)
{
  constexpr int Items = 64;
  constexpr int Threads = 4;
  constexpr int MovesPerThread = 3000;
  std::vector<CMovingItem> items(Items);
  MovingList freeQueue("vc.txFreeQueue");
  MovingList busyQueue("vc.txQueue");
  for (int i = 0; i < Items; ++i) {
    items[i].value = i;
    ASSERT_TRUE(freeQueue.insertTail(&items[i]));
  }

  std::atomic<int> refusedInserts{0};
  std::atomic<int> wrongIrql{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      bool atDispatch = t % 2 == 1;
      KIRQL passive = PASSIVE_LEVEL;
      if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &passive);
      }
      KIRQL entered = KeGetCurrentIrql();
      for (int i = 0; i < MovesPerThread; ++i) {
        bool forward = (i + t) % 2 == 0;
        MovingList& from = forward ? freeQueue : busyQueue;
        MovingList& to = forward ? busyQueue : freeQueue;
        if (CMovingItem* item = from.removeHead()) {
          bool inserted = (i % 3 == 0) ? to.insertHead(item) : to.insertTail(item);
          if (!inserted) {
            ++refusedInserts;
          }
        }
        if (KeGetCurrentIrql() != entered) {
          ++wrongIrql;
        }
      }
      if (atDispatch) {
        KeLowerIrql(passive);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(0, refusedInserts.load());
  EXPECT_EQ(0, wrongIrql.load());
  EXPECT_EQ(static_cast<ULONG>(Items), freeQueue.count() + busyQueue.count());
  std::vector<int> seen(Items, 0);
  for (MovingList* list : {&freeQueue, &busyQueue}) {
    while (CMovingItem* item = list->removeHead()) {
      ++seen[item->value];
    }
  }
  EXPECT_EQ(std::vector<int>(Items, 1), seen);
}

// Two threads racing to append the same item: exactly one wins and the list holds it once.
TEST(CDoubleListConcurrency, TheSameItemAppendedFromTwoThreadsIsLinkedOnce)
{
  for (int round = 0; round < 200; ++round) {
    MovingList list("callMgr.vcQueue");
    CMovingItem item;
    std::atomic<int> accepted{0};
    std::thread other([&] { accepted += list.insertTail(&item) ? 1 : 0; });
    accepted += list.insertTail(&item) ? 1 : 0;
    other.join();
    ASSERT_EQ(1, accepted.load());
    ASSERT_EQ(1u, list.count());
    ASSERT_EQ(&item, list.removeHead());
    ASSERT_EQ(nullptr, list.removeHead());
  }
}

} // namespace
