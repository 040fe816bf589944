// The connection-oriented side of NDIS: protocols and their bindings, address families, SAPs, VCs and calls
// between a client and a miniport call manager, the data path and requests.
#include <string.h>

#include <chrono>

#include "ndis_control.h"
#include "ndis_internal.h"

#include "ke_control.h"
#include "vf_stop.h"

namespace ndis {

namespace {

// The records a VC call needs, looked up under the lock and used outside it.
struct VC_ROUTE {
  std::shared_ptr<VC> Vc;
  std::shared_ptr<AF> Af;
  std::shared_ptr<ADAPTER> Adapter;
  std::shared_ptr<OPEN> Open;
  std::shared_ptr<PROTOCOL> Protocol;
};

// The caller holds the lock.
bool RouteLocked(NDIS_HANDLE VcHandle, const char* Function, const void* Caller, VC_ROUTE* Route)
{
  Route->Vc = FindLocked(State().Vcs, VcHandle, "VC", Function, Caller);
  if (Route->Vc == nullptr) {
    return false;
  }
  Route->Af = State().Afs[Route->Vc->Af];
  Route->Adapter = State().Adapters[Route->Vc->Adapter];
  Route->Open = State().Opens[Route->Vc->Open];
  Route->Protocol = Route->Open != nullptr ? State().Protocols[Route->Open->Protocol] : nullptr;
  return Route->Af != nullptr && Route->Adapter != nullptr && Route->Protocol != nullptr;
}

bool Route(NDIS_HANDLE VcHandle, const char* Function, const void* Caller, VC_ROUTE* Route)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  return RouteLocked(VcHandle, Function, Caller, Route);
}

// Call-manager and miniport requests of this substitute are answered at once.
NDIS_STATUS Synchronous(NDIS_STATUS Status, const char* Function, const void* Caller)
{
  if (Status == NDIS_STATUS_PENDING) {
    StopCaller(Caller,
               std::string(Function) + " was answered NDIS_STATUS_PENDING; the call manager must answer it at once");
    return NDIS_STATUS_FAILURE;
  }
  return Status;
}

std::shared_ptr<VC> NewVcLocked(const std::shared_ptr<AF>& Af, bool ClientMade)
{
  auto Vc = std::make_shared<VC>();
  Vc->Handle = NewHandleLocked();
  Vc->Af = Af->Handle;
  Vc->Open = Af->Open;
  Vc->Adapter = Af->Adapter;
  Vc->ClientMade = ClientMade;
  State().Vcs[Vc->Handle] = Vc;
  return Vc;
}

void BindOne(const std::shared_ptr<ADAPTER>& Adapter, const std::shared_ptr<PROTOCOL>& Protocol)
{
  if (Protocol->Characteristics.BindAdapterHandler == NULL) {
    return;
  }
  std::u16string Name = Adapter->Name;
  UNICODE_STRING DeviceName = {(USHORT)(Name.size() * sizeof(WCHAR)), (USHORT)(Name.size() * sizeof(WCHAR)),
                               Name.data()};
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
  Protocol->Characteristics.BindAdapterHandler(&Status, ToHandle(Adapter->Handle), &DeviceName, NULL, NULL);
  if (Status == NDIS_STATUS_PENDING) {
    StopModule(Protocol->Module, "ProtocolBindAdapter pended; this NDIS binds synchronously");
  }
  // The address families are announced once the binding stands, to the opens it made.
  std::vector<std::shared_ptr<OPEN>> Opens;
  std::vector<CO_ADDRESS_FAMILY> Families;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    for (const auto& [Handle, Open] : State().Opens) {
      if (Open->Adapter == Adapter->Handle && Open->Protocol == Protocol->Handle && !Open->Notified) {
        Open->Notified = true;
        Opens.push_back(Open);
      }
    }
    for (const REGISTERED_AF& Registered : Adapter->Families) {
      Families.push_back(Registered.Family);
    }
  }
  for (const std::shared_ptr<OPEN>& Open : Opens) {
    for (CO_ADDRESS_FAMILY Family : Families) {
      if (Protocol->Characteristics.CoAfRegisterNotifyHandler != NULL) {
        Protocol->Characteristics.CoAfRegisterNotifyHandler(Open->BindingContext, &Family);
      }
    }
  }
}

// A protocol may pend its unbind (calls to close, VCs to go) and complete it with NdisCompleteUnbindAdapter. NDIS
// waits for good; this one stops the protocol when the completion has not come in this time.
constexpr auto PendedUnbindBound = std::chrono::seconds(30);

void UnbindOne(const std::shared_ptr<OPEN>& Open, const std::shared_ptr<PROTOCOL>& Protocol)
{
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Open->UnbindCompleted = false;
    State().Unbinding[Open->Handle] = Open;
  }
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
  Protocol->Characteristics.UnbindAdapterHandler(&Status, Open->BindingContext, ToHandle(Open->Handle));
  std::unique_lock<std::mutex> Guard(State().Lock);
  if (Status == NDIS_STATUS_PENDING) {
    if (!State().UnbindCompleted.wait_for(Guard, PendedUnbindBound, [&] { return Open->UnbindCompleted; })) {
      StopModule(Protocol->Module, "ProtocolUnbindAdapter pended and NdisCompleteUnbindAdapter did not come",
                 Open->Handle);
    }
  } else if (Open->UnbindCompleted) {
    StopModule(Protocol->Module, "NdisCompleteUnbindAdapter for an unbind that did not pend", Open->Handle);
  }
  State().Unbinding.erase(Open->Handle);
  if (State().Opens.count(Open->Handle) != 0) {
    StopModule(Protocol->Module, "ProtocolUnbindAdapter returned without NdisCloseAdapter", Open->Handle);
  }
}

std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> OpensLocked(ULONG_PTR Adapter,
                                                                                     ULONG_PTR Protocol)
{
  std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> Found;
  for (const auto& [Handle, Open] : State().Opens) {
    if ((Adapter == 0 || Open->Adapter == Adapter) && (Protocol == 0 || Open->Protocol == Protocol)) {
      Found.emplace_back(Open, State().Protocols[Open->Protocol]);
    }
  }
  return Found;
}

} // namespace

void BindProtocols(const std::shared_ptr<ADAPTER>& Adapter)
{
  std::vector<std::shared_ptr<PROTOCOL>> Protocols;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    for (const auto& [Handle, Protocol] : State().Protocols) {
      Protocols.push_back(Protocol);
    }
  }
  for (const std::shared_ptr<PROTOCOL>& Protocol : Protocols) {
    BindOne(Adapter, Protocol);
  }
}

void BindProtocolToAll(const std::shared_ptr<PROTOCOL>& Protocol)
{
  std::vector<std::shared_ptr<ADAPTER>> Adapters;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    for (const auto& [Handle, Adapter] : State().Adapters) {
      if (Adapter->State == ADAPTER_STATE::Running) {
        Adapters.push_back(Adapter);
      }
    }
  }
  for (const std::shared_ptr<ADAPTER>& Adapter : Adapters) {
    BindOne(Adapter, Protocol);
  }
}

void UnbindAdapter(const std::shared_ptr<ADAPTER>& Adapter)
{
  std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> Opens;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Opens = OpensLocked(Adapter->Handle, 0);
  }
  for (const auto& [Open, Protocol] : Opens) {
    UnbindOne(Open, Protocol);
  }
}

void UnbindProtocol(const std::shared_ptr<PROTOCOL>& Protocol)
{
  std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> Opens;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Opens = OpensLocked(0, Protocol->Handle);
  }
  for (const auto& [Open, Owner] : Opens) {
    UnbindOne(Open, Owner);
  }
}

} // namespace ndis

using namespace ndis;

extern "C" {

// ---- protocols and bindings ----------------------------------------------------------------------------------

VOID NTAPI NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                                PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics, UINT CharacteristicsLength)
{
  const void* Caller = KI_CALLER();
  *NdisProtocolHandle = NULL;
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisRegisterProtocol", Caller)) {
    return;
  }
  if (ProtocolCharacteristics->MajorNdisVersion != 5) {
    *Status = NDIS_STATUS_BAD_VERSION;
    return;
  }
  if (CharacteristicsLength != sizeof(NDIS50_PROTOCOL_CHARACTERISTICS) ||
      ProtocolCharacteristics->UnbindAdapterHandler == NULL) {
    *Status = NDIS_STATUS_BAD_CHARACTERISTICS;
    return;
  }
  auto Protocol = std::make_shared<PROTOCOL>();
  Protocol->Characteristics = *ProtocolCharacteristics;
  Protocol->Module = KiModuleNameOfAddress((const void*)ProtocolCharacteristics->UnbindAdapterHandler);
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Protocol->Handle = NewHandleLocked();
    State().Protocols[Protocol->Handle] = Protocol;
  }
  *NdisProtocolHandle = ToHandle(Protocol->Handle);
  *Status = NDIS_STATUS_SUCCESS;
  BindProtocolToAll(Protocol);
}

VOID NTAPI NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle)
{
  const void* Caller = KI_CALLER();
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisDeregisterProtocol", Caller)) {
    return;
  }
  std::shared_ptr<PROTOCOL> Protocol;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Protocol = FindLocked(State().Protocols, NdisProtocolHandle, "protocol", "NdisDeregisterProtocol", Caller);
  }
  if (Protocol == nullptr) {
    return;
  }
  UnbindProtocol(Protocol);
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Protocols.erase(Protocol->Handle);
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                           PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                           NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext, PNDIS_STRING AdapterName,
                           UINT, PSTRING)
{
  const void* Caller = KI_CALLER();
  *NdisBindingHandle = NULL;
  *OpenErrorStatus = NDIS_STATUS_SUCCESS;
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisOpenAdapter", Caller)) {
    return;
  }
  std::u16string Name(AdapterName->Buffer, AdapterName->Length / sizeof(WCHAR));
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Protocol = FindLocked(State().Protocols, NdisProtocolHandle, "protocol", "NdisOpenAdapter", Caller);
  if (Protocol == nullptr) {
    return;
  }
  std::shared_ptr<ADAPTER> Adapter;
  for (const auto& [Handle, Candidate] : State().Adapters) {
    if (Candidate->Name == Name && Candidate->State == ADAPTER_STATE::Running) {
      Adapter = Candidate;
    }
  }
  if (Adapter == nullptr) {
    *Status = NDIS_STATUS_ADAPTER_NOT_FOUND;
    return;
  }
  UINT Index = 0;
  while (Index < MediumArraySize && MediumArray[Index] != Adapter->Medium) {
    Index++;
  }
  if (Index == MediumArraySize) {
    *Status = NDIS_STATUS_UNSUPPORTED_MEDIA;
    return;
  }
  auto Open = std::make_shared<OPEN>();
  Open->Handle = NewHandleLocked();
  Open->Adapter = Adapter->Handle;
  Open->Protocol = Protocol->Handle;
  Open->BindingContext = ProtocolBindingContext;
  State().Opens[Open->Handle] = Open;
  *SelectedMediumIndex = Index;
  *NdisBindingHandle = ToHandle(Open->Handle);
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE UnbindAdapterContext, NDIS_STATUS)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisCompleteUnbindAdapter", Caller)) {
    return;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Found = State().Unbinding.find(FromHandle(UnbindAdapterContext));
  if (Found == State().Unbinding.end() || Found->second->UnbindCompleted) {
    StopCaller(Caller, "NdisCompleteUnbindAdapter without an unbind under way", FromHandle(UnbindAdapterContext));
    return;
  }
  Found->second->UnbindCompleted = true;
  State().UnbindCompleted.notify_all();
}

VOID NTAPI NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle)
{
  const void* Caller = KI_CALLER();
  *Status = NDIS_STATUS_FAILURE;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisCloseAdapter", Caller)) {
    return;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Open = FindLocked(State().Opens, NdisBindingHandle, "binding", "NdisCloseAdapter", Caller);
  if (Open == nullptr) {
    return;
  }
  for (const auto& [Handle, Af] : State().Afs) {
    if (Af->Open == Open->Handle) {
      StopCaller(Caller, "NdisCloseAdapter with an address family still open", Handle);
      return;
    }
  }
  State().Opens.erase(Open->Handle);
  *Status = NDIS_STATUS_SUCCESS;
}

// ---- address families and SAPs -------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisClOpenAddressFamily(NDIS_HANDLE NdisBindingHandle, PCO_ADDRESS_FAMILY AddressFamily,
                                          NDIS_HANDLE ProtocolAfContext, PNDIS_CLIENT_CHARACTERISTICS ClCharacteristics,
                                          UINT SizeOfClCharacteristics, PNDIS_HANDLE NdisAfHandle)
{
  const void* Caller = KI_CALLER();
  *NdisAfHandle = NULL;
  if (!CheckIrql(PASSIVE_LEVEL, "NdisClOpenAddressFamily", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  if (SizeOfClCharacteristics != sizeof(NDIS_CLIENT_CHARACTERISTICS)) {
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  auto Af = std::make_shared<AF>();
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Open = FindLocked(State().Opens, NdisBindingHandle, "binding", "NdisClOpenAddressFamily", Caller);
    if (Open == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    auto Adapter = State().Adapters[Open->Adapter];
    const REGISTERED_AF* Registered = NULL;
    for (const REGISTERED_AF& Candidate : Adapter->Families) {
      if (Candidate.Family.AddressFamily == AddressFamily->AddressFamily) {
        Registered = &Candidate;
      }
    }
    if (Registered == NULL) {
      return NDIS_STATUS_FAILURE;
    }
    Af->Handle = NewHandleLocked();
    Af->Open = Open->Handle;
    Af->Adapter = Adapter->Handle;
    Af->Family = *AddressFamily;
    Af->Cm = Registered->Cm;
    Af->Client = *ClCharacteristics;
    Af->ClientContext = ProtocolAfContext;
    Af->CmBindingContext = Adapter->Context;
    State().Afs[Af->Handle] = Af;
  }
  NDIS_HANDLE CmContext = NULL;
  NDIS_STATUS Status =
      Synchronous(Af->Cm.CmOpenAfHandler(Af->CmBindingContext, AddressFamily, ToHandle(Af->Handle), &CmContext),
                  "CmOpenAf", (const void*)Af->Cm.CmOpenAfHandler);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_SUCCESS) {
    State().Afs.erase(Af->Handle);
    return Status;
  }
  Af->CmContext = CmContext;
  *NdisAfHandle = ToHandle(Af->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisClCloseAddressFamily(NDIS_HANDLE NdisAfHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisClCloseAddressFamily", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<AF> Af;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Af = FindLocked(State().Afs, NdisAfHandle, "address family", "NdisClCloseAddressFamily", Caller);
    if (Af == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    for (const auto& [Handle, Sap] : State().Saps) {
      if (Sap->Af == Af->Handle) {
        return NDIS_STATUS_NOT_ACCEPTED;
      }
    }
    for (const auto& [Handle, Vc] : State().Vcs) {
      if (Vc->Af == Af->Handle) {
        return NDIS_STATUS_NOT_ACCEPTED;
      }
    }
  }
  NDIS_STATUS Status =
      Synchronous(Af->Cm.CmCloseAfHandler(Af->CmContext), "CmCloseAf", (const void*)Af->Cm.CmCloseAfHandler);
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Afs.erase(Af->Handle);
  return Status;
}

NDIS_STATUS NTAPI NdisClRegisterSap(NDIS_HANDLE NdisAfHandle, NDIS_HANDLE ProtocolSapContext, PCO_SAP Sap,
                                    PNDIS_HANDLE NdisSapHandle)
{
  const void* Caller = KI_CALLER();
  *NdisSapHandle = NULL;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisClRegisterSap", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<AF> Af;
  auto Record = std::make_shared<SAP>();
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Af = FindLocked(State().Afs, NdisAfHandle, "address family", "NdisClRegisterSap", Caller);
    if (Af == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Record->Handle = NewHandleLocked();
    Record->Af = Af->Handle;
    Record->ClientContext = ProtocolSapContext;
    State().Saps[Record->Handle] = Record;
  }
  NDIS_HANDLE CmContext = NULL;
  NDIS_STATUS Status =
      Synchronous(Af->Cm.CmRegisterSapHandler(Af->CmContext, Sap, ToHandle(Record->Handle), &CmContext),
                  "CmRegisterSap", (const void*)Af->Cm.CmRegisterSapHandler);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_SUCCESS) {
    State().Saps.erase(Record->Handle);
    return Status;
  }
  Record->CmContext = CmContext;
  *NdisSapHandle = ToHandle(Record->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisClDeregisterSap(NDIS_HANDLE NdisSapHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisClDeregisterSap", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<SAP> Sap;
  std::shared_ptr<AF> Af;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Sap = FindLocked(State().Saps, NdisSapHandle, "SAP", "NdisClDeregisterSap", Caller);
    if (Sap == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Af = State().Afs[Sap->Af];
  }
  NDIS_STATUS Status = Synchronous(Af->Cm.CmDeregisterSapHandler(Sap->CmContext), "CmDeregisterSap",
                                   (const void*)Af->Cm.CmDeregisterSapHandler);
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Saps.erase(Sap->Handle);
  return Status;
}

// ---- VCs -----------------------------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisCoCreateVc(NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE NdisAfHandle, NDIS_HANDLE ProtocolVcContext,
                                 PNDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  *NdisVcHandle = NULL;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisCoCreateVc", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<AF> Af;
  std::shared_ptr<VC> Vc;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (FindLocked(State().Opens, NdisBindingHandle, "binding", "NdisCoCreateVc", Caller) == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Af = FindLocked(State().Afs, NdisAfHandle, "address family", "NdisCoCreateVc", Caller);
    if (Af == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Vc = NewVcLocked(Af, true);
    Vc->ProtocolContext = ProtocolVcContext;
  }
  NDIS_HANDLE CmContext = NULL;
  NDIS_STATUS Status = Af->Cm.CmCreateVcHandler(Af->CmContext, ToHandle(Vc->Handle), &CmContext);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_SUCCESS) {
    State().Vcs.erase(Vc->Handle);
    return Status;
  }
  Vc->CmContext = CmContext;
  *NdisVcHandle = ToHandle(Vc->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisCoDeleteVc(NDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisCoDeleteVc", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!RouteLocked(NdisVcHandle, "NdisCoDeleteVc", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    VC& Vc = *Path.Vc;
    if (!Vc.ClientMade || Vc.Active || Vc.CallUp || Vc.MakePending || Vc.ClosePending || Vc.Offered) {
      return NDIS_STATUS_NOT_ACCEPTED;
    }
  }
  NDIS_STATUS Status = Path.Af->Cm.CmDeleteVcHandler(Path.Vc->CmContext);
  if (Status != NDIS_STATUS_SUCCESS) {
    return Status;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Vcs.erase(Path.Vc->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisMCmCreateVc(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE NdisAfHandle,
                                  NDIS_HANDLE MiniportVcContext, PNDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  *NdisVcHandle = NULL;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmCreateVc", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<AF> Af;
  std::shared_ptr<VC> Vc;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (FindLocked(State().Adapters, MiniportAdapterHandle, "adapter", "NdisMCmCreateVc", Caller) == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Af = FindLocked(State().Afs, NdisAfHandle, "address family", "NdisMCmCreateVc", Caller);
    if (Af == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Vc = NewVcLocked(Af, false);
    Vc->CmContext = MiniportVcContext;
  }
  NDIS_HANDLE ProtocolContext = NULL;
  NDIS_STATUS Status = Af->Client.ClCreateVcHandler(Af->ClientContext, ToHandle(Vc->Handle), &ProtocolContext);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_SUCCESS) {
    State().Vcs.erase(Vc->Handle);
    return Status;
  }
  Vc->ProtocolContext = ProtocolContext;
  *NdisVcHandle = ToHandle(Vc->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisMCmDeleteVc(NDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmDeleteVc", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!RouteLocked(NdisVcHandle, "NdisMCmDeleteVc", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    if (Path.Vc->ClientMade || Path.Vc->Active) {
      return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (!Path.Vc->Sends.empty() || !Path.Vc->Held.empty()) {
      StopCaller(Caller, "packet still held when its VC is deleted", Path.Vc->Handle);
    }
  }
  NDIS_STATUS Status = Path.Af->Client.ClDeleteVcHandler(Path.Vc->ProtocolContext);
  if (Status != NDIS_STATUS_SUCCESS) {
    return Status;
  }
  std::lock_guard<std::mutex> Guard(State().Lock);
  State().Vcs.erase(Path.Vc->Handle);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NdisMCmActivateVc(NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmActivateVc", Caller) ||
      !Route(NdisVcHandle, "NdisMCmActivateVc", Caller, &Path)) {
    return NDIS_STATUS_FAILURE;
  }
  NDIS_STATUS Status = Path.Adapter->Wrapper->Characteristics.CoActivateVcHandler(Path.Vc->CmContext, CallParameters);
  if (Status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Path.Vc->Active = true;
  }
  return Status;
}

NDIS_STATUS NTAPI NdisMCmDeactivateVc(NDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmDeactivateVc", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!RouteLocked(NdisVcHandle, "NdisMCmDeactivateVc", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    if (!Path.Vc->Active) {
      return NDIS_STATUS_NOT_ACCEPTED;
    }
  }
  NDIS_STATUS Status = Path.Adapter->Wrapper->Characteristics.CoDeactivateVcHandler(Path.Vc->CmContext);
  if (Status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Path.Vc->Active = false;
  }
  return Status;
}

// ---- calls ---------------------------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisClMakeCall(NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters, NDIS_HANDLE,
                                 PNDIS_HANDLE NdisPartyHandle)
{
  const void* Caller = KI_CALLER();
  if (NdisPartyHandle != NULL) {
    *NdisPartyHandle = NULL;
  }
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisClMakeCall", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisClMakeCall", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    if (Path.Vc->CallUp || Path.Vc->MakePending || Path.Vc->Offered) {
      return NDIS_STATUS_CALL_ACTIVE;
    }
    // Set before the call: the call manager may complete from another thread before it returns.
    Path.Vc->MakePending = true;
    Path.Vc->MakeCompletedInCall = false;
  }
  NDIS_HANDLE PartyContext = NULL;
  NDIS_STATUS Status = Path.Af->Cm.CmMakeCallHandler(Path.Vc->CmContext, CallParameters, NULL, &PartyContext);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_PENDING) {
    if (Path.Vc->MakeCompletedInCall) {
      StopModule(Path.Adapter->Wrapper->Module, "NdisMCmMakeCallComplete for a make call answered synchronously",
                 Path.Vc->Handle);
    }
    Path.Vc->MakePending = false;
    Path.Vc->CallUp = Status == NDIS_STATUS_SUCCESS;
  }
  return Status;
}

VOID NTAPI NdisMCmMakeCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, NDIS_HANDLE, NDIS_HANDLE,
                                   PCO_CALL_PARAMETERS CallParameters)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmMakeCallComplete", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCmMakeCallComplete", Caller, &Path)) {
      return;
    }
    if (!Path.Vc->MakePending) {
      StopCaller(Caller, "NdisMCmMakeCallComplete without a pended make call", Path.Vc->Handle);
      return;
    }
    Path.Vc->MakePending = false;
    Path.Vc->MakeCompletedInCall = true;
    Path.Vc->CallUp = Status == NDIS_STATUS_SUCCESS;
  }
  Path.Af->Client.ClMakeCallCompleteHandler(Status, Path.Vc->ProtocolContext, NULL, CallParameters);
}

NDIS_STATUS NTAPI NdisClCloseCall(NDIS_HANDLE NdisVcHandle, NDIS_HANDLE, PVOID Buffer, UINT Size)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisClCloseCall", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisClCloseCall", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    if (Path.Vc->ClosePending) {
      return NDIS_STATUS_CLOSING;
    }
    Path.Vc->ClosePending = true;
    Path.Vc->CloseCompletedInCall = false;
  }
  NDIS_STATUS Status = Path.Af->Cm.CmCloseCallHandler(Path.Vc->CmContext, NULL, Buffer, Size);
  std::lock_guard<std::mutex> Guard(State().Lock);
  if (Status != NDIS_STATUS_PENDING) {
    if (Path.Vc->CloseCompletedInCall) {
      StopModule(Path.Adapter->Wrapper->Module, "NdisMCmCloseCallComplete for a close answered synchronously",
                 Path.Vc->Handle);
    }
    Path.Vc->ClosePending = false;
    Path.Vc->CallUp = false;
  }
  return Status;
}

VOID NTAPI NdisMCmCloseCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, NDIS_HANDLE)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmCloseCallComplete", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCmCloseCallComplete", Caller, &Path)) {
      return;
    }
    if (!Path.Vc->ClosePending) {
      StopCaller(Caller, "NdisMCmCloseCallComplete without a pended close", Path.Vc->Handle);
      return;
    }
    Path.Vc->ClosePending = false;
    Path.Vc->CloseCompletedInCall = true;
    Path.Vc->CallUp = false;
  }
  Path.Af->Client.ClCloseCallCompleteHandler(Status, Path.Vc->ProtocolContext, NULL);
}

NDIS_STATUS NTAPI NdisMCmDispatchIncomingCall(NDIS_HANDLE NdisSapHandle, NDIS_HANDLE NdisVcHandle,
                                              PCO_CALL_PARAMETERS CallParameters)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  std::shared_ptr<SAP> Sap;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmDispatchIncomingCall", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCmDispatchIncomingCall", Caller, &Path)) {
      return NDIS_STATUS_FAILURE;
    }
    Sap = FindLocked(State().Saps, NdisSapHandle, "SAP", "NdisMCmDispatchIncomingCall", Caller);
    if (Sap == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Path.Vc->Offered = true;
  }
  NDIS_STATUS Status =
      Path.Af->Client.ClIncomingCallHandler(Sap->ClientContext, Path.Vc->ProtocolContext, CallParameters);
  if (Status != NDIS_STATUS_PENDING) {
    std::lock_guard<std::mutex> Guard(State().Lock);
    Path.Vc->Offered = false;
  }
  return Status;
}

VOID NTAPI NdisClIncomingCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisClIncomingCallComplete", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisClIncomingCallComplete", Caller, &Path)) {
      return;
    }
    if (!Path.Vc->Offered) {
      StopCaller(Caller, "NdisClIncomingCallComplete without a pended incoming call", Path.Vc->Handle);
      return;
    }
    Path.Vc->Offered = false;
  }
  Path.Af->Cm.CmIncomingCallCompleteHandler(Status, Path.Vc->CmContext, CallParameters);
}

VOID NTAPI NdisMCmDispatchCallConnected(NDIS_HANDLE NdisVcHandle)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmDispatchCallConnected", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCmDispatchCallConnected", Caller, &Path)) {
      return;
    }
    Path.Vc->CallUp = true;
  }
  Path.Af->Client.ClCallConnectedHandler(Path.Vc->ProtocolContext);
}

VOID NTAPI NdisMCmDispatchIncomingCloseCall(NDIS_STATUS CloseStatus, NDIS_HANDLE NdisVcHandle, PVOID Buffer, UINT Size)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCmDispatchIncomingCloseCall", Caller) ||
      !Route(NdisVcHandle, "NdisMCmDispatchIncomingCloseCall", Caller, &Path)) {
    return;
  }
  Path.Af->Client.ClIncomingCloseCallHandler(CloseStatus, Path.Vc->ProtocolContext, Buffer, Size);
}

// ---- data path -----------------------------------------------------------------------------------------------

VOID NTAPI NdisCoSendPackets(NDIS_HANDLE NdisVcHandle, PPNDIS_PACKET PacketArray, UINT NumberOfPackets)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  bool Active;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisCoSendPackets", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisCoSendPackets", Caller, &Path)) {
      return;
    }
    Active = Path.Vc->Active && Path.Adapter->State == ADAPTER_STATE::Running;
    for (UINT Index = 0; Active && Index < NumberOfPackets; Index++) {
      if (!Path.Vc->Sends.insert(PacketArray[Index]).second) {
        StopCaller(Caller, "NdisCoSendPackets of a packet not yet completed", (ULONG_PTR)PacketArray[Index]);
      }
    }
  }
  if (!Active) {
    for (UINT Index = 0; Index < NumberOfPackets; Index++) {
      Path.Protocol->Characteristics.CoSendCompleteHandler(NDIS_STATUS_FAILURE, Path.Vc->ProtocolContext,
                                                           PacketArray[Index]);
    }
    return;
  }
  Path.Adapter->Wrapper->Characteristics.CoSendPacketsHandler(Path.Vc->CmContext, PacketArray, NumberOfPackets);
}

VOID NTAPI NdisMCoSendComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, PNDIS_PACKET Packet)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCoSendComplete", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCoSendComplete", Caller, &Path)) {
      return;
    }
    if (Path.Vc->Sends.erase(Packet) == 0) {
      StopCaller(Caller, "NdisMCoSendComplete of a packet not sent on this VC or completed before", (ULONG_PTR)Packet,
                 Path.Vc->Handle);
      return;
    }
  }
  Path.Protocol->Characteristics.CoSendCompleteHandler(Status, Path.Vc->ProtocolContext, Packet);
}

VOID NTAPI NdisMCoIndicateReceivePacket(NDIS_HANDLE NdisVcHandle, PPNDIS_PACKET PacketArray, UINT NumberOfPackets)
{
  const void* Caller = KI_CALLER();
  VC_ROUTE Path;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCoIndicateReceivePacket", Caller) ||
        !RouteLocked(NdisVcHandle, "NdisMCoIndicateReceivePacket", Caller, &Path)) {
      return;
    }
    if (!Path.Vc->Active) {
      StopCaller(Caller, "receive indicated on an inactive VC", Path.Vc->Handle);
      return;
    }
  }
  for (UINT Index = 0; Index < NumberOfPackets; Index++) {
    PNDIS_PACKET Packet = PacketArray[Index];
    bool Resources = NDIS_GET_PACKET_STATUS(Packet) == NDIS_STATUS_RESOURCES;
    UINT Kept = Path.Protocol->Characteristics.CoReceivePacketHandler(Path.Open->BindingContext,
                                                                      Path.Vc->ProtocolContext, Packet);
    if (Resources) {
      if (Kept != 0) {
        StopModule(Path.Protocol->Module, "protocol kept a packet indicated with NDIS_STATUS_RESOURCES",
                   (ULONG_PTR)Packet);
      }
      continue;
    }
    if (Kept != 0) {
      std::lock_guard<std::mutex> Guard(State().Lock);
      Path.Vc->Held[Packet] = Kept;
      continue;
    }
    Path.Adapter->Wrapper->Characteristics.ReturnPacketHandler(Path.Adapter->Context, Packet);
  }
}

VOID NTAPI NdisReturnPackets(PPNDIS_PACKET PacketsToReturn, UINT NumberOfPackets)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisReturnPackets", Caller)) {
    return;
  }
  for (UINT Index = 0; Index < NumberOfPackets; Index++) {
    PNDIS_PACKET Packet = PacketsToReturn[Index];
    std::shared_ptr<ADAPTER> Adapter;
    {
      std::lock_guard<std::mutex> Guard(State().Lock);
      for (const auto& [Handle, Vc] : State().Vcs) {
        auto Found = Vc->Held.find(Packet);
        if (Found == Vc->Held.end()) {
          continue;
        }
        if (--Found->second == 0) {
          Vc->Held.erase(Found);
          Adapter = State().Adapters[Vc->Adapter];
        }
        break;
      }
      if (Adapter == nullptr) {
        continue;
      }
    }
    Adapter->Wrapper->Characteristics.ReturnPacketHandler(Adapter->Context, Packet);
  }
}

VOID NTAPI NdisMCoReceiveComplete(NDIS_HANDLE MiniportAdapterHandle)
{
  const void* Caller = KI_CALLER();
  std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> Opens;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisMCoReceiveComplete", Caller) ||
        FindLocked(State().Adapters, MiniportAdapterHandle, "adapter", "NdisMCoReceiveComplete", Caller) == nullptr) {
      return;
    }
    Opens = OpensLocked(FromHandle(MiniportAdapterHandle), 0);
  }
  for (const auto& [Open, Protocol] : Opens) {
    if (Protocol->Characteristics.ReceiveCompleteHandler != NULL) {
      Protocol->Characteristics.ReceiveCompleteHandler(Open->BindingContext);
    }
  }
}

VOID NTAPI NdisMCoIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE NdisVcHandle, NDIS_STATUS GeneralStatus,
                                 PVOID StatusBuffer, ULONG StatusBufferSize)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisMCoIndicateStatus", Caller)) {
    return;
  }
  if (NdisVcHandle != NULL) {
    VC_ROUTE Path;
    if (Route(NdisVcHandle, "NdisMCoIndicateStatus", Caller, &Path)) {
      Path.Protocol->Characteristics.CoStatusHandler(Path.Open->BindingContext, Path.Vc->ProtocolContext, GeneralStatus,
                                                     StatusBuffer, StatusBufferSize);
    }
    return;
  }
  std::vector<std::pair<std::shared_ptr<OPEN>, std::shared_ptr<PROTOCOL>>> Opens;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    if (FindLocked(State().Adapters, MiniportAdapterHandle, "adapter", "NdisMCoIndicateStatus", Caller) == nullptr) {
      return;
    }
    Opens = OpensLocked(FromHandle(MiniportAdapterHandle), 0);
  }
  for (const auto& [Open, Protocol] : Opens) {
    Protocol->Characteristics.CoStatusHandler(Open->BindingContext, NULL, GeneralStatus, StatusBuffer,
                                              StatusBufferSize);
  }
}

// ---- requests ------------------------------------------------------------------------------------------------

NDIS_STATUS NTAPI NdisCoRequest(NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE NdisAfHandle, NDIS_HANDLE NdisVcHandle,
                                NDIS_HANDLE, PNDIS_REQUEST NdisRequest)
{
  const void* Caller = KI_CALLER();
  if (!CheckIrql(DISPATCH_LEVEL, "NdisCoRequest", Caller)) {
    return NDIS_STATUS_FAILURE;
  }
  std::shared_ptr<AF> Af;
  std::shared_ptr<VC> Vc;
  std::shared_ptr<ADAPTER> Adapter;
  {
    std::lock_guard<std::mutex> Guard(State().Lock);
    auto Open = FindLocked(State().Opens, NdisBindingHandle, "binding", "NdisCoRequest", Caller);
    if (Open == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    Adapter = State().Adapters[Open->Adapter];
    if (NdisAfHandle != NULL &&
        (Af = FindLocked(State().Afs, NdisAfHandle, "address family", "NdisCoRequest", Caller)) == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    if (NdisVcHandle != NULL &&
        (Vc = FindLocked(State().Vcs, NdisVcHandle, "VC", "NdisCoRequest", Caller)) == nullptr) {
      return NDIS_STATUS_FAILURE;
    }
    if (Adapter == nullptr || Adapter->State != ADAPTER_STATE::Running) {
      return NDIS_STATUS_ADAPTER_REMOVED;
    }
  }
  NDIS_HANDLE VcContext = Vc != nullptr ? Vc->CmContext : NULL;
  if (Af != nullptr) {
    return Synchronous(Af->Cm.CmRequestHandler(Af->CmContext, VcContext, NULL, NdisRequest), "CmRequest",
                       (const void*)Af->Cm.CmRequestHandler);
  }
  return Synchronous(Adapter->Wrapper->Characteristics.CoRequestHandler(Adapter->Context, VcContext, NdisRequest),
                     "MiniportCoRequest", (const void*)Adapter->Wrapper->Characteristics.CoRequestHandler);
}

} // extern "C"

NDIS_CALL_MANAGER_CHARACTERISTICS KvNdisCallManagerOf(NDIS_HANDLE NdisAfHandle)
{
  std::lock_guard<std::mutex> Guard(State().Lock);
  auto Found = State().Afs.find(FromHandle(NdisAfHandle));
  return Found != State().Afs.end() ? Found->second->Cm : NDIS_CALL_MANAGER_CHARACTERISTICS{};
}
