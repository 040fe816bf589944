// The Zw registry calls over the store, with Windows' record layouts and short-buffer answers.
#include <algorithm>

#include "ex_handle.h"
#include "ke_thread.h"
#include "reg_store.h"
#include "vf_stop.h"

namespace {

// Identifies key handles by its address: ReferenceKey compares the type pointer a handle came back
// with against this object, and the "Key" text plays no part in that comparison. Every key handle
// must therefore be created with this one object, as NewKeyHandle does.
const EX_HANDLE_TYPE KeyHandleType = {"Key"};

// Kernel-mode callers are not access-checked on their handles, as on Windows, so the key is all a handle holds.
struct CM_KEY_HANDLE {
  // A counted reference, so the node outlives its deletion from the tree while a handle still
  // refers to it, and the store can go on answering for it.
  CM_KEY Key;
};

// Reports a call made above PASSIVE_LEVEL through VfStop, naming the broken rule and the caller.
// Where VfStop returns, false tells the calling routine to give up before it touches a handle or
// the store.
bool CheckPassive(const char* Rule, const void* Caller)
{
  KIRQL Irql = KiCurrentThread()->Irql;
  if (Irql != PASSIVE_LEVEL) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, Caller, Rule, Irql);
    return false;
  }
  return true;
}

// Turns a handle into the key it stands for. The caller gets its own counted reference, so closing
// the handle on another thread during the operation does not take the node away.
NTSTATUS ReferenceKey(HANDLE Handle, CM_KEY* Key)
{
  const EX_HANDLE_TYPE* Found = NULL;
  // Held keeps the handle's object alive until its Key has been copied out below.
  std::shared_ptr<void> Held = ExpReferenceHandle(Handle, NULL, &Found);
  if (!Held) {
    return STATUS_INVALID_HANDLE;
  }
  // Has to come before the cast: Held is an untyped pointer, and reading another object type as a
  // CM_KEY_HANDLE would take foreign bytes for a shared pointer.
  if (Found != &KeyHandleType) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *Key = static_cast<CM_KEY_HANDLE*>(Held.get())->Key;
  return STATUS_SUCCESS;
}

// Length counts bytes and the buffer need not be terminated, so the size comes from Length alone:
// 10 bytes give 5 characters. A missing name or buffer becomes the empty name, which the store
// takes as the default value.
std::u16string NameOf(PCUNICODE_STRING Name)
{
  if (Name == NULL || Name->Buffer == NULL) {
    return std::u16string();
  }
  return std::u16string(Name->Buffer, Name->Length / sizeof(WCHAR));
}

// The full path an open or create names, through the root directory key when there is one.
NTSTATUS PathOf(POBJECT_ATTRIBUTES ObjectAttributes, std::u16string* Path)
{
  // Length must match the structure exactly; this catches attributes that were never initialized
  // before their other fields are used.
  if (ObjectAttributes == NULL || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
      ObjectAttributes->ObjectName == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string Name = NameOf(ObjectAttributes->ObjectName);
  if (ObjectAttributes->RootDirectory == NULL) {
    *Path = Name;
    return STATUS_SUCCESS;
  }
  // A name under a root directory has to be relative. A leading backslash would mean a full path,
  // which contradicts the root.
  if (!Name.empty() && Name[0] == u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  CM_KEY Root;
  NTSTATUS Status = ReferenceKey(ObjectAttributes->RootDirectory, &Root);
  if (NT_SUCCESS(Status)) {
    Status = CmRegistryStore::Instance().PathOf(Root, Path);
  }
  // An empty name leaves the root's own path, so such an open yields a second handle to the same
  // key. Otherwise root "\Registry\Machine\System" and name "Parameters\Debug" give
  // "\Registry\Machine\System\Parameters\Debug".
  if (NT_SUCCESS(Status) && !Name.empty()) {
    *Path += u"\\" + Name;
  }
  return Status;
}

// Each call makes a new handle object, so two opens of one key have separate handles sharing one
// node. Caller is recorded as the handle's creator and must be the routine outside the kernel
// call, not a helper in here.
HANDLE NewKeyHandle(const CM_KEY& Key, const void* Caller)
{
  return ExpCreateHandle(&KeyHandleType, std::make_shared<CM_KEY_HANDLE>(CM_KEY_HANDLE{Key}), Caller);
}

// A record under construction: fixed part first, then the variable parts.
class RECORD {
public:
  // Fields are appended back to back with no padding of their own, so the calls must follow the
  // order and sizes of the Windows structure being built, reserved fields included.
  void Ulong(ULONG Value) { Bytes(&Value, sizeof(Value)); }
  void Longlong(LONGLONG Value) { Bytes(&Value, sizeof(Value)); }
  // Writes no terminator; the reader relies on the length field stored in the fixed part.
  void Text(const std::u16string& Value) { Bytes(Value.data(), (ULONG)(Value.size() * sizeof(WCHAR))); }
  void Bytes(const void* Data, ULONG Size)
  {
    const UCHAR* From = static_cast<const UCHAR*>(Data);
    Data_.insert(Data_.end(), From, From + Size);
  }
  // Pads with zeros relative to the start of the record, not to the address of the caller's
  // buffer.
  void AlignTo(ULONG Alignment)
  {
    while (Data_.size() % Alignment != 0) {
      Data_.push_back(0);
    }
  }
  // Overwrites four bytes that must already have been appended; it does not grow the record.
  void PutUlongAt(size_t Offset, ULONG Value) { memcpy(&Data_[Offset], &Value, sizeof(Value)); }
  ULONG Size() const { return (ULONG)Data_.size(); }

  // Windows' answer: too small for the fixed part is BUFFER_TOO_SMALL; room for the fixed part only is
  // BUFFER_OVERFLOW with that part filled in; the result length always tells the whole size.
  NTSTATUS CopyTo(PVOID Buffer, ULONG Length, PULONG ResultLength, ULONG FixedSize) const
  {
    if (ResultLength == NULL) {
      return STATUS_ACCESS_VIOLATION;
    }
    *ResultLength = Size();
    // Tested before Buffer, so the usual size probe with a NULL buffer and Length 0 gets
    // STATUS_BUFFER_TOO_SMALL and the needed size rather than an access violation.
    if (Length < FixedSize) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (Buffer == NULL) {
      return STATUS_ACCESS_VIOLATION;
    }
    if (Length < Size()) {
      memcpy(Buffer, Data_.data(), FixedSize);
      return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(Buffer, Data_.data(), Size());
    return STATUS_SUCCESS;
  }

private:
  std::vector<UCHAR> Data_;
};

// Builds the whole record first and lets CopyTo decide how much the caller gets. For a 4-byte
// REG_DWORD in the partial class the fixed part is 12 bytes and the record 16: Length 8 is too
// small, 12 to 15 overflows, 16 succeeds.
NTSTATUS AnswerValue(const CM_VALUE& Value, KEY_VALUE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length,
                     PULONG ResultLength)
{
  RECORD Record;
  ULONG NameLength = (ULONG)(Value.Name.size() * sizeof(WCHAR));
  ULONG DataLength = (ULONG)Value.Data.size();
  switch (Class) {
  case KeyValueBasicInformation:
    Record.Ulong(0);
    Record.Ulong(Value.Type);
    Record.Ulong(NameLength);
    Record.Text(Value.Name);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name));
  case KeyValueFullInformation:
  case KeyValueFullInformationAlign64: {
    Record.Ulong(0);
    Record.Ulong(Value.Type);
    Record.Ulong(0); // DataOffset, known below
    Record.Ulong(DataLength);
    Record.Ulong(NameLength);
    Record.Text(Value.Name);
    Record.AlignTo(Class == KeyValueFullInformation ? sizeof(ULONG) : sizeof(ULONGLONG));
    // Must run after the padding and before the data is appended, while the record's size is still
    // the position of the data. A value named "Port" ends at 20 + 8 = 28, so DataOffset is 28 with
    // 4-byte alignment and 32 with 8-byte alignment.
    Record.PutUlongAt(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), Record.Size());
    Record.Bytes(Value.Data.data(), DataLength);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
  }
  case KeyValuePartialInformation:
    Record.Ulong(0);
    Record.Ulong(Value.Type);
    Record.Ulong(DataLength);
    Record.Bytes(Value.Data.data(), DataLength);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
  // This layout has no title index, which puts the data at offset 8 and so on an 8-byte boundary
  // without padding.
  case KeyValuePartialInformationAlign64:
    Record.Ulong(Value.Type);
    Record.Ulong(DataLength);
    Record.Bytes(Value.Data.data(), DataLength);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data));
  default:
    return STATUS_INVALID_PARAMETER;
  }
}

// Serves both the query of a key and the enumeration of its subkeys; in the second case Info
// describes the subkey. Title index and class fields are constants, since the store keeps neither.
NTSTATUS AnswerKey(const CM_KEY_INFO& Info, KEY_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length,
                   PULONG ResultLength)
{
  RECORD Record;
  ULONG NameLength = (ULONG)(Info.Name.size() * sizeof(WCHAR));
  switch (Class) {
  case KeyBasicInformation:
    Record.Longlong(Info.LastWriteTime);
    Record.Ulong(0);
    Record.Ulong(NameLength);
    Record.Text(Info.Name);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
  case KeyNodeInformation:
    Record.Longlong(Info.LastWriteTime);
    Record.Ulong(0);
    Record.Ulong(0xFFFFFFFF); // no class
    Record.Ulong(0);
    Record.Ulong(NameLength);
    Record.Text(Info.Name);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_NODE_INFORMATION, Name));
  case KeyFullInformation:
    Record.Longlong(Info.LastWriteTime);
    Record.Ulong(0);
    // The class text would start right where the fixed part ends, at offset 44. The record is
    // exactly that long, so this class either fits completely or is STATUS_BUFFER_TOO_SMALL, never
    // an overflow.
    Record.Ulong(FIELD_OFFSET(KEY_FULL_INFORMATION, Class));
    Record.Ulong(0);
    Record.Ulong(Info.SubKeys);
    Record.Ulong(Info.MaxNameLen);
    Record.Ulong(0);
    Record.Ulong(Info.Values);
    Record.Ulong(Info.MaxValueNameLen);
    Record.Ulong(Info.MaxValueDataLen);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_FULL_INFORMATION, Class));
  // Gives the full path, where the basic and node classes give the last component only.
  case KeyNameInformation:
    Record.Ulong((ULONG)(Info.Path.size() * sizeof(WCHAR)));
    Record.Text(Info.Path);
    return Record.CopyTo(Buffer, Length, ResultLength, FIELD_OFFSET(KEY_NAME_INFORMATION, Name));
  default:
    return STATUS_INVALID_PARAMETER;
  }
}

// The common road of the calls on an open key: PASSIVE_LEVEL, a key handle, then Operation on the key.
template <typename OPERATION>
NTSTATUS OnKey(HANDLE KeyHandle, const char* Rule, const void* Caller, OPERATION Operation)
{
  // The IRQL comes first, so that a call at the wrong level never reaches the handle table or the
  // store's mutex.
  if (!CheckPassive(Rule, Caller)) {
    return STATUS_UNSUCCESSFUL;
  }
  CM_KEY Key;
  NTSTATUS Status = ReferenceKey(KeyHandle, &Key);
  return NT_SUCCESS(Status) ? Operation(Key) : Status;
}

} // namespace

// Makes no IRQL check of its own; ZwCreateKey does that before calling, and other callers have to
// be at PASSIVE_LEVEL themselves. KeyHandle is written only on success.
NTSTATUS CmCreateKeyFor(PHANDLE KeyHandle, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition,
                        const void* Caller)
{
  std::u16string Path;
  NTSTATUS Status = PathOf(ObjectAttributes, &Path);
  CM_KEY Key;
  if (NT_SUCCESS(Status)) {
    // The false asks for the last component only, so the parent key must exist. Of CreateOptions
    // only the volatile bit has an effect.
    Status = CmRegistryStore::Instance().CreateKey(Path, (CreateOptions & REG_OPTION_VOLATILE) != 0, false, &Key,
                                                   Disposition);
  }
  if (NT_SUCCESS(Status)) {
    *KeyHandle = NewKeyHandle(Key, Caller);
  }
  return Status;
}

extern "C" {

// KI_CALLER() is evaluated here and passed down, so the handle is put down to the caller of
// ZwOpenKey. It cannot go through OnKey, which needs a key that is already open.
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
  UNREFERENCED_PARAMETER(DesiredAccess);
  if (!CheckPassive("ZwOpenKey above PASSIVE_LEVEL", KI_CALLER())) {
    return STATUS_UNSUCCESSFUL;
  }
  std::u16string Path;
  NTSTATUS Status = PathOf(ObjectAttributes, &Path);
  CM_KEY Key;
  if (NT_SUCCESS(Status)) {
    Status = CmRegistryStore::Instance().OpenKey(Path, &Key);
  }
  if (NT_SUCCESS(Status)) {
    *KeyHandle = NewKeyHandle(Key, KI_CALLER());
  }
  return Status;
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
  UNREFERENCED_PARAMETER(DesiredAccess);
  UNREFERENCED_PARAMETER(TitleIndex);
  UNREFERENCED_PARAMETER(Class);
  if (!CheckPassive("ZwCreateKey above PASSIVE_LEVEL", KI_CALLER())) {
    return STATUS_UNSUCCESSFUL;
  }
  return CmCreateKeyFor(KeyHandle, ObjectAttributes, CreateOptions, Disposition, KI_CALLER());
}

NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength)
{
  return OnKey(KeyHandle, "ZwQueryKey above PASSIVE_LEVEL", KI_CALLER(), [&](const CM_KEY& Key) {
    CM_KEY_INFO Info;
    NTSTATUS Status = CmRegistryStore::Instance().QueryKey(Key, &Info);
    return NT_SUCCESS(Status) ? AnswerKey(Info, KeyInformationClass, KeyInformation, Length, ResultLength) : Status;
  });
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength)
{
  return OnKey(KeyHandle, "ZwQueryValueKey above PASSIVE_LEVEL", KI_CALLER(), [&](const CM_KEY& Key) {
    CM_VALUE Value;
    NTSTATUS Status = CmRegistryStore::Instance().QueryValue(Key, NameOf(ValueName), &Value);
    return NT_SUCCESS(Status) ? AnswerValue(Value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength)
                              : Status;
  });
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize)
{
  UNREFERENCED_PARAMETER(TitleIndex);
  return OnKey(KeyHandle, "ZwSetValueKey above PASSIVE_LEVEL", KI_CALLER(), [&](const CM_KEY& Key) {
    // NULL with size 0 is allowed and stores a value without data.
    if (Data == NULL && DataSize != 0) {
      return STATUS_INVALID_PARAMETER;
    }
    return CmRegistryStore::Instance().SetValue(Key, NameOf(ValueName), Type, Data, DataSize);
  });
}

// Index is a position in the name order at the time of the call. Deleting a subkey moves the later
// ones down by one, so a loop that deletes as it goes should stay at the same index.
NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
  return OnKey(KeyHandle, "ZwEnumerateKey above PASSIVE_LEVEL", KI_CALLER(), [&](const CM_KEY& Key) {
    CM_KEY_INFO Info;
    NTSTATUS Status = CmRegistryStore::Instance().EnumerateKey(Key, Index, &Info);
    return NT_SUCCESS(Status) ? AnswerKey(Info, KeyInformationClass, KeyInformation, Length, ResultLength) : Status;
  });
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
  return OnKey(KeyHandle, "ZwEnumerateValueKey above PASSIVE_LEVEL", KI_CALLER(), [&](const CM_KEY& Key) {
    CM_VALUE Value;
    NTSTATUS Status = CmRegistryStore::Instance().EnumerateValue(Key, Index, &Value);
    return NT_SUCCESS(Status) ? AnswerValue(Value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength)
                              : Status;
  });
}

// Removes the key but leaves the handle open: it still has to be closed, and until then calls
// through it get STATUS_KEY_DELETED from the store.
NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
  return OnKey(KeyHandle, "ZwDeleteKey above PASSIVE_LEVEL", KI_CALLER(),
               [](const CM_KEY& Key) { return CmRegistryStore::Instance().DeleteKey(Key); });
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
  return OnKey(KeyHandle, "ZwDeleteValueKey above PASSIVE_LEVEL", KI_CALLER(),
               [&](const CM_KEY& Key) { return CmRegistryStore::Instance().DeleteValue(Key, NameOf(ValueName)); });
}

// Still goes through OnKey, so a wrong IRQL or a bad handle is reported even though there is
// nothing to write.
NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
  // Every change is on disk already.
  return OnKey(KeyHandle, "ZwFlushKey above PASSIVE_LEVEL", KI_CALLER(), [](const CM_KEY&) { return STATUS_SUCCESS; });
}

} // extern "C"
