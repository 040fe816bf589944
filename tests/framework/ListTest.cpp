#include <gtest/gtest.h>

#include <vector>

#include "KList.h"
#include "KTraceKernel.h"

namespace {

// An element that begins with its vtable pointer, as the framework's list items do.
class Item {
public:
  explicit Item(int id) : m_id(id) {}
  virtual ~Item() = default;
  int id() const { return m_id; }

  LIST_ENTRY m_link;

private:
  int m_id;
};

std::vector<int> idsOf(const KLinkedList& list)
{
  std::vector<int> ids;
  for (PVOID e = list.Head(); e != nullptr; e = list.Next(e)) {
    ids.push_back(static_cast<Item*>(e)->id());
  }
  return ids;
}

TEST(KLinkedList, KeepsInsertionOrderAndCountsThroughRemovals)
{
  Item probe(0);
  ULONG_PTR linkOffset = reinterpret_cast<PUCHAR>(&probe.m_link) - reinterpret_cast<PUCHAR>(&probe);
  ASSERT_EQ(listLinkOffset, linkOffset);
  KLinkedList list(listLinkOffset);
  Item a(1), b(2), c(3);
  list.InsertTail(&a);
  list.InsertTail(&b);
  list.InsertTail(&c);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), idsOf(list));
  EXPECT_EQ(3u, list.Count());
  EXPECT_EQ(&c, list.Tail());

  EXPECT_EQ(&b, list.Remove(&b));
  EXPECT_EQ((std::vector<int>{1, 3}), idsOf(list));
  EXPECT_EQ(&a, list.RemoveHead());
  EXPECT_EQ(1u, list.Count());
  EXPECT_EQ(nullptr, list.Next(&c));
}

TEST(KLinkedList, EmptyListAndNullElementsAreHarmless)
{
  KLinkedList list(listLinkOffset);
  Item a(1);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(nullptr, list.Head());
  EXPECT_EQ(nullptr, list.Tail());
  EXPECT_EQ(nullptr, list.Next(nullptr));
  EXPECT_EQ(nullptr, list.RemoveHead());
  EXPECT_EQ(0u, list.Count());

  list.InsertTail(&a);
  EXPECT_EQ(nullptr, list.Remove(nullptr));
  EXPECT_EQ(1u, list.Count());
  EXPECT_EQ(&a, list.Next(nullptr));
}

TEST(KLinkedList, IrpListGivesTheIrpNotItsListEntry)
{
  IRP irps[2] = {};
  KLinkedList list(irpListLinkOffset);
  list.InsertTail(&irps[0]);
  list.InsertTail(&irps[1]);
  EXPECT_EQ(&irps[0], list.Head());
  EXPECT_EQ(&irps[1], list.Next(&irps[0]));
  EXPECT_EQ(&irps[0].Tail.Overlay.ListEntry, irps[1].Tail.Overlay.ListEntry.Blink);
}

// A locked list whose hooks count, to show every operation is bracketed by them.
class CountingList : public KLockedList {
public:
  void lock() override
  {
    EXPECT_FALSE(m_held);
    m_held = true;
    ++m_locks;
  }
  void unlock() override
  {
    EXPECT_TRUE(m_held);
    m_held = false;
  }
  int m_locks = 0;
  bool m_held = false;
};

TEST(KLockedList, EveryOperationRunsBetweenLockAndUnlock)
{
  CountingList list;
  Item a(1), b(2);
  list.InsertTail(&a);
  list.InsertTail(&b);
  EXPECT_EQ(&a, list.Head());
  EXPECT_EQ(&b, list.Next(&a));
  EXPECT_EQ(&a, list.RemoveHead());
  EXPECT_EQ(&b, list.Remove(&b));
  EXPECT_EQ(6, list.m_locks);
  EXPECT_FALSE(list.m_held);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(KSpinLockedList, OperationsAtDispatchLevelLeaveTheIrqlThere)
{
  KSpinLockedList list(irpListLinkOffset);
  IRP irp = {};
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  list.spinListInsertTail(&irp);
  EXPECT_EQ(1u, list.spinListCount());
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  EXPECT_EQ(&irp, list.spinListRemoveHead());
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  KeLowerIrql(oldIrql);
  EXPECT_EQ(PASSIVE_LEVEL, getCurrentIrql());
  EXPECT_TRUE(list.spinListIsEmpty());
}
TEST(KSpinLockedList, WholeWalkUnderTheLockSeesEveryElementOnce)
{
  KSpinLockedList list(listLinkOffset);
  Item a(1), b(2), c(3);
  for (Item* item : {&a, &b, &c}) {
    list.spinListInsertTail(item);
  }
  list.spinListLock();
  EXPECT_EQ(DISPATCH_LEVEL, getCurrentIrql());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), idsOf(list.lockedList()));
  list.lockedList().Remove(&b);
  list.spinListUnlock();
  EXPECT_EQ(PASSIVE_LEVEL, getCurrentIrql());
  EXPECT_EQ(2u, list.spinListCount());
}

} // namespace
