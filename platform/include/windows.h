// User-mode interface of the substitute Windows: what a Win32 program or DLL includes.
// The functions are those of kernel32, advapi32, user32 and winmm that the package calls, all in the kvwin32 library.
#pragma once

#include "wintypes.h"
#include "ntstatus.h"
#include "win/winerror.h"
#include "win/winbase.h"
#include "win/winreg.h"
#include "win/mmsystem.h"
#include "win/winioctl.h"
#include "win/winuser.h"
#include "win/fileapi.h"
#include "win/winver.h"
#include "win/sysinfo.h"
#include "win/processapi.h"
#include "win/securitybaseapi.h"
#include "win/winsvc.h"
#include "win/setupapi.h"
