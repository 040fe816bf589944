// Install's workers on a running PC: the driver worker installing the test driver from fixture INFs of kvcapi and
// kvmpa as root devices that start, its failures at each step, and the uninstall worker taking everything away
// again, by the driver store or by the OEM INFs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "InstallDevices.h"
#include "InstallDriver.h"
#include "InstallFiles.h"
#include "InstallMedium.h"
#include "SetupContext.h"
#include "SetupFixture.h"
#include "SetupPcFixture.h"
#include "WorkerPage.h"

namespace {

class InstallWorkerTest : public SetupPcFixture {
protected:
  void SetUp() override
  {
    if (sizeof(void*) == 4) {
      GTEST_SKIP() << "Install is a 64-bit program: newdev and DIFx refuse 32-bit callers";
    }
    SetupPcFixture::SetUp();
    SetSystemFlags(&g_SetupContext);
    PutMedium("kvcapi", kCapiFixtureClass, true);
    PutMedium("kvmpa", kWanFixtureClass, false);
  }

  void TearDown() override
  {
    if (m_Pc != nullptr) {
      SetupPcFixture::TearDown();
    }
  }

  void PutMedium(const std::string& name, const std::string& classGuid, bool libraries)
  {
    PutFixturePackage(m_Machine + "/D", name, classGuid, libraries, KVPNPDRV_PATH);
  }

  // The driver worker as the progress page starts it, for kvcapi.inf or kvmpa.inf of the medium.
  std::vector<POSTED> Install(const std::string& name, UINT doneMessage = WM_KV_CAPI_STEP_DONE)
  {
    m_InfPath = "D:\\setup\\..\\" + name + ".inf";
    m_HardwareId = name;
    WorkerParams params = {nullptr, m_InfPath.c_str(), m_HardwareId.c_str(), doneMessage, m_Page.Window()};
    return m_Page.Run(InstallDriverThreadProc, &params);
  }

  std::vector<POSTED> Uninstall()
  {
    WorkerParams params = {nullptr, nullptr, nullptr, 0, m_Page.Window()};
    return m_Page.Run(UninstallThreadProc, &params);
  }

  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/C/" + relative); }

  // A file of setup/inf (the CAPI support files and the Java bridges stand in there for the medium's), and its
  // copy into a folder of the PC.
  static std::string Fixture(const std::string& name)
  {
    std::ifstream file(std::string(KV_SETUP_INF_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  void PutFixture(const std::string& name, const std::string& machineFolder) const
  {
    std::filesystem::copy_file(std::string(KV_SETUP_INF_DIR) + "/" + name, m_Machine + "/" + machineFolder + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The devices of every class whose hardware ID contains id.
  static int CountDevices(const char* id)
  {
    int count = 0;
    EnumerateDevices(
        DIGCF_ALLCLASSES, id,
        [](HDEVINFO, PSP_DEVINFO_DATA, DWORD, PVOID userData) {
          ++*static_cast<int*>(userData);
          return 0;
        },
        &count);
    return count;
  }

  std::vector<std::string> StoreFolders(const std::string& name) const
  {
    std::vector<std::string> names;
    const std::filesystem::path repository = m_Machine + "/C/Windows/System32/DriverStore/FileRepository";
    if (std::filesystem::exists(repository)) {
      for (const auto& entry : std::filesystem::directory_iterator(repository)) {
        if (entry.path().filename().string().rfind(name + ".inf_", 0) == 0) {
          names.push_back(entry.path().filename().string());
        }
      }
    }
    return names;
  }

  bool HasService(const char* name)
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    if (service != nullptr) {
      CloseServiceHandle(service);
    }
    if (manager != nullptr) {
      CloseServiceHandle(manager);
    }
    return service != nullptr;
  }

  bool HasServiceKey(const std::string& name) const
  {
    HKEY key = nullptr;
    const bool found = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0,
                                     KEY_READ, &key) == ERROR_SUCCESS;
    if (found) {
      RegCloseKey(key);
    }
    return found;
  }

  // Position of a log text, to read the order of the steps.
  size_t At(const std::string& text) const
  {
    const size_t at = SetupLog().find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return at;
  }

  CWorkerPage m_Page;
  std::string m_InfPath;
  std::string m_HardwareId;
};

// An application holds kvcapi's device during the uninstall: the removal asks for a restart, the driver stays
// loaded, so its service and file cannot go yet; they are marked for the next boot, after which nothing is left.
TEST_F(InstallWorkerTest, WhatAHeldDeviceKeepsAtTheUninstallIsGoneAfterTheRestart)
{
  ASSERT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
  HANDLE held = CreateFileA("\\\\.\\KvPnpTest1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Uninstall().back(), (POSTED{WM_KV_UNINSTALL_DONE, kUninstallNeedsRestart | kUninstallStepFailed}));
  CloseHandle(held);
  EXPECT_EQ(CountDevices("kvcapi"), 0);
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_TRUE(HasServiceKey("kvcapi"));
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_NE(SetupLog().find(Entry("deleteService", "kvcapi", "Service wurde gelöscht.\r\n", 0, true)),
            std::string::npos)
      << SetupLog();

  ShutDown();
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_FALSE(HasServiceKey("kvcapi"));
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_FALSE(OnDisk("Windows/System32/capi2064.dll"));
  EXPECT_TRUE(StoreFolders("kvcapi").empty());
}

// Windows XP Professional x64 Edition (NT 5.2): no driver store, so the uninstall takes the OEM road.
class InstallWorkerXpTest : public InstallWorkerTest {
protected:
  void SetUp() override
  {
    m_Profile = "xp-x64";
    InstallWorkerTest::SetUp();
  }
};

const POSTED kStep = {WM_KV_PROGRESS_STEP, 0};
const POSTED kWorkDone = {WM_KV_WORK_DONE, 0};

TEST_F(InstallWorkerTest, TheDriverWorkerInstallsARootDeviceWhoseDriverStarts)
{
  EXPECT_EQ(Install("kvcapi"),
            (std::vector<POSTED>{kStep, kStep, kStep, kStep, kWorkDone, {WM_KV_CAPI_STEP_DONE, kDriverStepDone}}));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_EQ(CountDevices("kvcapi"), 1);
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_TRUE(OnDisk("Windows/System32/capi2064.dll"));
  EXPECT_TRUE(OnDisk("Windows/SysWOW64/capi2032.dll"));
  EXPECT_EQ(StoreFolders("kvcapi").size(), 1u);
  EXPECT_TRUE(HasService("kvcapi"));

  EXPECT_EQ(Install("kvmpa", WM_KV_LAST_STEP_DONE),
            (std::vector<POSTED>{kStep, kStep, kStep, kStep, kWorkDone, {WM_KV_LAST_STEP_DONE, kDriverStepDone}}));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVMPA\\0000 Started kvmpa"));
}

TEST_F(InstallWorkerTest, EachFailingStepEndsTheWorkerWithResultTwo)
{
  struct CASE {
    const char* Name;
    std::string InfPath;
    const char* HardwareId;
    size_t Steps;     // progress steps posted before the failure
    bool DeviceStays; // the page removes it afterwards
    const char* Logged;
  };
  const CASE cases[] = {
      {"the INF is missing", "D:\\setup\\..\\missing.inf", "kvcapi", 0, false,
       "InstallDriverThreadProc:SetupDiGetINFClass"},
      {"a path of 260 characters", "D:\\" + std::string(256, 'x') + ".inf", "kvcapi", 0, false,
       "InstallDriverThreadProc:GetFullPathName"},
      {"a hardware ID the INF has no driver for", "D:\\setup\\..\\kvcapi.inf", "kvother", 4, true,
       "updateDriverForDevice:UpdateDriverForPlugAndPlayDevices"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    WorkerParams params = {nullptr, c.InfPath.c_str(), c.HardwareId, WM_KV_CAPI_STEP_DONE, m_Page.Window()};
    std::vector<POSTED> expected(c.Steps, kStep);
    expected.push_back(kWorkDone);
    expected.push_back({WM_KV_CAPI_STEP_DONE, kDriverStepFailed});
    EXPECT_EQ(m_Page.Run(InstallDriverThreadProc, &params), expected);
    EXPECT_NE(SetupLog().find(c.Logged), std::string::npos);
    EXPECT_EQ(CountDevices(c.HardwareId), c.DeviceStays ? 1 : 0);
    EXPECT_FALSE(HasService("kvcapi"));
  }
  // A source file missing from the medium: the device is registered, newdev leaves nothing of its attempt.
  std::filesystem::remove(m_Machine + "/D/capi2032.dll");
  EXPECT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepFailed}));
  EXPECT_FALSE(HasService("kvcapi"));
  EXPECT_TRUE(StoreFolders("kvcapi").empty());
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
}

TEST_F(InstallWorkerTest, TheUninstallRemovesDevicesPackagesServicesFilesAndKeysInItsOrder)
{
  ASSERT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
  ASSERT_EQ(Install("kvmpa").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
  ASSERT_EQ(HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyCreate), 1);
  ASSERT_EQ(HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyCreate), 1);
  EXPECT_EQ(
      Uninstall(),
      (std::vector<POSTED>{
          {WM_KV_STATUS_TEXT, 58112}, kStep, kStep, kStep, kStep, kStep, kStep, kWorkDone, {WM_KV_UNINSTALL_DONE, 0}}));
  EXPECT_EQ(CountDevices("kvcapi"), 0);
  EXPECT_EQ(CountDevices("kvmpa"), 0);
  EXPECT_TRUE(StoreFolders("kvcapi").empty());
  EXPECT_TRUE(StoreFolders("kvmpa").empty());
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_FALSE(OnDisk("Windows/inf/oem1.inf"));
  EXPECT_FALSE(HasService("kvcapi"));
  EXPECT_FALSE(HasService("kvmpa"));
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvmpa.sys"));
  EXPECT_FALSE(OnDisk("Windows/System32/capi2064.dll"));
  EXPECT_FALSE(OnDisk("Windows/SysWOW64/capi2032.dll"));
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Korvel\\CAPI 2.0", 0, KEY_READ, &key), ERROR_SUCCESS);
  // kvmpa before kvcapi at every stage; packages before services before files.
  EXPECT_LT(At("kvmpa.inf_amd64_"), At("kvcapi.inf_amd64_"));
  EXPECT_LT(At("kvcapi.inf_amd64_"), At("deleteService\r\nValue:\t\tkvmpa"));
  EXPECT_LT(At("deleteService\r\nValue:\t\tkvmpa"), At("deleteService\r\nValue:\t\tkvcapi"));
  EXPECT_LT(At("deleteService\r\nValue:\t\tkvcapi"), At("Value:\t\tcapi2064.dll"));
  EXPECT_LT(At("Value:\t\tcapi2064.dll"), At("Value:\t\tcapi2032.dll"));
  EXPECT_LT(At("Value:\t\tcapi2032.dll"), At("Value:\t\tkvcpinst.dll"));
  EXPECT_LT(At("Value:\t\tkvcpinst.dll"), At("HandleUninstallRegistryKey:remove RegKey"));
}

TEST_F(InstallWorkerXpTest, OnTheOemRoadOnlyOemInfsNamingThePackageGoAndAFailedStepIsReported)
{
  ASSERT_EQ(g_SetupContext.isXp, 1);
  ASSERT_EQ(g_SetupContext.is64, 0);
  ASSERT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
  EXPECT_TRUE(StoreFolders("kvcapi").empty());
  ASSERT_TRUE(OnDisk("Windows/inf/oem0.inf"));
  ASSERT_TRUE(OnDisk("Windows/System32/capi2064.dll"));
  // An OEM INF of another package, and one naming kvcapi.inf only past its first 32 bytes, stay.
  std::ofstream(m_Machine + "/C/Windows/inf/oem7.inf", std::ios::binary) << "; other.inf\r\n[Version]\r\n";
  std::ofstream(m_Machine + "/C/Windows/inf/oem8.inf", std::ios::binary)
      << "; a long comment before the name: kvcapi.inf\r\n";
  // A read-only driver file cannot be deleted: the uninstall goes on and reports the failed step.
  SetFileAttributesA("C:\\Windows\\System32\\drivers\\kvcapi.sys", FILE_ATTRIBUTE_READONLY);
  const std::vector<POSTED> posted = Uninstall();
  EXPECT_EQ(posted.back(), (POSTED{WM_KV_UNINSTALL_DONE, kUninstallStepFailed}));
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.pnf"));
  EXPECT_TRUE(OnDisk("Windows/inf/oem7.inf"));
  EXPECT_TRUE(OnDisk("Windows/inf/oem8.inf"));
  EXPECT_EQ(SetupLog().find("FindDrvStore"), std::string::npos);
  EXPECT_NE(SetupLog().find(Entry("RemoveOemFiles:DeleteFile", "oem0.inf", "Datei wurde gelöscht.\r\n", 0, true)),
            std::string::npos);
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_FALSE(HasService("kvcapi"));
  // The 64-bit files go from the 64-bit system folder on NT 5.2 too, the 32-bit one from SysWOW64.
  EXPECT_FALSE(OnDisk("Windows/System32/capi2064.dll"));
  EXPECT_FALSE(OnDisk("Windows/SysWOW64/capi2032.dll"));
}

// An OEM file of the package held open by another program, for reading and shared for reading only. The INF is
// then refused to the uninstall's unshared read, so it is not known as the package's and is skipped without an
// entry, as on Windows; the .pnf is known through its INF, and its deletion, refused as the holder does not share
// deleting, is logged as a quiet error with the system's text instead of "Datei wurde gelöscht." and reported as a
// failed step.
TEST_F(InstallWorkerXpTest, AnOemFileHeldOpenStaysAndOnlyADeletionThatFailedIsLoggedAsAnError)
{
  const struct {
    const char* Held;
    bool InfStays;
    LPARAM Result;
  } cases[] = {
      {"oem0.pnf", false, kUninstallStepFailed},
      {"oem0.inf", true, 0},
  };
  const std::string sharingText = "The process cannot access the file because it is being used by another process.\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Held);
    ASSERT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
    ASSERT_TRUE(OnDisk("Windows/inf/oem0.inf"));
    ASSERT_TRUE(OnDisk("Windows/inf/oem0.pnf"));
    const std::string held = std::string("C:\\Windows\\inf\\") + c.Held;
    HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const size_t logged = SetupLog().size();
    EXPECT_EQ(Uninstall().back(), (POSTED{WM_KV_UNINSTALL_DONE, c.Result}));
    CloseHandle(holder);
    const std::string log = SetupLog().substr(logged);
    EXPECT_EQ(OnDisk("Windows/inf/oem0.inf"), c.InfStays);
    EXPECT_TRUE(OnDisk("Windows/inf/oem0.pnf"));
    EXPECT_EQ(log.find("RemoveOemFiles") != std::string::npos, !c.InfStays) << log;
    EXPECT_EQ(log.find(Entry("RemoveOemFiles:DeleteFile", "oem0.inf", "Datei wurde gelöscht.\r\n", 0, true)) !=
                  std::string::npos,
              !c.InfStays)
        << log;
    EXPECT_EQ(log.find(Entry("RemoveOemFiles:DeleteFile", "oem0.pnf", sharingText, ERROR_SHARING_VIOLATION, true)) !=
                  std::string::npos,
              !c.InfStays)
        << log;
    EXPECT_EQ(log.find(Entry("RemoveOemFiles:DeleteFile", "oem0.pnf", "Datei wurde gelöscht.\r\n", 0, true)),
              std::string::npos);
    EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
    std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
    std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.pnf");
  }
}

TEST_F(InstallWorkerTest, TheUninstallerKeysHoldTheirTextsWithoutAZeroAndGoAgain)
{
  SetSetupLanguage(kLangEnglish);
  g_SetupContext.is64 = 1;
  ASSERT_EQ(HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyCreate), 1);
  ASSERT_EQ(HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyCreate), 1);
  const char uninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel CAPI 2.0 Treiber";
  auto bytes = [](const char* path, const char* name) {
    HKEY key = nullptr;
    BYTE data[MAX_PATH] = {};
    DWORD size = sizeof(data), type = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, data, &size), ERROR_SUCCESS) << name;
    RegCloseKey(key);
    return std::string(reinterpret_cast<const char*>(data), size);
  };
  char product[kLangTextSize];
  ASSERT_GT(LoadLangString(g_InstallStrings, 1111, product, kLangEnglish), 0);
  EXPECT_EQ(bytes(uninstallKey, "DisplayName"), product);
  EXPECT_EQ(bytes(uninstallKey, "DisplayIcon"), "C:\\Windows\\kvcapiremove.exe,0");
  EXPECT_EQ(bytes(uninstallKey, "UninstallString"), "C:\\Windows\\kvcapiremove.exe remove");
  EXPECT_EQ(bytes(uninstallKey, "Publisher"), "Korvel GmbH & Co.KG");
  const DWORD size64 = 3962, english = kLangEnglish, one = 1;
  EXPECT_EQ(bytes(uninstallKey, "EstimatedSize"), std::string(reinterpret_cast<const char*>(&size64), 4));
  EXPECT_EQ(bytes(uninstallKey, "Language"), std::string(reinterpret_cast<const char*>(&english), 4));
  EXPECT_EQ(bytes(uninstallKey, "NoModify"), std::string(reinterpret_cast<const char*>(&one), 4));
  EXPECT_EQ(bytes("Software\\Korvel\\CAPI 2.0", "AppName"), "Korvel CAPI 2.0 Treiber");
  EXPECT_EQ(bytes("Software\\Korvel\\CAPI 2.0", "UninstallString"), "C:\\Windows\\kvcapiremove.exe remove");
  EXPECT_NE(SetupLog().find(Entry("HandleUninstallRegistryKey:add RegKey", uninstallKey,
                                  "The operation completed successfully.\r\n", 0, false)),
            std::string::npos)
      << SetupLog();

  EXPECT_EQ(HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyDelete), 1);
  EXPECT_EQ(HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyDelete), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A key that is not there any more counts as removed; its report carries the error.
  EXPECT_EQ(HandleSoftwareRegistryKey(kUninstallerName, kRegistryKeyDelete), 1);
  EXPECT_NE(SetupLog().find("HandleSoftwareRegistryKey:remove RegKey\r\nValue:\t\tSoftware\\Korvel\\CAPI 2.0\r\n"
                            "Error:\t\t"),
            std::string::npos);
  EXPECT_NE(SetupLog().find("Errornumber:\t2\r\nQuietly:\tNein"), std::string::npos);
  // The German table names the product as the English one does.
  SetSetupLanguage(kLangGerman);
  ASSERT_EQ(HandleUninstallRegistryKey(kUninstallerName, kRegistryKeyCreate), 1);
  EXPECT_EQ(bytes(uninstallKey, "DisplayName"), product);
  // A text of no bytes (what a table without the product name gives) is stored and read back as an empty value.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 0), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(bytes(uninstallKey, "DisplayName"), "");
}

TEST_F(InstallWorkerTest, TheCapiSupportWorkerCopiesIntoThe32BitSystemFolderAndReportsAFailedCopy)
{
  PutFixture("zobrex32.dll", "D");
  PutFixture("kvcapjni.dll", "D");
  PutFixture("kvusbjni.dll", "C/Windows/SysWOW64");
  const std::string infPath = "D:\\setup\\..\\kvcapi.inf";
  WorkerParams params = {nullptr, infPath.c_str(), "kvcapi", WM_KV_LAST_STEP_DONE, m_Page.Window()};
  EXPECT_EQ(m_Page.Run(InstallCapiSupportThreadProc, &params),
            (std::vector<POSTED>{
                {WM_KV_STATUS_TEXT, 118}, kStep, kStep, kWorkDone, {WM_KV_LAST_STEP_DONE, kDriverStepDone}}));
  EXPECT_EQ(Read("C/Windows/SysWOW64/zobrex32.dll"), Fixture("zobrex32.dll"));
  EXPECT_EQ(Read("C/Windows/SysWOW64/KorvCapiJNINative.dll"), Fixture("kvcapjni.dll"));
  EXPECT_EQ(Read("C/Windows/SysWOW64/KorvUsbJNINative.dll"), Fixture("kvusbjni.dll"));
  EXPECT_FALSE(OnDisk("Windows/SysWOW64/melvar32.dll")) << "not on the medium";
  EXPECT_FALSE(OnDisk("Windows/System32/zobrex32.dll"));

  // A target that refuses the copy: the worker goes on and reports the failure.
  SetFileAttributesA("C:\\Windows\\SysWOW64\\zobrex32.dll", FILE_ATTRIBUTE_READONLY);
  std::ofstream(m_Machine + "/D/kvcapjni.dll", std::ios::binary) << "capi bridge 2";
  EXPECT_EQ(m_Page.Run(InstallCapiSupportThreadProc, &params).back(),
            (POSTED{WM_KV_LAST_STEP_DONE, kDriverStepFailed}));
  EXPECT_EQ(Read("C/Windows/SysWOW64/KorvCapiJNINative.dll"), "capi bridge 2");

  // A path of 260 characters fails before any copy.
  const std::string longPath = "D:\\" + std::string(256, 'x') + ".inf";
  params.infPath = longPath.c_str();
  EXPECT_EQ(m_Page.Run(InstallCapiSupportThreadProc, &params).back(),
            (POSTED{WM_KV_LAST_STEP_DONE, kDriverStepFailed}));
}

// The package's own INFs with the test driver standing in for kvcapi.sys and kvmpa.sys: the CAPI class comes with
// its installer kvcpinst.dll, which makes the Java bridge at the end of the installation and removes the device in
// the uninstall; the uninstall then leaves none of the files the INFs installed.
TEST_F(InstallWorkerTest, ThePackagesInfsInstallWithTheClassInstallerAndTheUninstallTakesEveryFileAway)
{
  const std::filesystem::path medium = m_Machine + "/D";
  for (const char* inf : {"kvcapi.inf", "kvmpa.inf"}) {
    std::filesystem::copy_file(std::string(KV_SETUP_INF_DIR) + "/" + inf, medium / inf,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::copy_file(KVCPINST_PATH, medium / "kvcpinst.dll");
  PutFixture("kvusbjni.dll", "C/Windows/SysWOW64");

  EXPECT_EQ(Install("kvcapi").back(), (POSTED{WM_KV_CAPI_STEP_DONE, kDriverStepDone}));
  EXPECT_EQ(Install("kvmpa", WM_KV_LAST_STEP_DONE).back(), (POSTED{WM_KV_LAST_STEP_DONE, kDriverStepDone}));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\CAPI\\0000 Started kvcapi"));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\NET\\0000 Started kvmpa"));
  EXPECT_TRUE(OnDisk("Windows/System32/kvcpinst.dll"));
  EXPECT_TRUE(OnDisk("Windows/SysWOW64/capi2032.dll"));
  EXPECT_EQ(Read("C/Windows/SysWOW64/KorvUsbJNINative.dll"), Fixture("kvusbjni.dll"));

  EXPECT_EQ(Uninstall().back(), (POSTED{WM_KV_UNINSTALL_DONE, 0}));
  EXPECT_EQ(CountDevices("kvcapi"), 0);
  EXPECT_EQ(CountDevices("kvmpa"), 0);
  for (const char* file : {"System32/drivers/kvcapi.sys", "System32/drivers/kvmpa.sys", "System32/capi2064.dll",
                           "SysWOW64/capi2032.dll", "System32/kvcpinst.dll", "SysWOW64/KorvUsbJNINative.dll"}) {
    EXPECT_FALSE(OnDisk(std::string("Windows/") + file)) << file;
  }
  EXPECT_TRUE(StoreFolders("kvcapi").empty());
  EXPECT_TRUE(StoreFolders("kvmpa").empty());
}

// Windows XP is NT 5.1 and, in its x64 edition, 5.2 like Server 2003: both take the XP texts and the OEM road;
// the store road and the 64-bit folders need NT 6 on AMD64.
struct SYSTEM_FLAGS_CASE {
  const char* Profile;
  int IsXp;
  int Is64;
};

const SYSTEM_FLAGS_CASE kSystemFlagsCases[] = {
    {"2000", 0, 0},      {"xp", 1, 0},    {"xp-x64", 1, 0}, {"2003", 1, 0},
    {"vista-x64", 0, 1}, {"7-x86", 0, 0}, {"7-x64", 0, 1},  {"2008r2", 0, 1},
};

class InstallSystemFlagsTest : public SetupPcFixture, public ::testing::WithParamInterface<SYSTEM_FLAGS_CASE> {
protected:
  void SetUp() override
  {
    m_Profile = GetParam().Profile;
    SetupPcFixture::SetUp();
  }
};

TEST_P(InstallSystemFlagsTest, XpMeansNt51Or52AndTheStoreRoadNt6OnAmd64)
{
  SetupContext context = {};
  SetSystemFlags(&context);
  EXPECT_EQ(context.isXp, GetParam().IsXp);
  EXPECT_EQ(context.is64, GetParam().Is64);
}

INSTANTIATE_TEST_SUITE_P(Profiles, InstallSystemFlagsTest, ::testing::ValuesIn(kSystemFlagsCases),
                         [](const ::testing::TestParamInfo<SYSTEM_FLAGS_CASE>& info) {
                           std::string name = info.param.Profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

} // namespace
