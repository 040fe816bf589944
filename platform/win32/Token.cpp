// advapi32 tokens and privileges, the process's elevation, and ExitWindowsEx. One token per process: its shutdown
// privilege is held by every process and disabled until enabled; the privileges the setup tools name are known.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "GateClient.h"
#include "HandleTable.h"
#include "Win32Internal.h"
#include "win/securitybaseapi.h"

namespace {

// Low parts of the privilege LUIDs. LookupPrivilegeValueA hands them out and AdjustTokenPrivileges
// compares against them, so both must use the same constants.
constexpr DWORD kShutdownPrivilege = 19;
constexpr DWORD kLoadDriverPrivilege = 10;
constexpr DWORD kBackupPrivilege = 17;
constexpr DWORD kRestorePrivilege = 18;

struct PRIVILEGE_NAME {
  const char* Name;
  DWORD Value;
};

const PRIVILEGE_NAME kPrivileges[] = {
    {"SeLoadDriverPrivilege", kLoadDriverPrivilege},
    {"SeBackupPrivilege", kBackupPrivilege},
    {"SeRestorePrivilege", kRestorePrivilege},
    {SE_SHUTDOWN_NAME, kShutdownPrivilege},
};

// One flag for the whole process: it is not kept in the token object, so a change through one
// token handle holds for all of them and outlasts the handle. ExitWindowsEx reads it.
std::atomic<bool> g_ShutdownEnabled{false};

class CTokenObject : public CWin32Object {
public:
  CTokenObject() : CWin32Object(Win32ObjectToken) {}
};

} // namespace

namespace Win32Internal {

// Elevated unless the variable is exactly "1"; unset or "0" both count as elevated. The
// environment is read on each call.
bool IsElevated()
{
  const char* notElevated = getenv("KV_NOT_ELEVATED");
  return notElevated == nullptr || strcmp(notElevated, "1") != 0;
}

} // namespace Win32Internal

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle)
{
  // Accepts just the value GetCurrentProcess returns; a handle to another process is refused.
  if (ProcessHandle != GetCurrentProcess() || TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *TokenHandle = CHandleTable::Insert(new CTokenObject);
  return *TokenHandle != nullptr;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
  // A system name may be null or empty; a named system is refused.
  if (lpName == nullptr || lpLuid == nullptr || (lpSystemName != nullptr && lpSystemName[0] != '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const PRIVILEGE_NAME& privilege : kPrivileges) {
    if (strcasecmp(privilege.Name, lpName) == 0) {
      lpLuid->LowPart = privilege.Value;
      lpLuid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState, DWORD,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
  CObjectReference<CTokenObject> token(CHandleTable::Reference(TokenHandle, Win32ObjectToken));
  if (!token) {
    return FALSE;
  }
  // The previous state is not reported, so a caller that asks for it fails here, before any
  // privilege changes.
  if (PreviousState != nullptr || ReturnLength != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DisableAllPrivileges) {
    g_ShutdownEnabled.store(false);
    // Callers read the last error even after TRUE to learn whether everything was assigned, so an
    // older error must be cleared.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (NewState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool allAssigned = true;
  for (DWORD i = 0; i < NewState->PrivilegeCount; i++) {
    const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
    // Only the shutdown privilege has state to change. Other entries just affect the last error:
    // without elevation, enabling shutdown and backup together turns shutdown on, returns TRUE and
    // leaves ERROR_NOT_ALL_ASSIGNED.
    if (entry.Luid.LowPart == kShutdownPrivilege && entry.Luid.HighPart == 0) {
      g_ShutdownEnabled.store((entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    } else if (!Win32Internal::IsElevated()) {
      allAssigned = false;
    }
  }
  // As on Windows the call succeeds also when the token lacks a privilege, and says so in the last error.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// Needs the shutdown privilege enabled first through AdjustTokenPrivileges; then it sends the
// flags in a GateRestart call and waits on its status.
BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD)
{
  if (!g_ShutdownEnabled.load()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  CGateWriter restart;
  restart.U32(uFlags);
  GATE_REPLY reply;
  const NTSTATUS status = CGateClient::Instance().Call(GateRestart, restart.Buffer(), &reply);
  if (!NT_SUCCESS(status)) {
    // A missing connection becomes ERROR_NOT_READY; other failures take the usual translation from
    // NTSTATUS.
    SetLastError(status == STATUS_DEVICE_NOT_CONNECTED ? ERROR_NOT_READY : RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

} // extern "C"
