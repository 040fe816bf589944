// The intrusive lists and data nodes of the user-mode class library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CDataNode.h>
#include <CDoubleList.h>
#include <debugOut.h>

#include "DebugCapture.h"

namespace {

// Runs the intrusive list through its insertions and removals and checks the outcome from both
// ends. Items carry an id, so an order is compared as numbers: Ids follows getNext from the head,
// IdsBackwards follows prev from the tail, and getCount must agree. A list deletes what it still
// holds when it ends, whereas remove and removeHead only unlink, so the tests must keep track of
// who deletes an item. The data node tests count cleanups and destructions and check reset.
struct CItem final : CDoubleListNode {
  explicit CItem(int id) : Id(id) {}
  int Id;
};

std::vector<int> Ids(const CDoubleList<CItem>& list)
{
  std::vector<int> ids;
  for (CItem* item = list.getHead(); item != nullptr; item = list.getNext(item)) {
    ids.push_back(item->Id);
  }
  return ids;
}

// The walk backwards from the tail must agree with the walk forwards.
std::vector<int> IdsBackwards(const CDoubleList<CItem>& list)
{
  std::vector<int> ids;
  for (CDoubleListNode* item = list.getTail(); item != nullptr; item = item->prev) {
    // Inserting at the front turns the backward walk into head-to-tail order, so both walks
    // compare with the same expected ids.
    ids.insert(ids.begin(), static_cast<CItem*>(item)->Id);
  }
  return ids;
}

class ListTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (int id = 0; id < 4; id++) {
      m_Items.push_back(new CItem(id));
    }
  }
  // Runs before the fixture's members are destroyed, so m_List can still be asked; its destructor
  // then deletes the items it holds, which must not be deleted here too.
  void TearDown() override
  {
    // The items the list does not hold are the test's.
    for (CItem* item : m_Items) {
      if (!m_List.contains(item)) {
        delete item;
      }
    }
  }
  // Appends items 0 to count - 1, so count may be at most 4. A failed assertion ends only this
  // method, not the calling test.
  void Fill(int count)
  {
    for (int id = 0; id < count; id++) {
      ASSERT_TRUE(m_List.insertTail(m_Items[id]));
    }
  }
  void ExpectOrder(const std::vector<int>& ids)
  {
    EXPECT_EQ(Ids(m_List), ids);
    EXPECT_EQ(IdsBackwards(m_List), ids);
    EXPECT_EQ(m_List.getCount(), ids.size());
  }
  CDoubleList<CItem> m_List;
  std::vector<CItem*> m_Items;
};

// The first Filled items are in the list before Change runs. Filled is at most 3, which leaves
// item 3 free to be inserted: with 2 filled, insertHead of item 3 gives 3, 0, 1.
struct LIST_CASE {
  const char* Name;
  int Filled;
  void (*Change)(CDoubleList<CItem>& list, std::vector<CItem*>& items);
  std::vector<int> Expected;
};

const LIST_CASE kListCases[] = {
    {"insertTail appends", 3, [](auto&, auto&) {}, {0, 1, 2}},
    {"insertHead into an empty list makes head and tail",
     0,
     [](auto& list, auto& items) { list.insertHead(items[3]); },
     {3}},
    {"insertHead puts before the head", 2, [](auto& list, auto& items) { list.insertHead(items[3]); }, {3, 0, 1}},
    {"insertBefore the head is an insertion at the head",
     2,
     [](auto& list, auto& items) { list.insertBefore(items[0], items[3]); },
     {3, 0, 1}},
    {"insertBefore a middle item",
     3,
     [](auto& list, auto& items) { list.insertBefore(items[2], items[3]); },
     {0, 1, 3, 2}},
    {"insertAfter the tail is an append",
     2,
     [](auto& list, auto& items) { list.insertAfter(items[1], items[3]); },
     {0, 1, 3}},
    {"insertAfter a middle item",
     3,
     [](auto& list, auto& items) { list.insertAfter(items[0], items[3]); },
     {0, 3, 1, 2}},
    {"removing the only item empties the list", 1, [](auto& list, auto& items) { list.remove(items[0]); }, {}},
    {"removing the tail makes its predecessor the tail",
     3,
     [](auto& list, auto& items) { list.remove(items[2]); },
     {0, 1}},
    {"removing the head makes its successor the head",
     3,
     [](auto& list, auto& items) { list.remove(items[0]); },
     {1, 2}},
    {"removing a middle item joins its neighbours", 3, [](auto& list, auto& items) { list.remove(items[1]); }, {0, 2}},
    {"removeHead unlinks the head", 3, [](auto& list, auto&) { list.removeHead(); }, {1, 2}},
    {"removeAndDelete unlinks and destroys",
     3,
     [](auto& list, auto& items) {
       list.removeAndDelete(items[1]);
       // The item is gone; the null makes the delete at the end of the case do nothing for it.
       items[1] = nullptr;
     },
     {0, 2}},
};

TEST(ListCaseTest, OperationsKeepHeadTailCountAndBothDirections)
{
  for (const LIST_CASE& test : kListCases) {
    SCOPED_TRACE(test.Name);
    std::vector<CItem*> items;
    for (int id = 0; id < 4; id++) {
      items.push_back(new CItem(id));
    }
    CDoubleList<CItem> list;
    for (int id = 0; id < test.Filled; id++) {
      ASSERT_TRUE(list.insertTail(items[id]));
    }
    test.Change(list, items);
    EXPECT_EQ(Ids(list), test.Expected);
    EXPECT_EQ(IdsBackwards(list), test.Expected);
    EXPECT_EQ(list.getCount(), test.Expected.size());
    // removeHead unlinks without deleting, so after this loop the vector alone owns the items.
    // Otherwise the list's destructor would delete them a second time.
    while (list.removeHead() != nullptr) {
    }
    for (CItem* item : items) {
      delete item;
    }
  }
}

TEST_F(ListTest, NullItemsAndEmptyListsChangeNothing)
{
  Fill(2);
  EXPECT_FALSE(m_List.insertTail(nullptr));
  EXPECT_FALSE(m_List.insertHead(nullptr));
  EXPECT_FALSE(m_List.insertBefore(nullptr, m_Items[3]));
  EXPECT_FALSE(m_List.insertAfter(m_Items[0], nullptr));
  ExpectOrder({0, 1});
  EXPECT_TRUE(m_List.remove(m_Items[0]));
  EXPECT_TRUE(m_List.remove(m_Items[1]));
  EXPECT_EQ(m_List.removeHead(), nullptr);
  // The item was unlinked but not deleted, so the pointer is still valid; removing it again fails.
  EXPECT_FALSE(m_List.remove(m_Items[1]));
  EXPECT_EQ(m_List.getHead(), nullptr);
  EXPECT_EQ(m_List.getTail(), nullptr);
  EXPECT_EQ(m_List.getNext(nullptr), nullptr);
}

TEST_F(ListTest, RemovingNullWritesItsErrorLine)
{
  CDebugCapture capture;
  Fill(1);
  EXPECT_FALSE(m_List.remove(nullptr));
  ExpectOrder({0});
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("! _ctlistcore::_remove() with item NULL pointer\r\n"), std::string::npos) << lines[0];
}

// A data node that counts its cleanup calls and its destruction.
struct CCountedNode final : CDataNode {
  // The counters belong to the test, so they can be read after the node is destroyed.
  CCountedNode(ULONG size, int* cleanups, int* destroyed) : CDataNode(size), Cleanups(cleanups), Destroyed(destroyed) {}
  ~CCountedNode() { ++*Destroyed; }
  void cleanup() override { ++*Cleanups; }
  int* Cleanups;
  int* Destroyed;
};

TEST(DataNodeTest, DeleteAllCleansUpAndDestroysEveryNode)
{
  int cleanups = 0;
  int destroyed = 0;
  {
    CDoubleList<CCountedNode> list;
    for (int i = 0; i < 3; i++) {
      auto* node = new CCountedNode(64, &cleanups, &destroyed);
      ASSERT_EQ(node->owned, 1u);
      list.insertTail(node);
    }
    list.deleteAll();
    EXPECT_EQ(list.getCount(), 0u);
    EXPECT_EQ(list.getHead(), nullptr);
    EXPECT_EQ(cleanups, 3);
    EXPECT_EQ(destroyed, 3);
    // deleteAll leaves the list usable: this fourth node stays for the list's destructor, which
    // takes both counts from 3 to 4.
    list.insertTail(new CCountedNode(16, &cleanups, &destroyed));
  }
  // The list's own end deletes what it still holds; the owned buffers go with the nodes (the sanitizers see any
  // that stay).
  EXPECT_EQ(cleanups, 4);
  EXPECT_EQ(destroyed, 4);
}

TEST(DataNodeTest, ResetMakesTheWholeBufferValidAgain)
{
  UCHAR buffer[32];
  // A node built on the caller's buffer does not own it, so it must not free this array on the
  // stack.
  CDataNode node(buffer, sizeof(buffer));
  EXPECT_EQ(node.owned, 0u);
  node.current = buffer + 10;
  node.length = 3;
  node.reset();
  EXPECT_EQ(node.current, buffer);
  // The length comes back as the full 32 bytes, not the 3 set above.
  EXPECT_EQ(node.length, sizeof(buffer));
  EXPECT_EQ(node.data, buffer);
}

} // namespace
