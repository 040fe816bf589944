// user32's message boxes, unattended: each is written to the PC's debug log and answered with its default button.
#include <string>

#include "Win32Internal.h"

namespace {

constexpr UINT kButtonsMask = 0x0000000FU;
constexpr UINT kDefaultButtonMask = 0x00000F00U;
constexpr UINT kDefaultButtonShift = 8;

// The buttons of each MB_ set, left to right.
struct BUTTON_SET {
  UINT Type;
  int Buttons[3];
  int Count;
};

constexpr BUTTON_SET kButtonSets[] = {
    {MB_OK, {IDOK}, 1},
    {MB_OKCANCEL, {IDOK, IDCANCEL}, 2},
    {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}, 3},
    {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, 3},
    {MB_YESNO, {IDYES, IDNO}, 2},
    {MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, 2},
    {MB_CANCELTRYCONTINUE, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, 3},
};

} // namespace

extern "C" {

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
  const BUTTON_SET* set = nullptr;
  for (const BUTTON_SET& candidate : kButtonSets) {
    if (candidate.Type == (uType & kButtonsMask)) {
      set = &candidate;
    }
  }
  if (set == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Win32Internal::DebugOutput(std::string("MessageBox: ") + (lpCaption != nullptr ? lpCaption : "Error") + " | " +
                             (lpText != nullptr ? lpText : "") + "\n");
  // A default button past the last one falls back to the first, as Windows does.
  const UINT chosen = (uType & kDefaultButtonMask) >> kDefaultButtonShift;
  return set->Buttons[chosen < static_cast<UINT>(set->Count) ? chosen : 0];
}

} // extern "C"
