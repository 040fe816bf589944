// comctl32 of the user-mode substitute: the progress bar and (prsht.h) Wizard97 property sheets.
#pragma once

#include "winuser.h"

#define PROGRESS_CLASSA "msctls_progress32"

// The common controls' classes are there in every process: the call registers nothing.
WINUSERAPI VOID WINAPI InitCommonControls(VOID);

typedef struct {
  INT iLow;
  INT iHigh;
} PBRANGE, *PPBRANGE;

#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)

#include "prsht.h"
