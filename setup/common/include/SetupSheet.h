// What the wizards of Install and the Cleaner share: the bold title font, the pages' answers to notifications, the
// sheet's buttons, centring, the cursor and texts of the program's string table in its UI language.
#pragma once

#include <windows.h>

// The system's message font in weight 700 and face "Verdana Bold", -(12 * LOGPIXELSY / 95) high.
HFONT CreateTitleFont();
// A page's answer to a notification: result into DWLP_MSGRESULT; TRUE for the dialog procedure to return.
INT_PTR AnswerNotify(HWND page, LONG_PTR result);
// The sheet's buttons (PSWIZB_ bits) for the page's sheet.
VOID SetSheetButtons(HWND page, DWORD buttons);
// Enables Next and presses it, as a user would.
VOID PressNext(HWND page);
VOID CentreOnScreen(HWND window);
// The wait or the arrow cursor.
VOID ShowWaitCursor(BOOL wait);
// Sets a control's text (control 0: the window's own) to string id of the program's table in its UI language,
// loaded into text (kLangTextSize bytes).
VOID SetTableText(HWND window, int control, UINT id, LPSTR text);
// The same in the given font.
VOID SetTableTextInFont(HWND window, int control, UINT id, LPSTR text, HFONT font);
