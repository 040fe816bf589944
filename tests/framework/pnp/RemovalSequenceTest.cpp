// How a PnP device ends: CLEANUP of one file among held requests, REMOVE_DEVICE waiting for what is in flight,
// deletion at REMOVE or at the last CLOSE, held requests failed by removal, and per-open instances whose CREATE or
// CLOSE went wrong or whose CLOSE completes later. Every test ends with the driver unloaded and the verifier's
// leak checks clean.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "InstanceProbe.h"
#include "KPnpDevice.h"
#include "ProbeTest.h"
#include "io_user.h"

namespace {

constexpr auto Bound = std::chrono::seconds(60);

class RemovalSequenceTest : public ProbeTest {
protected:
  void SetUp() override { startDriver(); }

  void TearDown() override
  {
    ProbeTest::TearDown();
    probeUseInstanceDevices(nullptr);
  }

  void plugDevice(const char16_t* instance)
  {
    m_devnode = plug(instance);
    ASSERT_NE(nullptr, m_devnode);
    ASSERT_EQ(KV_DEVNODE_STATE::Started, KvPnpDevnodeState(m_devnode));
    m_pdo = KvPnpPhysicalDevice(m_devnode);
  }

  static NTSTATUS openProbe(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    return open(u"\\Device\\FwPnpProbe1", file, device);
  }

  // An open of the probe, its file dropped again when it opened.
  static NTSTATUS openAndDropProbe()
  {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = openProbe(&file, &device);
    if (NT_SUCCESS(status)) {
      ObDereferenceObject(file);
    }
    return status;
  }

  // The probe plugged and its device object for a kernel sender, which keeps the device only (its file closed
  // again), so QUERY_REMOVE is not vetoed.
  void plugProbeForASender(const char16_t* instance, PDEVICE_OBJECT* device)
  {
    ASSERT_NO_FATAL_FAILURE(plugDevice(instance));
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, openProbe(&file, device));
    ObDereferenceObject(file);
  }

  static NTSTATUS openInstance(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    return open(u"\\Device\\FwInstance1", file, device);
  }

  static size_t devicesDeleted() { return countTraced("KDevice::~KDevice()"); }

  // The PnP device of an opened device object; it stays reachable after removal detached it from the PDO.
  static KPnpDevice* pnpDeviceOf(PDEVICE_OBJECT device)
  {
    return static_cast<KPnpDevice*>(static_cast<KDevice*>(device->DeviceExtension));
  }

  // A device that serves per-open instances answering as m_behaviour says.
  void plugInstanceDevice(const char16_t* instance)
  {
    probeUseInstanceDevices(&m_behaviour);
    plugDevice(instance);
  }

  InstanceProbeBehaviour m_behaviour;
  PKV_DEVNODE m_devnode = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
};

// A read of the probe that its handler completes at once, unless it is held.
struct Read : ProbeRequest {
  void send(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG length = 8)
  {
    ProbeRequest::send(IRP_MJ_READ, device, file, "", length);
  }
};

// Work on another thread that the test waits for, bounded: a removal or a close that must not hang.
class Background {
public:
  explicit Background(std::function<void()> work)
      : m_thread([this, work = std::move(work)] {
          work();
          m_done.set_value();
        })
  {
    m_ended = m_done.get_future();
  }

  bool ended() { return m_ended.wait_for(Bound) == std::future_status::ready; }

  ~Background()
  {
    if (m_ended.wait_for(Bound) == std::future_status::ready) {
      m_thread.join();
    } else {
      m_thread.detach();
    }
  }

private:
  std::promise<void> m_done;
  std::future<void> m_ended;
  std::thread m_thread;
};

bool waitTraced(const std::string& text)
{
  for (auto until = std::chrono::steady_clock::now() + Bound; std::chrono::steady_clock::now() < until;) {
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(RemovalSequenceTest, CleanupCancelsOnlyTheHeldReadsOfItsFileAndTheOthersGoOnInTheirOrder)
{
  plugDevice(u"0500");
  probeOf(m_pdo)->PnpPolicy().queryStop &= ~QUERY_REFUSE_WHILE_OPEN; // QUERY_STOP with files open
  // Handles of a program: their CLEANUP comes when each is closed.
  PKV_PROCESS process = KvIoCreateProcess(95, FALSE);
  const std::u16string path = u"\\Device\\FwPnpProbe1";
  HANDLE closingHandle = nullptr, stayingHandle = nullptr;
  ASSERT_EQ(STATUS_SUCCESS,
            KvIoUserCreateFile(process, path.data(), (ULONG)path.size(), GENERIC_READ, 0, &closingHandle));
  ASSERT_EQ(STATUS_SUCCESS,
            KvIoUserCreateFile(process, path.data(), (ULONG)path.size(), GENERIC_READ, 0, &stayingHandle));
  PFILE_OBJECT closing = KvIoReferenceFileOfHandle(process, closingHandle);
  PFILE_OBJECT staying = KvIoReferenceFileOfHandle(process, stayingHandle);
  PDEVICE_OBJECT device = IoGetRelatedDeviceObject(closing);
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));

  std::vector<int> ended;
  Read reads[4];
  PFILE_OBJECT files[4] = {closing, staying, closing, staying};
  for (int i = 0; i < 4; i++) {
    reads[i].onDone = [&ended, i] { ended.push_back(i); };
    reads[i].send(device, files[i]);
  }
  EXPECT_EQ(4u, probeHeldCount(m_pdo));

  EXPECT_EQ(STATUS_SUCCESS, KvIoUserClose(process, closingHandle));
  EXPECT_EQ(std::vector<int>({0, 2}), ended);
  for (int i : {0, 2}) {
    EXPECT_EQ(STATUS_CANCELLED, reads[i].status);
    EXPECT_EQ(0u, reads[i].information);
  }
  EXPECT_EQ(2u, probeHeldCount(m_pdo)) << "the other file's reads stay held";

  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_CANCEL_STOP_DEVICE));
  EXPECT_EQ(std::vector<int>({0, 2, 1, 3}), ended) << "replayed in the order they came";
  EXPECT_EQ(STATUS_SUCCESS, reads[1].status);
  EXPECT_EQ(STATUS_SUCCESS, reads[3].status);
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
  ObDereferenceObject(closing);
  ObDereferenceObject(staying);
  KvIoTerminateProcess(process);
}

// The probe's queued reads stay in its driver until the test ends them, each by another road; REMOVE_DEVICE waits
// in WaitStop until the last one is gone, and only then goes down the stack and deletes the device.
TEST_F(RemovalSequenceTest, RemoveWaitsUntilTheLastRequestInFlightHasEndedThenDeletesTheDevice)
{
  PDEVICE_OBJECT device = nullptr;
  ASSERT_NO_FATAL_FAILURE(plugProbeForASender(u"0501", &device));
  Read reads[3];
  for (Read& read : reads) {
    read.send(device, nullptr, QueuedReadLength);
  }
  ASSERT_EQ(4u, probeRequestCount(m_pdo));

  NTSTATUS removal = STATUS_PENDING;
  Background remover([this, &removal] { removal = KvPnpQueryRemoveDevice(m_devnode); });
  ASSERT_TRUE(waitTraced("WaitStop() ..., 4 request outstanding"));

  EXPECT_TRUE(IoCancelIrp(reads[2].irp));
  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 3));
  EXPECT_EQ(2u, probeRequestCount(m_pdo));
  EXPECT_EQ(0u, devicesDeleted()) << "one read is still in the driver";
  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 4));

  ASSERT_TRUE(remover.ended()) << "REMOVE_DEVICE hangs";
  EXPECT_EQ(STATUS_SUCCESS, removal);
  EXPECT_EQ(KV_DEVNODE_STATE::Deleted, KvPnpDevnodeState(m_devnode));
  EXPECT_EQ(1u, devicesDeleted());
  EXPECT_EQ(STATUS_CANCELLED, reads[2].status);
  EXPECT_EQ(3u, reads[0].information);
  EXPECT_EQ(4u, reads[1].information);
}

// A CREATE that comes while REMOVE_DEVICE waits for a read in flight holds its count while it waits for the device:
// it fails at once, so the removal, which waits for every count, ends once the read has.
TEST_F(RemovalSequenceTest, ACreateDuringTheRemovalsWaitFailsAtOnceAndTheRemovalEnds)
{
  PDEVICE_OBJECT device = nullptr;
  ASSERT_NO_FATAL_FAILURE(plugProbeForASender(u"0502", &device));
  Read read;
  read.send(device, nullptr, QueuedReadLength);

  NTSTATUS removal = STATUS_PENDING;
  Background remover([this, &removal] { removal = KvPnpQueryRemoveDevice(m_devnode); });
  ASSERT_TRUE(waitTraced("WaitStop() ..., 2 request outstanding"));
  NTSTATUS created = STATUS_PENDING;
  {
    Background creator([&created] { created = openAndDropProbe(); });
    ASSERT_TRUE(creator.ended()) << "the CREATE waits for the removal";
  }
  EXPECT_EQ(STATUS_DELETE_PENDING, created);
  EXPECT_FALSE(read.done);
  EXPECT_EQ(0u, devicesDeleted());

  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 3));
  ASSERT_TRUE(remover.ended()) << "REMOVE_DEVICE waits for the failed CREATE";
  EXPECT_EQ(STATUS_SUCCESS, removal);
  EXPECT_EQ(3u, read.information);
  EXPECT_EQ(1u, devicesDeleted());
}

struct DispatchUnderWayCase {
  const char* name;
  bool fileOpen; // open at REMOVE_DEVICE: the device goes at its last CLOSE, else at REMOVE_DEVICE
};

class DispatchUnderWayTest : public RemovalSequenceTest, public ::testing::WithParamInterface<DispatchUnderWayCase> {};

// Opens the probe driver's CREATE gate however the test ends, so that no thread stays held.
struct CreateGateOpener {
  PKEVENT gate;
  ~CreateGateOpener()
  {
    KeSetEvent(gate, IO_NO_INCREMENT, FALSE);
    probeGateCreateDispatch(nullptr);
  }
};

// A CREATE that has the device in hand but has not reached it yet when the device is to be deleted: the deletion
// waits until that dispatch has returned, and the CREATE fails as on a removed device.
TEST_P(DispatchUnderWayTest, TheDeletionWaitsUntilADispatchInTheDeviceReturns)
{
  const bool fileOpen = GetParam().fileOpen;
  plugDevice(u"0503");
  probeOf(m_pdo)->PnpPolicy().queryRemove = 0; // the probe's default refuses QUERY_REMOVE while a file is open
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  if (fileOpen) {
    ASSERT_EQ(STATUS_SUCCESS, openProbe(&file, &device));
  }
  static KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  probeGateCreateDispatch(&gate);
  NTSTATUS created = STATUS_PENDING;
  NTSTATUS removal = STATUS_PENDING;
  {
    Background creator([&created] { created = openAndDropProbe(); });
    CreateGateOpener opener{&gate};
    ASSERT_TRUE(waitTraced("probe driver holds a CREATE"));
    Background deleter([this, fileOpen, file, &removal] {
      removal = KvPnpQueryRemoveDevice(m_devnode);
      if (fileOpen) {
        ObDereferenceObject(file);
      }
    });
    ASSERT_TRUE(waitTraced("waits until 1 dispatches have returned"));
    EXPECT_EQ(0u, devicesDeleted()) << "deleted under the CREATE's dispatch";
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(creator.ended());
    ASSERT_TRUE(deleter.ended()) << "the deletion still waits";
  }
  EXPECT_EQ(STATUS_DELETE_PENDING, created);
  EXPECT_EQ(STATUS_SUCCESS, removal);
  EXPECT_EQ(1u, devicesDeleted());
}

INSTANTIATE_TEST_SUITE_P(Removal, DispatchUnderWayTest,
                         ::testing::Values(DispatchUnderWayCase{"AtRemove", false},
                                           DispatchUnderWayCase{"AtTheLastClose", true}),
                         [](const ::testing::TestParamInfo<DispatchUnderWayCase>& info) { return info.param.name; });

struct DeletionCase {
  const char* name;
  bool instances; // a framework PnP device with per-open instances, else the probe
  int handles;    // open at REMOVE_DEVICE
};

class DeletionTest : public RemovalSequenceTest, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(DeletionTest, TheDeviceGoesAtRemoveWithoutHandlesElseAtTheLastClose)
{
  const DeletionCase& param = GetParam();
  param.instances ? plugInstanceDevice(u"0510") : plugDevice(u"0510");
  probeOf(m_pdo)->PnpPolicy().queryRemove = 0; // the probe's default refuses QUERY_REMOVE while a file is open
  auto openOne = param.instances ? openInstance : openProbe;
  std::vector<PFILE_OBJECT> files(param.handles);
  PDEVICE_OBJECT device = nullptr;
  for (PFILE_OBJECT& file : files) {
    ASSERT_EQ(STATUS_SUCCESS, openOne(&file, &device));
  }

  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
  EXPECT_EQ(param.handles == 0 ? 1u : 0u, devicesDeleted());
  for (size_t i = 0; i < files.size(); i++) {
    ObDereferenceObject(files[i]);
    EXPECT_EQ(i + 1 == files.size() ? 1u : 0u, devicesDeleted()) << "after close " << i + 1;
  }
  EXPECT_EQ(0, instanceProbeLiveInstances());
}

INSTANTIATE_TEST_SUITE_P(
    Removal, DeletionTest,
    ::testing::Values(DeletionCase{"ProbeNoHandle", false, 0}, DeletionCase{"ProbeOneHandle", false, 1},
                      DeletionCase{"ProbeTwoHandles", false, 2}, DeletionCase{"InstancesNoHandle", true, 0},
                      DeletionCase{"InstancesOneHandle", true, 1}, DeletionCase{"InstancesTwoHandles", true, 2}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) { return info.param.name; });

struct HeldRemovalCase {
  const char* name;
  NTSTATUS (*remove)(PKV_DEVNODE devnode);
};

class HeldRemovalTest : public RemovalSequenceTest, public ::testing::WithParamInterface<HeldRemovalCase> {};

// A stopped device holds what comes; its removal fails all of it, and a read its sender cancelled stays cancelled.
TEST_P(HeldRemovalTest, RemovalFailsEveryHeldRequest)
{
  PDEVICE_OBJECT device = nullptr;
  ASSERT_NO_FATAL_FAILURE(plugProbeForASender(u"0520", &device));
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE));
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(m_pdo, IRP_MN_STOP_DEVICE));
  Read reads[3];
  for (Read& read : reads) {
    read.send(device, nullptr);
  }
  ASSERT_EQ(3u, probeHeldCount(m_pdo));
  EXPECT_TRUE(IoCancelIrp(reads[1].irp));

  EXPECT_EQ(STATUS_SUCCESS, GetParam().remove(m_devnode));
  for (int i : {0, 2}) {
    ASSERT_TRUE(reads[i].done) << "read " << i << " left pending";
    EXPECT_EQ(STATUS_DELETE_PENDING, reads[i].status);
    EXPECT_EQ(0u, reads[i].information);
  }
  EXPECT_EQ(STATUS_CANCELLED, reads[1].status);
  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
  EXPECT_EQ(1u, devicesDeleted());
}

INSTANTIATE_TEST_SUITE_P(Removal, HeldRemovalTest,
                         ::testing::Values(HeldRemovalCase{"Orderly", KvPnpQueryRemoveDevice},
                                           HeldRemovalCase{"Surprise", KvPnpSurpriseRemoveDevice}),
                         [](const ::testing::TestParamInfo<HeldRemovalCase>& info) { return info.param.name; });

struct PendingCloseCase {
  const char* name;
  bool removed;       // the device is removed while the file is open
  KIRQL completeIrql; // where the instance completes the CLOSE: a thread, or a completion routine or DPC
  bool onItsWorker;   // the thread is the device's own worker, which its destructor stops
};

class PendingCloseTest : public RemovalSequenceTest, public ::testing::WithParamInterface<PendingCloseCase> {};

// The CLOSE of the last file waits in its instance; the file counts as open until the instance completes it. A
// removed device goes then, with the instance; a present one keeps the finished instance until the next open.
TEST_P(PendingCloseTest, TheFileCountsUntilItsCloseCompletesAndTheInstanceIsFreed)
{
  const PendingCloseCase& param = GetParam();
  m_behaviour.closeStatus = STATUS_PENDING;
  plugInstanceDevice(u"0530");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openInstance(&file, &device));
  if (param.removed) {
    ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
  }
  {
    Background closer([file] { ObDereferenceObject(file); });
    ASSERT_TRUE(instanceProbeWaitKeptClose(60000));
    EXPECT_EQ(1u, pnpDeviceOf(device)->OpenCount()) << "a pending CLOSE is not done";
    EXPECT_EQ(0u, devicesDeleted());
    EXPECT_EQ(1, instanceProbeLiveInstances());

    if (param.onItsWorker) {
      instanceProbeFinishCloseOnItsWorker();
    } else {
      KIRQL irql;
      KeRaiseIrql(param.completeIrql, &irql);
      instanceProbeFinishClose();
      KeLowerIrql(irql);
    }
    ASSERT_TRUE(closer.ended());
  }
  if (param.removed) {
    // Deleted before the CLOSE reached its sender: the driver cannot be unloaded under the deletion.
    EXPECT_EQ(1u, devicesDeleted()) << "the file closed before its device went";
    EXPECT_EQ(0, instanceProbeLiveInstances());
    EXPECT_FALSE(instanceProbeDeletedOnItsWorker()) << "its destructor ran on the thread it stops";
    return;
  }
  EXPECT_EQ(0u, probeOpenCount(m_pdo));
  EXPECT_EQ(1, instanceProbeLiveInstances()) << "finished, parked until the next open";
  m_behaviour.closeStatus = STATUS_SUCCESS;
  ASSERT_EQ(STATUS_SUCCESS, openInstance(&file, &device));
  EXPECT_EQ(1, instanceProbeLiveInstances()) << "the finished one went at this open";
  ObDereferenceObject(file);
  EXPECT_EQ(0, instanceProbeLiveInstances());
}

INSTANTIATE_TEST_SUITE_P(Removal, PendingCloseTest,
                         ::testing::Values(PendingCloseCase{"Removed", true, PASSIVE_LEVEL, false},
                                           PendingCloseCase{"RemovedCompletedAtDispatch", true, DISPATCH_LEVEL, false},
                                           PendingCloseCase{"RemovedCompletedOnItsWorker", true, PASSIVE_LEVEL, true},
                                           PendingCloseCase{"Present", false, PASSIVE_LEVEL, false},
                                           PendingCloseCase{"PresentCompletedAtDispatch", false, DISPATCH_LEVEL,
                                                            false}),
                         [](const ::testing::TestParamInfo<PendingCloseCase>& info) { return info.param.name; });

// The last file's CLOSE, kept by its instance, completes on another thread while REMOVE_DEVICE is in its handler:
// the removal, not the completion, deletes the device, once and after its handler, and the instance goes with it.
TEST_F(RemovalSequenceTest, ACloseCompletedWhileTheRemovalRunsLeavesTheDeviceToTheRemoval)
{
  m_behaviour.closeStatus = STATUS_PENDING;
  plugInstanceDevice(u"0531");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openInstance(&file, &device));
  static KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  instanceProbeGateRemoval(&gate);
  NTSTATUS removal = STATUS_PENDING;
  {
    Background closer([file] { ObDereferenceObject(file); });
    ASSERT_TRUE(instanceProbeWaitKeptClose(60000));
    Background remover([this, &removal] { removal = KvPnpQueryRemoveDevice(m_devnode); });
    ASSERT_TRUE(waitTraced("instance probe removal waits at the gate"));
    {
      Background completer([] { instanceProbeFinishClose(); });
      ASSERT_TRUE(completer.ended());
    }
    ASSERT_TRUE(closer.ended()) << "the completed CLOSE did not reach its sender";
    EXPECT_EQ(0u, devicesDeleted()) << "deleted under its removal";
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(remover.ended()) << "REMOVE_DEVICE hangs";
  }
  instanceProbeGateRemoval(nullptr);
  EXPECT_EQ(STATUS_SUCCESS, removal);
  EXPECT_EQ(1u, devicesDeleted());
  EXPECT_EQ(0, instanceProbeLiveInstances());
}

// A CREATE whose factory made an instance but answered an error opens nothing; a CLOSE that failed still ends the
// open. Neither leaves an instance behind, and removal deletes the device at once.
TEST_F(RemovalSequenceTest, AFailedCreateAndAFailedCloseLeaveNoInstance)
{
  m_behaviour.createStatus = STATUS_ACCESS_DENIED;
  m_behaviour.closeStatus = STATUS_UNSUCCESSFUL;
  plugInstanceDevice(u"0540");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(STATUS_ACCESS_DENIED, openInstance(&file, &device));
  EXPECT_EQ(0, instanceProbeLiveInstances());
  EXPECT_EQ(0u, probeOpenCount(m_pdo));

  m_behaviour.createStatus = STATUS_SUCCESS;
  PFILE_OBJECT first = nullptr, last = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openInstance(&first, &device));
  ASSERT_EQ(STATUS_SUCCESS, openInstance(&last, &device));
  ObDereferenceObject(first);
  EXPECT_EQ(1, instanceProbeLiveInstances()) << "the failed close freed its instance";
  EXPECT_EQ(1u, probeOpenCount(m_pdo));

  ASSERT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
  EXPECT_EQ(0u, devicesDeleted());
  ObDereferenceObject(last);
  EXPECT_EQ(1u, devicesDeleted()) << "the last close, failed, still lets the removed device go";
  EXPECT_EQ(0, instanceProbeLiveInstances());
}

} // namespace
