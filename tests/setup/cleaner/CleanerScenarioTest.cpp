// Cleaner.exe driven through its wizard on a running PC as a user would: an adapter and kvusb's package found,
// chosen and removed after the adapter is unplugged during the wait; devices plugged in all minute (nothing
// removed); nothing found (only Cancel); the command-line mode without the selection page; the language dialog.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <win/difxapi.h>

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
    if (sizeof(void*) == 4) {
      m_Profile = "7-x86";
    }
    RobotPcFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    std::filesystem::create_directories(m_Machine + "/D/amd64");
    std::filesystem::copy_file(KV_CLEANER_PATH, m_Machine + "/D/amd64/Cleaner.exe");
    // The Cleaner imports difxapi.dll at load time: the medium carries it beside the program.
    std::ofstream(m_Machine + "/D/amd64/difxapi.dll") << "DIFx";
  }

  // kvusb's package preinstalled from C:\usb1 (as the USB driver CD does) and an adapter plugged in, which gets
  // its driver from it.
  void PlugAdapterWithItsPackage()
  {
    const std::filesystem::path medium = m_Machine + "/C/usb1";
    std::filesystem::create_directories(medium);
    std::filesystem::copy_file(std::string(KV_SETUP_INF_DIR) + "/kvusb.inf", medium / "kvusb.inf");
    std::filesystem::copy_file(KVUSB_PATH, medium / "kvusb.sys");
    ASSERT_TRUE(m_Pc->Request("preinstall", {"C:\\usb1\\kvusb.inf"}));
    ASSERT_TRUE(m_Pc->Answers("plug", {"adapter"}, "port 1"));
  }
  size_t StoreFolders(const std::string& inf) const
  {
    size_t count = 0;
    const std::filesystem::path repository = m_Machine + "/C/Windows/System32/DriverStore/FileRepository";
    if (std::filesystem::exists(repository)) {
      for (const auto& entry : std::filesystem::directory_iterator(repository)) {
        count += entry.path().filename().string().rfind(inf + ".inf_", 0) == 0 ? 1 : 0;
      }
    }
    return count;
  }
  std::string CleanerLog() const { return Read("C/Windows/Temp/kvUsbCleaner.log"); }

  std::string StartCleaner(const std::string& arguments)
  {
    if (Start("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\" " + arguments, "D/amd64") <= 0 || !Settle()) {
      return "";
    }
    const std::string sheet = Window("dialog", kSheet);
    EXPECT_FALSE(sheet.empty()) << Act("windows");
    return sheet;
  }
  // Runs the search passes of the wait page one at a time on the virtual clock: after count passes.
  void RunSearchPasses(int count)
  {
    for (int pass = 0; pass < count; pass++) {
      ASSERT_EQ(Act("idle 60000"), "idle");
      ASSERT_EQ(Act("advance next").rfind("now ", 0), 0U);
    }
    ASSERT_EQ(Act("idle 60000"), "idle");
  }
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
  ASSERT_NO_FATAL_FAILURE(RunSearchPasses(3));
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
  // No RunOnce value was written.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    EXPECT_NE(RegQueryValueExA(key, "GrpConv", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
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

TEST_F(CleanerScenarioTest, TheLanguageDialogListsItsLanguagesSortedWithTheirItemData)
{
  ASSERT_GT(Start("D/amd64/Cleaner.exe", "\"D:\\amd64\\Cleaner.exe\"", "D/amd64"), 0);
  ASSERT_TRUE(Settle());
  const std::string dialog = Window("dialog", "Choose Setup Language");
  ASSERT_FALSE(dialog.empty()) << Act("windows");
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

} // namespace
