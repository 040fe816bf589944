// user32's looks, recorded rather than drawn: the screen's device context, system fonts, the process's cursor,
// and icons and bitmaps named by the resource IDs of a module.
#pragma once

#include "wingdi.h"
#include "winuser.h"

typedef struct HBITMAP__* HBITMAP;

typedef struct tagNONCLIENTMETRICSA {
  UINT cbSize;
  INT iBorderWidth;
  INT iScrollWidth;
  INT iScrollHeight;
  INT iCaptionWidth;
  INT iCaptionHeight;
  LOGFONTA lfCaptionFont;
  INT iSmCaptionWidth;
  INT iSmCaptionHeight;
  LOGFONTA lfSmCaptionFont;
  INT iMenuWidth;
  INT iMenuHeight;
  LOGFONTA lfMenuFont;
  LOGFONTA lfStatusFont;
  LOGFONTA lfMessageFont;
  INT iPaddedBorderWidth;
} NONCLIENTMETRICSA, *PNONCLIENTMETRICSA, *LPNONCLIENTMETRICSA;

#define SPI_GETNONCLIENTMETRICS 0x0029

#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_WAIT MAKEINTRESOURCEA(32514)
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x00000000
#define LR_SHARED 0x00008000

WINUSERAPI BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
WINUSERAPI HDC WINAPI GetDC(HWND hWnd);
WINUSERAPI INT WINAPI ReleaseDC(HWND hWnd, HDC hDC);
// The system's cursors; a module's own cursors are not kept.
WINUSERAPI HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
// The cursor of the process; answers the one before.
WINUSERAPI HCURSOR WINAPI SetCursor(HCURSOR hCursor);
WINUSERAPI HCURSOR WINAPI GetCursor(VOID);
WINUSERAPI HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
WINUSERAPI HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName);
WINUSERAPI HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, INT cx, INT cy, UINT fuLoad);
