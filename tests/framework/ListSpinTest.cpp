#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KList.h"

namespace {

struct Node {
  LIST_ENTRY link;
  int value;
};

// Producers and a consumer on several threads: nothing is lost or seen twice, and TSan sees the lock.
TEST(KSpinLockedList, ConcurrentProducersAndConsumerLoseNothing)
{
  constexpr int PerThread = 2000;
  constexpr int Threads = 4;
  KSpinLockedList list(0);
  std::vector<Node> nodes(PerThread * Threads);
  std::vector<std::thread> producers;
  for (int t = 0; t < Threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        Node& node = nodes[t * PerThread + i];
        node.value = t * PerThread + i;
        list.spinListInsertTail(&node);
      }
    });
  }
  std::vector<bool> seen(nodes.size(), false);
  size_t taken = 0;
  while (taken < nodes.size()) {
    Node* node = static_cast<Node*>(list.spinListRemoveHead());
    if (node == nullptr) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_FALSE(seen[node->value]);
    seen[node->value] = true;
    ++taken;
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  EXPECT_EQ(0u, list.spinListCount());
}

} // namespace
