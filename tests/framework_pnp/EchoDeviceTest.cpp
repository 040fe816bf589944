// CKernelPnpDevice with per-open CDeviceInstances: each file reads back what it wrote; removal with handles open
// fails what waits and deletes the device at the last CLOSE; surprise removal ends the started period once.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "ProbeDriver.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr GUID ProbeClass = {0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};

struct Transfer {
  PIRP irp = nullptr;
  char buffer[16] = {};
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER offset = {};
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  static NTSTATUS NTAPI completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
  {
    auto* transfer = static_cast<Transfer*>(context);
    transfer->status = irp->IoStatus.Status;
    transfer->information = irp->IoStatus.Information;
    transfer->done = true;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  void send(UCHAR major, PDEVICE_OBJECT device, PFILE_OBJECT file, const char* text = "")
  {
    strncpy(buffer, text, sizeof(buffer) - 1);
    ULONG length = major == IRP_MJ_WRITE ? static_cast<ULONG>(strlen(text)) : sizeof(buffer);
    irp = IoBuildAsynchronousFsdRequest(major, device, buffer, length, &offset, &ioStatus);
    ASSERT_NE(nullptr, irp);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
  }
};

class EchoDeviceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& stop) { m_stops.push_back(stop.Line); });
    kvdbg::DbgClearCapture();
    probeUseEchoDevices(true);
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwpnp", DriverEntry, &m_driver));
    commonMask = 0xFFFFFFFF;
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwpnp";
    description.InstanceId = u"0300";
    description.HardwareIds = {u"ROOT\\fwpnp"};
    description.Service = u"fwpnp";
    description.ClassGuid = ProbeClass;
    description.Persistent = false;
    m_devnode = KvPnpCreateDevnode(description, nullptr);
    ASSERT_NE(nullptr, m_devnode);
    ASSERT_EQ(KV_DEVNODE_STATE::Started, KvPnpDevnodeState(m_devnode));
  }

  void TearDown() override
  {
    KvPnpRemoveAll();
    EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    probeUseEchoDevices(false);
    commonMask = 0;
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
  }

  static NTSTATUS open(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\FwEcho1");
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
  }

  static size_t countTraced(const std::string& text)
  {
    size_t count = 0;
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  PDRIVER_OBJECT m_driver = nullptr;
  PKV_DEVNODE m_devnode = nullptr;
  std::vector<std::string> m_stops;
};

TEST_F(EchoDeviceTest, EachOpenReadsBackWhatItWrote)
{
  PFILE_OBJECT first = nullptr, second = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&first, &device));
  ASSERT_EQ(STATUS_SUCCESS, open(&second, &device));
  EXPECT_EQ(2u, countTraced("created and linked to our instance queue"));

  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, second);
  EXPECT_FALSE(waiting.done);

  Transfer write, read;
  write.send(IRP_MJ_WRITE, device, first, "abc");
  ASSERT_TRUE(write.done);
  EXPECT_EQ(STATUS_SUCCESS, write.status);
  EXPECT_EQ(3u, write.information);
  read.send(IRP_MJ_READ, device, first);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(3u, read.information);
  EXPECT_EQ("abc", std::string(read.buffer, 3));
  EXPECT_FALSE(waiting.done) << "the other file's read waits for its own data";

  Transfer answer;
  answer.send(IRP_MJ_WRITE, device, second, "xy");
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ("xy", std::string(waiting.buffer, 2));

  ObDereferenceObject(first);
  EXPECT_EQ(0u, countTraced("echo onLastClose"));
  ObDereferenceObject(second);
  EXPECT_EQ(1u, countTraced("echo onLastClose"));
  EXPECT_EQ(2u, countTraced("delete device instance"));
}

TEST_F(EchoDeviceTest, OrderlyRemovalWithAnOpenHandleFailsWaitingReadsAndTheLastCloseDeletesTheDevice)
{
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));
  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, file);
  ASSERT_FALSE(waiting.done);

  // The framework does not refuse QUERY_REMOVE for open handles; REMOVE does not wait for the handle either.
  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
  ASSERT_TRUE(waiting.done) << "REMOVE waits for the real request count; the read was flushed";
  EXPECT_EQ(STATUS_DELETE_PENDING, waiting.status);
  EXPECT_EQ(1u, countTraced("echo OnStopDevice 2"));
  EXPECT_EQ(0u, countTraced("~CKernelPnpDevice()")) << "a handle is open";

  Transfer late;
  late.send(IRP_MJ_READ, device, file);
  ASSERT_TRUE(late.done);
  EXPECT_EQ(STATUS_DELETE_PENDING, late.status);

  ObDereferenceObject(file);
  EXPECT_EQ(1u, countTraced("~CKernelPnpDevice()"));
}

TEST_F(EchoDeviceTest, SurpriseRemovalStopsTheInterfaceOnceAndRefusesNewOpens)
{
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));
  Transfer waiting;
  waiting.send(IRP_MJ_READ, device, file);

  EXPECT_EQ(STATUS_SUCCESS, KvPnpSurpriseRemoveDevice(m_devnode));
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(STATUS_DELETE_PENDING, waiting.status);
  PFILE_OBJECT other = nullptr;
  PDEVICE_OBJECT otherDevice = nullptr;
  EXPECT_EQ(STATUS_DELETE_PENDING, open(&other, &otherDevice));

  ObDereferenceObject(file);
  EXPECT_TRUE(KvPnpWaitForRemoval(m_devnode, 5000));
  EXPECT_EQ(1u, countTraced("echo OnStopDevice 23"));
  EXPECT_EQ(0u, countTraced("echo OnStopDevice 2\n")) << "the started period ended once";
  EXPECT_EQ(1u, countTraced("~CKernelPnpDevice()"));
}

} // namespace
