// user32's dialog boxes: the dialog class "#32770", dialogs made from the DIALOGEX templates of a module, the modal
// loop, and the functions that reach a dialog's items by their control IDs.
#include <algorithm>
#include <string>

#include "Dialog.h"

#include "Controls.h"
#include "DialogTemplate.h"
#include "MessageQueue.h"
#include "Win32Internal.h"
#include "Window.h"
#include "win/commctrl.h"
#include "win/winuserlook.h"

namespace {

constexpr LPCSTR kDialogClass = "#32770";

// The dialog's own state behind the documented DWLP_ values.
struct DIALOG_STATE {
  bool Ended = false;
  INT_PTR Result = 0;
  // The template's font, made for the dialog and deleted with it.
  HFONT TemplateFont = nullptr;
  // The template's resource name: its ID as a number ("131") or its name.
  std::string TemplateName;
};

constexpr INT kDialogStateOffset = static_cast<INT>(DWLP_USER + sizeof(LONG_PTR));
constexpr INT kDialogExtra = std::max<INT>(DLGWINDOWEXTRA, kDialogStateOffset + sizeof(LONG_PTR));

// Only windows of the dialog class hold the state there: other classes' extra bytes mean something else, also for
// a program's own class whose procedure is DefDlgProcA.
bool IsDialogWindow(HWND window)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  std::shared_ptr<WINDOW> found = CWindowTable::Find(window);
  return found != nullptr && found->Class->Name == kDialogClass;
}

DIALOG_STATE* DialogStateOf(HWND dialog)
{
  return IsDialogWindow(dialog) ? reinterpret_cast<DIALOG_STATE*>(GetWindowLongPtrA(dialog, kDialogStateOffset))
                                : nullptr;
}

// Messages whose answer is the dialog procedure's own return value rather than DWLP_MSGRESULT.
bool AnswersDirectly(UINT message)
{
  return message == WM_INITDIALOG;
}

// Dialog units to pixels: a quarter of the font's average character width across, an eighth of its height down.
// The 8-point dialog font measures 6 x 13 pixels at 96 dots per inch; other sizes scale from it.
struct DIALOG_UNITS {
  INT BaseX;
  INT BaseY;
  INT X(INT units) const { return units * BaseX / 4; }
  INT Y(INT units) const { return units * BaseY / 8; }
};

DIALOG_UNITS UnitsOf(const DIALOG_TEMPLATE& dialog)
{
  const INT points = dialog.PointSize != 0 ? dialog.PointSize : 8;
  return {(points * 6 + 4) / 8, (points * 13 + 4) / 8};
}

std::string TextOf(const std::u16string& text)
{
  return Win32Internal::Utf16ToUtf8(reinterpret_cast<LPCWSTR>(text.c_str()));
}

bool FindTemplate(HINSTANCE instance, LPCSTR name, DIALOG_TEMPLATE* dialog)
{
  HRSRC resource = FindResourceA(instance, name, RT_DIALOG);
  if (resource == nullptr) {
    return false;
  }
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(instance, resource)));
  if (!DialogTemplate::Parse(bytes, SizeofResource(instance, resource), dialog)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  if (!dialog->ClassName.IsOrdinal && !dialog->ClassName.Text.empty() &&
      TextOf(dialog->ClassName.Text) != kDialogClass) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return false;
  }
  return true;
}

bool CreateItem(HWND dialog, HINSTANCE instance, const DIALOG_ITEM_TEMPLATE& item, const DIALOG_UNITS& units)
{
  std::string className;
  if (item.ClassName.IsOrdinal) {
    LPCSTR system = DialogTemplate::OrdinalClassName(item.ClassName.Ordinal);
    if (system == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return false;
    }
    className = system;
  } else {
    className = TextOf(item.ClassName.Text);
  }
  // A numbered title names an image resource, which an image static loads by that name.
  const std::string title = item.Title.IsOrdinal ? "#" + std::to_string(item.Title.Ordinal) : TextOf(item.Title.Text);
  const HWND control =
      CreateWindowExA(item.ExStyle, className.c_str(), title.c_str(), item.Style | WS_CHILD, units.X(item.X),
                      units.Y(item.Y), units.X(item.Width), units.Y(item.Height), dialog,
                      reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(item.Id)), instance, nullptr);
  if (control != nullptr) {
    SendMessageA(control, WM_SETFONT, SendMessageA(dialog, WM_GETFONT, 0, 0), FALSE);
  }
  return control != nullptr;
}

// The font of a DS_SETFONT template, at 96 dots per inch.
HFONT CreateTemplateFont(const DIALOG_TEMPLATE& dialog)
{
  LOGFONTA font = {};
  font.lfHeight = -MulDiv(dialog.PointSize, 96, 72);
  font.lfWeight = dialog.Weight;
  font.lfItalic = dialog.Italic;
  font.lfCharSet = dialog.CharSet;
  const std::string face = TextOf(dialog.FaceName);
  face.copy(font.lfFaceName, LF_FACESIZE - 1);
  return CreateFontIndirectA(&font);
}

// The first control that takes the focus: visible, enabled and a tab stop.
HWND FirstTabStop(HWND dialog)
{
  std::lock_guard<std::mutex> guard(CDispatcher::Lock());
  for (const auto& child : CWindowTable::Children(dialog)) {
    if ((child->Style & (WS_TABSTOP | WS_DISABLED)) == WS_TABSTOP && child->Shown) {
      return child->Handle;
    }
  }
  return nullptr;
}

// Made hidden; a modal dialog is shown by its loop, a modeless one when its template says WS_VISIBLE.
HWND CreateFromTemplate(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC procedure, LPARAM parameter,
                        DWORD* templateStyle)
{
  DIALOG_TEMPLATE dialog;
  if (!FindTemplate(instance, name, &dialog)) {
    return nullptr;
  }
  *templateStyle = dialog.Style;
  const DIALOG_UNITS units = UnitsOf(dialog);
  INT x = units.X(dialog.X), y = units.Y(dialog.Y);
  const INT width = units.X(dialog.Width), height = units.Y(dialog.Height);
  if ((dialog.Style & DS_CENTER) != 0 && (dialog.Style & WS_CHILD) == 0) {
    x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  }
  const HWND window =
      CreateWindowExA(dialog.ExStyle, kDialogClass, TextOf(dialog.Title).c_str(), dialog.Style & ~WS_VISIBLE, x, y,
                      width, height, owner, nullptr, instance, nullptr);
  if (window == nullptr) {
    return nullptr;
  }
  SetWindowLongPtrA(window, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
  DialogStateOf(window)->TemplateName =
      IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<ULONG_PTR>(name)) : std::string(name);
  if ((dialog.Style & DS_SETFONT) != 0) {
    DialogStateOf(window)->TemplateFont = CreateTemplateFont(dialog);
    SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(DialogStateOf(window)->TemplateFont), FALSE);
  }
  for (const DIALOG_ITEM_TEMPLATE& item : dialog.Items) {
    if (!CreateItem(window, instance, item, units)) {
      const DWORD error = GetLastError();
      DestroyWindow(window);
      SetLastError(error);
      return nullptr;
    }
  }
  const HWND first = FirstTabStop(window);
  if (SendMessageA(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter) != FALSE && first != nullptr) {
    SetFocus(first);
  }
  return window;
}

} // namespace

bool RunModalLoop(HWND owner, const std::function<bool()>& ended)
{
  const bool ownerWasEnabled = owner != nullptr && EnableWindow(owner, FALSE) == FALSE;
  bool quit = false;
  while (!ended()) {
    MSG message;
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<INT>(message.wParam));
      quit = true;
      break;
    }
    if (got == -1) {
      break;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  if (ownerWasEnabled) {
    EnableWindow(owner, TRUE);
  }
  return !quit;
}

INT_PTR RunModalDialog(HWND dialog, HWND owner)
{
  ShowWindow(dialog, SW_SHOW);
  // A dialog destroyed meanwhile has no state left and ends the loop with 0, as WM_QUIT does.
  const bool ended = RunModalLoop(owner, [dialog] {
    const DIALOG_STATE* state = DialogStateOf(dialog);
    return state == nullptr || state->Ended;
  });
  const DIALOG_STATE* state = DialogStateOf(dialog);
  const INT_PTR result = ended && state != nullptr ? state->Result : 0;
  DestroyWindow(dialog);
  return result;
}

std::string DialogTemplateName(HWND dialog)
{
  const DIALOG_STATE* state = DialogStateOf(dialog);
  return state != nullptr ? state->TemplateName : std::string();
}

bool DialogTemplateSize(HINSTANCE instance, LPCSTR name, LONG* width, LONG* height)
{
  DIALOG_TEMPLATE dialog;
  if (!FindTemplate(instance, name, &dialog)) {
    return false;
  }
  const DIALOG_UNITS units = UnitsOf(dialog);
  *width = units.X(dialog.Width);
  *height = units.Y(dialog.Height);
  return true;
}

const std::vector<SYSTEM_CLASS>& SystemClasses()
{
  static const std::vector<SYSTEM_CLASS> classes = {
      {kDialogClass, DefDlgProcA, kDialogExtra},      {"Button", ButtonProcedure, kControlExtra},
      {"Static", StaticProcedure, kControlExtra},     {"Edit", EditProcedure, 0},
      {"ComboBox", ComboBoxProcedure, kControlExtra}, {PROGRESS_CLASSA, ProgressProcedure, kControlExtra},
  };
  return classes;
}

extern "C" {

LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  if (Msg == WM_NCCREATE && IsDialogWindow(hDlg)) {
    SetWindowLongPtrA(hDlg, kDialogStateOffset, reinterpret_cast<LONG_PTR>(new DIALOG_STATE()));
  }
  const auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrA(hDlg, DWLP_DLGPROC));
  if (procedure != nullptr) {
    SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, 0);
    const INT_PTR handled = procedure(hDlg, Msg, wParam, lParam);
    if (handled != FALSE && Msg != WM_NCDESTROY) {
      return AnswersDirectly(Msg) ? handled : GetWindowLongPtrA(hDlg, DWLP_MSGRESULT);
    }
  }
  switch (Msg) {
  case WM_CLOSE:
    // Closing a dialog is pressing its cancel button.
    PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
    return 0;
  case WM_SETFONT:
  case WM_GETFONT:
    return FontMessage(hDlg, Msg, wParam);
  case WM_NCDESTROY:
    if (DIALOG_STATE* state = DialogStateOf(hDlg)) {
      DeleteObject(state->TemplateFont);
      delete state;
      SetWindowLongPtrA(hDlg, kDialogStateOffset, 0);
    }
    return 0;
  case WM_INITDIALOG:
    return FALSE;
  default:
    return DefWindowProcA(hDlg, Msg, wParam, lParam);
  }
}

HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
  DWORD style = 0;
  const HWND dialog = CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam, &style);
  if (dialog != nullptr && (style & WS_VISIBLE) != 0) {
    ShowWindow(dialog, SW_SHOW);
  }
  return dialog;
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
  DWORD style = 0;
  const HWND dialog = CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam, &style);
  if (dialog == nullptr) {
    return -1;
  }
  return RunModalDialog(dialog, hWndParent);
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
  DIALOG_STATE* state = DialogStateOf(hDlg);
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  state->Ended = true;
  state->Result = nResult;
  ShowWindow(hDlg, SW_HIDE);
  // Wakes the modal loop when the dialog ended inside a message sent from another thread.
  PostMessageA(hDlg, WM_NULL, 0, 0);
  return TRUE;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, INT nIDDlgItem, LPCSTR lpString)
{
  const HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item != nullptr ? SetWindowTextA(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, INT nIDDlgItem, LPSTR lpString, INT cchMax)
{
  const HWND item = GetDlgItem(hDlg, nIDDlgItem);
  if (item == nullptr) {
    if (lpString != nullptr && cchMax > 0) {
      lpString[0] = 0;
    }
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(item, lpString, cchMax));
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, INT nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
  const HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item != nullptr ? SendMessageA(item, Msg, wParam, lParam) : 0;
}

BOOL WINAPI CheckDlgButton(HWND hDlg, INT nIDButton, UINT uCheck)
{
  const HWND item = GetDlgItem(hDlg, nIDButton);
  if (item == nullptr) {
    return FALSE;
  }
  SendMessageA(item, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, INT nIDButton)
{
  return static_cast<UINT>(SendDlgItemMessageA(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL WINAPI CheckRadioButton(HWND hDlg, INT nIDFirstButton, INT nIDLastButton, INT nIDCheckButton)
{
  for (INT id = nIDFirstButton; id <= nIDLastButton; id++) {
    SendDlgItemMessageA(hDlg, id, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

} // extern "C"
