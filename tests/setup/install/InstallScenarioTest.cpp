// Install.exe driven through its wizard and dialogs on a running PC as a user would: a setup from the medium to
// Finish, the cancel confirmation, a missing licence, a failing kvcapi step, the roads and ends the PC's drivers
// decide, a restart the installation needs, the welcome pages that only let the user cancel, no administrator
// rights, "pcastop", the language dialog on other systems, and the uninstaller with and without "remove", after
// No and from another folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "InstallMedium.h"
#include "RobotPcFixture.h"

namespace {

constexpr char kSheet[] = "Korvel Tesselo";
constexpr char kLicence[] = "Licence of the Korvel CAPI 2.0 driver\r\nUse it well.\r\n";
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel CAPI 2.0 Treiber";

const char kWelcomeDump[] =
    "sheet \"Korvel Tesselo\" page 102 (1 of 6) cursor arrow\n"
    "  buttons: back disabled, next enabled, cancel enabled\n"
    "  1001 static \"Welcome to the  Korvel installation program.\" font \"Verdana Bold\" 700\n"
    "  1026 static \"Attention!\" font \"Verdana Bold\" 700\n"
    "  1002 static \"The \"Korvel CAPI 2.0 Driver\" will be installed with this setup.\"\n"
    "  1203 static \"If an ISDN-Karte is installed in your computer, this setup program will install the CAPI-support "
    "for Korvel software.\\nPlease close all running applications before starting the setup program.\"\n"
    "  1004 static \"\\nClick on \"Cancel\" to terminate the setup. Please close all running programs. Select "
    "\"Continue\" to continue the setup.\"";
const char kLicenceDump[] =
    "sheet \"Korvel Tesselo\" page 104 (2 of 6) header \"License Agreement\" / \"Please read the following license "
    "agreement carefully.\" cursor arrow\n"
    "  buttons: back enabled, next disabled, cancel enabled\n"
    "  1230 edit 53 characters \"Licence of the Korvel CAPI 2.0 driver\"\n"
    "  1040 radio \"I &accept the terms of the license agreement\"\n"
    "  1041 radio \"I &do not accept the terms of the license agreement\" checked";
const char kNoticeDump[] =
    "sheet \"Korvel Tesselo\" page 109 (3 of 6) header \"Important advice\" / \"Korvel CAPI 2.0 driver\" cursor arrow\n"
    "  buttons: back enabled, next enabled, cancel enabled\n"
    "  1025 static \"Attention!\" font \"Verdana Bold\" 700\n"
    "  1024 static \"If an ISDN-card is installed in your computer, this setup program will install the CAPI-support "
    "for Korvel software.\"\n"
    "  1027 static \"\"\n"
    "  1026 static \"Click on \"Cancel\" to terminate the setup. Click on \"Next\" to continue the setup.\"";

std::string FinishDump(const std::string& result)
{
  return "sheet \"Korvel Tesselo\" page 101 (6 of 6) cursor arrow\n"
         "  buttons: back disabled, finish enabled, cancel hidden\n"
         "  1220 static \"Korvel CAPI 2.0 driver\"\n"
         "  1011 static \"Installation finished\" font \"Verdana Bold\" 700\n"
         "  1207 static \"" +
         result +
         "\"\n"
         "  1229 static \"\"\n"
         "  1224 radio \"\" hidden\n"
         "  1205 radio \"\" hidden\n"
         "  1228 static \"Click on \"Finish\" to terminate the setup.\"";
}

constexpr char kInstalled[] = "The \"Korvel CAPI 2.0 driver\" will be installed on your PC.";
constexpr char kNotInstalled[] =
    "The installation was not successful.\\nCheck whether all necessary installation files are available.";

// The uninstall dialog after its steps, with no restart to offer.
std::string UninstallDump(const std::string& result)
{
  return "dialog 136 \"Korvel CAPI 2.0\" cursor arrow\n"
         "  1045 static \"Korvel CAPI 2.0 driver\"\n"
         "  1046 static \"\"\n"
         "  1042 progress 239 of 0..240 step 40\n"
         "  1044 static \"" +
         result +
         "\"\n"
         "  1214 radio \"\" hidden\n"
         "  1015 radio \"\" hidden\n"
         "  2 button \"&Finish\"";
}

class InstallScenarioTest : public RobotPcFixture {
protected:
  void SetUp() override
  {
    if (sizeof(void*) == 4) {
      GTEST_SKIP() << "Install is a 64-bit program";
    }
    RobotPcFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const std::filesystem::path medium = m_Machine + "/D";
    PutFixturePackage(medium, "kvcapi", kCapiFixtureClass, true, KVPNPDRV_PATH);
    PutFixturePackage(medium, "kvmpa", kWanFixtureClass, false, KVPNPDRV_PATH);
    std::filesystem::copy_file(KV_INSTALL_PATH, medium / "setup" / "Install.exe");
    std::ofstream(medium / "setup" / "difxapi.dll", std::ios::binary) << "DIFx";
    // The CAPI support files, which only the CAPI-support road copies.
    for (const char* file : {"zobrex32.dll", "melvar32.dll", "kvcapjni.dll"}) {
      std::filesystem::copy_file(std::string(KV_SETUP_INF_DIR) + "/" + file, medium / file);
    }
    std::filesystem::create_directories(medium / "eula");
    std::ofstream(medium / "eula" / "en_eula.txt", std::ios::binary) << kLicence;
  }
  void TearDown() override
  {
    if (m_Pc != nullptr) {
      RobotPcFixture::TearDown();
    }
  }

  // kvusb as its installer leaves it: the service and its driver file (of version 4, or the image given).
  void PutUsbDriver(const char* image = KVUSB_PATH)
  {
    const std::string driver = m_Machine + "/C/Windows/System32/drivers/kvusb.sys";
    std::filesystem::copy_file(image, driver, std::filesystem::copy_options::overwrite_existing);
    if (ServiceState("kvusb") != 0) {
      return;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceA(manager, "kvusb", "kvusb", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\kvusb.sys",
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // A kernel driver service of the PC whose image is the test driver, started when running is set.
  void PutDriverService(const char* name, bool running)
  {
    ASSERT_TRUE(m_Pc->Request("install", {name, KVTESTDRV_PATH}));
    if (running) {
      ASSERT_TRUE(m_Pc->Request("load", {name}));
    }
  }
  bool DeviceRuns(const char* device, const char* service)
  {
    return m_Pc->Answers("status", {}, std::string("devnode ROOT\\") + device + "\\0000 Started " + service);
  }

  // Starts the setup from the medium in English and settles on its sheet.
  std::string StartSetup(const std::string& arguments = "0x0409")
  {
    if (Start("D/setup/Install.exe", "D:\\setup\\Install.exe " + arguments, "D/setup") <= 0) {
      return "";
    }
    return SettledDialog(kSheet);
  }
  // Welcome, licence accepted: the sheet settles on the notice page.
  void WalkToNotice(const std::string& sheet)
  {
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + sheet + " 1040"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
  }
  // Welcome, licence accepted, notice: the progress page runs its steps and the sheet settles on the finish page.
  void WalkToFinish(const std::string& sheet)
  {
    ASSERT_NO_FATAL_FAILURE(WalkToNotice(sheet));
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
  }

  // kvusb in place and a setup from the medium run through its wizard to Finish.
  void Installed()
  {
    ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
    const std::string sheet = StartSetup();
    ASSERT_FALSE(sheet.empty());
    ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
    EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
    ASSERT_EQ(ExitCode(), 1);
  }

  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/C/" + relative); }
  // Nothing of the setup reached the PC (kvcapi.sys is not looked for when the PC had it before).
  void ExpectNothingInstalled(bool kvcapiBefore = false)
  {
    EXPECT_FALSE(OnDisk("Windows/kvcapiremove.exe"));
    EXPECT_FALSE(OnDisk("Windows/difxapi.dll"));
    EXPECT_EQ(OnDisk("Windows/System32/drivers/kvcapi.sys"), kvcapiBefore);
    EXPECT_FALSE(HasKey(kUninstallKey));
    EXPECT_FALSE(HasKey("Software\\Korvel\\CAPI 2.0"));
  }
  static std::string Golden(const std::string& name)
  {
    std::ifstream file(std::string(KV_GOLDEN_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
};

TEST_F(InstallScenarioTest, ASetupRunsFromTheWelcomePageToFinishAndRegistersTheUninstaller)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Dump(sheet), kWelcomeDump);
  EXPECT_EQ(Act("press " + sheet + " back"), "disabled");
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), kLicenceDump);
  // Not accepting leaves only Back.
  EXPECT_EQ(Act("press " + sheet + " next"), "disabled");
  EXPECT_EQ(Act("click " + sheet + " 1040"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("click " + sheet + " 1041"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("press " + sheet + " next"), "disabled");
  EXPECT_EQ(Act("click " + sheet + " 1040"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), kNoticeDump);
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), FinishDump("The \"Korvel CAPI 2.0 driver\" will be installed on your PC."));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);

  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVMPA\\0000 Started kvmpa"));
  EXPECT_EQ(Read("C/Windows/kvcapiremove.exe"), Read("D/setup/Install.exe"));
  EXPECT_EQ(Read("C/Windows/difxapi.dll"), "DIFx");
  EXPECT_TRUE(HasKey(kUninstallKey));
  EXPECT_TRUE(HasKey("Software\\Korvel\\CAPI 2.0"));
  EXPECT_EQ(SetupLog(), Golden("Setup.log"));
}

TEST_F(InstallScenarioTest, CancelAsksFirstNoStaysOnThePageAndYesEndsWithNothingWritten)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
  const std::string confirm = SettledDialog("Exit Setup");
  ASSERT_FALSE(confirm.empty());
  EXPECT_EQ(Dump(confirm), "dialog 131 \"Exit Setup\" cursor arrow\n"
                           "  1000 static \"Are you sure you want to cancel the setup?\"\n"
                           "  6 button \"Yes\" default\n"
                           "  7 button \"No\"");
  EXPECT_EQ(Act("click " + confirm + " \"No\""), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Window("dialog", "Exit Setup"), "");
  EXPECT_EQ(Dump(sheet), kLicenceDump);
  EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("click " + Window("dialog", "Exit Setup") + " \"Yes\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  ExpectNothingInstalled();
  EXPECT_NE(SetupLog().find("Ende:\t\tProgrammende"), std::string::npos);
}

TEST_F(InstallScenarioTest, AMissingLicenceIsToldInABoxAndEndsTheProgramWithNothingChanged)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  std::filesystem::remove(m_Machine + "/D/eula/en_eula.txt");
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  const std::string box = Window("dialog", kSheet);
  ASSERT_NE(box, sheet) << Act("windows");
  EXPECT_EQ(Dump(box), "box \"Korvel Tesselo\"\n"
                       "  65535 static \"The source files for the installation has not be found.\\n\\nThe installation "
                       "will not run.\"\n"
                       "  1 button \"OK\" default");
  EXPECT_EQ(Act("click " + box + " \"OK\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  ExpectNothingInstalled();
}

TEST_F(InstallScenarioTest, AFailingKvcapiStepRemovesItsDeviceSkipsKvmpaAndRegistersNoUninstaller)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  std::filesystem::remove(m_Machine + "/D/capi2032.dll");
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
  EXPECT_EQ(Dump(sheet), FinishDump(kNotInstalled));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVMPA\\0000 Started kvmpa"));
  ExpectNothingInstalled();
  EXPECT_NE(SetupLog().find("updateDriverForDevice"), std::string::npos);
  EXPECT_EQ(SetupLog().find("Value:\t\tkvmpa"), std::string::npos);
}

// A program whose path is longer than the buffer it reads it into cannot tell its folder: it takes the current
// folder and the name Install.exe, so that started from the medium's setup folder it finds the INFs beside that
// folder and registers the Install.exe there as the uninstaller.
TEST_F(InstallScenarioTest, ASetupWhosePathCannotBeReadTakesTheCurrentFolderAndTheNameInstallExe)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  std::string folder = "D";
  for (const char letter : {'a', 'b', 'c'}) {
    folder += "/" + std::string(100, letter);
  }
  std::filesystem::create_directories(m_Machine + "/" + folder);
  std::filesystem::copy_file(KV_INSTALL_PATH, m_Machine + "/" + folder + "/Install.exe");
  std::filesystem::copy_file(m_Machine + "/D/setup/difxapi.dll", m_Machine + "/" + folder + "/difxapi.dll");
  std::string windowsFolder = folder;
  std::replace(windowsFolder.begin(), windowsFolder.end(), '/', '\\');
  windowsFolder.insert(1, ":");
  ASSERT_GE(windowsFolder.size() + sizeof("\\Install.exe"), static_cast<size_t>(MAX_PATH));
  // The setup folder's copy told apart from the one that runs.
  std::ofstream(m_Machine + "/D/setup/Install.exe", std::ios::binary | std::ios::app) << "setup folder";
  ASSERT_GT(Start(folder + "/Install.exe", windowsFolder + "\\Install.exe 0x0409", "D/setup"), 0);
  const std::string sheet = SettledDialog(kSheet);
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Dump(sheet), kWelcomeDump);
  ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
  EXPECT_EQ(Dump(sheet), FinishDump(kInstalled));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(DeviceRuns("KVTESTKVCAPI", "kvcapi"));
  EXPECT_TRUE(DeviceRuns("KVTESTKVMPA", "kvmpa"));
  EXPECT_EQ(Read("C/Windows/kvcapiremove.exe"), Read("D/setup/Install.exe"));
  EXPECT_TRUE(HasKey(kUninstallKey));
}

// A progress step whose worker cannot be started (no room for another thread) is a failed step: the finish page
// says so, kvmpa's step is not tried and no uninstaller is registered for what was not installed.
TEST_F(InstallScenarioTest, AProgressStepWhoseWorkerCannotStartEndsAsFailedAndRegistersNoUninstaller)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  ASSERT_NO_FATAL_FAILURE(WalkToNotice(sheet));
  EXPECT_EQ(Dump(sheet), kNoticeDump);
  ASSERT_EQ(Act("failthreads 1"), "ok");
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), FinishDump(kNotInstalled));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_FALSE(DeviceRuns("KVTESTKVCAPI", "kvcapi"));
  EXPECT_FALSE(DeviceRuns("KVTESTKVMPA", "kvmpa"));
  ExpectNothingInstalled();
  EXPECT_EQ(SetupLog().find("Value:\t\tkvmpa"), std::string::npos);
}

// What the PC holds before the setup decides its road and its end: a foreign CAPI driver that runs switches to
// the CAPI support (no drivers, no uninstaller); stopped ones do not count; a running kvmpa is left alone; a
// kvmpa step that fails leaves kvcapi installed with its uninstaller.
struct PC_STATE_CASE {
  const char* Name;
  bool ForeignCapi;     // the service avmcapi exists
  bool ForeignRunning;  // and runs
  bool KvmpaRunning;    // kvmpa's service already runs
  bool KvmpaSysMissing; // the medium lacks kvmpa.sys
  const char* Result;   // the finish page's text 1207
  bool Capi;            // kvcapi's device runs afterwards
  bool Wan;             // kvmpa's device runs afterwards
  bool Uninstaller;     // the uninstaller and both keys are in place
  bool SupportFiles;    // the CAPI support files are in the 32-bit system folder
};

const PC_STATE_CASE kPcStates[] = {
    {"ForeignCapiRunning", true, true, false, false, "The CAPI support for Korvel programs is installed on your PC.",
     false, false, false, true},
    {"ForeignCapiStopped", true, false, false, false, kInstalled, true, true, true, false},
    {"KvmpaRunning", false, false, true, false, kInstalled, true, false, true, false},
    {"KvmpaFailing", false, false, false, true, kNotInstalled, true, false, true, false},
};

void PrintTo(const PC_STATE_CASE& c, std::ostream* os)
{
  *os << c.Name;
}

class InstallPcStateTest : public InstallScenarioTest, public ::testing::WithParamInterface<PC_STATE_CASE> {};

TEST_P(InstallPcStateTest, TheSetupTakesTheRoadThePcsStateGivesAndEndsAsItSays)
{
  const PC_STATE_CASE& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  if (c.ForeignCapi) {
    ASSERT_NO_FATAL_FAILURE(PutDriverService("avmcapi", c.ForeignRunning));
  }
  if (c.KvmpaRunning) {
    ASSERT_NO_FATAL_FAILURE(PutDriverService("kvmpa", true));
  }
  if (c.KvmpaSysMissing) {
    std::filesystem::remove(m_Machine + "/D/kvmpa.sys");
  }
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
  const std::string finish = Dump(sheet);
  EXPECT_NE(finish.find("  1207 static \"" + std::string(c.Result) + "\"\n"), std::string::npos) << finish;
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);

  EXPECT_EQ(DeviceRuns("KVTESTKVCAPI", "kvcapi"), c.Capi);
  EXPECT_EQ(DeviceRuns("KVTESTKVMPA", "kvmpa"), c.Wan);
  EXPECT_EQ(OnDisk("Windows/kvcapiremove.exe"), c.Uninstaller);
  EXPECT_EQ(HasKey(kUninstallKey), c.Uninstaller);
  EXPECT_EQ(HasKey("Software\\Korvel\\CAPI 2.0"), c.Uninstaller);
  for (const char* file : {"zobrex32.dll", "melvar32.dll", "kvcapjni.dll", "KorvCapiJNINative.dll"}) {
    EXPECT_EQ(OnDisk(std::string("Windows/SysWOW64/") + file), c.SupportFiles) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(States, InstallPcStateTest, ::testing::ValuesIn(kPcStates),
                         [](const ::testing::TestParamInfo<PC_STATE_CASE>& info) { return info.param.Name; });

// A library the setup replaces while a program of the PC has it loaded makes the driver installation ask for a
// restart: the finish page offers it, "restart now" selected, and Finish restarts the PC, whose boot puts the
// new library in place.
TEST_F(InstallScenarioTest, ARestartTheInstallationNeedsIsOfferedPreselectedAndFinishMakesIt)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  std::filesystem::copy_file(KV_OLD_USB_PATH, m_Machine + "/C/Windows/System32/capi2064.dll");
  HMODULE library = LoadLibraryA("C:\\Windows\\System32\\capi2064.dll");
  ASSERT_NE(library, nullptr);
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
  EXPECT_EQ(Dump(sheet), "sheet \"Korvel Tesselo\" page 101 (6 of 6) cursor arrow\n"
                         "  buttons: back disabled, finish enabled, cancel hidden\n"
                         "  1220 static \"Korvel CAPI 2.0 driver\"\n"
                         "  1011 static \"Installation finished\" font \"Verdana Bold\" 700\n"
                         "  1207 static \"The \"Korvel CAPI 2.0 driver\" will be installed on your PC.\"\n"
                         "  1229 static \"To activate the changes, please restart the computer after the "
                         "installation.\"\n"
                         "  1224 radio \"Yes, I want to restart my computer now\" checked\n"
                         "  1205 radio \"No, I will restart my computer later\"\n"
                         "  1228 static \"Click on \"Finish\" to terminate the setup.\"");
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(Restarted()) << DebugLog();
  FreeLibrary(library);
  EXPECT_EQ(Read("C/Windows/System32/capi2064.dll"), "64-bit CAPI library");
}

// Conditions under which the welcome page explains why the setup cannot run and offers only Cancel, in the order
// the page tests them: each case adds to the PC of the one before.
TEST_F(InstallScenarioTest, AWelcomePageThatCannotGoOnOffersOnlyCancel)
{
  enum class CHANGE { None, OldUsbDriver, UsbDriver, KvcapiRunning };
  struct CASE {
    const char* Name;
    CHANGE Change;
    bool Infs;
    const char* Title;
    const char* Body;
  };
  constexpr char kOldUsb[] = "No or old USB drivers have been found on your PC. Remove the old USB drivers with the "
                             "\"USB-Deinstallations-Tool\" (Cleaner.exe) and install the new USB drivers of the Zenta "
                             "CD.";
  const CASE cases[] = {
      {"no kvusb", CHANGE::None, true, "", kOldUsb},
      {"kvusb 3.9", CHANGE::OldUsbDriver, true, "", kOldUsb},
      {"INFs missing", CHANGE::UsbDriver, false, "",
       "The source files for the installation has not be found.\\n\\nThe installation will not run."},
      // A running kvcapi is told before the INFs are looked at.
      {"kvcapi running", CHANGE::KvcapiRunning, false, "Welcome to the  Korvel installation program.",
       "A recent \"Korvel CAPI 2.0 driver\" installation was found on your PC.\\nThe  \"Korvel CAPI 2.0 driver\" "
       "can be de-installed via \"Settings->Control panel->Programs and Functions\"."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    switch (c.Change) {
    case CHANGE::None:
      break;
    case CHANGE::OldUsbDriver:
      ASSERT_NO_FATAL_FAILURE(PutUsbDriver(KV_OLD_USB_PATH));
      break;
    case CHANGE::UsbDriver:
      ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
      break;
    case CHANGE::KvcapiRunning:
      ASSERT_NO_FATAL_FAILURE(PutDriverService("kvcapi", true));
      break;
    }
    if (!c.Infs) {
      std::filesystem::remove(m_Machine + "/D/kvmpa.inf");
    }
    const std::string sheet = StartSetup();
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(Dump(sheet), std::string("sheet \"Korvel Tesselo\" page 102 (1 of 6) cursor arrow\n"
                                       "  buttons: back disabled, next disabled, cancel enabled\n"
                                       "  1001 static \"") +
                               c.Title +
                               "\" font \"Verdana Bold\" 700\n"
                               "  1026 static \"Attention!\" font \"Verdana Bold\" 700\n"
                               "  1002 static \"\"\n"
                               "  1203 static \"" +
                               c.Body +
                               "\"\n"
                               "  1004 static \"Click on \"Cancel\" to terminate the setup.\"");
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + Window("dialog", "Exit Setup") + " \"Yes\""), "clicked");
    EXPECT_EQ(ExitCode(), 1);
    ExpectNothingInstalled(c.Change == CHANGE::KvcapiRunning);
  }
}

TEST_F(InstallScenarioTest, TheUninstallerRemovesEverythingAfterItsConfirmationAndRefusesWithoutRemoveOrAfterNo)
{
  ASSERT_NO_FATAL_FAILURE(Installed());

  // Without "remove" the uninstaller refuses and changes nothing.
  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe", "C/Windows"), 0);
  const std::string refusal = SettledDialog("Error");
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(Dump(refusal), "box \"Error\" information topmost\n"
                           "  65535 static \"The program parameters are wrong or missing.\\nThe program will be "
                           "terminated!\"\n"
                           "  1 button \"OK\" default");
  EXPECT_EQ(Act("click " + refusal + " \"OK\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(OnDisk("Windows/kvcapiremove.exe"));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));

  // Under the same name in another folder it is a setup, which finds kvcapi running; the DLL it imports is found
  // in the Windows folder, where Install put it. With "remove" on its command line it keeps the log it found.
  const std::string logBefore = SetupLog();
  ASSERT_NE(logBefore.find("Fehlerhafte Übergabeparameter."), std::string::npos) << logBefore;
  std::filesystem::copy_file(m_Machine + "/C/Windows/kvcapiremove.exe", m_Machine + "/C/Temp/kvcapiremove.exe");
  ASSERT_GT(Start("C/Temp/kvcapiremove.exe", "C:\\Temp\\kvcapiremove.exe 0x0409 remove", "C/Temp"), 0);
  const std::string setup = SettledDialog(kSheet);
  ASSERT_FALSE(setup.empty());
  const std::string welcome = Dump(setup);
  EXPECT_NE(welcome.find("  1203 static \"A recent \"Korvel CAPI 2.0 driver\" installation was found on your PC."),
            std::string::npos)
      << welcome;
  EXPECT_EQ(Act("press " + setup + " cancel"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("click " + Window("dialog", "Exit Setup") + " \"Yes\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(HasKey(kUninstallKey));
  const std::string logAfter = SetupLog();
  EXPECT_EQ(logAfter.compare(0, logBefore.size(), logBefore), 0) << logAfter;
  EXPECT_GT(logAfter.size(), logBefore.size());

  // No at the confirmation removes nothing.
  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe remove", "C/Windows"), 0);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(Act("click " + Window("dialog", "Korvel CAPI 2.0 driver") + " \"No\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(OnDisk("Windows/kvcapiremove.exe"));
  EXPECT_TRUE(HasKey(kUninstallKey));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_NE(SetupLog().find("Der Benutzer hat das Programm abgebrochen."), std::string::npos);

  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe remove", "C/Windows"), 0);
  const std::string question = SettledDialog("Korvel CAPI 2.0 driver");
  ASSERT_FALSE(question.empty());
  EXPECT_EQ(Dump(question), "box \"Korvel CAPI 2.0 driver\" information topmost system-modal\n"
                            "  65535 static \"\"Do you want to completely remove the selected application and all of "
                            "its components? (Korvel CAPI 2.0 driver)\"\"\n"
                            "  6 button \"&Yes\" default\n"
                            "  7 button \"&No\"");
  EXPECT_EQ(Act("click " + question + " \"Yes\""), "clicked");
  const std::string dialog = SettledDialog("Korvel CAPI 2.0");
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(Dump(dialog), UninstallDump("The driver has been removed from your PC successfully."));
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_FALSE(HasKey(kUninstallKey));
  EXPECT_FALSE(HasKey("Software\\Korvel\\CAPI 2.0"));
  EXPECT_NE(SetupLog().find("View_DeinstallDlg\r\nValue:\t\tThe driver has been removed from your PC successfully."),
            std::string::npos);
}

// An uninstall whose worker cannot be started (no room for another thread) removed nothing and says that not
// everything could be removed; kvcapi and its keys stay.
TEST_F(InstallScenarioTest, AnUninstallWhoseWorkerCannotStartTellsThatNotEverythingWasRemoved)
{
  ASSERT_NO_FATAL_FAILURE(Installed());

  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe remove", "C/Windows"), 0);
  const std::string question = SettledDialog("Korvel CAPI 2.0 driver");
  ASSERT_FALSE(question.empty());
  ASSERT_EQ(Act("failthreads 1"), "ok");
  EXPECT_EQ(Act("click " + question + " \"Yes\""), "clicked");
  const std::string dialog = SettledDialog("Korvel CAPI 2.0");
  ASSERT_FALSE(dialog.empty());
  EXPECT_EQ(Dump(dialog), UninstallDump("Not everything could be removed from your PC. The log file kvCapi.log in "
                                        "the Windows Temp folder lists what is left."));
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_TRUE(DeviceRuns("KVTESTKVCAPI", "kvcapi"));
  EXPECT_TRUE(DeviceRuns("KVTESTKVMPA", "kvmpa"));
  EXPECT_TRUE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_TRUE(HasKey(kUninstallKey));
  EXPECT_TRUE(HasKey("Software\\Korvel\\CAPI 2.0"));
  EXPECT_NE(SetupLog().find("View_DeinstallDlg\r\nValue:\t\tNot everything could be removed"), std::string::npos);
}

// Without administrator rights the check of PcaSvc and then the one of kvcapi tell it in a box, and the setup ends
// before its wizard with nothing changed.
TEST_F(InstallScenarioTest, WithoutAdministratorRightsTheSetupSaysSoAndEndsBeforeItsWizard)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  ASSERT_GT(StartNotElevated("D/setup/Install.exe", "D:\\setup\\Install.exe 0x0409", "D/setup"), 0);
  for (const char* check : {"PcaSvc", "kvcapi"}) {
    SCOPED_TRACE(check);
    const std::string box =
        SettledBox("The program cannot be executed.", "Restart the program with administrator access rights.");
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(Window("dialog", kSheet), "");
    EXPECT_EQ(Act("click " + box + " \"OK\""), "clicked");
  }
  EXPECT_EQ(ExitCode(), 1);
  ExpectNothingInstalled();
}

// The box of the first check, shown before any language is chosen, speaks the command line's language, else the
// system's install language, else English; the program goes on to the next box in that language, or without a
// language on its command line to the language dialog.
TEST_F(InstallScenarioTest, TheBoxBeforeTheLanguageIsChosenSpeaksTheCommandLinesElseTheSystemsElseEnglish)
{
  struct CASE {
    const char* Arguments;
    const char* System; // the install language's text in the registry, or none
    const char* Caption;
    const char* Text;
    const char* LanguageDialog; // the caption of the language dialog that follows, or none
  };
  const CASE cases[] = {
      {"0x0407", "0409", "Das Programm kann nicht ausgeführt werden.",
       "Starten Sie das Programm mit Administratorrechten neu.", nullptr},
      {"0x040c", "0407", "Le programme ne peut pas être exécuté.",
       "Redémarrez le programme avec des droits d'administrateur.", nullptr},
      {"", "0405", "Program nelze spustit.", "Spusťte program znovu s právy správce.", "Zvolte jazyk instalace"},
      {"", "0411", "The program cannot be executed.", "Restart the program with administrator access rights.",
       "Choose Setup Language"},
      {"", nullptr, "The program cannot be executed.", "Restart the program with administrator access rights.",
       "Choose Setup Language"},
  };
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.Arguments) + " on " + (c.System != nullptr ? c.System : "none"));
    ASSERT_NO_FATAL_FAILURE(SetInstallLanguage(c.System));
    ASSERT_GT(StartNotElevated("D/setup/Install.exe", "D:\\setup\\Install.exe " + std::string(c.Arguments), "D/setup"),
              0);
    const std::string box = SettledBox(c.Caption, c.Text);
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(Act("click " + box + " \"OK\""), "clicked");
    ASSERT_TRUE(Settle());
    const std::string next = Window("dialog", c.LanguageDialog != nullptr ? c.LanguageDialog : c.Caption);
    ASSERT_FALSE(next.empty()) << Act("windows");
    EXPECT_EQ(Act("click " + next + (c.LanguageDialog != nullptr ? " 2" : " 1")), "clicked");
    EXPECT_EQ(ExitCode(), 1);
  }
}

// "pcastop" leaves the Program Compatibility Assistant running; without it the setup stops it.
TEST_F(InstallScenarioTest, PcastopLeavesTheCompatibilityAssistantRunning)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  for (const bool pcastop : {true, false}) {
    SCOPED_TRACE(pcastop ? "pcastop" : "without");
    const std::string sheet = StartSetup(pcastop ? "0x0409 pcastop" : "0x0409");
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + Window("dialog", "Exit Setup") + " \"Yes\""), "clicked");
    EXPECT_EQ(ExitCode(), 1);
    EXPECT_EQ(ServiceState("PcaSvc"), static_cast<DWORD>(pcastop ? SERVICE_RUNNING : SERVICE_STOPPED));
    EXPECT_EQ(SetupLog().find("setServiceStatus:PcaSvc") != std::string::npos, !pcastop);
  }
}

// Without a language on the command line the language dialog offers German and English, the system's language
// (English on this PC) preselected; its choice speaks in the wizard, and Cancel ends the program.
TEST_F(InstallScenarioTest, TheLanguageDialogOffersGermanAndEnglishAndItsChoiceSpeaksInTheWizard)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "German");
    ASSERT_GT(Start("D/setup/Install.exe", "D:\\setup\\Install.exe", "D/setup"), 0);
    const std::string dialog = SettledDialog("Choose Setup Language");
    ASSERT_FALSE(dialog.empty());
    EXPECT_EQ(Dump(dialog), "dialog 120 \"Choose Setup Language\" cursor arrow\n"
                            "  1041 static \"Select the language for this installation from the choices below.\"\n"
                            "  1031 combo \"English\" of \"English\"=1, \"German\"\n"
                            "  1 button \"OK\" default\n"
                            "  2 button \"Cancel\"");
    if (cancel) {
      EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
      EXPECT_EQ(ExitCode(), 1);
      EXPECT_EQ(SetupLog().find("checkService\r\nValue:\t\tkvcapi"), std::string::npos);
      continue;
    }
    EXPECT_EQ(Act("select " + dialog + " 1031 \"German\""), "selected");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + dialog + " 1"), "clicked");
    const std::string sheet = SettledDialog(kSheet);
    ASSERT_FALSE(sheet.empty());
    const std::string welcome = Dump(sheet);
    EXPECT_NE(welcome.find("1026 static \"Achtung!\""), std::string::npos) << welcome;
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + Window("dialog", "Setup beenden") + " 6"), "clicked");
    EXPECT_EQ(ExitCode(), 1);
  }
}

// The language dialog speaks the system's install language and preselects German only on a German system; a
// Czech or a French one gets English.
TEST_F(InstallScenarioTest, TheLanguageDialogSpeaksTheSystemsLanguageAndPreselectsGermanOnlyOnAGermanSystem)
{
  struct CASE {
    const char* System;
    const char* Caption;
    const char* Combo;
  };
  const CASE cases[] = {
      {"0405", "Zvolte jazyk instalace", "  1031 combo \"Angličtina\" of \"Angličtina\"=1, \"Němčina\"\n"},
      {"0407", "Setup-Sprache wählen", "  1031 combo \"Deutsch\" of \"Deutsch\", \"Englisch\"=1\n"},
      {"040c", "Choisir la langue d'installation", "  1031 combo \"Anglais\" of \"Allemand\", \"Anglais\"=1\n"},
  };
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.System);
    ASSERT_NO_FATAL_FAILURE(SetInstallLanguage(c.System));
    ASSERT_GT(Start("D/setup/Install.exe", "D:\\setup\\Install.exe", "D/setup"), 0);
    const std::string dialog = SettledDialog(c.Caption);
    ASSERT_FALSE(dialog.empty());
    const std::string dump = Dump(dialog);
    EXPECT_NE(dump.find(c.Combo), std::string::npos) << dump;
    EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
    EXPECT_EQ(ExitCode(), 1);
  }
}

} // namespace
