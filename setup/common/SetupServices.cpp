/*
 * Queries, starts, stops and deletes Windows services, and looks for ISDN and CAPI drivers of
 * other makers. The functions open the service manager with full access, which needs administrator
 * rights, and close their handles before returning. checkService and deleteService share
 * OpenForCheck, while setServiceStatus opens the handles itself because its log parameter can
 * silence messages. getServices reads the whole driver list in one go and tests it by name.
 */
#include "SetupServices.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "SetupLog.h"
#include "SetupMessage.h"

namespace {

constexpr UINT kCaptionCannotRun = 135; // "The program cannot be executed."
constexpr UINT kCaptionError = 1046;
constexpr UINT kTextNeedsAdmin = 136; // "Restart the program with administrator access rights."
constexpr UINT kAdminBox = MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL | MB_TOPMOST;
// The longest wait for a state change, a little over 33 minutes.
constexpr time_t kServiceDeadlineSeconds = 2000;
constexpr DWORD kPollMilliseconds = 500;

// "Service: name, Status: n", bounded like every log field.
std::string ServiceValue(LPCSTR name, DWORD state)
{
  char value[kLogLineLimit];
  snprintf(value, sizeof(value), "Service: %s, Status: %d", name, static_cast<int>(state));
  return value;
}

// The manager and the service, both with full access, as checkService and deleteService open them; false after
// the box or log entry of the caller's caption.
bool OpenForCheck(LPCSTR caption, LPCSTR name, SC_HANDLE* manager, SC_HANDLE* service, int* accessDenied)
{
  *manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (*manager == nullptr) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      ShowMessage(kCaptionCannotRun, kTextNeedsAdmin, kAdminBox);
      // deleteService passes null here, as it does not hand this reason on.
      if (accessDenied != nullptr) {
        *accessDenied = 1;
      }
      ShortLogEntry(caption, "Fehlende Adminrechte.\r\n", name);
    } else {
      // Not quiet, so the user sees the system's error text in a box.
      ReportError("OpenSCManager", name, FALSE);
    }
    return false;
  }
  *service = OpenServiceA(*manager, name, SERVICE_ALL_ACCESS);
  if (*service == nullptr) {
    ShortLogEntry(caption, "Kein Handle auf den Service.\r\n", name);
    // On failure no handle is left open. On success the caller owns both and must close them.
    CloseServiceHandle(*manager);
    return false;
  }
  return true;
}

// If the query fails, the state keeps its previous value.
bool ReadState(SC_HANDLE service, DWORD* state)
{
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service, &status)) {
    return false;
  }
  *state = status.dwCurrentState;
  return true;
}

// Case-sensitive, as the names are compared.
bool Contains(LPCSTR text, LPCSTR part)
{
  return text != nullptr && strstr(text, part) != nullptr;
}

// Matches names that contain "capi" in lower case, except exactly "kvcapi" and "oscapi": "xcapi"
// is foreign, and so is "kvcapi2".
bool IsForeignCapi(const ENUM_SERVICE_STATUS_PROCESSA& service)
{
  return Contains(service.lpServiceName, "capi") && strcmp(service.lpServiceName, "kvcapi") != 0 &&
         strcmp(service.lpServiceName, "oscapi") != 0;
}

// "base" in the service name is too common to count alone, so the display name must contain
// "FRITZ" as well. The other two names suffice by themselves.
bool IsForeignIsdn(const ENUM_SERVICE_STATUS_PROCESSA& service)
{
  return (Contains(service.lpDisplayName, "FRITZ") && Contains(service.lpServiceName, "base")) ||
         Contains(service.lpServiceName, "AVMWAN") || Contains(service.lpServiceName, "AVMCOWAN");
}

} // namespace

// The states run from 1 to 7 without a gap, so SERVICE_RUNNING, 4, takes index 3. A value outside,
// such as 0, gives "UNDEFINED".
LPCSTR ServiceStateName(DWORD state)
{
  static const char* const kNames[] = {"SERVICE_STOPPED", "SERVICE_START_PENDING",    "SERVICE_STOP_PENDING",
                                       "SERVICE_RUNNING", "SERVICE_CONTINUE_PENDING", "SERVICE_PAUSE_PENDING",
                                       "SERVICE_PAUSED"};
  return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? kNames[state - SERVICE_STOPPED] : "UNDEFINED";
}

// True means that the service exists and is not known to be in the given state. False means that
// it is in that state or could not be opened. Without query, or if the state cannot be read, an
// opened service gives true.
bool checkService(LPCSTR name, BOOL query, DWORD state, int* accessDenied)
{
  SC_HANDLE manager, service;
  if (!OpenForCheck("checkService", name, &manager, &service, accessDenied)) {
    return false;
  }
  bool result = true;
  DWORD current;
  if (query && ReadState(service, &current)) {
    result = current != state;
    ShortLogEntry("checkService",
                  result ? "Status entspricht nicht dem Angefordertem.\r\n"
                         : "Service hat den angeforderten Status.\r\n",
                  ServiceValue(name, current).c_str());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

// Returns true once the stop or start request was accepted, and false if the service was already
// in the wanted state or could not be opened. True does not say that the state was reached before
// the deadline; the last state read, left in *state, does.
bool setServiceStatus(SERVICE_FORM form, LPCSTR name, DWORD* state, DWORD wanted, BOOL log)
{
  const time_t deadline = time(nullptr) + kServiceDeadlineSeconds;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    if (log && GetLastError() == ERROR_ACCESS_DENIED) {
      ShowMessage(kCaptionError, kTextNeedsAdmin, kAdminBox);
    } else if (log) {
      ShortLogEntry("setServiceStatus:OpenSCManager", "Datenbank konnte nicht geöffnet werden.\r\n", name);
    }
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    if (log) {
      ShortLogEntry("setServiceStatus:OpenService", "Service nicht vorhanden.\r\n", name);
    }
    CloseServiceHandle(manager);
    return false;
  }
  char caption[kLogLineLimit];
  snprintf(caption, sizeof(caption), "setServiceStatus:%s", name);
  ReadState(service, state);
  if (log) {
    ShortLogEntry(caption, "Service Status.\r\n", ServiceStateName(*state));
  }

  bool changing;
  if (form == SERVICE_FORM::Stop) {
    SERVICE_STATUS status;
    // The wanted state is passed as the control code. This works because SERVICE_STOPPED and
    // SERVICE_CONTROL_STOP are both 1, so the Stop form must be called with SERVICE_STOPPED.
    changing = *state != wanted && ControlService(service, wanted, &status);
  } else {
    // A start is tried only from the stopped state, so a paused or pending service is left alone.
    changing = *state == SERVICE_STOPPED && wanted == SERVICE_RUNNING && StartServiceA(service, 0, nullptr);
  }
  if (changing) {
    time_t now = time(nullptr);
    // Services change state some time after the request returns. The state is therefore polled
    // twice a second, with at least one pause before the first read.
    do {
      Sleep(kPollMilliseconds);
      ReadState(service, state);
      now = time(nullptr);
    } while (*state != wanted && now <= deadline);
    if (log) {
      ShortLogEntry(caption, form == SERVICE_FORM::Stop ? "Status gesetzt.\r\n" : "Service gestartet.\r\n",
                    ServiceStateName(wanted));
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return changing;
}

bool DeleteServiceLogged(SC_HANDLE service, LPCSTR name)
{
  // Windows only marks the service here. It disappears after it has stopped and the last open
  // handle to it is closed.
  const bool deleted = DeleteService(service) != FALSE;
  ShortLogEntry("deleteService", deleted ? "Service wurde gelöscht.\r\n" : "Service konnte nicht gelöscht werden.\r\n",
                name);
  return deleted;
}

// Deletes only if query is set and the service is in wantedState. Without query, or in another
// state, the service stays and the result is still true. False means that it could not be opened
// or that the deletion failed.
bool deleteService(LPCSTR name, BOOL query, DWORD wantedState)
{
  SC_HANDLE manager, service;
  if (!OpenForCheck("deleteService", name, &manager, &service, nullptr)) {
    return false;
  }
  bool result = true;
  DWORD current;
  if (query && ReadState(service, &current)) {
    if (current == wantedState) {
      ShortLogEntry("deleteService", "Service hat den angeforderten Status.\r\n", name);
      result = DeleteServiceLogged(service, name);
    } else {
      ShortLogEntry("deleteService",
                    "Status entspricht nicht dem Angefordertem. Service kann nicht gelöscht werden.\r\n", name);
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

// Returns true if at least one foreign driver was found, and false for none as well as for a
// failed listing. The foreign flag is set to 1 but never cleared, so the caller must initialise
// it.
bool getServices(int* foreign, int* allStopped)
{
  SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    return false;
  }
  *allStopped = 1;
  DWORD needed = 0, count = 0, resume = 0;
  // The call without a buffer is meant to fail with ERROR_MORE_DATA, which leaves the size in
  // needed. Any other outcome means there is nothing to list.
  if (EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0, &needed,
                            &count, &resume, nullptr) ||
      GetLastError() != ERROR_MORE_DATA) {
    CloseServiceHandle(manager);
    return false;
  }
  std::vector<BYTE> buffer(needed);
  // The resume position must be 0 again, so that the second call lists from the first service.
  resume = 0;
  const BOOL listed = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL,
                                            buffer.data(), needed, &needed, &count, &resume, nullptr);
  CloseServiceHandle(manager);
  if (!listed) {
    return false;
  }
  bool found = false;
  // The names in the entries point into the same buffer, so it must live until the loop is done.
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
  for (DWORD i = 0; i < count; i++) {
    const ENUM_SERVICE_STATUS_PROCESSA& service = services[i];
    const DWORD state = service.ServiceStatusProcess.dwCurrentState;
    // The two rules are tested separately, so a driver that meets both is logged twice.
    for (bool holds : {IsForeignCapi(service), IsForeignIsdn(service)}) {
      if (!holds) {
        continue;
      }
      *foreign = 1;
      found = true;
      ShortLogEntry("getServices",
                    state == SERVICE_STOPPED ? "Service hat den Status SERVICE_STOPPED.\r\n"
                                             : "Service hat nicht den Status SERVICE_STOPPED.\r\n",
                    ServiceValue(service.lpServiceName, state).c_str());
      if (state != SERVICE_STOPPED) {
        *allStopped = 0;
      }
    }
  }
  return found;
}
