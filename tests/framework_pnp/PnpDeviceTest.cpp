// KPnpDevice under the PnP manager's real IRP sequences: start, orderly removal with and without open handles,
// surprise removal with a handle open, and requests to a device that is gone.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KDebugTrace.h"
#include "KPnpDevice.h"
#include "ProbeDriver.h"
#include "dbg_capture.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr GUID ProbeClass = {0x4B565046, 0x5050, 0x4E00, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}};

class PnpDeviceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& stop) {
      std::lock_guard<std::mutex> guard(m_stopLock);
      m_stops.push_back(stop.Line);
    });
    kvdbg::DbgClearCapture();
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"fwpnp", DriverEntry, &m_driver));
    commonMask = 0xFFFFFFFF;
  }

  void TearDown() override
  {
    KvPnpRemoveAll();
    if (m_driver != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    commonMask = 0;
    KiSetStopHook(nullptr);
    for (const std::string& stop : m_stops) {
      ADD_FAILURE() << "stop: " << stop;
    }
  }

  PKV_DEVNODE plug(const char16_t* instance)
  {
    KV_DEVICE_DESCRIPTION description;
    description.DeviceId = u"fwpnp";
    description.InstanceId = instance;
    description.HardwareIds = {u"ROOT\\fwpnp"};
    description.Service = u"fwpnp";
    description.ClassGuid = ProbeClass;
    description.ClassName = u"FwPnp";
    description.Persistent = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PKV_DEVNODE devnode = KvPnpCreateDevnode(description, &status);
    EXPECT_EQ(STATUS_SUCCESS, status);
    return devnode;
  }

  static NTSTATUS open(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\FwPnpProbe1");
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
  }

  // A READ on the file, as its owner sends it; answers the final status.
  static NTSTATUS read(PDEVICE_OBJECT device, PFILE_OBJECT file)
  {
    char buffer[8];
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer, sizeof(buffer), &offset, &event, &ioStatus);
    if (irp == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return ioStatus.Status;
  }

  static bool traced(const std::string& text)
  {
    for (const std::string& line : kvdbg::DbgCapturedTexts()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static size_t enabledInterfaces()
  {
    PWSTR list = nullptr;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_FWPNPPROBE, nullptr, 0, &list))) {
      return 0;
    }
    size_t count = 0;
    for (PWSTR name = list; *name != 0; name += std::char_traits<char16_t>::length(name) + 1) {
      count++;
    }
    ExFreePool(list);
    return count;
  }

  PDRIVER_OBJECT m_driver = nullptr;
  std::mutex m_stopLock;
  std::vector<std::string> m_stops;
};

TEST_F(PnpDeviceTest, StartEnablesTheInterfaceAndOrderlyRemovalDeletesTheDevice)
{
  PKV_DEVNODE devnode = plug(u"0000");
  ASSERT_NE(nullptr, devnode);
  EXPECT_EQ(KV_DEVNODE_STATE::Started, KvPnpDevnodeState(devnode));
  PDEVICE_OBJECT pdo = KvPnpPhysicalDevice(devnode);
  EXPECT_EQ(PNP_STARTED, probePnpState(pdo));
  EXPECT_EQ(1u, probeRequestCount(pdo)) << "every IRP of the start dropped its count";
  EXPECT_TRUE(traced("probe OnStartDevice 0"));
  EXPECT_EQ(1u, enabledInterfaces());

  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(devnode));
  EXPECT_EQ(KV_DEVNODE_STATE::Deleted, KvPnpDevnodeState(devnode));
  EXPECT_TRUE(traced("probe OnQueryRemoveDevice 0"));
  EXPECT_TRUE(traced("probe OnRemoveDevice 0"));
  EXPECT_TRUE(traced("IRP_MN_REMOVE-DEVICE delete device instance"));
  EXPECT_EQ(0u, enabledInterfaces());
}

TEST_F(PnpDeviceTest, AnOpenHandleVetoesQueryRemoveUntilItIsClosed)
{
  PKV_DEVNODE devnode = plug(u"0001");
  ASSERT_NE(nullptr, devnode);
  PDEVICE_OBJECT pdo = KvPnpPhysicalDevice(devnode);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));
  EXPECT_EQ(1u, probeOpenCount(pdo));
  EXPECT_EQ(STATUS_SUCCESS, read(device, file));
  EXPECT_EQ(1u, probeRequestCount(pdo));

  EXPECT_EQ(STATUS_DEVICE_BUSY, KvPnpQueryRemoveDevice(devnode));
  EXPECT_EQ(KV_DEVNODE_STATE::Started, KvPnpDevnodeState(devnode));
  EXPECT_EQ(STATUS_SUCCESS, read(device, file)) << "the veto left the device serving";

  ObDereferenceObject(file);
  EXPECT_EQ(0u, probeOpenCount(pdo));
  EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(devnode));
  EXPECT_EQ(KV_DEVNODE_STATE::Deleted, KvPnpDevnodeState(devnode));
}

TEST_F(PnpDeviceTest, SurpriseRemovalFailsNewOpensAndRequestsAndTheLastCloseLetsRemoveDeleteTheDevice)
{
  PKV_DEVNODE devnode = plug(u"0002");
  ASSERT_NE(nullptr, devnode);
  PDEVICE_OBJECT pdo = KvPnpPhysicalDevice(devnode);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, open(&file, &device));

  EXPECT_EQ(STATUS_SUCCESS, KvPnpSurpriseRemoveDevice(devnode));
  EXPECT_TRUE(traced("probe OnSurpriseRemoval 0"));
  EXPECT_EQ(PNP_SURPRISE_REMOVED, probePnpState(pdo));
  EXPECT_EQ(STATUS_DELETE_PENDING, read(device, file));
  PFILE_OBJECT second = nullptr;
  PDEVICE_OBJECT secondDevice = nullptr;
  EXPECT_EQ(STATUS_DELETE_PENDING, open(&second, &secondDevice));
  EXPECT_FALSE(traced("probe OnRemoveDevice")) << "REMOVE waits for the last handle";

  ObDereferenceObject(file);
  EXPECT_TRUE(KvPnpWaitForRemoval(devnode, 5000));
  EXPECT_TRUE(traced("probe OnRemoveDevice 0"));
}

} // namespace
