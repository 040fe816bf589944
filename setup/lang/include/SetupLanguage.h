// The UI language of the setup tools (Install, Cleaner, startup): the language codes of the command line, the
// system's install language, the choices of the language dialogs, the string tables and the string loader.
#pragma once

#include <stddef.h>

#include <windows.h>

// The UI languages the string tables carry.
constexpr LANGID kLangCzech = 1029;
constexpr LANGID kLangGerman = 1031;
constexpr LANGID kLangGreek = 1032;
constexpr LANGID kLangEnglish = 1033;
constexpr LANGID kLangFrench = 1036;
constexpr LANGID kLangItalian = 1040;
constexpr LANGID kLangSpanish = 3082;

// LoadLangString gives at most 255 characters of a string. The 8-bit text is UTF-8 in this system, up to three
// bytes a character (a UTF-16 unit), so its buffer holds 255 characters of any language and the ending zero.
constexpr size_t kLangTextChars = 255;
constexpr size_t kLangTextSize = 3 * kLangTextChars + 1;

// Which language codes a program accepts on its command line: Install and the Cleaner know all seven languages,
// the launcher all but Czech.
enum class LANGUAGE_CODES { AllLanguages, WithoutCzech };

// The UI language the command line names, or 0 when it names none (an empty or missing command line included).
LANGID GetLanguageFromCmdLine(LPCSTR commandLine, LANGUAGE_CODES codes = LANGUAGE_CODES::AllLanguages);

// The UI language for a system install language: its primary language decides, English for any language the
// tables do not carry.
LANGID LanguageForInstallLanguage(LANGID installLanguage);

// The UI language for the text of the registry value "InstallLanguage" (hexadecimal).
LANGID LanguageFromInstallLanguageText(LPCSTR text);

// The system's install language as a UI language. Answers 1 when it could be read, else 0 with language 0
// (the caller then takes English).
BOOL GetInstallLanguage(LANGID* language);

// The German name of a language for the setup log.
LPCSTR GetLanguageName(LANGID language);

// Install's language dialog: whether German is preselected for the install language, and the UI language for the
// chosen entry's item data (0 German, 1 English).
constexpr int kInstallDialogGermanItem = 0;
constexpr int kInstallDialogEnglishItem = 1;
bool InstallDialogPreselectsGerman(LANGID installLanguage);
LANGID InstallDialogLanguage(int itemData);

// The Cleaner's language dialog: its entries (name string and item data), the name string of the entry to
// preselect for the install language (a name the list may not hold, then nothing is selected), and the UI language
// for the selected entry's item data (kNoSelection when none is selected).
struct LANGUAGE_ENTRY {
  UINT NameId;
  int ItemData;
};
extern const LANGUAGE_ENTRY kCleanerDialogEntries[6];
constexpr int kNoSelection = -1;
UINT CleanerDialogPreselectedName(LANGID installLanguage);
LANGID CleanerDialogLanguage(int itemData);

// A program's string table: for each language the strings it holds by ID, UTF-16 as stored in the resources.
struct STRING_ENTRY {
  UINT Id;
  const char16_t* Text;
};
struct LANGUAGE_STRINGS {
  LANGID Language;
  const STRING_ENTRY* Strings;
  size_t Count;
};
struct STRING_TABLE {
  const LANGUAGE_STRINGS* Languages;
  size_t Count;
};
extern const STRING_TABLE g_InstallStrings;
extern const STRING_TABLE g_CleanerStrings;

// Loads string id of the table in the given language into text (kLangTextSize bytes, 8-bit text, at most
// kLangTextChars characters) and answers the string's stored length. A string the language does not hold gives an empty
// text and 0.
int LoadLangString(const STRING_TABLE& table, UINT id, LPSTR text, LANGID language);
