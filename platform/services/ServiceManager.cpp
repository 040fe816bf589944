/*
 * Answers service control calls from two sources: the registry key of a service, read again on
 * each call, gives type, start type and display name, while m_Entries holds handle counts, pending
 * transitions and scripts. A call on a service handle takes m_Lock, passes ServiceObject for the
 * handle and access checks, and then works on the entry. Methods ending in Locked expect m_Lock to
 * be held already. Scripted transitions advance only through QueryStatus, and a service marked for
 * deletion is removed in Close or by the constructor.
 */
#include "ServiceManager.h"

#include <algorithm>
#include <filesystem>

#include <win/winerror.h>
#include <win/winsvcdefs.h>

#include "ldr_loader.h"
#include "pnp_internal.h"
#include "pnp_manager.h"

// What a PVOID handle points to. The open and create calls allocate it and Close frees it. Access
// holds the rights asked for at the open, which later calls are checked against; Name is empty for
// a manager handle.
struct CServiceManager::HANDLE_OBJECT {
  bool IsManager;
  ULONG Access;
  std::u16string Name;
};

namespace {

// Ends in a backslash so that a service name can be appended directly; RemoveMarkedServices cuts
// it off to open the parent key.
const std::u16string kServicesKey = PnpMachineRoot + u"\\Services\\";
const char16_t kCompatibilityAssistant[] = u"PcaSvc";
// The value by which a service marked for deletion is known in the registry.
const char16_t kDeleteFlag[] = u"DeleteFlag";

// Folds only a to z and leaves other units as they are. The result is the key into m_Entries, so
// spellings that differ in ASCII case share one entry.
std::u16string Upper(const std::u16string& text)
{
  std::u16string folded = text;
  for (char16_t& unit : folded) {
    if (unit >= u'a' && unit <= u'z') {
      unit = static_cast<char16_t>(unit - u'a' + u'A');
    }
  }
  return folded;
}

bool IsDriver(ULONG type)
{
  return (type & SERVICE_DRIVER) != 0;
}

bool IsPending(ULONG state)
{
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
}

// The name becomes one component of a registry path, so a slash or backslash is refused: it could
// otherwise reach a key below or beside the service's own.
bool IsValidName(const std::u16string& name)
{
  return !name.empty() && name.size() <= 256 && name.find_first_of(u"/\\") == std::u16string::npos;
}

} // namespace

CServiceManager::CServiceManager(ULONG majorVersion)
{
  // Has to come before the check for the assistant. A marked PcaSvc key would otherwise count as
  // existing and then be deleted, leaving this boot without the service.
  RemoveMarkedServices();
  if (majorVersion < 6) {
    return;
  }
  SERVICE_KEY existing;
  // A key that is already there stays as it is, so a changed start type survives the next
  // construction.
  if (ReadServiceKey(kCompatibilityAssistant, &existing)) {
    return;
  }
  HANDLE key = PnpRegOpen(kServicesKey + kCompatibilityAssistant, true);
  if (key == NULL) {
    return;
  }
  PnpRegWriteDword(key, u"Type", SERVICE_WIN32_SHARE_PROCESS);
  // The automatic start type is what makes StatusLocked report the service as running when it is
  // first looked at.
  PnpRegWriteDword(key, u"Start", SERVICE_AUTO_START);
  PnpRegWriteDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
  PnpRegWriteString(key, u"DisplayName", u"Program Compatibility Assistant Service");
  PnpRegWriteString(key, u"ImagePath", u"%SystemRoot%\\system32\\svchost.exe -k LocalSystemNetworkRestricted");
  PnpRegClose(key);
}

void CServiceManager::RemoveMarkedServices()
{
  HANDLE services = PnpRegOpen(kServicesKey.substr(0, kServicesKey.size() - 1), false);
  if (services == NULL) {
    return;
  }
  // The names are collected before the loop deletes anything, so the deletions cannot shift the
  // enumeration.
  const std::vector<std::u16string> names = PnpRegSubkeys(services);
  PnpRegClose(services);
  for (const std::u16string& name : names) {
    HANDLE key = PnpRegOpen(kServicesKey + name, false);
    ULONG marked = 0;
    const bool deleted = key != NULL && PnpRegReadDword(key, kDeleteFlag, &marked) && marked != 0;
    PnpRegClose(key);
    if (deleted) {
      PnpRegDeleteTree(kServicesKey + name);
      DbgPrint("simpc: boot deletes service %s\n", PnpNarrow(name).c_str());
    }
  }
}

// A key counts as a service only if it has a Type value; false can therefore also mean that the
// key exists without one. A missing Start reads as demand start and a missing DisplayName as the
// service name.
bool CServiceManager::ReadServiceKey(const std::u16string& name, SERVICE_KEY* service)
{
  if (!IsValidName(name)) {
    return false;
  }
  HANDLE key = PnpRegOpen(kServicesKey + name, false);
  if (key == NULL) {
    return false;
  }
  const bool found = PnpRegReadDword(key, u"Type", &service->Type);
  if (!PnpRegReadDword(key, u"Start", &service->Start)) {
    service->Start = SERVICE_DEMAND_START;
  }
  if (!PnpRegReadString(key, u"DisplayName", &service->DisplayName)) {
    service->DisplayName = name;
  }
  PnpRegClose(key);
  service->Name = name;
  return found;
}

// Creates a default entry on first use. References into a std::map stay valid while other entries
// are added, so callers may keep one across StatusLocked; only the erase in RemoveIfDoneLocked
// ends it.
CServiceManager::SERVICE_ENTRY& CServiceManager::EntryLocked(const std::u16string& name)
{
  return m_Entries[Upper(name)];
}

// Starts a scripted transition. With Queries 2 the first status query still reports the pending
// state and the second reports the target; with 0 the target is set here, unless the reaction is
// Never. Callers run StatusLocked first, because it sets StateKnown; without that the next status
// would overwrite State from the start type.
void CServiceManager::BeginPendingLocked(SERVICE_ENTRY& entry, ULONG pending, ULONG target)
{
  entry.State = pending;
  entry.Target = target;
  entry.QueriesLeft = entry.Script.Queries;
  if (entry.Script.Reaction != SERVICE_REACTION::Never && entry.QueriesLeft == 0) {
    entry.State = target;
  }
}

// Works out the current state and updates the entry on the way. Pass query as true only for a
// client's status query: it uses up one step of the script, while internal looks must leave the
// count alone.
GATE_SERVICE_STATUS CServiceManager::StatusLocked(const SERVICE_KEY& key, bool query)
{
  SERVICE_ENTRY& entry = EntryLocked(key.Name);
  GATE_SERVICE_STATUS status{};
  status.ServiceType = key.Type;
  if (IsDriver(key.Type)) {
    const bool loaded = KvFindDriver(key.Name.c_str()) != NULL;
    // Once the image is gone the pending stop is over. Clearing the flag here lets a later load of
    // the same driver read as running.
    entry.StopPending = entry.StopPending && loaded;
    status.CurrentState = !loaded ? SERVICE_STOPPED : entry.StopPending ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
  } else {
    if (!entry.StateKnown) {
      entry.StateKnown = true;
      // Boot, system and automatic start (0 to 2) begin as running, demand start and disabled (3
      // and 4) as stopped. This happens once per entry; afterwards only transitions and SetState
      // change the state.
      entry.State = key.Start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
    }
    if (query && IsPending(entry.State) && entry.Script.Reaction != SERVICE_REACTION::Never) {
      if (entry.QueriesLeft > 0) {
        entry.QueriesLeft--;
      }
      if (entry.QueriesLeft == 0) {
        entry.State = entry.Target;
      }
    }
    status.CurrentState = entry.State;
  }
  status.ControlsAccepted = status.CurrentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  return status;
}

// Deletes the key and the entry when the service is marked, has no open handle and is stopped. If
// one condition fails nothing changes, and a later Close tries again. The iterator survives the
// StatusLocked call because the entry it looks up already exists.
void CServiceManager::RemoveIfDoneLocked(const SERVICE_KEY& key)
{
  auto it = m_Entries.find(Upper(key.Name));
  if (it == m_Entries.end() || !it->second.MarkedForDelete || it->second.OpenHandles != 0 ||
      StatusLocked(key, false).CurrentState != SERVICE_STOPPED) {
    return;
  }
  PnpRegDeleteTree(kServicesKey + key.Name);
  m_Entries.erase(it);
}

// Accepts an empty database name or ServicesActive in any case. The connect right is added to
// whatever was asked for. No lock is needed, as no shared state is touched.
ULONG CServiceManager::OpenManager(const std::u16string& database, ULONG access, PVOID* handle)
{
  if (!database.empty() && Upper(database) != u"SERVICESACTIVE") {
    return ERROR_DATABASE_DOES_NOT_EXIST;
  }
  *handle = new HANDLE_OBJECT{true, access | SC_MANAGER_CONNECT, std::u16string()};
  return ERROR_SUCCESS;
}

ULONG CServiceManager::OpenService(PVOID manager, const std::u16string& name, ULONG access, PVOID* handle)
{
  auto* object = static_cast<HANDLE_OBJECT*>(manager);
  if (!object->IsManager) {
    return ERROR_INVALID_HANDLE;
  }
  if (!IsValidName(name)) {
    return ERROR_INVALID_NAME;
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  if (!ReadServiceKey(name, &key)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // A marked service takes no new handles, so its count can only fall towards the zero that
  // RemoveIfDoneLocked waits for.
  SERVICE_ENTRY& entry = EntryLocked(name);
  if (entry.MarkedForDelete) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  entry.OpenHandles++;
  *handle = new HANDLE_OBJECT{false, access, name};
  return ERROR_SUCCESS;
}

ULONG CServiceManager::CreateService(PVOID manager, const GATE_SERVICE_CREATE& service, ULONG access, PVOID* handle)
{
  auto* object = static_cast<HANDLE_OBJECT*>(manager);
  if (!object->IsManager) {
    return ERROR_INVALID_HANDLE;
  }
  if ((object->Access & SC_MANAGER_CREATE_SERVICE) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (!IsValidName(service.Name)) {
    return ERROR_INVALID_NAME;
  }
  // Exactly one of the four types is accepted; a value that combines them or carries extra flags
  // is refused. Boot and system start are left to drivers by the check below.
  const bool knownType =
      service.ServiceType == SERVICE_KERNEL_DRIVER || service.ServiceType == SERVICE_FILE_SYSTEM_DRIVER ||
      service.ServiceType == SERVICE_WIN32_OWN_PROCESS || service.ServiceType == SERVICE_WIN32_SHARE_PROCESS;
  if (!knownType || service.StartType > SERVICE_DISABLED || service.ImagePath.empty() ||
      (!IsDriver(service.ServiceType) && service.StartType < SERVICE_AUTO_START)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY existing;
  // Only a key with a Type value blocks the creation. A bare key of that name is opened and filled
  // in instead.
  if (ReadServiceKey(service.Name, &existing)) {
    return EntryLocked(service.Name).MarkedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  }
  HANDLE key = PnpRegOpen(kServicesKey + service.Name, true);
  if (key == NULL) {
    return ERROR_CANTWRITE;
  }
  PnpRegWriteDword(key, u"Type", service.ServiceType);
  PnpRegWriteDword(key, u"Start", service.StartType);
  PnpRegWriteDword(key, u"ErrorControl", service.ErrorControl);
  PnpRegWriteString(key, u"ImagePath", service.ImagePath);
  if (!service.DisplayName.empty()) {
    PnpRegWriteString(key, u"DisplayName", service.DisplayName);
  }
  PnpRegClose(key);
  SERVICE_ENTRY& entry = EntryLocked(service.Name);
  // Resets what an earlier service of the same name may have left, such as its script. The count
  // of 1 stands for the handle returned here.
  entry = SERVICE_ENTRY();
  entry.OpenHandles = 1;
  *handle = new HANDLE_OBJECT{false, access, service.Name};
  return ERROR_SUCCESS;
}

// The common gate for calls on a service handle, run with m_Lock held. The handle must belong to a
// service and carry all the bits of access, and the key must still be readable. On success key is
// filled and error is ERROR_SUCCESS; on failure the result is null and error holds the code to
// return.
CServiceManager::HANDLE_OBJECT* CServiceManager::ServiceObject(PVOID handle, ULONG access, SERVICE_KEY* key,
                                                               ULONG* error)
{
  auto* object = static_cast<HANDLE_OBJECT*>(handle);
  if (object->IsManager) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((object->Access & access) != access) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!ReadServiceKey(object->Name, key)) {
    *error = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return object;
}

// Only marks the service, even when it is already stopped. The caller's own handle is still open,
// so the removal has to wait for Close.
ULONG CServiceManager::DeleteService(PVOID service)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  ULONG error;
  if (ServiceObject(service, DELETE, &key, &error) == nullptr) {
    return error;
  }
  SERVICE_ENTRY& entry = EntryLocked(key.Name);
  if (entry.MarkedForDelete) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  entry.MarkedForDelete = true;
  // The mark outlives a restart: a service that cannot be stopped loses its key at the next boot.
  HANDLE marked = PnpRegOpen(kServicesKey + key.Name, false);
  if (marked != NULL) {
    PnpRegWriteDword(marked, kDeleteFlag, 1);
    PnpRegClose(marked);
  }
  return ERROR_SUCCESS;
}

ULONG CServiceManager::QueryStatus(PVOID service, GATE_SERVICE_STATUS* status)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  ULONG error;
  if (ServiceObject(service, SERVICE_QUERY_STATUS, &key, &error) == nullptr) {
    return error;
  }
  *status = StatusLocked(key, true);
  return ERROR_SUCCESS;
}

ULONG CServiceManager::Control(PVOID service, ULONG control, GATE_SERVICE_STATUS* status)
{
  // Controls other than stop and interrogate need the pause and continue right and are then
  // refused as invalid, so a handle without that right gets ERROR_ACCESS_DENIED instead.
  const ULONG access = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                       : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                : SERVICE_PAUSE_CONTINUE;
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  ULONG error;
  if (ServiceObject(service, access, &key, &error) == nullptr) {
    return error;
  }
  // The status is filled in before the control is judged, so the caller also gets the current
  // state along with a refusal.
  SERVICE_ENTRY& entry = EntryLocked(key.Name);
  *status = StatusLocked(key, false);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    return status->CurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SUCCESS;
  }
  if (control != SERVICE_CONTROL_STOP) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  if (status->CurrentState == SERVICE_STOPPED) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (IsDriver(key.Type)) {
    if (entry.StopPending) {
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // A pending result means the image is still loaded. StopPending then makes the status read
    // STOP_PENDING and a second stop is refused until the image is gone.
    const NTSTATUS stopped = KvPnpStopService(key.Name);
    if (stopped == STATUS_PENDING) {
      entry.StopPending = true;
    } else if (!NT_SUCCESS(stopped)) {
      return stopped == STATUS_INVALID_DEVICE_STATE ? ERROR_SERVICE_NOT_ACTIVE : ERROR_INVALID_SERVICE_CONTROL;
    }
  } else {
    if (IsPending(entry.State) || entry.Script.Reaction == SERVICE_REACTION::Refuse) {
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // FallBack affects starts only, so a stop under it still ends in STOPPED. The status taken
    // below shows STOP_PENDING, or STOPPED at once when Queries is 0.
    BeginPendingLocked(entry, SERVICE_STOP_PENDING, SERVICE_STOPPED);
  }
  *status = StatusLocked(key, false);
  return ERROR_SUCCESS;
}

ULONG CServiceManager::Start(PVOID service)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  ULONG error;
  if (ServiceObject(service, SERVICE_START, &key, &error) == nullptr) {
    return error;
  }
  SERVICE_ENTRY& entry = EntryLocked(key.Name);
  if (entry.MarkedForDelete) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (key.Start == SERVICE_DISABLED) {
    return ERROR_SERVICE_DISABLED;
  }
  // Start and stop pending count as running here, so a second start during a transition is
  // refused.
  if (StatusLocked(key, false).CurrentState != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  if (!IsDriver(key.Type)) {
    // Returns success while the service may still be pending; the caller learns the outcome from
    // QueryStatus. Under FallBack that outcome is STOPPED although the start itself succeeded.
    BeginPendingLocked(entry, SERVICE_START_PENDING,
                       entry.Script.Reaction == SERVICE_REACTION::FallBack ? SERVICE_STOPPED : SERVICE_RUNNING);
    return ERROR_SUCCESS;
  }
  std::error_code missing;
  // The file is looked up by service name, not by ImagePath: service abc needs abc.sys in the
  // driver directory. The error_code overload turns a failed lookup into false instead of an
  // exception.
  if (!std::filesystem::is_regular_file(KvPnpDriverDirectory() + "/" + PnpNarrow(key.Name) + ".sys", missing)) {
    return ERROR_FILE_NOT_FOUND;
  }
  const NTSTATUS started = KvPnpStartService(key.Name);
  if (started == STATUS_IMAGE_ALREADY_LOADED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  return NT_SUCCESS(started) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

ULONG CServiceManager::Enumerate(PVOID manager, ULONG serviceType, ULONG serviceState,
                                 std::vector<GATE_SERVICE_RECORD>* records)
{
  auto* object = static_cast<HANDLE_OBJECT*>(manager);
  if (!object->IsManager) {
    return ERROR_INVALID_HANDLE;
  }
  if ((object->Access & SC_MANAGER_ENUMERATE_SERVICE) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  if ((serviceType & (SERVICE_DRIVER | SERVICE_WIN32)) == 0 || serviceState == 0 ||
      (serviceState & ~SERVICE_STATE_ALL) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE services = PnpRegOpen(PnpMachineRoot + u"\\Services", false);
  // The list is taken without the lock. Each name is read again under it below, so a service
  // deleted in between is skipped.
  std::vector<std::u16string> names = PnpRegSubkeys(services);
  PnpRegClose(services);
  std::sort(names.begin(), names.end(),
            [](const std::u16string& left, const std::u16string& right) { return Upper(left) < Upper(right); });
  std::lock_guard<std::mutex> guard(m_Lock);
  for (const std::u16string& name : names) {
    SERVICE_KEY key;
    if (!ReadServiceKey(name, &key) || (key.Type & serviceType) == 0) {
      continue;
    }
    // Listing passes false and so uses up no scripted queries. Pending services count as active,
    // since only STOPPED is inactive.
    const GATE_SERVICE_STATUS status = StatusLocked(key, false);
    const ULONG wanted = status.CurrentState == SERVICE_STOPPED ? SERVICE_INACTIVE : SERVICE_ACTIVE;
    if ((serviceState & wanted) != 0) {
      records->push_back(GATE_SERVICE_RECORD{key.Name, key.DisplayName, status});
    }
  }
  return ERROR_SUCCESS;
}

VOID CServiceManager::Close(PVOID handle)
{
  auto* object = static_cast<HANDLE_OBJECT*>(handle);
  if (!object->IsManager) {
    std::lock_guard<std::mutex> guard(m_Lock);
    SERVICE_ENTRY& entry = EntryLocked(object->Name);
    // The count is unsigned: going below zero would wrap to a huge value and keep a marked service
    // from being removed.
    if (entry.OpenHandles > 0) {
      entry.OpenHandles--;
    }
    SERVICE_KEY key;
    if (ReadServiceKey(object->Name, &key)) {
      RemoveIfDoneLocked(key);
    }
  }
  delete object;
}

// Drivers are refused because their state follows the loaded image, not a script. In a transition
// already under way the query count stays as it was, but the new reaction applies from the next
// query.
ULONG CServiceManager::SetScript(const std::u16string& name, const SERVICE_SCRIPT& script)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  if (!ReadServiceKey(name, &key) || IsDriver(key.Type)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  EntryLocked(name).Script = script;
  return ERROR_SUCCESS;
}

ULONG CServiceManager::SetState(const std::u16string& name, ULONG state)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  SERVICE_KEY key;
  if (!ReadServiceKey(name, &key) || IsDriver(key.Type)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  SERVICE_ENTRY& entry = EntryLocked(name);
  // Without this the first status would replace the given state with the one derived from the
  // start type. The script is kept for later starts and stops.
  entry.StateKnown = true;
  entry.State = state;
  return ERROR_SUCCESS;
}
