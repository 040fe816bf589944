// Language codes of the command line, the system's install language and the choices of the language dialogs.
#include <stdio.h>
#include <string.h>

#include "SetupLanguage.h"

namespace {

// Settles which supported language a program uses, from a code in the command line, the install
// language in the registry or the item data of a dialog's choice. The command line search answers
// 0 when it finds nothing, so the caller can try another source; the mappings from a system
// language or a dialog item end in a default language instead. GetInstallLanguage reads the
// registry text and sends it through the same table lookup that also picks the Cleaner's
// preselected name. Nothing is remembered between calls.
struct COMMAND_LINE_CODE {
  LPCSTR Codes[2];
  LANGID Language;
};

// Searched in this order; the first row with a code in the command line decides.
const COMMAND_LINE_CODE kCommandLineCodes[] = {
    {{"0x0007", "0x0407"}, kLangGerman},  {{"0x0009", "0x0409"}, kLangEnglish}, {{"0x040c", nullptr}, kLangFrench},
    {{"0x000a", "0x0c0a"}, kLangSpanish}, {{"0x0005", "0x0405"}, kLangCzech},   {{"0x0008", "0x0408"}, kLangGreek},
    {{"0x0010", "0x0410"}, kLangItalian},
};

// One row serves two lookups: the language to use and the string ID of its name in the Cleaner's
// dialog. English has no row because it is the answer when no row matches.
struct PRIMARY_LANGUAGE {
  WORD Primary;
  LANGID Language;
  UINT CleanerNameId;
};

const PRIMARY_LANGUAGE kPrimaryLanguages[] = {
    {5, kLangCzech, 1122},    {7, kLangGerman, 1056},  {8, kLangGreek, 1125},
    {10, kLangSpanish, 1059}, {12, kLangFrench, 1058}, {16, kLangItalian, 1126},
};
constexpr UINT kCleanerEnglishName = 1057;

const PRIMARY_LANGUAGE* FindPrimary(LANGID installLanguage)
{
  // Drops the sublanguage, so all regional forms share a row: 0x0C07 (Austria) and 0x0407
  // (Germany) both give 7.
  const WORD primary = PRIMARYLANGID(installLanguage);
  for (const PRIMARY_LANGUAGE& row : kPrimaryLanguages) {
    if (row.Primary == primary) {
      return &row;
    }
  }
  return nullptr;
}

} // namespace

// Returns 0 for a null or empty command line and when no code is found.
LANGID GetLanguageFromCmdLine(LPCSTR commandLine, LANGUAGE_CODES codes)
{
  if (commandLine == nullptr || commandLine[0] == '\0') {
    return 0;
  }
  for (const COMMAND_LINE_CODE& row : kCommandLineCodes) {
    // Passes over both Czech codes; a command line with only 0x0405 then gives 0.
    if (row.Language == kLangCzech && codes == LANGUAGE_CODES::WithoutCzech) {
      continue;
    }
    for (LPCSTR code : row.Codes) {
      // A plain, case-sensitive text search: "0x040c" is found, "0x040C" is not. Table order
      // decides, not position, so "0x0409 0x0407" gives German.
      if (code != nullptr && strstr(commandLine, code) != nullptr) {
        return row.Language;
      }
    }
  }
  return 0;
}

LANGID LanguageForInstallLanguage(LANGID installLanguage)
{
  const PRIMARY_LANGUAGE* row = FindPrimary(installLanguage);
  return row != nullptr ? row->Language : kLangEnglish;
}

// Reads the text as hexadecimal without needing a prefix: "0407" becomes 0x0407 and gives German,
// "0409" has no row and gives English.
LANGID LanguageFromInstallLanguageText(LPCSTR text)
{
  // Text that holds no hexadecimal number reads as 0, which no table carries.
  unsigned int value = 0;
  if (sscanf(text, "%x", &value) != 1) {
    value = 0;
  }
  return LanguageForInstallLanguage(static_cast<LANGID>(value));
}

// On FALSE the language is 0, because it is cleared before the registry is touched.
BOOL GetInstallLanguage(LANGID* language)
{
  *language = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return FALSE;
  }
  // The value is read into at most 11 bytes; the buffer keeps one more so that the text always ends.
  char text[12] = {};
  DWORD size = 11;
  const LSTATUS status =
      RegQueryValueExA(key, "InstallLanguage", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  // A value longer than 11 bytes also ends here, since the query then fails with ERROR_MORE_DATA.
  if (status != ERROR_SUCCESS) {
    return FALSE;
  }
  *language = LanguageFromInstallLanguageText(text);
  return TRUE;
}

// Names are in German. The bare primary codes 7, 9, 10 and 16 are accepted beside the full
// language constants.
LPCSTR GetLanguageName(LANGID language)
{
  switch (language) {
  case 7:
  case kLangGerman:
    return "deutsch";
  case 9:
  case kLangEnglish:
    return "englisch";
  case 10:
  case kLangSpanish:
    return "spanisch";
  case 16:
  case kLangItalian:
    return "italienisch";
  case kLangFrench:
    return "französisch";
  default:
    return "keine Sprachangabe";
  }
}

bool InstallDialogPreselectsGerman(LANGID installLanguage)
{
  // True for every German sublanguage, such as 0x0807 for Switzerland.
  return PRIMARYLANGID(installLanguage) == 7;
}

LANGID InstallDialogLanguage(int itemData)
{
  // German is the default: any item data other than the English item's gives it.
  return itemData == kInstallDialogEnglishItem ? kLangEnglish : kLangGerman;
}

// Pairs the string ID of a language's name with the item data that CleanerDialogLanguage turns
// back into a language: {1059, 2} shows "Spanish" and 2 gives kLangSpanish. Change a number here
// and there together.
const LANGUAGE_ENTRY kCleanerDialogEntries[6] = {{1056, 0}, {1057, 1}, {1059, 2}, {1058, 3}, {1125, 5}, {1126, 6}};

UINT CleanerDialogPreselectedName(LANGID installLanguage)
{
  const PRIMARY_LANGUAGE* row = FindPrimary(installLanguage);
  // The result is a string ID, not a language; an unlisted install language preselects English.
  return row != nullptr ? row->CleanerNameId : kCleanerEnglishName;
}

LANGID CleanerDialogLanguage(int itemData)
{
  // Item data 1, the English entry, has no case of its own and reaches the default, as does any
  // unknown value.
  switch (itemData) {
  case 0:
    return kLangGerman;
  case 2:
    return kLangSpanish;
  case 3:
    return kLangFrench;
  case 4:
    return kLangCzech;
  case 5:
    return kLangGreek;
  case 6:
    return kLangItalian;
  default:
    return kLangEnglish;
  }
}
