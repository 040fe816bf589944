/*
 * Opens or creates one registry key and reads values from it. The constructors gather a parent
 * path and a subkey, and remember copies both and calls Open, which joins them into a full path
 * and stores the handle. A constructor cannot return a result, so the outcome is kept in m_status
 * and QueryValue hands it on when there is no handle. The copies stay until destruction, so Open
 * can be called again after Close.
 */
#include "KRegKey.h"

#include <string.h>

#include "KDebugTrace.h"
#include "KMemory.h"

namespace {

// RootPath uses the position as the index, and ControlRoot depends on it too, so a new path
// belongs at the end.
const PCWSTR rootPaths[] = {
    u"",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\REGISTRY\\Machine\\HARDWARE\\DEVICEMAP",
    u"\\Registry\\User",
};

constexpr ULONG ControlRoot = 2;
// Counted in bytes: the buffer holds 512 / 2 = 256 characters.
constexpr ULONG DriverKeyNameSize = 512;

} // namespace

// Indexes 0 to 5 give a path; 6 and above give nullptr.
PCWSTR KRegKey::RootPath(ULONG index)
{
  return index < ARRAYSIZE(rootPaths) ? rootPaths[index] : nullptr;
}

// Makes a terminated copy in paged pool. A null or empty source counts as success and leaves the
// target empty; false means only that the allocation failed. The old target buffer is overwritten
// without being freed, so the target must not own one yet.
bool KRegKey::copyString(UNICODE_STRING& target, PCUNICODE_STRING source)
{
  target = {0, 0, nullptr};
  if (source == nullptr || source->Buffer == nullptr || source->Length == 0) {
    return true;
  }
  target.Buffer = new (PagedPool) WCHAR[source->Length / sizeof(WCHAR) + 1];
  if (target.Buffer == nullptr) {
    return false;
  }
  memcpy(target.Buffer, source->Buffer, source->Length);
  target.Buffer[source->Length / sizeof(WCHAR)] = 0;
  target.Length = source->Length;
  target.MaximumLength = static_cast<USHORT>(source->Length + sizeof(WCHAR));
  return true;
}

void KRegKey::freeString(UNICODE_STRING& string)
{
  if (string.Buffer != nullptr) {
    operator delete[](string.Buffer, PagedPool);
  }
  string = {0, 0, nullptr};
}

// Runs once per object, from a constructor, while both strings are still empty. If the second copy
// fails, the first stays in its member and the destructor frees it.
void KRegKey::remember(PCUNICODE_STRING parentPath, PCUNICODE_STRING subkey, bool create, ULONG createOptions,
                       ACCESS_MASK access, ULONG attributes)
{
  m_access = access;
  m_attributes = attributes;
  m_create = create ? 1 : 0;
  m_createOptions = createOptions;
  if (!copyString(m_parentPath, parentPath) || !copyString(m_subkey, subkey)) {
    m_status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  m_status = Open();
}

KRegKey::KRegKey(PCUNICODE_STRING parentPath, PCUNICODE_STRING subkey, bool create, ULONG createOptions,
                 ACCESS_MASK access, ULONG attributes)
    : m_disposition(0), m_handle(nullptr),
      m_status(STATUS_UNSUCCESSFUL), m_parentPath{0, 0, nullptr}, m_subkey{0, 0, nullptr}, m_access(access),
      m_attributes(attributes), m_create(0), m_createOptions(0)
{
  remember(parentPath, subkey, create, createOptions, access, attributes);
}

KRegKey::KRegKey(PCUNICODE_STRING parentPath, PCWSTR subkey, bool create, ULONG createOptions, ACCESS_MASK access,
                 ULONG attributes)
    : m_disposition(0), m_handle(nullptr),
      m_status(STATUS_UNSUCCESSFUL), m_parentPath{0, 0, nullptr}, m_subkey{0, 0, nullptr}, m_access(access),
      m_attributes(attributes), m_create(0), m_createOptions(0)
{
  // Only borrows the caller's text, which is enough because remember makes its own copy before
  // this goes out of scope.
  KUstring sub(subkey);
  remember(parentPath, sub.Get(), create, createOptions, access, attributes);
}

// Builds the parent path from the device's driver key name, so that a name such as {class
// GUID}\0001 is looked up below ...\Control\Class\. Any failure on the way ends up in m_status and
// leaves the handle null.
KRegKey::KRegKey(PDEVICE_OBJECT physicalDeviceObject, PCWSTR subkey, bool create, ULONG createOptions,
                 ACCESS_MASK access, ULONG attributes)
    : m_disposition(0), m_handle(nullptr),
      m_status(STATUS_UNSUCCESSFUL), m_parentPath{0, 0, nullptr}, m_subkey{0, 0, nullptr}, m_access(access),
      m_attributes(attributes), m_create(0), m_createOptions(0)
{
  PWCHAR driverKey = new (PagedPool) WCHAR[DriverKeyNameSize / sizeof(WCHAR)];
  if (driverKey == nullptr) {
    m_status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  ULONG length = 0;
  NTSTATUS status =
      IoGetDeviceProperty(physicalDeviceObject, DevicePropertyDriverKeyName, DriverKeyNameSize - 2, driverKey, &length);
  if (NT_SUCCESS(status)) {
    // The query was given 510 bytes, so the clamped index is at most 510 / 2 = 255, the last
    // element of the buffer.
    driverKey[(length < DriverKeyNameSize - 2 ? length : DriverKeyNameSize - 2) / sizeof(WCHAR)] = 0;
    KUstring parent;
    status = parent.AssignConcat(RootPath(ControlRoot), u"\\Class\\", PagedPool);
    if (NT_SUCCESS(status)) {
      // Append does not enlarge the buffer, so the room for the driver key has to be made first.
      status = parent.GrowMaxBy(static_cast<USHORT>(wideLength(driverKey)), PagedPool);
    }
    if (NT_SUCCESS(status)) {
      status = parent.Append(driverKey);
    }
    if (NT_SUCCESS(status)) {
      KUstring sub(subkey);
      remember(parent.Get(), sub.Get(), create, createOptions, access, attributes);
    } else {
      m_status = status;
    }
  } else {
    m_status = status;
  }
  operator delete[](driverKey, PagedPool);
}

KRegKey::~KRegKey()
{
  Close();
  freeString(m_parentPath);
  freeString(m_subkey);
}

// Drops any earlier handle before opening again, so repeated calls do not leak one. The result is
// both returned and kept in m_status.
NTSTATUS KRegKey::Open()
{
  Close();
  bool parentEndsWithSeparator =
      m_parentPath.Length != 0 && m_parentPath.Buffer[m_parentPath.Length / sizeof(WCHAR) - 1] == u'\\';
  // One backslash is added only where neither side brings it: "A" and "B" give "A\B", while "A\"
  // and "B" or "A" and "\B" are joined as they are. An empty subkey adds none, and an empty parent
  // turns "B" into "\B".
  bool separator = m_subkey.Length != 0 && !parentEndsWithSeparator && m_subkey.Buffer[0] != u'\\';
  size_t bytes = m_parentPath.Length + (separator ? sizeof(WCHAR) : 0) + m_subkey.Length;
  // Leaves room for the terminator: the byte count is even, so it is at most 65532 here and the
  // MaximumLength of 65534 still fits a USHORT.
  if (bytes >= UNICODE_STRING_MAX_BYTES) {
    m_status = STATUS_OBJECT_NAME_INVALID;
    return m_status;
  }
  PWCHAR path = new (PagedPool) WCHAR[bytes / sizeof(WCHAR) + 1];
  if (path == nullptr) {
    m_status = STATUS_INSUFFICIENT_RESOURCES;
    return m_status;
  }
  UNICODE_STRING fullPath = {0, static_cast<USHORT>(bytes + sizeof(WCHAR)), path};
  RtlAppendUnicodeStringToString(&fullPath, &m_parentPath);
  if (separator) {
    RtlAppendUnicodeToString(&fullPath, u"\\");
  }
  RtlAppendUnicodeStringToString(&fullPath, &m_subkey);

  OBJECT_ATTRIBUTES attributes;
  // The attributes point at fullPath and its buffer, so path may be freed only after the create or
  // open call.
  InitializeObjectAttributes(&attributes, &fullPath, m_attributes, nullptr, nullptr);
  if (m_create) {
    m_status = ZwCreateKey(&m_handle, m_access, &attributes, 0, nullptr, m_createOptions, &m_disposition);
  } else {
    m_status = ZwOpenKey(&m_handle, m_access, &attributes);
  }
  if (!NT_SUCCESS(m_status)) {
    // Close and QueryValue take a non-null handle as an open key.
    m_handle = nullptr;
  }
  operator delete[](path, PagedPool);
  return m_status;
}

void KRegKey::Close()
{
  if (m_handle != nullptr) {
    ZwClose(m_handle);
    m_handle = nullptr;
  }
}

// On entry size is the room in data; on success it becomes the number of bytes copied. On failure
// type, size and data are left alone.
NTSTATUS KRegKey::QueryValue(PCWSTR valueName, PULONG type, PULONG size, PVOID data)
{
  if (m_handle == nullptr) {
    // After Close m_status may still say success, which must not be returned when nothing was
    // read.
    return NT_SUCCESS(m_status) ? STATUS_INVALID_HANDLE : m_status;
  }
  // The value arrives behind a header, so a 4-byte request needs 12 + 4 = 16 bytes. A longer value
  // makes the query return a warning status, which NT_SUCCESS rejects, and nothing is copied.
  ULONG bufferSize = *size + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(new (PagedPool) UCHAR[bufferSize]);
  if (info == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KUstring name(valueName);
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(m_handle, name, KeyValuePartialInformation, info, bufferSize, &resultLength);
  if (NT_SUCCESS(status)) {
    ULONG length = info->DataLength < *size ? info->DataLength : *size;
    *type = info->Type;
    memcpy(data, info->Data, length);
    *size = length;
  }
  operator delete[](reinterpret_cast<PUCHAR>(info), PagedPool);
  return status;
}

// Leaves a usable number in value whatever happens: the registry's, or defaultValue on failure or
// a type other than REG_DWORD. The status still tells the two apart.
NTSTATUS KRegKey::QueryDword(PCWSTR valueName, PULONG value, ULONG defaultValue)
{
  *value = 0;
  ULONG type = 0;
  ULONG size = sizeof(ULONG);
  NTSTATUS status = QueryValue(valueName, &type, &size, value);
  if (NT_SUCCESS(status) && type != REG_DWORD) {
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! object type mismatch type %X, reading %X", type, *value);
    }
    status = STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (!NT_SUCCESS(status)) {
    if (*pCommonMask & DBG_INFO) {
      dbPrint(dbInfo, "registry entry <%ws> missing error %X, use default %d", valueName, status, defaultValue);
    }
    *value = defaultValue;
  }
  return status;
}
