/*
 * Checks the kernel's clock and version calls under settings a test can change. The clock tests
 * pin the time, advance it by hand and compare interrupt time, system time and tick count, which
 * must move together. The version tests set the reported Windows version or hide a routine, then
 * ask the way a driver would. These settings outlast a test, so both fixtures put them back in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include "StopRecorder.h"

namespace {

class ManualClock : public ::testing::Test {
protected:
  void SetUp() override { KiUseManualClock(0); }
  void TearDown() override
  {
    // 156250 units of 100 ns are 15.625 ms; restored because a test sets another increment.
    KiSetTimeIncrement(156250);
    KiUseRealClock();
  }
};

// The framework's trace stamp: ticks times increment in milliseconds, cut to 32 bits.
ULONG TraceStamp()
{
  LARGE_INTEGER Ticks;
  KeQueryTickCount(&Ticks);
  // Widened to 64 bits before multiplying, so that only the final cast cuts. 10000 units of 100 ns
  // make a millisecond.
  return (ULONG)((ULONGLONG)Ticks.QuadPart * KeQueryTimeIncrement() / 10000);
}

} // namespace

TEST_F(ManualClock, StandsStillUntilAdvanced)
{
  LARGE_INTEGER Before, After, Ticks;
  KeQuerySystemTime(&Before);
  EXPECT_EQ(KeQueryInterruptTime(), 0u);
  KeQueryTickCount(&Ticks);
  EXPECT_EQ(Ticks.QuadPart, 0);

  // Three ticks and one unit, 468751 in all: the tick count must round down to 3 while the finer
  // clocks show the odd unit.
  KiAdvanceClock(156250 * 3 + 1);
  KeQuerySystemTime(&After);
  KeQueryTickCount(&Ticks);
  EXPECT_EQ(KeQueryInterruptTime(), 156250u * 3 + 1);
  EXPECT_EQ(After.QuadPart - Before.QuadPart, 156250 * 3 + 1);
  EXPECT_EQ(Ticks.QuadPart, 3);
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
}

TEST_F(ManualClock, GivesTheStampATestAsksFor)
{
  // One tick is now 1 ms, so 12340000 units give 1234 ticks and a stamp of 1234.
  KiSetTimeIncrement(10000);
  KiUseManualClock(1234 * 10000ULL);
  EXPECT_EQ(TraceStamp(), 1234u);
}

TEST(RealClock, MovesForwardAndSystemTimeIsAfter2020)
{
  ULONGLONG First = KeQueryInterruptTime();
  KeStallExecutionProcessor(2000);
  EXPECT_GT(KeQueryInterruptTime(), First);
  LARGE_INTEGER Now;
  KeQuerySystemTime(&Now);
  EXPECT_GT(Now.QuadPart, 132223104000000000LL); // 2020-01-01
}

class Version : public ::testing::Test {
protected:
  void TearDown() override
  {
    KiSetVersion(Saved_);
    KiResetSystemRoutines();
  }
  // Read when the fixture is constructed, before the test body can change it.
  KI_VERSION Saved_ = KiGetVersion();
};

TEST_F(Version, IsWindows7Sp1UntilSet)
{
  ULONG Major = 0, Minor = 0, Build = 0;
  UNICODE_STRING Csd;
  EXPECT_FALSE(PsGetVersion(&Major, &Minor, &Build, &Csd)) << "a free build";
  EXPECT_EQ(Major, 6u);
  EXPECT_EQ(Minor, 1u);
  EXPECT_EQ(Build, 7601u);
  // Length counts bytes, hence the halving for UTF-16 units.
  EXPECT_EQ(std::u16string(Csd.Buffer, Csd.Length / 2), u"Service Pack 1");
  EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
  EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
}

// Both branches a driver takes when it asks for RtlIsNtDdiVersionAvailable by name.
TEST_F(Version, RoutineLookUpFollowsTheSettings)
{
  KiSetVersion(KI_VERSION{5, 1, 2600, NTDDI_WINXPSP3, u"Service Pack 3"});
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"RtlIsNtDdiVersionAvailable");
  auto Routine = (PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)MmGetSystemRoutineAddress(&Name);
  ASSERT_NE(Routine, nullptr);
  // The question is "at least this version": SP3 satisfies SP2 but not Vista.
  EXPECT_TRUE(Routine(NTDDI_WINXPSP2));
  EXPECT_FALSE(Routine(NTDDI_VISTA));
  ULONG Major = 0;
  PsGetVersion(&Major, NULL, NULL, NULL);
  EXPECT_EQ(Major, 5u);

  KiSetSystemRoutinePresent("RtlIsNtDdiVersionAvailable", false);
  EXPECT_EQ(MmGetSystemRoutineAddress(&Name), nullptr);
  KiSetSystemRoutinePresent("RtlIsNtDdiVersionAvailable", true);
  EXPECT_EQ((PVOID)MmGetSystemRoutineAddress(&Name), (PVOID)Routine);
}

TEST_F(Version, LookUpFindsOnlyKernelExports)
{
  // malloc is linked into the process yet is no kernel export, so a plain symbol search would not
  // do.
  for (const char16_t* Missing : {u"malloc", u"NoSuchRoutine", u""}) {
    UNICODE_STRING Name;
    RtlInitUnicodeString(&Name, (PCWSTR)Missing);
    EXPECT_EQ(MmGetSystemRoutineAddress(&Name), nullptr);
  }
  UNICODE_STRING Name = RTL_CONSTANT_STRING(u"KeQueryTimeIncrement");
  EXPECT_EQ(MmGetSystemRoutineAddress(&Name), (PVOID)&KeQueryTimeIncrement);
}
