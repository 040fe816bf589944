// setupapi's device information sets and class installer calls, and cfgmgr32's device IDs. The device tree is read
// from the PC's Enum keys; which devices are there now, registering a root device and removing one go to the PnP
// manager through the gate.
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AsciiCase.h"
#include "DriverInstall.h"
#include "GateClient.h"
#include "InfFile.h"
#include "Win32Internal.h"

namespace {

// Answers setup calls from device sets held in this process. A set is filled by walking the Enum
// key or by creating an element that is not registered yet; callers name an element through
// SP_DEVINFO_DATA, whose Reserved is its index plus one. A new device gets its hardware IDs in
// memory first, and registering sends them through the gate. Sets, elements and devnode numbers
// share one mutex that is not recursive: the helpers rely on their caller holding it, and the
// class installer is called with it released.
const char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";
const char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
// Numbers 0 to 9999, which is what the four digits of a generated instance ID hold.
constexpr DWORD kMaxGeneratedInstances = 10000;

// One device of a set. A created device starts with Registered false, turns true through
// RegisterDevice, and after removal has Registered false and Removed true. One found in the Enum
// key starts as registered.
struct DEVICE_ELEMENT {
  std::string InstanceId; // "ROOT\KVCAPI\0000"
  GUID ClassGuid;
  // One-based position in DevInsts, the same for this device in each set.
  DEVINST DevInst;
  bool Registered;                // its Enum key is there
  bool Removed;                   // stays in the set, so that the indices of a walk hold
  std::string PendingHardwareIds; // REG_MULTI_SZ bytes set before the device is registered
  std::vector<BYTE> RemoveParams; // SP_REMOVEDEVICE_PARAMS given for DIF_REMOVE
  // Gains DI_NEEDREBOOT when a removal asks for a restart; SetupDiGetDeviceInstallParamsA hands it
  // out.
  DWORD InstallFlags;
};

struct DEVICE_INFO_SET {
  // False for a set open to all classes; ClassGuid is then all zero, and creating a device skips
  // the class comparison.
  bool HasClass;
  GUID ClassGuid;
  std::vector<DEVICE_ELEMENT> Elements;
};

// Sets and devnode handles are process-wide, as on Windows.
std::mutex& Lock()
{
  static std::mutex lock;
  return lock;
}
// Membership here is what makes a handle valid: SetOf looks the pointer up before anything reads
// through it.
std::set<DEVICE_INFO_SET*>& Sets()
{
  static std::set<DEVICE_INFO_SET*> sets;
  return sets;
}
// Entries are added and not taken out, so a DEVINST keeps its meaning after its set is destroyed.
std::vector<std::string>& DevInsts()
{
  static std::vector<std::string> ids;
  return ids;
}

// Finds the ID without regard to case or appends it. The first ID gets 1, the second 2, which
// leaves 0 free as the invalid handle. The caller holds the lock.
DEVINST DevInstOf(const std::string& instanceId)
{
  std::vector<std::string>& ids = DevInsts();
  for (size_t i = 0; i < ids.size(); i++) {
    if (AsciiCase::Upper(ids[i]) == AsciiCase::Upper(instanceId)) {
      return static_cast<DEVINST>(i + 1);
    }
  }
  ids.push_back(instanceId);
  return static_cast<DEVINST>(ids.size());
}

std::string GuidText(const GUID& guid)
{
  char text[40];
  // The text has 38 characters and a zero, which fits the 40 bytes. With its braces it is the name
  // of a class key.
  snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
           guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
           guid.Data4[7]);
  return text;
}

bool ParseGuid(const std::string& text, GUID* guid)
{
  unsigned int data1, data2, data3, bytes[8];
  char end = 0;
  // Needs all 12 fields: three numbers, eight bytes and the closing brace. A GUID without braces
  // fails on its length, and the output is untouched on failure, which ClassOfDevice relies on.
  if (text.size() != 38 ||
      sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &data1, &data2, &data3, &bytes[0], &bytes[1],
             &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &end) != 12 ||
      end != '}') {
    return false;
  }
  guid->Data1 = data1;
  guid->Data2 = static_cast<USHORT>(data2);
  guid->Data3 = static_cast<USHORT>(data3);
  for (int i = 0; i < 8; i++) {
    guid->Data4[i] = static_cast<UCHAR>(bytes[i]);
  }
  return true;
}

bool SameGuid(const GUID& left, const GUID& right)
{
  return memcmp(&left, &right, sizeof(GUID)) == 0;
}

std::vector<std::string> Subkeys(HKEY key)
{
  std::vector<std::string> names;
  for (DWORD index = 0;; index++) {
    char name[256];
    // Set again on each pass, because the call replaces the buffer size with the length of the
    // name, not counting its zero.
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, length);
  }
  return names;
}

// A value of the device's Enum key; false when it has none.
bool ReadEnumValue(const std::string& instanceId, LPCSTR name, DWORD* type, std::string* data)
{
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumKey) + "\\" + instanceId).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  // A value over 4096 bytes makes the query fail and counts as not found. The bytes are handed on
  // raw, zeros included, for TextOf or SplitMultiString to cut.
  char buffer[4096];
  DWORD size = sizeof(buffer);
  const bool found =
      RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (found) {
    data->assign(buffer, size);
  }
  return found;
}

bool EnumKeyExists(const std::string& instanceId)
{
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumKey) + "\\" + instanceId).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// A zero-ended text from registry bytes (REG_SZ, with or without its zero).
std::string TextOf(const std::string& data)
{
  // With no zero in the data, find gives npos and the whole text is returned.
  return data.substr(0, data.find('\0'));
}

// A missing or malformed ClassGUID yields the all-zero GUID, so a search for a particular class
// passes over such a device.
GUID ClassOfDevice(const std::string& instanceId)
{
  GUID guid{};
  DWORD type = 0;
  std::string data;
  if (ReadEnumValue(instanceId, "ClassGUID", &type, &data)) {
    ParseGuid(TextOf(data), &guid);
  }
  return guid;
}

DEVICE_ELEMENT NewElement(const std::string& instanceId, const GUID& classGuid, bool registered)
{
  return DEVICE_ELEMENT{instanceId, classGuid, DevInstOf(instanceId), registered, false, std::string(), {}, 0};
}

DEVICE_INFO_SET* SetOf(HDEVINFO handle)
{
  auto* set = static_cast<DEVICE_INFO_SET*>(handle);
  // Compares only the pointer value, so a destroyed or made-up handle ends in ERROR_INVALID_HANDLE
  // without being read.
  if (Sets().count(set) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return set;
}

// The element an SP_DEVINFO_DATA names in the set.
DEVICE_ELEMENT* ElementOf(DEVICE_INFO_SET* set, PSP_DEVINFO_DATA data)
{
  // Reserved 0 marks a structure that was not filled in; 3 names Elements[2]. The pointer returned
  // holds only under the lock and until the set grows, since growing may move the elements.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
      data->Reserved > set->Elements.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->Elements[data->Reserved - 1];
}

void Describe(const DEVICE_ELEMENT& element, size_t index, PSP_DEVINFO_DATA data)
{
  data->ClassGuid = element.ClassGuid;
  data->DevInst = element.DevInst;
  // The other half of ElementOf's arithmetic. cbSize is left as the caller set it.
  data->Reserved = index + 1;
}

// The instance paths of the devnodes there now, upper-cased; false when the PC does not answer.
bool PresentDevices(std::set<std::string>* present)
{
  GATE_REPLY reply{};
  const NTSTATUS status = CGateClient::Instance().Call(GateDevPresent, {}, &reply);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  CGateReader reader(reply.Data.data(), reply.Data.size());
  // Stays 0 if the reply is too short to hold a count, which gives an empty result.
  ULONG count = 0;
  reader.U32(&count);
  for (ULONG i = 0; i < count; i++) {
    std::u16string path;
    // A name that cannot be read ends the list; those read before it are kept.
    if (!reader.Name(&path, KV_GATE_MAX_NAME_BYTES)) {
      break;
    }
    // Upper-cased because the set is searched with upper-cased IDs, while the registry may spell
    // them differently.
    present->insert(AsciiCase::Upper(Win32Internal::Utf16ToUtf8(reinterpret_cast<LPCWSTR>(path.c_str()))));
  }
  return true;
}

std::vector<std::string> SplitMultiString(const std::string& data)
{
  std::vector<std::string> texts;
  // "A\0B\0\0" gives A from offset 0 and B from offset 2, then stops at the empty text at offset
  // 4. A last text without its zero is taken up to the end of the data.
  for (size_t start = 0; start < data.size();) {
    const size_t end = data.find('\0', start);
    const std::string text = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.empty()) {
      break;
    }
    texts.push_back(text);
    start = end == std::string::npos ? data.size() : end + 1;
  }
  return texts;
}

// The Class value of a class key; false when the class is not installed.
bool ClassNameOf(const GUID& classGuid, std::string* name)
{
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kClassKey) + "\\" + GuidText(classGuid)).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  char text[256];
  DWORD size = sizeof(text);
  // The name is written only when the value was found, so a caller's empty string stays empty
  // otherwise.
  const bool found =
      RegQueryValueExA(key, "Class", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (found) {
    *name = TextOf(std::string(text, size));
  }
  return found;
}

// Expects the lock held and keeps it during the gate call. The element turns registered only after
// the gate agreed, so a failed attempt can be repeated.
BOOL RegisterDevice(DEVICE_ELEMENT* element)
{
  if (element->Registered) {
    SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
    return FALSE;
  }
  if (!Win32Internal::IsElevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string className;
  // The result may be ignored: for a class that is not installed the name stays empty and is sent
  // that way.
  ClassNameOf(element->ClassGuid, &className);
  const std::vector<std::string> ids = SplitMultiString(element->PendingHardwareIds);
  CGateWriter request;
  request.Name(Win32Internal::Utf8ToUtf16(element->InstanceId));
  request.Guid(element->ClassGuid);
  request.Name(Win32Internal::Utf8ToUtf16(className));
  // The count goes ahead of the IDs, so the receiver knows how many names follow.
  request.U32(static_cast<ULONG>(ids.size()));
  for (const std::string& id : ids) {
    request.Name(Win32Internal::Utf8ToUtf16(id));
  }
  GATE_REPLY reply{};
  const NTSTATUS status = CGateClient::Instance().Call(GateDevRegister, request.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    // Another device with this ID gets the same error as registering the element twice.
    SetLastError(status == STATUS_OBJECT_NAME_COLLISION ? ERROR_DEVINST_ALREADY_EXISTS : RtlNtStatusToDosError(status));
    return FALSE;
  }
  element->Registered = true;
  return TRUE;
}

BOOL RemoveElement(DEVICE_ELEMENT* element)
{
  if (!element->Registered) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  if (!Win32Internal::IsElevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  CGateWriter request;
  request.Name(Win32Internal::Utf8ToUtf16(element->InstanceId));
  GATE_REPLY reply{};
  const NTSTATUS status = CGateClient::Instance().Call(GateDevRemove, request.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    SetLastError(status == STATUS_NO_SUCH_DEVICE ? ERROR_NO_SUCH_DEVINST : RtlNtStatusToDosError(status));
    return FALSE;
  }
  // Non-zero means that the removal takes full effect after a restart.
  if (reply.Information != 0) {
    element->InstallFlags |= DI_NEEDREBOOT;
  }
  // A second removal now fails with ERROR_NO_SUCH_DEVINST. Removed also frees the ID for
  // SetupDiCreateDeviceInfoA, while the element keeps its index.
  element->Registered = false;
  element->Removed = true;
  return TRUE;
}

// The class installer named by Installer32 of the class key ("file,export", the file in the system folder); NULL
// when the class has none. A named one that cannot be loaded is ERROR_INVALID_CLASS_INSTALLER.
PCLASS_INSTALLER LoadClassInstaller(const GUID& classGuid, HMODULE* module, bool* failed)
{
  *module = nullptr;
  *failed = false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kClassKey) + "\\" + GuidText(classGuid)).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    // No class key is the same as no installer: null with failed still false, which leads the
    // caller to the default action.
    return nullptr;
  }
  char value[MAX_PATH];
  DWORD size = sizeof(value);
  const bool named =
      RegQueryValueExA(key, "Installer32", nullptr, nullptr, reinterpret_cast<LPBYTE>(value), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!named) {
    return nullptr;
  }
  const std::string entry = TextOf(std::string(value, size));
  const size_t comma = entry.find(',');
  char folder[MAX_PATH];
  // Without a comma there is no export to look up, so the entry counts as an installer that cannot
  // be loaded.
  if (comma == std::string::npos || GetSystemDirectoryA(folder, sizeof(folder)) == 0) {
    *failed = true;
    return nullptr;
  }
  // "a.dll, Install" splits into "a.dll" and " Install"; the loop below drops the leading blank,
  // which GetProcAddress would take as part of the name.
  std::string file = entry.substr(0, comma), name = entry.substr(comma + 1);
  while (!name.empty() && name.front() == ' ') {
    name.erase(name.begin());
  }
  *module = LoadLibraryA((std::string(folder) + "\\" + file).c_str());
  FARPROC procedure = *module != nullptr ? GetProcAddress(*module, name.c_str()) : nullptr;
  if (procedure == nullptr) {
    if (*module != nullptr) {
      FreeLibrary(*module);
      *module = nullptr;
    }
    *failed = true;
    return nullptr;
  }
  // The module stays loaded for the call, and the caller frees it afterwards.
  return reinterpret_cast<PCLASS_INSTALLER>(procedure);
}

// The installed class of that name, or false.
bool ClassGuidOf(const std::string& name, GUID* classGuid)
{
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_READ, &root) != ERROR_SUCCESS) {
    return false;
  }
  // The names are copied out first, so the root key can be closed before each class is opened on
  // its own.
  const std::vector<std::string> classes = Subkeys(root);
  RegCloseKey(root);
  for (const std::string& text : classes) {
    GUID guid;
    std::string installed;
    // Subkeys whose name is not a GUID are skipped, and the first class with the name wins,
    // whatever its case.
    if (ParseGuid(text, &guid) && ClassNameOf(guid, &installed) &&
        AsciiCase::Upper(installed) == AsciiCase::Upper(name)) {
      *classGuid = guid;
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" {

BOOL WINAPI SetupDiGetINFClassA(LPCSTR InfName, GUID* ClassGuid, LPSTR ClassName, DWORD ClassNameSize,
                                PDWORD RequiredSize)
{
  if (InfName == nullptr || ClassGuid == nullptr || (ClassName == nullptr && ClassNameSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CInfFile inf;
  const DWORD error = inf.Load(InfName);
  if (error != NO_ERROR) {
    SetLastError(error);
    return FALSE;
  }
  std::string signature, name, guidText;
  // Only the two known signatures pass, in any case; a missing one is refused the same way.
  if (!inf.Value("Version", "Signature", &signature) ||
      (AsciiCase::Upper(signature) != "$WINDOWS NT$" && AsciiCase::Upper(signature) != "$CHICAGO$")) {
    SetLastError(ERROR_WRONG_INF_STYLE);
    return FALSE;
  }
  const bool hasName = inf.Value("Version", "Class", &name) && !name.empty();
  const bool hasGuid = inf.Value("Version", "ClassGuid", &guidText) && !guidText.empty();
  GUID guid{};
  // A ClassGuid that is there but malformed is an error, unlike one left out, which is looked up
  // by name below.
  if (hasGuid && !ParseGuid(guidText, &guid)) {
    SetLastError(ERROR_INVALID_CLASS);
    return FALSE;
  }
  // What [Version] leaves out comes from the installed class, as setupapi does; a class not installed yet has
  // GUID_NULL.
  if (!hasGuid && hasName) {
    ClassGuidOf(name, &guid);
  } else if (hasGuid && !hasName) {
    ClassNameOf(guid, &name);
  }
  // Reached with no Class in the INF and no installed class to supply a name.
  if (name.empty()) {
    SetLastError(ERROR_NO_ASSOCIATED_CLASS);
    return FALSE;
  }
  // Stored before the size check, so a call with a null buffer and size 0 learns the size: "Net"
  // needs 4.
  if (RequiredSize != nullptr) {
    *RequiredSize = static_cast<DWORD>(name.size() + 1);
  }
  if (ClassNameSize < name.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(ClassName, name.c_str(), name.size() + 1);
  *ClassGuid = guid;
  return TRUE;
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND)
{
  // The GUID is copied, so the caller's need not outlive the call. The set belongs to the caller
  // until SetupDiDestroyDeviceInfoList.
  auto* set = new DEVICE_INFO_SET{ClassGuid != nullptr, ClassGuid != nullptr ? *ClassGuid : GUID{}, {}};
  std::lock_guard<std::mutex> guard(Lock());
  Sets().insert(set);
  return set;
}

HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags,
                                       HDEVINFO DeviceInfoSet, LPCSTR MachineName, PVOID)
{
  // A remote machine and device interfaces are refused. A null class needs DIGCF_ALLCLASSES, and
  // the filter below relies on that when it dereferences ClassGuid.
  if ((MachineName != nullptr && MachineName[0] != 0) || (Flags & DIGCF_DEVICEINTERFACE) != 0 ||
      (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0)) {
    SetLastError(MachineName != nullptr && MachineName[0] != 0 ? RPC_S_SERVER_UNAVAILABLE : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::set<std::string> present;
  // Asked before a set is made and before the lock is taken: a failure leaves nothing to free, and
  // other calls are not held up by the gate.
  if ((Flags & DIGCF_PRESENT) != 0 && !PresentDevices(&present)) {
    return INVALID_HANDLE_VALUE;
  }
  HDEVINFO handle = DeviceInfoSet;
  if (handle == nullptr) {
    // Must come before the lock below, because creating a set takes the same mutex. A set passed
    // in by the caller is added to instead.
    handle = SetupDiCreateDeviceInfoList((Flags & DIGCF_ALLCLASSES) != 0 ? nullptr : ClassGuid, hwndParent);
  }
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(handle);
  if (set == nullptr) {
    return INVALID_HANDLE_VALUE;
  }
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnumKey, 0, KEY_READ, &root) != ERROR_SUCCESS) {
    // With no Enum key the search still succeeds, and the set gains no devices.
    return handle;
  }
  // Three levels of keys make up an instance ID: enumerator "ROOT", device "KVCAPI" and instance
  // "0000" give "ROOT\KVCAPI\0000". A key that cannot be opened is skipped with all below it.
  for (const std::string& enumerator : Subkeys(root)) {
    if (Enumerator != nullptr && Enumerator[0] != 0 && AsciiCase::Upper(enumerator) != AsciiCase::Upper(Enumerator)) {
      continue;
    }
    HKEY enumeratorKey = nullptr;
    if (RegOpenKeyExA(root, enumerator.c_str(), 0, KEY_READ, &enumeratorKey) != ERROR_SUCCESS) {
      continue;
    }
    for (const std::string& device : Subkeys(enumeratorKey)) {
      HKEY deviceKey = nullptr;
      if (RegOpenKeyExA(enumeratorKey, device.c_str(), 0, KEY_READ, &deviceKey) != ERROR_SUCCESS) {
        continue;
      }
      for (const std::string& instance : Subkeys(deviceKey)) {
        const std::string instanceId = enumerator + "\\" + device + "\\" + instance;
        const GUID classGuid = ClassOfDevice(instanceId);
        if ((Flags & DIGCF_ALLCLASSES) == 0 && !SameGuid(classGuid, *ClassGuid)) {
          continue;
        }
        // Enum also keeps devices that are not there now; with DIGCF_PRESENT they are dropped by
        // comparing upper-cased IDs.
        if ((Flags & DIGCF_PRESENT) != 0 && present.count(AsciiCase::Upper(instanceId)) == 0) {
          continue;
        }
        set->Elements.push_back(NewElement(instanceId, classGuid, true));
      }
      RegCloseKey(deviceKey);
    }
    RegCloseKey(enumeratorKey);
  }
  RegCloseKey(root);
  return handle;
}

BOOL WINAPI SetupDiGetDeviceInfoListDetailA(HDEVINFO DeviceInfoSet,
                                            PSP_DEVINFO_LIST_DETAIL_DATA_A DeviceInfoSetDetailData)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  if (set == nullptr) {
    return FALSE;
  }
  // cbSize tells which layout the caller was built for, and any other size is refused before a
  // field is written.
  if (DeviceInfoSetDetailData == nullptr || DeviceInfoSetDetailData->cbSize != sizeof(SP_DEVINFO_LIST_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  DeviceInfoSetDetailData->ClassGuid = set->ClassGuid;
  DeviceInfoSetDetailData->RemoteMachineHandle = nullptr;
  DeviceInfoSetDetailData->RemoteMachineName[0] = 0;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  if (set == nullptr) {
    return FALSE;
  }
  if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Marks the end of a walk that counts up from 0. Removed elements are still returned, so
  // removing one during the walk does not shift those after it.
  if (MemberIndex >= set->Elements.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  Describe(set->Elements[MemberIndex], MemberIndex, DeviceInfoData);
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  if (set == nullptr) {
    return FALSE;
  }
  // Taken out of the list before it is freed, so later calls with this handle fail in SetOf.
  Sets().erase(set);
  delete set;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
  // Property codes and the values of the Enum key that hold them; a code not listed is
  // ERROR_INVALID_REG_PROPERTY.
  static const std::map<DWORD, const char*> kValues = {
      {SPDRP_DEVICEDESC, "DeviceDesc"}, {SPDRP_HARDWAREID, "HardwareID"}, {SPDRP_COMPATIBLEIDS, "CompatibleIDs"},
      {SPDRP_SERVICE, "Service"},       {SPDRP_CLASS, "Class"},           {SPDRP_CLASSGUID, "ClassGUID"},
      {SPDRP_DRIVER, "Driver"}};
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  DEVICE_ELEMENT* element = set != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
  if (element == nullptr) {
    return FALSE;
  }
  auto value = kValues.find(Property);
  if (value == kValues.end()) {
    SetLastError(ERROR_INVALID_REG_PROPERTY);
    return FALSE;
  }
  // The type for IDs still held in memory. For a registered device the query replaces it with the
  // stored type.
  DWORD type = REG_MULTI_SZ;
  std::string data;
  bool found;
  // A registered device is read from the registry on each call, so changes made elsewhere show.
  // Before that it has hardware IDs at most, and other properties are ERROR_INVALID_DATA.
  if (element->Registered) {
    found = ReadEnumValue(element->InstanceId, value->second, &type, &data);
  } else {
    data = element->PendingHardwareIds;
    found = Property == SPDRP_HARDWAREID && !data.empty();
  }
  if (!found) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // Size and type are stored before the buffer is checked, so a first call without a buffer can
  // ask for both and the next one fetch the data.
  if (RequiredSize != nullptr) {
    *RequiredSize = static_cast<DWORD>(data.size());
  }
  if (PropertyRegDataType != nullptr) {
    *PropertyRegDataType = type;
  }
  if (PropertyBuffer == nullptr || PropertyBufferSize < data.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(PropertyBuffer, data.data(), data.size());
  return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  DEVICE_ELEMENT* element = set != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
  if (element == nullptr) {
    return FALSE;
  }
  if (Property != SPDRP_HARDWAREID) {
    SetLastError(ERROR_INVALID_REG_PROPERTY);
    return FALSE;
  }
  // A null buffer gives empty data whatever size was passed, which clears the IDs.
  const std::string data(reinterpret_cast<const char*>(PropertyBuffer),
                         PropertyBuffer != nullptr ? PropertyBufferSize : 0);
  // There is no Enum key to write to yet; RegisterDevice splits these bytes and sends them.
  if (!element->Registered) {
    element->PendingHardwareIds = data;
    return TRUE;
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumKey) + "\\" + element->InstanceId).c_str(), 0,
                                 KEY_SET_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, LPCSTR DeviceName, const GUID* ClassGuid, LPCSTR, HWND,
                                     DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  if (set == nullptr) {
    return FALSE;
  }
  // Checked before the set is changed, so a call that fails leaves no element behind.
  if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // A set made for one class accepts devices of that class only.
  if (ClassGuid == nullptr || (set->HasClass && !SameGuid(set->ClassGuid, *ClassGuid))) {
    SetLastError(ClassGuid == nullptr ? ERROR_INVALID_PARAMETER : ERROR_CLASS_MISMATCH);
    return FALSE;
  }
  const bool generate = (CreationFlags & DICD_GENERATE_ID) != 0;
  // When an ID is generated the name is just its middle part, so a backslash is refused. Otherwise
  // the name is the complete instance ID.
  if (DeviceName == nullptr || DeviceName[0] == 0 || (generate && strchr(DeviceName, '\\') != nullptr)) {
    SetLastError(ERROR_INVALID_DEVINST_NAME);
    return FALSE;
  }
  auto inSet = [set](const std::string& id) {
    for (const DEVICE_ELEMENT& element : set->Elements) {
      // Removed elements do not count, so their ID can be given out again in the same set.
      if (AsciiCase::Upper(element.InstanceId) == AsciiCase::Upper(id) && !element.Removed) {
        return true;
      }
    }
    return false;
  };
  std::string instanceId;
  if (generate) {
    // Takes the lowest free number: with ROOT\KVCAPI\0000 taken, "kvcapi" becomes
    // ROOT\KVCAPI\0001. If all are taken the ID stays empty, which is reported as
    // ERROR_DEVINST_ALREADY_EXISTS.
    for (DWORD number = 0; number < kMaxGeneratedInstances && instanceId.empty(); number++) {
      char candidate[MAX_PATH];
      snprintf(candidate, sizeof(candidate), "ROOT\\%s\\%04u", AsciiCase::Upper(DeviceName).c_str(), number);
      // Both places are checked, because an element created but not registered has no Enum key
      // yet.
      if (!EnumKeyExists(candidate) && !inSet(candidate)) {
        instanceId = candidate;
      }
    }
  } else if (!EnumKeyExists(DeviceName) && !inSet(DeviceName)) {
    instanceId = DeviceName;
  }
  if (instanceId.empty()) {
    SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
    return FALSE;
  }
  // Exists in this set alone until DIF_REGISTERDEVICE. Adding may move the elements, so pointers
  // from ElementOf do not survive it.
  set->Elements.push_back(NewElement(instanceId, *ClassGuid, false));
  if (DeviceInfoData != nullptr) {
    Describe(set->Elements.back(), set->Elements.size() - 1, DeviceInfoData);
  }
  return TRUE;
}

BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  DEVICE_ELEMENT* element = set != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
  if (element == nullptr) {
    return FALSE;
  }
  if (ClassInstallParams == nullptr) {
    element->RemoveParams.clear();
    return TRUE;
  }
  // cbSize covers the header alone, while ClassInstallParamsSize below is that of the whole
  // structure around it.
  if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (ClassInstallParams->InstallFunction != DIF_REMOVE || ClassInstallParamsSize != sizeof(SP_REMOVEDEVICE_PARAMS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* bytes = reinterpret_cast<const BYTE*>(ClassInstallParams);
  element->RemoveParams.assign(bytes, bytes + ClassInstallParamsSize);
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  if (set == nullptr) {
    return FALSE;
  }
  DEVICE_ELEMENT* element = DeviceInfoData != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
  // Null asks about the set itself, which is allowed; an element that was named but not found is
  // an error.
  if (DeviceInfoData != nullptr && element == nullptr) {
    return FALSE;
  }
  if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Clears all that follows cbSize, the leading DWORD, so fields not filled here read as zero.
  memset(reinterpret_cast<BYTE*>(DeviceInstallParams) + sizeof(DWORD), 0,
         sizeof(SP_DEVINSTALL_PARAMS_A) - sizeof(DWORD));
  DeviceInstallParams->Flags = element != nullptr ? element->InstallFlags : 0;
  return TRUE;
}

BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
  std::lock_guard<std::mutex> guard(Lock());
  DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
  DEVICE_ELEMENT* element = set != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
  // The lock stays held during the gate call, so the element cannot move or be freed before its
  // flags are updated.
  return element != nullptr ? RemoveElement(element) : FALSE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
  GUID classGuid;
  std::string instanceId;
  {
    std::lock_guard<std::mutex> guard(Lock());
    DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
    if (set == nullptr) {
      return FALSE;
    }
    DEVICE_ELEMENT* element = DeviceInfoData != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
    if (DeviceInfoData != nullptr && element == nullptr) {
      return FALSE;
    }
    // Copied out, because another thread may change or destroy the set once the lock is released.
    classGuid = element != nullptr ? element->ClassGuid : set->ClassGuid;
    instanceId = element != nullptr ? element->InstanceId : std::string();
  }
  // The class installer runs without the lock: it calls back into these functions.
  HMODULE module = nullptr;
  bool failed = false;
  PCLASS_INSTALLER installer = LoadClassInstaller(classGuid, &module, &failed);
  if (failed) {
    SetLastError(ERROR_INVALID_CLASS_INSTALLER);
    return FALSE;
  }
  // No installer counts as one that asks for the default action.
  DWORD result = installer != nullptr ? installer(InstallFunction, DeviceInfoSet, DeviceInfoData) : ERROR_DI_DO_DEFAULT;
  // Freed only after the call has returned, as the installer's code lives in this module.
  if (module != nullptr) {
    FreeLibrary(module);
  }
  // Any other answer is final: NO_ERROR means the installer did the work itself and gives TRUE,
  // the rest become the last error.
  if (result != ERROR_DI_DO_DEFAULT) {
    SetLastError(result);
    return result == NO_ERROR;
  }
  if (InstallFunction == DIF_REMOVE) {
    return SetupDiRemoveDevice(DeviceInfoSet, DeviceInfoData);
  }
  // The two install steps need a device. For the set as a whole they fall through to the plain
  // success at the end.
  if (InstallFunction == DIF_INSTALLDEVICEFILES && !instanceId.empty()) {
    return DriverInstall::InstallFiles(instanceId);
  }
  if (InstallFunction == DIF_INSTALLDEVICE && !instanceId.empty()) {
    return DriverInstall::InstallDevice(instanceId);
  }
  if (InstallFunction == DIF_REGISTERDEVICE) {
    std::lock_guard<std::mutex> guard(Lock());
    // Looked up again, since the installer ran without the lock and may have changed the set.
    DEVICE_INFO_SET* set = SetOf(DeviceInfoSet);
    DEVICE_ELEMENT* element = set != nullptr ? ElementOf(set, DeviceInfoData) : nullptr;
    return element != nullptr ? RegisterDevice(element) : FALSE;
  }
  // Functions with no default action here succeed without doing anything.
  SetLastError(NO_ERROR);
  return TRUE;
}

CONFIGRET WINAPI CM_Get_Device_ID_ExA(DEVINST dnDevInst, PCHAR Buffer, ULONG BufferLen, ULONG ulFlags, HMACHINE)
{
  if (ulFlags != 0) {
    return CR_INVALID_FLAG;
  }
  if (Buffer == nullptr) {
    return CR_INVALID_POINTER;
  }
  std::string id;
  {
    std::lock_guard<std::mutex> guard(Lock());
    // Handles count from 1, so 0 and numbers beyond the list are refused before the index is
    // formed.
    if (dnDevInst == 0 || dnDevInst > DevInsts().size()) {
      return CR_INVALID_DEVNODE;
    }
    id = DevInsts()[dnDevInst - 1];
  }
  // An exact fit is accepted without a zero. For the 16 characters of "ROOT\KVCAPI\0000", a length
  // of 15 is too small, 16 copies the text alone and 17 also ends it with a zero.
  if (BufferLen < id.size()) {
    return CR_BUFFER_SMALL;
  }
  memcpy(Buffer, id.c_str(), id.size());
  if (BufferLen > id.size()) {
    Buffer[id.size()] = 0;
  }
  return CR_SUCCESS;
}

} // extern "C"
