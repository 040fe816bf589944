// Device interface and target device notifications: include-existing before the registration returns, arrival
// and removal in order, unregistration and re-registration from inside callbacks and from a work item, and the
// target events of orderly removal, vetoes and surprise removal.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DeliveryHold.h"
#include "PnpFixture.h"
#include "PnpTestDriver.h"
#include "io_manager.h"
#include "ldr_loader.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Does nothing but succeed; the tests need a driver object to register with, not a working driver.
NTSTATUS NTAPI WatcherEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(DriverObject);
  UNREFERENCED_PARAMETER(RegistryPath);
  return STATUS_SUCCESS;
}

// The driver object the test's own registrations are made for.
PDRIVER_OBJECT WatcherDriver()
{
  // Made at the first call and shared by the later ones. A test that raises the IRQL must
  // therefore call this beforehand, so that the creation does not happen at the raised level.
  static PDRIVER_OBJECT Driver = [] {
    PDRIVER_OBJECT Created = NULL;
    KvCreateDriver(u"KvPnpWatcher", WatcherEntry, &Created);
    return Created;
  }();
  return Driver;
}

// What one interface registration has heard. Its address is the callback's context, so it must
// stay in place until it is unregistered. Events and Threads grow together, one entry for each
// callback.
struct INTERFACE_WATCH {
  PVOID Handle = NULL;
  std::vector<std::string> Events; // "arrival 0000", "removal 0001": the instance of the interface
  std::vector<std::thread::id> Threads;
  std::function<void(INTERFACE_WATCH&)> OnEvent;
};

std::string InstanceOf(PUNICODE_STRING Name)
{
  std::string Text = Narrow(std::u16string(Name->Buffer, Name->Length / sizeof(WCHAR)));
  size_t End = Text.find("#{");
  return Text.substr(End - 4, 4);
}

// Records the event before it calls OnEvent, so the hook can look at Events.back(). The record is
// not touched after the hook, which may unregister it or start another watch. Whatever is not an
// arrival is written down as a removal.
NTSTATUS NTAPI OnInterface(PVOID Notification, PVOID Context)
{
  auto* Change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(Notification);
  auto* Watch = static_cast<INTERFACE_WATCH*>(Context);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(IsEqualGUID(Change->InterfaceClassGuid, GUID_DEVINTERFACE_KVPNPTEST));
  bool Arrival = IsEqualGUID(Change->Event, GUID_DEVICE_INTERFACE_ARRIVAL);
  Watch->Events.push_back((Arrival ? "arrival " : "removal ") + InstanceOf(Change->SymbolicLinkName));
  Watch->Threads.push_back(std::this_thread::get_id());
  if (Watch->OnEvent) {
    Watch->OnEvent(*Watch);
  }
  return STATUS_SUCCESS;
}

// With IncludeExisting the callback runs for the present interfaces inside this very call, on the
// caller's thread. A successful registration leaves its handle in Watch.Handle for Unwatch.
NTSTATUS Watch(INTERFACE_WATCH& Watch, bool IncludeExisting)
{
  return IoRegisterPlugPlayNotification(
      EventCategoryDeviceInterfaceChange, IncludeExisting ? PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES : 0,
      const_cast<GUID*>(&GUID_DEVINTERFACE_KVPNPTEST), WatcherDriver(), OnInterface, &Watch, &Watch.Handle);
}

// Clears the handle, so a second call does nothing. Tests depend on this when a callback may
// already have unregistered the watch.
void Unwatch(INTERFACE_WATCH& Watch)
{
  if (Watch.Handle != NULL) {
    EXPECT_EQ(IoUnregisterPlugPlayNotification(Watch.Handle), STATUS_SUCCESS);
    Watch.Handle = NULL;
  }
}

} // namespace

TEST_F(PnpTest, IncludeExistingReportsPresentInterfacesBeforeTheRegistrationReturns)
{
  ASSERT_NE(Plug(u"0000"), nullptr);
  INTERFACE_WATCH Existing;
  INTERFACE_WATCH ChangesOnly;
  ASSERT_EQ(Watch(Existing, true), STATUS_SUCCESS);
  EXPECT_THAT(Existing.Events, ElementsAre("arrival 0000"));
  // The present interface is reported by the registering thread itself, which is why the event can
  // be checked without any waiting.
  EXPECT_EQ(Existing.Threads.at(0), std::this_thread::get_id());
  ASSERT_EQ(Watch(ChangesOnly, false), STATUS_SUCCESS);
  EXPECT_THAT(ChangesOnly.Events, IsEmpty());

  PKV_DEVNODE Second = Plug(u"0001");
  // Removing 0000 gives one removal. Rebalancing 0001 stops and restarts it, which watchers see as
  // a removal followed by an arrival.
  EXPECT_EQ(KvPnpQueryRemoveDevice(KvPnpFindDevnode(u"ROOT\\kvtest\\0000")), STATUS_SUCCESS);
  EXPECT_EQ(KvPnpRebalanceDevice(Second), STATUS_SUCCESS);
  std::vector<std::string> Changes = {"arrival 0001", "removal 0000", "removal 0001", "arrival 0001"};
  EXPECT_THAT(ChangesOnly.Events, ElementsAreArray(Changes));
  // The watch that included existing interfaces heard the same four changes after its initial
  // arrival, so it holds five events.
  Changes.insert(Changes.begin(), "arrival 0000");
  EXPECT_THAT(Existing.Events, ElementsAreArray(Changes));

  Unwatch(Existing);
  Unwatch(ChangesOnly);
  // This removal comes after both watches ended, so the count must still be five.
  EXPECT_EQ(KvPnpSurpriseRemoveDevice(Second), STATUS_SUCCESS);
  EXPECT_EQ(Existing.Events.size(), 5u);
}

// The arrival is told once the publisher's START is over, so a watcher that opens the interface from its callback
// reaches a started stack; an open while START runs is refused.
TEST_F(PnpTest, ArrivalComesAfterTheStartAndTheWatchersOpenReachesAStartedStack)
{
  INTERFACE_WATCH Opener;
  std::vector<KV_DEVNODE_STATE> StatesSeen;
  std::vector<NTSTATUS> Opens;
  // Runs inside the arrival callback, so the state and the result of the open are those at the
  // moment of delivery.
  Opener.OnEvent = [&](INTERFACE_WATCH&) {
    PKV_DEVNODE Devnode = KvPnpFindDevnode(u"ROOT\\kvtest\\0000");
    // A devnode that cannot be found is noted as Deleted, which fails the comparison below without
    // passing a null pointer on.
    StatesSeen.push_back(Devnode != NULL ? KvPnpDevnodeState(Devnode) : KV_DEVNODE_STATE::Deleted);
    std::u16string Link = u"\\??\\KvPnpTest1";
    UNICODE_STRING Name = Ustr(Link);
    PFILE_OBJECT File = NULL;
    PDEVICE_OBJECT Device = NULL;
    Opens.push_back(IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, &File, &Device));
    if (NT_SUCCESS(Opens.back())) {
      // A successful open hands over a file reference, which has to be given back or the device
      // would stay open.
      ObDereferenceObject(File);
    }
  };
  ASSERT_EQ(Watch(Opener, false), STATUS_SUCCESS);
  // The parameter has the driver try an open of its own during START. Its refusal is read further
  // down from the driver's debug line, while the watcher's later open succeeds.
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_OPEN_IN_START, 1}});
  ASSERT_NE(Devnode, nullptr);
  EXPECT_THAT(Opener.Events, ElementsAre("arrival 0000"));
  EXPECT_THAT(StatesSeen, ElementsAre(KV_DEVNODE_STATE::Started));
  EXPECT_THAT(Opens, ElementsAre(STATUS_SUCCESS));
  EXPECT_THAT(DriverLines(), ::testing::Contains("open in START -> C000000E"));
  Unwatch(Opener);
}

// A plain unregister lets a delivery that already took the entry call it once more; the Ex form does not.
TEST_F(PnpTest, OnlyTheExUnregisterStopsADeliveryUnderWay)
{
  // The device of the first round stays plugged, so the second round uses another instance to get
  // a new arrival.
  for (bool Ex : {false, true}) {
    SCOPED_TRACE(Ex ? "Ex" : "plain");
    DELIVERY_HOLD Hold;
    // The hold is registered ahead of Late: the delivery is to be stopped in the hold's callback,
    // with the call of Late still to come.
    ASSERT_EQ(Hold.Register(GUID_DEVINTERFACE_KVPNPTEST, WatcherDriver()), STATUS_SUCCESS);
    INTERFACE_WATCH Late;
    ASSERT_EQ(Watch(Late, false), STATUS_SUCCESS);
    // Plug does not return while the delivery is held, so it runs on a thread of its own and
    // leaves this one free to unregister Late.
    std::thread Plugger([&] { EXPECT_NE(Plug(Ex ? u"0001" : u"0000"), nullptr); });
    EXPECT_TRUE(Hold.WaitEntered());
    EXPECT_EQ(Ex ? IoUnregisterPlugPlayNotificationEx(Late.Handle) : IoUnregisterPlugPlayNotification(Late.Handle),
              STATUS_SUCCESS);
    Late.Handle = NULL;
    Hold.Release();
    // The join ends the delivery and makes the other thread's writes visible; Late.Events may be
    // read only after it.
    Plugger.join();
    // The plain form leaves the one call that was already on its way, the Ex form leaves none.
    EXPECT_EQ(Late.Events.size(), Ex ? 0u : 1u);
    EXPECT_EQ(Hold.Unregister(), STATUS_SUCCESS);
  }
}

TEST_F(PnpTest, CallbacksMayUnregisterThemselvesAndRegisterAnew)
{
  INTERFACE_WATCH Once;
  // Ends its own registration in its first callback, so the second arrival and both removals must
  // pass it by.
  Once.OnEvent = [](INTERFACE_WATCH& Self) { Unwatch(Self); };
  INTERFACE_WATCH Renewed;
  INTERFACE_WATCH Rewatching;
  // As a layer-1 interface does on removal: drop the watch and watch the class again, inside the callback.
  Rewatching.OnEvent = [&](INTERFACE_WATCH& Self) {
    // The test of Renewed.Handle lets the exchange happen once, at the first removal.
    if (Self.Events.back().rfind("removal", 0) == 0 && Renewed.Handle == NULL) {
      Unwatch(Self);
      // Existing interfaces are included, so Renewed hears at once of 0001, which is still there.
      // 0000 is on its way out and must not be reported.
      EXPECT_EQ(Watch(Renewed, true), STATUS_SUCCESS);
    }
  };
  ASSERT_EQ(Watch(Once, false), STATUS_SUCCESS);
  ASSERT_EQ(Watch(Rewatching, false), STATUS_SUCCESS);

  PKV_DEVNODE First = Plug(u"0000");
  PKV_DEVNODE Second = Plug(u"0001");
  EXPECT_EQ(KvPnpQueryRemoveDevice(First), STATUS_SUCCESS);
  EXPECT_EQ(KvPnpQueryRemoveDevice(Second), STATUS_SUCCESS);

  EXPECT_THAT(Once.Events, ElementsAre("arrival 0000"));
  // Rewatching hears both arrivals and the removal of 0000, in which it hands over to Renewed. The
  // removal of 0001 therefore reaches Renewed alone.
  EXPECT_THAT(Rewatching.Events, ElementsAre("arrival 0000", "arrival 0001", "removal 0000"));
  EXPECT_THAT(Renewed.Events, ElementsAre("arrival 0001", "removal 0001"));
  Unwatch(Renewed);
}

TEST_F(PnpTest, UnregisteringFromAWorkItemEndsTheCallbacks)
{
  // Lives on the test's stack together with the watch it points to, so the test must wait for Done
  // before it may leave.
  struct UNWATCH_WORK {
    WORK_QUEUE_ITEM Item;
    INTERFACE_WATCH* Watch;
    KEVENT Done;
  } Work;
  INTERFACE_WATCH Watcher;
  Work.Watch = &Watcher;
  KeInitializeEvent(&Work.Done, NotificationEvent, FALSE);
  ExInitializeWorkItem(
      &Work.Item,
      [](PVOID Context) {
        auto* Self = static_cast<UNWATCH_WORK*>(Context);
        // The unregistration is complete before Done is set, so whoever waited for the event can
        // count on the watch being over.
        Unwatch(*Self->Watch);
        KeSetEvent(&Self->Done, IO_NO_INCREMENT, FALSE);
      },
      &Work);
  // The item is queued from the first arrival. The watch ends before the second device is plugged,
  // so the item is not queued again.
  Watcher.OnEvent = [&](INTERFACE_WATCH&) { ExQueueWorkItem(&Work.Item, DelayedWorkQueue); };
  ASSERT_EQ(Watch(Watcher, false), STATUS_SUCCESS);
  ASSERT_NE(Plug(u"0000"), nullptr);
  // Without this wait the second arrival could overtake the worker and still be delivered.
  KeWaitForSingleObject(&Work.Done, Executive, KernelMode, FALSE, NULL);
  ASSERT_NE(Plug(u"0001"), nullptr);
  EXPECT_THAT(Watcher.Events, ElementsAre("arrival 0000"));
}

namespace {

// A driver whose interface callback is held inside while the driver is unloaded; its DriverUnload unregisters the
// callback, as a careful driver does.
struct HELD_WATCH {
  PDRIVER_OBJECT Driver = NULL;
  PVOID Handle = NULL;
  // Keeps the callback inside until the test sets it.
  KEVENT Release;
  // The two flags pass between the test and the threads that plug and unload, hence atomic.
  std::atomic<bool> Running{false};
  std::atomic<bool> Unloaded{false};
  // Read from the driver object after the hold, which shows that the object was still there while
  // its callback ran.
  std::string NameSeenOnReturn;
};

// DriverUnload receives the driver object and no context, so it finds the registration through
// this pointer. The test sets it before the driver is created.
HELD_WATCH* HeldWatch;

NTSTATUS NTAPI OnInterfaceHeld(PVOID Notification, PVOID Context)
{
  UNREFERENCED_PARAMETER(Notification);
  auto* Watch = static_cast<HELD_WATCH*>(Context);
  // Raised before the wait, so the test knows that the callback has been entered and not merely
  // that the device is being plugged.
  Watch->Running = true;
  KeWaitForSingleObject(&Watch->Release, Executive, KernelMode, FALSE, NULL);
  Watch->NameSeenOnReturn =
      Narrow(std::u16string(Watch->Driver->DriverName.Buffer, Watch->Driver->DriverName.Length / sizeof(WCHAR)));
  return STATUS_SUCCESS;
}

VOID NTAPI HeldWatchUnload(PDRIVER_OBJECT DriverObject)
{
  UNREFERENCED_PARAMETER(DriverObject);
  // Runs while the callback is still held; the unregistration has to succeed all the same.
  EXPECT_EQ(IoUnregisterPlugPlayNotification(HeldWatch->Handle), STATUS_SUCCESS);
}

NTSTATUS NTAPI HeldWatchEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
  UNREFERENCED_PARAMETER(RegistryPath);
  DriverObject->DriverUnload = HeldWatchUnload;
  return STATUS_SUCCESS;
}

} // namespace

TEST_F(PnpTest, UnloadWaitsForTheDriversRunningCallback)
{
  HELD_WATCH Watch;
  HeldWatch = &Watch;
  KeInitializeEvent(&Watch.Release, NotificationEvent, FALSE);
  ASSERT_EQ(KvCreateDriver(u"KvPnpHeldWatch", HeldWatchEntry, &Watch.Driver), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                           const_cast<GUID*>(&GUID_DEVINTERFACE_KVPNPTEST), Watch.Driver,
                                           OnInterfaceHeld, &Watch, &Watch.Handle),
            STATUS_SUCCESS);
  // The arrival callback blocks inside Plug, so the test needs another thread for it.
  std::thread Plugger([&] { EXPECT_NE(Plug(u"0000"), nullptr); });
  while (!Watch.Running) {
    std::this_thread::yield();
  }
  // Taken while the callback is known to run, so the count covers the callback's reference as well
  // as the one the unload will drop.
  LONG_PTR HeldCount = KvObPointerCount(Watch.Driver);
  std::thread Unloader([&] {
    EXPECT_EQ(KvUnloadDriver(Watch.Driver), STATUS_SUCCESS);
    Watch.Unloaded = true;
  });
  // The unload lets go of its own reference last; what is left then belongs to the running callback.
  while (!Watch.Unloaded && KvObPointerCount(Watch.Driver) >= HeldCount) {
    std::this_thread::yield();
  }
  // The callback is still held here, as Release is not yet set, so a finished unload can only mean
  // that it did not wait.
  EXPECT_FALSE(Watch.Unloaded) << "unload finished while a callback of the driver ran";
  // Until the callback returns the driver must also keep its name and be found by it.
  EXPECT_EQ(KvFindDriver(u"KvPnpHeldWatch"), Watch.Driver);
  KeSetEvent(&Watch.Release, IO_NO_INCREMENT, FALSE);
  // Both threads use Watch, which lives on this stack, so both have to end before the test does.
  Unloader.join();
  Plugger.join();
  // The name was read after the release, with the unload already under way.
  EXPECT_EQ(Watch.NameSeenOnReturn, "\\Driver\\KvPnpHeldWatch");
  EXPECT_EQ(KvFindDriver(u"KvPnpHeldWatch"), nullptr);
}

namespace {

struct TARGET_WATCH {
  // The reference this watch owns; NULL once it has been let go.
  PFILE_OBJECT File = NULL;
  // The same pointer, kept for comparison without a reference of its own. Events can still be
  // checked against it after File is cleared.
  PFILE_OBJECT Registered = NULL;
  PVOID Handle = NULL;
  // Returned from the query-remove event; a failure status vetoes the removal.
  NTSTATUS QueryAnswer = STATUS_SUCCESS;
  // Lets go of the file as soon as the query is agreed to. Otherwise it stays open until the
  // removal is complete or the test ends the watch.
  bool CloseOnQuery = false;
  std::vector<std::string> Events;
  std::vector<std::string> PdoAtQuery; // what the PDO had seen when the query-remove event came
  PnpTest* Bench = NULL;
  PKV_DEVNODE Devnode = NULL;
};

std::vector<std::string> PdoSequence(PKV_DEVNODE Devnode);

// Drops the reference once and clears the pointer, so the callback and EndWatch can both call it.
void CloseFile(TARGET_WATCH& Watch)
{
  if (Watch.File != NULL) {
    ObDereferenceObject(Watch.File);
    Watch.File = NULL;
  }
}

// Answers the query with the status the test chose and notes the other events. The recorded PDO
// sequence is taken inside the query event, to show later whether the event or the IRP came first.
NTSTATUS NTAPI OnTarget(PVOID Notification, PVOID Context)
{
  auto* Event = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(Notification);
  auto* Watch = static_cast<TARGET_WATCH*>(Context);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(Event->FileObject, Watch->Registered);
  if (IsEqualGUID(Event->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
    Watch->Events.push_back("query-remove");
    Watch->PdoAtQuery = PdoSequence(Watch->Devnode);
    // A watcher that refuses the removal goes on using the device, so it keeps its file even when
    // CloseOnQuery is set.
    if (Watch->CloseOnQuery && NT_SUCCESS(Watch->QueryAnswer)) {
      CloseFile(*Watch);
    }
    return Watch->QueryAnswer;
  }
  if (IsEqualGUID(Event->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
    Watch->Events.push_back("remove-cancelled");
  } else if (IsEqualGUID(Event->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
    Watch->Events.push_back("remove-complete");
    // As the framework's watcher does: stop inside the callback, then let the file go.
    EXPECT_EQ(IoUnregisterPlugPlayNotification(Watch->Handle), STATUS_SUCCESS);
    // Keeps EndWatch from unregistering the same handle again after the test.
    Watch->Handle = NULL;
    CloseFile(*Watch);
  }
  return STATUS_SUCCESS;
}

// Lists bare minor numbers and checks nothing about them, unlike PnpSequence, so it can be used
// from inside the callback.
std::vector<std::string> PdoSequence(PKV_DEVNODE Devnode)
{
  std::vector<std::string> Minors;
  for (const KV_PDO_IRP& Irp : KvPnpPdoIrps(Devnode)) {
    if (Irp.MajorFunction == IRP_MJ_PNP) {
      Minors.push_back(std::to_string(Irp.MinorFunction));
    }
  }
  return Minors;
}

// Opens the interface of instance 0000 and watches the device behind the file. The file reference
// is kept, so the watch counts as a user of the device. A failed ASSERT returns from this function
// only, not from the test.
void WatchTarget(TARGET_WATCH& Watch, PKV_DEVNODE Devnode)
{
  Watch.Devnode = Devnode;
  std::u16string Link = u"\\??\\ROOT#kvtest#0000#{4b565039-1d2c-4e5a-8b31-6e029f44a107}";
  UNICODE_STRING Name = Ustr(Link);
  PDEVICE_OBJECT Device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&Name, FILE_ALL_ACCESS, &Watch.File, &Device), STATUS_SUCCESS);
  Watch.Registered = Watch.File;
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, Watch.File, WatcherDriver(), OnTarget,
                                           &Watch, &Watch.Handle),
            STATUS_SUCCESS);
}

// Unregisters first and closes the file afterwards, the order the callback uses too. Either half
// is skipped if the callback has already done it.
void EndWatch(TARGET_WATCH& Watch)
{
  if (Watch.Handle != NULL) {
    EXPECT_EQ(IoUnregisterPlugPlayNotification(Watch.Handle), STATUS_SUCCESS);
    Watch.Handle = NULL;
  }
  CloseFile(Watch);
}

} // namespace

// One removal with two watchers. SecondWatcherAnswer is what the second returns to the query,
// while the first agrees; Status is what the removal call itself must return.
struct TARGET_CASE {
  const char* Name;
  bool DriverVetoes;
  NTSTATUS SecondWatcherAnswer;
  bool Surprise;
  NTSTATUS Status;
  std::vector<std::string> FirstEvents;
  std::vector<std::string> SecondEvents;
  std::vector<std::string> PdoIrps; // once the files are closed
};

// Names the case in test listings instead of its bytes.
inline void PrintTo(const TARGET_CASE& Case, std::ostream* Stream)
{
  *Stream << Case.Name;
}

class PnpTargetTest : public PnpTest, public ::testing::WithParamInterface<TARGET_CASE> {};

TEST_P(PnpTargetTest, WatchersOfTheDeviceHearOfItsRemoval)
{
  const TARGET_CASE& Case = GetParam();
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_VETO_QUERY_REMOVE, Case.DriverVetoes ? 1u : 0u}});
  ASSERT_NE(Devnode, nullptr);
  TARGET_WATCH First;
  TARGET_WATCH Second;
  Second.QueryAnswer = Case.SecondWatcherAnswer;
  // Unless the driver vetoes, First closes its file at the query, while Second holds its own until
  // remove-complete. The orderly case thus covers both habits at once.
  First.CloseOnQuery = !Case.DriverVetoes;
  WatchTarget(First, Devnode);
  WatchTarget(Second, Devnode);
  // Cleared after the watches are set up, since registering for target events sends the PDO an IRP
  // too. What remains is the removal alone.
  KvPnpClearPdoIrps(Devnode);

  NTSTATUS Status = Case.Surprise ? KvPnpSurpriseRemoveDevice(Devnode) : KvPnpQueryRemoveDevice(Devnode);
  EXPECT_EQ(Status, Case.Status);
  EXPECT_THAT(First.Events, ElementsAreArray(Case.FirstEvents));
  EXPECT_THAT(Second.Events, ElementsAreArray(Case.SecondEvents));
  // A surprise removal is not asked about beforehand, so there is nothing to compare in that case.
  if (!First.Events.empty() && First.Events[0] == "query-remove") {
    EXPECT_THAT(First.PdoAtQuery, IsEmpty()) << "the query-remove event comes before the IRP";
  }
  // The expected IRPs are those seen once the files are closed. After a veto the watches still
  // hold theirs, so they are let go here.
  EndWatch(First);
  EndWatch(Second);
  // A vetoed removal leaves the device started and there is no removal to wait for. In the other
  // cases the REMOVE must have arrived before the sequence is read.
  if (KvPnpDevnodeState(Devnode) != KV_DEVNODE_STATE::Started) {
    EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  }
  EXPECT_THAT(PnpSequence(Devnode), ElementsAreArray(Case.PdoIrps));
}

// In VetoedByTheDriver the PDO sees only the cancel, because the driver fails the query before it
// gets down there. In VetoedByAWatcher the driver is set to veto too, yet the watcher's own status
// is returned and no IRP is seen: the watchers are asked first, and one refusal ends the matter.
INSTANTIATE_TEST_SUITE_P(
    Removals, PnpTargetTest,
    ::testing::Values(TARGET_CASE{"Orderly",
                                  false,
                                  STATUS_SUCCESS,
                                  false,
                                  STATUS_SUCCESS,
                                  {"query-remove", "remove-complete"},
                                  {"query-remove", "remove-complete"},
                                  {"QUERY_REMOVE", "REMOVE"}},
                      TARGET_CASE{"VetoedByTheDriver",
                                  true,
                                  STATUS_SUCCESS,
                                  false,
                                  STATUS_DEVICE_BUSY,
                                  {"query-remove", "remove-cancelled"},
                                  {"query-remove", "remove-cancelled"},
                                  {"CANCEL_REMOVE"}},
                      // The watcher that refuses is not told of the cancel; the ones told before it are.
                      TARGET_CASE{"VetoedByAWatcher",
                                  true,
                                  STATUS_UNSUCCESSFUL,
                                  false,
                                  STATUS_UNSUCCESSFUL,
                                  {"query-remove", "remove-cancelled"},
                                  {"query-remove"},
                                  {}},
                      TARGET_CASE{"Surprise",
                                  false,
                                  STATUS_SUCCESS,
                                  true,
                                  STATUS_SUCCESS,
                                  {"remove-complete"},
                                  {"remove-complete"},
                                  {"SURPRISE_REMOVAL", "REMOVE"}}),
    [](const ::testing::TestParamInfo<TARGET_CASE>& Info) { return std::string(Info.param.Name); });

TEST_F(PnpTest, NotificationLeftAtUnloadStopsThePcAndIsTakenAway)
{
  PKV_DEVNODE Devnode = Plug(u"0000", {{KVPNP_LEAK_NOTIFICATION, 1}});
  ASSERT_NE(Devnode, nullptr);
  EXPECT_EQ(KvPnpQueryRemoveDevice(Devnode), STATUS_SUCCESS);
  // The registration is found left over when the driver unloads after its last device, so the
  // removal has to be finished before the stops are taken.
  EXPECT_TRUE(KvPnpWaitForRemoval(Devnode, 2000));
  std::vector<KI_STOP> Stops = TakeStops();
  ASSERT_EQ(Stops.size(), 1u);
  EXPECT_THAT(Stops[0].Rule, ::testing::HasSubstr("PnP notification left registered at unload"));
  EXPECT_THAT(Stops[0].Module, ::testing::HasSubstr("kvpnpdrv"));
  // Its callback went with the image; a later arrival of the class must not reach it.
  ASSERT_NE(Plug(u"0001"), nullptr);
}

TEST_F(PnpTest, HandleLeftOpenStopsThePcWhenTheLastDeviceGoes)
{
  ASSERT_NE(Plug(u"0000", {{KVPNP_LEAK_KEY, 1}}), nullptr);
  // Removing the last device also unloads the driver, and that is when its open handles are looked
  // at.
  KvPnpRemoveAll();
  std::vector<KI_STOP> Stops = TakeStops();
  ASSERT_EQ(Stops.size(), 1u);
  EXPECT_EQ(Stops[0].Rule, "handle left open at unload: Key");
  EXPECT_THAT(Stops[0].Module, ::testing::HasSubstr("kvpnpdrv"));
  // The stop reports the handle but leaves it open. The test finds it through the module named in
  // the stop and closes it, so that nothing is left over.
  std::vector<KI_OPEN_HANDLE> Left = KiQueryOpenHandles(Stops[0].Module.c_str());
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(ZwClose(Left[0].Handle), STATUS_SUCCESS);
}

TEST_F(PnpTest, InterfaceStatesAndReferenceStrings)
{
  PKV_DEVNODE Devnode = Plug(u"0000");
  ASSERT_NE(Devnode, nullptr);
  PDEVICE_OBJECT Pdo = KvPnpPhysicalDevice(Devnode);
  // Differs in its last digit from the class in the links used elsewhere in these tests, so the
  // two interfaces made here do not mix with that one.
  constexpr GUID OtherClass = {0x4B565039, 0x1D2C, 0x4E5A, {0x8B, 0x31, 0x6E, 0x02, 0x9F, 0x44, 0xA1, 0x08}};
  std::u16string Reference = u"debug";
  UNICODE_STRING ReferenceString = Ustr(Reference);
  UNICODE_STRING Plain = {};
  UNICODE_STRING WithReference = {};
  // Registering only creates the names; neither interface can be opened until its state is set to
  // TRUE. The call allocates both strings, which are freed at the end of the test.
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo, &OtherClass, NULL, &Plain), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterDeviceInterface(Pdo, &OtherClass, &ReferenceString, &WithReference), STATUS_SUCCESS);
  // The reference string follows the class GUID after a backslash. Length is in bytes, hence the
  // division by two.
  EXPECT_EQ(Narrow(std::u16string(WithReference.Buffer, WithReference.Length / 2)),
            "\\??\\ROOT#kvtest#0000#{4b565039-1d2c-4e5a-8b31-6e029f44a108}\\debug");
  // Only the PDO has interfaces.
  UNICODE_STRING Refused = {};
  // The device on top of the stack belongs to the driver and not to the bus, so it is refused.
  EXPECT_EQ(IoRegisterDeviceInterface(IoGetAttachedDevice(Pdo), &OtherClass, NULL, &Refused),
            STATUS_INVALID_DEVICE_REQUEST);

  // The state calls are not idempotent: disabling an interface that is not enabled and enabling
  // one twice each give a status of their own.
  EXPECT_EQ(IoSetDeviceInterfaceState(&WithReference, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoSetDeviceInterfaceState(&Plain, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&WithReference, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&WithReference, TRUE), STATUS_OBJECT_NAME_EXISTS);
  PFILE_OBJECT File = NULL;
  PDEVICE_OBJECT Device = NULL;
  ASSERT_EQ(IoGetDeviceObjectPointer(&WithReference, FILE_ALL_ACCESS, &File, &Device), STATUS_SUCCESS);
  // What follows the interface's own name arrives as the file name, which lets a driver tell which
  // of its interfaces was opened.
  EXPECT_EQ(Narrow(std::u16string(File->FileName.Buffer, File->FileName.Length / 2)), "\\debug");
  ObDereferenceObject(File);
  // The plain interface going does not take its sibling's way in with it.
  EXPECT_EQ(IoSetDeviceInterfaceState(&Plain, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(IoGetDeviceObjectPointer(&WithReference, FILE_ALL_ACCESS, &File, &Device), STATUS_SUCCESS);
  ObDereferenceObject(File);
  EXPECT_EQ(IoSetDeviceInterfaceState(&WithReference, FALSE), STATUS_SUCCESS);
  // With its own state off the link no longer resolves, although the interface is still
  // registered.
  EXPECT_EQ(IoGetDeviceObjectPointer(&WithReference, FILE_ALL_ACCESS, &File, &Device), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&Plain);
  RtlFreeUnicodeString(&WithReference);
}

namespace {

// For registrations that are refused or undone at once, where no event matters.
NTSTATUS NTAPI IgnoreEvent(PVOID Notification, PVOID Context)
{
  UNREFERENCED_PARAMETER(Notification);
  UNREFERENCED_PARAMETER(Context);
  return STATUS_SUCCESS;
}

// Misuse captures nothing and checks the failing call's return value itself. Rule is a part of the
// stop's text and not the whole of it.
struct MISUSE_CASE {
  const char* Name;
  void (*Misuse)();
  const char* Rule;
};

inline void PrintTo(const MISUSE_CASE& Case, std::ostream* Stream)
{
  *Stream << Case.Name;
}

class PnpMisuseTest : public PnpTest, public ::testing::WithParamInterface<MISUSE_CASE> {};

} // namespace

TEST_P(PnpMisuseTest, StopsThePcNamingTheRule)
{
  // One of the misuses names the interface of this device, so it is plugged before any of them
  // runs.
  ASSERT_NE(Plug(u"0000"), nullptr);
  GetParam().Misuse();
  std::vector<KI_STOP> Stops = TakeStops();
  // Exactly one stop: a misuse must not set off further ones. Taking it here also keeps TearDown
  // from reporting it as unexpected.
  ASSERT_EQ(Stops.size(), 1u);
  EXPECT_THAT(Stops[0].Rule, ::testing::HasSubstr(GetParam().Rule));
}

// Each call must do two things: raise the stop and still return an error to its caller, since the
// stop hook lets the test run on.
INSTANTIATE_TEST_SUITE_P(
    Rules, PnpMisuseTest,
    ::testing::Values(
        MISUSE_CASE{"UnregisterTwice",
                    [] {
                      PVOID Entry = NULL;
                      ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                                               const_cast<GUID*>(&GUID_DEVINTERFACE_KVPNPTEST),
                                                               WatcherDriver(), IgnoreEvent, NULL, &Entry),
                                STATUS_SUCCESS);
                      EXPECT_EQ(IoUnregisterPlugPlayNotification(Entry), STATUS_SUCCESS);
                      // The same handle again, now stale: it has to be recognised as no longer
                      // registered.
                      EXPECT_EQ(IoUnregisterPlugPlayNotification(Entry), STATUS_INVALID_PARAMETER);
                    },
                    "not registered"},
        MISUSE_CASE{"InterfaceStateAtDispatchLevel",
                    [] {
                      std::u16string Name = u"\\??\\ROOT#kvtest#0000#{4b565039-1d2c-4e5a-8b31-6e029f44a107}";
                      // The string is built before the IRQL goes up, so that only the call under
                      // test runs at the raised level.
                      UNICODE_STRING NameString = Ustr(Name);
                      KIRQL Old;
                      KeRaiseIrql(DISPATCH_LEVEL, &Old);
                      // EXPECT and not ASSERT, since a return from here would skip KeLowerIrql and
                      // leave the thread at DISPATCH_LEVEL.
                      EXPECT_EQ(IoSetDeviceInterfaceState(&NameString, FALSE), STATUS_INVALID_DEVICE_STATE);
                      KeLowerIrql(Old);
                    },
                    "IoSetDeviceInterfaceState above PASSIVE_LEVEL"},
        MISUSE_CASE{"RegistrationAtDispatchLevel",
                    [] {
                      PVOID Entry = NULL;
                      // Fetched before the IRQL is raised, because the first use creates the
                      // driver object.
                      PDRIVER_OBJECT Driver = WatcherDriver();
                      KIRQL Old;
                      KeRaiseIrql(DISPATCH_LEVEL, &Old);
                      EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                                               const_cast<GUID*>(&GUID_DEVINTERFACE_KVPNPTEST), Driver,
                                                               IgnoreEvent, NULL, &Entry),
                                STATUS_INVALID_DEVICE_STATE);
                      KeLowerIrql(Old);
                      // The refused registration must not hand out an entry.
                      EXPECT_EQ(Entry, nullptr);
                    },
                    "IoRegisterPlugPlayNotification above PASSIVE_LEVEL"}),
    [](const ::testing::TestParamInfo<MISUSE_CASE>& Info) { return std::string(Info.param.Name); });
