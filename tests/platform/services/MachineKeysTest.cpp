// What a process without elevation may do to the PC's registry: read the machine's keys, change none of them
// (ERROR_ACCESS_DENIED at the open or the write), and still change its user's keys.
#include <stdlib.h>

#include <functional>
#include <string>

#include <windows.h>

#include "PcFixture.h"

namespace {

// kLeaf is a childless subkey of kKept. RegDeleteKeyA refuses a key that has subkeys, so the
// deletion cases aim at the leaf: on kKept they would fail even with elevation and prove nothing.
const char kKept[] = "SOFTWARE\\KvElevation\\Kept";
const char kLeaf[] = "SOFTWARE\\KvElevation\\Kept\\Leaf";

// The keys are made in SetUp while KV_NOT_ELEVATED is unset; the test sets the variable
// afterwards, so the refusals meet keys that exist.
class MachineKeysTest : public PcFixture {
protected:
  void SetUp() override
  {
    // The PC must be up and KV_MACHINE set before the first registry call below.
    PcFixture::SetUp();
    HKEY key = nullptr;
    // Creating the leaf also creates the missing keys above it, so the second create merely opens
    // kKept to give it a value.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLeaf, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKept, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts bytes with the terminator: "old" is 3 + 1 = 4.
    ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_SZ, reinterpret_cast<const BYTE*>("old"), 4), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // A failed open counts as absent whatever its error. That holds without elevation too, because
  // KEY_READ stays allowed.
  static bool Exists(const std::string& path)
  {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Two markers keep a missing key apart from a missing value, so a failed comparison shows which
  // of them is gone.
  static std::string Value(const char* name)
  {
    char text[32] = "";
    DWORD size = sizeof(text);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKept, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return "<no key>";
    }
    const LSTATUS error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? std::string(text) : "<none>";
  }
};

// Only the error matters to the cases. The handle is closed at once, so none stays open on a key
// that is deleted later.
LSTATUS Open(const char* path, REGSAM access)
{
  HKEY key = nullptr;
  const LSTATUS error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key);
  if (error == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  return error;
}

// The disposition is checked on success only; a refused create just returns its error. The default
// suits the existing key, and only the user's new key passes REG_CREATED_NEW_KEY.
LSTATUS Create(HKEY root, const char* path, REGSAM access, DWORD expectedDisposition = REG_OPENED_EXISTING_KEY)
{
  HKEY key = nullptr;
  DWORD disposition = 0;
  const LSTATUS error = RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key, &disposition);
  if (error == ERROR_SUCCESS) {
    EXPECT_EQ(disposition, expectedDisposition);
    RegCloseKey(key);
  }
  return error;
}

// A call on the key opened for reading, which every process may open.
LSTATUS OnReadKey(const std::function<LSTATUS(HKEY)>& call)
{
  HKEY key = nullptr;
  // This open has to succeed, so that a refusal comes from the call made through the handle and
  // not from the open.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKept, 0, KEY_READ, &key), ERROR_SUCCESS);
  const LSTATUS error = call(key);
  RegCloseKey(key);
  return error;
}

// The same write is refused through a read handle and through the root, then succeeds at the end
// with elevation. Its success there shows that the arguments were not the cause of the refusals.
LSTATUS SetNew(HKEY key)
{
  return RegSetValueExA(key, "New", 0, REG_SZ, reinterpret_cast<const BYTE*>("new"), 4);
}

TEST_F(MachineKeysTest, ProcessWithoutElevationReadsTheMachinesKeysButChangesNone)
{
  setenv("KV_NOT_ELEVATED", "1", 1);
  const struct {
    const char* Name;
    std::function<LSTATUS()> Call;
    LSTATUS Expected;
  } cases[] = {
      {"open for reading", [] { return Open(kKept, KEY_READ); }, ERROR_SUCCESS},
      {"open to set a value", [] { return Open(kKept, KEY_SET_VALUE); }, ERROR_ACCESS_DENIED},
      {"open for writing", [] { return Open(kKept, KEY_WRITE); }, ERROR_ACCESS_DENIED},
      {"open for all access", [] { return Open(kKept, KEY_ALL_ACCESS); }, ERROR_ACCESS_DENIED},
      {"open for deletion", [] { return Open(kKept, DELETE); }, ERROR_ACCESS_DENIED},
      {"open the machine's root for writing", [] { return Open("", KEY_WRITE); }, ERROR_ACCESS_DENIED},
      {"create an existing key for reading", [] { return Create(HKEY_LOCAL_MACHINE, kKept, KEY_READ); }, ERROR_SUCCESS},
      {"create a new key for reading",
       [] { return Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\KvElevation\\New", KEY_READ); }, ERROR_ACCESS_DENIED},
      {"create a new key for writing",
       [] { return Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\KvElevation\\New", KEY_WRITE); }, ERROR_ACCESS_DENIED},
      {"create below a key opened for reading",
       [] { return OnReadKey([](HKEY key) { return Create(key, "New", KEY_READ); }); }, ERROR_ACCESS_DENIED},
      {"set a value through a key opened for reading", [] { return OnReadKey(SetNew); }, ERROR_ACCESS_DENIED},
      {"set a value through the root", [] { return SetNew(HKEY_LOCAL_MACHINE); }, ERROR_ACCESS_DENIED},
      {"delete a value through a key opened for reading",
       [] { return OnReadKey([](HKEY key) { return RegDeleteValueA(key, "Value"); }); }, ERROR_ACCESS_DENIED},
      {"delete a key", [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, kLeaf); }, ERROR_ACCESS_DENIED},
      {"delete a key below a key opened for reading",
       [] { return OnReadKey([](HKEY key) { return RegDeleteKeyA(key, "Leaf"); }); }, ERROR_ACCESS_DENIED},
      {"create a key of the user",
       [] { return Create(HKEY_CURRENT_USER, "Software\\KvElevation", KEY_ALL_ACCESS, REG_CREATED_NEW_KEY); },
       ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it.
    EXPECT_EQ(c.Call(), c.Expected);
  }
  // Still without elevation: the user's key made by the last case can be deleted as well.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\KvElevation"), ERROR_SUCCESS);
  // Nothing of the machine's keys changed; elevated, the same writes go through.
  EXPECT_FALSE(Exists("SOFTWARE\\KvElevation\\New"));
  EXPECT_TRUE(Exists(kLeaf));
  EXPECT_EQ(Value("Value"), "old");
  EXPECT_EQ(Value("New"), "<none>");
  unsetenv("KV_NOT_ELEVATED");
  HKEY key = nullptr;
  // Rights are settled at the open, so the key is opened anew once the variable is gone, with the
  // very right refused above.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKept, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  EXPECT_EQ(SetNew(key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Value("New"), "new");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kLeaf), ERROR_SUCCESS);
}

} // namespace
