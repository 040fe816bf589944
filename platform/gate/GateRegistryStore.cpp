/*
 * Carries the gate's registry calls to the kernel's CmRegistryStore singleton. OpenKey hands out a
 * heap-allocated CM_KEY as an opaque pointer, the other methods cast it back, and CloseKey frees
 * it. The class has no state of its own, and failures come back as the store's own status.
 */
#include "GateRegistryStore.h"

#include <kernel/reg_store.h>

namespace {

// The cast is unchecked: the pointer must come from OpenKey and not have been closed yet. Only
// FullPath accepts a null key, and it tests for that before calling here.
CM_KEY& KeyOf(PVOID key)
{
  return *static_cast<CM_KEY*>(key);
}

// The full path of a path relative to an open key (none: absolute).
NTSTATUS FullPath(PVOID parent, const std::u16string& path, std::u16string* full)
{
  if (parent == nullptr) {
    *full = path;
    return STATUS_SUCCESS;
  }
  std::u16string base;
  const NTSTATUS status = CmRegistryStore::Instance().PathOf(KeyOf(parent), &base);
  // A parent at \Registry\Machine\Software with path "Kv" gives \Registry\Machine\Software\Kv. An
  // empty path names the parent itself, without a trailing backslash.
  if (NT_SUCCESS(status)) {
    *full = path.empty() ? base : base + u"\\" + path;
  }
  return status;
}

} // namespace

NTSTATUS CGateRegistryStore::OpenKey(PVOID parent, const std::u16string& path, bool create, PVOID* key, bool* created)
{
  std::u16string full;
  NTSTATUS status = FullPath(parent, path, &full);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  CM_KEY opened;
  // Opening without create never touches this value, so it has to start as "existing" for created
  // to come out false.
  ULONG disposition = REG_OPENED_EXISTING_KEY;
  status = create ? CmRegistryStore::Instance().CreateKey(full, false, true, &opened, &disposition)
                  : CmRegistryStore::Instance().OpenKey(full, &opened);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  *created = disposition == REG_CREATED_NEW_KEY;
  *key = new CM_KEY(std::move(opened));
  return STATUS_SUCCESS;
}

VOID CGateRegistryStore::CloseKey(PVOID key)
{
  // The caller owns each key OpenKey returned and must close it exactly once.
  delete static_cast<CM_KEY*>(key);
}

NTSTATUS CGateRegistryStore::QueryValue(PVOID key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data)
{
  CM_VALUE value;
  const NTSTATUS status = CmRegistryStore::Instance().QueryValue(KeyOf(key), name, &value);
  if (NT_SUCCESS(status)) {
    *type = value.Type;
    *data = std::move(value.Data);
  }
  return status;
}

NTSTATUS CGateRegistryStore::SetValue(PVOID key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data)
{
  return CmRegistryStore::Instance().SetValue(KeyOf(key), name, type, data.data(), static_cast<ULONG>(data.size()));
}

NTSTATUS CGateRegistryStore::DeleteValue(PVOID key, const std::u16string& name)
{
  return CmRegistryStore::Instance().DeleteValue(KeyOf(key), name);
}

NTSTATUS CGateRegistryStore::DeleteKey(PVOID key, const std::u16string& path)
{
  std::u16string full;
  // A null key makes the path absolute, and an empty path deletes the key itself. The caller's key
  // object stays allocated either way and still needs CloseKey.
  NTSTATUS status = FullPath(key, path, &full);
  CM_KEY doomed;
  if (NT_SUCCESS(status)) {
    status = CmRegistryStore::Instance().OpenKey(full, &doomed);
  }
  return NT_SUCCESS(status) ? CmRegistryStore::Instance().DeleteKey(doomed) : status;
}

NTSTATUS CGateRegistryStore::EnumerateKey(PVOID key, ULONG index, std::u16string* name)
{
  CM_KEY_INFO info;
  const NTSTATUS status = CmRegistryStore::Instance().EnumerateKey(KeyOf(key), index, &info);
  if (NT_SUCCESS(status)) {
    *name = std::move(info.Name);
  }
  return status;
}

NTSTATUS CGateRegistryStore::EnumerateValue(PVOID key, ULONG index, std::u16string* name, ULONG* type,
                                            std::vector<UCHAR>* data)
{
  CM_VALUE value;
  const NTSTATUS status = CmRegistryStore::Instance().EnumerateValue(KeyOf(key), index, &value);
  // The outputs are written only on success, so a failed call leaves the caller's variables as
  // they were.
  if (NT_SUCCESS(status)) {
    *name = std::move(value.Name);
    *type = value.Type;
    *data = std::move(value.Data);
  }
  return status;
}
