// Language codes of the command line, the install language and the choices of the language dialogs.
#include <iterator>

#include <gtest/gtest.h>

#include "SetupLanguage.h"

namespace {

// Feeds fixed inputs to the language functions and compares the language, name or dialog entry
// that comes back. Most tests walk a local table of cases and add the input to the failure
// message, so one run reports each wrong row. The inputs follow the ways a language gets chosen: a
// code on the command line, the system's install language, then the preselection and the choice in
// the two dialogs. The tests share no state and can run in any order.
struct CommandLineCase {
  LPCSTR CommandLine;
  LANGUAGE_CODES Codes;
  // 0 means that the command line names no language.
  LANGID Expected;
};

constexpr LANGUAGE_CODES kAll = LANGUAGE_CODES::AllLanguages;
// Czech codes count as absent with this set: "0x0405" gives 0, and "0x0005 0x0408" goes on to
// Greek.
constexpr LANGUAGE_CODES kNoCzech = LANGUAGE_CODES::WithoutCzech;

TEST(SetupLanguage, CommandLineCodesChooseTheLanguageOfTheirFirstMatchingRow)
{
  // The order of the rows decides, not the order in the text: "0x0409 0x0407" gives German
  // although English comes first. Codes are found inside other text and match case-sensitively, so
  // "0x040C" and "0X0407" give 0. French has no short code: "0x000c" gives 0.
  const CommandLineCase cases[] = {
      {nullptr, kAll, 0},
      {"", kAll, 0},
      {"remove", kAll, 0},
      {"0x0007", kAll, kLangGerman},
      {"/q 0x0407", kAll, kLangGerman},
      {"0x0009", kAll, kLangEnglish},
      {"0x0409", kAll, kLangEnglish},
      {"0x040c", kAll, kLangFrench},
      {"0x000c", kAll, 0},
      {"0x040C", kAll, 0},
      {"0x000a", kAll, kLangSpanish},
      {"0x0c0a", kAll, kLangSpanish},
      {"0x0005", kAll, kLangCzech},
      {"0x0405", kAll, kLangCzech},
      {"0x0008", kAll, kLangGreek},
      {"0x0408", kAll, kLangGreek},
      {"0x0010", kAll, kLangItalian},
      {"0x0410", kAll, kLangItalian},
      {"0x0409 0x0407", kAll, kLangGerman},
      {"0x0410 0x0405", kAll, kLangCzech},
      {"-lang0x040cremove", kAll, kLangFrench},
      {"0X0407", kAll, 0},
      {"0x040", kAll, 0},
      {"0x0405", kNoCzech, 0},
      {"0x0005 0x0408", kNoCzech, kLangGreek},
      {"0x0407", kNoCzech, kLangGerman},
  };
  for (const CommandLineCase& c : cases) {
    EXPECT_EQ(GetLanguageFromCmdLine(c.CommandLine, c.Codes), c.Expected)
        << (c.CommandLine != nullptr ? c.CommandLine : "(null)");
  }
}

TEST(SetupLanguage, InstallLanguageTextMapsItsPrimaryLanguage)
{
  // The text is read as hexadecimal and only the low ten bits count: 0x0807 & 0x3ff is 7, German.
  // Unlike on the command line, "040C" in capitals works. Unlisted languages such as 0x0413, and
  // text without a number, fall back to English.
  const struct {
    LPCSTR Text;
    LANGID Expected;
  } cases[] = {
      {"0407", kLangGerman},  {"0807", kLangGerman},  {"0405", kLangCzech},  {"0408", kLangGreek},
      {"0c0a", kLangSpanish}, {"040a", kLangSpanish}, {"040C", kLangFrench}, {"0410", kLangItalian},
      {"0409", kLangEnglish}, {"0413", kLangEnglish}, {"0", kLangEnglish},   {"", kLangEnglish},
      {"zz", kLangEnglish},   {" 0407", kLangGerman},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageFromInstallLanguageText(c.Text), c.Expected) << '"' << c.Text << '"';
  }
}

TEST(SetupLanguage, InstallLanguageIsUnreadableWithoutAPc)
{
  // Starts nonzero, so that the 0 below proves the failing call clears the result.
  LANGID language = 0x1234;
  EXPECT_FALSE(GetInstallLanguage(&language));
  EXPECT_EQ(language, 0);
}

TEST(SetupLanguage, LogNamesAreGerman)
{
  // French is named by its full ID only; its primary ID 12 gets the text for no language, as Czech
  // and Greek do.
  const struct {
    LANGID Language;
    LPCSTR Name;
  } cases[] = {
      {7, "deutsch"},
      {kLangGerman, "deutsch"},
      {9, "englisch"},
      {kLangEnglish, "englisch"},
      {10, "spanisch"},
      {kLangSpanish, "spanisch"},
      {16, "italienisch"},
      {kLangItalian, "italienisch"},
      {kLangFrench, "französisch"},
      {12, "keine Sprachangabe"},
      {kLangCzech, "keine Sprachangabe"},
      {kLangGreek, "keine Sprachangabe"},
      {0, "keine Sprachangabe"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetLanguageName(c.Language), c.Name) << c.Language;
  }
}

TEST(SetupLanguage, InstallDialogOffersGermanOrEnglish)
{
  EXPECT_TRUE(InstallDialogPreselectsGerman(0x0407));
  EXPECT_TRUE(InstallDialogPreselectsGerman(0x0807));
  EXPECT_FALSE(InstallDialogPreselectsGerman(0x0405));
  EXPECT_FALSE(InstallDialogPreselectsGerman(0x0409));
  EXPECT_EQ(InstallDialogLanguage(kInstallDialogEnglishItem), kLangEnglish);
  EXPECT_EQ(InstallDialogLanguage(kInstallDialogGermanItem), kLangGerman);
}

TEST(SetupLanguage, CleanerDialogPreselectsTheSystemLanguageItHolds)
{
  const struct {
    LANGID InstallLanguage;
    UINT NameId;
  } cases[] = {
      {0x0407, 1056}, {0x0408, 1125}, {0x0c0a, 1059}, {0x040c, 1058},
      {0x0410, 1126}, {0x0409, 1057}, {0x0413, 1057}, {0x0405, 1122},
  };
  for (const auto& c : cases) {
    const UINT name = CleanerDialogPreselectedName(c.InstallLanguage);
    EXPECT_EQ(name, c.NameId) << c.InstallLanguage;
    // An unlisted name leaves the dialog without a selection, which CleanerDialogLanguage turns
    // into English.
    bool listed = false;
    for (const LANGUAGE_ENTRY& entry : kCleanerDialogEntries) {
      listed = listed || entry.NameId == name;
    }
    // Czech has a name but no entry: nothing is selected.
    EXPECT_EQ(listed, c.InstallLanguage != 0x0405) << c.InstallLanguage;
  }
}

TEST(SetupLanguage, CleanerDialogEntriesChooseTheirLanguageAndNoSelectionIsEnglish)
{
  // Item 4 still means Czech although no entry offers it.
  const struct {
    int ItemData;
    LANGID Expected;
  } cases[] = {
      {0, kLangGerman},  {1, kLangEnglish}, {2, kLangSpanish},
      {3, kLangFrench},  {4, kLangCzech},   {5, kLangGreek},
      {6, kLangItalian}, {7, kLangEnglish}, {kNoSelection, kLangEnglish},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanerDialogLanguage(c.ItemData), c.Expected) << c.ItemData;
  }
  const struct {
    UINT NameId;
    LANGID Language;
  } entries[] = {{1056, kLangGerman}, {1057, kLangEnglish}, {1059, kLangSpanish},
                 {1058, kLangFrench}, {1125, kLangGreek},   {1126, kLangItalian}};
  // Must stop the test on a mismatch, since the loop indexes both arrays by one count.
  ASSERT_EQ(std::size(kCleanerDialogEntries), std::size(entries));
  for (size_t i = 0; i < std::size(entries); i++) {
    EXPECT_EQ(kCleanerDialogEntries[i].NameId, entries[i].NameId);
    EXPECT_EQ(CleanerDialogLanguage(kCleanerDialogEntries[i].ItemData), entries[i].Language);
  }
}

} // namespace
