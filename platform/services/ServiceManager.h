// The PC's service control manager. A service is a key under Services with a Type value. Kernel driver services
// are RUNNING while their image is loaded; a stop unloads a legacy driver. Win32 services have no process in this
// PC: each is a small state machine whose reaction to a start or stop is scripted (`simpc service`). A service
// marked for deletion loses its key once it is stopped and its last handle is closed, or else at the next boot.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <gate/GateServer.h>

// How a Win32 service reacts to a start or a stop.
enum class SERVICE_REACTION {
  AfterQueries, // pending, then the wanted state at the N-th status query (0: at once)
  Never,        // pending for good
  Refuse,       // controls refused with ERROR_SERVICE_CANNOT_ACCEPT_CTRL
  FallBack,     // a start goes pending and then back to STOPPED
};

struct SERVICE_SCRIPT {
  SERVICE_REACTION Reaction = SERVICE_REACTION::AfterQueries;
  ULONG Queries = 1;
};

class CServiceManager : public IGateServices {
public:
  // NT 6.x profiles have the Program Compatibility Assistant, a running Win32 service.
  explicit CServiceManager(ULONG majorVersion);

  ULONG OpenManager(const std::u16string& database, ULONG access, PVOID* handle) override;
  ULONG OpenService(PVOID manager, const std::u16string& name, ULONG access, PVOID* handle) override;
  ULONG CreateService(PVOID manager, const GATE_SERVICE_CREATE& service, ULONG access, PVOID* handle) override;
  ULONG DeleteService(PVOID service) override;
  ULONG QueryStatus(PVOID service, GATE_SERVICE_STATUS* status) override;
  ULONG Control(PVOID service, ULONG control, GATE_SERVICE_STATUS* status) override;
  ULONG Start(PVOID service) override;
  ULONG Enumerate(PVOID manager, ULONG serviceType, ULONG serviceState,
                  std::vector<GATE_SERVICE_RECORD>* records) override;
  VOID Close(PVOID handle) override;

  // The reaction of a Win32 service from now on; ERROR_SERVICE_DOES_NOT_EXIST for no such Win32 service.
  ULONG SetScript(const std::u16string& name, const SERVICE_SCRIPT& script);
  // Puts a Win32 service into SERVICE_STOPPED or SERVICE_RUNNING at once.
  ULONG SetState(const std::u16string& name, ULONG state);

private:
  struct HANDLE_OBJECT;
  struct SERVICE_ENTRY {
    ULONG OpenHandles = 0;
    bool MarkedForDelete = false;
    bool StopPending = false; // a driver whose unload waits for the last close of its devices
    bool StateKnown = false;  // Win32 services: State was set from the start type
    ULONG State = 1;
    ULONG Target = 1;
    ULONG QueriesLeft = 0;
    SERVICE_SCRIPT Script;
  };
  struct SERVICE_KEY {
    std::u16string Name; // as the key spells it
    std::u16string DisplayName;
    ULONG Type = 0;
    ULONG Start = 3;
  };

  // At the boot: removes the keys of the services marked for deletion before the restart.
  static void RemoveMarkedServices();
  static bool ReadServiceKey(const std::u16string& name, SERVICE_KEY* key);
  SERVICE_ENTRY& EntryLocked(const std::u16string& name);
  GATE_SERVICE_STATUS StatusLocked(const SERVICE_KEY& key, bool query);
  void BeginPendingLocked(SERVICE_ENTRY& entry, ULONG pending, ULONG target);
  void RemoveIfDoneLocked(const SERVICE_KEY& key);
  HANDLE_OBJECT* ServiceObject(PVOID handle, ULONG access, SERVICE_KEY* key, ULONG* error);

  std::mutex m_Lock;
  std::map<std::u16string, SERVICE_ENTRY> m_Entries; // by upper-cased name
};
