#include <atomic>
#include <thread>

#include "KIrpRef.h"
#include "KLowerDevice.h"
#include "FwFixture.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

// The lower driver: completes every request at once, or from another thread after pending it.
struct LowerBehaviour {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool pend = false;
  // The last power IRP was the one the power manager had made active for the device: it came through PoCallDriver.
  bool powerIrpWasActive = false;
};
LowerBehaviour g_lower;
std::thread g_completer;

NTSTATUS NTAPI lowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  if (major == IRP_MJ_POWER) {
    g_lower.powerIrpWasActive = KvPoActivePowerIrp(device, stack->Parameters.Power.Type) == irp;
    PoStartNextPowerIrp(irp);
  }
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE || !g_lower.pend) {
    irp->IoStatus.Status = major <= IRP_MJ_CLOSE ? STATUS_SUCCESS : g_lower.status;
    irp->IoStatus.Information = major <= IRP_MJ_CLOSE ? 0 : g_lower.information;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoMarkIrpPending(irp);
  g_completer = std::thread([irp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    irp->IoStatus.Status = g_lower.status;
    irp->IoStatus.Information = g_lower.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  });
  return STATUS_PENDING;
}

NTSTATUS NTAPI lowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    driver->MajorFunction[major] = lowerDispatch;
  }
  return STATUS_SUCCESS;
}

class LowerDeviceTest : public FrameworkTest {
protected:
  void SetUp() override
  {
    FrameworkTest::SetUp();
    KiUseRealClock();
    g_lower = LowerBehaviour();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwlower", lowerEntry, &m_driver));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\FwLower");
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(m_driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device));
    m_device->Flags &= ~DO_DEVICE_INITIALIZING;
  }

  void TearDown() override
  {
    if (g_completer.joinable()) {
      g_completer.join();
    }
    IoDeleteDevice(m_device);
    KvUnloadDriver(m_driver);
    FrameworkTest::TearDown();
  }

  PDRIVER_OBJECT m_driver = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
};

TEST_F(LowerDeviceTest, NewIrpHasNoCurrentLocation)
{
  PIRP irp = allocateIrp(2);
  ASSERT_NE(nullptr, irp);
  KIrpRef ref(irp);
  EXPECT_EQ(nullptr, ref.StackLocation(KIrpRef::Current));
  EXPECT_EQ(nullptr, ref.FileObject(KIrpRef::Current));
  EXPECT_NE(nullptr, ref.StackLocation(KIrpRef::Next));
  freeIrp(irp);
}

TEST_F(LowerDeviceTest, CancelFlagIsReadWithOrWithoutTheCancelLock)
{
  PIRP irp = allocateIrp(1);
  KIrpRef ref(irp);
  EXPECT_FALSE(ref.IsCancelled(true));
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(ref.IsCancelled(true));
  EXPECT_TRUE(ref.IsCancelled(false));
  EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
  freeIrp(irp);
}

TEST_F(LowerDeviceTest, InputBufferLengthComesFromWriteLengthOrTheIoctlsInput)
{
  char buffer[32];
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP write = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, m_device, buffer, 24, nullptr, &event, &iosb);
  PIRP ioctl = IoBuildDeviceIoControlRequest(0x222004, m_device, buffer, 12, buffer, 20, FALSE, &event, &iosb);
  for (PIRP irp : {write, ioctl}) {
    ASSERT_NE(nullptr, irp);
    IoSetNextIrpStackLocation(irp);
  }
  PVOID data = nullptr;
  ULONG length = 0;
  KIrpRef(write).GetInputBuffer(&data, &length);
  EXPECT_EQ(24u, length);
  KIrpRef(ioctl).GetInputBuffer(&data, &length);
  EXPECT_EQ(12u, length);
  KIrpRef(ioctl).GetOutputBuffer(&data, &length);
  EXPECT_EQ(20u, length);
  for (PIRP irp : {write, ioctl}) {
    IoSkipCurrentIrpStackLocation(irp);
    IoCallDriver(m_device, irp);
  }
}

struct SyncCase {
  bool pend;
  NTSTATUS status;
};

// The caller keeps its IRP: it gets the lower driver's final status and information, and frees the IRP itself.
TEST_F(LowerDeviceTest, SynchronousCallKeepingTheIrpReturnsTheFinalStatus)
{
  const SyncCase cases[] = {{false, STATUS_SUCCESS},
                            {true, STATUS_SUCCESS},
                            {false, STATUS_DEVICE_BUSY},
                            {true, STATUS_INVALID_DEVICE_STATE}};
  KLowerDeviceBase lower(u"\\Device\\FwLower", FILE_ALL_ACCESS);
  ASSERT_EQ(STATUS_SUCCESS, lower.Status());
  for (const SyncCase& c : cases) {
    g_lower.pend = c.pend;
    g_lower.status = c.status;
    g_lower.information = 77;
    PIRP irp = allocateIrp(lower.StackSize());
    ASSERT_NE(nullptr, irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    ULONG_PTR information = 0;
    EXPECT_EQ(c.status, lower.callSynchronous(irp, true, &information));
    EXPECT_EQ(77u, information);
    if (g_completer.joinable()) {
      g_completer.join();
    }
    freeIrp(irp);
  }
}

TEST_F(LowerDeviceTest, SynchronousCallWithoutKeepingCompletesTheIrpUpward)
{
  KLowerDeviceBase lower(u"\\Device\\FwLower", FILE_ALL_ACCESS);
  g_lower.pend = true;
  g_lower.status = STATUS_SUCCESS;
  g_lower.information = 9;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  char buffer[8];
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, m_device, buffer, sizeof(buffer), nullptr, &event, &iosb);
  ASSERT_NE(nullptr, irp);
  EXPECT_EQ(STATUS_SUCCESS, lower.callSynchronous(irp, false, nullptr));
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(9u, iosb.Information);
}

struct CallerRoutine {
  std::atomic<int> calls{0};
  static NTSTATUS routine(PDEVICE_OBJECT, PIRP, PVOID context)
  {
    ++static_cast<CallerRoutine*>(context)->calls;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

TEST_F(LowerDeviceTest, SynchronousCallStillRunsTheCallersCompletionRoutine)
{
  KLowerDeviceBase lower(u"\\Device\\FwLower", FILE_ALL_ACCESS);
  g_lower.pend = true;
  g_lower.status = STATUS_DEVICE_BUSY;
  CallerRoutine caller;
  PIRP irp = allocateIrp(lower.StackSize());
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, CallerRoutine::routine, &caller, TRUE, TRUE, TRUE);
  EXPECT_EQ(STATUS_DEVICE_BUSY, lower.callSynchronous(irp, false, nullptr));
  EXPECT_EQ(1, caller.calls.load());
  if (g_completer.joinable()) {
    g_completer.join();
  }
  freeIrp(irp);
}

TEST_F(LowerDeviceTest, SynchronousPowerCallGoesThroughThePowerManager)
{
  KLowerDeviceBase lower(u"\\Device\\FwLower", FILE_ALL_ACCESS);
  g_lower.pend = false;
  g_lower.status = STATUS_SUCCESS;
  g_lower.information = 0;
  PIRP irp = allocateIrp(lower.StackSize());
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = IRP_MN_QUERY_POWER;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = PowerDeviceD3;
  EXPECT_EQ(STATUS_SUCCESS, lower.callPowerSynchronous(irp, true, nullptr));
  EXPECT_TRUE(g_lower.powerIrpWasActive);
  EXPECT_EQ(nullptr, KvPoActivePowerIrp(m_device, DevicePowerState)) << "the lower device started the next one";
  freeIrp(irp);
}

TEST_F(LowerDeviceTest, OpenByNameFailsWithTheCreatesStatus)
{
  KLowerDeviceBase lower(u"\\Device\\FwNowhere", FILE_ALL_ACCESS);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, lower.Status());
  EXPECT_EQ(nullptr, lower.DeviceObject());
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, lower.Detach());
}

} // namespace
