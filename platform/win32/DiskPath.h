// Windows paths of the PC's drives and the host files behind them: full-path forming against the process's current
// folder, case-insensitive lookup of every component, the attributes NTFS keeps that the host does not.
#pragma once

#include <sys/stat.h>
#include <windows.h>

#include <string>

#include "win/fileapi.h"

namespace DiskPath {

// "C:\a\..\b" against the current folder; false (ERROR_INVALID_NAME or ERROR_PATH_NOT_FOUND set) when the name is not a
// drive path.
bool FullPath(const std::string& name, std::string* full);

// The host path of a full Windows path, each existing component matched without regard to case; a component that does
// not exist keeps its spelling (so a file can be created). False (ERROR_PATH_NOT_FOUND set) when the process belongs to
// no PC.
bool HostPath(const std::string& full, std::string* host);

// Whether this process may change what lies at a full path: a process that is not elevated may not change the
// Windows folder (its Temp folder excepted, as there users may write). False with ERROR_ACCESS_DENIED set.
bool MayChange(const std::string& full);

// FullPath then HostPath.
bool Resolve(const std::string& name, std::string* full, std::string* host);

// Folder of a host path; the name behind its last separator.
std::string ParentOf(const std::string& host);
std::string NameOf(const std::string& path);

// The Win32 error for a failed host call on a path: a missing parent folder is ERROR_PATH_NOT_FOUND.
DWORD ErrorOf(int error, const std::string& host);

// FILE_ATTRIBUTE_* of a host file (DIRECTORY from the host, the rest kept beside it), INVALID_FILE_ATTRIBUTES when it
// cannot be read. NORMAL stands for none.
DWORD Attributes(const std::string& host, const struct stat& info);
bool SetAttributes(const std::string& host, DWORD attributes);

FILETIME FileTimeOf(const struct timespec& time);
struct timespec HostTimeOf(const FILETIME& time);

// Windows wildcard matching of a name ('*' and '?', "*.*" for every name), without regard to case.
bool Matches(const std::string& pattern, const std::string& name);

// The Windows, system and 32-bit system folders of the PC as this process sees them; a 32-bit Windows has no
// 32-bit system folder of its own.
bool HasWow64();
std::string WindowsFolder();
std::string SystemFolder();
std::string Wow64Folder();

// Answers a path into a caller's buffer as GetFullPathName and its kin do: the length without the zero when it fits,
// else the size needed with the zero.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size);

} // namespace DiskPath
