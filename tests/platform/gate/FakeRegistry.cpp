/*
 * Keeps the registry as one flat, ordered map from folded full path to key; parents and children
 * are told apart only by path prefixes. OpenKey gives out a small heap allocation as the handle
 * and records its path twice, folded for lookup and spelled for naming new keys. The calls that
 * take a handle go from it to the folded path and on to the key, until CloseKey drops the records.
 * Value and KeyExists take a full path and need no handle. The public methods lock m_Lock
 * themselves, so they must not call each other: the mutex is not recursive.
 */
#include "FakeRegistry.h"

namespace {

const NTSTATUS kStatusCannotDelete = static_cast<NTSTATUS>(0xC0000121UL);

} // namespace

// Lowers A to Z alone, so other letters stay distinct by case. The length never changes, which
// OpenKey relies on.
std::u16string CFakeRegistry::Folded(const std::u16string& text)
{
  std::u16string folded = text;
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return folded;
}

// Call with m_Lock held and with null or an open handle as parent, since the lookup in m_Open
// would add an entry for an unknown one. An empty path below a parent names the parent itself.
std::u16string CFakeRegistry::PathOf(PVOID parent, const std::u16string& path)
{
  if (parent == nullptr) {
    return Folded(path);
  }
  const std::u16string& base = m_Open[parent];
  return path.empty() ? base : base + u"\\" + Folded(path);
}

NTSTATUS CFakeRegistry::OpenKey(PVOID parent, const std::u16string& path, bool create, PVOID* key, bool* created)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  const std::u16string full = PathOf(parent, path);
  std::u16string spelled = path;
  if (parent != nullptr) {
    spelled = path.empty() ? m_Spelled[parent] : m_Spelled[parent] + u"\\" + path;
  }
  // The trailing backslash is part of the test, so "\registry" alone is refused as well as any
  // path outside it.
  if (full.rfind(u"\\registry\\", 0) != 0) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *created = false;
  if (m_Keys.count(full) == 0) {
    if (!create) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Create every missing key on the way, as ZwCreateKey callers do one by one.
    for (size_t slash = full.find(u'\\', 10);; slash = full.find(u'\\', slash + 1)) {
      // The search starts at 10, the length of "\registry\", so the first prefix is
      // "\registry\machine", then "\registry\machine\a", and so on. At the last part slash is npos
      // and substr gives the whole path, so the loop may stop only after that key has been added.
      const std::u16string prefix = full.substr(0, slash);
      if (m_Keys.count(prefix) == 0) {
        // The spelled and folded paths have equal length, so one cut fits both: for
        // "\registry\machine\soft" the name stored is "Soft" if the caller wrote it so. Keys
        // already present keep the name they were created with.
        const std::u16string spelledPrefix = spelled.substr(0, prefix.size());
        m_Keys[prefix].Name = spelledPrefix.substr(spelledPrefix.rfind(u'\\') + 1);
      }
      if (slash == std::u16string::npos) {
        break;
      }
    }
    *created = true;
  }
  // Only the address matters. Two opens of one key get two handles, each to be closed by itself.
  auto* handle = new char;
  m_Open[handle] = full;
  m_Spelled[handle] = spelled;
  *key = handle;
  return STATUS_SUCCESS;
}

// Takes a handle from OpenKey, once, because it is deleted here. Its entries must go too, as a
// later allocation may get the same address.
VOID CFakeRegistry::CloseKey(PVOID key)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Open.erase(key);
  m_Spelled.erase(key);
  delete static_cast<char*>(key);
}

NTSTATUS CFakeRegistry::QueryValue(PVOID key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  KEY& k = m_Keys[m_Open[key]];
  auto it = k.Values.find(Folded(name));
  if (it == k.Values.end()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *type = it->second.Type;
  *data = it->second.Data;
  return STATUS_SUCCESS;
}

// An existing value is replaced whole, including the spelling of its name that EnumerateValue
// reports.
NTSTATUS CFakeRegistry::SetValue(PVOID key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Keys[m_Open[key]].Values[Folded(name)] = VALUE{name, type, data};
  return STATUS_SUCCESS;
}

NTSTATUS CFakeRegistry::DeleteValue(PVOID key, const std::u16string& name)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Keys[m_Open[key]].Values.erase(Folded(name)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS CFakeRegistry::DeleteKey(PVOID key, const std::u16string& path)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  const std::u16string full = PathOf(key, path);
  if (m_Keys.count(full) == 0) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto next = m_Keys.upper_bound(full);
  if (next != m_Keys.end() && next->first.rfind(full + u"\\", 0) == 0) {
    return kStatusCannotDelete;
  }
  m_Keys.erase(full);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeRegistry::EnumerateKey(PVOID key, ULONG index, std::u16string* name)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  const std::u16string prefix = m_Open[key] + u"\\";
  ULONG found = 0;
  for (auto& [path, k] : m_Keys) {
    // Direct children only: below "\registry\machine\" the path "\registry\machine\system" counts,
    // while "\registry\machine\system\x" has a further backslash and does not. The index follows
    // the order of the folded paths, so adding or deleting a key between calls can shift it.
    if (path.rfind(prefix, 0) == 0 && path.find(u'\\', prefix.size()) == std::u16string::npos) {
      if (found++ == index) {
        *name = k.Name;
        return STATUS_SUCCESS;
      }
    }
  }
  return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS CFakeRegistry::EnumerateValue(PVOID key, ULONG index, std::u16string* name, ULONG* type,
                                       std::vector<UCHAR>* data)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  KEY& k = m_Keys[m_Open[key]];
  // Must come before std::advance, which may not step past the end.
  if (index >= k.Values.size()) {
    return STATUS_NO_MORE_ENTRIES;
  }
  auto it = k.Values.begin();
  std::advance(it, index);
  *name = it->second.Name;
  *type = it->second.Type;
  *data = it->second.Data;
  return STATUS_SUCCESS;
}

bool CFakeRegistry::Value(const std::u16string& keyPath, const std::u16string& name, ULONG* type,
                          std::vector<UCHAR>* data)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  // Uses find, not the index operator, so that looking for a key from a test never creates it.
  auto key = m_Keys.find(Folded(keyPath));
  if (key == m_Keys.end()) {
    return false;
  }
  auto value = key->second.Values.find(Folded(name));
  if (value == key->second.Values.end()) {
    return false;
  }
  *type = value->second.Type;
  *data = value->second.Data;
  return true;
}

bool CFakeRegistry::KeyExists(const std::u16string& keyPath)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Keys.count(Folded(keyPath)) != 0;
}

ULONG CFakeRegistry::OpenKeys()
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return static_cast<ULONG>(m_Open.size());
}
