// An in-memory registry behind the gate for the tests: keys by full path, names without regard to case.
#pragma once

#include <map>
#include <mutex>

#include <gate/GateServer.h>

class CFakeRegistry : public IGateRegistry {
public:
  NTSTATUS OpenKey(PVOID parent, const std::u16string& path, bool create, PVOID* key, bool* created) override;
  VOID CloseKey(PVOID key) override;
  NTSTATUS QueryValue(PVOID key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data) override;
  NTSTATUS SetValue(PVOID key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) override;
  NTSTATUS DeleteValue(PVOID key, const std::u16string& name) override;
  NTSTATUS DeleteKey(PVOID key, const std::u16string& path) override;
  NTSTATUS EnumerateKey(PVOID key, ULONG index, std::u16string* name) override;
  NTSTATUS EnumerateValue(PVOID key, ULONG index, std::u16string* name, ULONG* type, std::vector<UCHAR>* data) override;

  // What a driver would read.
  bool Value(const std::u16string& keyPath, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data);
  bool KeyExists(const std::u16string& keyPath);
  // Counts handles not yet closed, not keys: one key opened twice counts as 2.
  ULONG OpenKeys();

private:
  // Name holds the spelling of the last SetValue; the map in KEY finds the value by its folded
  // name.
  struct VALUE {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
  };
  struct KEY {
    std::u16string Name;
    std::map<std::u16string, VALUE> Values;
  };
  static std::u16string Folded(const std::u16string& text);
  std::u16string PathOf(PVOID parent, const std::u16string& path);

  // Guards the three maps below.
  std::mutex m_Lock;
  // Keyed by folded full path. The two roots are there from the start, so they open without
  // create.
  std::map<std::u16string, KEY> m_Keys{{u"\\registry\\machine", {u"Machine", {}}},
                                       {u"\\registry\\user", {u"User", {}}}};
  // Handle to folded path, which is the key into m_Keys.
  std::map<PVOID, std::u16string> m_Open;
  // The same path as callers spelled it, equal in length to the one in m_Open, so OpenKey can cut
  // the names of new keys from it.
  std::map<PVOID, std::u16string> m_Spelled;
};
