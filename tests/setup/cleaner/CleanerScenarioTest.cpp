// Cleaner.exe driven through its wizard on a running PC as a user would: an adapter and kvusb's package found,
// chosen and removed after the adapter is unplugged during the wait; devices plugged in all minute (nothing
// removed); nothing found (only Cancel); the command-line mode without the selection page for each group and
// both, with two versions of kvusb's package and with a store folder that survives; Windows XP; the language
// dialog.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include "CleanerPc.h"
#include "CleanerRemoval.h"
#include "CleanerSettings.h"
#include "RobotPcFixture.h"

namespace {

constexpr char kSheet[] = "Korvel Tesselo";
// The finish page after a removal that took everything, with no restart to offer.
constexpr char kDeinstalledFinishPage[] =
    "sheet \"Korvel Tesselo\" page 102 (5 of 5) cursor arrow\n  buttons: back disabled, finish enabled, cancel "
    "hidden\n  1023 static \"remove this driver\" font \"Verdana Bold\" 700\n  1025 static \"Korvel USB Cleaner\"\n  "
    "1024 static \"The Korvel devices and drivers have been deinstalled.\"\n  1015 radio \"\" hidden\n  1014 radio "
    "\"\" hidden\n  1008 static \"\\n\\n\\nClick on \"Finish\" to terminate the Cleaner.\"";

class CleanerScenarioTest : public RobotPcFixture {
protected:
  void SetUp() override
  {
    // The Cleaner is built for the running Windows: the 32-bit one runs on a 32-bit Windows 7.
    if (sizeof(void*) == 4 && m_Profile.empty()) {
      m_Profile = "7-x86";
    }
    RobotPcFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    m_Cleaner = std::make_unique<CCleanerPc>(m_Machine);
    std::filesystem::create_directories(m_Machine + "/D/amd64");
    std::filesystem::copy_file(KV_CLEANER_PATH, m_Machine + "/D/amd64/Cleaner.exe");
    // The Cleaner imports difxapi.dll at load time: the medium carries it beside the program.
    std::ofstream(m_Machine + "/D/amd64/difxapi.dll") << "DIFx";
  }

  // kvusb's package preinstalled from C:\usb1 (as the USB driver CD does) and an adapter plugged in, which gets
  // its driver from it.
  void PlugAdapterWithItsPackage()
  {
    ASSERT_TRUE(m_Pc->Request("preinstall", {m_Cleaner->PutPackage("kvusb", "usb1", "", KVUSB_PATH)}));
    ASSERT_TRUE(m_Pc->Answers("plug", {"adapter"}, "port 1"));
  }
  size_t StoreFolders(const std::string& inf) const { return m_Cleaner->StoreFolders(inf); }
  std::string CleanerLog() const { return Read("C/Windows/Temp/kvUsbCleaner.log"); }

  std::string StartCleaner(const std::string& arguments)
  {
    if (Start("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\" " + arguments, "D/amd64") <= 0) {
      return "";
    }
    return SettledDialog(kSheet);
  }

  std::unique_ptr<CCleanerPc> m_Cleaner;
};

TEST_F(CleanerScenarioTest, AFoundAdapterAndItsPackageAreRemovedOnceTheAdapterIsUnpluggedDuringTheWait)
{
  ASSERT_NO_FATAL_FAILURE(PlugAdapterWithItsPackage());
  ASSERT_EQ(StoreFolders("kvusb"), 1U);
  const std::string sheet = StartCleaner("0x0409");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Dump(sheet),
            "sheet \"Korvel Tesselo\" page 103 (1 of 5) cursor arrow\n  buttons: back disabled, next enabled, cancel "
            "enabled\n  1001 static \"Welcome to the Korvel USB Cleaner!\" font \"Verdana Bold\" 700\n  1026 static "
            "\"Attention!\" font \"Verdana Bold\" 700\n  1002 static \"This setup will remove all Korvel devices from "
            "the Windows Control Panel.\"\n  1003 static \"It is highly recommended to close all other Window "
            "applications before starting the setup.\"\n  1004 static \"\\n\\nClick on \"Cancel\" to terminate the "
            "Cleaner.\\nClick on\"Next\" to start the deinstallation.\"")
      << "welcome";
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(
      Dump(sheet),
      "sheet \"Korvel Tesselo\" page 137 (2 of 5) header \"remove this driver\" / \"Korvel USB Cleaner\" cursor "
      "arrow\n  buttons: back enabled, next enabled, cancel enabled\n  1013 static \"Select which Korvel devices "
      "and/or drivers you wish to remove from your PC.\"\n  1033 check \"remove Korvel USB Devices\" checked\n  1038 "
      "check \"remove Korvel USB Treiber\" checked\n  1039 check \"remove Korvel LAN Devices\" disabled\n  1040 check "
      "\"remove Korvel LAN Treiber\" disabled\n  1045 static \"\\nClick on \"Cancel\" to terminate the Cleaner.\"")
      << "selection";
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_NO_FATAL_FAILURE(RunTimedPasses(3));
  EXPECT_EQ(Dump(sheet),
            "sheet \"Korvel Tesselo\" page 138 (3 of 5) header \"remove this driver\" / \"Korvel USB Cleaner\" cursor "
            "wait\n  buttons: back disabled, next disabled, cancel enabled\n  1041 static \"Other Korvel devices have "
            "been found on the USB port!\\nPlease disconnect these devices from the USB port.\"\n  1047 static "
            "\"wait\"\n  1048 static \"57\"\n  1049 static \"seconds\"\n  1044 progress 3 of 0..60 step 1\n  1046 "
            "static \"\\nClick on \"Cancel\" to terminate the Cleaner.\"")
      << "wait";
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), kDeinstalledFinishPage) << "finish";
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(StoreFolders("kvusb"), 0U);
  EXPECT_NE(CleanerLog().find("SearchAktiveDeviceThreadProc:EnumerateDevices"), std::string::npos);
  EXPECT_NE(CleanerLog().find("removeDrvStore:removeDriverPackage"), std::string::npos);
  EXPECT_NE(CleanerLog().find("Ende:\t\tProgrammende"), std::string::npos);
}

TEST_F(CleanerScenarioTest, DevicesPluggedInForTheWholeMinuteAreToldAndNothingIsRemoved)
{
  ASSERT_NO_FATAL_FAILURE(PlugAdapterWithItsPackage());
  const std::string sheet = StartCleaner("0x0409");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet),
            "sheet \"Korvel Tesselo\" page 102 (5 of 5) cursor arrow\n  buttons: back disabled, finish enabled, cancel "
            "enabled\n  1023 static \"remove this driver\" font \"Verdana Bold\" 700\n  1025 static \"Korvel USB "
            "Cleaner\"\n  1024 static \"Korvel USB devices were still found at the USB port!\\nDrivers and devices "
            "have not been removed.\"\n  1015 radio \"\" hidden\n  1014 radio \"\" hidden\n  1008 static "
            "\"\\n\\n\\nClick on \"Finish\" to terminate the Cleaner.\"")
      << "finish";
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(StoreFolders("kvusb"), 1U);
  int plugged = 0;
  EnumerateDevices(DIGCF_PRESENT, "USB\\VID_1D4B", &kMakerDeviceClass, nullptr, nullptr, &plugged);
  EXPECT_EQ(plugged, 1);
}

TEST_F(CleanerScenarioTest, WithNothingFoundTheWelcomePageOffersOnlyCancel)
{
  const std::string sheet = StartCleaner("0x0409 delusb");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Dump(sheet),
            "sheet \"Korvel Tesselo\" page 103 (1 of 5) cursor arrow\n  buttons: back disabled, next disabled, cancel "
            "enabled\n  1001 static \"Welcome to the Korvel USB Cleaner!\" font \"Verdana Bold\" 700\n  1026 static \" "
            "\" font \"Verdana Bold\" 700\n  1002 static \"No Korvel USB devices have been found in the active profile "
            "of the Windows Control Panel!\\n\\nPlease exit from the Korvel Cleaner.\"\n  1003 static \" \"\n  1004 "
            "static \"\\n\\n\\nClick on \"Cancel\" to terminate the Cleaner.\"")
      << "welcome";
  EXPECT_EQ(Act("press " + sheet + " next"), "disabled");
  EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  // No RunOnce value was written into the key the PC has from the start.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  EXPECT_NE(RegQueryValueExA(key, "GrpConv", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
}

// A removal whose worker cannot be started (no room for another thread) removed nothing, and the finish page says
// that not everything could be removed.
TEST_F(CleanerScenarioTest, ARemovalWhoseWorkerCannotStartIsToldAsNotEverythingRemoved)
{
  ASSERT_NO_FATAL_FAILURE(PlugAdapterWithItsPackage());
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  const std::string sheet = StartCleaner("0x0409");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_NE(Dump(sheet).find("page 137 (2 of 5)"), std::string::npos);
  ASSERT_EQ(Act("failthreads 1"), "ok");
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  const std::string finish = Dump(sheet);
  EXPECT_NE(finish.find("page 102 (5 of 5)"), std::string::npos) << finish;
  EXPECT_NE(finish.find("  1024 static \"Not all Korvel devices and drivers could be removed. The log file "
                        "kvUsbCleaner.log in the Windows Temp folder lists what is left.\"\n"),
            std::string::npos)
      << finish;
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(StoreFolders("kvusb"), 1U);
  EXPECT_TRUE(CCleanerPc::Known("USB\\VID_1D4B&PID_3000\\KV30000001"));
}

// The Program Compatibility Assistant is stopped while the Cleaner runs and started at its end, also when it was
// stopped before.
TEST_F(CleanerScenarioTest, TheCompatibilityAssistantIsStoppedDuringTheRunAndRunsAfterIt)
{
  for (const bool runningBefore : {true, false}) {
    SCOPED_TRACE(runningBefore ? "running before" : "stopped before");
    if (!runningBefore) {
      ASSERT_NO_FATAL_FAILURE(StopService("PcaSvc"));
    }
    ASSERT_EQ(ServiceState("PcaSvc"), static_cast<DWORD>(runningBefore ? SERVICE_RUNNING : SERVICE_STOPPED));
    const std::string sheet = StartCleaner("0x0409");
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(ServiceState("PcaSvc"), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
    EXPECT_EQ(ExitCode(), 0);
    EXPECT_EQ(ServiceState("PcaSvc"), static_cast<DWORD>(SERVICE_RUNNING));
  }
}

// The box of the administrator check, shown before any language is chosen, speaks the command line's language,
// else the system's install language, else English; the Cleaner ends after it.
TEST_F(CleanerScenarioTest, TheAdministratorBoxSpeaksTheCommandLinesElseTheSystemsElseEnglish)
{
  struct CASE {
    const char* Arguments;
    const char* System; // the install language's text in the registry, or none
    const char* Caption;
    const char* Text;
  };
  const CASE cases[] = {
      {"0x0407", "0409", "Das Setup kann nicht ausgeführt werden.",
       "Starten Sie das Programm mit Administratorrechten neu."},
      {"0x0005", "0407", "Instalační program nelze spustit.", "Spusťte program znovu s právy správce."},
      {"", "0408", "Δεν είναι δυνατή η εκτέλεση του προγράμματος εγκατάστασης.",
       "Επανεκκινήστε το πρόγραμμα με δικαιώματα διαχειριστή."},
      {"", "0411", "The set-up cannot be executed.", "Restart the program with administrator access rights."},
      {"", nullptr, "The set-up cannot be executed.", "Restart the program with administrator access rights."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.Arguments) + " on " + (c.System != nullptr ? c.System : "none"));
    ASSERT_NO_FATAL_FAILURE(SetInstallLanguage(c.System));
    ASSERT_GT(
        StartNotElevated("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\" " + std::string(c.Arguments), "D/amd64"),
        0);
    const std::string box = SettledBox(c.Caption, c.Text);
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(Act("click " + box + " \"OK\""), "clicked");
    EXPECT_EQ(ExitCode(), 0);
  }
}

TEST_F(CleanerScenarioTest, TheCommandLineModeRemovesTheNamedGroupWithoutTheSelectionPage)
{
  ASSERT_NO_FATAL_FAILURE(PlugAdapterWithItsPackage());
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  const std::string sheet = StartCleaner("0x0409 delusb");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), kDeinstalledFinishPage) << "finish";
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(StoreFolders("kvusb"), 0U);
}

// The command-line mode removes the groups it names, without the selection page, from a PC that holds two
// versions of kvusb's package, the adapter they drove (unplugged) and the LAN package with a LAN device; a store
// folder that survives its uninstall (its published INF gone) ends the package loop and is told on the finish page.
struct COMMAND_LINE_CASE {
  const char* Name;
  const char* Words;
  bool PublishedInfGone; // the first kvusb package's oem0.inf was deleted
  const char* Result;    // the finish page's text 1024
  size_t UsbFolders;     // kvusb's store folders left
  bool UsbDevice;        // the adapter is still known
  size_t LanFolders;     // orvinet's store folders left
  bool LanDevice;        // the LAN device is still known
};

constexpr char kDeinstalled[] = "The Korvel devices and drivers have been deinstalled.";
const COMMAND_LINE_CASE kCommandLineCases[] = {
    {"Delusb", "delusb", false, kDeinstalled, 0, false, 1, true},
    {"Dellan", "dellan", false, kDeinstalled, 2, true, 0, false},
    {"Both", "delusb dellan", false, kDeinstalled, 0, false, 0, false},
    {"SurvivingFolder", "delusb", true,
     "Not all Korvel devices and drivers could be removed. The log file kvUsbCleaner.log in the Windows Temp folder "
     "lists what is left.",
     2, false, 1, true},
};

void PrintTo(const COMMAND_LINE_CASE& c, std::ostream* os)
{
  *os << c.Name;
}

class CleanerCommandLineTest : public CleanerScenarioTest, public ::testing::WithParamInterface<COMMAND_LINE_CASE> {};

TEST_P(CleanerCommandLineTest, TheNamedGroupsAreRemovedWithoutTheSelectionPage)
{
  const COMMAND_LINE_CASE& c = GetParam();
  constexpr char kAdapter[] = "USB\\VID_1D4B&PID_3000\\KV30000001";
  constexpr char kLanDevice[] = "USB\\VID_1D4B&PID_4000\\L1";
  ASSERT_NO_FATAL_FAILURE(PlugAdapterWithItsPackage());
  ASSERT_TRUE(m_Pc->Request("unplug", {"1"}));
  ASSERT_NO_FATAL_FAILURE(m_Cleaner->Preinstall("kvusb", "usb2", "; a later driver version\r\n"));
  ASSERT_NO_FATAL_FAILURE(m_Cleaner->Preinstall("orvinet", "lan1"));
  ASSERT_NO_FATAL_FAILURE(m_Cleaner->AddDevice(kLanDevice, "USB\\VID_1D4B&PID_4000", kNetClassText, "oem2.inf"));
  ASSERT_EQ(StoreFolders("kvusb"), 2U);
  ASSERT_TRUE(CCleanerPc::Known(kAdapter));
  if (c.PublishedInfGone) {
    std::filesystem::remove(m_Machine + "/C/Windows/inf/oem0.inf");
  }
  const std::string sheet = StartCleaner(std::string("0x0409 ") + c.Words);
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  const std::string finish = Dump(sheet);
  EXPECT_NE(finish.find("page 102 (5 of 5)"), std::string::npos) << finish;
  EXPECT_NE(finish.find("  1024 static \"" + std::string(c.Result) + "\"\n"), std::string::npos) << finish;
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(StoreFolders("kvusb"), c.UsbFolders);
  EXPECT_EQ(CCleanerPc::Known(kAdapter), c.UsbDevice);
  EXPECT_EQ(StoreFolders("orvinet"), c.LanFolders);
  EXPECT_EQ(CCleanerPc::Known(kLanDevice), c.LanDevice);
}

INSTANTIATE_TEST_SUITE_P(Words, CleanerCommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<COMMAND_LINE_CASE>& info) { return info.param.Name; });

// On Windows XP, where the 32-bit Cleaner runs, there is no driver store: the driver boxes are hidden and only
// the devices go.
class CleanerOnXpTest : public CleanerScenarioTest {
protected:
  void SetUp() override
  {
    if (sizeof(void*) == 8) {
      GTEST_SKIP() << "the 32-bit Cleaner runs on Windows XP";
    }
    m_Profile = "xp";
    CleanerScenarioTest::SetUp();
  }
  void TearDown() override
  {
    if (m_Pc != nullptr) {
      CleanerScenarioTest::TearDown();
    }
  }
  static std::string Line(const std::string& dump, const std::string& control)
  {
    const size_t at = dump.find("\n  " + control + " ");
    return at == std::string::npos ? "" : dump.substr(at + 3, dump.find('\n', at + 1) - at - 3);
  }
};

TEST_F(CleanerOnXpTest, TheDriverBoxesAreHiddenAndOnlyTheDevicesAreRemoved)
{
  constexpr char kAdapter[] = "USB\\VID_1D4B&PID_3000\\X1";
  ASSERT_NO_FATAL_FAILURE(m_Cleaner->AddDevice(kAdapter, "USB\\VID_1D4B&PID_3000", kMakerClassText, "oem0.inf"));
  const std::string sheet = StartCleaner("0x0409");
  ASSERT_FALSE(sheet.empty());
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  const std::string selection = Dump(sheet);
  EXPECT_EQ(Line(selection, "1033"), "1033 check \"remove Korvel USB Devices\" checked") << selection;
  EXPECT_NE(Line(selection, "1038").find(" hidden"), std::string::npos) << selection;
  EXPECT_NE(Line(selection, "1040").find(" hidden"), std::string::npos) << selection;
  EXPECT_EQ(Act("press " + sheet + " next"), "clicked");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Dump(sheet), kDeinstalledFinishPage) << "finish";
  EXPECT_EQ(Act("press " + sheet + " finish"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_FALSE(CCleanerPc::Known(kAdapter));
  EXPECT_EQ(CleanerLog().find("removeDrvStore"), std::string::npos);
}

TEST_F(CleanerScenarioTest, TheLanguageDialogListsItsLanguagesSortedWithTheirItemData)
{
  ASSERT_GT(Start("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\"", "D/amd64"), 0);
  const std::string dialog = SettledDialog("Choose Setup Language");
  ASSERT_FALSE(dialog.empty());
  // Sorted case-insensitively, so the indices differ from the order of the entries; English preselected here.
  EXPECT_EQ(Dump(dialog), "dialog 119 \"Choose Setup Language\" cursor arrow\n"
                          "  1022 static \"Select the language for this installation from the choices below.\"\n"
                          "  1021 combo \"English\" of \"English\"=1, \"French\"=3, \"German\", \"Greek\"=5, "
                          "\"italien\"=6, \"Spanish\"=2\n"
                          "  1 button \"OK\" default\n"
                          "  2 button \"Cancel\"");
  EXPECT_EQ(Act("click " + dialog + " 2"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
}

// On a Czech system the Cleaner's language dialog speaks Czech, but its list holds no Czech entry: nothing is
// preselected, and OK runs the Cleaner in English.
TEST_F(CleanerScenarioTest, OnACzechSystemNothingIsPreselectedAndOkRunsInEnglish)
{
  ASSERT_NO_FATAL_FAILURE(SetInstallLanguage("0405"));
  ASSERT_GT(Start("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\"", "D/amd64"), 0);
  // Its texts speak the system's language.
  const std::string dialog = SettledDialog("Zvolte jazyk instalace");
  ASSERT_FALSE(dialog.empty());
  const std::string dump = Dump(dialog);
  EXPECT_NE(dump.find("  1021 combo \"\" of \"Angličtina\"=1, \"Francouzština\"=3, \"Italština\"=6, \"Němčina\", "
                      "\"Řečtina\"=5, \"Španělština\"=2\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(Act("click " + dialog + " 1"), "clicked");
  const std::string sheet = SettledDialog(kSheet);
  ASSERT_FALSE(sheet.empty());
  const std::string welcome = Dump(sheet);
  EXPECT_NE(welcome.find("1001 static \"Welcome to the Korvel USB Cleaner!\""), std::string::npos) << welcome;
  EXPECT_EQ(Act("press " + sheet + " cancel"), "clicked");
  EXPECT_EQ(ExitCode(), 0);
}

} // namespace
