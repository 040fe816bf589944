// kvmpa's start-up as a root-enumerated CoWAN miniport: trace masks, banner, medium, failures, and its unload.
#include "KvmpaBench.h"

#include <chrono>
#include <thread>

#include "KDebugTrace.h"
#include "ldr_loader.h"
#include "ndis_control.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Write runs before the driver starts; Common and Isdn are the masks expected afterwards. Write is
// a plain function pointer, so the lambdas in the table cannot capture and get the test through
// their parameter.
struct MASK_CASE {
  const char* Name;
  void (*Write)(KvmpaTest* Test);
  ULONG Common;
  ULONG Isdn;
};

// The public Write lets the table's lambdas, which are not members, reach WriteMasks. Their
// static_cast from KvmpaTest holds because this table is instantiated for MaskTest alone.
class MaskTest : public KvmpaTest, public ::testing::WithParamInterface<MASK_CASE> {
public:
  void Write(const char16_t* Name, ULONG Type, const void* Data, ULONG Length) { WriteMasks(Name, Type, Data, Length); }
};

// The two values share no bit, so a mask read from the other's registry value would show. Their
// addresses are handed on as raw data, four bytes for a full DWORD and two for the wrong-length
// case.
const ULONG CommonValue = 0x10;
const ULONG IsdnValue = 0x300;

INSTANTIATE_TEST_SUITE_P(
    Registry, MaskTest,
    ::testing::Values(
        MASK_CASE{"NoKey", [](KvmpaTest*) {}, 0, 0},
        MASK_CASE{"WrongType",
                  [](KvmpaTest* T) { static_cast<MaskTest*>(T)->Write(u"common", REG_BINARY, &CommonValue, 4); }, 0, 0},
        MASK_CASE{"WrongLength",
                  [](KvmpaTest* T) { static_cast<MaskTest*>(T)->Write(u"common", REG_DWORD, &CommonValue, 2); }, 0, 0},
        MASK_CASE{"BothValues",
                  [](KvmpaTest* T) {
                    static_cast<MaskTest*>(T)->Write(u"common", REG_DWORD, &CommonValue, 4);
                    static_cast<MaskTest*>(T)->Write(u"isdn", REG_DWORD, &IsdnValue, 4);
                  },
                  CommonValue, IsdnValue}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_P(MaskTest, DriverEntryTakesOnlyFourByteDwords)
{
  // The values must be in the registry before Start, since the masks are compared as soon as it
  // returns.
  GetParam().Write(this);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_EQ(GetParam().Common, commonMask);
  EXPECT_EQ(GetParam().Isdn, driverMask);
}

TEST_F(KvmpaTest, BannerComesFirstWhateverTheMasks)
{
  // No mask is written here, so the banner has to be the whole output: one line, not merely the
  // first of several.
  ASSERT_EQ(STATUS_SUCCESS, Start());
  std::vector<std::string> Lines = DriverLines();
  ASSERT_FALSE(Lines.empty());
  EXPECT_THAT(Lines[0], StartsWith("kvmpa V 4.00 (build 068) "));
  EXPECT_EQ(1u, Lines.size()) << "tracing is off without masks";
}

TEST_F(KvmpaTest, StartedAdapterAnnouncesTheTapiProxyFamilyToTheStandIn)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  // The superset match leaves the order of the three events open and allows others beside them.
  EXPECT_THAT(StandIn.Events(), IsSupersetOf({"bind @0", "af 801 5.1 @0", "open af 0 @0"}));
  EXPECT_TRUE(StandIn.Bound());
}

// Media is the list NDIS offers, Start the status expected from it, and Line a part of the trace
// line that tells where the search ended.
struct MEDIUM_CASE {
  const char* Name;
  std::vector<NDIS_MEDIUM> Media;
  NTSTATUS Start;
  const char* Line;
};

class MediumTest : public KvmpaTest, public ::testing::WithParamInterface<MEDIUM_CASE> {};

TEST_P(MediumTest, CoWanIsFoundWhereverNdisListsIt)
{
  // The lines searched for below are trace output, and without a mask a successful start writes
  // only its banner.
  WriteMasks(u"common", REG_DWORD, &CommonValue, 4);
  KvNdisSetMediumArray(GetParam().Media);
  EXPECT_EQ(GetParam().Start, Start());
  // The array is reset before the trace is examined. The status check above is an EXPECT, so a
  // mismatch there still reaches this reset and the next test does not inherit the list.
  KvNdisSetMediumArray({});
  EXPECT_THAT(DriverLines(), Contains(HasSubstr(GetParam().Line)));
}

INSTANTIATE_TEST_SUITE_P(
    Media, MediumTest,
    ::testing::Values(
        MEDIUM_CASE{"First", {NdisMediumCoWan, NdisMediumWan}, STATUS_SUCCESS, "found supported media at index 0"},
        MEDIUM_CASE{"Fifth",
                    {NdisMedium802_3, NdisMediumWan, NdisMediumAtm, NdisMediumDix, NdisMediumIrda, NdisMediumCoWan},
                    STATUS_SUCCESS,
                    "found supported media at index 5"},
        MEDIUM_CASE{"Absent", {NdisMedium802_3, NdisMediumWan}, STATUS_UNSUCCESSFUL, " ! unsupported medium type"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(KvmpaTest, NoMemoryForTheAdapterFailsTheStartWithResources)
{
  // The trace object is kvmpa's first block; the adapter its second.
  KiPoolFailAfter(1, 1, "kvmpa");
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Start());
  KiPoolClearFailures();
  // No mask was written in this test, so the error line has to appear even with tracing off.
  EXPECT_THAT(DriverLines(), Contains("! cannot create adapter, no memory"));
  EXPECT_THAT(StandIn.Events(), Not(Contains("bind @0")));
}

// Status is what the hook returns, Start the NTSTATUS it must become, and Exit the same code as
// the trace prints it, for example NDIS_STATUS_RESOURCES as C000009A.
struct HOOK_CASE {
  const char* Name;
  const char* Hook;
  NDIS_STATUS Status;
  NTSTATUS Start;
  const char* Exit;
};

class FailingHookTest : public KvmpaTest, public ::testing::WithParamInterface<HOOK_CASE> {};

// A start hook's failure fails the init with that status before anything is set up: no attributes, no control
// device, no address family for a protocol to see, and the adapter object goes with the failed init.
TEST_P(FailingHookTest, FailedHookFailsTheStartBeforeAnythingIsSetUp)
{
  // With tracing off the two checks for absent trace lines would pass without proving anything.
  WriteMasks(u"common", REG_DWORD, &CommonValue, 4);
  scripted::FailAdapterHook(GetParam().Hook, GetParam().Status);
  EXPECT_EQ(GetParam().Start, Start());
  std::vector<std::string> Lines = DriverLines();
  EXPECT_THAT(Lines, Contains(HasSubstr(std::string("CNdisMiniPort::init() exit ") + GetParam().Exit)));
  EXPECT_THAT(Lines, Not(Contains(HasSubstr("call NdisMSetAttributes"))));
  EXPECT_THAT(Lines, Not(Contains(HasSubstr("NdisMCmRegisterAddressFamily"))));
  EXPECT_THAT(StandIn.Events(), Not(Contains(StartsWith("af "))));
  EXPECT_FALSE(StandIn.Bound());
  // The PnP manager unloads kvmpa after the failed start, and the leak check finds nothing: the adapter went with
  // the init.
  for (int Wait = 0; Wait < 10000 && KvFindDriver(u"kvmpa") != nullptr; Wait++) {
    // The unload may still be running when Start returns, so this polls in steps of a millisecond,
    // up to 10000 times, and stops as soon as the driver is gone. The pool is examined only after
    // that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa"));
  EXPECT_TRUE(KiPoolQueryModule("kvmpa").empty());
}

INSTANTIATE_TEST_SUITE_P(Hooks, FailingHookTest,
                         ::testing::Values(HOOK_CASE{"ReadParameters", "readParameters", NDIS_STATUS_FAILURE,
                                                     STATUS_UNSUCCESSFUL, "C0000001"},
                                           HOOK_CASE{"StartHardware", "startHardware", NDIS_STATUS_RESOURCES,
                                                     STATUS_INSUFFICIENT_RESOURCES, "C000009A"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(KvmpaTest, RemovalUnbindsHaltsAndUnloadsWithNothingLeft)
{
  WriteMasks(u"common", REG_DWORD, &CommonValue, 4);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  NDIS_HANDLE Sap;
  // The SAP and the outgoing VC are deliberately left in place, so that removal has a live binding
  // and call to tear down.
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.RegisterSap(0, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Sap));
  scripted::LINE* Line;
  OutgoingVc(&Line);
  Remove();
  EXPECT_THAT(StandIn.Events(), Contains("unbind @0"));
  EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa"));
  EXPECT_TRUE(KiPoolQueryModule("kvmpa").empty());
  EXPECT_THAT(DriverLines(), Contains("Destructor CCallManager"));
}

} // namespace
