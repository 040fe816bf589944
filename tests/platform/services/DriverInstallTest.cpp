// INF files on a running PC: the class an INF names, for a class installed on the PC and one not yet installed;
// newdev's driver update installing the test driver from a fixture package onto a root device, and every failure
// leaving nothing of its attempt behind; DIFx preinstalling the package for a device made later and removing it.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <windows.h>
#include <win/difxapi.h>
#include <win/newdev.h>

#include "PcFixture.h"

namespace {

// The Net class, which the PC already has installed; its GUID and its name can each be looked up
// from the other.
constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// A class that is not installed on the PC. The "both named" case below spells the same GUID in its
// INF text, so both have to be changed together.
constexpr GUID kNewClass = {0x4B565054, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};

class DriverInstallTest : public PcFixture {
protected:
  // Writes an INF into the PC's C:\kvtest; its Windows path.
  std::string WriteInf(const std::string& name, const std::string& text)
  {
    const std::filesystem::path folder = m_Pc->Machine() + "/C/kvtest";
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned. Binary mode keeps the line ends as written, and an older file of that
    // name is replaced.
    std::ofstream(folder / name, std::ios::binary) << text;
    return "C:\\kvtest\\" + name;
  }
};

bool SameGuid(const GUID& left, const GUID& right)
{
  // Comparing bytes is exact here, as a GUID has no padding: 4 + 2 + 2 + 8 = 16.
  return memcmp(&left, &right, sizeof(GUID)) == 0;
}

// The test driver's package: a class of its own with the test class installer, the driver into System32\drivers,
// its service, a parameter in the driver key.
const char kPackageInf[] = "[Version]\n"
                           "Signature=\"$Windows NT$\"\n"
                           "Class=KvPnpTest\n"
                           "ClassGuid={4B565054-0004-4000-8000-000000000004}\n"
                           "Provider=%Maker%\n"
                           "[ClassInstall32]\n"
                           "AddReg=ClassReg\n"
                           "CopyFiles=ClassFiles\n"
                           "[ClassReg]\n"
                           "HKR,,,,%ClassDesc%\n"
                           "HKR,,Installer32,,\"kvtestci.dll,TestClassInstaller\"\n"
                           "[DestinationDirs]\n"
                           "DefaultDestDir=12\n"
                           "ClassFiles=11\n"
                           "[SourceDisksNames]\n"
                           "1=%Disk%,,,\\files\n"
                           "[SourceDisksFiles]\n"
                           "kvpnpdrv.sys=1\n"
                           "kvtestci.dll=1\n"
                           "[Manufacturer]\n"
                           "%Maker%=Models,NTamd64\n"
                           "[Models.NTamd64]\n"
                           "%Desc%=PnpInstall,kvpnptest\n"
                           "[PnpInstall.NT]\n"
                           "CopyFiles=Drivers\n"
                           "AddReg=DriverReg\n"
                           "[PnpInstall.NT.Services]\n"
                           "AddService=kvpnpdrv,0x00000002,PnpService\n"
                           "[PnpService]\n"
                           "DisplayName=%Desc%\n"
                           "ServiceType=1\n"
                           "StartType=3\n"
                           "ErrorControl=1\n"
                           "ServiceBinary=%12%\\kvpnpdrv.sys\n"
                           "[Drivers]\n"
                           "kvpnpdrv.sys\n"
                           "[ClassFiles]\n"
                           "kvtestci.dll\n"
                           "[DriverReg]\n"
                           "HKR,Parameters,Mode,0x00010001,7\n"
                           "[Strings]\n"
                           "Maker=\"Korvel\"\n"
                           "Desc=\"Korvel PnP test driver\"\n"
                           "ClassDesc=\"Korvel test devices\"\n"
                           "Disk=\"Korvel test medium\"\n";

constexpr GUID kPackageClass = {0x4B565054, 0x0004, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
// Names the class by the ClassGuid of kPackageInf. The tests look here for the values that
// installing the class writes, and after a failure for their absence.
const char kPackageClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4B565054-0004-4000-8000-000000000004}";

using UPDATE_DRIVER = BOOL(WINAPI*)(HWND, LPCSTR, LPCSTR, DWORD, PBOOL);

// Takes a driver package through its life: WritePackage lays out the medium, RegisterDevice makes
// a device for it, Update installs the driver. Text, HasKey, StoreFolders and OnDisk then read
// what was left in the registry and on the disk.
class NewdevTest : public DriverInstallTest {
protected:
  void TearDown() override
  {
    // The class installer's variables outlive the PC of one test, so they are cleared before the
    // next one starts.
    unsetenv("KV_CLASS_INSTALLER_ANSWER");
    unsetenv("KV_CLASS_INSTALLER_LAST");
    DriverInstallTest::TearDown();
  }

  // The package on the PC's medium folder C:\kvtest; the INF's path.
  std::string WritePackage(const std::string& text = kPackageInf)
  {
    // The subfolder has to be the one that [SourceDisksNames] gives for disk 1, \files, which is
    // taken relative to the folder of the INF.
    const std::filesystem::path files = m_Pc->Machine() + "/C/kvtest/files";
    std::filesystem::create_directories(files);
    // Copied anew on each call, which also puts back a file that a test has changed or removed on
    // the medium.
    std::filesystem::copy_file(KVPNPDRV_PATH, files / "kvpnpdrv.sys",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(KV_TEST_CLASS_INSTALLER, files / "kvtestci.dll",
                               std::filesystem::copy_options::overwrite_existing);
    return WriteInf("kvpnp.inf", text);
  }

  // A root device made as Install makes one: the INF's class, the hardware ID, DIF_REGISTERDEVICE.
  std::string RegisterDevice(const std::string& infPath)
  {
    GUID guid{};
    char className[32] = "";
    // The class name read from the INF becomes the middle of the instance ID: KvPnpTest gives
    // ROOT\KVPNPTEST\0000.
    EXPECT_TRUE(SetupDiGetINFClassA(infPath.c_str(), &guid, className, sizeof(className), nullptr));
    HDEVINFO set = SetupDiCreateDeviceInfoList(&guid, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    EXPECT_TRUE(SetupDiCreateDeviceInfoA(set, className, &guid, nullptr, nullptr, DICD_GENERATE_ID, &device));
    // 9 characters, the NUL written out and the one the literal adds make the 11 bytes of a
    // complete multi-string. The ID has to be the one in the [Models.NTamd64] section, or the
    // package does not match the device.
    const char ids[] = "kvpnptest\0";
    EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                                  sizeof(ids)));
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device));
    char id[200] = "";
    CM_Get_Device_ID_ExA(device.DevInst, id, sizeof(id), 0, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    return id;
  }

  // newdev as Install reaches it: by its full path in the system folder.
  BOOL Update(const std::string& hardwareId, const std::string& infPath, BOOL* reboot)
  {
    HMODULE newdev = LoadLibraryA("C:\\Windows\\System32\\newdev.dll");
    EXPECT_NE(newdev, nullptr);
    auto update = reinterpret_cast<UPDATE_DRIVER>(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesA"));
    EXPECT_NE(update, nullptr);
    // INSTALLFLAG_FORCE installs the given package even if the device already has a driver that
    // matches as well or better, which the repeated updates of one test depend on.
    const BOOL done = update(nullptr, hardwareId.c_str(), infPath.c_str(), INSTALLFLAG_FORCE, reboot);
    // Saved and set again because FreeLibrary may change the last error, and the tests read it
    // after Update returns.
    const DWORD error = GetLastError();
    FreeLibrary(newdev);
    SetLastError(error);
    return done;
  }

  // A string value under HKEY_LOCAL_MACHINE. A missing key and a missing value both give an empty
  // string, so a check against "" does not tell them apart; HasKey does that for the key.
  std::string Text(const std::string& path, const char* name)
  {
    HKEY key = nullptr;
    char text[MAX_PATH] = "";
    // One byte less than the buffer, so the zeroed last byte ends the text even if the stored
    // value has no NUL.
    DWORD size = sizeof(text) - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size);
      RegCloseKey(key);
    }
    return text;
  }

  bool HasKey(const std::string& path)
  {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // The driver store folders of the package.
  std::vector<std::string> StoreFolders()
  {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    // A store folder is named after the INF followed by an underscore and more, for example
    // kvpnp.inf_amd64_ and a suffix, hence the wildcard.
    HANDLE find = FindFirstFileA("C:\\Windows\\System32\\DriverStore\\FileRepository\\kvpnp.inf_*", &found);
    // A search that finds nothing gives INVALID_HANDLE_VALUE; the loop then does not start and the
    // list stays empty, which the tests read as no package in the store.
    for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &found)) {
      names.push_back(found.cFileName);
    }
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
    }
    return names;
  }

  // The path is relative to C: and takes forward slashes, since it is looked up on the host below
  // Machine() and not through the Windows file calls.
  bool OnDisk(const std::string& relative) { return std::filesystem::exists(m_Pc->Machine() + "/C/" + relative); }
};

TEST_F(DriverInstallTest, TheClassOfAnInfComesFromItsVersionSectionAndTheInstalledClasses)
{
  // What the INF leaves out is filled in from the installed classes. A class given by name keeps
  // the INF's spelling ("net"), while one given by GUID gets the installed spelling ("Net"). A
  // name that is not installed still succeeds, with an all-zero GUID.
  const struct {
    const char* Name;
    const char* Version;
    GUID Guid;
    const char* ClassName;
  } cases[] = {
      {"both named", "Class=KvNew\nClassGuid={4B565054-0003-4000-8000-000000000003}\n", kNewClass, "KvNew"},
      {"a class name the PC knows", "Class=net\n", kNetClass, "net"},
      {"a class GUID the PC knows", "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\n", kNetClass, "Net"},
      {"a class name the PC does not know", "Class=KvNew\n", GUID{}, "KvNew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteInf("class.inf", std::string("[Version]\nSignature=\"$Windows NT$\"\n") + c.Version);
    GUID guid{};
    char name[32] = "";
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), &required));
    EXPECT_TRUE(SameGuid(guid, c.Guid));
    EXPECT_STREQ(name, c.ClassName);
    // The size counts the NUL: "KvNew" needs 5 + 1 = 6.
    EXPECT_EQ(required, strlen(c.ClassName) + 1);
  }
}

TEST_F(DriverInstallTest, AnInfWithoutAClassOrOfAnotherStyleOrBrokenIsRefused)
{
  // Each text breaks one rule. A missing signature is answered like a foreign one, as a wrong
  // style, even though a class is named; the last text has a line before any section header and so
  // fails in the parser already.
  const struct {
    const char* Name;
    std::string Text;
    DWORD Error;
  } cases[] = {
      {"no class", "[Version]\nSignature=\"$Windows NT$\"\n", ERROR_NO_ASSOCIATED_CLASS},
      {"no signature", "[Version]\nClass=Net\n", ERROR_WRONG_INF_STYLE},
      {"another style", "[Version]\nSignature=\"$Windows 3.1$\"\nClass=Net\n", ERROR_WRONG_INF_STYLE},
      {"a malformed class GUID", "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E972}\n", ERROR_INVALID_CLASS},
      {"broken text", "Signature=\"$Windows NT$\"\n", ERROR_EXPECTED_SECTION_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteInf("bad.inf", c.Text);
    GUID guid{};
    char name[32] = "";
    EXPECT_FALSE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), nullptr));
    EXPECT_EQ(GetLastError(), c.Error);
  }
  GUID guid{};
  char name[32] = "";
  // Nothing was written under this name, so the error is that of the missing file and not one
  // about its contents.
  EXPECT_FALSE(SetupDiGetINFClassA("C:\\kvtest\\missing.inf", &guid, name, sizeof(name), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DriverInstallTest, AClassNameBufferTooSmallIsToldTheSizeNeeded)
{
  const std::string path = WriteInf("small.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=KvNew\n");
  GUID guid{};
  // Room for the five letters of "KvNew" but not for the NUL, the closest miss there is. The x's
  // show whether a part of the name was copied.
  char name[5] = "xxxx";
  DWORD required = 0;
  EXPECT_FALSE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, 6u);
  // On failure the buffer keeps its contents; no cut-off name is left in it.
  EXPECT_STREQ(name, "xxxx");
}

TEST_F(NewdevTest, TheDriverOfAFixturePackageIsInstalledOnItsRootDeviceWhichStarts)
{
  const std::string inf = WritePackage();
  const std::string id = RegisterDevice(inf);
  ASSERT_EQ(id, "ROOT\\KVPNPTEST\\0000");
  // Starts as TRUE so that the FALSE expected after the update shows that the call wrote it.
  BOOL reboot = TRUE;
  if (sizeof(void*) == 4) {
    // newdev works in 64-bit processes only on a 64-bit Windows.
    EXPECT_FALSE(Update("kvpnptest", inf, &reboot));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IN_WOW64));
    return;
  }
  // The device has the ID in lower case; asking in upper case shows that hardware IDs are compared
  // without regard to case.
  ASSERT_TRUE(Update("KVPNPTEST", inf, &reboot)) << std::hex << GetLastError();
  EXPECT_FALSE(reboot);

  // Both places come from [DestinationDirs]: 12, the default, is the drivers folder, and 11, given
  // for ClassFiles, is System32.
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvpnpdrv.sys"));
  EXPECT_TRUE(OnDisk("Windows/System32/kvtestci.dll"));
  // The package is published under the first free oem number, 0 on a PC that has none yet. Other
  // checks in this test and the next ones rely on that name.
  EXPECT_TRUE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_TRUE(OnDisk("Windows/inf/oem0.pnf"));
  const std::vector<std::string> store = StoreFolders();
  ASSERT_EQ(store.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the folder name is left open.
  EXPECT_EQ(store[0].rfind("kvpnp.inf_amd64_", 0), 0u);
  EXPECT_TRUE(OnDisk("Windows/System32/DriverStore/FileRepository/" + store[0] + "/kvpnp.inf"));
  EXPECT_TRUE(OnDisk("Windows/System32/DriverStore/FileRepository/" + store[0] + "/kvpnpdrv.sys"));

  EXPECT_EQ(Text(kPackageClassKey, "Class"), "KvPnpTest");
  EXPECT_EQ(Text(kPackageClassKey, "Installer32"), "kvtestci.dll,TestClassInstaller");
  EXPECT_EQ(Text("SYSTEM\\CurrentControlSet\\Services\\kvpnpdrv", "DisplayName"), "Korvel PnP test driver");
  const std::string enumKey = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + id;
  EXPECT_EQ(Text(enumKey, "Service"), "kvpnpdrv");
  EXPECT_EQ(Text(enumKey, "Class"), "KvPnpTest");
  EXPECT_EQ(Text(enumKey, "ClassGUID"), "{4B565054-0004-4000-8000-000000000004}");
  // The driver key is found through the Driver value of the Enum key and not by a fixed number, so
  // this also checks that the two keys are linked.
  const std::string driverKey = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + Text(enumKey, "Driver");
  EXPECT_EQ(Text(driverKey, "InfPath"), "oem0.inf");
  // The model line names PnpInstall; the value records the decorated section that was really used,
  // PnpInstall.NT.
  EXPECT_EQ(Text(driverKey, "InfSection"), "PnpInstall.NT");
  EXPECT_EQ(Text(driverKey, "MatchingDeviceId"), "kvpnptest");
  EXPECT_EQ(Text(driverKey, "DriverDesc"), "Korvel PnP test driver");
  HKEY key = nullptr;
  DWORD mode = 0, size = sizeof(mode);
  // [DriverReg] writes relative to HKR, which for a driver's AddReg is the driver key, so
  // Parameters is expected below it.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (driverKey + "\\Parameters").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "Mode", nullptr, nullptr, reinterpret_cast<LPBYTE>(&mode), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(mode, 7u);

  // The class installer heard the whole sequence, FINISHINSTALL last; the devnode runs the driver.
  ASSERT_NE(getenv("KV_CLASS_INSTALLER_LAST"), nullptr);
  // The decimal code of DIF_NEWDEVICEWIZARD_FINISHINSTALL. Since the variable keeps the last code
  // alone, this shows the end of the sequence and not each step before it.
  EXPECT_STREQ(getenv("KV_CLASS_INSTALLER_LAST"), "30");
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode " + id + " Started kvpnpdrv"));
  EXPECT_TRUE(m_Pc->Answers("devices", {},
                            id + " class=KvPnpTest hardware=kvpnptest present=yes service=kvpnpdrv inf=oem0.inf"));

  // The same package again keeps its published name and leaves the running driver's image alone.
  ASSERT_TRUE(Update("kvpnptest", inf, &reboot));
  EXPECT_FALSE(reboot);
  EXPECT_FALSE(OnDisk("Windows/inf/oem1.inf"));
  EXPECT_EQ(StoreFolders().size(), 1u);

  // A newer image cannot replace the one the running driver is loaded from: it waits for the next boot.
  const std::string image = m_Pc->Machine() + "/C/Windows/System32/drivers/kvpnpdrv.sys";
  // Measured before the medium changes, as the size the installed image has to keep while the
  // driver is loaded.
  const auto loadedSize = std::filesystem::file_size(image);
  // Appending two bytes makes the source differ from the installed image, and the size alone then
  // tells the two apart.
  std::ofstream(m_Pc->Machine() + "/C/kvtest/files/kvpnpdrv.sys", std::ios::binary | std::ios::app) << "v2";
  ASSERT_TRUE(Update("kvpnptest", inf, &reboot));
  EXPECT_TRUE(reboot);
  EXPECT_EQ(std::filesystem::file_size(image), loadedSize);
  // The newer image is put beside the loaded one with .new added to its name: the old size plus
  // the 2 bytes of "v2".
  EXPECT_EQ(std::filesystem::file_size(image + ".new"), loadedSize + 2);
  char pending[1024] = "";
  // Has to be set again: the query of Mode above left 4 in it, which would be too small for this
  // value.
  size = sizeof(pending);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<LPBYTE>(pending), &size),
      ERROR_SUCCESS);
  RegCloseKey(key);
  // The value is a multi-string with NULs between its paths, so the string is built with its full
  // size; built from the pointer alone it would end at the first path.
  EXPECT_NE(std::string(pending, size).find("kvpnpdrv.sys.new"), std::string::npos);
}

TEST_F(NewdevTest, EveryFailureIsAnsweredAndLeavesNothingOfItsAttempt)
{
  if (sizeof(void*) == 4) {
    GTEST_SKIP() << "newdev runs in 64-bit processes";
  }
  const std::string package(kPackageInf);
  // The broken INF is the package cut off before [Drivers], so the CopyFiles lines still name
  // sections that no longer exist. The other cases use the whole package and change its
  // surroundings: the installer's answer, the medium, the rights or the hardware ID asked for.
  const struct {
    const char* Name;
    std::string Inf;
    const char* Answer; // of the class installer
    bool DropDriver;    // from the medium
    bool Elevated;
    const char* HardwareId;
    DWORD Error;
  } cases[] = {
      {"the class installer fails a DIF", package, "0xE000020A", false, true, "kvpnptest", 0xE000020AUL},
      {"a source file missing on the medium", package, "default", true, true, "kvpnptest", ERROR_FILE_NOT_FOUND},
      {"a broken INF", package.substr(0, package.find("[Drivers]")), "default", false, true, "kvpnptest",
       ERROR_SECTION_NOT_FOUND},
      {"no administrator rights", package, "default", false, false, "kvpnptest", ERROR_ACCESS_DENIED},
      {"no device with the hardware ID", package, "default", false, true, "kvother", ERROR_NO_SUCH_DEVINST},
  };
  // One device serves every case, so each failure has to leave the PC as it was or the next case
  // starts from something else. It is registered before an answer is set, so the answers affect
  // the updates alone.
  const std::string id = RegisterDevice(WritePackage());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Also puts back the driver file that an earlier case took off the medium.
    const std::string inf = WritePackage(c.Inf);
    if (c.DropDriver) {
      std::filesystem::remove(m_Pc->Machine() + "/C/kvtest/files/kvpnpdrv.sys");
    }
    setenv("KV_CLASS_INSTALLER_ANSWER", c.Answer, 1);
    if (!c.Elevated) {
      setenv("KV_NOT_ELEVATED", "1", 1);
    }
    BOOL reboot = FALSE;
    EXPECT_FALSE(Update(c.HardwareId, inf, &reboot));
    EXPECT_EQ(GetLastError(), c.Error);
    // Taken back at once so that the following cases run with administrator rights again.
    unsetenv("KV_NOT_ELEVATED");
    // For the class installer to be asked at all, its class and DLL had to be put in place first.
    // In the first case these checks therefore show that finished steps are undone, not merely
    // that later ones were skipped.
    EXPECT_EQ(Text(kPackageClassKey, "Class"), "");
    EXPECT_EQ(Text(kPackageClassKey, "Installer32"), "");
    EXPECT_FALSE(HasKey("SYSTEM\\CurrentControlSet\\Services\\kvpnpdrv"));
    EXPECT_TRUE(StoreFolders().empty());
    EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf"));
    EXPECT_FALSE(OnDisk("Windows/inf/oem0.pnf"));
    EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvpnpdrv.sys"));
    EXPECT_FALSE(OnDisk("Windows/System32/kvtestci.dll"));
    // The device itself stays registered; it is just not bound to a service.
    EXPECT_EQ(Text(std::string("SYSTEM\\CurrentControlSet\\Enum\\") + id, "Service"), "");
    // The text ends in a space because the place after the state, where a running device shows its
    // driver, is empty.
    EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode " + id + " DriverMissing "));
  }
}

TEST_F(NewdevTest, APreinstalledPackageServesADeviceMadeLaterAndIsUninstalledWhole)
{
  const std::string inf = WritePackage();
  BOOL reboot = TRUE;
  if (sizeof(void*) == 4) {
    // DIFx returns its error as the result, unlike newdev, which returns FALSE and sets the last
    // error.
    EXPECT_EQ(DriverPackageInstallA(inf.c_str(), 0, nullptr, &reboot), ERROR_IN_WOW64);
    return;
  }
  ASSERT_EQ(DriverPackageInstallA(inf.c_str(), 0, nullptr, &reboot), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(reboot);
  ASSERT_EQ(StoreFolders().size(), 1u);
  EXPECT_TRUE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvpnpdrv.sys"));
  // The entry is named after the hardware ID and points to the service, which links a device that
  // does not exist yet to the driver.
  const char database[] = "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\kvpnptest";
  EXPECT_EQ(Text(database, "Service"), "kvpnpdrv");

  // A device that comes after the package finds its driver through the PnP manager, and its driver key names the
  // published INF as an update would have.
  const std::string id = RegisterDevice(inf);
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode " + id + " Started kvpnpdrv"));
  const std::string driverKey = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") +
                                Text("SYSTEM\\CurrentControlSet\\Enum\\" + id, "Driver");
  EXPECT_EQ(Text(driverKey, "InfPath"), "oem0.inf");
  EXPECT_EQ(Text(driverKey, "InfSection"), "PnpInstall.NT");
  EXPECT_EQ(Text(driverKey, "MatchingDeviceId"), "kvpnptest");

  // Without FORCE a package that a device uses stays.
  const std::string storeInf =
      "C:\\Windows\\System32\\DriverStore\\FileRepository\\" + StoreFolders()[0] + "\\kvpnp.inf";
  // The device registered above runs on this package, which makes it busy. The refusal must come
  // before anything is taken away, as the folder count below confirms.
  EXPECT_EQ(DriverPackageUninstallA(storeInf.c_str(), 0, nullptr, &reboot), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(StoreFolders().size(), 1u);

  // Named by its store folder's INF, the package goes with its published INF and its database entry; the
  // driver's binary and service stay, as DIFx leaves them.
  EXPECT_EQ(DriverPackageUninstallA(storeInf.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(StoreFolders().empty());
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.inf"));
  EXPECT_FALSE(OnDisk("Windows/inf/oem0.pnf"));
  // Asks for the key and not for its value, as Text would also give an empty string if an emptied
  // key were left behind.
  EXPECT_FALSE(HasKey(database));
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvpnpdrv.sys"));
  EXPECT_TRUE(HasKey("SYSTEM\\CurrentControlSet\\Services\\kvpnpdrv"));
  // Here the package is named by its INF on the medium, which still exists; the error therefore
  // speaks of the store and not of a missing file.
  EXPECT_EQ(DriverPackageUninstallA(inf.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot),
            static_cast<DWORD>(ERROR_DRIVER_PACKAGE_NOT_IN_STORE));
}

// A removal that the device's stack vetoes (a handle is open on it) still takes the device's keys and asks for a
// restart; the devnode runs on until then, and after the restart the device is gone.
TEST_F(NewdevTest, AVetoedRemovalTakesTheKeysAsksForARestartAndTheDeviceIsGoneAfterIt)
{
  if (sizeof(void*) == 4) {
    GTEST_SKIP() << "newdev installs from 64-bit processes";
  }
  const std::string inf = WritePackage();
  const std::string id = RegisterDevice(inf);
  BOOL reboot = FALSE;
  ASSERT_TRUE(Update("kvpnptest", inf, &reboot)) << std::hex << GetLastError();
  const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\" + id;
  // Read before the removal, because the Driver value it is built from goes with the Enum key.
  const std::string driverKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + Text(enumKey, "Driver");
  ASSERT_TRUE(HasKey(driverKey));
  // This open handle is what makes the device's stack veto the removal, so it has to stay open
  // until the checks after the removal are done.
  HANDLE open = CreateFileA("\\\\.\\KvPnpTest1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE) << GetLastError();

  // Whether a walk finds the device; the action runs on it in its set.
  auto walk = [&](DWORD flags, const std::function<void(HDEVINFO, SP_DEVINFO_DATA*)>& action) {
    HDEVINFO set =
        SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | flags, nullptr, nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    bool found = false;
    // found is tested before the next enumeration call, so the loop stops with the matching device
    // still in the structure and not with its successor.
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); index++) {
      char instance[200] = "";
      CM_Get_Device_ID_ExA(device.DevInst, instance, sizeof(instance), 0, nullptr);
      found = id == instance;
    }
    if (found) {
      // Runs before the set is destroyed, since the device data is valid only together with its
      // set.
      action(set, &device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
  };
  const bool removed = walk(DIGCF_PRESENT, [](HDEVINFO set, SP_DEVINFO_DATA* device) {
    EXPECT_TRUE(SetupDiRemoveDevice(set, device)) << std::hex << GetLastError();
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, device, &params));
    // The opposite of removing a device that is not running, where no restart flag is set. The
    // removal still returns TRUE, so a caller learns of the pending restart from this flag alone.
    EXPECT_NE(params.Flags & DI_NEEDREBOOT, 0u);
  });
  // If the walk had not found the device, the checks inside the action would never have run and
  // the test would prove nothing.
  ASSERT_TRUE(removed);
  EXPECT_FALSE(HasKey(enumKey));
  EXPECT_FALSE(HasKey(driverKey));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode " + id + " Started kvpnpdrv")) << "vetoed, the devnode stays";
  CloseHandle(open);

  // The devnode kept by the veto lasts until the PC goes down. With its Enum key gone, nothing
  // brings it back at the next boot.
  ASSERT_TRUE(m_Pc->ShutDown());
  ASSERT_TRUE(m_Pc->Boot());
  auto none = [](HDEVINFO, SP_DEVINFO_DATA*) {};
  EXPECT_FALSE(walk(DIGCF_PRESENT, none));
  // DIGCF_PROFILE also finds devices that are not present, so this rules out that the device is
  // merely listed as unplugged.
  EXPECT_FALSE(walk(DIGCF_PROFILE, none));
  EXPECT_FALSE(HasKey(enumKey));
}

TEST_F(NewdevTest, AnUninstallWhoseOemInfIsMissingFailsAndLeavesTheStoreFolder)
{
  if (sizeof(void*) == 4) {
    GTEST_SKIP() << "DIFx installs from 64-bit processes";
  }
  const std::string inf = WritePackage();
  BOOL reboot = FALSE;
  ASSERT_EQ(DriverPackageInstallA(inf.c_str(), 0, nullptr, &reboot), static_cast<DWORD>(ERROR_SUCCESS));
  // Takes the published INF away directly on the disk, so the store folder and the published name
  // no longer agree.
  std::filesystem::remove(m_Pc->Machine() + "/C/Windows/inf/oem0.inf");
  EXPECT_EQ(DriverPackageUninstallA(inf.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot),
            static_cast<DWORD>(ERROR_DRIVER_PACKAGE_NOT_IN_STORE));
  // The failed uninstall must leave the folder whole, or the second attempt below would have
  // nothing to remove.
  EXPECT_EQ(StoreFolders().size(), 1u);
  // Put back under its name, the published INF lets the uninstall take the package.
  std::filesystem::copy_file(m_Pc->Machine() + "/C/kvtest/kvpnp.inf", m_Pc->Machine() + "/C/Windows/inf/oem0.inf");
  // The same call with the same arguments as the one that failed; only the published INF in the
  // inf folder has changed in between.
  EXPECT_EQ(DriverPackageUninstallA(inf.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(StoreFolders().empty());
}

} // namespace
