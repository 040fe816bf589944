// PnP IRP sequences of start, rebalance, orderly and surprise removal and vetoes, as the bus PDO sees them, with
// the devnode's state, the driver's load and unload, and removal with open handles.
#include <chrono>
#include <thread>

#include "PnpFixture.h"
#include "PnpTestDriver.h"
#include "io_user.h"
#include "pnp_internal.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// What the bus PDO sees during a successful start, in order. The Rebalance case further down
// spells out the same four entries after its STOP, so a change in what a start sends has to be
// made in both places.
const std::vector<std::string> StartIrps = {"START", "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE",
                                            "QUERY_DEVICE_RELATIONS Bus"};

// Returns the symbolic links of the test interface class. The flags argument of 0 leaves out
// registered interfaces that are not enabled. A failed query gives an empty vector, the same
// result as no enabled interface.
std::vector<std::u16string> EnabledInterfaces()
{
  PWSTR List = NULL;
  std::vector<std::u16string> Names;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_KVPNPTEST, NULL, 0, &List))) {
    return Names;
  }
  // The list is a run of null-terminated strings closed by an empty one, so the step is the length
  // plus one for the terminator. With "ab\0c\0\0" the loop visits offsets 0 and 3 and stops at 5.
  // An empty list starts with the closing null and the body does not run.
  for (PWSTR Name = List; *Name != 0; Name += std::char_traits<char16_t>::length(Name) + 1) {
    Names.emplace_back(Name);
  }
  // The caller owns the returned pool block. The names were copied into strings above, so they
  // outlive it.
  ExFreePool(List);
  return Names;
}

} // namespace

TEST_F(PnpTest, StartLoadsTheDriverAndEnablesItsInterfaceOpenableToTheTopOfTheStack)
{
  // Seeded with a failure, so the success checked below can only come from Plug.
  NTSTATUS Status = STATUS_UNSUCCESSFUL;
  PKV_DEVNODE Devnode = Plug(u"0000", {}, NULL, &Status);
  ASSERT_NE(Devnode, nullptr);
  EXPECT_EQ(Status, STATUS_SUCCESS);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::Started);
  EXPECT_THAT(PnpSequence(Devnode), ElementsAreArray(StartIrps));
  EXPECT_THAT(DriverLines(), ElementsAre("AddDevice 1", "START 0"));

  std::vector<std::u16string> Interfaces = EnabledInterfaces();
  ASSERT_EQ(Interfaces.size(), 1u);
  // The link is the instance path with its backslashes turned into '#', followed by the interface
  // class GUID: ROOT\kvtest\0000 becomes ROOT#kvtest#0000.
  EXPECT_EQ(Narrow(Interfaces[0]), "\\??\\ROOT#kvtest#0000#{4b565039-1d2c-4e5a-8b31-6e029f44a107}");
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
  UNICODE_STRING Name = Ustr(Interfaces[0]);
  ASSERT_EQ(IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, &File, &Device), STATUS_SUCCESS);
  EXPECT_EQ(Device, IoGetAttachedDevice(KvPnpPhysicalDevice(Devnode)));
  // Without this check the one above would also pass with nothing attached, because
  // IoGetAttachedDevice returns the PDO itself when it stands alone.
  EXPECT_NE(Device, KvPnpPhysicalDevice(Devnode));
  // IoGetDeviceObjectPointer takes its reference on the file object, so that is the one to drop;
  // Device needs no release of its own.
  ObDereferenceObject(File);

  // What the function driver can ask its PDO.
  WCHAR Key[64] = {};
  ULONG Length = 0;
  // The buffer size is given in bytes, not characters. The expected key has 43 characters, 88
  // bytes with its null, and fits the 128 bytes of Key.
  ASSERT_EQ(IoGetDeviceProperty(KvPnpPhysicalDevice(Devnode), DevicePropertyDriverKeyName, sizeof(Key), Key, &Length),
            STATUS_SUCCESS);
  EXPECT_EQ(Narrow(Key), Narrow(KvPnpDriverKey(Devnode)));
  EXPECT_EQ(Narrow(KvPnpDriverKey(Devnode)), "{4B565054-0001-4000-8000-000000000001}\\0000");
}

// One row of the lifecycle table: what to set on a started device, what to call, and what must be
// seen afterwards. Irps is the view of the bus PDO and DriverLines that of the function driver, so
// a query the driver refuses appears only in the latter.
struct LIFECYCLE_CASE {
  const char* Name;
  std::vector<std::pair<const char16_t*, ULONG>> Parameters;
  NTSTATUS (*Operation)(PKV_DEVNODE);
  NTSTATUS Status;
  std::vector<std::string> Irps; // after the start
  KV_DEVNODE_STATE State;
  std::vector<std::string> DriverLines; // after the start
};

// Names the case in test listings instead of its bytes.
inline void PrintTo(const LIFECYCLE_CASE& Case, std::ostream* Stream)
{
  *Stream << Case.Name;
}

class PnpLifecycleTest : public PnpTest, public ::testing::WithParamInterface<LIFECYCLE_CASE> {};

TEST_P(PnpLifecycleTest, SendsTheSequenceOfWindows)
{
  const LIFECYCLE_CASE& Case = GetParam();
  PKV_DEVNODE Devnode = Plug(u"0000");
  ASSERT_NE(Devnode, nullptr);
  // Set only after the start, so the veto cases also show that a value written to a running device
  // takes effect on the next query.
  for (const auto& [Name, Value] : Case.Parameters) {
    SetParameter(Devnode, Name, Value);
  }
  // Drops the IRPs of the start, so that the row lists only those of its operation.
  KvPnpClearPdoIrps(Devnode);
  // The driver's lines are not cleared, only counted, and the old ones are cut off below.
  size_t LinesBefore = DriverLines().size();
  EXPECT_EQ(Case.Operation(Devnode), Case.Status);
  EXPECT_THAT(PnpSequence(Devnode), ElementsAreArray(Case.Irps));
  EXPECT_EQ(KvPnpDevnodeState(Devnode), Case.State) << KvPnpStateName(KvPnpDevnodeState(Devnode));
  if (Case.State == KV_DEVNODE_STATE::Deleted) {
    // The wait comes before the load check and before the lines are read again, because the unload
    // can come later than the return of the operation.
    EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
    EXPECT_FALSE(DriverLoaded());
    EXPECT_TRUE(EnabledInterfaces().empty());
  } else {
    EXPECT_TRUE(DriverLoaded());
    EXPECT_EQ(EnabledInterfaces().size(), 1u);
  }
  std::vector<std::string> Lines = DriverLines();
  // Keeps the new lines only. A plain start leaves two, "AddDevice 1" and "START 0"; a rebalance
  // makes that five, and the last three are compared. This needs a log that only grows, since
  // erasing past its end would be undefined.
  Lines.erase(Lines.begin(), Lines.begin() + (ptrdiff_t)LinesBefore);
  EXPECT_THAT(Lines, ElementsAreArray(Case.DriverLines));
}

// A rebalance shows no AddDevice because the stack stays attached between STOP and the second
// START. A surprise removal has no query, as the driver cannot refuse it, and its REMOVE follows
// directly because no file is open. The "unload" line has no matching IRP.
INSTANTIATE_TEST_SUITE_P(Operations, PnpLifecycleTest,
                         ::testing::Values(LIFECYCLE_CASE{"Rebalance",
                                                          {},
                                                          KvPnpRebalanceDevice,
                                                          STATUS_SUCCESS,
                                                          {"QUERY_STOP", "STOP", "START", "QUERY_CAPABILITIES",
                                                           "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS Bus"},
                                                          KV_DEVNODE_STATE::Started,
                                                          {"QUERY_STOP", "STOP", "START 0"}},
                                           // The driver completes the refused query itself; only the cancel goes down.
                                           LIFECYCLE_CASE{"RebalanceVetoed",
                                                          {{KVPNP_VETO_QUERY_STOP, 1}},
                                                          KvPnpRebalanceDevice,
                                                          STATUS_DEVICE_BUSY,
                                                          {"CANCEL_STOP"},
                                                          KV_DEVNODE_STATE::Started,
                                                          {"QUERY_STOP vetoed", "CANCEL_STOP"}},
                                           LIFECYCLE_CASE{"OrderlyRemoval",
                                                          {},
                                                          KvPnpQueryRemoveDevice,
                                                          STATUS_SUCCESS,
                                                          {"QUERY_REMOVE", "REMOVE"},
                                                          KV_DEVNODE_STATE::Deleted,
                                                          {"QUERY_REMOVE", "REMOVE", "unload"}},
                                           LIFECYCLE_CASE{"RemovalVetoed",
                                                          {{KVPNP_VETO_QUERY_REMOVE, 1}},
                                                          KvPnpQueryRemoveDevice,
                                                          STATUS_DEVICE_BUSY,
                                                          {"CANCEL_REMOVE"},
                                                          KV_DEVNODE_STATE::Started,
                                                          {"QUERY_REMOVE vetoed", "CANCEL_REMOVE"}},
                                           LIFECYCLE_CASE{"SurpriseRemoval",
                                                          {},
                                                          KvPnpSurpriseRemoveDevice,
                                                          STATUS_SUCCESS,
                                                          {"SURPRISE_REMOVAL", "REMOVE"},
                                                          KV_DEVNODE_STATE::Deleted,
                                                          {"SURPRISE_REMOVAL", "REMOVE", "unload"}}),
                         [](const ::testing::TestParamInfo<LIFECYCLE_CASE>& Info) {
                           // The returned text becomes the last part of the test's name, as in
                           // Operations/PnpLifecycleTest.SendsTheSequenceOfWindows/RebalanceVetoed.
                           // GoogleTest requires it to be unique and made of letters, digits and
                           // underscores.
                           return std::string(Info.param.Name);
                         });

TEST_F(PnpTest, FailedStartRemovesTheStackAndUnloadsTheDriver)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_FAIL_START, 1}}, NULL, &Status);
  ASSERT_NE(Devnode, nullptr);
  EXPECT_EQ(Status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::StartFailed);
  // The failed START is followed directly by REMOVE: the queries that belong to a successful start
  // are not sent, and neither is QUERY_REMOVE.
  EXPECT_THAT(PnpSequence(Devnode), ElementsAre("START", "REMOVE"));
  // The devnode stays in StartFailed, so the test polls the driver itself, for about two seconds
  // at most (200 rounds of 10 ms), and stops as soon as it is gone.
  for (int I = 0; I < 200 && DriverLoaded(); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(DriverLoaded());
  EXPECT_TRUE(EnabledInterfaces().empty());
}

TEST_F(PnpTest, MissingImageLeavesTheDevnodeWithoutDriver)
{
  // Has to happen before Plug, which loads the image.
  unlink((DriverDirectory + "/kvpnpdrv.sys").c_str());
  NTSTATUS Status = STATUS_SUCCESS;
  PKV_DEVNODE Devnode = Plug(u"0000", {}, NULL, &Status);
  ASSERT_NE(Devnode, nullptr);
  EXPECT_FALSE(NT_SUCCESS(Status));
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::DriverMissing);
  // Without a driver no stack is built or started, so the PDO receives nothing. The removal below
  // then succeeds with no driver to ask.
  EXPECT_TRUE(PnpSequence(Devnode).empty());
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::Deleted);
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemove)
{
  PKV_DEVNODE Devnode = Plug(u"0000");
  ASSERT_NE(Devnode, nullptr);
  std::u16string Name = EnabledInterfaces().at(0);
  UNICODE_STRING NameString = Ustr(Name);
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&NameString, FILE_ALL_ACCESS, &File, &Device), STATUS_SUCCESS);
  KvPnpClearPdoIrps(Devnode);

  EXPECT_EQ(KvPnpSurpriseRemoveDevice(Devnode), STATUS_SUCCESS);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::SurpriseRemoved);
  // The interface went with the device, although the driver does not disable it at surprise removal.
  EXPECT_TRUE(EnabledInterfaces().empty());
  // File still carries the reference of the first open and is released further down, so the test
  // counts on a failed open leaving it unchanged.
  EXPECT_EQ(IoGetDeviceObjectPointer(&NameString, FILE_ALL_ACCESS, &File, &Device), STATUS_OBJECT_NAME_NOT_FOUND);
  // This wait is expected to run out, hence the short limit: the open file holds REMOVE back.
  EXPECT_FALSE(KvPnpWaitForRemoval(Devnode, 100));
  EXPECT_THAT(PnpSequence(Devnode), ElementsAre("SURPRISE_REMOVAL"));

  // Dropping the last reference lets REMOVE go down. The sequence is read again only after the
  // wait.
  ObDereferenceObject(File);
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  EXPECT_THAT(PnpSequence(Devnode), ElementsAre("SURPRISE_REMOVAL", "REMOVE"));
  EXPECT_FALSE(DriverLoaded());
}

namespace {

// Context of the callback below, which gets a raw pointer to it, so it must outlive the
// registration. The callback closes Handle and sets it to NULL; Entry and File are released by the
// test body.
struct HANDLE_CLOSER {
  PKV_PROCESS Process;
  HANDLE Handle;
  PVOID Entry;
  PFILE_OBJECT File;
};

// What a program does on DBT_DEVICEQUERYREMOVE: it closes its handle and lets the removal go on.
NTSTATUS NTAPI CloseHandleOnQueryRemove(PVOID Notification, PVOID Context)
{
  auto* Event = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(Notification);
  auto* Closer = static_cast<HANDLE_CLOSER*>(Context);
  // The callback also hears of other events, such as a cancelled or completed removal. The NULL
  // check keeps a second query from closing the handle twice.
  if (IsEqualGUID(Event->Event, GUID_TARGET_DEVICE_QUERY_REMOVE) && Closer->Handle != NULL) {
    EXPECT_EQ(KvIoUserClose(Closer->Process, Closer->Handle), STATUS_SUCCESS);
    Closer->Handle = NULL;
  }
  // Any failure status returned for a query would veto the removal.
  return STATUS_SUCCESS;
}

} // namespace

// A handle vetoes the orderly removal before any IRP reaches the stack; a kernel opener's file object has none.
TEST_F(PnpTest, OrderlyRemovalIsVetoedWhileAHandleIsOpenOnTheStack)
{
  PKV_DEVNODE Devnode = Plug(u"0000");
  ASSERT_NE(Devnode, nullptr);
  PKV_PROCESS Process = KvIoCreateProcess(91, FALSE);
  const std::u16string Path = u"\\\\.\\KvPnpTest1";
  HANDLE Handle = NULL;
  ASSERT_EQ(KvIoUserCreateFile(Process, Path.data(), (ULONG)Path.size(), GENERIC_READ, 0, &Handle), STATUS_SUCCESS);
  KvPnpClearPdoIrps(Devnode);

  // The status is the same as for a veto by the driver, but no CANCEL_REMOVE follows here, because
  // no query was sent that would need undoing.
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_DEVICE_BUSY);
  EXPECT_EQ(KvPnpDevnodeState(Devnode), KV_DEVNODE_STATE::Started);
  EXPECT_THAT(PnpSequence(Devnode), ::testing::IsEmpty());

  // Closed by the program when it hears of the query; the kernel watcher's own file object holds no handle.
  HANDLE_CLOSER Closer = {Process, Handle, NULL, NULL};
  std::u16string Link = u"\\??\\KvPnpTest1";
  UNICODE_STRING LinkString = Ustr(Link);
  PDEVICE_OBJECT Device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&LinkString, FILE_ALL_ACCESS, &Closer.File, &Device), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, Closer.File, NULL,
                                           CloseHandleOnQueryRemove, &Closer, &Closer.Entry),
            STATUS_SUCCESS);
  KvPnpClearPdoIrps(Devnode);
  // The callback runs inside this call and has to close the handle before open handles are
  // checked; otherwise the removal would be refused as above.
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  EXPECT_EQ(Closer.Handle, nullptr);
  EXPECT_THAT(PnpSequence(Devnode), ElementsAre("QUERY_REMOVE", "REMOVE"));
  // Unlike after a surprise removal, REMOVE has already been sent although a file is open. Only
  // the unload waits for it.
  EXPECT_TRUE(DriverLoaded()) << "the watcher's file still holds the removed device";

  // The registration, the file and the process are all let go before the wait, which could
  // otherwise run out.
  EXPECT_EQ(IoUnregisterPlugPlayNotification(Closer.Entry), STATUS_SUCCESS);
  ObDereferenceObject(Closer.File);
  KvIoTerminateProcess(Process);
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  EXPECT_FALSE(DriverLoaded());
  EXPECT_EQ(DriverLines().back(), "unload");
}

TEST_F(PnpTest, TwoDevicesShareOneImageUntilTheLastIsRemoved)
{
  PKV_DEVNODE First = Plug(u"0000");
  PKV_DEVNODE Second = Plug(u"0001");
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(KvPnpDriverKey(First), KvPnpDriverKey(Second));
  EXPECT_EQ(EnabledInterfaces().size(), 2u);
  EXPECT_EQ(KvPnpQueryRemoveDevice(First), STATUS_SUCCESS);
  EXPECT_TRUE(KvPnpWaitForRemoval(First, 2000));
  EXPECT_TRUE(DriverLoaded());
  // The second device leaves by surprise, so the image is seen to go with the last device
  // whichever way each was removed.
  EXPECT_EQ(KvPnpSurpriseRemoveDevice(Second), STATUS_SUCCESS);
  EXPECT_TRUE(KvPnpWaitForRemoval(Second, 2000));
  EXPECT_FALSE(DriverLoaded());
}

TEST_F(PnpTest, InstancePathIsTakenOnlyOnce)
{
  ASSERT_NE(Plug(u"0000"), nullptr);
  NTSTATUS Status = STATUS_SUCCESS;
  // A taken path yields no devnode at all, unlike a failed start or a missing image, where Plug
  // still returns one.
  EXPECT_EQ(Plug(u"0000", {}, NULL, &Status), nullptr);
  EXPECT_EQ(Status, STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(PnpTest, UninstalledRootDeviceIsGoneFromTheRegistry)
{
  PKV_DEVNODE Vetoing = Plug(u"0000", {{KVPNP_VETO_QUERY_REMOVE, 1}});
  ASSERT_NE(Vetoing, nullptr);
  std::u16string EnumKey = PnpMachineRoot + u"\\Enum\\ROOT\\kvtest\\0000";
  // Uninstalling goes through an orderly removal first, so the driver can refuse it, and the
  // registry keys are deleted only once that succeeds.
  EXPECT_EQ(KvPnpUninstallDevice(Vetoing), STATUS_DEVICE_BUSY);
  HANDLE Key = PnpRegOpen(EnumKey, false);
  EXPECT_NE(Key, nullptr) << "a vetoed removal keeps the device installed";
  PnpRegClose(Key);

  SetParameter(Vetoing, KVPNP_VETO_QUERY_REMOVE, 0);
  // Built before the uninstall, while the device still has its driver key.
  std::u16string DriverKey = PnpMachineRoot + u"\\Control\\Class\\" + KvPnpDriverKey(Vetoing);
  EXPECT_EQ(KvPnpUninstallDevice(Vetoing), STATUS_SUCCESS);
  EXPECT_EQ(KvPnpDevnodeState(Vetoing), KV_DEVNODE_STATE::Deleted);
  EXPECT_EQ(PnpRegOpen(EnumKey, false), nullptr);
  EXPECT_EQ(PnpRegOpen(DriverKey, false), nullptr);
  // Enumerates the root again to show that nothing left in the registry brings the device back.
  KvPnpEnumerateRoot();
  EXPECT_TRUE(KvPnpDevnodes().empty());
}
