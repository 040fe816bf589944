// The object namespace: \Device holds device objects, \?? symbolic links. Names compare without case, as the
// I/O manager opens them; "\DosDevices" and "\GLOBAL??" are other names of "\??".
#include <map>
#include <string>

#include "io_internal.h"
#include "ldr_module.h"
#include "vf_stop.h"

namespace {

struct NAME_ENTRY {
  std::u16string Name; // as created
  PDEVICE_OBJECT DeviceObject = NULL;
  bool IsLink = false;
  std::u16string Target;
  const char* Module = NULL;
};

// Resolution of a path may pass this many links; more means a loop.
const int MaximumReparse = 32;

std::map<std::u16string, NAME_ENTRY>& Names()
{
  static auto* Table = new std::map<std::u16string, NAME_ENTRY>;
  return *Table;
}

char16_t Fold(char16_t C)
{
  return (C >= u'a' && C <= u'z') ? (char16_t)(C - u'a' + u'A') : C;
}

bool StartsWithFolded(const std::u16string& Text, const std::u16string& Prefix)
{
  if (Text.size() < Prefix.size()) {
    return false;
  }
  for (size_t I = 0; I < Prefix.size(); I++) {
    if (Fold(Text[I]) != Fold(Prefix[I])) {
      return false;
    }
  }
  return Text.size() == Prefix.size() || Text[Prefix.size()] == u'\\';
}

// The key of a name: "\??" for its aliases, upper case.
std::u16string KeyOf(const std::u16string& Name)
{
  static const std::u16string Aliases[] = {u"\\DosDevices", u"\\GLOBAL??"};
  std::u16string Canonical = Name;
  for (const std::u16string& Alias : Aliases) {
    if (StartsWithFolded(Name, Alias)) {
      Canonical = u"\\??" + Name.substr(Alias.size());
      break;
    }
  }
  for (char16_t& C : Canonical) {
    C = Fold(C);
  }
  return Canonical;
}

bool ValidName(const std::u16string& Name)
{
  if (Name.size() < 2 || Name[0] != u'\\' || Name.back() == u'\\') {
    return false;
  }
  for (size_t I = 0; I < Name.size(); I++) {
    if (Name[I] == 0 || (Name[I] == u'\\' && I + 1 < Name.size() && Name[I + 1] == u'\\')) {
      return false;
    }
  }
  return true;
}

} // namespace

std::mutex& IopDatabaseLock()
{
  static auto* Lock = new std::mutex;
  return *Lock;
}

std::u16string IopFromUnicodeString(PCUNICODE_STRING String)
{
  if (String == NULL || String->Buffer == NULL) {
    return std::u16string();
  }
  return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

std::string IopNarrow(const std::u16string& Text)
{
  std::string Narrow;
  for (char16_t C : Text) {
    Narrow += (C < 0x80) ? (char)C : '?';
  }
  return Narrow;
}

NTSTATUS IopInsertName(const std::u16string& Name, PDEVICE_OBJECT DeviceObject, const std::u16string* LinkTarget,
                       const char* Module)
{
  if (!ValidName(Name) || (LinkTarget != NULL && !ValidName(*LinkTarget))) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  NAME_ENTRY Entry;
  Entry.Name = Name;
  Entry.DeviceObject = DeviceObject;
  Entry.IsLink = LinkTarget != NULL;
  if (LinkTarget != NULL) {
    Entry.Target = *LinkTarget;
  }
  Entry.Module = Module;
  if (!Names().emplace(KeyOf(Name), std::move(Entry)).second) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  return STATUS_SUCCESS;
}

NTSTATUS IopRemoveName(const std::u16string& Name, bool Link)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  auto Found = Names().find(KeyOf(Name));
  if (Found == Names().end() || Found->second.IsLink != Link) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  Names().erase(Found);
  return STATUS_SUCCESS;
}

NTSTATUS IopLookupDevice(const std::u16string& Path, PDEVICE_OBJECT* DeviceObject, std::u16string* Remainder)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  std::u16string Current = Path;
  for (int Reparse = 0; Reparse <= MaximumReparse; Reparse++) {
    if (Current.empty() || Current[0] != u'\\') {
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::u16string Key = KeyOf(Current);
    // The longest leading run of components that names an object.
    size_t End = Key.size();
    auto Found = Names().end();
    while (End > 0) {
      Found = Names().find(Key.substr(0, End));
      if (Found != Names().end()) {
        break;
      }
      size_t Slash = Key.rfind(u'\\', End - 1);
      if (Slash == std::u16string::npos || Slash == 0) {
        End = 0;
        break;
      }
      End = Slash;
    }
    if (End == 0) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Key and Current differ only in the alias of \??, which changes the prefix length.
    size_t Consumed = Current.size() - (Key.size() - End);
    if (Found->second.IsLink) {
      Current = Found->second.Target + Current.substr(Consumed);
      continue;
    }
    ObReferenceObject(Found->second.DeviceObject);
    *DeviceObject = Found->second.DeviceObject;
    *Remainder = Current.substr(Consumed);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_INVALID;
}

std::vector<std::u16string> IopLinksOfModule(const char* Module)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  std::vector<std::u16string> Links;
  for (const auto& [Key, Entry] : Names()) {
    if (Entry.IsLink && Entry.Module == Module) {
      Links.push_back(Entry.Name);
    }
  }
  return Links;
}

extern "C" {

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "IoCreateSymbolicLink above PASSIVE_LEVEL", KeGetCurrentIrql());
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::u16string Target = IopFromUnicodeString(DeviceName);
  return IopInsertName(IopFromUnicodeString(SymbolicLinkName), NULL, &Target, KvModuleNameOfCaller());
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "IoDeleteSymbolicLink above PASSIVE_LEVEL", KeGetCurrentIrql());
    return STATUS_INVALID_DEVICE_STATE;
  }
  return IopRemoveName(IopFromUnicodeString(SymbolicLinkName), true);
}

} // extern "C"
