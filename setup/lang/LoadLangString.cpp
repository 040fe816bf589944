// The string loader: a string of a program's table in one language, as 8-bit text.
#include "SetupLanguage.h"

namespace {

constexpr int kMaxTextChars = static_cast<int>(kLangTextChars);
constexpr int kMaxTextBytes = static_cast<int>(kLangTextSize) - 1;

const char16_t* FindString(const STRING_TABLE& table, UINT id, LANGID language)
{
  for (size_t l = 0; l < table.Count; l++) {
    const LANGUAGE_STRINGS& strings = table.Languages[l];
    if (strings.Language != language) {
      continue;
    }
    for (size_t s = 0; s < strings.Count; s++) {
      if (strings.Strings[s].Id == id) {
        return strings.Strings[s].Text;
      }
    }
  }
  return nullptr;
}

int StoredLength(const char16_t* text)
{
  int length = 0;
  while (text[length] != 0) {
    length++;
  }
  return length;
}

} // namespace

int LoadLangString(const STRING_TABLE& table, UINT id, LPSTR text, LANGID language)
{
  text[0] = '\0';
  const char16_t* stored = FindString(table, id, language);
  if (stored == nullptr) {
    return 0;
  }
  const int length = StoredLength(stored);
  // At most 255 characters, never half of a surrogate pair; their 8-bit text always fits the buffer.
  int chars = length < kMaxTextChars ? length : kMaxTextChars;
  if (chars < length && stored[chars - 1] >= 0xD800 && stored[chars - 1] <= 0xDBFF) {
    chars--;
  }
  const int bytes =
      chars > 0 ? WideCharToMultiByte(CP_ACP, 0, stored, chars, text, kMaxTextBytes, nullptr, nullptr) : 0;
  text[bytes] = '\0';
  return length;
}
