// kvcapi's layer-1 interface against the real kvusb on a simulated PC hosted by
// the test: kvcapi (this image, with stand-ins for the PLCI, the NCCI and the
// broadcast) started for its root device, adapters plugged and pulled,
// D-channel frames sent up by the adapter's firmware model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "CCApplication.h"
#include "CCapiDevice.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "EngineDoubles.h"
#include "ImageTrace.h"
#include "KDriverBase.h"
#include "KvcapiRootDevice.h"
#include "MessageBuilder.h"
#include "ReleaseGate.h"
#include "SimPc.h"
#include "UsbDeviceGlue.h"
#include "adapter/AdapterModel.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr GUID AdapterClass = {0x4B565530, 0x1A2B, 0x4C3D, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr const char* Image = "kvcapil1";

VOID NTAPI vetoUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI vetoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
  driver->DriverUnload = vetoUnload;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI vetoQueryRemove(PVOID notification, PVOID)
{
  auto* header = static_cast<PPLUGPLAY_NOTIFICATION_HEADER>(notification);
  return IsEqualGUID(header->Event, GUID_TARGET_DEVICE_QUERY_REMOVE) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

class NoSignal : public CCapiSignalInterface {
public:
  void onSignalMessage(CCApplication*) override {}
};

class Released : public CCapiReleaseInterface {
public:
  void onApplicationReleased(CCApplication* application) override
  {
    application->manager()->queueUnusedApplication(application);
    ++count;
  }
  std::atomic<int> count{0};
};

// One adapter model plugged into the PC's USB host.
struct PluggedAdapter {
  std::unique_ptr<kvsim::CAdapterModel> model;
  std::unique_ptr<CUsbDeviceGlue> glue;
  ULONG port = 0;
  bool plugged = false;
};

class Layer1Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_session.begin(Image);
    engineDoubles().reset();
    char folder[] = "/tmp/kvcapil1.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    ASSERT_EQ(STATUS_SUCCESS, CSimPc::Instance().Boot(m_folder + "/pc"));
    ASSERT_EQ(STATUS_SUCCESS, CSimPc::Instance().InstallDriver("kvusb", KVUSB_IMAGE));
    ASSERT_EQ(STATUS_SUCCESS,
              CSimPc::Instance().RegisterHardwareId(u"USB\\VID_1D4B&PID_3000", u"kvusb", AdapterClass, u"Telvex"));
  }

  void TearDown() override
  {
    if (m_application != nullptr) {
      int released = m_released.count;
      EXPECT_EQ(STATUS_PENDING,
                CCapiManager::global()->releaseApplication(m_application->applicationId(), &m_released));
      EXPECT_TRUE(waitUntil([&] { return m_released.count > released; }));
    }
    // kvcapi goes before the adapters, so that no request of its own meets their surprise removal.
    if (m_devnode != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
    }
    for (PluggedAdapter& adapter : m_adapters) {
      unplug(adapter);
    }
    KvPnpRemoveAll();
    if (m_driver != nullptr) {
      EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(m_driver));
    }
    CSimPc::Instance().Shutdown();
    m_adapters.clear();
    KiPoolClearFailures();
    EXPECT_TRUE(KiPoolQueryModule(Image).empty()) << "pool blocks left";
    EXPECT_EQ(0, engineDoubles().plcisAlive);
    for (const std::string& stop : m_session.end()) {
      ADD_FAILURE() << "stop: " << stop;
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  void startKvcapi()
  {
    ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapi", DriverEntry, &m_driver));
    // The driver took its masks from the registry and named its trace itself;
    // the test wants every line, under the image's name.
    commonMask = driverMask = 0xFFFFFFFF;
    g_pDebugTrace->setName(Image);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_devnode = CSimPc::Instance().CreateRootDevice(kvcapiRootDevice(), &status);
    ASSERT_NE(nullptr, m_devnode);
    ASSERT_EQ(STATUS_SUCCESS, status);
  }

  PluggedAdapter& plug(kvsim::AdapterSettings settings = {})
  {
    m_adapters.emplace_back();
    PluggedAdapter& adapter = m_adapters.back();
    adapter.model = std::make_unique<kvsim::CAdapterModel>(settings);
    adapter.glue = std::make_unique<CUsbDeviceGlue>(*adapter.model);
    EXPECT_EQ(STATUS_SUCCESS, CSimPc::Instance().PlugUsb(adapter.glue.get(), &adapter.port));
    adapter.plugged = true;
    return adapter;
  }

  static void unplug(PluggedAdapter& adapter)
  {
    if (adapter.plugged) {
      CSimPc::Instance().UnplugUsb(adapter.port);
      adapter.plugged = false;
    }
  }

  static bool waitUntil(const std::function<bool()>& predicate)
  {
    for (int i = 0; i < 5000; ++i) {
      if (predicate()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
  }

  // How many of the image's lines contain text.
  static size_t count(const std::string& text)
  {
    size_t found = 0;
    for (const std::string& line : kvtest::imageTraceTexts(Image)) {
      found += line.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
  }
  static bool waitForLines(const std::string& text, size_t lines)
  {
    return waitUntil([&] { return count(text) >= lines; });
  }

  // The adapter's D-channel is open at kvcapi and both reads are posted: the
  // n-th time.
  static bool dChannelReady(size_t times)
  {
    return waitForLines("#vc 0 open completed, status 0", times) && waitForLines("dchSetupRead()", 2 * times);
  }

  // What the stand-in broadcast recorded: the call reference of every SETUP
  // that reached the worker.
  static std::vector<ULONG> setups()
  {
    std::vector<ULONG> references;
    for (const EngineCall& call : engineDoubles().takeCalls()) {
      if (std::string(call.what) == "broadcast setup") {
        references.push_back(call.value);
      }
    }
    return references;
  }

  // A SETUP from the network (call reference flag set: from the side that did
  // not allocate it).
  // An adapter whose control transfers carry frames longer than kvcapi reads.
  PluggedAdapter& plugForLongFrames()
  {
    kvsim::AdapterSettings settings;
    settings.MaxControlTransferSize = 512;
    return plug(settings);
  }

  static kvsim::Block setupFrame(UCHAR callReference)
  {
    return {0, 0x08, 0x01, static_cast<UCHAR>(callReference), 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3};
  }

  static void waitForSetups(size_t expected, std::vector<ULONG>* references)
  {
    ASSERT_TRUE(waitUntil([&] {
      std::vector<ULONG> more = setups();
      references->insert(references->end(), more.begin(), more.end());
      return references->size() >= expected;
    }));
  }

  kvtest::ImageSession m_session;
  std::string m_folder;
  PDRIVER_OBJECT m_driver = nullptr;
  PKV_DEVNODE m_devnode = nullptr;
  std::deque<PluggedAdapter> m_adapters;
  CCApplication* m_application = nullptr;
  NoSignal m_signal;
  Released m_released;
};

TEST_F(Layer1Test, AnAdapterPresentAtStartIsOpenedAndItsFramesReachTheWorkerBehindKvusbsHeader)
{
  PluggedAdapter& adapter = plug();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));
  EXPECT_EQ(1u, count(" DCH block size "));
  EXPECT_EQ(1u, count("New usb lower device instance"));

  // Frames one after the other, more than the two reads: each read is posted
  // again.
  for (UCHAR reference = 1; reference <= 5; ++reference) {
    adapter.model->QueueBlockForPc(setupFrame(reference));
  }
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(5, &references));
  EXPECT_EQ((std::vector<ULONG>{1, 2, 3, 4, 5}), references) << "call references parsed at the payload offset";
}

TEST_F(Layer1Test, AReadWithoutFrameOrWithAFrameTooLongIsDroppedAndTheChannelStaysAlive)
{
  PluggedAdapter& adapter = plugForLongFrames();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));

  adapter.model->QueueBlockForPc({0});
  ASSERT_TRUE(waitForLines("! #vc 0, rx ", 1)) << "the header alone carries no frame";
  kvsim::Block tooLong(300, 0x55);
  tooLong[0] = 0;
  adapter.model->QueueBlockForPc(tooLong);
  ASSERT_TRUE(waitUntil([] { return count("failed status C0000023") == 1; })) << "kvusb refused the read";
  for (int twice = 0; twice < 2; ++twice) {
    adapter.model->QueueBlockForPc({0});
  }
  adapter.model->QueueBlockForPc(setupFrame(9));
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(1, &references));
  EXPECT_EQ(9u, references[0]);
}

// A D-channel frame as long as the longest the coder builds (265 octets) is read whole, not refused for its length.
TEST_F(Layer1Test, AFrameOfTheLongestLengthIsReadWhole)
{
  PluggedAdapter& adapter = plugForLongFrames();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));

  kvsim::Block longest = setupFrame(7);
  const size_t frameLength = 265;
  const size_t userUserLength = frameLength - (longest.size() - 1) - 2;
  longest.push_back(0x7E);
  longest.push_back(static_cast<UCHAR>(userUserLength));
  longest.push_back(0x04);
  longest.resize(1 + frameLength, 'u');
  adapter.model->QueueBlockForPc(longest);
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(1, &references));
  EXPECT_EQ(7u, references[0]);
  EXPECT_EQ(0u, count("failed status C0000023"));
}

TEST_F(Layer1Test, RemovalEndsTheCallsOnTheWorkerAndTheNextAdapterIsServed)
{
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  PluggedAdapter& first = plug();
  ASSERT_TRUE(dChannelReady(1));
  // A second adapter is not served while the first is.
  kvsim::AdapterSettings other;
  other.SerialNumber = "KV30000002";
  other.Msn = "4712";
  PluggedAdapter& second = plug(other);

  m_application = CCapiManager::global()->registerApplication(1, 2, 512, &m_signal);
  ASSERT_NE(nullptr, m_application);
  kvtest::MessageBuilder connect(static_cast<USHORT>(m_application->applicationId()), CapiConnectReq, 1);
  connect.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, m_application->putMessage(connect.build().data()));
  ASSERT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci request"); })) << "the CONNECT_REQ made its PLCI";
  EXPECT_EQ(1u, count("New usb lower device instance"));

  unplug(first);
  ASSERT_TRUE(waitForLines("Close lower layer USB instance", 1));
  ASSERT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci layer 1 removed"); }))
      << "the PLCI heard of the removal";
  // The adapter still plugged is found once the first has gone.
  ASSERT_TRUE(dChannelReady(2));
  second.model->QueueBlockForPc(setupFrame(3));
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(1, &references));
}

// The reads kvusb ends with an error when the adapter goes are not posted again: only the next adapter's open
// posts reads.
TEST_F(Layer1Test, AReadEndedByTheAdaptersGoingIsNotPostedAgain)
{
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  PluggedAdapter& first = plug();
  ASSERT_TRUE(dChannelReady(1));
  const size_t posted = count("dchSetupRead()");
  ASSERT_EQ(CCapiL1Interface::PostedReads, posted);

  unplug(first);
  ASSERT_TRUE(waitUntil([] { return count("#vc 0, rx ") >= CCapiL1Interface::PostedReads; }))
      << "kvusb ended the posted reads";
  EXPECT_EQ(CCapiL1Interface::PostedReads, count("failed status") + count("cancelled, irp"));
  ASSERT_TRUE(waitForLines("Close lower layer USB instance", 1));
  kvsim::AdapterSettings other;
  other.SerialNumber = "KV30000002";
  plug(other);
  ASSERT_TRUE(dChannelReady(2));
  EXPECT_EQ(2 * posted, count("dchSetupRead()")) << "a read was posted again after its error";
}

TEST_F(Layer1Test, ACancelledQueryRemoveOpensTheAdapterAgain)
{
  PluggedAdapter& adapter = plug();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));

  // Another driver, told of the query-remove after kvcapi, vetoes it once
  // kvcapi has closed its open.
  PDRIVER_OBJECT vetoDriver = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, KvCreateDriver(u"kvcapiveto", vetoEntry, &vetoDriver));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Telvex3000_1");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device));
  PVOID veto = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file, vetoDriver,
                                                           vetoQueryRemove, nullptr, &veto));
  PKV_DEVNODE usbDevnode = KvPnpDevnodeOfDevice(device);
  ASSERT_NE(nullptr, usbDevnode);
  EXPECT_NE(STATUS_SUCCESS, KvPnpQueryRemoveDevice(usbDevnode));
  IoUnregisterPlugPlayNotificationEx(veto);
  ObDereferenceObject(file);
  EXPECT_EQ(STATUS_SUCCESS, KvUnloadDriver(vetoDriver));
  EXPECT_EQ(1u, count("Close lower layer USB instance"));

  ASSERT_TRUE(dChannelReady(2)) << "the adapter is served again";
  adapter.model->QueueBlockForPc(setupFrame(4));
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(1, &references));
}

TEST_F(Layer1Test, ResumeOpensTheDChannelAgain)
{
  plug();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));
  ASSERT_EQ(STATUS_SUCCESS, CSimPc::Instance().Sleep());
  ASSERT_EQ(STATUS_SUCCESS, CSimPc::Instance().Wake());
  ASSERT_TRUE(dChannelReady(2));
}

// kvcapi removed while kvusb still holds its D-channel open, which the adapter never answers: the removal waits
// until the open is back, so that its completion does not run into the layer-1 interface gone with the device.
TEST_F(Layer1Test, TheRemovalWaitsForTheDChannelOpenKvusbStillHolds)
{
  kvsim::FaultRule neverAnswered;
  neverAnswered.Request = kvsim::AdapterVendorOpenStream;
  neverAnswered.Action = kvsim::FaultAction::Nak;
  PluggedAdapter& adapter = plug();
  adapter.model->AddFault(neverAnswered);
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(waitForLines("L1 open channel 0", 1));

  std::atomic<bool> removed{false};
  std::thread removal([&] {
    EXPECT_EQ(STATUS_SUCCESS, KvPnpQueryRemoveDevice(m_devnode));
    removed = true;
  });
  bool waited = waitForLines("requests still at kvusb, waiting for them", 1);
  bool removedWithTheOpenOut = removed;
  // The adapter's going ends the open at kvusb.
  unplug(adapter);
  removal.join();
  m_devnode = nullptr;
  EXPECT_TRUE(waited) << "the removal did not wait for the open";
  EXPECT_FALSE(removedWithTheOpenOut);
  const std::vector<std::string> lines = kvtest::imageTraceTexts(Image);
  auto firstWith = [&](const char* text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  auto opened = firstWith("#vc 0 open completed");
  ASSERT_NE(lines.end(), opened) << "the open never came back";
  EXPECT_LT(opened, firstWith("~CCapiDeviceInterface")) << "the open came back after the device was gone";
}

// Received frames wait for a worker held in a release until they hold every block of the layer-1 pool, so that
// the reads cannot be posted again; once the worker has taken the frames, the missed reads are posted and the next
// frame is read.
TEST_F(Layer1Test, ReadsMissedWhileReceivedFramesHoldEveryBlockArePostedWhenOneComesHome)
{
  PluggedAdapter& adapter = plug();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));
  CCApplication* application = CCapiManager::global()->registerApplication(1, 2, 512, &m_signal);
  ASSERT_NE(nullptr, application);
  kvtest::MessageBuilder connect(static_cast<USHORT>(application->applicationId()), CapiConnectReq, 1);
  connect.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, application->putMessage(connect.build().data()));
  ASSERT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci request"); }));
  ReleaseGate gate;
  EXPECT_EQ(STATUS_PENDING, CCapiManager::global()->releaseApplication(application->applicationId(), &m_released));
  ASSERT_TRUE(waitUntil([&] { return gate.held(); }));

  for (UCHAR reference = 1; reference <= CCapiL1Interface::PoolBlocks; ++reference) {
    adapter.model->QueueBlockForPc(setupFrame(reference));
  }
  bool missed = waitForLines("! dchSetupRead() failed, no message buffer avail", CCapiL1Interface::PostedReads);
  gate.open();
  ASSERT_TRUE(missed) << "the frames did not take every block";
  ASSERT_TRUE(waitUntil([&] { return m_released.count == 1; }));
  std::vector<ULONG> references;
  ASSERT_NO_FATAL_FAILURE(waitForSetups(CCapiL1Interface::PoolBlocks, &references));
  EXPECT_TRUE(waitForLines("Retrigger dchSetupRead(), new buffer avail", CCapiL1Interface::PostedReads));
  adapter.model->QueueBlockForPc(setupFrame(CCapiL1Interface::PoolBlocks + 1));
  EXPECT_NO_FATAL_FAILURE(waitForSetups(CCapiL1Interface::PoolBlocks + 1, &references)) << "the next frame is read";
}

// At a shutdown kvcapi stops before the drivers that use it go: the adapter's calls end as at its removal, and a
// release asked for after the stop (a kernel client's close as its device goes) still ends.
TEST_F(Layer1Test, AShutdownEndsTheCallsOnTheAdapterAndAReleaseAfterItEnds)
{
  plug();
  ASSERT_NO_FATAL_FAILURE(startKvcapi());
  ASSERT_TRUE(dChannelReady(1));
  m_application = CCapiManager::global()->registerApplication(1, 2, 512, &m_signal);
  ASSERT_NE(nullptr, m_application);
  kvtest::MessageBuilder connect(static_cast<USHORT>(m_application->applicationId()), CapiConnectReq, 1);
  connect.u32(1).u16(1);
  ASSERT_EQ(CapiInfoSuccess, m_application->putMessage(connect.build().data()));
  ASSERT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci request"); }));

  ASSERT_EQ(STATUS_SUCCESS, KvPoSetSystemPowerState(PowerSystemShutdown));
  EXPECT_TRUE(waitUntil([] { return engineDoubles().tookCall("plci layer 1 removed"); }))
      << "the PLCI heard that its adapter was closed";
  EXPECT_EQ(STATUS_PENDING, CCapiManager::global()->releaseApplication(m_application->applicationId(), &m_released));
  m_application = nullptr;
  EXPECT_TRUE(waitUntil([&] { return m_released.count == 1; })) << "the release never ended";
}

} // namespace
