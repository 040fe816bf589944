// The install language as the setup tools read it from a running PC's registry.
#include <string>

#include "SetupLanguage.h"
#include "SetupPcFixture.h"

namespace {

// Writes the install language into the PC's registry or leaves it out, reads it through
// GetInstallLanguage and passes the LANGID on to the dialogs' preselection rules.
class InstallLanguagePcTest : public SetupPcFixture {
protected:
  bool CleanerListsPreselection(LANGID language)
  {
    // The preselected name counts only if an entry of the dialog carries the same ID.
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
  // Starting from a nonzero value shows that the failing call itself clears the output.
  LANGID language = 0x1234;
  EXPECT_FALSE(GetInstallLanguage(&language));
  EXPECT_EQ(language, 0);
}

} // namespace
