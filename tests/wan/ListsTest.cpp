/*
 * Exercises CDoubleList from a single thread: item order, unlinking, refused arguments and who
 * destroys an item. Tests fill a list and pass it to expectLinks, which compares a forward walk
 * with the count and with a walk back over the prev links. Refusals are judged by their return
 * value and by the lines captured from fwtrace, which the fixture clears around each test. Items
 * that live on the stack or in the fixture must be taken out before their list ends, because the
 * list's destructor destroys whatever it still holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CDoubleList.h"
#include "dbg_capture.h"

namespace {

// An item that counts its cleanups and destructor runs, so a test sees how deleteAll and removeAndDelete end it.
struct Counts {
  // The two counters are separate because an item can be freed with neither of them moving, as
  // removeAndDelete shows.
  int cleanups = 0;
  int destroyed = 0;
};

// The counters belong to the test and must outlive the item, since the destructor still writes to
// them. Items that need no counting pass null.
class CTestItem : public CDoubleListNode {
public:
  explicit CTestItem(Counts* counts = nullptr) : m_counts(counts) {}
  ~CTestItem()
  {
    if (m_counts != nullptr) {
      ++m_counts->destroyed;
    }
  }
  void cleanup() override
  {
    if (m_counts != nullptr) {
      ++m_counts->cleanups;
    }
  }

private:
  Counts* m_counts;
};

using TestList = CDoubleList<CTestItem>;

// Collects the items from head to tail; an empty list gives an empty vector. The walk ends only at
// a null next link.
std::vector<CTestItem*> itemsOf(TestList& list)
{
  std::vector<CTestItem*> items;
  for (CTestItem* item = list.getHead(); item != nullptr; item = list.getNext(item)) {
    items.push_back(item);
  }
  return items;
}

// Walks back from the tail too: both directions must agree with the count.
void expectLinks(TestList& list, const std::vector<CTestItem*>& expected)
{
  // A failed ASSERT leaves only this helper, not the calling test. It comes first because the walk
  // back starts from the expected last item, which must really be the tail.
  ASSERT_EQ(expected, itemsOf(list));
  EXPECT_EQ(expected.size(), list.count());
  std::vector<CDoubleListNode*> backwards;
  CDoubleListNode* last = expected.empty() ? nullptr : expected.back();
  for (CDoubleListNode* node = last; node != nullptr; node = node->prev) {
    // Each node goes in at the front, so the walk from the tail ends up in head-to-tail order and
    // can be compared directly.
    backwards.insert(backwards.begin(), node);
  }
  // The expected items are converted to base pointers because prev is a CDoubleListNode pointer.
  EXPECT_EQ(std::vector<CDoubleListNode*>(expected.begin(), expected.end()), backwards);
  if (!expected.empty()) {
    EXPECT_EQ(nullptr, expected.front()->prev);
    EXPECT_EQ(nullptr, expected.back()->next);
  }
}

// %p as the kernel's formatter writes it: every hex digit of the pointer, upper case.
std::string pointerText(const void* pointer)
{
  char text[24];
  // The width is two digits per pointer byte. With eight-byte pointers, 0x1A becomes
  // 000000000000001A and null sixteen zeros, which with the terminator fits the 24 characters.
  snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

std::vector<std::string> errorLines()
{
  return kvdbg::DbgCapturedTexts("fwtrace");
}

class CDoubleListTest : public ::testing::Test {
protected:
  void SetUp() override { kvdbg::DbgClearCapture(); }
  void TearDown() override { kvdbg::DbgClearCapture(); }

  // These outlive any list declared in a test body. They are not heap objects, so a list must not
  // be left to delete them.
  CTestItem a, b, c, d;
};

// Each insert form, from a given start, gives the order a reader of the list sees.
TEST_F(CDoubleListTest, InsertsPlaceItemsWhereTheyAreAsked)
{
  struct Case {
    const char* what;
    void (*build)(TestList&, CTestItem&, CTestItem&, CTestItem&, CTestItem&);
    std::vector<int> order; // indexes into a, b, c, d
  };
  const Case cases[] = {
      {"head into empty, then tail",
       [](TestList& l, CTestItem& a, CTestItem& b, CTestItem&, CTestItem&) {
         l.insertHead(&a);
         l.insertTail(&b);
       },
       {0, 1}},
      {"heads reverse",
       [](TestList& l, CTestItem& a, CTestItem& b, CTestItem& c, CTestItem&) {
         l.insertHead(&a);
         l.insertHead(&b);
         l.insertHead(&c);
       },
       {2, 1, 0}},
      {"before the head becomes the head",
       [](TestList& l, CTestItem& a, CTestItem& b, CTestItem&, CTestItem&) {
         l.insertTail(&a);
         l.insertBefore(&a, &b);
       },
       {1, 0}},
      {"after the tail becomes the tail",
       [](TestList& l, CTestItem& a, CTestItem& b, CTestItem&, CTestItem&) {
         l.insertTail(&a);
         l.insertAfter(&a, &b);
       },
       {0, 1}},
      {"before and after in the middle",
       [](TestList& l, CTestItem& a, CTestItem& b, CTestItem& c, CTestItem& d) {
         // The steps give a, b, then a, c, b, then a, d, c, b, which is the order 0, 3, 2, 1.
         l.insertTail(&a);
         l.insertTail(&b);
         l.insertBefore(&b, &c);
         l.insertAfter(&a, &d);
       },
       {0, 3, 2, 1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Fresh items for each case keep links of the previous case out of this one.
    CTestItem items[4];
    TestList list("test.queue");
    test.build(list, items[0], items[1], items[2], items[3]);
    std::vector<CTestItem*> expected;
    for (int index : test.order) {
      expected.push_back(&items[index]);
    }
    expectLinks(list, expected);
    // The list is declared after the items and so ends first; emptied here, it has no stack item
    // left to delete.
    while (list.removeHead() != nullptr) {
    }
  }
  EXPECT_TRUE(errorLines().empty());
}

// Removing the head, a middle item or the tail rejoins the neighbours and moves head and tail.
TEST_F(CDoubleListTest, RemoveRejoinsNeighboursAndMovesTheEnds)
{
  struct Case {
    int removed;
    std::vector<int> left;
  };
  // These are the head, a middle item and the tail of a list of three. Removing 1, for instance,
  // must leave 0 and 2 linked to each other.
  const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.removed);
    CTestItem items[3];
    TestList list;
    for (CTestItem& item : items) {
      ASSERT_TRUE(list.insertTail(&item));
    }
    EXPECT_TRUE(list.remove(&items[test.removed]));
    expectLinks(list, {&items[test.left[0]], &items[test.left[1]]});
    EXPECT_FALSE(list.contains(&items[test.removed]));
    while (list.removeHead() != nullptr) {
    }
  }
}

TEST_F(CDoubleListTest, RemoveHeadOfOneLeavesAnEmptyListThatCanBeFilledAgain)
{
  TestList list;
  // Taking from an empty list gives null and is no error: the check at the end finds no line
  // written.
  EXPECT_EQ(nullptr, list.removeHead());
  ASSERT_TRUE(list.insertTail(&a));
  EXPECT_EQ(&a, list.removeHead());
  expectLinks(list, {});
  EXPECT_EQ(nullptr, list.getHead());
  EXPECT_EQ(nullptr, list.removeHead());

  // The removed item's stale links must not leak into the list it joins next.
  ASSERT_TRUE(list.insertTail(&b));
  ASSERT_TRUE(list.insertHead(&a));
  expectLinks(list, {&a, &b});
  list.remove(&a);
  list.remove(&b);
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(CDoubleListTest, AppendingAnItemAlreadyInTheListIsRefusedWithTheListsName)
{
  TestList list("vc.txQueue");
  ASSERT_TRUE(list.insertTail(&a));
  ASSERT_TRUE(list.insertTail(&b));
  // As head, a has no prev, and as tail, b has no next, so a single null link does not show that
  // an item is free.
  EXPECT_FALSE(list.insertTail(&a));
  EXPECT_FALSE(list.insertHead(&b));
  expectLinks(list, {&a, &b});

  const std::string listText = pointerText(&list);
  EXPECT_EQ((std::vector<std::string>{
                " ! node " + pointerText(&a) + " already in queue " + listText + " <vc.txQueue>",
                " ! node " + pointerText(&b) + " already in queue " + listText + " <vc.txQueue>",
            }),
            errorLines());
  list.remove(&a);
  list.remove(&b);
}

// Linked a second time, the head or the tail would be counted twice and the list would become circular.
TEST_F(CDoubleListTest, InsertingAnItemBesideItselfOrAnotherMemberIsRefused)
{
  TestList list("callMgr.vcQueue");
  ASSERT_TRUE(list.insertTail(&a));
  ASSERT_TRUE(list.insertTail(&b));
  // The first two calls name an item as its own neighbour, the next two name another item that is
  // already linked. Each refusal writes one line, hence four.
  EXPECT_FALSE(list.insertBefore(&a, &a));
  EXPECT_FALSE(list.insertAfter(&b, &b));
  EXPECT_FALSE(list.insertBefore(&a, &b));
  EXPECT_FALSE(list.insertAfter(&b, &a));
  expectLinks(list, {&a, &b});
  EXPECT_EQ(2u, list.count());
  EXPECT_EQ(4u, errorLines().size());
  list.remove(&a);
  list.remove(&b);
}

TEST_F(CDoubleListTest, NullArgumentsAreRefusedWithAnErrorLine)
{
  TestList list;
  ASSERT_TRUE(list.insertTail(&a));
  EXPECT_FALSE(list.insertTail(nullptr));
  EXPECT_FALSE(list.insertHead(nullptr));
  EXPECT_FALSE(list.insertBefore(nullptr, &b));
  EXPECT_FALSE(list.insertAfter(&a, nullptr));
  EXPECT_FALSE(list.remove(nullptr));
  // Six calls are refused but five lines are expected: contains answers false for null without
  // writing one.
  EXPECT_FALSE(list.contains(nullptr));
  expectLinks(list, {&a});
  EXPECT_EQ((std::vector<std::string>{
                "! _ctlistcore::_insertTail() for NULL pointer",
                "! _ctlistcore::_insertHead() for NULL pointer",
                "! _ctlistcore::_insertBefore() for NULL pointer",
                "! _ctlistcore::_insertAfter() for NULL pointer",
                "! _ctlistcore::_remove() with item NULL pointer",
            }),
            errorLines());
  list.remove(&a);
}

TEST_F(CDoubleListTest, RemovingFromAnEmptyListWritesTwoLinesAndFails)
{
  TestList list;
  EXPECT_FALSE(list.remove(&a));
  std::vector<std::string> lines = errorLines();
  ASSERT_EQ(2u, lines.size());
  // The list is empty, so head and tail are both printed as null pointers, all zeros.
  EXPECT_EQ("! _listcore::_remove() lcSize is ZERO, remove " + pointerText(&a) + " from queue, head " +
                pointerText(nullptr),
            lines[0]);
  EXPECT_EQ("! tail " + pointerText(nullptr), lines[1]);
  EXPECT_EQ(0u, list.count());
}

// deleteAll ends each item with its cleanup and destructor; removeAndDelete only frees it. Under ASan either
// path leaving memory behind, or freeing twice, fails the test.
TEST_F(CDoubleListTest, DeleteAllDestroysEveryItemAndRemoveAndDeleteOnlyFrees)
{
  // Declared outside the block so that the counters are still there when the list's destructor
  // ends the last item.
  Counts counts;
  {
    TestList list("callMgr.vcQueue");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(list.insertTail(new CTestItem(&counts)));
    }
    CTestItem* spared = new CTestItem(&counts);
    ASSERT_TRUE(list.insertHead(spared));
    EXPECT_TRUE(list.removeAndDelete(spared));
    // The spared item is already freed here, yet neither counter has moved: its memory went back
    // without cleanup or destructor.
    EXPECT_EQ(0, counts.destroyed);
    EXPECT_EQ(0, counts.cleanups);
    EXPECT_EQ(3u, list.count());

    list.deleteAll();
    EXPECT_EQ(3, counts.cleanups);
    EXPECT_EQ(3, counts.destroyed);
    expectLinks(list, {});
    // One item is left in on purpose, so the list's destructor raises both counters from 3 to 4.
    ASSERT_TRUE(list.insertTail(new CTestItem(&counts)));
  }
  // The destructor of the list ends what is still in it.
  EXPECT_EQ(4, counts.cleanups);
  EXPECT_EQ(4, counts.destroyed);
  EXPECT_TRUE(errorLines().empty());
}

} // namespace
