// The string tables and the string loader.
#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "SetupLanguage.h"

namespace {

// Loads into a buffer filled with garbage, so that a missing ending zero shows.
struct Loaded {
  int Length;
  std::string Text;
};

Loaded Load(const STRING_TABLE& table, UINT id, LANGID language)
{
  char text[kLangTextSize + 1];
  memset(text, 'x', sizeof(text));
  text[kLangTextSize] = '\0';
  const int length = LoadLangString(table, id, text, language);
  return {length, std::string(text)};
}

// Characters of 8-bit text (UTF-8 in this system), each of them one UTF-16 unit here.
int CharacterCount(const std::string& text)
{
  int count = 0;
  for (unsigned char c : text) {
    count += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

TEST(SetupStrings, TextsLoadAsStoredInTheirLanguage)
{
  const struct {
    const STRING_TABLE* Table;
    UINT Id;
    LANGID Language;
    std::string Text;
  } cases[] = {
      {&g_InstallStrings, 1121, kLangEnglish, "Choose Setup Language"},
      {&g_InstallStrings, 1106, kLangEnglish, "&Next >"},
      {&g_InstallStrings, 1065, kLangEnglish,
       "\"Do you want to completely remove the selected application and all of its components? (Korvel CAPI 2.0 "
       "driver)\""},
      {&g_InstallStrings, 1089, kLangEnglish,
       "The driver has been removed successfully from your  PC.\nTo activate the changes\nthe computer will restart "
       "now."},
      {&g_InstallStrings, 58113, kLangEnglish, "The CAPI support for Korvel programs is installed on your PC."},
      {&g_InstallStrings, 1101, kLangGerman, "Deutsch"},
      {&g_CleanerStrings, 1126, kLangEnglish, "italien"},
      {&g_CleanerStrings, 1054, kLangEnglish, "\n\n\nClick on \"Finish\" to terminate the Cleaner."},
      {&g_CleanerStrings, 142, kLangFrench,
       "Des périphériques USB Korvel sont encore connectés au port USB !\nLes pilotes et les périphériques n'ont pas "
       "été supprimés."},
      {&g_CleanerStrings, 1101, kLangCzech, "&Další >"},
      {&g_CleanerStrings, 142, kLangGerman,
       "Es wurden noch Korvel-USB-Geräte an der USB-Schnittstelle gefunden!\nTreiber und Geräte wurden nicht "
       "entfernt."},
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load(*c.Table, c.Id, c.Language);
    EXPECT_EQ(loaded.Text, c.Text) << c.Id;
    EXPECT_EQ(loaded.Length, CharacterCount(c.Text)) << c.Id;
  }
}

TEST(SetupStrings, MissingTextsLoadEmpty)
{
  const struct {
    const STRING_TABLE* Table;
    UINT Id;
    LANGID Language;
  } cases[] = {
      {&g_InstallStrings, 118, kLangGreek},    // the one text Greek lacks
      {&g_InstallStrings, 9999, kLangEnglish}, // no such ID
      {&g_InstallStrings, 1121, 0},            // no language
      {&g_InstallStrings, 1121, 0x0413},       // a language the tables do not carry
      {&g_CleanerStrings, 1121, kLangEnglish}, // Install's ID, not the Cleaner's
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load(*c.Table, c.Id, c.Language);
    EXPECT_EQ(loaded.Length, 0) << c.Id;
    EXPECT_EQ(loaded.Text, "") << c.Id;
  }
}

TEST(SetupStrings, EveryDialogTextExistsInEnglishAndGerman)
{
  const struct {
    const STRING_TABLE* Table;
    UINT Ids[13];
  } dialogs[] = {
      {&g_InstallStrings, {1121, 1105, 1110, 1109, 1101, 1102}},
      {&g_CleanerStrings, {1123, 1060, 1116, 1114, 1056, 1057, 1059, 1058, 1125, 1126, 1122}},
  };
  for (const auto& dialog : dialogs) {
    for (UINT id : dialog.Ids) {
      if (id == 0) {
        break;
      }
      for (LANGID language : {kLangEnglish, kLangGerman}) {
        EXPECT_GT(Load(*dialog.Table, id, language).Length, 0) << id << " in " << language;
      }
    }
  }
}

// The stored text of an ID in a language, or NULL.
const char16_t* StoredText(const STRING_TABLE& table, LANGID language, UINT id)
{
  for (size_t l = 0; l < table.Count; l++) {
    const LANGUAGE_STRINGS& strings = table.Languages[l];
    for (size_t k = 0; strings.Language == language && k < strings.Count; k++) {
      if (strings.Strings[k].Id == id) {
        return strings.Strings[k].Text;
      }
    }
  }
  return nullptr;
}

// Both tables: every text in all seven languages (but Install 118 in Greek), each within the loader's 255
// characters, and with the English text's line breaks (the pages lay their texts out by them).
TEST(SetupStrings, EveryTextExistsInEveryLanguageWithTheEnglishLineBreaks)
{
  const auto breaks = [](const std::u16string& text) { return std::count(text.begin(), text.end(), u'\n'); };
  for (const STRING_TABLE* table : {&g_InstallStrings, &g_CleanerStrings}) {
    const LANGUAGE_STRINGS* english = nullptr;
    for (size_t i = 0; i < table->Count; i++) {
      if (table->Languages[i].Language == kLangEnglish) {
        english = &table->Languages[i];
      }
    }
    ASSERT_NE(english, nullptr);
    for (LANGID language :
         {kLangCzech, kLangGerman, kLangGreek, kLangEnglish, kLangFrench, kLangItalian, kLangSpanish}) {
      for (size_t i = 0; i < english->Count; i++) {
        const STRING_ENTRY& source = english->Strings[i];
        const char16_t* text = StoredText(*table, language, source.Id);
        if (table == &g_InstallStrings && source.Id == 118 && language == kLangGreek) {
          EXPECT_EQ(text, nullptr);
          continue;
        }
        ASSERT_NE(text, nullptr) << source.Id << " in " << language;
        EXPECT_LE(std::u16string(text).size(), kLangTextChars) << source.Id << " in " << language;
        // Loaded whole, whatever bytes its letters take.
        const Loaded loaded = Load(*table, source.Id, language);
        EXPECT_EQ(static_cast<size_t>(CharacterCount(loaded.Text)), std::u16string(text).size())
            << source.Id << " in " << language;
        EXPECT_EQ(breaks(text), breaks(source.Text)) << source.Id << " in " << language;
      }
    }
  }
}

// A table of its own with texts longer than the loader gives.
const std::u16string kLongAscii(300, u'a');
const std::u16string kLongUmlauts(200, u'ä');
const std::u16string kLongGreek(300, u'λ');
const std::u16string kPairAtTheCut = std::u16string(254, u'a') + u"\U0001F600";
const STRING_ENTRY kLongStrings[] = {{1, kLongAscii.c_str()},
                                     {2, kLongUmlauts.c_str()},
                                     {3, u"Größe"},
                                     {4, kLongGreek.c_str()},
                                     {5, kPairAtTheCut.c_str()}};
const LANGUAGE_STRINGS kLongLanguages[] = {{kLangGerman, kLongStrings, 5}};
const STRING_TABLE kLongTable = {kLongLanguages, 1};

std::string Repeated(const char* letter, int count)
{
  std::string text;
  for (int i = 0; i < count; i++) {
    text += letter;
  }
  return text;
}

TEST(SetupStrings, LongTextsAreCutTo255CharactersAndAnswerTheirStoredLength)
{
  const Loaded ascii = Load(kLongTable, 1, kLangGerman);
  EXPECT_EQ(ascii.Length, 300);
  EXPECT_EQ(ascii.Text, std::string(255, 'a'));

  // Letters of two bytes in 8-bit text count as one character each: 200 umlauts load whole, Greek is cut at 255.
  const Loaded umlauts = Load(kLongTable, 2, kLangGerman);
  EXPECT_EQ(umlauts.Length, 200);
  EXPECT_EQ(umlauts.Text, Repeated("ä", 200));
  const Loaded greek = Load(kLongTable, 4, kLangGerman);
  EXPECT_EQ(greek.Length, 300);
  EXPECT_EQ(greek.Text, Repeated("λ", 255));

  // A surrogate pair the cut would halve is left out whole.
  const Loaded pair = Load(kLongTable, 5, kLangGerman);
  EXPECT_EQ(pair.Length, 256);
  EXPECT_EQ(pair.Text, std::string(254, 'a'));

  const Loaded shortText = Load(kLongTable, 3, kLangGerman);
  EXPECT_EQ(shortText.Length, 5);
  EXPECT_EQ(shortText.Text, "Größe");
}

} // namespace
