// gdi32 of the user-mode substitute: fonts and a screen device context whose properties are answered, never drawn
// on. The screen is 1024 x 768 at 96 dots per inch.
#pragma once

#include "winbase.h"

typedef struct HDC__* HDC;
typedef PVOID HGDIOBJ;
typedef struct HFONT__* HFONT;

#define LF_FACESIZE 32

typedef struct tagLOGFONTA {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA, *PLOGFONTA, *LPLOGFONTA;

#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1

#define HORZRES 8
#define VERTRES 10
#define LOGPIXELSX 88
#define LOGPIXELSY 90

WINBASEAPI HFONT WINAPI CreateFontIndirectA(CONST LOGFONTA* lplf);
// True for a font this process made and has not deleted yet.
WINBASEAPI BOOL WINAPI DeleteObject(HGDIOBJ ho);
WINBASEAPI INT WINAPI GetObjectA(HGDIOBJ h, INT c, LPVOID pv);
WINBASEAPI INT WINAPI GetDeviceCaps(HDC hdc, INT index);
WINBASEAPI INT WINAPI MulDiv(INT nNumber, INT nNumerator, INT nDenominator);
