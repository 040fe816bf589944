// Install.exe driven through its wizard and dialogs on a running PC as a user would: a setup from the medium to
// Finish, the cancel confirmation, a missing licence, a failing kvcapi step, the welcome pages that only let the
// user cancel, and the uninstaller with and without "remove".
#include <filesystem>
#include <fstream>
#include <iterator>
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
    std::filesystem::create_directories(medium / "eula");
    std::ofstream(medium / "eula" / "en_eula.txt", std::ios::binary) << kLicence;
  }
  void TearDown() override
  {
    if (m_Pc != nullptr) {
      RobotPcFixture::TearDown();
    }
  }

  // kvusb as its installer leaves it: the service and a driver file of version 4.
  void PutUsbDriver()
  {
    std::filesystem::copy_file(KVUSB_PATH, m_Machine + "/C/Windows/System32/drivers/kvusb.sys");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceA(manager, "kvusb", "kvusb", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\kvusb.sys",
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // Starts the setup from the medium in English and settles on its sheet.
  std::string StartSetup()
  {
    if (Start("D/setup/Install.exe", "D:\\setup\\Install.exe 0x0409", "D/setup") <= 0 || !Settle()) {
      return "";
    }
    const std::string sheet = Window("dialog", kSheet);
    EXPECT_FALSE(sheet.empty()) << Act("windows");
    return sheet;
  }
  // Welcome, licence accepted, notice: the progress page runs its steps and the sheet settles on the finish page.
  void WalkToFinish(const std::string& sheet)
  {
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + sheet + " 1040"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
    ASSERT_TRUE(Settle());
  }

  bool OnDisk(const std::string& relative) const { return std::filesystem::exists(m_Machine + "/C/" + relative); }
  static bool HasKey(const char* path)
  {
    HKEY key = nullptr;
    const bool opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (opened) {
      RegCloseKey(key);
    }
    return opened;
  }
  // Nothing of the setup reached the PC.
  void ExpectNothingInstalled()
  {
    EXPECT_FALSE(OnDisk("Windows/kvcapiremove.exe"));
    EXPECT_FALSE(OnDisk("Windows/difxapi.dll"));
    EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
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
  ASSERT_TRUE(Settle());
  const std::string confirm = Window("dialog", "Exit Setup");
  ASSERT_FALSE(confirm.empty()) << Act("windows");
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
  EXPECT_EQ(Dump(sheet), FinishDump("The installation was not successful.\\nCheck whether all necessary installation "
                                    "files are available."));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVMPA\\0000 Started kvmpa"));
  ExpectNothingInstalled();
  EXPECT_NE(SetupLog().find("updateDriverForDevice"), std::string::npos);
  EXPECT_EQ(SetupLog().find("Value:\t\tkvmpa"), std::string::npos);
}

// Conditions under which the welcome page explains why the setup cannot run and offers only Cancel.
TEST_F(InstallScenarioTest, AWelcomePageThatCannotGoOnOffersOnlyCancel)
{
  struct CASE {
    const char* Name;
    bool UsbDriver;
    bool Infs;
    const char* Body;
  };
  const CASE cases[] = {
      {"no kvusb", false, true,
       "No or old USB drivers have been found on your PC. Remove the old USB drivers with the "
       "\"USB-Deinstallations-Tool\" (Cleaner.exe) and install the new USB drivers of the Zenta CD."},
      {"INFs missing", true, false,
       "The source files for the installation has not be found.\\n\\nThe installation will not run."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.UsbDriver && !OnDisk("Windows/System32/drivers/kvusb.sys")) {
      ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
    }
    if (!c.Infs) {
      std::filesystem::remove(m_Machine + "/D/kvmpa.inf");
    }
    const std::string sheet = StartSetup();
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(Dump(sheet), std::string("sheet \"Korvel Tesselo\" page 102 (1 of 6) cursor arrow\n"
                                       "  buttons: back disabled, next disabled, cancel enabled\n"
                                       "  1001 static \"\" font \"Verdana Bold\" 700\n"
                                       "  1026 static \"Attention!\" font \"Verdana Bold\" 700\n"
                                       "  1002 static \"\"\n"
                                       "  1203 static \"") +
                               c.Body +
                               "\"\n"
                               "  1004 static \"Click on \"Cancel\" to terminate the setup.\"");
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + Window("dialog", "Exit Setup") + " \"Yes\""), "clicked");
    EXPECT_EQ(ExitCode(), 1);
  }
  ExpectNothingInstalled();
}

TEST_F(InstallScenarioTest, TheUninstallerRemovesEverythingAfterItsConfirmationAndRefusesWithoutRemove)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  const std::string sheet = StartSetup();
  ASSERT_FALSE(sheet.empty());
  ASSERT_NO_FATAL_FAILURE(WalkToFinish(sheet));
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  ASSERT_EQ(ExitCode(), 1);

  // Without "remove" the uninstaller refuses and changes nothing.
  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe", "C/Windows"), 0);
  ASSERT_TRUE(Settle());
  const std::string refusal = Window("dialog", "Error");
  ASSERT_FALSE(refusal.empty()) << Act("windows");
  EXPECT_EQ(Dump(refusal), "box \"Error\" information topmost\n"
                           "  65535 static \"The program parameters are wrong or missing.\\nThe program will be "
                           "terminated!\"\n"
                           "  1 button \"OK\" default");
  EXPECT_EQ(Act("click " + refusal + " \"OK\""), "clicked");
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_TRUE(OnDisk("Windows/kvcapiremove.exe"));
  EXPECT_TRUE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));

  ASSERT_GT(Start("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe remove", "C/Windows"), 0);
  ASSERT_TRUE(Settle());
  const std::string question = Window("dialog", "Korvel CAPI 2.0 driver");
  ASSERT_FALSE(question.empty()) << Act("windows");
  EXPECT_EQ(Dump(question), "box \"Korvel CAPI 2.0 driver\" information topmost system-modal\n"
                            "  65535 static \"\"Do you want to completely remove the selected application and all of "
                            "its components? (Korvel CAPI 2.0 driver)\"\"\n"
                            "  6 button \"&Yes\" default\n"
                            "  7 button \"&No\"");
  EXPECT_EQ(Act("click " + question + " \"Yes\""), "clicked");
  ASSERT_TRUE(Settle());
  const std::string dialog = Window("dialog", "Korvel CAPI 2.0");
  ASSERT_FALSE(dialog.empty()) << Act("windows");
  EXPECT_EQ(Dump(dialog), "dialog 136 \"Korvel CAPI 2.0\" cursor arrow\n"
                          "  1045 static \"Korvel CAPI 2.0 driver\"\n"
                          "  1046 static \"\"\n"
                          "  1042 progress 239 of 0..240 step 40\n"
                          "  1044 static \"The driver has been removed from your PC successfully.\"\n"
                          "  1214 radio \"\" hidden\n"
                          "  1015 radio \"\" hidden\n"
                          "  2 button \"&Finish\"");
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_FALSE(m_Pc->Answers("status", {}, "devnode ROOT\\KVTESTKVCAPI\\0000 Started kvcapi"));
  EXPECT_FALSE(OnDisk("Windows/System32/drivers/kvcapi.sys"));
  EXPECT_FALSE(HasKey(kUninstallKey));
  EXPECT_FALSE(HasKey("Software\\Korvel\\CAPI 2.0"));
  EXPECT_NE(SetupLog().find("View_DeinstallDlg\r\nValue:\t\tThe driver has been removed from your PC successfully."),
            std::string::npos);
}

// Without a language on the command line the language dialog offers German and English, the system's language
// (English on this PC) preselected; its choice speaks in the wizard, and Cancel ends the program.
TEST_F(InstallScenarioTest, TheLanguageDialogOffersGermanAndEnglishAndItsChoiceSpeaksInTheWizard)
{
  ASSERT_NO_FATAL_FAILURE(PutUsbDriver());
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "German");
    ASSERT_GT(Start("D/setup/Install.exe", "D:\\setup\\Install.exe", "D/setup"), 0);
    ASSERT_TRUE(Settle());
    const std::string dialog = Window("dialog", "Choose Setup Language");
    ASSERT_FALSE(dialog.empty()) << Act("windows");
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
    ASSERT_TRUE(Settle());
    const std::string sheet = Window("dialog", kSheet);
    ASSERT_FALSE(sheet.empty()) << Act("windows");
    const std::string welcome = Dump(sheet);
    EXPECT_NE(welcome.find("1026 static \"Achtung!\""), std::string::npos) << welcome;
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Act("click " + Window("dialog", "Setup beenden") + " 6"), "clicked");
    EXPECT_EQ(ExitCode(), 1);
  }
}

} // namespace
