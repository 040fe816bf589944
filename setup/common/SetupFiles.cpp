/*
 * Joins paths, copies and deletes files, and reads version strings, writing the outcome of file
 * operations to the setup log. Paths go through FormatPath, which refuses anything that does not
 * fit into MAX_PATH. The int results are 1 for success and 0 for failure, where a state that
 * already is as wanted counts as success.
 */
#include "SetupFiles.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "SetupLog.h"

namespace {

bool JoinPath(LPCSTR folder, LPCSTR name, char* path)
{
  return FormatPath(path, "%s\\%s", folder, name);
}

// Mirrors one entry of the Translation value, two words of 4 bytes in all, so a value of 8 bytes
// holds two entries.
struct TRANSLATION {
  WORD Language;
  WORD CodePage;
};

} // namespace

// The path buffer must hold MAX_PATH characters. vsnprintf returns the length the full text would
// need, so 259 characters still fit and 260 count as cut. An empty result is a failure too, and
// the path is then left empty.
bool FormatPath(LPSTR path, LPCSTR format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  const int written = vsnprintf(path, MAX_PATH, format, arguments);
  va_end(arguments);
  if (written <= 0 || written >= MAX_PATH) {
    path[0] = '\0';
    return false;
  }
  return true;
}

// On 32-bit Windows the WOW64 call returns 0, and the ordinary system folder is the 32-bit one.
bool GetSystemFolder32(LPSTR folder)
{
  UINT length = GetSystemWow64DirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    length = GetSystemDirectoryA(folder, MAX_PATH);
  }
  return length != 0 && length < MAX_PATH;
}

// Opening with access 0 asks for no right to read or write the content. A folder of that name does
// not count, because CreateFile opens folders only with FILE_FLAG_BACKUP_SEMANTICS. A path that is
// too long is logged as not found as well.
int ExistFile(LPCSTR folder, LPCSTR name)
{
  char path[MAX_PATH];
  if (JoinPath(folder, name, path)) {
    HANDLE file = CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return 1;
    }
  }
  ShortLogEntry("ExistFile", "Die Datei wurde nicht gefunden.\r\n", name);
  return 0;
}

int copyFile(LPCSTR srcFolder, LPCSTR dstFolder, LPCSTR srcName, LPCSTR dstName, BOOL failIfExists)
{
  char source[MAX_PATH], target[MAX_PATH];
  if (srcFolder == nullptr || srcFolder[0] == '\0' || dstFolder == nullptr || dstFolder[0] == '\0') {
    ReportError("copyFile", "Pfad ungültig", TRUE);
    return 0;
  }
  if (!JoinPath(srcFolder, srcName, source) || !JoinPath(dstFolder, dstName, target)) {
    // ReportError reads GetLastError, which a failed join leaves untouched.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    ReportError("copyFile:CopyFile", dstName, TRUE);
    return 0;
  }
  if (CopyFileA(source, target, failIfExists)) {
    ShortLogEntry("copyFile:CopyFile", "Datei wurde kopiert.\r\n", dstName);
  } else if (GetLastError() == ERROR_FILE_EXISTS) {
    // With failIfExists set, a target that is already there is kept and counts as success; its
    // write protection is still removed below.
    ReportError("copyFile:CopyFile", dstName, TRUE);
  } else {
    ReportError("copyFile:CopyFile", dstName, FALSE);
    return 0;
  }
  // CopyFile takes over the attributes of the source, so a read-only source would leave a target
  // that later cannot be overwritten or deleted. A failure here is logged but does not change the
  // result.
  const DWORD attributes = GetFileAttributesA(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ReportError("copyFile:GetFileAttributes", target, TRUE);
  } else if (SetFileAttributesA(target, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    ShortLogEntry("copyFile:SetFileAttributes", "Schreibschutz entfernt.\r\n", target);
  } else {
    ReportError("copyFile:SetFileAttributes", target, TRUE);
  }
  return 1;
}

// A file that is not there counts as deleted and returns 1. An empty folder is refused.
int deleteFile(LPCSTR folder, LPCSTR name)
{
  if (folder == nullptr || folder[0] == '\0') {
    ShortLogEntry("deleteFile", "Option\r\n", "ungültiger Pfad");
    return 0;
  }
  if (!ExistFile(folder, name)) {
    ShortLogEntry("deleteFile:DeleteFile", "Datei nicht vorhanden.\r\n", name);
    return 1;
  }
  char path[MAX_PATH];
  // The join cannot fail here, since ExistFile has just joined the same two parts.
  JoinPath(folder, name, path);
  if (DeleteFileA(path)) {
    ShortLogEntry("deleteFile:DeleteFile", "Datei wurde gelöscht.\r\n", name);
    return 1;
  }
  ReportError("deleteFile:DeleteFile", name, TRUE);
  return 0;
}

// Returns 0 when the file has no readable version block. Otherwise it returns 1, even if the key
// is not found, and then leaves out as the caller set it. The out buffer must hold MAX_PATH
// characters.
int getFileVersionString(LPCSTR path, LPCSTR key, LPSTR out)
{
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) {
    return 0;
  }
  std::vector<UCHAR> block(size);
  if (!GetFileVersionInfoA(path, handle, size, block.data())) {
    return 0;
  }
  LPVOID pairs = nullptr;
  UINT pairsLength = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &pairs, &pairsLength)) {
    return 1;
  }
  const auto* translations = static_cast<const TRANSLATION*>(pairs);
  for (UINT i = 0; i < pairsLength / sizeof(TRANSLATION); i++) {
    char query[MAX_PATH];
    snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\%s", translations[i].Language, translations[i].CodePage,
             key);
    LPVOID value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(block.data(), query, &value, &length) && value != nullptr) {
      snprintf(out, MAX_PATH, "%s", static_cast<const char*>(value));
    }
  }
  return 1;
}

// The text before the first dot is converted: "10.2.5" gives 10. A null version or one without
// leading digits gives 0.
int FileVersionMajor(LPCSTR version)
{
  return version != nullptr ? atoi(std::string(version, strcspn(version, ".")).c_str()) : 0;
}
