#include <string>

#include "KUstring.h"
#include "FwFixture.h"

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

// A completion routine runs at the completer's IRQL, often DISPATCH_LEVEL: a name it traces must not be pageable.
NTSTATUS NTAPI traceNameOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
  dbPrint(0, "completed for %wZ", static_cast<KUstring*>(context)->Get());
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(UstringTest, PagedNameTracedFromACompletionRoutineIsAStopNamingTheImage)
{
  std::vector<KI_STOP> stops;
  KiSetStopHook([&](const KI_STOP& stop) { stops.push_back(stop); });
  KiPoolForceIrqlChecking(true);
  KUstring name;
  ASSERT_EQ(STATUS_SUCCESS, name.AssignConcat(u"\\Device\\", u"CAPI201", PagedPool));
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetCompletionRoutine(irp, traceNameOnCompletion, &name, TRUE, TRUE, TRUE);
  IoSetNextIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(irql);
  IoFreeIrp(irp);
  KiPoolForceIrqlChecking(false);
  KiSetStopHook(nullptr);

  ASSERT_EQ(1u, stops.size());
  EXPECT_EQ(static_cast<ULONG>(DRIVER_IRQL_NOT_LESS_OR_EQUAL), stops[0].Code);
  EXPECT_EQ("pageable memory touched at DISPATCH_LEVEL", stops[0].Rule);
  EXPECT_EQ(Image, stops[0].Module);
  EXPECT_TRUE(traced("completed for \\Device\\CAPI201")) << "the hook let the trace go on";
}

} // namespace
