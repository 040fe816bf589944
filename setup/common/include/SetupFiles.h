// The logged file helpers of the setup tools and the version text of a file.
#pragma once

#include <windows.h>

// A path made from format and its arguments into path (MAX_PATH bytes); false when it would have 260 characters or
// more (path then holds an empty text).
bool FormatPath(LPSTR path, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
// The 32-bit system folder (SysWOW64 on a 64-bit system, else the system folder) into folder (MAX_PATH bytes).
bool GetSystemFolder32(LPSTR folder);

// 1 when folder\name can be opened (no access asked, no sharing), else 0 with its log entry.
int ExistFile(LPCSTR folder, LPCSTR name);
// srcFolder\srcName to dstFolder\dstName, then the target's read-only attribute cleared; 0 or 1. A target that
// exists while failIfExists is set counts as copied.
int copyFile(LPCSTR srcFolder, LPCSTR dstFolder, LPCSTR srcName, LPCSTR dstName, BOOL failIfExists);
// 1 when folder\name is gone (also when it was not there), 0 when the deletion was refused or the folder is empty.
int deleteFile(LPCSTR folder, LPCSTR name);
// The value of key in every translation of the file's version information, the last one found winning (at most
// 259 characters and the zero into out, MAX_PATH bytes); 0 when the file has no version information.
int getFileVersionString(LPCSTR path, LPCSTR key, LPSTR out);
// The major number of a version text: the decimal number before the first point, the whole text without one.
int FileVersionMajor(LPCSTR version);
