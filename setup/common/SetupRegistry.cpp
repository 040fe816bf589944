/*
 * Reads values below HKEY_LOCAL_MACHINE, opening and closing the key on each call. The value's
 * type is not checked.
 */
#include "SetupRegistry.h"

#include <string.h>

namespace {

constexpr DWORD kRegistryTextSize = 260;

} // namespace

LSTATUS readRegistryValue(LPCSTR subKey, LPCSTR valueName, LPVOID data, DWORD size)
{
  HKEY key;
  LSTATUS result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) {
    return result;
  }
  DWORD length = size;
  result = RegQueryValueExA(key, valueName, nullptr, nullptr, static_cast<LPBYTE>(data), &length);
  RegCloseKey(key);
  return result;
}

// The text buffer must hold 260 characters. A value that is missing or larger than that gives a
// single space and the length 0, so the returned length, not the text, shows the failure.
DWORD readRegistryString(LPCSTR subKey, LPCSTR valueName, LPSTR text)
{
  char value[kRegistryTextSize + 1] = {};
  if (readRegistryValue(subKey, valueName, value, kRegistryTextSize) != ERROR_SUCCESS) {
    strcpy(text, " ");
    return 0;
  }
  // A value stored without its zero still ends here.
  value[kRegistryTextSize - 1] = '\0';
  strcpy(text, value);
  return static_cast<DWORD>(strlen(text));
}
