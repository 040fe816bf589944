/*
 * Helpers for wizard pages: fonts and texts from the string table, the sheet's buttons, window
 * position and cursor. The button functions send their messages to the page's parent, which must
 * be the property sheet.
 */
#include "SetupSheet.h"

#include <string.h>

#include <win/prsht.h>
#include <win/wingdi.h>
#include <win/winuserlook.h>

#include "SetupProgram.h"

// The caller owns the font and must free it with DeleteObject.
HFONT CreateTitleFont()
{
  NONCLIENTMETRICSA metrics = {};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  LOGFONTA font = metrics.lfMessageFont;
  font.lfWeight = FW_BOLD;
  strcpy(font.lfFaceName, "Verdana Bold");
  const HDC dc = GetDC(nullptr);
  // At 96 dpi this is 12 * 96 / 95, which is 12 in whole numbers. The negative sign asks for the
  // character height without the internal leading.
  font.lfHeight = -(12 * GetDeviceCaps(dc, LOGPIXELSY) / 95);
  ReleaseDC(nullptr, dc);
  return CreateFontIndirectA(&font);
}

// A dialog procedure cannot return a notification result directly. It is stored in DWLP_MSGRESULT,
// and the page must return the TRUE given here for it to count.
INT_PTR AnswerNotify(HWND page, LONG_PTR result)
{
  SetWindowLongPtrA(page, DWLP_MSGRESULT, result);
  return TRUE;
}

VOID SetSheetButtons(HWND page, DWORD buttons)
{
  SendMessageA(GetParent(page), PSM_SETWIZBUTTONS, 0, buttons);
}

// Posted and not sent, so the page's current handler finishes before the sheet turns the page.
VOID PressNext(HWND page)
{
  SetSheetButtons(page, PSWIZB_NEXT);
  PostMessageA(GetParent(page), PSM_PRESSBUTTON, PSBTN_NEXT, 0);
}

VOID CentreOnScreen(HWND window)
{
  RECT rect;
  if (!GetWindowRect(window, &rect)) {
    return;
  }
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // A window 500 wide on a screen of 1024 starts at 262. SWP_NOSIZE makes the two zeros for the
  // size irrelevant.
  SetWindowPos(window, HWND_TOP, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

VOID ShowWaitCursor(BOOL wait)
{
  SetCursor(LoadCursorA(nullptr, wait ? IDC_WAIT : IDC_ARROW));
}

// The loaded string also stays in the caller's buffer. Control 0 means the window's caption.
VOID SetTableText(HWND window, int control, UINT id, LPSTR text)
{
  LoadLangString(*CurrentSetupProgram().Strings, id, text, SetupLanguage());
  if (control == 0) {
    SetWindowTextA(window, text);
  } else {
    SetDlgItemTextA(window, control, text);
  }
}

VOID SetTableTextInFont(HWND window, int control, UINT id, LPSTR text, HFONT font)
{
  SetTableText(window, control, id, text);
  // WM_SETFONT does not copy the font, so it must exist as long as the control uses it.
  SendDlgItemMessageA(window, control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}
