// Conversion of UTF-16 text to the 8-bit text of the process. This system's 8-bit code page is UTF-8 (the same one
// the "A" calls read their text in), so CP_ACP, CP_OEMCP and CP_UTF8 convert alike.
#include <string>

#include <windows.h>

#include "Win32Internal.h"

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                               int cbMultiByte, LPCSTR, LPBOOL lpUsedDefaultChar)
{
  if (CodePage != CP_ACP && CodePage != CP_OEMCP && CodePage != CP_UTF8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A count of -1 converts up to and with the terminating zero.
  const bool withTerminator = cchWideChar < 0;
  const std::u16string wide =
      withTerminator ? std::u16string(lpWideCharStr) : std::u16string(lpWideCharStr, static_cast<size_t>(cchWideChar));
  std::string narrow = Win32Internal::Utf16ToUtf8(wide.c_str());
  if (withTerminator) {
    narrow.push_back('\0');
  }
  if (lpUsedDefaultChar != nullptr) {
    *lpUsedDefaultChar = FALSE;
  }
  const int needed = static_cast<int>(narrow.size());
  if (cbMultiByte == 0) {
    return needed;
  }
  if (needed > cbMultiByte) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  narrow.copy(lpMultiByteStr, narrow.size());
  return needed;
}
