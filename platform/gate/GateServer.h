// The PC's end of the gate: a listening socket "gate" in the machine folder; one CGateConnection, with its own
// process record at the I/O manager, per connected process. Any process that hosts the kernel starts it.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "GateCodec.h"

class CGateConnection;
typedef struct _KV_PROCESS KV_PROCESS, *PKV_PROCESS;

// An event of the PC for the processes' windows (GateDevEvent).
struct GATE_DEVICE_EVENT {
  ULONG Target; // GATE_TARGET_...
  ULONG Event;  // GATE_EVENT_...
  // GATE_TARGET_INTERFACE
  GUID InterfaceClass;
  std::u16string Link;
  // GATE_TARGET_HANDLE: the device the registered handles are open on, as DeviceOfHandle names it
  PVOID Device;
};

// Registry access for advapi32, as the PC's registry store offers it. Keys are opened per process and named by
// the gate's key handles; paths are full registry paths ("\Registry\Machine\...") or relative to an open key.
class IGateRegistry {
public:
  virtual ~IGateRegistry() = default;
  virtual NTSTATUS OpenKey(PVOID parent, const std::u16string& path, bool create, PVOID* key, bool* created) = 0;
  virtual VOID CloseKey(PVOID key) = 0;
  virtual NTSTATUS QueryValue(PVOID key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data) = 0;
  virtual NTSTATUS SetValue(PVOID key, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) = 0;
  virtual NTSTATUS DeleteValue(PVOID key, const std::u16string& name) = 0;
  virtual NTSTATUS DeleteKey(PVOID key, const std::u16string& path) = 0;
  virtual NTSTATUS EnumerateKey(PVOID key, ULONG index, std::u16string* name) = 0;
  virtual NTSTATUS EnumerateValue(PVOID key, ULONG index, std::u16string* name, ULONG* type,
                                  std::vector<UCHAR>* data) = 0;
};

// The service control manager as the PC runs it. Every call answers a Win32 error (0 for success); handles are the
// manager's objects, each closed once, also when its process ends.
struct GATE_SERVICE_STATUS {
  ULONG ServiceType;
  ULONG CurrentState;
  ULONG ControlsAccepted;
  ULONG Win32ExitCode;
  ULONG ServiceSpecificExitCode;
  ULONG CheckPoint;
  ULONG WaitHint;
  ULONG ProcessId;
  ULONG ServiceFlags;
};

struct GATE_SERVICE_RECORD {
  std::u16string Name;
  std::u16string DisplayName;
  GATE_SERVICE_STATUS Status;
};

struct GATE_SERVICE_CREATE {
  std::u16string Name;
  std::u16string DisplayName;
  std::u16string ImagePath;
  ULONG ServiceType;
  ULONG StartType;
  ULONG ErrorControl;
};

class IGateServices {
public:
  virtual ~IGateServices() = default;
  virtual ULONG OpenManager(const std::u16string& database, ULONG access, PVOID* handle) = 0;
  virtual ULONG OpenService(PVOID manager, const std::u16string& name, ULONG access, PVOID* handle) = 0;
  virtual ULONG CreateService(PVOID manager, const GATE_SERVICE_CREATE& service, ULONG access, PVOID* handle) = 0;
  virtual ULONG DeleteService(PVOID service) = 0;
  virtual ULONG QueryStatus(PVOID service, GATE_SERVICE_STATUS* status) = 0;
  virtual ULONG Control(PVOID service, ULONG control, GATE_SERVICE_STATUS* status) = 0;
  virtual ULONG Start(PVOID service) = 0;
  virtual ULONG Enumerate(PVOID manager, ULONG serviceType, ULONG serviceState,
                          std::vector<GATE_SERVICE_RECORD>* records) = 0;
  virtual VOID Close(PVOID handle) = 0;
};

// The PnP manager's part of the device installer. Statuses are the PnP manager's.
class IGateDevices {
public:
  virtual ~IGateDevices() = default;
  // Instance paths ("ROOT\KVCAPI\0000") of the devnodes there now.
  virtual NTSTATUS PresentDevices(std::vector<std::u16string>* instancePaths) = 0;
  // A root device as DIF_REGISTERDEVICE makes one: its Enum key and a devnode without driver.
  virtual NTSTATUS RegisterRootDevice(const std::u16string& instancePath,
                                      const std::vector<std::u16string>& hardwareIds, const GUID& classGuid,
                                      const std::u16string& className) = 0;
  // The device's Enum and driver keys deleted, after an orderly removal of its devnode; a veto leaves the devnode
  // until the next boot and sets rebootNeeded.
  virtual NTSTATUS RemoveDevice(const std::u16string& instancePath, bool* rebootNeeded) = 0;
  // The devnode takes the driver its Enum key now names (service, class) and starts; the start's status.
  virtual NTSTATUS StartDevice(const std::u16string& instancePath) = 0;
};

struct GATE_SERVER_CONFIG {
  std::string MachineFolder;
  // The Windows version the PC reports to GetVersionEx.
  ULONG MajorVersion = 6;
  ULONG MinorVersion = 1;
  ULONG BuildNumber = 7601;
  USHORT ServicePackMajor = 1;
  USHORT ServicePackMinor = 0;
  ULONG ProductType = 1;
  USHORT SuiteMask = 0x0100;
  ULONG ProductInfo = 0x30; // Professional
  ULONG ServerR2 = 0;
  USHORT Architecture = 9; // AMD64
  // The PC's boot on the host's monotonic clock (CLOCK_MONOTONIC, ns), so that GetTickCount in the processes
  // counts from the same moment as the kernel's clock; 0 is the host's own boot.
  ULONGLONG BootMonotonicNanoseconds = 0;
  // OutputDebugString lines of the processes, for the PC's debug log.
  std::function<void(ULONG processId, const std::string& line)> DebugPrint;
  // Symbolic links of the enabled interfaces of a class; absent: enumeration answers STATUS_NOT_IMPLEMENTED.
  std::function<NTSTATUS(const GUID& interfaceClass, std::vector<std::u16string>* links)> EnumerateInterfaces;
  IGateRegistry* Registry = nullptr;
  // Absent: the service requests answer STATUS_NOT_IMPLEMENTED.
  IGateServices* Services = nullptr;
  // Absent: the device requests answer STATUS_NOT_IMPLEMENTED.
  IGateDevices* Devices = nullptr;
  // The image files of the drivers loaded now (host paths); absent: none.
  std::function<std::vector<std::string>()> LoadedDriverImages;
  // ExitWindowsEx of a process with the shutdown privilege enabled (its EWX_ flags); absent: the PC cannot restart
  // and the call answers STATUS_NOT_SUPPORTED.
  std::function<NTSTATUS(ULONG processId, ULONG flags)> RequestRestart;
  // A process whose connection ended, after its handles were closed.
  std::function<void(ULONG processId)> ProcessEnded;
  // The device (its devnode) that a process's file handle is open on, for handle notifications; NULL for none.
  // Absent: handle notifications are accepted and never get an event.
  std::function<PVOID(PKV_PROCESS process, ULONG handle)> DeviceOfHandle;
  // How long an event that asks (a query-remove, a suspend) waits for the processes' answers; a process that has
  // not answered by then grants.
  ULONG DeviceEventAnswerMilliseconds = 10000;
};

enum GATE_SERVER_STATE {
  GateServerStopped,
  GateServerListening,
  GateServerStopping,
};

class CGateServer {
public:
  explicit CGateServer(GATE_SERVER_CONFIG config);
  ~CGateServer();
  CGateServer(const CGateServer&) = delete;
  CGateServer& operator=(const CGateServer&) = delete;

  // Creates <machine>/gate and accepts processes on it.
  NTSTATUS Start();
  // Refuses new processes and ends every connection as a process exit does.
  VOID Stop();

  const GATE_SERVER_CONFIG& Config() const { return m_Config; }
  ULONG ConnectionCount();
  // Waits until no connection is left (every client exited or was killed and its handles are closed).
  bool WaitForNoConnections(ULONG milliseconds);
  // Called by a connection whose process has gone and whose handles are closed.
  VOID OnConnectionEnded(CGateConnection* connection);
  // An event of the PC to every process it concerns: those whose windows registered the interface class or a
  // handle on the device, or, for power, every process with top-level windows. With Ask the call waits until each
  // of them answered (bounded) and answers false when one refused.
  bool BroadcastDeviceEvent(const GATE_DEVICE_EVENT& event, bool ask);
  // A process's answer to an event that asked.
  VOID OnDeviceEventAnswer(CGateConnection* connection, ULONG answerNumber, bool granted);

  // The files a process runs from (its image and loaded modules, host paths), replacing what it told before.
  VOID SetModules(CGateConnection* connection, ULONG processId, const std::vector<std::string>& paths);
  // Whether the file is such a file of a process of the PC, or the image of a loaded driver.
  bool IsFileInUse(const std::string& path);

private:
  static void* AcceptThread(void* context);
  void AcceptLoop();

  const GATE_SERVER_CONFIG m_Config;
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  GATE_SERVER_STATE m_State = GateServerStopped;
  int m_ListenSocket = -1;
  bool m_AcceptRunning = false;
  std::list<CGateConnection*> m_Connections;
  std::vector<CGateConnection*> m_Ended;
  // The events waiting for answers, by answer number: the answers each process still owes, and whether one
  // refused.
  struct GATE_QUESTION {
    std::map<CGateConnection*, ULONG> Owed;
    bool Refused = false;
  };
  std::map<ULONG, GATE_QUESTION> m_Questions;
  ULONG m_LastAnswerNumber = 0;
  // The files each process runs from, by their identity on the disk (device and inode), so that another
  // spelling of a path names the same file and a file put in a module's place later is another one.
  // A process that has ended holds none, also before its connection's end reaches the server.
  struct GATE_MODULES {
    ULONG ProcessId;
    std::set<std::pair<ULONGLONG, ULONGLONG>> Files;
  };
  std::map<CGateConnection*, GATE_MODULES> m_Modules;
};
