// The driver store of the PC as the setup tools search it: System32\DriverStore\FileRepository.
#pragma once

#include <windows.h>

enum class STORE_SEARCH { Found, NotFound, NoSystemFolder, TooLong };

// The first folder of the repository whose name matches pattern (with its leading backslash, "\kvusb.inf_*"),
// into folder (MAX_PATH bytes) as the repository's path, "\" and the folder's name.
STORE_SEARCH FindDriverStoreFolder(LPCSTR pattern, LPSTR folder);
// True when path names a folder.
bool FolderExists(LPCSTR path);
