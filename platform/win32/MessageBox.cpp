// user32's message boxes. Under the robot a box is a dialog of the dialog class, with its text in a static (ID
// 0xFFFF) and its buttons by their IDs, whose modal loop runs on the calling thread until the robot clicks one;
// unattended, each is written to the PC's debug log and answered with its default button.
#include <string>

#include "Dialog.h"
#include "RobotAgent.h"
#include "Win32Internal.h"

namespace {

constexpr UINT kButtonsMask = 0x0000000FU;
constexpr UINT kDefaultButtonMask = 0x00000F00U;
constexpr UINT kDefaultButtonShift = 8;
constexpr LONG_PTR kTextId = 0xFFFF;

// The box's place on the 1024 x 768 screen, and its buttons' size and row.
constexpr INT kBoxWidth = 360;
constexpr INT kBoxHeight = 140;
constexpr INT kButtonWidth = 88;
constexpr INT kButtonHeight = 26;

struct BOX_BUTTON {
  int Id;
  LPCSTR Caption;
};

// The buttons of each MB_ set, left to right, with their captions.
struct BUTTON_SET {
  UINT Type;
  BOX_BUTTON Buttons[3];
  int Count;
};

constexpr BUTTON_SET kButtonSets[] = {
    {MB_OK, {{IDOK, "OK"}}, 1},
    {MB_OKCANCEL, {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}, 2},
    {MB_ABORTRETRYIGNORE, {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}}, 3},
    {MB_YESNOCANCEL, {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}, 3},
    {MB_YESNO, {{IDYES, "&Yes"}, {IDNO, "&No"}}, 2},
    {MB_RETRYCANCEL, {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}, 2},
    {MB_CANCELTRYCONTINUE, {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}}, 3},
};

INT_PTR CALLBACK MessageBoxProcedure(HWND box, UINT message, WPARAM wParam, LPARAM)
{
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && GetDlgItem(box, LOWORD(wParam)) != nullptr) {
    EndDialog(box, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

int RunBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type, const BUTTON_SET& set, int chosen)
{
  const HWND box = CreateWindowExA(
      0, "#32770", caption, WS_POPUP | WS_CAPTION | DS_MODALFRAME, (GetSystemMetrics(SM_CXSCREEN) - kBoxWidth) / 2,
      (GetSystemMetrics(SM_CYSCREEN) - kBoxHeight) / 2, kBoxWidth, kBoxHeight, owner, nullptr, nullptr, nullptr);
  if (box == nullptr) {
    return 0;
  }
  SetWindowLongPtrA(box, GWLP_USERDATA, static_cast<LONG_PTR>(type));
  SetWindowLongPtrA(box, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(MessageBoxProcedure));
  CreateWindowExA(0, "Static", text, WS_CHILD | WS_VISIBLE, 16, 16, kBoxWidth - 32, kBoxHeight - 72, box,
                  reinterpret_cast<HMENU>(kTextId), nullptr, nullptr);
  HWND focus = nullptr;
  for (int i = 0; i < set.Count; i++) {
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == chosen ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    const HWND button = CreateWindowExA(
        0, "Button", set.Buttons[i].Caption, style, kBoxWidth - (set.Count - i) * (kButtonWidth + 8) - 8,
        kBoxHeight - kButtonHeight - 12, kButtonWidth, kButtonHeight, box,
        reinterpret_cast<HMENU>(static_cast<LONG_PTR>(set.Buttons[i].Id)), nullptr, nullptr);
    if (i == chosen) {
      focus = button;
    }
  }
  SetFocus(focus);
  return static_cast<int>(RunModalDialog(box, owner));
}

} // namespace

bool IsMessageBox(HWND window, UINT* type)
{
  if (GetWindowLongPtrA(window, DWLP_DLGPROC) != reinterpret_cast<LONG_PTR>(MessageBoxProcedure)) {
    return false;
  }
  *type = static_cast<UINT>(GetWindowLongPtrA(window, GWLP_USERDATA));
  return true;
}

extern "C" {

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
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
  const LPCSTR caption = lpCaption != nullptr ? lpCaption : "Error";
  const LPCSTR text = lpText != nullptr ? lpText : "";
  // A default button past the last one falls back to the first, as Windows does.
  const UINT chosen = (uType & kDefaultButtonMask) >> kDefaultButtonShift;
  const int defaultIndex = chosen < static_cast<UINT>(set->Count) ? static_cast<int>(chosen) : 0;
  if (RobotAttached()) {
    return RunBox(hWnd, text, caption, uType, *set, defaultIndex);
  }
  Win32Internal::DebugOutput(std::string("MessageBox: ") + caption + " | " + text + "\n");
  return set->Buttons[defaultIndex].Id;
}

} // extern "C"
