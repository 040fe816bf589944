// Private state of the PnP and power managers shared by their sources: devnodes, the bus PDO, the PnP thread,
// interface and notification tables, the registry helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pnp_manager.h"

// Pool the PnP manager hands to drivers (interface names, relations, lists): "PnPk".
constexpr ULONG PnpPoolTag = 0x6B506E50;

struct _KV_DEVNODE {
  KV_DEVICE_DESCRIPTION Description;
  std::u16string InstancePath; // "ROOT\kvtest\0000"
  std::u16string DriverKey;    // "{class}\0000"
  std::u16string PdoName;      // "\Device\00000001"
  PDEVICE_OBJECT Pdo = NULL;
  PDRIVER_OBJECT FunctionDriver = NULL;
  KV_DEVNODE_STATE State = KV_DEVNODE_STATE::Initialized;
  NTSTATUS LastStatus = STATUS_SUCCESS;
  std::atomic<bool> StartPending{false}; // START and its queries under way: opens of the stack fail
  PNP_DEVICE_STATE DeviceState = 0;

  // The bus PDO's side, under PdoLock: it may be reached from any thread and IRQL.
  std::mutex PdoLock;
  std::vector<KV_PDO_IRP> PdoIrps;
  std::map<UCHAR, NTSTATUS> PnpResults;
  std::map<UCHAR, NTSTATUS> PowerResults;
  std::map<ULONG, NTSTATUS> DevicePowerResults; // by device power state, for SET_POWER
  DEVICE_CAPABILITIES Capabilities = {};
  PIRP WaitWakeIrp = NULL;
};

// Device extension of a bus PDO.
struct PNP_PDO_EXTENSION {
  PKV_DEVNODE Devnode;
};

// ---- PnP thread ----------------------------------------------------------------------------------------------

// Runs the work on the PnP thread and waits for it; inline when already there.
void PnpRunOnPnpThread(const std::function<void()>& Work);
bool PnpIsPnpThread();
// A notification the PnP thread delivers once the operation it runs now is over (or soon, when it is idle).
void PnpQueueNotification(std::function<void()> Deliver);
// The loader refused the driver's unload while a file was open on one of its devices: the PnP thread unloads
// it once the last one is closed. Cleared again when the driver is unloaded otherwise.
void PnpSetUnloadAtLastClose(PDRIVER_OBJECT DriverObject, bool Pending);
// The device belongs to a stack whose START has not completed yet.
bool PnpStartPending(PDEVICE_OBJECT DeviceObject);
void PnpLog(const std::string& Line);
// A PnP IRP of the PnP manager's own to the top of a stack, preset to STATUS_NOT_SUPPORTED, waited for.
NTSTATUS PnpSendIrpAndWait(PDEVICE_OBJECT Top, UCHAR Minor, const std::function<void(PIO_STACK_LOCATION)>& Fill,
                           ULONG_PTR* Information);
std::string PnpNarrow(const std::u16string& Text);
// "START_DEVICE", "QUERY_DEVICE_RELATIONS" ...; "0x%02X" for a code without a name.
std::string PnpMinorName(UCHAR Minor);

// ---- bus driver ----------------------------------------------------------------------------------------------

NTSTATUS PnpCreatePdo(PKV_DEVNODE Devnode);
VOID PnpDeletePdo(PKV_DEVNODE Devnode);
// The devnode whose PDO is at the bottom of the device's stack, or NULL.
PKV_DEVNODE PnpDevnodeOfDevice(PDEVICE_OBJECT DeviceObject);

// ---- interfaces and notifications ----------------------------------------------------------------------------

// Disables every enabled interface of the devnode, reporting each removal.
VOID PnpDisableInterfacesOf(PKV_DEVNODE Devnode);
// Target-device events to the entries registered on files of the devnode's stack. For QUERY_REMOVE: the first
// failing callback's status; the entries told so far then get REMOVE_CANCELLED.
NTSTATUS PnpNotifyTargetDevice(PKV_DEVNODE Devnode, const GUID& Event);
// The event to the user-mode processes (KvPnpSetUserBroadcast); true when none refused or nobody listens.
bool PnpBroadcastToUser(KV_USER_EVENT Event, PKV_DEVNODE Devnode);
// Takes away the entries a driver left registered, whose callbacks go with its image; answers how many. No call of
// them starts afterwards; calls in progress hold the driver object.
ULONG PnpDropNotificationsOfDriver(PDRIVER_OBJECT DriverObject);
// The devnode's PDO, set and cleared under the manager's lock.
VOID PnpSetPdo(PKV_DEVNODE Devnode, PDEVICE_OBJECT Pdo);

// ---- power ---------------------------------------------------------------------------------------------------

// Per-device bookkeeping of the power manager, forgotten when the memory of a device object goes.
VOID PoForgetDevice(PDEVICE_OBJECT DeviceObject);
// System SET_POWER / QUERY_POWER to the top of one stack, waited for at PASSIVE_LEVEL on the caller's thread.
NTSTATUS PoSendSystemPowerIrp(PDEVICE_OBJECT PhysicalDeviceObject, UCHAR MinorFunction, SYSTEM_POWER_STATE State);

// ---- registry ------------------------------------------------------------------------------------------------

// Thin helpers over the Zw calls; all fail softly when the kernel has no registry.
HANDLE PnpRegOpen(const std::u16string& Path, bool Create);
VOID PnpRegClose(HANDLE Key);
bool PnpRegReadString(HANDLE Key, const char16_t* Name, std::u16string* Value);
bool PnpRegReadMultiString(HANDLE Key, const char16_t* Name, std::vector<std::u16string>* Values);
bool PnpRegReadDword(HANDLE Key, const char16_t* Name, ULONG* Value);
VOID PnpRegWriteString(HANDLE Key, const char16_t* Name, const std::u16string& Value);
VOID PnpRegWriteMultiString(HANDLE Key, const char16_t* Name, const std::vector<std::u16string>& Values);
VOID PnpRegWriteDword(HANDLE Key, const char16_t* Name, ULONG Value);
std::vector<std::u16string> PnpRegSubkeys(HANDLE Key);
// The key and everything below it.
VOID PnpRegDeleteTree(const std::u16string& Path);

inline const std::u16string PnpMachineRoot = u"\\Registry\\Machine\\System\\CurrentControlSet";

// "{4D36E972-E325-11CE-BFC1-08002BE10318}", upper case as class keys have it; interface names use lower case.
std::u16string PnpGuidText(const GUID& Guid, bool UpperCase);
bool PnpParseGuid(const std::u16string& Text, GUID* Guid);
