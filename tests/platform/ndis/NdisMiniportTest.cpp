// NDIS driving a connection-oriented miniport: registration, start and halt on the PnP manager, bindings,
// power, the hang check, timers, work items and control devices.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "NdisBench.h"

#include "ldr_loader.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

namespace {

// Keeps just the rule text of each stop, in the order given, so that one matcher can compare the
// whole list. A missing, extra or swapped stop then fails the test.
std::vector<std::string> Rules(const std::vector<KI_STOP>& Stops)
{
  std::vector<std::string> Found;
  for (const KI_STOP& Stop : Stops) {
    Found.push_back(Stop.Rule);
  }
  return Found;
}

// Change is a plain function pointer, so the lambdas given for it may capture nothing. They reach
// the miniport through the argument.
struct REGISTRATION_CASE {
  const char* Name;
  void (*Change)(NULL_MINIPORT& Miniport);
  NDIS_STATUS Expected;
};

class RegistrationTest : public NdisTest, public ::testing::WithParamInterface<REGISTRATION_CASE> {};

TEST_P(RegistrationTest, AnswersTheTableAsNdis51Requires)
{
  // The table has to be altered before StartAdapter, since the registration status checked below
  // is the outcome of that start.
  GetParam().Change(Miniport);
  NTSTATUS Start = StartAdapter();
  EXPECT_EQ(GetParam().Expected, Miniport.RegistrationStatus);
  if (GetParam().Expected == NDIS_STATUS_SUCCESS) {
    EXPECT_EQ(STATUS_SUCCESS, Start);
    EXPECT_THAT(Log(), Contains("mp: initialize"));
  } else {
    // A refused table fails the whole device start, and the driver must not stay behind: nothing
    // may be found under its name any more.
    EXPECT_FALSE(NT_SUCCESS(Start));
    EXPECT_EQ(nullptr, KvFindDriver(u"kvnullmp"));
  }
}

// Each refused case changes one thing in the table that "Complete" shows to be acceptable, so the
// refusal can be laid to that change. ShortTable leaves the contents alone and alters the length
// reported with them.
INSTANTIATE_TEST_SUITE_P(
    Tables, RegistrationTest,
    ::testing::Values(
        REGISTRATION_CASE{"Complete", [](NULL_MINIPORT&) {}, NDIS_STATUS_SUCCESS},
        REGISTRATION_CASE{"Version50", [](NULL_MINIPORT& M) { M.Table.MinorNdisVersion = 0; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"Version40", [](NULL_MINIPORT& M) { M.Table.MajorNdisVersion = 4; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"ShortTable", [](NULL_MINIPORT& M) { M.TableLength = 184; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoInitialize", [](NULL_MINIPORT& M) { M.Table.InitializeHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoHalt", [](NULL_MINIPORT& M) { M.Table.HaltHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoCoSendPackets", [](NULL_MINIPORT& M) { M.Table.CoSendPacketsHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoCoRequest", [](NULL_MINIPORT& M) { M.Table.CoRequestHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoCoActivateVc", [](NULL_MINIPORT& M) { M.Table.CoActivateVcHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS},
        REGISTRATION_CASE{"NoCoDeactivateVc", [](NULL_MINIPORT& M) { M.Table.CoDeactivateVcHandler = NULL; },
                          NDIS_STATUS_BAD_CHARACTERISTICS}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(NdisTest, StartQueriesCapabilitiesThenBindsAndAnnouncesTheAddressFamily)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  // ElementsAre fixes both order and number. The query must come before the bind, and a second
  // query or bind would fail the test as surely as a missing one.
  EXPECT_THAT(Log(), ElementsAre("mp: initialize", "mp: query FD010100", "cl: bind", "cl: af 801", "cm: open af"));
  EXPECT_NE(nullptr, Client.Af);
}

struct ATTRIBUTE_CASE {
  const char* Name;
  bool Set;
  ULONG Flags;
};

class InitAttributesTest : public NdisTest, public ::testing::WithParamInterface<ATTRIBUTE_CASE> {};

TEST_P(InitAttributesTest, ConnectionOrientedMiniportMustBeDeserialized)
{
  // Both values go in before the start because the miniport uses them while it initializes. Flags
  // count for nothing when Set is false.
  Miniport.SetAttributes = GetParam().Set;
  Miniport.Attributes = GetParam().Flags;
  EXPECT_FALSE(NT_SUCCESS(StartAdapter()));
  // The refusal comes after the initialize handler has run, so the miniport must be halted to give
  // back what it took. No query and no bind may appear between the two.
  EXPECT_THAT(Log(), ElementsAre("mp: initialize", "mp: halt"));
}

INSTANTIATE_TEST_SUITE_P(Attributes, InitAttributesTest,
                         ::testing::Values(ATTRIBUTE_CASE{"NotSet", false, 0},
                                           ATTRIBUTE_CASE{"Serialized", true, NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(NdisTest, RemovalUnbindsTheClientBeforeTheMiniportHalts)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  // Gives the client a VC, so that the removal has one to delete. Clearing the log then leaves the
  // match below with the removal alone.
  ClientVc();
  ClearLog();
  RemoveAdapter();
  // The teardown runs from the client inwards: unbind, the VC, the address family that carried it,
  // and the halt last, while nothing uses the adapter any more.
  EXPECT_THAT(Log(), ElementsAre("cl: unbind", "cm: delete vc", "cm: close af", "mp: halt"));
  EXPECT_EQ(KV_DEVNODE_STATE::Deleted, KvPnpDevnodeState(Devnode));
}

TEST_F(NdisTest, ProtocolRegisteredLaterBindsToTheRunningAdapter)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  // Unloading the client's driver takes its protocol off the adapter, which keeps running. The log
  // is cleared afterwards, so the lines below can stem only from the new registration.
  ASSERT_EQ(STATUS_SUCCESS, KvUnloadDriver(KvFindDriver(u"kvndiscl")));
  EXPECT_THAT(Log(), Contains("cl: unbind"));
  ClearLog();
  PDRIVER_OBJECT Driver;
  ASSERT_EQ(STATUS_SUCCESS, RegisterClient(&Driver));
  // No "mp: initialize" and no query may show up here: a late protocol is bound to the adapter as
  // it stands, without a restart.
  EXPECT_THAT(Log(), ElementsAre("cl: bind", "cl: af 801", "cm: open af"));
}

TEST_F(NdisTest, ProtocolOfAnOlderVersionIsRefused)
{
  NDIS_PROTOCOL_CHARACTERISTICS Table = {};
  // The rest of the table stays zero, handlers included. The status must name the version, so the
  // version has to be judged before the handlers.
  Table.MajorNdisVersion = 4;
  NDIS_HANDLE Handle;
  NDIS_STATUS Status;
  NdisRegisterProtocol(&Status, &Handle, &Table, sizeof(Table));
  EXPECT_EQ(NDIS_STATUS_BAD_VERSION, Status);
  // Handle starts uninitialized, so a refused registration must still write NULL to it.
  EXPECT_EQ(nullptr, Handle);
}

TEST_F(NdisTest, SleepWakeAndShutdownReachTheMiniportAsPowerOids)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  ClearLog();
  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemSleeping3));
  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemWorking));
  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemShutdown));
  // Sleep asks first and then sets D3, and waking sets D0 without asking. Shutdown appears as a
  // call of the shutdown handler and not as another power request.
  EXPECT_THAT(Log(), ElementsAre("mp: query FD010102", "mp: set FD010101 D3", "mp: set FD010101 D0", "mp: shutdown"));
  // Brings the system up again after the shutdown above, so that it is not left down when this
  // test ends.
  KvPoBootSystem();
}

TEST_F(NdisTest, HangCheckRunsOnTheClockAndAHangResets)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  ClearLog();
  // The clock counts units of 100 ns. 19000000 is 1.9 s, just short of the check; the next 1000000
  // make it 2.0 s and the check runs.
  KiAdvanceClock(19000000);
  EXPECT_THAT(Log(), ElementsAre());
  KiAdvanceClock(1000000);
  EXPECT_THAT(Log(), ElementsAre("mp: check for hang"));
  // Another 2 s bring the second check, which now finds a hang and leads to the reset. The log was
  // not cleared, so the first check is still its first line.
  Miniport.Hung = true;
  KiAdvanceClock(20000000);
  EXPECT_THAT(Log(), ElementsAre("mp: check for hang", "mp: check for hang", "mp: reset"));
}

// These objects live outside the tests because the halt callbacks capture nothing, and because the
// work item is still in use after RemoveAdapter has returned.
NDIS_MINIPORT_TIMER LeftTimer;
KEVENT WorkRelease;
NDIS_WORK_ITEM LeftWork;
volatile LONG TimerRuns;

VOID NTAPI CountTimer(PVOID, PVOID, PVOID, PVOID)
{
  InterlockedIncrement(&TimerRuns);
}

// Written by the thread that runs the work item and polled by the test, hence atomic.
std::atomic<bool> HeldWorkDone;

// Blocks until the test sets WorkRelease, which makes certain that the item is unfinished when the
// halt is checked. The flag is raised last, after the wait is over.
VOID NTAPI HeldWork(PNDIS_WORK_ITEM, PVOID)
{
  KeWaitForSingleObject(&WorkRelease, Executive, KernelMode, FALSE, NULL);
  HeldWorkDone = true;
}

TEST_F(NdisTest, TimerRunsOnTheClockAndStopsWhenCancelled)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  TimerRuns = 0;
  NdisMInitializeTimer(&LeftTimer, Miniport.Adapter, CountTimer, NULL);
  NdisMSetTimer(&LeftTimer, 1000);
  // The timer was set in milliseconds: 1000 ms are 10000000 clock units, so it falls due exactly
  // at the end of this step.
  KiAdvanceClock(10000000);
  EXPECT_EQ(1, TimerRuns);
  NdisMSetTimer(&LeftTimer, 1000);
  BOOLEAN Cancelled = FALSE;
  NdisMCancelTimer(&LeftTimer, &Cancelled);
  // TRUE means the timer was still pending when it was cancelled. The clock then goes 2 s on,
  // twice its delay, and the count must stay at 1.
  EXPECT_TRUE(Cancelled);
  KiAdvanceClock(20000000);
  EXPECT_EQ(1, TimerRuns);
}

TEST_F(NdisTest, TimerStillSetAtHaltStops)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  // The timer is set inside the halt handler itself, so it is sure to be pending when the handler
  // returns.
  Miniport.OnHalt = [] {
    NdisMInitializeTimer(&LeftTimer, Miniport.Adapter, CountTimer, NULL);
    NdisMSetTimer(&LeftTimer, 1000);
  };
  RemoveAdapter();
  EXPECT_THAT(Rules(TakeStops()), ElementsAre("NDIS: NDIS timer still set at halt"));
  // The stop does not end the test, so the timer is cancelled here and a later clock step has
  // nothing of this test left to run.
  BOOLEAN Cancelled;
  NdisMCancelTimer(&LeftTimer, &Cancelled);
}

TEST_F(NdisTest, WorkItemStillRunningAtHaltStops)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  // The event and the flag must be reset before the removal, as the halt handler schedules the
  // item that uses both.
  KeInitializeEvent(&WorkRelease, NotificationEvent, FALSE);
  HeldWorkDone = false;
  Miniport.OnHalt = [] {
    NdisInitializeWorkItem(&LeftWork, HeldWork, NULL);
    NdisScheduleWorkItem(&LeftWork);
  };
  RemoveAdapter();
  std::vector<KI_STOP> Stops = TakeStops();
  // A fatal check, since the lines below index the first element.
  ASSERT_EQ(1u, Stops.size());
  EXPECT_THAT(Stops[0].Rule, HasSubstr("at halt"));
  EXPECT_THAT(Stops[0].Rule, HasSubstr("work item"));
  // Releases the worker only now, when the stop has been taken. A notification event stays set, so
  // it does not matter whether the item has reached its wait yet.
  KeSetEvent(&WorkRelease, IO_NO_INCREMENT, FALSE);
  // The item must have run before the next test's halt looks at this module's work items.
  for (int Waited = 0; Waited < 5000 && !HeldWorkDone.load(); Waited++) {
    // At most 5000 sleeps of 1 ms each, so an item that never runs fails the test after some
    // seconds and does not hang it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(HeldWorkDone.load());
}

// Serves each major function alike and logs its number. The stack location is read before
// IoCompleteRequest, after which the IRP no longer belongs to this routine; the returned status
// matches the one stored in the IRP.
NTSTATUS NTAPI ControlDispatch(PDEVICE_OBJECT, PIRP Irp)
{
  BenchLog("control: " + std::to_string(IoGetCurrentIrpStackLocation(Irp)->MajorFunction));
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(NdisTest, ControlDeviceTakesItsIrpsThroughItsOwnTable)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  PDRIVER_DISPATCH Table[IRP_MJ_MAXIMUM_FUNCTION + 1];
  // Fills every slot, so whichever IRP the control device is sent ends up in the log.
  for (PDRIVER_DISPATCH& Entry : Table) {
    Entry = ControlDispatch;
  }
  std::u16string Name = u"\\Device\\NdisBenchControl";
  std::u16string Link = u"\\DosDevices\\NdisBenchControl";
  // UNICODE_STRING counts bytes, hence two for each character and none for a terminator. It points
  // into Name, which must outlive it.
  UNICODE_STRING DeviceName = {(USHORT)(Name.size() * 2), (USHORT)(Name.size() * 2), Name.data()};
  UNICODE_STRING LinkName = {(USHORT)(Link.size() * 2), (USHORT)(Link.size() * 2), Link.data()};
  PDEVICE_OBJECT Device = NULL;
  NDIS_HANDLE Handle = NULL;
  ASSERT_EQ(NDIS_STATUS_SUCCESS,
            NdisMRegisterDevice(Miniport.Wrapper, &DeviceName, &LinkName, Table, &Device, &Handle));
  ClearLog();
  std::u16string Path = u"\\??\\NdisBenchControl";
  UNICODE_STRING Open = {(USHORT)(Path.size() * 2), (USHORT)(Path.size() * 2), Path.data()};
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Found = NULL;
  ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&Open, FILE_ALL_ACCESS, &File, &Found));
  EXPECT_EQ(Device, Found);
  ObDereferenceObject(File);
  // 0 is create, 18 cleanup and 2 close. The cleanup comes when the handle used for the open goes,
  // the close when the last file reference is dropped, so the log is read after the dereference.
  EXPECT_THAT(Log(), ElementsAre("control: 0", "control: 18", "control: 2"));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMDeregisterDevice(Handle));
  // The name must stop resolving once the device is deregistered.
  EXPECT_NE(STATUS_SUCCESS, IoGetDeviceObjectPointer(&Open, FILE_ALL_ACCESS, &File, &Found));
}

TEST_F(NdisTest, RegisteringADeviceAtDispatchLevelStops)
{
  ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
  PDRIVER_DISPATCH Table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  std::u16string Name = u"\\Device\\NdisBenchControl";
  UNICODE_STRING DeviceName = {(USHORT)(Name.size() * 2), (USHORT)(Name.size() * 2), Name.data()};
  PDEVICE_OBJECT Device = NULL;
  NDIS_HANDLE Handle = NULL;
  KIRQL Old;
  // Up to KeLowerIrql the checks are EXPECT, not ASSERT: a fatal one would leave the test with the
  // IRQL still raised.
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  EXPECT_EQ(NDIS_STATUS_FAILURE,
            NdisMRegisterDevice(Miniport.Wrapper, &DeviceName, &DeviceName, Table, &Device, &Handle));
  KeLowerIrql(Old);
  std::vector<KI_STOP> Stops = TakeStops();
  ASSERT_EQ(1u, Stops.size());
  EXPECT_EQ((ULONG)IRQL_NOT_LESS_OR_EQUAL, Stops[0].Code);
  EXPECT_EQ("NDIS: NdisMRegisterDevice called above PASSIVE_LEVEL", Stops[0].Rule);
  // The refused call must leave the caller's device pointer as it was.
  EXPECT_EQ(nullptr, Device);
}

} // namespace
