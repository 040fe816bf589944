// kernel32 on the PC's folders and file names: attributes, copy, delete, move (also at the next boot), folders,
// FindFirstFile, full and short path names, the current folder and the system folders.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "AsciiCase.h"
#include "DiskFile.h"
#include "DiskPath.h"
#include "HandleTable.h"
#include "Win32Internal.h"

namespace {

// The boot carries these out, in order: pairs of "\??\" source and target (empty target: delete).
const char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char kPendingRenamesValue[] = "PendingFileRenameOperations";
constexpr size_t kPendingRenamesLimit = 64 * 1024;

// The state behind a search handle: the complete, sorted result taken when the search began. Files
// created or deleted afterwards do not change what FindNextFileA reports.
class CFindObject : public CWin32Object {
public:
  CFindObject() : CWin32Object(Win32ObjectFind) {}
  std::vector<WIN32_FIND_DATAA> Entries;
  // Index of the entry to hand out next. FindFirstFileA moves it to 1 by delivering the first
  // entry itself; when it equals the number of entries the search is over.
  size_t Next = 0;
};

std::mutex g_CurrentLock;
// The current folder as a Windows path, read and written under g_CurrentLock. Empty means nobody
// has asked for it or set it yet; GetCurrentDirectoryA then derives it from the host.
std::string g_Current;

// The common first step of the calls that need an existing file or folder. It yields the full
// Windows path, which the MayChange checks take, and the host path, which the system calls take.
// stat follows symbolic links, so info describes the link's target.
bool StatOf(LPCSTR name, std::string* full, std::string* host, struct stat* info)
{
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!DiskPath::Resolve(name, full, host)) {
    return false;
  }
  if (stat(host->c_str(), info) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, *host));
    return false;
  }
  return true;
}

// A folder that exists; false with ERROR_DIRECTORY set when the name is a file.
bool FolderOf(LPCSTR name, std::string* full, std::string* host)
{
  struct stat info;
  if (!StatOf(name, full, host, &info)) {
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// Builds one search result from a stat already taken. The structure starts zeroed, so a folder
// reports size 0 and the name stays terminated.
WIN32_FIND_DATAA FindDataOf(const std::string& host, const std::string& name, const struct stat& info)
{
  WIN32_FIND_DATAA data = {};
  data.dwFileAttributes = DiskPath::Attributes(host, info);
  data.ftCreationTime = DiskPath::FileTimeOf(info.st_ctim);
  data.ftLastAccessTime = DiskPath::FileTimeOf(info.st_atim);
  data.ftLastWriteTime = DiskPath::FileTimeOf(info.st_mtim);
  if (!S_ISDIR(info.st_mode)) {
    // The 64-bit size is split into two halves: 5 GiB is 0x140000000, giving a high part of 1 and
    // a low part of 0x40000000.
    data.nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(info.st_size) >> 32);
    data.nFileSizeLow = static_cast<DWORD>(info.st_size);
  }
  // Copies at most one byte less than the field holds and leaves the last zero in place, so an
  // overlong host name is cut rather than left without an end.
  strncpy(data.cFileName, name.c_str(), sizeof(data.cFileName) - 1);
  return data;
}

// Copies from the current position of both descriptors to the end of the source. A write that
// takes fewer bytes than were read counts as failure, and the target is then incomplete; CopyFileA
// removes it.
bool CopyContent(int from, int to)
{
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = read(from, buffer, sizeof(buffer));
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    if (write(to, buffer, static_cast<size_t>(count)) != count) {
      return false;
    }
  }
}

// Adds one operation to the end of the list, since the boot works through it in order and later
// entries may rely on earlier ones. An empty target records a deletion. If the value is absent or
// of another type, the list starts afresh with this pair.
BOOL AppendPendingRename(const std::string& source, const std::string& target)
{
  HKEY key;
  LSTATUS error =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  std::vector<char> value(kPendingRenamesLimit);
  DWORD size = static_cast<DWORD>(value.size());
  DWORD type = 0;
  std::string list;
  if (RegQueryValueExA(key, kPendingRenamesValue, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) ==
          ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    // Keep the whole pairs: a deletion's target is itself an empty text, so the zeros at the end cannot tell it
    // from the list's closing one.
    const std::string existing(value.data(), size);
    size_t kept = 0;
    for (;;) {
      const size_t sourceEnd = existing.find('\0', kept);
      const size_t targetEnd = sourceEnd == std::string::npos ? sourceEnd : existing.find('\0', sourceEnd + 1);
      if (sourceEnd == kept || targetEnd == std::string::npos) {
        break;
      }
      kept = targetEnd + 1;
    }
    list = existing.substr(0, kept);
  }
  // Each text brings its own zero, and the last line adds the one that closes the list. The size
  // written counts all of them.
  list += "\\??\\" + source + '\0';
  list += (target.empty() ? std::string() : "\\??\\" + target) + '\0';
  list += '\0';
  error = RegSetValueExA(key, kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                         static_cast<DWORD>(list.size()));
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  return TRUE;
}

} // namespace

extern "C" {

// Forwards to the open file. INVALID_SET_FILE_POINTER is also a possible low half of a valid
// position, so by Win32's rules callers that use the high part have to consult the last error as
// well.
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
  CObjectReference<CDiskFile> file(CHandleTable::Reference(hFile, Win32ObjectDiskFile));
  return file ? file->Seek(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod) : INVALID_SET_FILE_POINTER;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
  CObjectReference<CDiskFile> file(CHandleTable::Reference(hFile, Win32ObjectDiskFile));
  return file ? file->Size(lpFileSizeHigh) : INVALID_FILE_SIZE;
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime)
{
  CObjectReference<CDiskFile> file(CHandleTable::Reference(hFile, Win32ObjectDiskFile));
  return file ? file->Times(lpCreationTime, lpLastAccessTime, lpLastWriteTime) : FALSE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
  std::string full, host;
  struct stat info;
  if (!StatOf(lpFileName, &full, &host, &info)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return DiskPath::Attributes(host, info);
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
  std::string full, host;
  struct stat info;
  if (!StatOf(lpFileName, &full, &host, &info) || !DiskPath::MayChange(full)) {
    return FALSE;
  }
  if (!DiskPath::SetAttributes(host, dwFileAttributes)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// Opens the source before the target, so a missing source never creates or empties the target. The
// content goes through the host descriptors; times, attributes and mode follow only once the data
// is complete.
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE source = CreateFileA(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) {
    return FALSE;
  }
  std::string sourceFull, sourceHost;
  struct stat sourceInfo;
  StatOf(lpExistingFileName, &sourceFull, &sourceHost, &sourceInfo);
  // FILE_ATTRIBUTE_NORMAL is valid only on its own, and these bits are combined with others below.
  // Creation gets just hidden and system; the remaining attributes, read-only among them, are
  // applied after the content is written.
  const DWORD attributes = DiskPath::Attributes(sourceHost, sourceInfo) & ~FILE_ATTRIBUTE_NORMAL;
  HANDLE target = CreateFileA(lpNewFileName, GENERIC_WRITE, 0, nullptr, bFailIfExists ? CREATE_NEW : CREATE_ALWAYS,
                              attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    // Saved across CloseHandle, which may itself set the last error, so that the caller learns why
    // the target could not be opened.
    const DWORD error = GetLastError();
    CloseHandle(source);
    SetLastError(error);
    return FALSE;
  }
  CObjectReference<CDiskFile> from(CHandleTable::Reference(source, Win32ObjectDiskFile));
  CObjectReference<CDiskFile> to(CHandleTable::Reference(target, Win32ObjectDiskFile));
  const bool copied = CopyContent(from->Descriptor(), to->Descriptor());
  CloseHandle(source);
  CloseHandle(target);
  std::string targetFull, targetHost;
  DiskPath::Resolve(lpNewFileName, &targetFull, &targetHost);
  if (!copied) {
    // Removes the partial copy so that a failed call leaves no file that looks complete. With
    // CREATE_ALWAYS the previous content is already gone by this point.
    unlink(targetHost.c_str());
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // The copy carries the source's attributes and last-write time, as CopyFile does.
  const struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
  // Must come after the writing, because each write moves the last-write time to the present.
  utimensat(AT_FDCWD, targetHost.c_str(), times, 0);
  DiskPath::SetAttributes(targetHost, attributes | FILE_ATTRIBUTE_ARCHIVE);
  // A copied program stays startable on the host (Install's copy of itself is the uninstaller).
  struct stat targetInfo;
  if ((sourceInfo.st_mode & 0111) != 0 && stat(targetHost.c_str(), &targetInfo) == 0) {
    // Only adds execute bits to the mode the file has now: a target of 0644 copied from a 0755
    // source becomes 0755. The mode is read again after SetAttributes so that its changes are not
    // undone.
    chmod(targetHost.c_str(), targetInfo.st_mode | (sourceInfo.st_mode & 0111));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
  std::string full, host;
  struct stat info;
  if (!StatOf(lpFileName, &full, &host, &info) || !DiskPath::MayChange(full)) {
    return FALSE;
  }
  // Has to be checked here, because unlink depends on permissions of the containing folder and
  // would remove a read-only file without complaint.
  if (S_ISDIR(info.st_mode) || (DiskPath::Attributes(host, info) & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!CDiskFile::ShareAllows(host, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) ||
      CDiskFile::InUse(host)) {
    return FALSE;
  }
  if (unlink(host.c_str()) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, host));
    return FALSE;
  }
  return TRUE;
}

// Both names are resolved and checked for permission to change before any of the three outcomes: a
// rename noted for the next boot, a deletion when there is no new name, or an immediate rename.
// The delayed case returns before the existence checks, so it can be recorded for a file that is
// not there.
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
  std::string sourceFull, sourceHost;
  if (lpExistingFileName == nullptr || !DiskPath::Resolve(lpExistingFileName, &sourceFull, &sourceHost)) {
    if (lpExistingFileName == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
    }
    return FALSE;
  }
  std::string targetFull, targetHost;
  if (lpNewFileName != nullptr && !DiskPath::Resolve(lpNewFileName, &targetFull, &targetHost)) {
    return FALSE;
  }
  if (!DiskPath::MayChange(sourceFull) || (lpNewFileName != nullptr && !DiskPath::MayChange(targetFull))) {
    return FALSE;
  }
  if ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
    // The boot finds the files by the spelling they have on disk.
    return AppendPendingRename(Win32Internal::WindowsPathOf(sourceHost),
                               lpNewFileName != nullptr ? Win32Internal::WindowsPathOf(targetHost) : std::string());
  }
  if (lpNewFileName == nullptr) {
    return DeleteFileA(lpExistingFileName);
  }
  struct stat info;
  if (stat(sourceHost.c_str(), &info) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, sourceHost));
    return FALSE;
  }
  if (!CDiskFile::ShareAllows(sourceHost, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    return FALSE;
  }
  // A target that stat cannot find lets the move go on. For an existing one the comma expression
  // sets the error and yields true when replacing was not asked for; otherwise the move stops only
  // if the target is in use. The test must precede rename, which on POSIX silently replaces an
  // existing file.
  if (stat(targetHost.c_str(), &info) == 0 &&
      ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0 ? (SetLastError(ERROR_ALREADY_EXISTS), true)
                                                  : CDiskFile::InUse(targetHost))) {
    return FALSE;
  }
  if (rename(sourceHost.c_str(), targetHost.c_str()) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, targetHost));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
  std::string full, host;
  if (lpPathName == nullptr || !DiskPath::Resolve(lpPathName, &full, &host)) {
    if (lpPathName == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
    }
    return FALSE;
  }
  if (!DiskPath::MayChange(full)) {
    return FALSE;
  }
  // Creates one level only, so the parent must exist, and an existing name is an error. The host's
  // umask may take further bits from 0755.
  if (mkdir(host.c_str(), 0755) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, host));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName)
{
  std::string full, host;
  if (!FolderOf(lpPathName, &full, &host) || !DiskPath::MayChange(full)) {
    return FALSE;
  }
  // rmdir removes empty folders only; nothing is deleted recursively.
  if (rmdir(host.c_str()) != 0) {
    SetLastError(DiskPath::ErrorOf(errno, host));
    return FALSE;
  }
  return TRUE;
}

// Reads the whole folder at once, keeps the matching names, sorts them and delivers the first.
// Wildcards are possible only in the last part of the path, because everything before it is opened
// as one folder.
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
  std::string full, folderHost;
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!DiskPath::FullPath(lpFileName, &full)) {
    return INVALID_HANDLE_VALUE;
  }
  const std::string pattern = DiskPath::NameOf(full);
  const std::string folder = full.substr(0, full.size() - pattern.size());
  if (pattern.empty() || !DiskPath::HostPath(folder, &folderHost)) {
    // A path without a last part, such as "C:\", has nothing to match and counts as not found.
    // Otherwise the error HostPath left is kept.
    SetLastError(pattern.empty() ? ERROR_FILE_NOT_FOUND : GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  DIR* listing = opendir(folderHost.c_str());
  if (listing == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new CFindObject;
  // A root such as "C:\" has three characters. Windows lists no "." and ".." there, whereas in
  // other folders they match like any other name.
  const bool isRoot = folder.size() <= 3;
  while (struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if ((isRoot && (name == "." || name == "..")) || !DiskPath::Matches(pattern, name)) {
      continue;
    }
    const std::string host = folderHost + "/" + name;
    struct stat info;
    // Entries that cannot be examined, such as a dangling link or a file deleted since readdir,
    // are left out and do not fail the search.
    if (stat(host.c_str(), &info) == 0) {
      find->Entries.push_back(FindDataOf(host, name, info));
    }
  }
  closedir(listing);
  // NTFS answers in the order of its name index: upper-cased names.
  std::sort(find->Entries.begin(), find->Entries.end(), [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) {
    return AsciiCase::Upper(a.cFileName) < AsciiCase::Upper(b.cFileName);
  });
  if (find->Entries.empty()) {
    // The object has no handle yet, so its creator's reference is dropped here; FindClose will
    // never see it.
    find->Dereference();
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = find->Entries[find->Next++];
  HANDLE handle = CHandleTable::Insert(find);
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
  CObjectReference<CFindObject> find(CHandleTable::Reference(hFindFile, Win32ObjectFind));
  if (!find) {
    return FALSE;
  }
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (find->Next >= find->Entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = find->Entries[find->Next++];
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
  CObjectReference<CFindObject> find(CHandleTable::Reference(hFindFile, Win32ObjectFind));
  // The typed reference comes first so that a handle of another kind, such as an open file, is
  // refused and not closed.
  return find ? CloseHandle(hFindFile) : FALSE;
}

DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart)
{
  std::string full;
  if (lpFileName == nullptr || !DiskPath::FullPath(lpFileName, &full)) {
    return 0;
  }
  const DWORD length = DiskPath::CopyOut(full, lpBuffer, nBufferLength);
  // The file part is set only when the path fitted the buffer. For "C:\Dir\a.txt" the path has 12
  // characters and the name 5, so it points at offset 7; a path without a last part gives null.
  if (lpFilePart != nullptr && lpBuffer != nullptr && length < nBufferLength) {
    const std::string name = DiskPath::NameOf(full);
    *lpFilePart = name.empty() ? nullptr : lpBuffer + (full.size() - name.size());
  }
  return length;
}

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
  std::lock_guard<std::mutex> guard(g_CurrentLock);
  if (g_Current.empty()) {
    // A process starts in the folder its starter gave it, the host's current folder inside the machine folder.
    char host[4096] = {};
    const std::string windows = getcwd(host, sizeof(host)) != nullptr ? Win32Internal::WindowsPathOf(host) : "";
    // A host folder without a drive letter, or a failed getcwd, falls back to the root of C:. A
    // bare "C:" gains its backslash below, since without one it would mean a drive-relative path.
    g_Current = windows.size() >= 2 && windows[1] == ':' ? windows : "C:\\";
    if (g_Current.size() == 2) {
      g_Current += "\\";
    }
  }
  return DiskPath::CopyOut(g_Current, lpBuffer, nBufferLength);
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName)
{
  std::string full, host;
  if (!FolderOf(lpPathName, &full, &host)) {
    return FALSE;
  }
  // The process's own folder changes first, and the remembered path follows only on success, so a
  // failed call leaves g_Current as it was.
  if (chdir(host.c_str()) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_CurrentLock);
  g_Current = full;
  return TRUE;
}

DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer)
{
  std::string full, host;
  struct stat info;
  // The file must exist, although its name is then returned just as the caller wrote it, relative
  // or not.
  if (!StatOf(lpszLongPath, &full, &host, &info)) {
    return 0;
  }
  // The PC's volumes keep no 8.3 names: the long name is the short one.
  return DiskPath::CopyOut(lpszLongPath, lpszShortPath, cchBuffer);
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
  return DiskPath::CopyOut(DiskPath::WindowsFolder(), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
  return DiskPath::CopyOut(DiskPath::SystemFolder(), lpBuffer, uSize);
}

UINT WINAPI GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize)
{
  // A PC without a separate 32-bit system folder answers 0 with this error, which callers can use
  // to recognise a 32-bit Windows.
  if (!DiskPath::HasWow64()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return DiskPath::CopyOut(DiskPath::Wow64Folder(), lpBuffer, uSize);
}

} // extern "C"
