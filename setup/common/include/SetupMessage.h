// Message boxes of the setup tools. The boxes go through SetupMessageBox, which takes MessageBoxA's arguments and
// answers as it does; until the substitute's window core offers MessageBoxA, a box is written to the PC's debug
// log ("MessageBox: caption | text") and answered with its default button, as an unattended box is.
#pragma once

#include <windows.h>

#ifndef MB_OK
#define MB_OK 0x00000000U
#define MB_OKCANCEL 0x00000001U
#define MB_YESNO 0x00000004U
#define MB_ICONEXCLAMATION 0x00000030U
#define MB_ICONINFORMATION 0x00000040U
#define MB_DEFBUTTON2 0x00000100U
#define MB_SYSTEMMODAL 0x00001000U
#define MB_TOPMOST 0x00040000U
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
#endif

int SetupMessageBox(LPCSTR text, LPCSTR caption, UINT type);

// A box without owner whose caption and text are the two strings of the program's table in its UI language.
int ShowMessage(UINT captionId, UINT textId, UINT type);
