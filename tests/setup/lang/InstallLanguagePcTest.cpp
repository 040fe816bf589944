// The install language as the setup tools read it from a running PC's registry.
#include <string>

#include "SetupLanguage.h"
#include "SetupPcFixture.h"

namespace {

const char kLanguageKey[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

class InstallLanguagePcTest : public SetupPcFixture {
protected:
  void SetInstallLanguage(const std::string& text)
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLanguageKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "InstallLanguage", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  bool CleanerListsPreselection(LANGID language)
  {
    const UINT name = CleanerDialogPreselectedName(language);
    for (const LANGUAGE_ENTRY& entry : kCleanerDialogEntries) {
      if (entry.NameId == name) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(InstallLanguagePcTest, GermanSystemPreselectsGermanInBothDialogs)
{
  ASSERT_NO_FATAL_FAILURE(SetInstallLanguage("0407"));
  LANGID language = 0;
  ASSERT_TRUE(GetInstallLanguage(&language));
  EXPECT_EQ(language, kLangGerman);
  EXPECT_TRUE(InstallDialogPreselectsGerman(language));
  EXPECT_TRUE(CleanerListsPreselection(language));
}

TEST_F(InstallLanguagePcTest, CzechSystemGivesCzechAndNoPreselectionInTheCleaner)
{
  ASSERT_NO_FATAL_FAILURE(SetInstallLanguage("0405"));
  LANGID language = 0;
  ASSERT_TRUE(GetInstallLanguage(&language));
  EXPECT_EQ(language, kLangCzech);
  EXPECT_FALSE(CleanerListsPreselection(language));
}

TEST_F(InstallLanguagePcTest, PcWithoutTheValueGivesNoLanguage)
{
  LANGID language = 0x1234;
  EXPECT_FALSE(GetInstallLanguage(&language));
  EXPECT_EQ(language, 0);
}

} // namespace
