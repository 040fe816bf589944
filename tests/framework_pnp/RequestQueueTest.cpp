// CRequestQueue behind the PnP device: one current READ at a time, completion with Information, cancel of a
// waiting one, flush; and the device's request count, which every road of completion brings back to idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "KPnpDevice.h"
#include "ProbeDriver.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr GUID ProbeClass = {0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};

// One asynchronous READ and what its sender saw.
struct Read {
  PIRP irp = nullptr;
  UCHAR buffer[QueuedReadLength];
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER offset = {};
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = ~static_cast<ULONG_PTR>(0);

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* read = static_cast<Read*>(context);
    read->status = irp->IoStatus.Status;
    read->information = irp->IoStatus.Information;
    read->done = true;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  void send(PDEVICE_OBJECT device, PFILE_OBJECT file)
  {
    irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, buffer, sizeof(buffer), &offset, &ioStatus);
    ASSERT_NE(nullptr, irp);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(device, irp));
  }
};

class RequestQueueTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& stop) { m_stops.push_back(stop.Line); });
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwpnp", DriverEntry, &m_driver));
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwpnp";
    description.InstanceId = u"0100";
    description.HardwareIds = {u"ROOT\\fwpnp"};
    description.Service = u"fwpnp";
    description.ClassGuid = ProbeClass;
    description.Persistent = false;
    m_devnode = KvPnpCreateDevnode(description, nullptr);
    ASSERT_NE(nullptr, m_devnode);
    m_pdo = KvPnpPhysicalDevice(m_devnode);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\FwPnpProbe1");
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &m_file, &m_device));
  }

  void TearDown() override
  {
    if (m_file != nullptr) {
      ObDereferenceObject(m_file);
    }
    KvPnpRemoveAll();
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
  }

  PDRIVER_OBJECT m_driver = nullptr;
  PKV_DEVNODE m_devnode = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
  PFILE_OBJECT m_file = nullptr;
  std::vector<std::string> m_stops;
};

TEST_F(RequestQueueTest, CompletingTheCurrentReadStartsTheNextAndEveryRoadDropsItsCount)
{
  Read reads[3];
  for (Read& read : reads) {
    read.send(m_device, m_file);
  }
  EXPECT_EQ(4u, probeRequestCount(m_pdo)) << "idle 1 and three reads in the driver";

  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 5));
  ASSERT_TRUE(reads[0].done);
  EXPECT_EQ(STATUS_SUCCESS, reads[0].status);
  EXPECT_EQ(5u, reads[0].information);
  EXPECT_FALSE(reads[1].done) << "the second is current now";
  EXPECT_EQ(3u, probeRequestCount(m_pdo));

  // The third waits in the cancel-safe queue: its sender cancels it.
  EXPECT_TRUE(IoCancelIrp(reads[2].irp));
  ASSERT_TRUE(reads[2].done);
  EXPECT_EQ(STATUS_CANCELLED, reads[2].status);
  EXPECT_EQ(0u, reads[2].information);
  EXPECT_EQ(2u, probeRequestCount(m_pdo));

  EXPECT_EQ(STATUS_CANCELLED, probeCompleteRead(m_pdo, STATUS_CANCELLED, 7));
  ASSERT_TRUE(reads[1].done);
  EXPECT_EQ(0u, reads[1].information) << "a cancelled request carries no data";
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

TEST_F(RequestQueueTest, TimeoutKeepsInformationAndFlushCompletesCurrentAndWaiting)
{
  Read first;
  first.send(m_device, m_file);
  EXPECT_EQ(STATUS_TIMEOUT, probeCompleteRead(m_pdo, STATUS_TIMEOUT, 7));
  EXPECT_EQ(7u, first.information);

  Read reads[3];
  for (Read& read : reads) {
    read.send(m_device, m_file);
  }
  EXPECT_EQ(3u, probeFlushReads(m_pdo, STATUS_CANCELLED));
  for (Read& read : reads) {
    ASSERT_TRUE(read.done);
    EXPECT_EQ(STATUS_CANCELLED, read.status);
  }
  EXPECT_EQ(1u, probeRequestCount(m_pdo));

  // Idle again: the next read is started at once.
  Read next;
  next.send(m_device, m_file);
  EXPECT_EQ(STATUS_SUCCESS, probeCompleteRead(m_pdo, STATUS_SUCCESS, 1));
  EXPECT_TRUE(next.done);
  EXPECT_EQ(1u, probeRequestCount(m_pdo));
}

} // namespace
