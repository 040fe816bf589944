// A stop while the bus never gives a request back: the pipe waits, cancels, waits again, and frees nothing the bus
// still holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "CControlChannelPipe.h"
#include "KDebugTrace.h"
#include "KDriverBase.h"
#include "KvAdapterProtocol.h"
#include "UsbFixture.h"
#include "UsbTestImage.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"

namespace {

// Counts the IRPs completed through holeCancel. The completion inside holeDispatch leaves it
// alone, so a count of 2 means two requests were held and then cancelled.
std::atomic<int> g_cancelled{0};

VOID NTAPI holeCancel(PDEVICE_OBJECT, PIRP irp)
{
  // A cancel routine is entered with the cancel spin lock held; the lock goes back at the IRQL
  // saved in the IRP before the request is completed.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  urb->UrbHeader.Status = USBD_STATUS_CANCELED;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  // Counted ahead of the completion, because completing may let the stopping thread run on and
  // read the counter.
  ++g_cancelled;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Keeps every transfer until it is cancelled.
NTSTATUS NTAPI holeDispatch(PDEVICE_OBJECT, PIRP irp)
{
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, holeCancel);
  // An IRP cancelled before the routine was set would never have it called. Taking the routine
  // back decides who completes: non-null means this thread does, null means holeCancel already has
  // the IRP.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return STATUS_PENDING;
}

NTSTATUS NTAPI holeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    driver->MajorFunction[major] = holeDispatch;
  }
  return STATUS_SUCCESS;
}

class StopTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The stop is measured against the steady clock below, so its time-outs have to run in real
    // time.
    KiUseRealClock();
    kvdbg::DbgClearCapture();
    g_cancelled = 0;
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvusbtest", DriverEntry, &m_driver));
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvhole", holeEntry, &m_hole));
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(m_hole, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_holeDevice));
    // The I/O manager clears this flag only for devices made in DriverEntry, and an attach is
    // refused while it is set.
    m_holeDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    driverMask = 0xFFFFFFFF;
    m_device = kvusbtestNewDevice();
    m_lower.emplace();
    ASSERT_EQ(STATUS_SUCCESS, m_lower->Attach(m_device, m_holeDevice));
    m_owner.lower = &*m_lower;
    m_owner.deviceObject = m_device->DeviceObject();
  }

  void TearDown() override
  {
    // The pipe goes first because it was given m_owner, whose pointers lead to the lower device
    // and the device object released below.
    m_pipe.reset();
    m_lower->Detach();
    m_lower.reset();
    kvusbtestDeleteDevice(m_device);
    IoDeleteDevice(m_holeDevice);
    KvUnloadDriver(m_hole);
    driverMask = 0;
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
  }

  PDRIVER_OBJECT m_driver = nullptr;
  PDRIVER_OBJECT m_hole = nullptr;
  PDEVICE_OBJECT m_holeDevice = nullptr;
  KDevice* m_device = nullptr;
  std::optional<KUsbLowerDevice> m_lower;
  CTestPipeOwner m_owner;
  std::optional<CEventPipe> m_pipe;
};

TEST_F(StopTest, NeverCompletingRequestsAreCancelledAndAwaited)
{
  m_pipe.emplace();
  ASSERT_EQ(STATUS_SUCCESS, m_pipe->Initialize(&m_owner, CEventPipe::Requests, 8, KV_EP_EVENT));
  ASSERT_EQ(STATUS_SUCCESS, m_pipe->startPipe(false));
  CUsbRequest* second = m_pipe->takeRequest();
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(STATUS_SUCCESS, second->setupRead());
  // startPipe has already left one request with the bus, so this one makes two.
  ASSERT_EQ(STATUS_SUCCESS, m_pipe->submitRequest(second));
  ASSERT_EQ(2, m_pipe->pendingCount());

  // The first time-out cancels the head only; the other request is still with the bus after the second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(STATUS_SUCCESS, m_pipe->stopPipe(4));
  auto waited = std::chrono::steady_clock::now() - start;
  // The stop must last two full waits, less 100 ms of tolerance.
  EXPECT_GE(waited, std::chrono::milliseconds(2 * CUsbPipe::StopWaitMilliseconds - 100));
  EXPECT_EQ(psStopped, m_pipe->state());
  EXPECT_EQ(0, m_pipe->pendingCount());
  EXPECT_EQ(2, g_cancelled.load()) << "both IRPs came back from the bus before the stop returned";
  EXPECT_EQ(CEventPipe::Requests, m_pipe->freeCount());
}

} // namespace
