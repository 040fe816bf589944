// The Cleaner's workers on a running PC with kvusb's and the LAN packages preinstalled by DIFx and the maker's
// devices known to the device tree: which devices and store folders go, the OEM INF restore, a folder that
// survives, and the search for plugged-in adapters.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <memory>
#include <vector>

#include "CleanerContext.h"
#include "CleanerRemoval.h"
#include "CleanerPc.h"
#include "CleanerSettings.h"
#include "SetupPcFixture.h"
#include "WorkerPage.h"

namespace {

// Each test puts driver packages and devices on the fixture's PC, mostly through m_Cleaner, and
// then runs one of the Cleaner's thread procedures through m_Page, which returns the messages the
// worker posted. The tests compare those messages with the devices, store folders, INF files and
// log lines left afterwards. The worker's choices come in a RemovalParams that Params fills partly
// from g_CleanerContext. SetUp therefore has an order to keep: profile, base fixture, m_Cleaner,
// then an emptied context with fresh system flags.
class CleanerRemovalTest : public SetupPcFixture {
protected:
  void SetUp() override
  {
    // The Cleaner is built for the running Windows: the 32-bit one runs on a 32-bit Windows 7.
    if (sizeof(void*) == 4) {
      m_Profile = "7-x86";
    }
    SetupPcFixture::SetUp();
    m_Cleaner = std::make_unique<CCleanerPc>(m_Machine);
    SelectSetupProgram(kCleanerProgram);
    // The context is global, so OEM INF names collected by one test would still be there in the
    // next. The flags are set after this because the assignment clears them.
    g_CleanerContext = CleanerContext{};
    SetCleanerSystemFlags(&g_CleanerContext);
  }

  void TearDown() override
  {
    if (m_Pc != nullptr) {
      SetupPcFixture::TearDown();
    }
  }

  // The x64-workstation branches are the 64-bit Cleaner's only.
  bool OnX64Workstation()
  {
    // The build decides which flag value is right, and both cases check it. A wrongly detected
    // system thus fails the test instead of just skipping it.
    if (sizeof(void*) == 4) {
      EXPECT_EQ(g_CleanerContext.isX64Workstation, 0);
      return false;
    }
    EXPECT_EQ(g_CleanerContext.isX64Workstation, 1);
    return true;
  }

  // Counts the maker's devices that are plugged in now; DIGCF_PRESENT leaves out those Windows
  // merely remembers. The search test polls it after unplugging.
  static int PresentMakerDevices()
  {
    int found = 0;
    EnumerateDevices(DIGCF_PRESENT, "USB\\VID_1D4B", &kMakerDeviceClass, nullptr, nullptr, &found);
    return found;
  }

  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/C/" + relative); }
  std::string CleanerLog() const { return Read("C/Windows/Temp/kvUsbCleaner.log"); }
  size_t Count(const std::string& text) const
  {
    // Reads the log once, so the whole count refers to one state of the file.
    const std::string log = CleanerLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      count++;
    }
    return count;
  }

  RemovalParams Params(bool usbDevices, bool lanDevices, bool usbPackages, bool lanPackages)
  {
    return RemovalParams{nullptr,
                         m_Page.Window(),
                         kDevClassUsb,
                         kMakerDeviceClass,
                         kDevClassNet,
                         usbDevices,
                         lanDevices,
                         usbPackages,
                         lanPackages,
                         g_CleanerContext.isXp,
                         g_CleanerContext.isX64Workstation};
  }

  // Taken by value: the worker gets a pointer to this copy, so callers can pass the result of
  // Params directly.
  std::vector<POSTED> Remove(RemovalParams params) { return m_Page.Run(RemoveDeviceThreadProc, &params); }

  CWorkerPage m_Page;
  std::unique_ptr<CCleanerPc> m_Cleaner;
};

// What a worker posts when every step succeeds and no restart is needed. The list is the same
// whichever devices and packages were selected, so it suits runs with different flags.
const std::vector<POSTED> kRemovedNoRestart = {{WM_KV_REMOVAL_STEP, 0},
                                               {WM_KV_REMOVAL_STEP, 0},
                                               {WM_KV_REMOVAL_STEP, 0},
                                               {WM_KV_REMOVAL_ALMOST_DONE, 0},
                                               {WM_KV_REMOVAL_DONE, 0}};

TEST_F(CleanerRemovalTest, OnAnX64WorkstationTheMakersDevicesAndBothKvusbFoldersGoAndTheUsbClassStays)
{
  if (!OnX64Workstation()) {
    GTEST_SKIP() << "the 32-bit Cleaner runs on a 32-bit Windows";
  }
  m_Cleaner->Preinstall("kvusb", "usb1");
  // The added text makes this package differ from the first, so the store keeps it in a second
  // folder. The assertion below confirms that, as the later counts of 2 rest on it.
  m_Cleaner->Preinstall("kvusb", "usb2", "; a later driver version\r\n");
  ASSERT_EQ(m_Cleaner->StoreFolders("kvusb"), 2u);
  m_Cleaner->AddDevice("USB\\VID_1D4B&PID_3000\\A1", "USB\\VID_1D4B&PID_3000&REV_0100", kMakerClassText, "oem0.inf");
  m_Cleaner->AddDevice("USB\\VID_1D4B&PID_3000\\B2", "usb\\vid_1d4b&pid_3000&rev_0100", kMakerClassText, "oem1.inf");
  m_Cleaner->AddDevice("USB\\VID_0BDA&PID_8153\\C3", "USB\\VID_0BDA&PID_8153", kMakerClassText);
  m_Cleaner->AddDevice("USB\\VID_1D4B&PID_3000\\D4", "USB\\VID_1D4B&PID_3000", kUsbClassText);
  m_Cleaner->AddDevice("ROOT\\HUB\\0000", "USB\\ROOT_HUB20", kUsbClassText);

  // Of the five devices only A1 and B2 are in the maker's class and carry its vendor ID, so two
  // removals are logged.
  EXPECT_EQ(Remove(Params(true, false, true, false)), kRemovedNoRestart);
  EXPECT_FALSE(m_Cleaner->Known("USB\\VID_1D4B&PID_3000\\A1"));
  EXPECT_FALSE(m_Cleaner->Known("USB\\VID_1D4B&PID_3000\\B2")) << "a lower-case hardware ID matches too";
  EXPECT_TRUE(m_Cleaner->Known("USB\\VID_0BDA&PID_8153\\C3")) << "another vendor's device of the class";
  EXPECT_TRUE(m_Cleaner->Known("USB\\VID_1D4B&PID_3000\\D4")) << "the USB class is left alone";
  EXPECT_TRUE(m_Cleaner->Known("ROOT\\HUB\\0000"));
  EXPECT_EQ(m_Cleaner->StoreFolders("kvusb"), 0u);
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_FALSE(OnDisk("Windows/inf/oem1.inf"));
  EXPECT_EQ(Count("Driverpackage entfernen"), 2u);
  EXPECT_EQ(Count("Device wurde entfernt."), 2u);
  // What DIFx leaves behind without DRIVER_PACKAGE_DELETE_FILES: the driver and its service.
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvusb.sys"));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kvusb", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(CleanerRemovalTest, ElsewhereTheUsbClassTransportDevicesAndOldLanPackagesGoAndAMissingOemInfIsRestored)
{
  m_Cleaner->Preinstall("kvusb", "usb1");
  m_Cleaner->Preinstall("orvinet", "lan1");
  m_Cleaner->Preinstall("vexn01", "lan2");
  // Windows lost the published copy of kvusb's package; a device of the USB class still names it.
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.pnf");
  // This device names the lost oem0.inf, which is how the worker learns the name under which to
  // restore it.
  m_Cleaner->AddDevice("USB\\VID_1D4B&PID_3000\\D4", "USB\\VID_1D4B&PID_3000", kUsbClassText, "oem0.inf");
  // T5 does not have the maker's vendor ID and goes because of its CAPI_TRANSPORT hardware ID. E6
  // has neither mark and stays.
  m_Cleaner->AddDevice("USB\\VID_0001&PID_0001\\T5", "USB\\CAPI_TRANSPORT", kUsbClassText);
  m_Cleaner->AddDevice("USB\\VID_0BDA&PID_0001\\E6", "USB\\VID_0BDA&PID_0001", kUsbClassText);
  m_Cleaner->AddDevice("USB\\VID_1D4B&PID_4000\\L7", "USB\\VID_1D4B&PID_4000", kNetClassText, "oem1.inf");
  m_Cleaner->AddDevice("PCI\\VEN_8086&DEV_100E\\N8", "PCI\\VEN_8086&DEV_100E", kNetClassText, "net.inf");

  RemovalParams params = Params(true, true, true, true);
  // Overrides the detected value, so the 64-bit build runs this branch too.
  params.isX64Workstation = 0;
  EXPECT_EQ(Remove(params), kRemovedNoRestart);
  // D4's INF is the single name collected; the next slot stays empty although L7 names oem1.inf.
  EXPECT_STREQ(g_CleanerContext.oemInfNames[0], "oem0.inf");
  EXPECT_STREQ(g_CleanerContext.oemInfNames[1], "") << "net.inf and blank paths are not collected";
  EXPECT_FALSE(m_Cleaner->Known("USB\\VID_1D4B&PID_3000\\D4"));
  EXPECT_FALSE(m_Cleaner->Known("USB\\VID_0001&PID_0001\\T5"));
  EXPECT_TRUE(m_Cleaner->Known("USB\\VID_0BDA&PID_0001\\E6"));
  EXPECT_FALSE(m_Cleaner->Known("USB\\VID_1D4B&PID_4000\\L7"));
  EXPECT_TRUE(m_Cleaner->Known("PCI\\VEN_8086&DEV_100E\\N8")) << "a network card of another maker stays";
  EXPECT_EQ(m_Cleaner->StoreFolders("kvusb"), 0u);
  EXPECT_EQ(m_Cleaner->StoreFolders("orvinet"), 0u);
  EXPECT_EQ(m_Cleaner->StoreFolders("vexn01"), 0u);
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf")) << "the restored copy went with its package";
}

TEST_F(CleanerRemovalTest, AFolderThatSurvivesItsUninstallEndsItsLoopAndIsReported)
{
  m_Cleaner->Preinstall("kvusb", "usb1");
  // No device names oem0.inf in this test, so unlike in the test above it is not restored and the
  // uninstall fails.
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
  const std::vector<POSTED> posted = Remove(Params(false, false, true, false));
  EXPECT_EQ(posted.back(), (POSTED{WM_KV_REMOVAL_DONE, kRemovalStepFailed}));
  EXPECT_EQ(m_Cleaner->StoreFolders("kvusb"), 1u);
  // One log line for one remaining folder: the loop gave up after the first failure and did not
  // try the same folder again and again.
  EXPECT_EQ(Count("Driverpackage entfernen"), 1u);
}

TEST_F(CleanerRemovalTest, OnAnX64WorkstationTheEarlierLanPackagesStay)
{
  if (!OnX64Workstation()) {
    GTEST_SKIP() << "the 32-bit Cleaner runs on a 32-bit Windows";
  }
  m_Cleaner->Preinstall("orvinet", "lan1");
  m_Cleaner->Preinstall("vexn01", "lan2");
  // With the flag at 0 both packages went in the test further up; with it set, orvinet goes and
  // vexn01 is kept.
  EXPECT_EQ(Remove(Params(false, true, false, true)), kRemovedNoRestart);
  EXPECT_EQ(m_Cleaner->StoreFolders("orvinet"), 0u);
  EXPECT_EQ(m_Cleaner->StoreFolders("vexn01"), 1u);
}

TEST_F(CleanerRemovalTest, TheSearchFindsAPluggedInAdapterUntilItIsUnplugged)
{
  // As another product's installer puts kvusb's package on the PC.
  EXPECT_FALSE(m_Pc->Request("preinstall", {"C:\\usb1\\kvusb.inf"}));
  // The package goes in before the adapter is plugged in: a device gets its class from its INF,
  // and PresentMakerDevices looks in the maker's class.
  ASSERT_TRUE(m_Pc->Request("preinstall", {m_Cleaner->PutPackage("kvusb", "usb1", "", KVUSB_PATH)}));
  ASSERT_TRUE(m_Pc->Answers("plug", {"adapter"}, "port 1"));
  RemovalParams params = Params(true, true, false, false);
  // The value sent with WM_KV_SEARCH_DONE tells the outcome: 1 while the adapter is plugged in, 0
  // after it is gone.
  EXPECT_EQ(m_Page.Run(SearchAktiveDeviceThreadProc, &params),
            (std::vector<POSTED>{{WM_KV_REMOVAL_STEP, 0}, {WM_KV_SEARCH_DONE, 1}}));
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  // The PnP manager takes the devnode away on its own thread.
  for (int wait = 0; wait < 200 && PresentMakerDevices() != 0; wait++) {
    // At most 200 waits of 50 ms, ten seconds in all. If the device is still present then, the
    // test goes on and the search below fails the comparison.
    Sleep(50);
  }
  EXPECT_EQ(m_Page.Run(SearchAktiveDeviceThreadProc, &params),
            (std::vector<POSTED>{{WM_KV_REMOVAL_STEP, 0}, {WM_KV_SEARCH_DONE, 0}}));
  EXPECT_NE(CleanerLog().find("SearchAktiveDeviceThreadProc:EnumerateDevices"), std::string::npos);
}

} // namespace
