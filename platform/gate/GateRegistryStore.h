// advapi32's registry calls on the PC's registry store, for the gate server of a process that hosts the kernel.
#pragma once

#include "GateServer.h"

class CGateRegistryStore : public IGateRegistry {
public:
  NTSTATUS OpenKey(PVOID parent, const std::u16string& path, bool create, PVOID* key, bool* created) override;
  VOID CloseKey(PVOID key) override;
  NTSTATUS QueryValue(PVOID key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data) override;
  NTSTATUS SetValue(PVOID key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) override;
  NTSTATUS DeleteValue(PVOID key, const std::u16string& name) override;
  NTSTATUS DeleteKey(PVOID key, const std::u16string& path) override;
  NTSTATUS EnumerateKey(PVOID key, ULONG index, std::u16string* name) override;
  NTSTATUS EnumerateValue(PVOID key, ULONG index, std::u16string* name, ULONG* type, std::vector<UCHAR>* data) override;
};
