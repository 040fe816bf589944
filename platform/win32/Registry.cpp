// advapi32 registry functions over the PC's registry. The predefined roots name registry paths
// (HKEY_LOCAL_MACHINE is \Registry\Machine); the 8-bit functions convert string values to and from the UTF-16
// the registry keeps.
#include "RegistryKey.h"

#include <string.h>

#include "GateClient.h"
#include "HandleTable.h"
#include "Win32Internal.h"

namespace {

// The one user of the PC.
const char16_t kCurrentUserPath[] = u"\\Registry\\User\\S-1-5-21-0-0-0-1000";

// Null means "not a predefined root", and StartOf and RegCloseKey use the result as that test.
// Only the low 32 bits are compared, because a 64-bit program holds the roots sign-extended:
// HKEY_LOCAL_MACHINE is 0xFFFFFFFF80000002 there and still matches 0x80000002.
const char16_t* RootPath(HKEY key)
{
  switch (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(key))) {
  case 0x80000000UL:
    return u"\\Registry\\Machine\\Software\\Classes";
  case 0x80000001UL:
    return kCurrentUserPath;
  case 0x80000002UL:
    return u"\\Registry\\Machine";
  case 0x80000003UL:
    return u"\\Registry\\User";
  }
  return nullptr;
}

// The cases listed here take precedence over the general conversion. OpenFrom compares the result
// with ERROR_FILE_NOT_FOUND, so the statuses folded into that code also decide what a refused
// creation reports.
LSTATUS ErrorOf(NTSTATUS status)
{
  switch (static_cast<ULONG>(status)) {
  case 0xC0000034UL: // STATUS_OBJECT_NAME_NOT_FOUND
  case 0xC000003AUL: // STATUS_OBJECT_PATH_NOT_FOUND
  case 0xC000009DUL: // STATUS_DEVICE_NOT_CONNECTED: no PC, so no such key
    return ERROR_FILE_NOT_FOUND;
  case 0xC0000121UL: // STATUS_CANNOT_DELETE
    return ERROR_ACCESS_DENIED;
  case 0x8000001AUL: // STATUS_NO_MORE_ENTRIES
    return ERROR_NO_MORE_ITEMS;
  }
  return static_cast<LSTATUS>(RtlNtStatusToDosError(status));
}

// Where a call starts: an open key's gate handle (none for a root) and the registry path of the key.
struct KEY_START {
  ULONG GateHandle;
  std::u16string Path;
};

// A gate handle of 0 marks a root for OpenFrom and CKeyForCall. The path is copied into the
// structure, so it stays valid after the reference to the key object ends.
LSTATUS StartOf(HKEY key, KEY_START* start)
{
  if (const char16_t* root = RootPath(key)) {
    start->GateHandle = 0;
    start->Path = root;
    return ERROR_SUCCESS;
  }
  CObjectReference<CRegistryKey> open(CHandleTable::Reference(key, Win32ObjectRegistryKey));
  if (!open) {
    return ERROR_INVALID_HANDLE;
  }
  start->GateHandle = open->GateHandle();
  start->Path = open->Path();
  return ERROR_SUCCESS;
}

// An empty sub key means the key itself. Without the test the path would end in a backslash and no
// longer equal the plain path of the same key.
std::u16string Joined(const KEY_START& start, const std::u16string& subKey)
{
  return subKey.empty() ? start.Path : start.Path + u"\\" + subKey;
}

// Folds only a to z ('a' 97 becomes 'A' 65); other letters must match exactly. That is enough
// here, where one side is a fixed ASCII path.
bool SameFolded(const std::u16string& a, const std::u16string& b)
{
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

// HKLM\SOFTWARE as WOW64 shows it: a 32-bit program sees Wow6432Node there unless it asks for the 64-bit view,
// a 64-bit one only when it asks for the 32-bit view; a 32-bit Windows has one view.
std::u16string InView(const std::u16string& path, REGSAM access)
{
  if (Win32Internal::ConfiguredVersion().Architecture != PROCESSOR_ARCHITECTURE_AMD64) {
    return path;
  }
  // With both view flags set the 32-bit view wins, since its flag is tested first. With neither,
  // the bitness of the process decides.
  const bool view32 =
      (access & KEY_WOW64_32KEY) != 0 || (Win32Internal::Is32BitProcess() && (access & KEY_WOW64_64KEY) == 0);
  static const std::u16string software = u"\\Registry\\Machine\\Software";
  static const std::u16string node = u"\\Wow6432Node";
  // The character after the prefix must be a backslash or the end, so a key such as
  // \Registry\Machine\SoftwareX is not taken for one below Software.
  if (!view32 || path.size() < software.size() || !SameFolded(path.substr(0, software.size()), software) ||
      (path.size() > software.size() && path[software.size()] != u'\\')) {
    return path;
  }
  const std::u16string rest = path.substr(software.size());
  // A path already below the node is left alone, so applying the view twice changes nothing more.
  // This matters because an open key stores its viewed path, and opening a sub key of it sends
  // that path through here again.
  if (rest.size() >= node.size() && SameFolded(rest.substr(0, node.size()), node) &&
      (rest.size() == node.size() || rest[node.size()] == u'\\')) {
    return path;
  }
  // For the 32-bit view, \Registry\Machine\Software\Foo becomes
  // \Registry\Machine\Software\Wow6432Node\Foo.
  return software + node + rest;
}

// A process without elevation holds a filtered token: the machine's keys grant it reading only, so an open asking
// for any write right is refused, as is the creation of a new key below them. Keys of the user stay writable.
constexpr REGSAM kKeyWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                   WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// HKEY_CLASSES_ROOT is covered too, since its path lies below \Registry\Machine. One write right
// in the mask is enough, so KEY_ALL_ACCESS is refused where KEY_READ passes.
bool WriteRefused(const std::u16string& path, REGSAM access)
{
  static const std::u16string machine = u"\\Registry\\Machine";
  return (access & kKeyWriteRights) != 0 && !Win32Internal::IsElevated() && path.size() >= machine.size() &&
         SameFolded(path.substr(0, machine.size()), machine) &&
         (path.size() == machine.size() || path[machine.size()] == u'\\');
}

// The types whose bytes the 8-bit functions convert; data of other types passes through them
// unchanged.
bool IsStringType(DWORD type)
{
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// UTF-16 value bytes to the 8-bit form; the terminators stay.
std::vector<UCHAR> NarrowValue(const std::vector<UCHAR>& wide)
{
  // Halving the byte count drops an odd last byte: 5 bytes give 2 characters.
  std::u16string text(wide.size() / 2, u'\0');
  if (!text.empty()) {
    memcpy(text.data(), wide.data(), text.size() * 2);
  }
  std::string narrow;
  size_t start = 0;
  // The converter takes a zero-ended text, so the value is converted piece by piece and each zero
  // is put back by hand. The extra round at i == size takes in text after the last zero. The
  // REG_MULTI_SZ text "ab", 0, "cd", 0, 0 gives 7 bytes, with both closing zeros kept.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == 0) {
      narrow += Win32Internal::Utf16ToUtf8(text.substr(start, i - start).c_str());
      if (i < text.size()) {
        narrow += '\0';
      }
      start = i + 1;
    }
  }
  return std::vector<UCHAR>(narrow.begin(), narrow.end());
}

// The reverse of NarrowValue, bounded by the length and not by a zero: "ab" with its zero, 3
// bytes, becomes 6 bytes, and a text passed without a zero is stored without one.
std::vector<UCHAR> WidenValue(const BYTE* data, DWORD length)
{
  std::u16string wide;
  size_t start = 0;
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t i = 0; i <= length; i++) {
    // The end is tested first, so the byte after the data is never read.
    if (i == length || text[i] == 0) {
      wide += Win32Internal::Utf8ToUtf16(std::string(text + start, i - start));
      if (i < length) {
        wide += u'\0';
      }
      start = i + 1;
    }
  }
  const UCHAR* wideBytes = reinterpret_cast<const UCHAR*>(wide.data());
  return std::vector<UCHAR>(wideBytes, wideBytes + wide.size() * 2);
}

// Opens or creates a key and hands out a new handle in result, which must not be null. The new key
// object takes over the gate handle from the reply and remembers the viewed path, so later opens
// through it start from the redirected place. Nothing is inserted in the handle table unless the
// gate call succeeds.
LSTATUS OpenFrom(const KEY_START& start, const std::u16string& subKey, REGSAM access, bool create, PHKEY result,
                 LPDWORD disposition)
{
  const std::u16string plain = Joined(start, subKey);
  const std::u16string viewed = InView(plain, access);
  // Relative to the open key while the view leaves the path as it is; a redirected path is opened whole.
  const bool relative = start.GateHandle != 0 && viewed == plain;
  const std::u16string& path = relative ? subKey : viewed;
  // The limit is in bytes, two for each UTF-16 unit, and applies to the path actually sent, which
  // is only the sub key for a relative open.
  if (path.size() * 2 > KV_GATE_MAX_NAME_BYTES) {
    return ERROR_INVALID_PARAMETER;
  }
  // The viewed path is tested, and before the gate is asked, so a refused open never reaches the
  // registry.
  if (WriteRefused(viewed, access)) {
    return ERROR_ACCESS_DENIED;
  }
  // Without the right to create, an existing key is still opened; only a new one is refused.
  const bool mayCreate = create && !WriteRefused(viewed, KEY_CREATE_SUB_KEY);
  // The request is a sequence of fields without names, so the order of these writes is its layout.
  CGateWriter open;
  // Handle 0 goes with a path that starts at \Registry; any other handle goes with a path relative
  // to that key.
  open.U32(relative ? start.GateHandle : 0);
  open.U32(access);
  open.U32(0);
  open.Name(path);
  GATE_REPLY reply;
  const NTSTATUS status =
      CGateClient::Instance().Call(mayCreate ? GateRegCreateKey : GateRegOpenKey, open.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    const LSTATUS error = ErrorOf(status);
    // The caller asked for a creation, so a missing key is reported as the refusal it is. Without
    // elevation, RegCreateKeyEx on a new key below HKLM\Software with KEY_READ passes the first
    // check, is sent as a plain open, finds nothing and returns ERROR_ACCESS_DENIED.
    return create && !mayCreate && error == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : error;
  }
  if (disposition != nullptr) {
    CGateReader answer(reply.Data.data(), reply.Data.size());
    // Starts as "opened"; the number in the reply takes its place and tells a created key from an
    // existing one.
    ULONG value = REG_OPENED_EXISTING_KEY;
    answer.U32(&value);
    *disposition = value;
  }
  *result = static_cast<HKEY>(CHandleTable::Insert(new CRegistryKey(static_cast<ULONG>(reply.Information), viewed)));
  return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY key, const std::u16string& subKey, REGSAM access, bool create, PHKEY result,
                     LPDWORD disposition)
{
  // Tested before anything is opened, because OpenFrom writes through the pointer only after the
  // gate has already opened the key.
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  KEY_START start;
  const LSTATUS error = StartOf(key, &start);
  return error == ERROR_SUCCESS ? OpenFrom(start, subKey, access, create, result, disposition) : error;
}

// The key a value or enumeration call works on: an open key as it is, a root opened for the call.
class CKeyForCall {
public:
  // Closes only a root opened by this object; a key passed in by the caller stays open.
  ~CKeyForCall()
  {
    if (m_Opened != nullptr) {
      RegCloseKey(m_Opened);
    }
  }
  // For an open key the access is used only for the write check, and the gate handle keeps the
  // rights it was opened with. For a root, the access becomes that of the temporary key.
  LSTATUS Open(HKEY key, REGSAM access)
  {
    KEY_START start;
    LSTATUS error = StartOf(key, &start);
    if (error == ERROR_SUCCESS && start.GateHandle == 0) {
      // A root has no gate handle to send, so HKEY_LOCAL_MACHINE, for example, is opened by its
      // path and the new key is looked up for its handle.
      error = OpenOrCreate(key, u"", access, false, &m_Opened, nullptr);
      if (error == ERROR_SUCCESS) {
        error = StartOf(m_Opened, &start);
      }
    } else if (error == ERROR_SUCCESS && WriteRefused(start.Path, access)) {
      // The key was opened for reading only: no other open is granted to this process.
      error = ERROR_ACCESS_DENIED;
    }
    m_GateHandle = start.GateHandle;
    return error;
  }
  // To be used only after Open returned ERROR_SUCCESS and while this object lives, because the
  // destructor closes a temporary key.
  ULONG GateHandle() const { return m_GateHandle; }

private:
  HKEY m_Opened = nullptr;
  ULONG m_GateHandle = 0;
};

// The whole value, or a registry error.
LSTATUS QueryWhole(HKEY key, const std::u16string& name, DWORD* type, std::vector<UCHAR>* data)
{
  CKeyForCall target;
  const LSTATUS error = target.Open(key, KEY_QUERY_VALUE);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  CGateWriter query;
  query.U32(target.GateHandle());
  query.Name(name);
  // Asking for the largest value at once lets one call serve every caller: CopyOut can then report
  // the full size even when the caller's buffer is too small.
  query.U32(KV_GATE_MAX_VALUE_BYTES);
  GATE_REPLY reply;
  const NTSTATUS status = CGateClient::Instance().Call(GateRegQueryValue, query.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    return ErrorOf(status);
  }
  CGateReader answer(reply.Data.data(), reply.Data.size());
  ULONG size = 0;
  // The order follows the reply: type, size, then the bytes. The data is whatever is left after
  // the two numbers; the size is read to step past it.
  if (!answer.U32(type) || !answer.U32(&size) || !answer.Bytes(answer.Left(), data)) {
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// Keeps the size rules of the query functions. A 10-byte value with room for 4 sets the size to
// 10, returns ERROR_MORE_DATA and copies nothing; a null buffer gets the size and success. Without
// a size pointer, a buffer is an error, since its room is unknown.
LSTATUS CopyOut(const std::vector<UCHAR>& value, LPBYTE data, LPDWORD size)
{
  if (size == nullptr) {
    return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }
  // Saved first, because the next line overwrites the caller's room with the needed size.
  const DWORD available = *size;
  *size = static_cast<DWORD>(value.size());
  if (data == nullptr) {
    return ERROR_SUCCESS;
  }
  if (value.size() > available) {
    return ERROR_MORE_DATA;
  }
  // The data pointer of an empty vector may be null, which memcpy must not be given even for 0
  // bytes.
  if (!value.empty()) {
    memcpy(data, value.data(), value.size());
  }
  return ERROR_SUCCESS;
}

// Serves the deletion of values and of keys, whose requests have the same layout: handle, then
// name. KEY_ALL_ACCESS contains write rights, so without elevation the call is refused for the
// machine's keys.
LSTATUS SimpleKeyCall(HKEY key, USHORT type, const std::u16string& name)
{
  CKeyForCall target;
  LSTATUS error = target.Open(key, KEY_ALL_ACCESS);
  if (error == ERROR_SUCCESS) {
    CGateWriter request;
    request.U32(target.GateHandle());
    request.Name(name);
    GATE_REPLY reply;
    const NTSTATUS status = CGateClient::Instance().Call(type, request.Buffer(), &reply);
    error = NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
  }
  return error;
}

// RegDeleteKey works in the program's own view; a sub key the view moves is deleted from its parent there.
LSTATUS DeleteKey(HKEY key, const std::u16string& subKey)
{
  KEY_START start;
  LSTATUS error = StartOf(key, &start);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  const std::u16string plain = Joined(start, subKey);
  // No access flags means no request for a particular view, so the bitness of the process alone
  // decides.
  const std::u16string viewed = InView(plain, 0);
  if (viewed == plain) {
    return SimpleKeyCall(key, GateRegDeleteKey, subKey);
  }
  // A moved path always contains backslashes, so the search succeeds.
  // \Registry\Machine\Software\Wow6432Node\Foo splits into the parent ending in Wow6432Node and
  // the name Foo.
  const size_t split = viewed.rfind(u'\\');
  HKEY parent = nullptr;
  // The caller's key cannot serve as the parent, since it stands for the place before the move.
  // Handle 0 makes OpenFrom open the parent by its whole path.
  error = OpenFrom(KEY_START{0, viewed.substr(0, split)}, u"", KEY_ALL_ACCESS, false, &parent, nullptr);
  if (error == ERROR_SUCCESS) {
    error = SimpleKeyCall(parent, GateRegDeleteKey, viewed.substr(split + 1));
    RegCloseKey(parent);
  }
  return error;
}

// The limit applies to the bytes as stored, so text from the 8-bit function is measured after
// widening.
LSTATUS SetValue(HKEY key, const std::u16string& name, DWORD type, const std::vector<UCHAR>& data)
{
  if (data.size() > KV_GATE_MAX_VALUE_BYTES) {
    return ERROR_INVALID_PARAMETER;
  }
  CKeyForCall target;
  LSTATUS error = target.Open(key, KEY_SET_VALUE);
  if (error == ERROR_SUCCESS) {
    CGateWriter set;
    set.U32(target.GateHandle());
    set.U32(type);
    set.Name(name);
    set.U32(static_cast<ULONG>(data.size()));
    set.Bytes(data.data(), data.size());
    GATE_REPLY reply;
    const NTSTATUS status = CGateClient::Instance().Call(GateRegSetValue, set.Buffer(), &reply);
    error = NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
  }
  return error;
}

// A null text becomes an empty one, which names the key itself as a sub key and the default value
// as a value name. The two overloads let the 8-bit and UTF-16 functions share the code above.
std::u16string Wide(LPCSTR text)
{
  return text != nullptr ? Win32Internal::Utf8ToUtf16(text) : std::u16string();
}
std::u16string Wide(LPCWSTR text)
{
  return text != nullptr ? std::u16string(text) : std::u16string();
}

// The count is in characters, with the closing zero on the way in and without it on the way out.
// "Run" needs 4 and sets the count to 3; given 3, the call returns ERROR_MORE_DATA and leaves
// buffer and count as they were. In the 8-bit form the UTF-8 bytes are counted.
template <typename CharT>
LSTATUS CopyName(const std::u16string& name, CharT* buffer, LPDWORD characters)
{
  std::basic_string<CharT> text;
  if constexpr (sizeof(CharT) == 1) {
    text = Win32Internal::Utf16ToUtf8(name.c_str());
  } else {
    text = name;
  }
  if (buffer == nullptr || characters == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (text.size() + 1 > *characters) {
    return ERROR_MORE_DATA;
  }
  memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(CharT));
  *characters = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// The index goes to the gate unchanged. Its STATUS_NO_MORE_ENTRIES comes back as
// ERROR_NO_MORE_ITEMS, the result that ends a caller's loop.
template <typename CharT>
LSTATUS EnumKey(HKEY key, DWORD index, CharT* name, LPDWORD characters)
{
  CKeyForCall target;
  LSTATUS error = target.Open(key, KEY_ENUMERATE_SUB_KEYS);
  if (error == ERROR_SUCCESS) {
    CGateWriter request;
    request.U32(target.GateHandle());
    request.U32(index);
    GATE_REPLY reply;
    const NTSTATUS status = CGateClient::Instance().Call(GateRegEnumKey, request.Buffer(), &reply);
    std::u16string found;
    CGateReader answer(reply.Data.data(), reply.Data.size());
    if (!NT_SUCCESS(status)) {
      error = ErrorOf(status);
    } else if (!answer.Name(&found, KV_GATE_MAX_NAME_BYTES)) {
      error = ERROR_BADDB;
    } else {
      error = CopyName(found, name, characters);
    }
  }
  return error;
}

// One reply brings name, type and data together, so the three belong to the same value.
template <typename CharT>
LSTATUS EnumValue(HKEY key, DWORD index, CharT* name, LPDWORD characters, LPDWORD type, LPBYTE data, LPDWORD size)
{
  CKeyForCall target;
  LSTATUS error = target.Open(key, KEY_QUERY_VALUE);
  if (error == ERROR_SUCCESS) {
    CGateWriter request;
    request.U32(target.GateHandle());
    request.U32(index);
    request.U32(KV_GATE_MAX_VALUE_BYTES);
    GATE_REPLY reply;
    const NTSTATUS status = CGateClient::Instance().Call(GateRegEnumValue, request.Buffer(), &reply);
    std::u16string found;
    ULONG valueType = 0;
    ULONG valueSize = 0;
    std::vector<UCHAR> value;
    CGateReader answer(reply.Data.data(), reply.Data.size());
    if (!NT_SUCCESS(status)) {
      error = ErrorOf(status);
    } else if (!answer.Name(&found, KV_GATE_MAX_NAME_BYTES) || !answer.U32(&valueType) || !answer.U32(&valueSize) ||
               !answer.Bytes(answer.Left(), &value)) {
      error = ERROR_BADDB;
    } else {
      // Narrowed before the copy, so the size reported is that of the 8-bit text: "ab" with its
      // zero is kept as 6 bytes and reported as 3.
      if (sizeof(CharT) == 1 && IsStringType(valueType)) {
        value = NarrowValue(value);
      }
      if (type != nullptr) {
        *type = valueType;
      }
      // The name goes first: if it does not fit, data and size stay untouched, though the type has
      // been written already.
      error = CopyName(found, name, characters);
      if (error == ERROR_SUCCESS) {
        error = CopyOut(value, data, size);
      }
    }
  }
  return error;
}

} // namespace

// Gives the gate handle back. The reply is not examined and the result is TRUE even if the gate
// call fails.
BOOL CRegistryKey::OnLastHandleClosed()
{
  CGateWriter close;
  close.U32(m_GateHandle);
  GATE_REPLY reply;
  CGateClient::Instance().Call(GateRegCloseKey, close.Buffer(), &reply);
  return TRUE;
}

extern "C" {

// The options argument is ignored. A null or empty sub key yields a second, independent handle to
// the key.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
  return OpenOrCreate(hKey, Wide(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
  return OpenOrCreate(hKey, Wide(lpSubKey), samDesired, false, phkResult, nullptr);
}

// Class, options and security attributes are ignored; only the path, the access and the two
// results matter.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
  return OpenOrCreate(hKey, Wide(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
  return OpenOrCreate(hKey, Wide(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
  // The roots are not in the handle table, so closing one succeeds and does nothing.
  if (RootPath(hKey) != nullptr) {
    return ERROR_SUCCESS;
  }
  // Checks the kind of object, so that a handle of another kind is not closed here. The reference
  // lives only within this statement and is gone before CloseHandle runs.
  if (CObjectReference<CRegistryKey> key{CHandleTable::Reference(hKey, Win32ObjectRegistryKey)}; !key) {
    return ERROR_INVALID_HANDLE;
  }
  return CloseHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
  DWORD type = REG_NONE;
  std::vector<UCHAR> value;
  const LSTATUS error = QueryWhole(hKey, Wide(lpValueName), &type, &value);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  // Written before the copy, so a caller whose buffer is too small still learns the type.
  if (lpType != nullptr) {
    *lpType = type;
  }
  return CopyOut(value, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
  DWORD type = REG_NONE;
  std::vector<UCHAR> value;
  const LSTATUS error = QueryWhole(hKey, Wide(lpValueName), &type, &value);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  if (lpType != nullptr) {
    *lpType = type;
  }
  // Text is narrowed before CopyOut sees it, so both the fit test and the reported size use 8-bit
  // lengths.
  return CopyOut(IsStringType(type) ? NarrowValue(value) : value, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, CONST BYTE* lpData, DWORD cbData)
{
  // A null pointer is accepted only with length 0, which stores an empty value.
  if (lpData == nullptr && cbData != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  return SetValue(hKey, Wide(lpValueName), dwType, std::vector<UCHAR>(lpData, lpData + cbData));
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, CONST BYTE* lpData, DWORD cbData)
{
  if (lpData == nullptr && cbData != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  return SetValue(hKey, Wide(lpValueName), dwType,
                  IsStringType(dwType) ? WidenValue(lpData, cbData) : std::vector<UCHAR>(lpData, lpData + cbData));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
  return SimpleKeyCall(hKey, GateRegDeleteValue, Wide(lpValueName));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
  return SimpleKeyCall(hKey, GateRegDeleteValue, Wide(lpValueName));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
  // Refused here because Wide would turn null into an empty name, which stands for the key itself.
  if (lpSubKey == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  return DeleteKey(hKey, Wide(lpSubKey));
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
  if (lpSubKey == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  return DeleteKey(hKey, Wide(lpSubKey));
}

// The class and last-write-time arguments are ignored, so the caller's variables for them are left
// as they were.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR, LPDWORD,
                             PFILETIME)
{
  return EnumKey(hKey, dwIndex, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD,
                             PFILETIME)
{
  return EnumKey(hKey, dwIndex, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
  return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
  return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

} // extern "C"
