// Services of the Win32 substitute for the user-mode layers built on it (the device installer and configuration
// manager functions); they are not Windows functions, and package code does not call them.
#pragma once

#include "winbase.h"

// The symbolic links ("\\?\...") of the enabled device interfaces of a class on the PC, as strings one after the
// other ended by an empty one, the form CM_Get_Device_Interface_List answers. ERROR_SUCCESS;
// ERROR_INSUFFICIENT_BUFFER with *RequiredCharacters set when Buffer is too small; another Win32 error when the
// PC cannot answer. A process that belongs to no PC sees an empty list.
WINBASEAPI DWORD WINAPI KvGetDeviceInterfaceList(LPCGUID InterfaceClass, PWSTR Buffer, ULONG BufferCharacters,
                                                 PULONG RequiredCharacters);

// The next Count calls of CreateThread in this process fail with ERROR_NOT_ENOUGH_MEMORY, as when the system has
// no room for another thread: for tests of what a program does then.
WINBASEAPI VOID WINAPI KvFailThreadCreations(ULONG Count);
