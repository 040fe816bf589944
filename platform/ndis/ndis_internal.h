// NDIS's own records: wrappers, adapters, protocols and their bindings, address families, SAPs and VCs. Handles
// given out are numbers from one counter that is never reused, so a handle used after its object went is told
// from one that never was. One lock guards the tables; no handler of a miniport or protocol is called under it.
#pragma once

#include <ndis.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ndis {

struct WRAPPER {
  ULONG_PTR Handle = 0;
  PDRIVER_OBJECT Driver = NULL;
  bool Registered = false;
  NDIS51_MINIPORT_CHARACTERISTICS Characteristics = {};
  PDRIVER_UNLOAD MiniportUnload = NULL;
  // The image the miniport's handlers live in, as bug checks and the loader name it.
  std::string Module;
};

enum class ADAPTER_STATE { Added, Initializing, Running, Halting, Halted };

struct REGISTERED_AF {
  CO_ADDRESS_FAMILY Family;
  NDIS_CALL_MANAGER_CHARACTERISTICS Cm;
};

struct ADAPTER {
  ULONG_PTR Handle = 0;
  std::shared_ptr<WRAPPER> Wrapper;
  PDEVICE_OBJECT Fdo = NULL;
  PDEVICE_OBJECT Pdo = NULL;
  PDEVICE_OBJECT Lower = NULL;
  std::u16string Name; // what protocols open it by
  ADAPTER_STATE State = ADAPTER_STATE::Added;
  NDIS_HANDLE Context = NULL;
  bool AttributesSet = false;
  ULONG AttributeFlags = 0;
  UINT CheckForHangSeconds = 0;
  NDIS_MEDIUM Medium = NdisMediumMax;
  std::vector<REGISTERED_AF> Families;
  std::set<PNDIS_MINIPORT_TIMER> ArmedTimers;
  KTIMER HangTimer;
  KDPC HangDpc;
};

struct PROTOCOL {
  ULONG_PTR Handle = 0;
  NDIS_PROTOCOL_CHARACTERISTICS Characteristics = {};
  std::string Module;
};

struct OPEN {
  ULONG_PTR Handle = 0;
  ULONG_PTR Adapter = 0;
  ULONG_PTR Protocol = 0;
  NDIS_HANDLE BindingContext = NULL;
  bool Notified = false; // the address families were announced to it
  // While its ProtocolUnbindAdapter runs or pends: whether NdisCompleteUnbindAdapter came.
  bool UnbindCompleted = false;
};

struct AF {
  ULONG_PTR Handle = 0;
  ULONG_PTR Open = 0;
  ULONG_PTR Adapter = 0;
  CO_ADDRESS_FAMILY Family = {};
  NDIS_CALL_MANAGER_CHARACTERISTICS Cm = {};
  NDIS_CLIENT_CHARACTERISTICS Client = {};
  NDIS_HANDLE ClientContext = NULL;
  NDIS_HANDLE CmContext = NULL;
  NDIS_HANDLE CmBindingContext = NULL;
};

struct SAP {
  ULONG_PTR Handle = 0;
  ULONG_PTR Af = 0;
  NDIS_HANDLE ClientContext = NULL;
  NDIS_HANDLE CmContext = NULL;
};

struct VC {
  ULONG_PTR Handle = 0;
  ULONG_PTR Af = 0;
  ULONG_PTR Open = 0;
  ULONG_PTR Adapter = 0;
  bool ClientMade = false;
  NDIS_HANDLE ProtocolContext = NULL;
  // The call manager's context, which for a miniport call manager is the miniport's VC context as well.
  NDIS_HANDLE CmContext = NULL;
  bool Active = false;
  bool CallUp = false;
  bool MakePending = false;
  bool MakeCompletedInCall = false;
  bool ClosePending = false;
  bool CloseCompletedInCall = false;
  bool Offered = false;
  std::set<PNDIS_PACKET> Sends;
  std::map<PNDIS_PACKET, UINT> Held; // indicated, with the references the protocol keeps
};

struct CONTROL_DEVICE {
  ULONG_PTR Handle = 0;
  PDEVICE_OBJECT Device = NULL;
  std::u16string Link;
  PDRIVER_DISPATCH Dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

struct PACKET_POOL {
  ULONG_PTR Handle = 0;
  UINT Limit = 0;
  UINT ProtocolReservedLength = 0;
  std::set<PNDIS_PACKET> Out;
  // A block charged to the pool's owner, so that a pool never freed shows at its unload.
  PVOID Charge = NULL;
};

struct CONFIGURATION {
  ULONG_PTR Handle = 0;
  HANDLE Key = NULL;
  std::vector<HANDLE> SubKeys;
  std::vector<std::u16string> SubKeyNames;
};

struct NDIS_STATE {
  std::mutex Lock;
  ULONG_PTR LastHandle = 0;
  std::map<ULONG_PTR, std::shared_ptr<WRAPPER>> Wrappers;
  std::map<ULONG_PTR, std::shared_ptr<ADAPTER>> Adapters;
  std::map<ULONG_PTR, std::shared_ptr<PROTOCOL>> Protocols;
  std::map<ULONG_PTR, std::shared_ptr<OPEN>> Opens;
  // Opens whose unbind is under way, by the unbind context NDIS gave; the open itself may be closed meanwhile.
  std::map<ULONG_PTR, std::shared_ptr<OPEN>> Unbinding;
  std::condition_variable UnbindCompleted;
  std::map<ULONG_PTR, std::shared_ptr<AF>> Afs;
  std::map<ULONG_PTR, std::shared_ptr<SAP>> Saps;
  std::map<ULONG_PTR, std::shared_ptr<VC>> Vcs;
  std::map<PDEVICE_OBJECT, std::shared_ptr<CONTROL_DEVICE>> Controls;
  std::map<ULONG_PTR, std::shared_ptr<CONTROL_DEVICE>> ControlHandles;
  std::map<ULONG_PTR, std::shared_ptr<CONFIGURATION>> Configurations;
  std::map<PVOID, UINT> Memory; // NdisAllocateMemoryWithTag blocks and their lengths
  std::map<ULONG_PTR, std::shared_ptr<PACKET_POOL>> PacketPools;
  std::map<PNDIS_WORK_ITEM, std::string> WorkItems; // queued, with the module of their routine
  std::map<std::string, ULONG> RunningWorkItems;    // by module
  std::vector<NDIS_MEDIUM> MediumArray;             // empty: every medium in order
};

NDIS_STATE& State();

// A new handle value; the caller holds the lock.
ULONG_PTR NewHandleLocked();
inline NDIS_HANDLE ToHandle(ULONG_PTR Value)
{
  return reinterpret_cast<NDIS_HANDLE>(Value);
}
inline ULONG_PTR FromHandle(NDIS_HANDLE Handle)
{
  return reinterpret_cast<ULONG_PTR>(Handle);
}

// The record of a handle, or NULL after a bug check naming the caller's module: a handle that was given out
// and is gone is a use after deletion, any other value was never a handle of that kind. The caller holds the lock.
template <class T>
std::shared_ptr<T> FindLocked(std::map<ULONG_PTR, std::shared_ptr<T>>& Table, NDIS_HANDLE Handle, const char* Kind,
                              const char* Function, const void* Caller);

// Bug checks of NDIS's rules. VfCaller names the driver that made the offending call; VfModule names a driver.
void StopCaller(const void* Caller, const std::string& Rule, ULONG_PTR P1 = 0, ULONG_PTR P2 = 0);
void StopModule(const std::string& Module, const std::string& Rule, ULONG_PTR P1 = 0, ULONG_PTR P2 = 0);
// False, after a bug check, when the current IRQL is above Highest.
bool CheckIrql(KIRQL Highest, const char* Function, const void* Caller);

// The NDIS work items of a module still queued or running once a halt has returned, one line each. A routine that
// has done its last step may still be returning into NDIS: running items are given a moment to end.
std::vector<std::string> WorkItemsLeftAtHalt(const std::string& Module);

std::shared_ptr<ADAPTER> AdapterOfDevice(PDEVICE_OBJECT DeviceObject);
// Binds every registered protocol to a running adapter, or one protocol to every running adapter.
void BindProtocols(const std::shared_ptr<ADAPTER>& Adapter);
void BindProtocolToAll(const std::shared_ptr<PROTOCOL>& Protocol);
// Unbinds every protocol from the adapter, or one protocol from every adapter.
void UnbindAdapter(const std::shared_ptr<ADAPTER>& Adapter);
void UnbindProtocol(const std::shared_ptr<PROTOCOL>& Protocol);

} // namespace ndis
