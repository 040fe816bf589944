// newdev's driver update for Plug and Play devices (newdev.dll, a system module of the PC: LoadLibrary of its
// System32 path and GetProcAddress find it).
#pragma once

#include "setupapi.h"

// A 32-bit process on a 64-bit Windows cannot install drivers.
#define ERROR_IN_WOW64 0xE0000235UL

#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

WINBASEAPI BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath,
                                                          DWORD InstallFlags, PBOOL bRebootRequired);
