/*
 * Finds a driver package folder below the system folder's driver store by wildcard, and tests
 * whether a folder exists. The pattern is joined to the repository path without a separator, so it
 * must bring its own leading backslash.
 */
#include "SetupDriverStore.h"

#include "SetupFiles.h"

namespace {

constexpr char kRepository[] = "\\DriverStore\\FileRepository";

} // namespace

STORE_SEARCH FindDriverStoreFolder(LPCSTR pattern, LPSTR folder)
{
  char system[MAX_PATH];
  const UINT length = GetSystemDirectoryA(system, sizeof(system));
  if (length == 0 || length >= sizeof(system)) {
    return STORE_SEARCH::NoSystemFolder;
  }
  char search[MAX_PATH];
  if (!FormatPath(search, "%s%s%s", system, kRepository, pattern)) {
    // FormatPath sets no error code, so one is set here for a caller that reports GetLastError.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return STORE_SEARCH::TooLong;
  }
  // The first match is taken, in whatever order the file system lists them. Its name comes without
  // a path, so the full path is built again below.
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA(search, &found);
  if (find == INVALID_HANDLE_VALUE) {
    return STORE_SEARCH::NotFound;
  }
  FindClose(find);
  if (!FormatPath(folder, "%s%s\\%s", system, kRepository, found.cFileName)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return STORE_SEARCH::TooLong;
  }
  return STORE_SEARCH::Found;
}

bool FolderExists(LPCSTR path)
{
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
