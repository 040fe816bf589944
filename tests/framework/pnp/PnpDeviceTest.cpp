// KPnpDevice under the PnP manager's real IRP sequences: start, orderly removal with and without open handles,
// surprise removal with a handle open, and requests to a device that is gone.
#include <atomic>
#include <chrono>
#include <thread>

#include "KPnpDevice.h"
#include "ProbeTest.h"

namespace {

class PnpDeviceTest : public ProbeTest {
protected:
  void SetUp() override { startDriver(); }

  static NTSTATUS open(PFILE_OBJECT* file, PDEVICE_OBJECT* device)
  {
    return ProbeTest::open(u"\\Device\\FwPnpProbe1", file, device);
  }

  static NTSTATUS read(PDEVICE_OBJECT device, PFILE_OBJECT file)
  {
    ProbeRequest request;
    request.send(IRP_MJ_READ, device, file, "", 8);
    EXPECT_TRUE(request.done);
    return request.status;
  }

  static bool traced(const std::string& text) { return countTraced(text) > 0; }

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

// The framework leaves the interfaces of a surprise-removed device to the PnP manager, which takes them away
// itself; REMOVE_DEVICE disables them. Both IRPs come from the test here, so the PnP manager does nothing between.
TEST_F(PnpDeviceTest, SurpriseRemovalLeavesTheInterfaceEnabledAndRemoveDisablesIt)
{
  PKV_DEVNODE devnode = plug(u"0004");
  ASSERT_NE(nullptr, devnode);
  PDEVICE_OBJECT pdo = KvPnpPhysicalDevice(devnode);
  ASSERT_EQ(1u, enabledInterfaces());
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(pdo, IRP_MN_SURPRISE_REMOVAL));
  EXPECT_EQ(1u, enabledInterfaces());
  ASSERT_EQ(STATUS_SUCCESS, sendPnp(pdo, IRP_MN_REMOVE_DEVICE));
  EXPECT_EQ(0u, enabledInterfaces());
}

// A CREATE waits for the device mutex while another CREATE's handler holds it; an alert of the waiting thread does
// not end that wait, so the second CREATE runs only after the first, with the mutex its own.
TEST_F(PnpDeviceTest, AnAlertedCreateKeepsWaitingForTheDeviceMutex)
{
  ASSERT_NE(nullptr, plug(u"0003"));
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  probeGateCreates(&gate);
  NTSTATUS firstStatus = STATUS_PENDING, alertedStatus = STATUS_PENDING;
  PFILE_OBJECT firstFile = nullptr, alertedFile = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::thread first([&] { firstStatus = open(&firstFile, &device); });
  for (int i = 0; i < 5000 && countTraced("probe Create waits at the gate") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(1u, countTraced("probe Create waits at the gate"));

  std::atomic<PKTHREAD> alertedThread{nullptr};
  std::thread alerted([&] {
    alertedThread = KeGetCurrentThread();
    KiAlertThread(alertedThread, STATUS_ALERTED);
    PDEVICE_OBJECT alertedDevice = nullptr;
    alertedStatus = open(&alertedFile, &alertedDevice);
  });
  while (alertedThread == nullptr || !KiIsThreadWaiting(alertedThread)) {
    std::this_thread::yield();
  }
  KiAlertThread(alertedThread, STATUS_ALERTED);
  EXPECT_EQ(1u, countTraced("probe Create waits at the gate")) << "the alerted CREATE reached its handler";
  KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
  first.join();
  alerted.join();
  probeGateCreates(nullptr);
  EXPECT_EQ(STATUS_SUCCESS, firstStatus);
  EXPECT_EQ(STATUS_SUCCESS, alertedStatus);
  EXPECT_EQ(2u, countTraced("probe Create waits at the gate"));
  for (PFILE_OBJECT file : {firstFile, alertedFile}) {
    if (file != nullptr) {
      ObDereferenceObject(file);
    }
  }
}

} // namespace
