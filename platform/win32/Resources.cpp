// kernel32's resource functions over a module's image file, and version.dll's over any file's. The version block
// a program receives holds the resource as it is, then room where VerQueryValueA puts the 8-bit form of a text.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "DiskPath.h"
#include "ResourceImage.h"
#include "VersionInfo.h"
#include "Win32Internal.h"
#include "win/winver.h"

namespace {

// Marks the room for 8-bit texts behind the resource, with its size.
constexpr DWORD kNarrowAreaMagic = 0x414E564BUL; // "KVNA"
// Two DWORDs: the mark, then the number of bytes for texts that follow the header.
constexpr size_t kNarrowHeader = 8;

// One module's resources as read from its image. An HRSRC is the address of an element of Entries,
// so the vector must not grow or be reordered once it is in g_Modules.
struct MODULE_RESOURCES {
  std::string Path;
  std::vector<RESOURCE_ENTRY> Entries;
};

// An id given as MAKEINTRESOURCE, as "#12" or as a name.
RESOURCE_ID IdOf(LPCSTR id)
{
  // A fresh RESOURCE_ID counts as a number, as only the path for names below clears IsNumber.
  RESOURCE_ID result;
  if (IS_INTRESOURCE(id)) {
    result.Number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(id));
    return result;
  }
  if (id[0] == '#') {
    // The digits are read as decimal, so "#12" equals MAKEINTRESOURCE(12). A "#" without digits
    // gives 0.
    result.Number = static_cast<WORD>(strtoul(id + 1, nullptr, 10));
    return result;
  }
  result.IsNumber = false;
  result.Text = Win32Internal::Utf8ToUtf16(id);
  return result;
}

// A number never equals a name, even one with the same digits. Names match without regard to case
// for ASCII letters only; other characters must be identical, since toupper is not meant for
// values beyond a byte.
bool SameId(const RESOURCE_ID& a, const RESOURCE_ID& b)
{
  if (a.IsNumber != b.IsNumber) {
    return false;
  }
  if (a.IsNumber) {
    return a.Number == b.Number;
  }
  if (a.Text.size() != b.Text.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Text.size(); i++) {
    const char16_t x = a.Text[i] < 0x80 ? static_cast<char16_t>(toupper(a.Text[i])) : a.Text[i];
    const char16_t y = b.Text[i] < 0x80 ? static_cast<char16_t>(toupper(b.Text[i])) : b.Text[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Guards the map while a record is looked up or replaced. The pointer ResourcesOf returns is used
// after the lock is released, and it lives until the same handle is seen with another path.
std::mutex g_ModulesLock;
std::map<HMODULE, std::unique_ptr<MODULE_RESOURCES>> g_Modules;

// A name that starts with '/' is taken as a host path as it stands; any other goes through
// DiskPath. A directory is refused just like a missing file.
bool HostFileOf(LPCSTR name, std::string* host)
{
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string full;
  if (name[0] == '/') {
    *host = name;
  } else if (!DiskPath::Resolve(name, &full, host)) {
    return false;
  }
  struct stat info;
  if (stat(host->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

const MODULE_RESOURCES* ResourcesOf(HMODULE module)
{
  char path[4096];
  // A result as large as the buffer means the path was cut, and a cut path would name the wrong
  // file, so it counts as a failure.
  const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
  if (length == 0 || length >= sizeof(path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_ModulesLock);
  // The lookup creates an empty slot for a handle not seen before, which is why null is tested
  // first below.
  std::unique_ptr<MODULE_RESOURCES>& known = g_Modules[module];
  // A module handle names another image once its DLL was freed and another loaded at the same base.
  if (known == nullptr || known->Path != path) {
    std::string host;
    auto fresh = std::make_unique<MODULE_RESOURCES>();
    fresh->Path = path;
    // A file that cannot be found still gets its record, without entries. Later searches then end
    // with ERROR_RESOURCE_TYPE_NOT_FOUND instead of trying the file again.
    if (HostFileOf(path, &host)) {
      ResourceImage::ReadFileResources(host, &fresh->Entries);
    }
    known = std::move(fresh);
  }
  return known.get();
}

// The version resource of a file and its block length; false with the last error set when it has none.
bool VersionResourceOf(LPCSTR fileName, std::vector<UCHAR>* data, size_t* length)
{
  std::string host;
  if (!HostFileOf(fileName, &host)) {
    return false;
  }
  std::vector<RESOURCE_ENTRY> entries;
  if (!ResourceImage::ReadFileResources(host, &entries)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  const RESOURCE_ID versionType = IdOf(RT_VERSION);
  for (RESOURCE_ENTRY& entry : entries) {
    // The first version resource wins, whatever its name or language.
    if (SameId(entry.Type, versionType)) {
      *length = VersionInfo::BlockLength(entry.Data.data(), entry.Data.size());
      if (*length == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
      }
      // The bytes are moved out without a copy, as entries ends with this function anyway.
      data->swap(entry.Data);
      return true;
    }
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return false;
}

// Rounds up to a multiple of four: 92 stays 92 and 93 becomes 96. The size query, the fill and
// VerQueryValueA must all use this, or the header would be looked for in the wrong place.
size_t NarrowAreaStart(size_t blockLength)
{
  return (blockLength + 3) & ~static_cast<size_t>(3);
}

} // namespace

extern "C" {

HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage)
{
  if (lpType == nullptr || lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const MODULE_RESOURCES* resources = ResourcesOf(hModule);
  if (resources == nullptr) {
    return nullptr;
  }
  const RESOURCE_ID type = IdOf(lpType), name = IdOf(lpName);
  // The first match of type and name in file order, kept in case no entry has the exact language.
  const RESOURCE_ENTRY* anyLanguage = nullptr;
  bool typeSeen = false;
  for (const RESOURCE_ENTRY& entry : resources->Entries) {
    if (!SameId(entry.Type, type)) {
      continue;
    }
    typeSeen = true;
    if (!SameId(entry.Name, name)) {
      continue;
    }
    if (entry.Language == wLanguage) {
      // The handle is the entry's own address; LoadResource and SizeofResource cast it back.
      return reinterpret_cast<HRSRC>(const_cast<RESOURCE_ENTRY*>(&entry));
    }
    if (anyLanguage == nullptr) {
      anyLanguage = &entry;
    }
  }
  // A neutral request takes the resource in whatever language the module has it.
  if (anyLanguage != nullptr && PRIMARYLANGID(wLanguage) == LANG_NEUTRAL) {
    return reinterpret_cast<HRSRC>(const_cast<RESOURCE_ENTRY*>(anyLanguage));
  }
  // The error tells how far the search came. If a module holds a dialog in 0x0409 only, a request
  // for 0x0407 gives the language error, while a request for language 0 would have got the dialog
  // above.
  SetLastError(anyLanguage != nullptr ? ERROR_RESOURCE_LANG_NOT_FOUND
               : typeSeen             ? ERROR_RESOURCE_NAME_NOT_FOUND
                                      : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

// Name and type come here in the opposite order to FindResourceExA's.
HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
  return FindResourceExA(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, 0));
}

// Gives the address of the bytes inside the module's record. Nothing is copied, so the caller has
// nothing to free, and LockResource can return the same pointer.
HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
  if (hResInfo == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* entry = reinterpret_cast<RESOURCE_ENTRY*>(hResInfo);
  return static_cast<HGLOBAL>(entry->Data.data());
}

LPVOID WINAPI LockResource(HGLOBAL hResData)
{
  return hResData;
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
  if (hResInfo == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(reinterpret_cast<RESOURCE_ENTRY*>(hResInfo)->Data.size());
}

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle)
{
  if (lpdwHandle != nullptr) {
    *lpdwHandle = 0;
  }
  // The block is read here just to learn its length. For 100 bytes the answer is 100 + 8 + 150 + 4
  // = 262; the last four leave room for a terminating null.
  std::vector<UCHAR> version;
  size_t length = 0;
  if (!VersionResourceOf(lptstrFilename, &version, &length)) {
    return 0;
  }
  // Every UTF-16 character of a text becomes at most three 8-bit ones.
  return static_cast<DWORD>(NarrowAreaStart(length) + kNarrowHeader + length * 3 / 2 + 4);
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
  if (lpData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<UCHAR> version;
  size_t length = 0;
  if (!VersionResourceOf(lptstrFilename, &version, &length)) {
    return FALSE;
  }
  auto* block = static_cast<UCHAR*>(lpData);
  // A short buffer gets the part that fits, and the call still succeeds.
  memcpy(block, version.data(), std::min<size_t>(length, dwLen));
  const size_t narrow = NarrowAreaStart(length);
  if (dwLen >= narrow + kNarrowHeader) {
    // The second value is the room behind the header, the limit VerQueryValueA checks against.
    // With a block of 100 bytes and a buffer of 262 it is 154.
    const DWORD header[2] = {kNarrowAreaMagic, static_cast<DWORD>(dwLen - narrow - kNarrowHeader)};
    memcpy(block + narrow, header, sizeof(header));
  }
  return TRUE;
}

// Results point into the caller's block and live as long as it does. Binary values are returned in
// place; texts are converted into the area behind the resource, so the block must be writable
// despite its const type.
BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen)
{
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
    return FALSE;
  }
  auto* block = static_cast<UCHAR*>(const_cast<LPVOID>(pBlock));
  // A version block starts with its own length as a little-endian 16-bit number. The place of the
  // narrow area is worked out from it again.
  const size_t length = static_cast<size_t>(block[0] | (block[1] << 8));
  VERSION_VALUE value;
  if (!VersionInfo::Find(block, length, lpSubBlock, &value)) {
    return FALSE;
  }
  if (!value.IsText) {
    *lplpBuffer = block + value.Offset;
    if (puLen != nullptr) {
      *puLen = value.Length;
    }
    return TRUE;
  }
  const size_t narrow = NarrowAreaStart(length);
  DWORD header[2];
  memcpy(header, block + narrow, sizeof(header));
  if (header[0] != kNarrowAreaMagic) {
    return FALSE;
  }
  std::u16string text(value.Bytes / 2, u'\0');
  memcpy(text.data(), block + value.Offset, text.size() * 2);
  // The value may hold a terminator and padding; the text ends at its first null, or at its full
  // size when it has none.
  text.resize(text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
  const std::string converted = Win32Internal::Utf16ToUtf8(text.c_str());
  // Each text's 8-bit form has a place of its own, three bytes for every two of the resource.
  const size_t place = value.Offset * 3 / 2;
  // A text at offset 40 goes to place 60; "abc" then needs 60 + 4 bytes, well within a room of
  // 154.
  if (place + converted.size() + 1 > header[1]) {
    return FALSE;
  }
  // Asking again for the same text writes the same bytes to the same place, so pointers given out
  // earlier keep their text.
  char* target = reinterpret_cast<char*>(block + narrow + kNarrowHeader + place);
  memcpy(target, converted.c_str(), converted.size() + 1);
  *lplpBuffer = target;
  // For a text the length counts the terminating null.
  if (puLen != nullptr) {
    *puLen = static_cast<UINT>(converted.size() + 1);
  }
  return TRUE;
}

} // extern "C"
