/*
 * Holds the registry as a tree of nodes in memory and mirrors it to a text file while a hive is
 * attached. Callers reach a node by path through OpenKey or CreateKey and then pass the CM_KEY to
 * the other methods, which check that the key has not been deleted. Public operations take Lock_,
 * which is not recursive, so the methods ending in Locked expect it to be held already. Changes
 * are made in memory first, then PersistLocked writes all non-volatile keys anew through the hive
 * formatter.
 */
#include "reg_store.h"

#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ke_clock.h"
#include "reg_hive.h"
#include "rtl_upcase.h"

// A parent owns its children through SubKeys, while Parent is a plain pointer, since an owning one
// would form a cycle. A caller's CM_KEY can keep a node alive after it has left the tree, which is
// what Deleted is for.
struct CM_KEY_NODE {
  std::u16string Name;
  CM_KEY_NODE* Parent = nullptr;            // nullptr at the root and once deleted
  std::map<std::u16string, CM_KEY> SubKeys; // by upper-cased name, which is also the enumeration order
  std::vector<CM_VALUE> Values;             // in creation order
  LONGLONG LastWriteTime = 0;
  bool Volatile = false;
  bool Permanent = false; // a root of the namespace
  bool Deleted = false;
};

namespace {

std::u16string Upcase(const std::u16string& Name)
{
  std::u16string Upper = Name;
  for (char16_t& Ch : Upper) {
    Ch = RtlpUpcaseChar(Ch);
  }
  return Upper;
}

// Upcase maps unit by unit and keeps the length, so differing sizes settle the matter without
// making the two copies.
bool SameName(const std::u16string& A, const std::u16string& B)
{
  return A.size() == B.size() && Upcase(A) == Upcase(B);
}

// \Registry\Machine gives "Registry" and "Machine". A lone, doubled or trailing backslash leaves
// an empty part and is refused, so the nameless root cannot be reached by path. Parts may be half
// filled on failure.
NTSTATUS SplitPath(const std::u16string& Path, std::vector<std::u16string>* Parts)
{
  Parts->clear();
  if (Path.empty() || Path[0] != u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  size_t Start = 1;
  for (;;) {
    size_t End = Path.find(u'\\', Start);
    std::u16string Part = Path.substr(Start, End == std::u16string::npos ? std::u16string::npos : End - Start);
    if (Part.empty()) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    Parts->push_back(Part);
    if (End == std::u16string::npos) {
      return STATUS_SUCCESS;
    }
    Start = End + 1;
  }
}

// Only sets the link upwards; the caller must still enter the node in the parent's SubKeys under
// its upper-cased name.
CM_KEY NewNode(const std::u16string& Name, CM_KEY_NODE* Parent, bool Volatile)
{
  CM_KEY Node = std::make_shared<CM_KEY_NODE>();
  Node->Name = Name;
  Node->Parent = Parent;
  Node->Volatile = Volatile;
  Node->LastWriteTime = KiQuerySystemTime();
  return Node;
}

CM_KEY ChildOf(const CM_KEY_NODE* Node, const std::u16string& Name)
{
  auto Found = Node->SubKeys.find(Upcase(Name));
  return Found == Node->SubKeys.end() ? nullptr : Found->second;
}

// Compares names one by one without regard to case and returns end() if there is no match. The
// iterator is lost as soon as Values grows.
std::vector<CM_VALUE>::iterator FindValue(CM_KEY_NODE* Node, const std::u16string& Name)
{
  for (auto It = Node->Values.begin(); It != Node->Values.end(); ++It) {
    if (SameName(It->Name, Name)) {
      return It;
    }
  }
  return Node->Values.end();
}

void FillInfo(const CM_KEY_NODE* Node, CM_KEY_INFO* Info)
{
  Info->Name = Node->Name;
  Info->LastWriteTime = Node->LastWriteTime;
  Info->SubKeys = (ULONG)Node->SubKeys.size();
  Info->Values = (ULONG)Node->Values.size();
  // The maxima start at zero, so a key without subkeys or values reports 0. Name lengths are in
  // bytes, not characters.
  Info->MaxNameLen = Info->MaxValueNameLen = Info->MaxValueDataLen = 0;
  for (const auto& [Upper, Child] : Node->SubKeys) {
    Info->MaxNameLen = std::max(Info->MaxNameLen, (ULONG)(Child->Name.size() * sizeof(WCHAR)));
  }
  for (const CM_VALUE& Value : Node->Values) {
    Info->MaxValueNameLen = std::max(Info->MaxValueNameLen, (ULONG)(Value.Name.size() * sizeof(WCHAR)));
    Info->MaxValueDataLen = std::max(Info->MaxValueDataLen, (ULONG)Value.Data.size());
  }
  std::u16string Path;
  // Builds the path from the leaf up and stops at the root, whose empty name adds nothing. A
  // deleted node has no parent and would give an empty path, so callers check Deleted first.
  for (const CM_KEY_NODE* At = Node; At != nullptr && At->Parent != nullptr; At = At->Parent) {
    Path = u"\\" + At->Name + Path;
  }
  Info->Path = Path;
}

bool HasSavedSubKeys(const CM_KEY_NODE* Node)
{
  for (const auto& [Upper, Child] : Node->SubKeys) {
    if (!Child->Volatile) {
      return true;
    }
  }
  return false;
}

// A key without values that has saved subkeys is implied by their lines and gets none of its own.
void CollectHive(const CM_KEY_NODE* Node, const std::u16string& Path, std::vector<CM_HIVE_KEY>* Keys)
{
  for (const auto& [Upper, Child] : Node->SubKeys) {
    // Skips the whole branch. Nothing to be saved is lost, because CreateKey refuses a
    // non-volatile key under a volatile one.
    if (Child->Volatile) {
      continue;
    }
    std::u16string ChildPath = Path + u"\\" + Child->Name;
    // A key whose subkeys are all volatile still gets its own line, as nothing else in the file
    // would bring it back.
    if (!Child->Values.empty() || !HasSavedSubKeys(Child.get())) {
      Keys->push_back(CM_HIVE_KEY{ChildPath, Child->Values});
    }
    CollectHive(Child.get(), ChildPath, Keys);
  }
}

const char16_t* const StandardKeys[] = {
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
    u"\\Registry\\Machine\\Sam",
    u"\\Registry\\Machine\\Security",
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\User",
};

} // namespace

CmRegistryStore& CmRegistryStore::Instance()
{
  // Created on first use and not destroyed, so it remains usable while other static objects are
  // torn down at exit.
  static CmRegistryStore* Store = new CmRegistryStore;
  return *Store;
}

CmRegistryStore::CmRegistryStore()
{
  // No lock is needed, since no other thread can know the object yet.
  ResetLocked();
}

void CmRegistryStore::ResetLocked()
{
  // Replaces the whole tree, then adds the standard keys. Paths with a common beginning share
  // nodes, because ChildOf finds the ones an earlier path made.
  Root_ = NewNode(u"", nullptr, false);
  Root_->Permanent = true;
  for (const char16_t* Path : StandardKeys) {
    std::vector<std::u16string> Parts;
    SplitPath(Path, &Parts);
    CM_KEY_NODE* Node = Root_.get();
    for (size_t i = 0; i < Parts.size(); i++) {
      CM_KEY Child = ChildOf(Node, Parts[i]);
      if (!Child) {
        Child = NewNode(Parts[i], Node, false);
        Node->SubKeys.emplace(Upcase(Parts[i]), Child);
      }
      // \Registry, its hives and their top keys stay.
      Child->Permanent = i < 3;
      Node = Child.get();
    }
  }
}

// With a hive attached, this also overwrites the file with the bare standard keys.
void CmRegistryStore::Reset()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  ResetLocked();
  PersistLocked();
}

NTSTATUS CmRegistryStore::LoadLocked(const std::string& Text)
{
  std::vector<CM_HIVE_KEY> Keys;
  size_t Line = 0;
  // The text is parsed completely before the tree is touched, so a syntax error leaves the current
  // keys in place.
  if (!CmpParseHive(Text, &Keys, &Line)) {
    fprintf(stderr, "registry: hive not readable at line %zu\n", Line);
    return STATUS_REGISTRY_CORRUPT;
  }
  // Loading starts from the standard keys, so they exist even if the file does not mention them.
  // Loaded nodes get the current time as their write time, as the text carries none.
  ResetLocked();
  for (const CM_HIVE_KEY& Key : Keys) {
    std::vector<std::u16string> Parts;
    if (!NT_SUCCESS(SplitPath(Key.Path, &Parts))) {
      ResetLocked();
      return STATUS_REGISTRY_CORRUPT;
    }
    CM_KEY_NODE* Node = Root_.get();
    for (const std::u16string& Part : Parts) {
      CM_KEY Child = ChildOf(Node, Part);
      if (!Child) {
        Child = NewNode(Part, Node, false);
        Node->SubKeys.emplace(Upcase(Part), Child);
      }
      Node = Child.get();
    }
    for (const CM_VALUE& Value : Key.Values) {
      auto Existing = FindValue(Node, Value.Name);
      // If a name occurs twice under a key, the later line wins but keeps the earlier position.
      if (Existing != Node->Values.end()) {
        *Existing = Value;
      } else {
        Node->Values.push_back(Value);
      }
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::AttachHive(const std::string& HiveFile)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  std::ifstream In(HiveFile, std::ios::binary);
  if (In) {
    std::stringstream Text;
    Text << In.rdbuf();
    NTSTATUS Status = LoadLocked(Text.str());
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
  } else {
    // A file that cannot be opened counts as a new hive, which is then created with the standard
    // keys.
    ResetLocked();
  }
  // Set only after a successful load, so that an unreadable file is not overwritten by the
  // PersistLocked call below.
  HiveFile_ = HiveFile;
  PersistLocked();
  return STATUS_SUCCESS;
}

void CmRegistryStore::DetachHive()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  // With no name set, PersistLocked returns at once. The file and the keys in memory stay as they
  // are.
  HiveFile_.clear();
}

std::string CmRegistryStore::HiveText()
{
  std::lock_guard<std::mutex> Guard(Lock_);
  std::vector<CM_HIVE_KEY> Keys;
  CollectHive(Root_.get(), u"", &Keys);
  return CmpFormatHive(Keys);
}

void CmRegistryStore::PersistLocked()
{
  if (HiveFile_.empty()) {
    return;
  }
  std::vector<CM_HIVE_KEY> Keys;
  CollectHive(Root_.get(), u"", &Keys);
  // Written aside and renamed, so that a PC stopped mid-write still finds the previous hive.
  std::string Temporary = HiveFile_ + ".new";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out << CmpFormatHive(Keys);
    if (!Out) {
      fprintf(stderr, "registry: cannot write %s\n", Temporary.c_str());
      return;
    }
  }
  if (rename(Temporary.c_str(), HiveFile_.c_str()) != 0) {
    fprintf(stderr, "registry: cannot replace %s\n", HiveFile_.c_str());
  }
}

NTSTATUS CmRegistryStore::OpenKey(const std::u16string& Path, CM_KEY* Key)
{
  std::vector<std::u16string> Parts;
  // Needs no lock, since splitting touches only the argument. Key is set on success only.
  NTSTATUS Status = SplitPath(Path, &Parts);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  CM_KEY Node = Root_;
  for (const std::u16string& Part : Parts) {
    Node = ChildOf(Node.get(), Part);
    if (!Node) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
  }
  *Key = Node;
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::CreateKey(const std::u16string& Path, bool Volatile, bool CreateParents, CM_KEY* Key,
                                    ULONG* Disposition)
{
  std::vector<std::u16string> Parts;
  NTSTATUS Status = SplitPath(Path, &Parts);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  std::lock_guard<std::mutex> Guard(Lock_);
  // Walks down from the root, opening the parts that exist and creating the rest. Both error
  // returns below can only occur before the first node is created, so a failed call leaves no
  // half-made path behind.
  CM_KEY Node = Root_;
  bool Created = false;
  for (size_t i = 0; i < Parts.size(); i++) {
    CM_KEY Child = ChildOf(Node.get(), Parts[i]);
    if (!Child) {
      if (i + 1 < Parts.size() && !CreateParents) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      }
      // A saved key under an unsaved one would have no parent after a reload. Parents made on the
      // way take the same Volatile flag as the key itself.
      if (Node->Volatile && !Volatile) {
        return STATUS_CHILD_MUST_BE_VOLATILE;
      }
      Child = NewNode(Parts[i], Node.get(), Volatile);
      Node->SubKeys.emplace(Upcase(Parts[i]), Child);
      Node->LastWriteTime = KiQuerySystemTime();
      Created = true;
    }
    Node = Child;
  }
  *Key = Node;
  if (Disposition != NULL) {
    *Disposition = Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  if (Created) {
    PersistLocked();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::DeleteKey(const CM_KEY& Key)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  // Subkeys have to be deleted first; there is no recursive delete.
  if (Key->Permanent || !Key->SubKeys.empty()) {
    return STATUS_CANNOT_DELETE;
  }
  // Read before the link is cleared, as the parent is still needed for its time stamp and map. The
  // root has no parent but is permanent, so it does not get this far.
  CM_KEY_NODE* Parent = Key->Parent;
  Key->Deleted = true;
  Key->Parent = nullptr;
  Parent->LastWriteTime = KiQuerySystemTime();
  Parent->SubKeys.erase(Upcase(Key->Name));
  PersistLocked();
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::QueryValue(const CM_KEY& Key, const std::u16string& Name, CM_VALUE* Value)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  auto Found = FindValue(Key.get(), Name);
  if (Found == Key->Values.end()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *Value = *Found;
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::SetValue(const CM_KEY& Key, const std::u16string& Name, ULONG Type, const void* Data,
                                   ULONG DataSize)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  const UCHAR* Bytes = static_cast<const UCHAR*>(Data);
  auto Found = FindValue(Key.get(), Name);
  if (Found == Key->Values.end()) {
    Key->Values.push_back(CM_VALUE{Name, Type, {}});
    // Taken afresh, because push_back may have moved the vector's storage.
    Found = Key->Values.end() - 1;
  }
  // The value keeps the case of its first name, as on Windows.
  Found->Type = Type;
  // Replaces the old bytes entirely, so shorter data leaves no tail behind.
  Found->Data.assign(Bytes, Bytes + DataSize);
  Key->LastWriteTime = KiQuerySystemTime();
  // Volatile keys are not in the file, so writing it again would change nothing.
  if (!Key->Volatile) {
    PersistLocked();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::DeleteValue(const CM_KEY& Key, const std::u16string& Name)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  auto Found = FindValue(Key.get(), Name);
  if (Found == Key->Values.end()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Later values move down by one index, which matters to a caller that deletes while calling
  // EnumerateValue.
  Key->Values.erase(Found);
  Key->LastWriteTime = KiQuerySystemTime();
  if (!Key->Volatile) {
    PersistLocked();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::EnumerateKey(const CM_KEY& Key, ULONG Index, CM_KEY_INFO* SubKey)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  // Also keeps std::advance from running past the end. Indexes follow the upper-cased names, so
  // creating or deleting a subkey can shift the ones after it.
  if (Index >= Key->SubKeys.size()) {
    return STATUS_NO_MORE_ENTRIES;
  }
  auto It = Key->SubKeys.begin();
  std::advance(It, Index);
  FillInfo(It->second.get(), SubKey);
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::EnumerateValue(const CM_KEY& Key, ULONG Index, CM_VALUE* Value)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  if (Index >= Key->Values.size()) {
    return STATUS_NO_MORE_ENTRIES;
  }
  *Value = Key->Values[Index];
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::QueryKey(const CM_KEY& Key, CM_KEY_INFO* Info)
{
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Key->Deleted) {
    return STATUS_KEY_DELETED;
  }
  FillInfo(Key.get(), Info);
  return STATUS_SUCCESS;
}

NTSTATUS CmRegistryStore::PathOf(const CM_KEY& Key, std::u16string* Path)
{
  CM_KEY_INFO Info;
  // QueryKey takes the lock itself, so it must not be held here. Path is left unchanged if the key
  // has been deleted.
  NTSTATUS Status = QueryKey(Key, &Info);
  if (NT_SUCCESS(Status)) {
    *Path = Info.Path;
  }
  return Status;
}
