// advapi32's service control manager client: every call is a gate request to the PC's manager.
#include <string.h>

#include "GateClient.h"
#include "Win32Internal.h"

namespace {

// What a process without elevation is refused.
constexpr DWORD kManagerAdminRights =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER;
// Tested after generic rights are mapped, so GENERIC_WRITE on a service is refused through
// SERVICE_CHANGE_CONFIG.
constexpr DWORD kServiceAdminRights =
    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | DELETE | WRITE_DAC | WRITE_OWNER;

// The specific rights each generic right stands for. The tables below are filled by position, so
// the order of the fields matters.
struct GENERIC_MAPPING_OF {
  DWORD Read;
  DWORD Write;
  DWORD Execute;
  DWORD All;
};

// Of the four sets, only the one for reading is free of administrator rights: writing brings
// SC_MANAGER_CREATE_SERVICE and executing brings SC_MANAGER_LOCK.
constexpr GENERIC_MAPPING_OF kManagerMapping = {
    READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
    READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
// Here too a process without elevation can get only the generic right to read.
constexpr GENERIC_MAPPING_OF kServiceMapping = {
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
    READ_CONTROL | SERVICE_CHANGE_CONFIG,
    READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS};

// Replaces the generic bits by the rights of the mapping and keeps the specific ones. GENERIC_READ
// | SERVICE_START on a service becomes the read set plus SERVICE_START, and 0 stays 0. The
// elevation checks depend on this, as they look at specific bits only.
DWORD MapGeneric(DWORD access, const GENERIC_MAPPING_OF& mapping)
{
  DWORD specific = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  specific |= (access & GENERIC_READ) != 0 ? mapping.Read : 0;
  specific |= (access & GENERIC_WRITE) != 0 ? mapping.Write : 0;
  specific |= (access & GENERIC_EXECUTE) != 0 ? mapping.Execute : 0;
  specific |= (access & GENERIC_ALL) != 0 ? mapping.All : 0;
  return specific;
}

// A service handle is a number from the manager and not an address; requests carry it in 32 bits.
// Null travels as 0 and is left for the manager to judge.
ULONG GateHandle(SC_HANDLE handle)
{
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
}

// The way back: the number in a reply's Information becomes the handle the program holds.
SC_HANDLE ScHandle(ULONGLONG value)
{
  return reinterpret_cast<SC_HANDLE>(static_cast<ULONG_PTR>(value));
}

// Sends the request; FALSE with the manager's error (or the gate's) as the last error.
BOOL Ask(USHORT type, CGateWriter& request, GATE_REPLY* reply)
{
  // STATUS_UNSUCCESSFUL marks a refusal by the manager, whose Win32 error is then in Information.
  // Any other failing status is translated from its NTSTATUS. Success clears the last error.
  const NTSTATUS status = CGateClient::Instance().Call(type, request.Buffer(), reply);
  if (NT_SUCCESS(status)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(status == STATUS_UNSUCCESSFUL ? static_cast<DWORD>(reply->Information) : RtlNtStatusToDosError(status));
  return FALSE;
}

// Reads nine values in the order of the structure's fields. It stops at the first one missing, so
// after false the structure may be partly filled.
bool ReadStatus(CGateReader& reader, SERVICE_STATUS_PROCESS* status)
{
  return reader.U32(&status->dwServiceType) && reader.U32(&status->dwCurrentState) &&
         reader.U32(&status->dwControlsAccepted) && reader.U32(&status->dwWin32ExitCode) &&
         reader.U32(&status->dwServiceSpecificExitCode) && reader.U32(&status->dwCheckPoint) &&
         reader.U32(&status->dwWaitHint) && reader.U32(&status->dwProcessId) && reader.U32(&status->dwServiceFlags);
}

// SERVICE_STATUS has the same seven DWORDs that SERVICE_STATUS_PROCESS starts with. The copy takes
// these 28 bytes and leaves out the process ID and the flags.
void ToServiceStatus(const SERVICE_STATUS_PROCESS& full, LPSERVICE_STATUS status)
{
  memcpy(status, &full, sizeof(*status));
}

// A status request on a service handle; the reply's status is read also when the manager refused the request.
BOOL StatusRequest(USHORT type, SC_HANDLE service, DWORD control, SERVICE_STATUS_PROCESS* status)
{
  CGateWriter request;
  request.U32(GateHandle(service));
  // Only a control request has a second field.
  if (type == GateSvcControl) {
    request.U32(control);
  }
  GATE_REPLY reply{};
  const BOOL done = Ask(type, request, &reply);
  // Kept aside while the reply is decoded, so that the caller sees the error of the request
  // itself.
  const DWORD error = GetLastError();
  CGateReader reader(reply.Data.data(), reply.Data.size());
  // Decoded into a local first: a short or empty reply leaves the caller's status as it was, which
  // is zeroed in the functions below.
  SERVICE_STATUS_PROCESS answered{};
  if (ReadStatus(reader, &answered)) {
    *status = answered;
  }
  SetLastError(error);
  return done;
}

// One service of the manager's list with its texts already in 8-bit form, since the sizes reported
// to the caller count those bytes.
struct SERVICE_ENTRY_TEXT {
  std::string Name;
  std::string DisplayName;
  SERVICE_STATUS_PROCESS Status;
};

// What one service takes in the caller's buffer: the fixed record and both texts with their nulls.
// With 8-byte pointers the record is 56 bytes, so "Spooler" and "Print Spooler" give 56 + 8 + 14 =
// 78.
DWORD RecordBytes(const SERVICE_ENTRY_TEXT& entry)
{
  return static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUS_PROCESSA) + entry.Name.size() + 1 + entry.DisplayName.size() +
                            1);
}

} // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
  // Only the local manager can be opened; any machine name that is not empty is refused before a
  // request is sent.
  if (lpMachineName != nullptr && lpMachineName[0] != 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  // Mapped before the check, as a generic right would otherwise slip past the test for specific
  // bits.
  const DWORD access = MapGeneric(dwDesiredAccess, kManagerMapping);
  if (!Win32Internal::IsElevated() && (access & kManagerAdminRights) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  CGateWriter request;
  request.U32(access);
  // A null database name travels as an empty one.
  request.Name(Win32Internal::Utf8ToUtf16(lpDatabaseName != nullptr ? lpDatabaseName : ""));
  GATE_REPLY reply{};
  return Ask(GateSvcOpenManager, request, &reply) ? ScHandle(reply.Information) : nullptr;
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
  if (lpServiceName == nullptr || lpServiceName[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const DWORD access = MapGeneric(dwDesiredAccess, kServiceMapping);
  // Decided here, without asking the manager. Rights to query a service pass without elevation.
  if (!Win32Internal::IsElevated() && (access & kServiceAdminRights) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  CGateWriter request;
  request.U32(GateHandle(hSCManager));
  request.U32(access);
  request.Name(Win32Internal::Utf8ToUtf16(lpServiceName));
  GATE_REPLY reply{};
  return Ask(GateSvcOpenService, request, &reply) ? ScHandle(reply.Information) : nullptr;
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                                DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR, LPDWORD lpdwTagId, LPCSTR, LPCSTR, LPCSTR)
{
  if (lpServiceName == nullptr || lpServiceName[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A tag orders services within a load-order group, and there are no such groups here, so a
  // request for one is refused.
  if (lpBinaryPathName == nullptr || lpdwTagId != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The fields have no names in the request, so their order is part of the agreement with the
  // manager.
  CGateWriter request;
  request.U32(GateHandle(hSCManager));
  request.U32(MapGeneric(dwDesiredAccess, kServiceMapping));
  request.U32(dwServiceType);
  request.U32(dwStartType);
  request.U32(dwErrorControl);
  request.Name(Win32Internal::Utf8ToUtf16(lpServiceName));
  // Without a display name an empty one is sent, so that the path still comes third among the
  // names.
  request.Name(Win32Internal::Utf8ToUtf16(lpDisplayName != nullptr ? lpDisplayName : ""));
  request.Name(Win32Internal::Utf8ToUtf16(lpBinaryPathName));
  GATE_REPLY reply{};
  return Ask(GateSvcCreateService, request, &reply) ? ScHandle(reply.Information) : nullptr;
}

// The handle stays open after this and still needs CloseServiceHandle.
BOOL WINAPI DeleteService(SC_HANDLE hService)
{
  CGateWriter request;
  request.U32(GateHandle(hService));
  GATE_REPLY reply{};
  return Ask(GateSvcDeleteService, request, &reply);
}

// Takes manager and service handles alike; both go out in the same request.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
  CGateWriter request;
  request.U32(GateHandle(hSCObject));
  GATE_REPLY reply{};
  return Ask(GateSvcClose, request, &reply);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS status{};
  const BOOL done = StatusRequest(GateSvcQueryStatus, hService, 0, &status);
  // On failure the caller's structure is left untouched.
  if (done) {
    ToServiceStatus(status, lpServiceStatus);
  }
  return done;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded)
{
  if (InfoLevel != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  // The needed size is stored before the buffer is looked at, so a call with a null buffer fails
  // with ERROR_INSUFFICIENT_BUFFER but tells how much to allocate.
  if (pcbBytesNeeded == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS status{};
  const BOOL done = StatusRequest(GateSvcQueryStatus, hService, 0, &status);
  if (done) {
    // Copied as bytes, since a buffer given as LPBYTE need not be aligned for the structure.
    memcpy(lpBuffer, &status, sizeof(status));
  }
  return done;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS status{};
  const BOOL done = StatusRequest(GateSvcControl, hService, dwControl, &status);
  // Decides below whether the status is passed on. With other errors the caller's structure is not
  // written.
  const DWORD error = GetLastError();
  // The manager answers the current status also when the control is refused for the service's state.
  if (done || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || error == ERROR_SERVICE_NOT_ACTIVE ||
      error == ERROR_INVALID_SERVICE_CONTROL) {
    ToServiceStatus(status, lpServiceStatus);
  }
  SetLastError(error);
  return done;
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD, LPCSTR*)
{
  CGateWriter request;
  request.U32(GateHandle(hService));
  GATE_REPLY reply{};
  return Ask(GateSvcStart, request, &reply);
}

// Each call fetches the whole list again and hands out a part of it. The resume handle is the
// index of the first service not yet returned, so it fits only as long as the list and the filters
// stay the same.
BOOL WINAPI EnumServicesStatusExA(SC_HANDLE hSCManager, SC_ENUM_TYPE InfoLevel, DWORD dwServiceType,
                                  DWORD dwServiceState, LPBYTE lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                                  LPDWORD lpServicesReturned, LPDWORD lpResumeHandle, LPCSTR pszGroupName)
{
  if (InfoLevel != SC_ENUM_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (pcbBytesNeeded == nullptr || lpServicesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbBytesNeeded = 0;
  *lpServicesReturned = 0;
  CGateWriter request;
  request.U32(GateHandle(hSCManager));
  request.U32(dwServiceType);
  request.U32(dwServiceState);
  GATE_REPLY reply{};
  if (!Ask(GateSvcEnumerate, request, &reply)) {
    return FALSE;
  }
  std::vector<SERVICE_ENTRY_TEXT> entries;
  CGateReader reader(reply.Data.data(), reply.Data.size());
  ULONG count = 0;
  if (!reader.U32(&count)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  for (ULONG i = 0; i < count; i++) {
    std::u16string name, displayName;
    SERVICE_ENTRY_TEXT entry{};
    // A reply that ends early fails the whole call; nothing has been written to the caller's
    // buffer by then.
    if (!reader.Name(&name, KV_GATE_MAX_NAME_BYTES) || !reader.Name(&displayName, KV_GATE_MAX_NAME_BYTES) ||
        !ReadStatus(reader, &entry.Status)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    entry.Name = Win32Internal::Utf16ToUtf8(reinterpret_cast<LPCWSTR>(name.c_str()));
    entry.DisplayName = Win32Internal::Utf16ToUtf8(reinterpret_cast<LPCWSTR>(displayName.c_str()));
    // No service here belongs to a load-order group.
    if (pszGroupName == nullptr || pszGroupName[0] == 0) {
      // With a group name the list stays empty, and the call succeeds with no services. The
      // records are still read, so a damaged reply is noticed all the same.
      entries.push_back(std::move(entry));
    }
  }

  // The records first, their texts behind them; as many whole records as fit, the rest for the next call.
  size_t next = lpResumeHandle != nullptr ? *lpResumeHandle : 0;
  // An index behind the end gives an empty last part: success, no records and the resume handle
  // back at 0.
  if (next > entries.size()) {
    next = entries.size();
  }
  size_t fitting = next;
  DWORD used = 0;
  // With records of 78, 80 and 90 bytes and a buffer of 160, the first two fit with 158 and the
  // third does not. A null buffer takes none, which makes the call a query for the size.
  while (fitting < entries.size() && lpServices != nullptr && used + RecordBytes(entries[fitting]) <= cbBufSize) {
    used += RecordBytes(entries[fitting]);
    fitting++;
  }
  auto* records = reinterpret_cast<LPENUM_SERVICE_STATUS_PROCESSA>(lpServices);
  // The number of fitting records must be known before this, as the texts start right behind the
  // last one. For two records of 56 bytes they start at 112 and fill the 46 bytes up to 158.
  char* texts = reinterpret_cast<char*>(lpServices) + (fitting - next) * sizeof(ENUM_SERVICE_STATUS_PROCESSA);
  for (size_t i = next; i < fitting; i++) {
    ENUM_SERVICE_STATUS_PROCESSA& record = records[i - next];
    record.ServiceStatusProcess = entries[i].Status;
    // Both text pointers lead into the caller's own buffer, so a plain copy of the buffer would
    // still point into the first one.
    record.lpServiceName = texts;
    memcpy(texts, entries[i].Name.c_str(), entries[i].Name.size() + 1);
    texts += entries[i].Name.size() + 1;
    record.lpDisplayName = texts;
    memcpy(texts, entries[i].DisplayName.c_str(), entries[i].DisplayName.size() + 1);
    texts += entries[i].DisplayName.size() + 1;
  }
  *lpServicesReturned = static_cast<DWORD>(fitting - next);
  if (fitting < entries.size()) {
    // Counts only the services left over, not those just returned: 90 in the example above, or 248
    // when nothing fitted.
    DWORD needed = 0;
    for (size_t i = fitting; i < entries.size(); i++) {
      needed += RecordBytes(entries[i]);
    }
    *pcbBytesNeeded = needed;
    if (lpResumeHandle != nullptr) {
      *lpResumeHandle = static_cast<DWORD>(fitting);
    }
    // The call fails although records may have been delivered; lpServicesReturned tells how many
    // are valid.
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // After the last part the handle returns to 0, so another call starts from the beginning.
  if (lpResumeHandle != nullptr) {
    *lpResumeHandle = 0;
  }
  return TRUE;
}

} // extern "C"
