// The registry store: one tree of keys and typed values shared by the kernel's Zw calls and, through the gate, by
// the user-mode registry calls. Names compare without case; each key keeps the case it was created with. Paths are
// full kernel paths ("\Registry\Machine\System\..."). The store persists to a readable text hive in the machine
// folder after every change, so that it survives a restart of the PC.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nt/reg.h>

struct CM_KEY_NODE;
// A key as a caller holds it: stays valid after the key is deleted, and then answers STATUS_KEY_DELETED.
using CM_KEY = std::shared_ptr<CM_KEY_NODE>;

struct CM_VALUE {
  std::u16string Name;
  ULONG Type = REG_NONE;
  std::vector<UCHAR> Data;
};

struct CM_KEY_INFO {
  std::u16string Name; // the last path component, as created
  std::u16string Path; // the full path
  LONGLONG LastWriteTime = 0;
  ULONG SubKeys = 0;
  ULONG Values = 0;
  ULONG MaxNameLen = 0;      // bytes, longest subkey name
  ULONG MaxValueNameLen = 0; // bytes
  ULONG MaxValueDataLen = 0;
};

class CmRegistryStore {
public:
  static CmRegistryStore& Instance();

  // Reads the hive file (an absent file is an empty registry) and writes it after every change from now on.
  NTSTATUS AttachHive(const std::string& HiveFile);
  // Stops persisting; the tree stays as it is.
  void DetachHive();
  // Back to the empty tree with the standard roots, still attached to the same file if any.
  void Reset();

  NTSTATUS OpenKey(const std::u16string& Path, CM_KEY* Key);
  // Creates the last component only, as ZwCreateKey does, or every missing component when CreateParents is set,
  // as RegCreateKeyEx does.
  NTSTATUS CreateKey(const std::u16string& Path, bool Volatile, bool CreateParents, CM_KEY* Key, ULONG* Disposition);
  NTSTATUS DeleteKey(const CM_KEY& Key);

  // An empty name is the key's default value.
  NTSTATUS QueryValue(const CM_KEY& Key, const std::u16string& Name, CM_VALUE* Value);
  NTSTATUS SetValue(const CM_KEY& Key, const std::u16string& Name, ULONG Type, const void* Data, ULONG DataSize);
  NTSTATUS DeleteValue(const CM_KEY& Key, const std::u16string& Name);

  // Subkeys in name order, values in the order they were created; STATUS_NO_MORE_ENTRIES past the end.
  NTSTATUS EnumerateKey(const CM_KEY& Key, ULONG Index, CM_KEY_INFO* SubKey);
  NTSTATUS EnumerateValue(const CM_KEY& Key, ULONG Index, CM_VALUE* Value);
  NTSTATUS QueryKey(const CM_KEY& Key, CM_KEY_INFO* Info);

  // The key's full path, to which a name relative to it ("Parameters\Debug") is appended for opens through a root
  // directory handle.
  NTSTATUS PathOf(const CM_KEY& Key, std::u16string* Path);

  // The hive text of the current tree, as it is written to the file.
  std::string HiveText();

private:
  CmRegistryStore();
  void ResetLocked();
  void PersistLocked();
  NTSTATUS LoadLocked(const std::string& Text);

  std::mutex Lock_;
  CM_KEY Root_;
  std::string HiveFile_;
};

// ZwCreateKey on behalf of a kernel routine's caller, who then owns the handle (IoOpenDeviceRegistryKey).
NTSTATUS CmCreateKeyFor(PHANDLE KeyHandle, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition,
                        const void* Caller);
