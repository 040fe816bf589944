/*
 * Turns Windows path names into host file paths and translates attributes, times and errors
 * between the two sides. A name first becomes a full drive path with its dots resolved, then each
 * component is looked up below the machine folder, where every drive is a folder named by its
 * upper-case letter. The host path that results is what the attribute and error functions take,
 * while the permission check works on the full Windows path. Nothing is cached, so each lookup
 * reads the host's folders anew.
 */
#include "DiskPath.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "Win32Internal.h"

namespace {

// The attributes a host file cannot carry itself.
const char kAttributeName[] = "user.kv.attributes";
// Only these bits are stored and read back; DIRECTORY comes from the host's stat and NORMAL is
// computed when no bit is left.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kEpochDifference = 11644473600ULL;

bool EqualNoCase(const std::string& a, const std::string& b)
{
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool IsDriveLetter(char c)
{
  return isalpha(static_cast<unsigned char>(c)) != 0;
}

std::vector<std::string> Components(const std::string& path, size_t from)
{
  std::vector<std::string> parts;
  std::string part;
  // Runs one step past the end so that the last part is flushed like those before a separator.
  // Empty parts are dropped, so "\a\\b\" yields "a" and "b".
  for (size_t i = from; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

} // namespace

namespace DiskPath {

bool FullPath(const std::string& name, std::string* full)
{
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string drive;
  std::string rest;
  if (name.size() >= 2 && IsDriveLetter(name[0]) && name[1] == ':') {
    drive = name.substr(0, 2);
    rest = name.substr(2);
  } else {
    char current[MAX_PATH + 1] = {};
    if (GetCurrentDirectoryA(sizeof(current), current) == 0 || current[1] != ':') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    drive = std::string(current, 2);
    // A name with a leading separator starts at the root of the current drive; others are appended
    // to the current folder without its drive. In C:\Work, "a\..\b" becomes "\Work\a\..\b" and
    // ends as C:\Work\b.
    rest = (name[0] == '\\' || name[0] == '/') ? name : std::string(current + 2) + "\\" + name;
  }
  std::vector<std::string> parts;
  for (const std::string& part : Components(rest, 0)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so C:\..\x is C:\x.
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string result = drive;
  for (const std::string& part : parts) {
    result += "\\" + part;
  }
  const char last = name.back();
  // The root needs its separator, as "C:" alone is no folder path; elsewhere a trailing one is
  // kept as the caller wrote it.
  if (parts.empty() || last == '\\' || last == '/') {
    result += "\\";
  }
  *full = result;
  return true;
}

bool HostPath(const std::string& full, std::string* host)
{
  const std::string machine = Win32Internal::MachineFolder();
  if (machine.empty() || full.size() < 2 || full[1] != ':') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string result = machine + "/" + static_cast<char>(toupper(static_cast<unsigned char>(full[0])));
  bool exists = true;
  for (const std::string& part : Components(full, 2)) {
    std::string chosen = part;
    struct stat info;
    // The exact spelling is tried first, so it wins over a sibling differing only in case, and the
    // folder is scanned only when it fails. Once a component is missing, exists stays false and
    // the rest keep their spelling without further lookups.
    if (exists && lstat((result + "/" + part).c_str(), &info) != 0) {
      exists = false;
      if (DIR* folder = opendir(result.c_str())) {
        while (struct dirent* entry = readdir(folder)) {
          if (EqualNoCase(entry->d_name, part)) {
            chosen = entry->d_name;
            exists = true;
            break;
          }
        }
        closedir(folder);
      }
    }
    result += "/" + chosen;
  }
  *host = result;
  return true;
}

bool MayChange(const std::string& full)
{
  auto under = [&full](const std::string& folder) {
    // The character behind the prefix must be a separator or the end, otherwise C:\Windows2 would
    // count as lying under C:\Windows.
    return full.size() >= folder.size() && strncasecmp(full.c_str(), folder.c_str(), folder.size()) == 0 &&
           (full.size() == folder.size() || full[folder.size()] == '\\');
  };
  if (Win32Internal::IsElevated() || !under(WindowsFolder()) || under(WindowsFolder() + "\\Temp")) {
    return true;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

bool Resolve(const std::string& name, std::string* full, std::string* host)
{
  return FullPath(name, full) && HostPath(*full, host);
}

std::string ParentOf(const std::string& host)
{
  const size_t slash = host.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : host.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

DWORD ErrorOf(int error, const std::string& host)
{
  switch (error) {
  case ENOENT: {
    struct stat info;
    // The host reports ENOENT for a missing file and a missing folder alike, so the parent is
    // examined to tell them apart.
    return stat(ParentOf(host).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                             : ERROR_PATH_NOT_FOUND;
  }
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case EACCES:
  case EPERM:
  case EISDIR:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case ENOSPC:
    return ERROR_DISK_FULL;
  }
  return ERROR_GEN_FAILURE;
}

DWORD Attributes(const std::string& host, const struct stat& info)
{
  DWORD kept = 0;
  // A missing or wrongly sized attribute falls back to the default: ARCHIVE for a file, nothing
  // for a folder.
  if (getxattr(host.c_str(), kAttributeName, &kept, sizeof(kept)) != sizeof(kept)) {
    kept = S_ISDIR(info.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  }
  DWORD attributes = kept & kKeptAttributes;
  if (S_ISDIR(info.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool SetAttributes(const std::string& host, DWORD attributes)
{
  // NORMAL is masked to a stored 0, which differs from having no attribute: Attributes then
  // answers NORMAL instead of the ARCHIVE default.
  const DWORD kept = attributes & kKeptAttributes;
  return setxattr(host.c_str(), kAttributeName, &kept, sizeof(kept), 0) == 0;
}

FILETIME FileTimeOf(const struct timespec& time)
{
  // FILETIME counts 100 ns ticks from 1601, so 1970-01-01 gives 116444736000000000. Seconds before
  // 1970 wrap as unsigned and come right again with the addition; nanoseconds below 100 are lost.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.tv_sec) + kEpochDifference) * 10000000ULL +
                          static_cast<ULONGLONG>(time.tv_nsec) / 100;
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(ticks);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

struct timespec HostTimeOf(const FILETIME& time)
{
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  struct timespec result;
  // For times before 1970 the unsigned subtraction wraps, and the cast to a signed time_t makes it
  // negative.
  result.tv_sec = static_cast<time_t>(ticks / 10000000ULL - kEpochDifference);
  result.tv_nsec = static_cast<decltype(result.tv_nsec)>((ticks % 10000000ULL) * 100);
  return result;
}

bool Matches(const std::string& pattern, const std::string& name)
{
  // "*.*" must also match names without a dot, which the general loop would refuse.
  if (pattern == "*.*" || pattern == "*") {
    return true;
  }
  // Iterative wildcard match with one backtrack point for the last '*'.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || tolower(static_cast<unsigned char>(pattern[p])) ==
                                                        tolower(static_cast<unsigned char>(name[n])))) {
      p++;
      n++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last '*' swallows one more character and matching resumes behind it. For
      // "a*b" and "axbb", mark goes from 1 to 2 and then 3, where the final 'b' ends both.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  // Trailing stars may match nothing, so they are skipped before testing that the pattern is used
  // up.
  while (p < pattern.size() && pattern[p] == '*') {
    p++;
  }
  return p == pattern.size();
}

std::string WindowsFolder()
{
  return "C:\\Windows";
}

bool HasWow64()
{
  return Win32Internal::ConfiguredVersion().Architecture == PROCESSOR_ARCHITECTURE_AMD64;
}

std::string SystemFolder()
{
  return Win32Internal::IsWow64() && HasWow64() ? WindowsFolder() + "\\SysWOW64" : WindowsFolder() + "\\System32";
}

std::string Wow64Folder()
{
  return WindowsFolder() + "\\SysWOW64";
}

DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size)
{
  // The two answers differ by the zero: for "C:\Windows" a size of 11 copies and returns 10, while
  // a size of 10 writes nothing and returns 11. Callers can thus tell failure by a result larger
  // than their size.
  if (buffer == nullptr || text.size() + 1 > size) {
    return static_cast<DWORD>(text.size() + 1);
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

} // namespace DiskPath
