// Controls of the PnP and power managers for the simulated PC, the bus substitutes (the USB host) and tests.
// Package code never includes this header.
//
// A devnode is one device the PC knows: its physical device object (made by the PnP manager's bus driver, which
// answers the bus part of every PnP and power IRP and records what reached it), its IDs, class, driver key and
// service. Every operation below runs on the PnP thread, one at a time, and the call returns when it is done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wdm.h"

typedef struct _KV_DEVNODE KV_DEVNODE, *PKV_DEVNODE;

// Where a devnode is in its life. Names are those of traces and of `simpc status`.
enum class KV_DEVNODE_STATE : UCHAR {
  Initialized,   // PDO made, no driver yet
  DriverMissing, // no image for the service, or DriverEntry / AddDevice failed
  StartFailed,   // START failed; the stack was removed again
  Started,
  QueryStopped,    // QUERY_STOP succeeded, STOP or CANCEL_STOP comes next
  Stopped,         // STOP sent, START comes next
  QueryRemoved,    // QUERY_REMOVE succeeded, REMOVE or CANCEL_REMOVE comes next
  SurpriseRemoved, // SURPRISE_REMOVAL sent; REMOVE waits for the last handle
  Deleted,         // REMOVE sent, PDO gone
};
const char* KvPnpStateName(KV_DEVNODE_STATE State);

// A PnP or power IRP as the bus PDO saw it.
struct KV_PDO_IRP {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  KIRQL Irql;
  bool OnPnpThread;
  ULONG Parameter;  // relation type, ID type, power type
  ULONG PowerState; // for power IRPs
  NTSTATUS Status;  // what the PDO completed it with; STATUS_PENDING for a WAIT_WAKE it keeps
};

// Non-PnP, non-power IRPs that reach the PDO (URBs of the USB host, for instance); unset: completed with the
// IRP's status unchanged, as a bus driver does with requests it does not know.
using KV_PDO_DISPATCH = std::function<NTSTATUS(PDEVICE_OBJECT PhysicalDeviceObject, PIRP Irp)>;

// What a plain bus answers: D0 in S0, D3 in every sleeping state, no wake.
DEVICE_CAPABILITIES KvPnpDefaultCapabilities();

struct KV_DEVICE_DESCRIPTION {
  std::u16string Enumerator = u"ROOT"; // "ROOT", "USB"
  std::u16string DeviceId;             // "kvcapi", "VID_0BAF&PID_0021"
  std::u16string InstanceId;           // empty: the next free four-digit number
  std::vector<std::u16string> HardwareIds;
  std::vector<std::u16string> CompatibleIds;
  // Empty: the service the Enum key names, else the first ID found in Control\CriticalDeviceDatabase
  // ("usb#vid_1d4b&pid_3000" with values Service, ClassGUID, Class).
  std::u16string Service;
  GUID ClassGuid = {};
  std::u16string ClassName;
  // Found with the service in the database entry of a preinstalled package: the driver key's InfPath, InfSection
  // and MatchingDeviceId (the ID that matched, lower case); empty otherwise.
  std::u16string InfPath;
  std::u16string InfSection;
  std::u16string MatchingDeviceId;
  std::u16string Description;
  std::u16string Manufacturer;
  ULONG Address = 0xFFFFFFFF;
  ULONG UINumber = 0xFFFFFFFF;
  ULONG PdoFlags = DO_POWER_PAGABLE;
  // DeviceState[], SystemWake, DeviceWake and flags answered to QUERY_CAPABILITIES; Size, Version, Address and
  // UINumber are filled in.
  DEVICE_CAPABILITIES Capabilities = KvPnpDefaultCapabilities();
  KV_PDO_DISPATCH OtherIrp;
  // The Enum key (IDs, service, class, driver key) is written, as Windows keeps one for every device it has seen:
  // the driver key stays the same at the next plug, and root devnodes come back at the next boot.
  bool Persistent = true;
};

// ---- the manager ---------------------------------------------------------------------------------------------

// Driver images are "<Directory>/<service>.sys" (the machine folder's C/Windows/System32/drivers).
VOID KvPnpSetDriverDirectory(const std::string& Directory);
std::string KvPnpDriverDirectory();

// Loads the services whose Start value is at most MaximumStartType (0 boot, 1 system) that are not loaded yet,
// in name order; a service another loads later as a PnP driver is loaded once.
VOID KvPnpLoadStartServices(ULONG MaximumStartType);
// Starts a kernel driver service (Type 1) as the service control manager does on a demand start: loads its image.
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such service, STATUS_IMAGE_ALREADY_LOADED when it runs; else the
// loader's status.
NTSTATUS KvPnpStartService(const std::u16string& Name);
// Stops a kernel driver service the way the service control manager does: unloads a legacy driver's image.
// STATUS_INVALID_DEVICE_STATE when it is not loaded; STATUS_INVALID_DEVICE_REQUEST when Plug and Play uses it or it
// has no unload routine; STATUS_PENDING when a file is still open on one of its devices (unloaded at the last close).
NTSTATUS KvPnpStopService(const std::u16string& Name);
// Makes and starts a devnode for every instance under Enum\Root in the registry.
VOID KvPnpEnumerateRoot();

// Makes the devnode, loads the service's driver (once per service), calls AddDevice, sends START and the queries
// that follow it. Status: the devnode's start status. NULL when the instance path is already in use.
PKV_DEVNODE KvPnpCreateDevnode(const KV_DEVICE_DESCRIPTION& Description, NTSTATUS* Status = NULL);
// Orderly removal: target QUERY_REMOVE notifications, QUERY_REMOVE_DEVICE, then REMOVE_DEVICE and
// REMOVE_COMPLETE, or on a veto CANCEL_REMOVE_DEVICE and REMOVE_CANCELLED; answers the veto's status. A handle
// still open on the stack once the notifications returned vetoes with STATUS_DEVICE_BUSY (REMOVE_CANCELLED to
// the notified, no IRP to the stack); a kernel opener's file object, which has no handle, does not.
NTSTATUS KvPnpQueryRemoveDevice(PKV_DEVNODE Devnode);
// The device is gone: SURPRISE_REMOVAL, its interfaces disabled, REMOVE_COMPLETE to target watchers, and
// REMOVE_DEVICE once no file is open on any device of the stack.
NTSTATUS KvPnpSurpriseRemoveDevice(PKV_DEVNODE Devnode);
// What the device installer's removal does: an orderly removal, then the devnode's Enum key and driver key are
// deleted, so that the device is not there at the next boot. Answers the veto's status, keeping the keys.
NTSTATUS KvPnpUninstallDevice(PKV_DEVNODE Devnode);
// What the device installer asks once it has installed a driver: a devnode without a working driver (none found,
// or its start failed) takes the service, class and description its Enum key now names, loads the driver and
// starts. STATUS_SUCCESS for a started devnode; STATUS_INVALID_DEVICE_STATE while it is being stopped or removed.
NTSTATUS KvPnpInstallDriver(PKV_DEVNODE Devnode);
// Rebalance: QUERY_STOP, then STOP and START again, or CANCEL_STOP when the query fails (answered).
NTSTATUS KvPnpRebalanceDevice(PKV_DEVNODE Devnode);
// Sends QUERY_PNP_DEVICE_STATE again and answers what the stack reported.
PNP_DEVICE_STATE KvPnpQueryDeviceState(PKV_DEVNODE Devnode);
// Waits (real time) until the devnode is deleted and its driver, when nothing else uses it, unloaded.
bool KvPnpWaitForRemoval(PKV_DEVNODE Devnode, ULONG Milliseconds);
// Returns once the interface notifications queued so far are delivered.
VOID KvPnpFlushNotifications();
// Removes every devnode (REMOVE_DEVICE without queries, as at the end of a shutdown) and unloads the drivers, the
// legacy services' last.
VOID KvPnpRemoveAll();

// ---- devnodes ------------------------------------------------------------------------------------------------

// Devnode records stay valid for the life of the process, also once deleted.
PKV_DEVNODE KvPnpFindDevnode(const std::u16string& InstancePath);
std::vector<PKV_DEVNODE> KvPnpDevnodes(); // not deleted, in creation order
KV_DEVNODE_STATE KvPnpDevnodeState(PKV_DEVNODE Devnode);
std::u16string KvPnpInstancePath(PKV_DEVNODE Devnode); // "ROOT\kvcapi\0000"
std::u16string KvPnpDriverKey(PKV_DEVNODE Devnode);    // "{class}\0000"
std::u16string KvPnpService(PKV_DEVNODE Devnode);
PDEVICE_OBJECT KvPnpPhysicalDevice(PKV_DEVNODE Devnode);       // NULL once deleted
PKV_DEVNODE KvPnpDevnodeOfDevice(PDEVICE_OBJECT DeviceObject); // any device of the stack
NTSTATUS KvPnpLastStatus(PKV_DEVNODE Devnode);                 // of the last operation

// ---- the recording bus PDO -----------------------------------------------------------------------------------

std::vector<KV_PDO_IRP> KvPnpPdoIrps(PKV_DEVNODE Devnode);
VOID KvPnpClearPdoIrps(PKV_DEVNODE Devnode);
// The status the PDO completes a PnP minor, or a power minor, with from now on; STATUS_PENDING removes the
// override.
VOID KvPnpSetPdoPnpResult(PKV_DEVNODE Devnode, UCHAR MinorFunction, NTSTATUS Status);
VOID KvPnpSetPdoPowerResult(PKV_DEVNODE Devnode, UCHAR MinorFunction, NTSTATUS Status);
// The status the PDO completes a device SET_POWER to this state with from now on, ahead of the SET_POWER result
// above (a device that fails to come back to D0 while system IRPs still pass); STATUS_PENDING removes it.
VOID KvPnpSetPdoDevicePowerResult(PKV_DEVNODE Devnode, DEVICE_POWER_STATE State, NTSTATUS Status);
VOID KvPnpSetPdoCapabilities(PKV_DEVNODE Devnode, const DEVICE_CAPABILITIES& Capabilities);
// Completes the WAIT_WAKE the PDO keeps, as when the device signals wake; false when none is pending.
bool KvPnpSignalWake(PKV_DEVNODE Devnode);
bool KvPnpWaitWakePending(PKV_DEVNODE Devnode);

// ---- power ---------------------------------------------------------------------------------------------------

// Sleep (S1 to S4): QUERY_POWER to every stack, children before parents; a refusal ends the attempt with
// SET_POWER to the current state for every stack and answers the refusal's status. Then SET_POWER in the same
// order. Working (S0): SET_POWER S0, parents first. Shutdown: SET_POWER PowerSystemShutdown to every stack.
NTSTATUS KvPoSetSystemPowerState(SYSTEM_POWER_STATE State);
SYSTEM_POWER_STATE KvPoSystemPowerState();
// A new boot of the PC in this process: the system is working again after a shutdown.
VOID KvPoBootSystem();
// The state a device last reported with PoSetPowerState.
DEVICE_POWER_STATE KvPoDevicePowerState(PDEVICE_OBJECT DeviceObject);
// The SET_POWER or QUERY_POWER of the type that PoCallDriver gave the device and for which the device has not yet
// started the next power IRP (NULL: none). An IRP sent with IoCallDriver never becomes the device's active one.
PIRP KvPoActivePowerIrp(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type);

// ---- events --------------------------------------------------------------------------------------------------

// One line per PnP and power step of the managers ("pnp: ROOT\kvtest\0000 START -> 0"), for the machine's log.
using KV_PNP_LOG = std::function<void(const std::string& Line)>;
VOID KvPnpSetLog(KV_PNP_LOG Log);

// An interface enabled (Arrival) or disabled, for the user-mode processes' device notifications: called on the PnP
// thread right after the kernel watchers of the class have heard of it, with the interface's symbolic link.
using KV_PNP_INTERFACE_BROADCAST =
    std::function<void(bool Arrival, const GUID& InterfaceClass, const std::u16string& SymbolicLink)>;
VOID KvPnpSetInterfaceBroadcast(KV_PNP_INTERFACE_BROADCAST Broadcast);

// The PC's other events for the user-mode processes: a devnode's removal for the handles registered on files of its
// stack, and the system's sleep and wake for their top-level windows. Called on the PnP thread, which waits for the
// answer: false when a process refused a QueryRemove (for every other event it is ignored).
enum class KV_USER_EVENT {
  QueryRemove,       // before the drivers hear of an orderly removal
  QueryRemoveFailed, // the removal was vetoed
  RemovePending,     // the query succeeded; REMOVE_DEVICE comes next
  RemoveComplete,    // the devnode is removed or surprise-removed
  Suspend,           // before the first system power IRP of a sleep
  ResumeAutomatic,   // after the devices have powered up
  ResumeSuspend,     // right after ResumeAutomatic
};
using KV_PNP_USER_BROADCAST = std::function<bool(KV_USER_EVENT Event, PKV_DEVNODE Devnode)>;
VOID KvPnpSetUserBroadcast(KV_PNP_USER_BROADCAST Broadcast);
