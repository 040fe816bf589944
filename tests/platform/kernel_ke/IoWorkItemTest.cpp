/*
 * Runs I/O work items against a plain counted object used as the device. A test queues
 * ItemRoutine, which notes what it sees in ITEM_RUN, waits for Release and then queues itself
 * again or sets Done. TearDown opens Release and waits for Done before it frees anything, so a
 * test on this fixture has to queue the item or it would wait for ever.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <wdm.h>

#include <kernel/ob_object.h>

#include "StopRecorder.h"
#include "WorkerBlocker.h"

namespace {

// Atomic because the deleter runs on whichever thread drops the last reference, which may be a
// worker.
std::atomic<int> DevicesDeleted{0};
VOID DeleteTestDevice(PVOID)
{
  DevicesDeleted++;
}
_OBJECT_TYPE TestDeviceType = {"TestDevice", DeleteTestDevice, false};

struct ITEM_RUN {
  KEVENT Done;
  KEVENT Release;
  PIO_WORKITEM Item = NULL;
  struct _DEVICE_OBJECT* SeenDevice = NULL;
  // Starts at a level the routine should not see, so a run that never happened cannot pass for
  // PASSIVE_LEVEL.
  KIRQL Irql = HIGH_LEVEL;
  LONG_PTR ReferencesWhileRunning = 0;
  int Runs = 0;
  int Requeues = 0;
};

VOID NTAPI ItemRoutine(struct _DEVICE_OBJECT* DeviceObject, PVOID Context)
{
  ITEM_RUN* Run = static_cast<ITEM_RUN*>(Context);
  Run->SeenDevice = DeviceObject;
  Run->Irql = KeGetCurrentIrql();
  // Counted in the first run only: in a later one the worker may not yet have given back the
  // reference of the run before.
  if (Run->Runs == 0) {
    Run->ReferencesWhileRunning = ObpPointerCount(DeviceObject);
  }
  KeWaitForSingleObject(&Run->Release, Executive, KernelMode, FALSE, NULL);
  // With Requeues at 1 the first run gives 1 <= 1 and queues again; the second gives 2 <= 1,
  // false, and sets Done. Release is a notification event and stays set, so the second run does
  // not block.
  if (++Run->Runs <= Run->Requeues) {
    IoQueueWorkItem(Run->Item, ItemRoutine, DelayedWorkQueue, Run);
    return;
  }
  KeSetEvent(&Run->Done, IO_NO_INCREMENT, FALSE);
}

class IoWorkItem : public ::testing::Test {
protected:
  void SetUp() override
  {
    Device = static_cast<struct _DEVICE_OBJECT*>(ObpCreateObject(&TestDeviceType, 64));
    KeInitializeEvent(&Run.Done, NotificationEvent, FALSE);
    KeInitializeEvent(&Run.Release, NotificationEvent, FALSE);
    Run.Item = IoAllocateWorkItem(Device);
    ASSERT_NE(Run.Item, nullptr);
  }
  void TearDown() override
  {
    KeSetEvent(&Run.Release, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Run.Done, Executive, KernelMode, FALSE, NULL);
    // The worker lets go of the device just after the routine returns.
    while (ObpPointerCount(Device) != 1) {
      std::this_thread::yield();
    }
    // Freed only now that the count is back to the fixture's own reference, so the worker is done
    // with the item.
    IoFreeWorkItem(Run.Item);
    int Before = DevicesDeleted.load();
    ObDereferenceObject(Device);
    EXPECT_EQ(DevicesDeleted.load(), Before + 1) << "the work item gave back its device reference";
    EXPECT_TRUE(KiPoolQueryModule(ThisModule().c_str()).empty());
  }
  struct _DEVICE_OBJECT* Device = NULL;
  ITEM_RUN Run;
};

} // namespace

TEST_F(IoWorkItem, RunsAtPassiveWithItsDeviceHeldAndMayQueueItselfAgain)
{
  Run.Requeues = 1;
  std::vector<KI_POOL_USAGE> Usage = KiPoolQueryModule(ThisModule().c_str());
  ASSERT_EQ(Usage.size(), 1u);
  EXPECT_EQ(KiPoolTagText(Usage[0].Tag), "IoWk") << "an unfreed item shows in its driver's leak report";

  // Queueing is allowed at DISPATCH_LEVEL, and the routine must still run at PASSIVE_LEVEL.
  KIRQL Old = KeRaiseIrqlToDpcLevel();
  IoQueueWorkItem(Run.Item, ItemRoutine, DelayedWorkQueue, &Run);
  KeLowerIrql(Old);
  KeSetEvent(&Run.Release, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&Run.Done, Executive, KernelMode, FALSE, NULL);
  EXPECT_EQ(Run.Runs, 2);
  EXPECT_EQ(Run.SeenDevice, Device);
  EXPECT_EQ(Run.Irql, PASSIVE_LEVEL);
  // One reference from the fixture and one held for the queued item.
  EXPECT_EQ(Run.ReferencesWhileRunning, 2);
}

TEST_F(IoWorkItem, QueueingOrFreeingAQueuedItemIsAStop)
{
  StopRecorder Recorder;
  {
    // Keeps the item waiting in the queue until this block ends, so the two calls after the first
    // surely meet it still queued.
    WorkerBlocker Blocker;
    IoQueueWorkItem(Run.Item, ItemRoutine, DelayedWorkQueue, &Run);
    IoQueueWorkItem(Run.Item, ItemRoutine, DelayedWorkQueue, &Run);
    // Refused, so the item stays whole, runs once and is freed by TearDown.
    IoFreeWorkItem(Run.Item);
    EXPECT_EQ(ObpPointerCount(Device), 2) << "one reference for the queued item, not two";
  }
  KeSetEvent(&Run.Release, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&Run.Done, Executive, KernelMode, FALSE, NULL);
  EXPECT_EQ(Run.Runs, 1);

  std::vector<KI_STOP> Stops = Recorder.Stops();
  ASSERT_EQ(Stops.size(), 2u);
  EXPECT_EQ(Stops[0].Rule, "IoQueueWorkItem on a work item that is still queued");
  EXPECT_EQ(Stops[1].Rule, "IoFreeWorkItem on a work item that is still queued");
  for (const KI_STOP& Stop : Stops) {
    EXPECT_EQ(Stop.Module, ThisModule());
  }
}

TEST(IoWorkItemPool, AllocationFailsWithThePool)
{
  // Zero lets not even one allocation through. The failure must be cleared again or later tests
  // would hit it.
  KiPoolFailAfter(0);
  EXPECT_EQ(IoAllocateWorkItem(NULL), nullptr);
  KiPoolClearFailures();
}
