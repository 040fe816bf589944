// The Cleaner's workers on a running PC with kvusb's and the LAN packages preinstalled by DIFx and the maker's
// devices known to the device tree: which devices and store folders go, the OEM INF restore, a folder that
// survives, and the search for plugged-in adapters.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <win/difxapi.h>

#include "CleanerContext.h"
#include "CleanerRemoval.h"
#include "CleanerSettings.h"
#include "SetupPcFixture.h"
#include "WorkerPage.h"

namespace {

const char kMakerClassText[] = "{4B565553-4200-4B56-8000-000000000001}";
const char kUsbClassText[] = "{36FC9E60-C465-11CF-8056-444553540000}";
const char kNetClassText[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

class CleanerRemovalTest : public SetupPcFixture {
protected:
  void SetUp() override
  {
    // The Cleaner is built for the running Windows: the 32-bit one runs on a 32-bit Windows 7.
    if (sizeof(void*) == 4) {
      m_Profile = "7-x86";
    }
    SetupPcFixture::SetUp();
    SelectSetupProgram(kCleanerProgram);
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
    if (sizeof(void*) == 4) {
      EXPECT_EQ(g_CleanerContext.isX64Workstation, 0);
      return false;
    }
    EXPECT_EQ(g_CleanerContext.isX64Workstation, 1);
    return true;
  }

  // A package of setup/inf with its driver image (any bytes unless given) on the medium folder C:\<folder>; extra
  // is appended to the INF, so that two versions differ. The INF's path on the PC.
  std::string PutPackage(const std::string& inf, const std::string& folder, const std::string& extra = "",
                         const char* image = nullptr)
  {
    const std::filesystem::path medium = m_Machine + "/C/" + folder;
    std::filesystem::create_directories(medium);
    std::ifstream source(std::string(KV_SETUP_INF_DIR) + "/" + inf + ".inf", std::ios::binary);
    std::ofstream(medium / (inf + ".inf"), std::ios::binary)
        << std::string(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()) << extra;
    if (image != nullptr) {
      std::filesystem::copy_file(image, medium / (inf + ".sys"), std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(medium / (inf + ".sys"), std::ios::binary) << inf << " image";
    }
    return "C:\\" + folder + "\\" + inf + ".inf";
  }
  void Preinstall(const std::string& inf, const std::string& folder, const std::string& extra = "")
  {
    const std::string path = PutPackage(inf, folder, extra);
    BOOL reboot = FALSE;
    ASSERT_EQ(DriverPackageInstallA(path.c_str(), 0, nullptr, &reboot), ERROR_SUCCESS) << path;
  }

  // A device the PC knows but that is not plugged in: its Enum key and, with an INF, its driver key.
  void AddDevice(const std::string& instanceId, const std::string& hardwareId, const char* classGuid,
                 const std::string& infPath = "")
  {
    const std::string driver = std::string(classGuid) + "\\" + std::to_string(1000 + m_Devices++);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + instanceId).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string ids = hardwareId + std::string(2, '\0');
    RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.data()),
                   static_cast<DWORD>(ids.size()));
    SetText(key, "ClassGUID", classGuid);
    SetText(key, "Driver", driver);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (!infPath.empty()) {
      SetText(key, "InfPath", infPath);
    }
    RegCloseKey(key);
  }
  static void SetText(HKEY key, const char* name, const std::string& text)
  {
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }

  static int PresentMakerDevices()
  {
    int found = 0;
    EnumerateDevices(DIGCF_PRESENT, "USB\\VID_1D4B", &kMakerDeviceClass, nullptr, nullptr, &found);
    return found;
  }

  bool Known(const std::string& instanceId)
  {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Enum\\" + instanceId).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  size_t StoreFolders(const std::string& inf) const
  {
    size_t count = 0;
    const std::filesystem::path repository = m_Machine + "/C/Windows/System32/DriverStore/FileRepository";
    for (const auto& entry : std::filesystem::directory_iterator(repository)) {
      count += entry.path().filename().string().rfind(inf + ".inf_", 0) == 0 ? 1 : 0;
    }
    return count;
  }
  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/C/" + relative); }
  std::string CleanerLog() const { return Read("C/Windows/Temp/kvUsbCleaner.log"); }
  size_t Count(const std::string& text) const
  {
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

  std::vector<POSTED> Remove(RemovalParams params) { return m_Page.Run(RemoveDeviceThreadProc, &params); }

  CWorkerPage m_Page;
  int m_Devices = 0;
};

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
  Preinstall("kvusb", "usb1");
  Preinstall("kvusb", "usb2", "; a later driver version\r\n");
  ASSERT_EQ(StoreFolders("kvusb"), 2u);
  AddDevice("USB\\VID_1D4B&PID_3000\\A1", "USB\\VID_1D4B&PID_3000&REV_0100", kMakerClassText, "oem0.inf");
  AddDevice("USB\\VID_1D4B&PID_3000\\B2", "usb\\vid_1d4b&pid_3000&rev_0100", kMakerClassText, "oem1.inf");
  AddDevice("USB\\VID_0BDA&PID_8153\\C3", "USB\\VID_0BDA&PID_8153", kMakerClassText);
  AddDevice("USB\\VID_1D4B&PID_3000\\D4", "USB\\VID_1D4B&PID_3000", kUsbClassText);
  AddDevice("ROOT\\HUB\\0000", "USB\\ROOT_HUB20", kUsbClassText);

  EXPECT_EQ(Remove(Params(true, false, true, false)), kRemovedNoRestart);
  EXPECT_FALSE(Known("USB\\VID_1D4B&PID_3000\\A1"));
  EXPECT_FALSE(Known("USB\\VID_1D4B&PID_3000\\B2")) << "a lower-case hardware ID matches too";
  EXPECT_TRUE(Known("USB\\VID_0BDA&PID_8153\\C3")) << "another vendor's device of the class";
  EXPECT_TRUE(Known("USB\\VID_1D4B&PID_3000\\D4")) << "the USB class is left alone";
  EXPECT_TRUE(Known("ROOT\\HUB\\0000"));
  EXPECT_EQ(StoreFolders("kvusb"), 0u);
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
  Preinstall("kvusb", "usb1");
  Preinstall("orvinet", "lan1");
  Preinstall("vexn01", "lan2");
  // Windows lost the published copy of kvusb's package; a device of the USB class still names it.
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.pnf");
  AddDevice("USB\\VID_1D4B&PID_3000\\D4", "USB\\VID_1D4B&PID_3000", kUsbClassText, "oem0.inf");
  AddDevice("USB\\VID_0001&PID_0001\\T5", "USB\\CAPI_TRANSPORT", kUsbClassText);
  AddDevice("USB\\VID_0BDA&PID_0001\\E6", "USB\\VID_0BDA&PID_0001", kUsbClassText);
  AddDevice("USB\\VID_1D4B&PID_4000\\L7", "USB\\VID_1D4B&PID_4000", kNetClassText, "oem1.inf");
  AddDevice("PCI\\VEN_8086&DEV_100E\\N8", "PCI\\VEN_8086&DEV_100E", kNetClassText, "net.inf");

  RemovalParams params = Params(true, true, true, true);
  params.isX64Workstation = 0;
  EXPECT_EQ(Remove(params), kRemovedNoRestart);
  EXPECT_STREQ(g_CleanerContext.oemInfNames[0], "oem0.inf");
  EXPECT_STREQ(g_CleanerContext.oemInfNames[1], "") << "net.inf and blank paths are not collected";
  EXPECT_FALSE(Known("USB\\VID_1D4B&PID_3000\\D4"));
  EXPECT_FALSE(Known("USB\\VID_0001&PID_0001\\T5"));
  EXPECT_TRUE(Known("USB\\VID_0BDA&PID_0001\\E6"));
  EXPECT_FALSE(Known("USB\\VID_1D4B&PID_4000\\L7"));
  EXPECT_TRUE(Known("PCI\\VEN_8086&DEV_100E\\N8")) << "a network card of another maker stays";
  EXPECT_EQ(StoreFolders("kvusb"), 0u);
  EXPECT_EQ(StoreFolders("orvinet"), 0u);
  EXPECT_EQ(StoreFolders("vexn01"), 0u);
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf")) << "the restored copy went with its package";
}

TEST_F(CleanerRemovalTest, AFolderThatSurvivesItsUninstallEndsItsLoopAndIsReported)
{
  Preinstall("kvusb", "usb1");
  std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
  const std::vector<POSTED> posted = Remove(Params(false, false, true, false));
  EXPECT_EQ(posted.back(), (POSTED{WM_KV_REMOVAL_DONE, kRemovalStepFailed}));
  EXPECT_EQ(StoreFolders("kvusb"), 1u);
  EXPECT_EQ(Count("Driverpackage entfernen"), 1u);
}

TEST_F(CleanerRemovalTest, OnAnX64WorkstationTheEarlierLanPackagesStay)
{
  if (!OnX64Workstation()) {
    GTEST_SKIP() << "the 32-bit Cleaner runs on a 32-bit Windows";
  }
  Preinstall("orvinet", "lan1");
  Preinstall("vexn01", "lan2");
  EXPECT_EQ(Remove(Params(false, true, false, true)), kRemovedNoRestart);
  EXPECT_EQ(StoreFolders("orvinet"), 0u);
  EXPECT_EQ(StoreFolders("vexn01"), 1u);
}

TEST_F(CleanerRemovalTest, TheSearchFindsAPluggedInAdapterUntilItIsUnplugged)
{
  // As another product's installer puts kvusb's package on the PC.
  EXPECT_FALSE(m_Pc->Request("preinstall", {"C:\\usb1\\kvusb.inf"}));
  ASSERT_TRUE(m_Pc->Request("preinstall", {PutPackage("kvusb", "usb1", "", KVUSB_PATH)}));
  ASSERT_TRUE(m_Pc->Answers("plug", {"adapter"}, "port 1"));
  RemovalParams params = Params(true, true, false, false);
  EXPECT_EQ(m_Page.Run(SearchAktiveDeviceThreadProc, &params),
            (std::vector<POSTED>{{WM_KV_REMOVAL_STEP, 0}, {WM_KV_SEARCH_DONE, 1}}));
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  // The PnP manager takes the devnode away on its own thread.
  for (int wait = 0; wait < 200 && PresentMakerDevices() != 0; wait++) {
    Sleep(50);
  }
  EXPECT_EQ(m_Page.Run(SearchAktiveDeviceThreadProc, &params),
            (std::vector<POSTED>{{WM_KV_REMOVAL_STEP, 0}, {WM_KV_SEARCH_DONE, 0}}));
  EXPECT_NE(CleanerLog().find("SearchAktiveDeviceThreadProc:EnumerateDevices"), std::string::npos);
}

} // namespace
