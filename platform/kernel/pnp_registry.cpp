// Registry helpers of the PnP manager: devnode keys under Enum, driver keys under Control\Class, services.
#include <stdio.h>
#include <string.h>

#include "pnp_internal.h"

// A reduced kernel may have no registry; devnodes then live in memory only.
#pragma weak ZwOpenKey
#pragma weak ZwCreateKey
#pragma weak ZwQueryValueKey
#pragma weak ZwSetValueKey
#pragma weak ZwEnumerateKey
#pragma weak ZwClose
#pragma weak ZwDeleteKey

namespace {

// Wraps the Zw registry calls and GUID text conversion for callers that hold paths and names as
// UTF-16 strings. A key handle comes from PnpRegOpen, passes through the typed read, write and
// enumerate helpers, and goes back through PnpRegClose. Reads funnel through QueryValue and writes
// through SetValue, which do nothing on a NULL handle or without a registry, so a failed open
// needs no check before them. UNICODE_STRINGs made by View borrow the caller's buffer, count bytes
// without a terminator, and are valid only while that string lives unchanged.
UNICODE_STRING View(const std::u16string& Text)
{
  UNICODE_STRING String;
  String.Buffer = const_cast<PWSTR>(Text.data());
  String.Length = (USHORT)(Text.size() * sizeof(WCHAR));
  String.MaximumLength = String.Length;
  return String;
}

// An unresolved weak symbol has a null address, so this tests the addresses and calls nothing.
// ZwDeleteKey is left out: without it keys can still be read and written, and PnpRegDeleteTree
// tests it separately.
bool HaveRegistry()
{
  return &ZwOpenKey != NULL && &ZwCreateKey != NULL && &ZwQueryValueKey != NULL && &ZwSetValueKey != NULL &&
         &ZwEnumerateKey != NULL && &ZwClose != NULL;
}

bool QueryValue(HANDLE Key, const char16_t* Name, ULONG* Type, std::vector<UCHAR>* Data)
{
  if (Key == NULL || !HaveRegistry()) {
    return false;
  }
  std::u16string ValueName = Name;
  UNICODE_STRING NameString = View(ValueName);
  ULONG Length = 0;
  // The first call, with no buffer, only learns the size; any status other than the two size
  // errors, such as a missing value, ends the read.
  NTSTATUS Status = ZwQueryValueKey(Key, &NameString, KeyValuePartialInformation, NULL, 0, &Length);
  if (Status != STATUS_BUFFER_TOO_SMALL && Status != STATUS_BUFFER_OVERFLOW) {
    return false;
  }
  std::vector<UCHAR> Buffer(Length);
  // If the value grew since the size was taken, this call fails and the read reports false rather
  // than cut data.
  Status = ZwQueryValueKey(Key, &NameString, KeyValuePartialInformation, Buffer.data(), Length, &Length);
  if (!NT_SUCCESS(Status)) {
    return false;
  }
  auto* Information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer.data());
  *Type = Information->Type;
  Data->assign(Information->Data, Information->Data + Information->DataLength);
  return true;
}

void SetValue(HANDLE Key, const char16_t* Name, ULONG Type, const void* Data, ULONG Size)
{
  if (Key == NULL || !HaveRegistry()) {
    return;
  }
  std::u16string ValueName = Name;
  UNICODE_STRING NameString = View(ValueName);
  ZwSetValueKey(Key, &NameString, 0, Type, const_cast<PVOID>(Data), Size);
}

std::u16string FromBytes(const std::vector<UCHAR>& Data)
{
  std::u16string Text(Data.size() / sizeof(WCHAR), u'\0');
  if (!Text.empty()) {
    memcpy(Text.data(), Data.data(), Text.size() * sizeof(WCHAR));
  }
  return Text;
}

} // namespace

// With Create the handle has full access and missing keys are made; without it the key must exist
// and the handle is read-only, so writes need Create. The caller closes the result with
// PnpRegClose.
HANDLE PnpRegOpen(const std::u16string& Path, bool Create)
{
  if (!HaveRegistry()) {
    return NULL;
  }
  // ZwCreateKey makes the last component only, so a deep key is made one component at a time.
  std::vector<std::u16string> Steps;
  if (Create) {
    const std::u16string Hive = u"\\Registry\\Machine";
    // The search starts past the separator after the hive, so the hive itself is never a step:
    // \Registry\Machine\A\B gives \Registry\Machine\A, then the full path.
    for (size_t Slash = Path.find(u'\\', Hive.size() + 1); Slash != std::u16string::npos;
         Slash = Path.find(u'\\', Slash + 1)) {
      Steps.push_back(Path.substr(0, Slash));
    }
  }
  Steps.push_back(Path);
  HANDLE Key = NULL;
  for (const std::u16string& Step : Steps) {
    // Each step uses a full path, so the parent's handle is no longer needed; closing it first
    // also means a failing step leaves nothing open.
    if (Key != NULL) {
      ZwClose(Key);
      Key = NULL;
    }
    UNICODE_STRING Name = View(Step);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS Status = Create ? ZwCreateKey(&Key, KEY_ALL_ACCESS, &Attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL)
                             : ZwOpenKey(&Key, KEY_READ, &Attributes);
    if (!NT_SUCCESS(Status)) {
      return NULL;
    }
  }
  return Key;
}

VOID PnpRegClose(HANDLE Key)
{
  if (Key != NULL && HaveRegistry()) {
    ZwClose(Key);
  }
}

bool PnpRegReadString(HANDLE Key, const char16_t* Name, std::u16string* Value)
{
  ULONG Type = 0;
  std::vector<UCHAR> Data;
  if (!QueryValue(Key, Name, &Type, &Data) || (Type != REG_SZ && Type != REG_EXPAND_SZ)) {
    return false;
  }
  *Value = FromBytes(Data);
  // Stored data may carry no terminator, one or several; all trailing ones go, while a NUL inside
  // the text stays.
  while (!Value->empty() && Value->back() == u'\0') {
    Value->pop_back();
  }
  return true;
}

// Accepts a plain REG_SZ as a list of one. Values is left alone on failure and replaced on
// success.
bool PnpRegReadMultiString(HANDLE Key, const char16_t* Name, std::vector<std::u16string>* Values)
{
  ULONG Type = 0;
  std::vector<UCHAR> Data;
  if (!QueryValue(Key, Name, &Type, &Data) || (Type != REG_MULTI_SZ && Type != REG_SZ)) {
    return false;
  }
  Values->clear();
  std::u16string Text = FromBytes(Data);
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find(u'\0', Start);
    if (End == std::u16string::npos) {
      End = Text.size();
    }
    // An empty string ends the list. For A, NUL, BC, NUL, NUL the strings start at 0 and 2, and
    // the search at 5 finds a NUL at once and stops.
    if (End == Start) {
      break;
    }
    Values->push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return true;
}

bool PnpRegReadDword(HANDLE Key, const char16_t* Name, ULONG* Value)
{
  ULONG Type = 0;
  std::vector<UCHAR> Data;
  // The size must match exactly; on failure the caller's value stays as it was, so a default set
  // beforehand survives.
  if (!QueryValue(Key, Name, &Type, &Data) || Type != REG_DWORD || Data.size() != sizeof(ULONG)) {
    return false;
  }
  memcpy(Value, Data.data(), sizeof(ULONG));
  return true;
}

VOID PnpRegWriteString(HANDLE Key, const char16_t* Name, const std::u16string& Value)
{
  // The size counts the terminator: "AB" is stored as 6 bytes.
  SetValue(Key, Name, REG_SZ, Value.c_str(), (ULONG)((Value.size() + 1) * sizeof(WCHAR)));
}

VOID PnpRegWriteMultiString(HANDLE Key, const char16_t* Name, const std::vector<std::u16string>& Values)
{
  std::u16string Text;
  for (const std::u16string& Value : Values) {
    Text += Value;
    Text += u'\0';
  }
  // The extra NUL closes the list; an empty list is stored as this one character.
  Text += u'\0';
  SetValue(Key, Name, REG_MULTI_SZ, Text.data(), (ULONG)(Text.size() * sizeof(WCHAR)));
}

VOID PnpRegWriteDword(HANDLE Key, const char16_t* Name, ULONG Value)
{
  SetValue(Key, Name, REG_DWORD, &Value, sizeof(Value));
}

std::vector<std::u16string> PnpRegSubkeys(HANDLE Key)
{
  std::vector<std::u16string> Names;
  if (Key == NULL || !HaveRegistry()) {
    return Names;
  }
  for (ULONG Index = 0;; Index++) {
    ULONG Length = 0;
    NTSTATUS Status = ZwEnumerateKey(Key, Index, KeyBasicInformation, NULL, 0, &Length);
    if (Status != STATUS_BUFFER_TOO_SMALL && Status != STATUS_BUFFER_OVERFLOW) {
      break;
    }
    std::vector<UCHAR> Buffer(Length);
    if (!NT_SUCCESS(ZwEnumerateKey(Key, Index, KeyBasicInformation, Buffer.data(), Length, &Length))) {
      break;
    }
    auto* Information = reinterpret_cast<PKEY_BASIC_INFORMATION>(Buffer.data());
    // The name has no terminator and its length is in bytes, hence the division.
    Names.emplace_back(Information->Name, Information->NameLength / sizeof(WCHAR));
  }
  return Names;
}

VOID PnpRegDeleteTree(const std::u16string& Path)
{
  if (&ZwDeleteKey == NULL) {
    return;
  }
  HANDLE Key = PnpRegOpen(Path, false);
  if (Key == NULL) {
    return;
  }
  // All names are gathered before any child is deleted, since deleting during enumeration would
  // shift the indexes and skip keys.
  std::vector<std::u16string> Children = PnpRegSubkeys(Key);
  PnpRegClose(Key);
  for (const std::u16string& Child : Children) {
    PnpRegDeleteTree(Path + u"\\" + Child);
  }
  // A key with subkeys cannot be deleted, so the children go first. The key is opened again
  // because PnpRegOpen without Create gives no delete access.
  UNICODE_STRING Name = View(Path);
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  if (NT_SUCCESS(ZwOpenKey(&Key, KEY_ALL_ACCESS, &Attributes))) {
    ZwDeleteKey(Key);
    ZwClose(Key);
  }
}

std::u16string PnpGuidText(const GUID& Guid, bool UpperCase)
{
  // The text is 38 characters, so it fits with its terminator.
  char Text[40];
  snprintf(Text, sizeof(Text),
           UpperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                     : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
           (unsigned)Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
           Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return std::u16string(Text, Text + strlen(Text));
}

bool PnpParseGuid(const std::u16string& Text, GUID* Guid)
{
  // 38 is 32 hex digits, four dashes and two braces; with the length fixed here, the indexing
  // below stays inside the text.
  if (Text.size() != 38 || Text.front() != u'{' || Text.back() != u'}') {
    return false;
  }
  static const int Layout[] = {8, 4, 4, 4, 12};
  UCHAR Bytes[16];
  size_t Position = 1;
  int Byte = 0;
  for (int Group = 0; Group < 5; Group++) {
    for (int Digit = 0; Digit < Layout[Group]; Digit += 2) {
      int Value = 0;
      for (int Half = 0; Half < 2; Half++) {
        char16_t C = Text[Position++];
        int Nibble = (C >= u'0' && C <= u'9')   ? C - u'0'
                     : (C >= u'a' && C <= u'f') ? C - u'a' + 10
                     : (C >= u'A' && C <= u'F') ? C - u'A' + 10
                                                : -1;
        if (Nibble < 0) {
          return false;
        }
        Value = Value * 16 + Nibble;
      }
      Bytes[Byte++] = (UCHAR)Value;
    }
    // The group test comes first, so after the last group no dash is expected.
    if (Group < 4 && Text[Position++] != u'-') {
      return false;
    }
  }
  // Bytes holds the digits in text order, so the integers are built by shifts whatever the
  // machine's byte order: 12345678 becomes 0x12345678. Guid is written only once the whole text
  // has passed.
  Guid->Data1 = (ULONG)Bytes[0] << 24 | (ULONG)Bytes[1] << 16 | (ULONG)Bytes[2] << 8 | Bytes[3];
  Guid->Data2 = (USHORT)(Bytes[4] << 8 | Bytes[5]);
  Guid->Data3 = (USHORT)(Bytes[6] << 8 | Bytes[7]);
  memcpy(Guid->Data4, Bytes + 8, 8);
  return true;
}
