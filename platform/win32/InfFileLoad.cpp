// Reading an INF from the PC's disk; the grammar is InfFile.cpp's.
#include "InfFile.h"

#include <vector>

// Reads an INF of at most 4 MB into memory and returns what Parse makes of it; a failed size query
// or read keeps its error before CloseHandle can replace it, and an empty file is parsed as zero
// bytes.
DWORD CInfFile::Load(LPCSTR path)
{
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  const DWORD size = GetFileSize(file, nullptr);
  if (size == INVALID_FILE_SIZE || size > kMaxFileBytes) {
    const DWORD error = size == INVALID_FILE_SIZE ? GetLastError() : ERROR_FILE_TOO_LARGE;
    CloseHandle(file);
    return error;
  }
  std::vector<char> text(size);
  DWORD read = 0;
  const BOOL ok = size == 0 || ReadFile(file, text.data(), size, &read, nullptr);
  const DWORD error = ok ? NO_ERROR : GetLastError();
  CloseHandle(file);
  if (!ok) {
    return error;
  }
  return Parse(text.data(), read);
}
