#include <string>

#include "KUstring.h"
#include "fw_fixture.h"

namespace {

std::u16string textOf(const KUstring& string)
{
  return std::u16string(string.Buffer(), string.Length());
}

using UstringTest = FrameworkTest;

TEST_F(UstringTest, TextStringIsCountedAndNotOwned)
{
  KUstring name(u"CAPI20");
  EXPECT_EQ(6, name.Length());
  EXPECT_EQ(7, name.MaximumLength());
  EXPECT_TRUE(name.IsValid());
  EXPECT_FALSE(KUstring().IsValid());
}

TEST_F(UstringTest, AssignRefusesATextLongerThanTheRoomAndLeavesTheString)
{
  KUstring string(16, PagedPool);
  ASSERT_TRUE(string.IsValid());
  EXPECT_EQ(STATUS_SUCCESS, string.Assign(u"abc"));
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, string.Assign(u"0123456789"));
  EXPECT_EQ(u"abc", textOf(string));
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, string.Append(u"defghi"));
  EXPECT_EQ(STATUS_SUCCESS, string.Append(u"def"));
  EXPECT_EQ(u"abcdef", textOf(string));
}

TEST_F(UstringTest, AssignConcatGrowsForBothTextsAndATerminator)
{
  KUstring name;
  ASSERT_EQ(STATUS_SUCCESS, name.AssignConcat(u"\\Device\\", u"CAPI201", PagedPool));
  EXPECT_EQ(u"\\Device\\CAPI201", textOf(name));
  EXPECT_EQ(0, name.Buffer()[name.Length()]);
}

TEST_F(UstringTest, GrowFailureKeepsTheStringAndTraces)
{
  KUstring string(8, PagedPool);
  string.Assign(u"ab");
  KiPoolFailAfter(0, 1, Image);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, string.GrowMaxBy(10, PagedPool));
  KiPoolClearFailures();
  EXPECT_EQ(u"ab", textOf(string));
  EXPECT_EQ(4, string.MaximumLength());
  EXPECT_TRUE(traced("! KUstring::GrowMaxBy failed"));
}

TEST_F(UstringTest, UnitNameIsBaseAndNumberTerminated)
{
  struct {
    const char16_t* base;
    ULONG unit;
    ULONG radix;
    std::u16string text;
  } const cases[] = {
      {u"CAPI20", 1, 10, u"CAPI201"},
      {u"Telvex3000_", 8, 10, u"Telvex3000_8"},
      {u"Telvex3000_", 0, 10, u"Telvex3000_0"},
      {u"Unit", 26, 16, u"Unit1A"},
  };
  for (const auto& c : cases) {
    KUnitName name(c.base, c.unit, c.radix);
    ASSERT_TRUE(name.IsValid());
    EXPECT_EQ(c.text, std::u16string(name.Text()));
    EXPECT_EQ(c.text.size() * 2, name.String()->Length);
  }
}

} // namespace
