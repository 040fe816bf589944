// Registry reads of the setup tools, all under HKEY_LOCAL_MACHINE with read access.
#pragma once

#include <windows.h>

// The value into data (size bytes); the registry's result code.
LSTATUS readRegistryValue(LPCSTR subKey, LPCSTR valueName, LPVOID data, DWORD size);
// A string value into a 260-byte text: its length, or 0 with the text " " when it cannot be read.
DWORD readRegistryString(LPCSTR subKey, LPCSTR valueName, LPSTR text);
