// The PnP manager: devnodes and their state machine, driven one operation at a time by the PnP thread, which
// sends the PnP IRPs of start, rebalance, orderly and surprise removal and unloads drivers no device uses.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "io_internal.h"
#include "ke_thread.h"
#include "ldr_loader.h"
#include "pnp_internal.h"
#include "vf_stop.h"

namespace {

struct PNP_WORK {
  std::function<void()> Run;
  bool Done = false;
  bool Waited = true;
};

struct PNP_MANAGER {
  std::mutex Lock;
  std::condition_variable WorkReady;
  std::condition_variable WorkDone;
  std::deque<PNP_WORK*> Work;
  std::deque<std::function<void()>> Notifications; // delivered after the work that queued them
  bool Started = false;
  std::thread::id ThreadId;

  std::vector<PKV_DEVNODE> Devnodes; // every devnode ever made; records are never freed
  std::vector<PDRIVER_OBJECT> PnpLoadedDrivers;
  bool DeviceReleased = false;                // a file or device object went since the pending work was last looked at
  std::vector<PDRIVER_OBJECT> ServiceDrivers; // legacy services, in load order; only the PnP thread changes it
  std::vector<PDRIVER_OBJECT> UnloadAtLastClose; // unloads refused while a file was open, done once none is
  std::vector<std::u16string> AssignedDriverKeys;
  std::string DriverDirectory;
  KV_PNP_LOG Log;
  KV_PNP_USER_BROADCAST UserBroadcast;
};

PNP_MANAGER& Manager()
{
  static auto* Instance = new PNP_MANAGER;
  return *Instance;
}

void ServicePendingLocked(std::unique_lock<std::mutex>& Guard);

void DeliverNotifications()
{
  PNP_MANAGER& M = Manager();
  for (;;) {
    std::function<void()> Deliver;
    {
      std::lock_guard<std::mutex> Guard(M.Lock);
      if (M.Notifications.empty()) {
        return;
      }
      Deliver = std::move(M.Notifications.front());
      M.Notifications.pop_front();
    }
    Deliver();
  }
}

void PnpThreadMain(PKTHREAD Thread)
{
  KiAttachThread(Thread);
  PNP_MANAGER& M = Manager();
  std::unique_lock<std::mutex> Guard(M.Lock);
  for (;;) {
    // Woken for an operation, or when the I/O manager reports a file closed or a device object gone: what
    // surprise-removed devnodes (their last file) and unused drivers (their last device object) wait for.
    M.WorkReady.wait(Guard, [&] { return !M.Work.empty() || M.DeviceReleased; });
    M.DeviceReleased = false;
    if (!M.Work.empty()) {
      PNP_WORK* Work = M.Work.front();
      M.Work.pop_front();
      Guard.unlock();
      Work->Run();
      if (Thread->Irql != PASSIVE_LEVEL) {
        VfStopModule(IRQL_NOT_LESS_OR_EQUAL, "nt", "PnP operation returned above PASSIVE_LEVEL", Thread->Irql);
        KiSetIrql(Thread, PASSIVE_LEVEL);
      }
      // Before the waiter hears the operation is done, so that it finds the watchers told.
      DeliverNotifications();
      Guard.lock();
      if (Work->Waited) {
        Work->Done = true;
      } else {
        delete Work;
      }
      M.WorkDone.notify_all();
    }
    ServicePendingLocked(Guard);
  }
}

VOID NoteDeviceRelease()
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Manager().DeviceReleased = true;
  Manager().WorkReady.notify_one();
}

void QueueWork(PNP_WORK* Work)
{
  PNP_MANAGER& M = Manager();
  // Locked by the caller.
  if (!M.Started) {
    M.Started = true;
    IopSetDeviceReleaseListener(NoteDeviceRelease);
    PKTHREAD Thread = KiCreateThreadRecord(KTHREAD_KIND::System);
    std::thread PnpThread(PnpThreadMain, Thread);
    M.ThreadId = PnpThread.get_id();
    PnpThread.detach();
  }
  M.Work.push_back(Work);
  M.WorkReady.notify_one();
}

void QueueAsync(std::function<void()> Run)
{
  auto* Work = new PNP_WORK;
  Work->Run = std::move(Run);
  Work->Waited = false;
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  QueueWork(Work);
}

// ---- sending PnP IRPs ----------------------------------------------------------------------------------------

NTSTATUS SendPnpIrp(PKV_DEVNODE Devnode, UCHAR Minor, const std::function<void(PIO_STACK_LOCATION)>& Fill = nullptr,
                    ULONG_PTR* Information = NULL)
{
  PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Devnode->Pdo);
  NTSTATUS Status = PnpSendIrpAndWait(Top, Minor, Fill, Information);
  ObDereferenceObject(Top);
  char Text[24];
  snprintf(Text, sizeof(Text), " -> %08X", (unsigned)Status);
  PnpLog("pnp: " + PnpNarrow(Devnode->InstancePath) + " " + PnpMinorName(Minor) + Text);
  return Status;
}

void SetState(PKV_DEVNODE Devnode, KV_DEVNODE_STATE State)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Devnode->State = State;
  Manager().WorkDone.notify_all();
}

// Summed over the stack: files open (OpenCount) or handles open (HandleCount).
ULONG CountOnStack(PKV_DEVNODE Devnode, ULONG _DEVOBJ_EXTENSION::*Count)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  ULONG Open = 0;
  for (PDEVICE_OBJECT Device = Devnode->Pdo; Device != NULL; Device = Device->AttachedDevice) {
    Open += Device->DeviceObjectExtension->*Count;
  }
  return Open;
}

ULONG OpenFilesOnStack(PKV_DEVNODE Devnode)
{
  return CountOnStack(Devnode, &_DEVOBJ_EXTENSION::OpenCount);
}

// Handles, as Windows counts them for a removal: a kernel open without one (IoGetDeviceObjectPointer) does not count.
ULONG OpenHandlesOnStack(PKV_DEVNODE Devnode)
{
  return CountOnStack(Devnode, &_DEVOBJ_EXTENSION::HandleCount);
}

bool HasFunctionDevice(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  return Devnode->Pdo != NULL && Devnode->Pdo->AttachedDevice != NULL;
}

void FreeRelations(ULONG_PTR Information)
{
  auto* Relations = reinterpret_cast<PDEVICE_RELATIONS>(Information);
  if (Relations == NULL) {
    return;
  }
  for (ULONG I = 0; I < Relations->Count; I++) {
    ObDereferenceObject(Relations->Objects[I]);
  }
  ExFreePool(Relations);
}

void CheckDetached(PKV_DEVNODE Devnode)
{
  PDEVICE_OBJECT Attached = NULL;
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    Attached = Devnode->Pdo->AttachedDevice;
  }
  if (Attached != NULL) {
    const char* Module = KvDriverModuleName(Attached->DriverObject);
    VfStopModule(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Module != NULL ? Module : "nt",
                 "device still attached to its PDO after IRP_MN_REMOVE_DEVICE", (ULONG_PTR)Attached,
                 (ULONG_PTR)Devnode->Pdo);
    IoDetachDevice(Devnode->Pdo);
  }
}

void ReleaseDriver(PKV_DEVNODE Devnode, KV_DEVNODE_STATE State)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Devnode->FunctionDriver = NULL;
  Devnode->State = State;
  Manager().WorkDone.notify_all();
}

// START, then what the PnP manager asks a started stack.
NTSTATUS StartStack(PKV_DEVNODE Devnode)
{
  Devnode->StartPending = true;
  NTSTATUS Status = SendPnpIrp(Devnode, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(Status)) {
    Devnode->StartPending = false;
    // A stack that fails its start is torn down again; the devnode no longer holds its driver.
    SendPnpIrp(Devnode, IRP_MN_REMOVE_DEVICE);
    CheckDetached(Devnode);
    PnpDisableInterfacesOf(Devnode);
    ReleaseDriver(Devnode, KV_DEVNODE_STATE::StartFailed);
    return Status;
  }
  DEVICE_CAPABILITIES Capabilities = {};
  Capabilities.Size = sizeof(Capabilities);
  Capabilities.Version = 1;
  Capabilities.Address = 0xFFFFFFFF;
  Capabilities.UINumber = 0xFFFFFFFF;
  SendPnpIrp(Devnode, IRP_MN_QUERY_CAPABILITIES,
             [&](PIO_STACK_LOCATION Stack) { Stack->Parameters.DeviceCapabilities.Capabilities = &Capabilities; });
  ULONG_PTR State = 0;
  if (NT_SUCCESS(SendPnpIrp(Devnode, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &State))) {
    Devnode->DeviceState = (PNP_DEVICE_STATE)State;
  }
  ULONG_PTR Relations = 0;
  if (NT_SUCCESS(SendPnpIrp(
          Devnode, IRP_MN_QUERY_DEVICE_RELATIONS,
          [](PIO_STACK_LOCATION Stack) { Stack->Parameters.QueryDeviceRelations.Type = BusRelations; }, &Relations))) {
    FreeRelations(Relations);
  }
  SetState(Devnode, KV_DEVNODE_STATE::Started);
  Devnode->StartPending = false;
  return STATUS_SUCCESS;
}

// REMOVE_DEVICE to the stack, the rest of its interfaces disabled, the PDO deleted.
void RemoveStack(PKV_DEVNODE Devnode, bool NotifyTargets)
{
  if (HasFunctionDevice(Devnode)) {
    SendPnpIrp(Devnode, IRP_MN_REMOVE_DEVICE);
    CheckDetached(Devnode);
  }
  PnpDisableInterfacesOf(Devnode);
  if (NotifyTargets) {
    PnpNotifyTargetDevice(Devnode, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    PnpBroadcastToUser(KV_USER_EVENT::RemoveComplete, Devnode);
  }
  PnpDeletePdo(Devnode);
  SetState(Devnode, KV_DEVNODE_STATE::Deleted);
}

bool DriverInUseLocked(PDRIVER_OBJECT Driver)
{
  for (PKV_DEVNODE Devnode : Manager().Devnodes) {
    if (Devnode->FunctionDriver == Driver && Devnode->State != KV_DEVNODE_STATE::Deleted) {
      return true;
    }
  }
  return false;
}

void UnloadDriver(PDRIVER_OBJECT Driver)
{
  const char* Module = KvDriverModuleName(Driver);
  std::string ModuleName = Module != NULL ? Module : "nt";
  PnpLog("pnp: unload " + ModuleName);
  NTSTATUS Status = KvUnloadDriver(Driver);
  if (!NT_SUCCESS(Status)) {
    PnpLog("pnp: unload " + ModuleName + " failed");
  }
}

// Surprise-removed devnodes whose files are all closed get their REMOVE; drivers no devnode uses any more are
// unloaded once their last device object is gone.
void ServicePendingLocked(std::unique_lock<std::mutex>& Guard)
{
  PNP_MANAGER& M = Manager();
  std::vector<PKV_DEVNODE> Ready;
  for (PKV_DEVNODE Devnode : M.Devnodes) {
    if (Devnode->State == KV_DEVNODE_STATE::SurpriseRemoved) {
      Ready.push_back(Devnode);
    }
  }
  Guard.unlock();
  for (PKV_DEVNODE Devnode : Ready) {
    if (OpenFilesOnStack(Devnode) == 0) {
      RemoveStack(Devnode, false);
    }
  }
  Guard.lock();
  for (size_t I = 0; I < M.PnpLoadedDrivers.size();) {
    PDRIVER_OBJECT Driver = M.PnpLoadedDrivers[I];
    bool AnyOpen = false;
    if (DriverInUseLocked(Driver) || !IopDevicesOfDriver(Driver, &AnyOpen).empty()) {
      I++;
      continue;
    }
    // Only the PnP thread changes the list, so it still holds the driver when the unload is over; waiters look
    // for it to be gone.
    Guard.unlock();
    UnloadDriver(Driver);
    Guard.lock();
    M.PnpLoadedDrivers.erase(M.PnpLoadedDrivers.begin() + I);
    M.WorkDone.notify_all();
  }
  for (size_t I = 0; I < M.UnloadAtLastClose.size();) {
    PDRIVER_OBJECT Driver = M.UnloadAtLastClose[I];
    bool AnyOpen = false;
    IopDevicesOfDriver(Driver, &AnyOpen);
    if (AnyOpen) {
      I++;
      continue;
    }
    M.UnloadAtLastClose.erase(M.UnloadAtLastClose.begin() + I);
    M.ServiceDrivers.erase(std::remove(M.ServiceDrivers.begin(), M.ServiceDrivers.end(), Driver),
                           M.ServiceDrivers.end());
    Guard.unlock();
    UnloadDriver(Driver);
    Guard.lock();
    M.WorkDone.notify_all();
  }
}

// ---- devnode creation ----------------------------------------------------------------------------------------

std::u16string FourDigits(ULONG Value)
{
  char Text[16];
  snprintf(Text, sizeof(Text), "%04u", (unsigned)Value);
  return std::u16string(Text, Text + strlen(Text));
}

bool EqualFolded(const std::u16string& A, const std::u16string& B)
{
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t I = 0; I < A.size(); I++) {
    char16_t X = A[I] >= u'a' && A[I] <= u'z' ? (char16_t)(A[I] - 32) : A[I];
    char16_t Y = B[I] >= u'a' && B[I] <= u'z' ? (char16_t)(B[I] - 32) : B[I];
    if (X != Y) {
      return false;
    }
  }
  return true;
}

PKV_DEVNODE FindActiveLocked(const std::u16string& InstancePath)
{
  for (PKV_DEVNODE Devnode : Manager().Devnodes) {
    if (Devnode->State != KV_DEVNODE_STATE::Deleted && EqualFolded(Devnode->InstancePath, InstancePath)) {
      return Devnode;
    }
  }
  return NULL;
}

std::u16string NextInstanceId(const KV_DEVICE_DESCRIPTION& Description)
{
  std::u16string Base = Description.Enumerator + u"\\" + Description.DeviceId + u"\\";
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  for (ULONG Index = 0;; Index++) {
    if (FindActiveLocked(Base + FourDigits(Index)) == NULL) {
      return FourDigits(Index);
    }
  }
}

// The driver key the Enum key names, or the next free "NNNN" under the class key.
std::u16string AssignDriverKey(PKV_DEVNODE Devnode, HANDLE EnumKey)
{
  std::u16string Existing;
  if (PnpRegReadString(EnumKey, u"Driver", &Existing) && !Existing.empty()) {
    return Existing;
  }
  std::u16string Class = PnpGuidText(Devnode->Description.ClassGuid, true);
  HANDLE ClassKey = PnpRegOpen(PnpMachineRoot + u"\\Control\\Class\\" + Class, true);
  std::vector<std::u16string> Taken = PnpRegSubkeys(ClassKey);
  PnpRegClose(ClassKey);
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  for (ULONG Index = 0;; Index++) {
    std::u16string Key = Class + u"\\" + FourDigits(Index);
    bool Used = std::find(Taken.begin(), Taken.end(), FourDigits(Index)) != Taken.end() ||
                std::find(Manager().AssignedDriverKeys.begin(), Manager().AssignedDriverKeys.end(), Key) !=
                    Manager().AssignedDriverKeys.end();
    if (!Used) {
      Manager().AssignedDriverKeys.push_back(Key);
      return Key;
    }
  }
}

// The class GUID and name a key of the Enum tree or of the critical device database holds.
void ReadClass(HANDLE Key, KV_DEVICE_DESCRIPTION* D)
{
  std::u16string ClassGuid;
  if (PnpRegReadString(Key, u"ClassGUID", &ClassGuid)) {
    PnpParseGuid(ClassGuid, &D->ClassGuid);
  }
  PnpRegReadString(Key, u"Class", &D->ClassName);
}

void WriteDevnodeKeys(PKV_DEVNODE Devnode)
{
  const KV_DEVICE_DESCRIPTION& D = Devnode->Description;
  HANDLE EnumKey = D.Persistent ? PnpRegOpen(PnpMachineRoot + u"\\Enum\\" + Devnode->InstancePath, true) : NULL;
  Devnode->DriverKey = AssignDriverKey(Devnode, EnumKey);
  if (EnumKey != NULL) {
    PnpRegWriteMultiString(EnumKey, u"HardwareID", D.HardwareIds);
    if (!D.CompatibleIds.empty()) {
      PnpRegWriteMultiString(EnumKey, u"CompatibleIDs", D.CompatibleIds);
    }
    PnpRegWriteString(EnumKey, u"Service", D.Service);
    PnpRegWriteString(EnumKey, u"ClassGUID", PnpGuidText(D.ClassGuid, true));
    PnpRegWriteString(EnumKey, u"Class", D.ClassName);
    PnpRegWriteString(EnumKey, u"Driver", Devnode->DriverKey);
    PnpRegWriteString(EnumKey, u"DeviceDesc", D.Description);
    PnpRegWriteString(EnumKey, u"Mfg", D.Manufacturer);
    PnpRegClose(EnumKey);
  }
  HANDLE DriverKey = PnpRegOpen(PnpMachineRoot + u"\\Control\\Class\\" + Devnode->DriverKey, true);
  PnpRegWriteString(DriverKey, u"DriverDesc", D.Description);
  if (!D.MatchingDeviceId.empty()) {
    PnpRegWriteString(DriverKey, u"MatchingDeviceId", D.MatchingDeviceId);
  } else if (!D.HardwareIds.empty()) {
    PnpRegWriteString(DriverKey, u"MatchingDeviceId", D.HardwareIds.front());
  }
  if (!D.InfPath.empty()) {
    PnpRegWriteString(DriverKey, u"InfPath", D.InfPath);
    PnpRegWriteString(DriverKey, u"InfSection", D.InfSection);
  }
  PnpRegClose(DriverKey);
}

// A device seen before keeps its service, its class and what its driver key says of the driver installed for it;
// a new one is matched by its IDs in the critical device database, the way Windows installs a device whose driver
// is already on the machine.
void FindDriver(PKV_DEVNODE Devnode)
{
  KV_DEVICE_DESCRIPTION& D = Devnode->Description;
  HANDLE EnumKey = PnpRegOpen(PnpMachineRoot + u"\\Enum\\" + Devnode->InstancePath, false);
  bool Known = PnpRegReadString(EnumKey, u"Service", &D.Service) && !D.Service.empty();
  if (Known) {
    ReadClass(EnumKey, &D);
    std::u16string DriverKeyName;
    HANDLE DriverKey = PnpRegReadString(EnumKey, u"Driver", &DriverKeyName) && !DriverKeyName.empty()
                           ? PnpRegOpen(PnpMachineRoot + u"\\Control\\Class\\" + DriverKeyName, false)
                           : NULL;
    PnpRegReadString(DriverKey, u"MatchingDeviceId", &D.MatchingDeviceId);
    PnpRegReadString(DriverKey, u"InfPath", &D.InfPath);
    PnpRegReadString(DriverKey, u"InfSection", &D.InfSection);
    PnpRegClose(DriverKey);
  }
  PnpRegClose(EnumKey);
  if (Known) {
    return;
  }
  std::vector<std::u16string> Ids = D.HardwareIds;
  Ids.insert(Ids.end(), D.CompatibleIds.begin(), D.CompatibleIds.end());
  for (const std::u16string& Id : Ids) {
    std::u16string Lower;
    for (char16_t C : Id) {
      Lower += (C >= u'A' && C <= u'Z') ? (char16_t)(C - u'A' + u'a') : C;
    }
    std::u16string Entry = Lower;
    std::replace(Entry.begin(), Entry.end(), u'\\', u'#');
    HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Control\\CriticalDeviceDatabase\\" + Entry, false);
    bool Found = PnpRegReadString(Key, u"Service", &D.Service) && !D.Service.empty();
    if (Found) {
      ReadClass(Key, &D);
      if (PnpRegReadString(Key, u"InfPath", &D.InfPath)) {
        PnpRegReadString(Key, u"InfSection", &D.InfSection);
        D.MatchingDeviceId = Lower;
      }
    }
    PnpRegClose(Key);
    if (Found) {
      return;
    }
  }
}

PDRIVER_OBJECT LoadServiceDriver(const std::u16string& Service, NTSTATUS* Status)
{
  PDRIVER_OBJECT Driver = KvFindDriver(Service.c_str());
  if (Driver != NULL) {
    *Status = STATUS_SUCCESS;
    return Driver;
  }
  std::string Path = KvPnpDriverDirectory() + "/" + PnpNarrow(Service) + ".sys";
  *Status = KvLoadDriver(Path.c_str(), Service.c_str(), &Driver);
  if (!NT_SUCCESS(*Status)) {
    PnpLog("pnp: cannot load " + Path);
    return NULL;
  }
  PnpLog("pnp: loaded " + PnpNarrow(Service));
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Manager().PnpLoadedDrivers.push_back(Driver);
  return Driver;
}

// Load the driver, AddDevice, start: what Windows does for a devnode that has just been found.
NTSTATUS InstallAndStart(PKV_DEVNODE Devnode)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PDRIVER_OBJECT Driver =
      Devnode->Description.Service.empty() ? NULL : LoadServiceDriver(Devnode->Description.Service, &Status);
  if (Driver == NULL) {
    SetState(Devnode, KV_DEVNODE_STATE::DriverMissing);
    return Devnode->Description.Service.empty() ? STATUS_PLUGPLAY_NO_DEVICE : Status;
  }
  PDRIVER_ADD_DEVICE AddDevice = Driver->DriverExtension->AddDevice;
  if (AddDevice == NULL) {
    SetState(Devnode, KV_DEVNODE_STATE::DriverMissing);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  {
    std::lock_guard<std::mutex> Guard(Manager().Lock);
    Devnode->FunctionDriver = Driver;
  }
  Status = AddDevice(Driver, Devnode->Pdo);
  const char* Module = KvDriverModuleName(Driver);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    VfStopModule(IRQL_NOT_LESS_OR_EQUAL, Module != NULL ? Module : "nt", "AddDevice returned above PASSIVE_LEVEL",
                 KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
  PnpLog("pnp: " + PnpNarrow(Devnode->InstancePath) + " AddDevice -> " + (NT_SUCCESS(Status) ? "ok" : "failed"));
  if (!NT_SUCCESS(Status) || !HasFunctionDevice(Devnode)) {
    ReleaseDriver(Devnode, KV_DEVNODE_STATE::DriverMissing);
    return NT_SUCCESS(Status) ? STATUS_INVALID_DEVICE_REQUEST : Status;
  }
  PDEVICE_OBJECT Top = IoGetAttachedDeviceReference(Devnode->Pdo);
  if (Top->Flags & DO_DEVICE_INITIALIZING) {
    VfStopModule(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Module != NULL ? Module : "nt",
                 "DO_DEVICE_INITIALIZING not cleared by AddDevice", (ULONG_PTR)Top);
    Top->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  ObDereferenceObject(Top);
  return StartStack(Devnode);
}

bool ActiveStack(KV_DEVNODE_STATE State)
{
  return State == KV_DEVNODE_STATE::Started || State == KV_DEVNODE_STATE::Stopped ||
         State == KV_DEVNODE_STATE::QueryStopped || State == KV_DEVNODE_STATE::QueryRemoved;
}

NTSTATUS QueryRemove(PKV_DEVNODE Devnode)
{
  KV_DEVNODE_STATE State = KvPnpDevnodeState(Devnode);
  if (State == KV_DEVNODE_STATE::Deleted || State == KV_DEVNODE_STATE::SurpriseRemoved) {
    return STATUS_NO_SUCH_DEVICE;
  }
  if (!ActiveStack(State)) {
    RemoveStack(Devnode, false);
    return STATUS_SUCCESS;
  }
  // The applications are asked first, as on Windows: a refusal ends the removal before any driver hears of it.
  if (!PnpBroadcastToUser(KV_USER_EVENT::QueryRemove, Devnode)) {
    PnpBroadcastToUser(KV_USER_EVENT::QueryRemoveFailed, Devnode);
    PnpLog("pnp: " + PnpNarrow(Devnode->InstancePath) + " removal vetoed by an application");
    return STATUS_DEVICE_BUSY;
  }
  NTSTATUS Status = PnpNotifyTargetDevice(Devnode, GUID_TARGET_DEVICE_QUERY_REMOVE);
  if (!NT_SUCCESS(Status)) {
    PnpBroadcastToUser(KV_USER_EVENT::QueryRemoveFailed, Devnode);
    PnpLog("pnp: " + PnpNarrow(Devnode->InstancePath) + " removal vetoed by a target notification");
    return Status;
  }
  // The notified had their chance to close; a handle still open on the stack vetoes, before any driver is asked.
  if (OpenHandlesOnStack(Devnode) != 0) {
    PnpNotifyTargetDevice(Devnode, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
    PnpBroadcastToUser(KV_USER_EVENT::QueryRemoveFailed, Devnode);
    PnpLog("pnp: " + PnpNarrow(Devnode->InstancePath) + " removal vetoed by an open handle");
    return STATUS_DEVICE_BUSY;
  }
  Status = SendPnpIrp(Devnode, IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(Status)) {
    SendPnpIrp(Devnode, IRP_MN_CANCEL_REMOVE_DEVICE);
    PnpNotifyTargetDevice(Devnode, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
    PnpBroadcastToUser(KV_USER_EVENT::QueryRemoveFailed, Devnode);
    return Status;
  }
  PnpBroadcastToUser(KV_USER_EVENT::RemovePending, Devnode);
  SetState(Devnode, KV_DEVNODE_STATE::QueryRemoved);
  RemoveStack(Devnode, true);
  return STATUS_SUCCESS;
}

NTSTATUS SurpriseRemove(PKV_DEVNODE Devnode)
{
  KV_DEVNODE_STATE State = KvPnpDevnodeState(Devnode);
  if (State == KV_DEVNODE_STATE::Deleted || State == KV_DEVNODE_STATE::SurpriseRemoved) {
    return STATUS_NO_SUCH_DEVICE;
  }
  if (!ActiveStack(State)) {
    RemoveStack(Devnode, false);
    return STATUS_SUCCESS;
  }
  SendPnpIrp(Devnode, IRP_MN_SURPRISE_REMOVAL);
  // Windows takes the interfaces of a vanished device away itself; drivers do not disable them here.
  PnpDisableInterfacesOf(Devnode);
  PnpNotifyTargetDevice(Devnode, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
  PnpBroadcastToUser(KV_USER_EVENT::RemoveComplete, Devnode);
  SetState(Devnode, KV_DEVNODE_STATE::SurpriseRemoved);
  // Otherwise the PnP thread sends REMOVE once the last file on the stack is closed.
  if (OpenFilesOnStack(Devnode) == 0) {
    RemoveStack(Devnode, false);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Uninstall(PKV_DEVNODE Devnode)
{
  if (KvPnpDevnodeState(Devnode) != KV_DEVNODE_STATE::Deleted) {
    NTSTATUS Status = QueryRemove(Devnode);
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
  }
  PnpRegDeleteTree(PnpMachineRoot + u"\\Enum\\" + Devnode->InstancePath);
  PnpRegDeleteTree(PnpMachineRoot + u"\\Control\\Class\\" + Devnode->DriverKey);
  PnpLog("pnp: uninstalled " + PnpNarrow(Devnode->InstancePath));
  return STATUS_SUCCESS;
}

// What Windows does once the device installer has written a driver for a device: a devnode without a working
// driver takes the service, class and name its Enum key now holds, loads the driver and starts.
NTSTATUS InstallDriver(PKV_DEVNODE Devnode)
{
  const KV_DEVNODE_STATE State = KvPnpDevnodeState(Devnode);
  if (State == KV_DEVNODE_STATE::Started) {
    return STATUS_SUCCESS;
  }
  if (State != KV_DEVNODE_STATE::DriverMissing && State != KV_DEVNODE_STATE::StartFailed) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  KV_DEVICE_DESCRIPTION& D = Devnode->Description;
  HANDLE EnumKey = PnpRegOpen(PnpMachineRoot + u"\\Enum\\" + Devnode->InstancePath, false);
  PnpRegReadString(EnumKey, u"Service", &D.Service);
  ReadClass(EnumKey, &D);
  PnpRegReadString(EnumKey, u"DeviceDesc", &D.Description);
  PnpRegClose(EnumKey);
  return InstallAndStart(Devnode);
}

NTSTATUS Rebalance(PKV_DEVNODE Devnode)
{
  if (KvPnpDevnodeState(Devnode) != KV_DEVNODE_STATE::Started) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  NTSTATUS Status = SendPnpIrp(Devnode, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(Status)) {
    SendPnpIrp(Devnode, IRP_MN_CANCEL_STOP_DEVICE);
    return Status;
  }
  SetState(Devnode, KV_DEVNODE_STATE::QueryStopped);
  SendPnpIrp(Devnode, IRP_MN_STOP_DEVICE);
  SetState(Devnode, KV_DEVNODE_STATE::Stopped);
  return StartStack(Devnode);
}

void InvalidateState(PKV_DEVNODE Devnode)
{
  QueueAsync([Devnode] {
    if (KvPnpDevnodeState(Devnode) == KV_DEVNODE_STATE::Started) {
      ULONG_PTR Information = 0;
      if (NT_SUCCESS(SendPnpIrp(Devnode, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &Information))) {
        Devnode->DeviceState = (PNP_DEVICE_STATE)Information;
      }
    }
  });
}

NTSTATUS RunOperation(PKV_DEVNODE Devnode, NTSTATUS (*Operation)(PKV_DEVNODE))
{
  NTSTATUS Status = STATUS_SUCCESS;
  PnpRunOnPnpThread([&] { Devnode->LastStatus = Status = Operation(Devnode); });
  return Status;
}

} // namespace

namespace {

const char* const PnpMinorNames[] = {
    "START_DEVICE",
    "QUERY_REMOVE_DEVICE",
    "REMOVE_DEVICE",
    "CANCEL_REMOVE_DEVICE",
    "STOP_DEVICE",
    "QUERY_STOP_DEVICE",
    "CANCEL_STOP_DEVICE",
    "QUERY_DEVICE_RELATIONS",
    "QUERY_INTERFACE",
    "QUERY_CAPABILITIES",
    "QUERY_RESOURCES",
    "QUERY_RESOURCE_REQUIREMENTS",
    "QUERY_DEVICE_TEXT",
    "FILTER_RESOURCE_REQUIREMENTS",
    "0x0E",
    "READ_CONFIG",
    "WRITE_CONFIG",
    "EJECT",
    "SET_LOCK",
    "QUERY_ID",
    "QUERY_PNP_DEVICE_STATE",
    "QUERY_BUS_INFORMATION",
    "DEVICE_USAGE_NOTIFICATION",
    "SURPRISE_REMOVAL",
};

} // namespace

std::string PnpMinorName(UCHAR Minor)
{
  if (Minor < ARRAYSIZE(PnpMinorNames)) {
    return PnpMinorNames[Minor];
  }
  char Text[8];
  snprintf(Text, sizeof(Text), "0x%02X", Minor);
  return Text;
}

// ---- shared with the other PnP sources -----------------------------------------------------------------------

bool PnpIsPnpThread()
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  return Manager().Started && Manager().ThreadId == std::this_thread::get_id();
}

void PnpQueueNotification(std::function<void()> Deliver)
{
  PNP_MANAGER& M = Manager();
  std::lock_guard<std::mutex> Guard(M.Lock);
  M.Notifications.push_back(std::move(Deliver));
  if (!M.Started || M.ThreadId != std::this_thread::get_id()) {
    // Queued from elsewhere: a work item of its own gets it delivered.
    auto* Work = new PNP_WORK;
    Work->Run = [] {};
    Work->Waited = false;
    QueueWork(Work);
  }
}

void PnpSetUnloadAtLastClose(PDRIVER_OBJECT DriverObject, bool Pending)
{
  PNP_MANAGER& M = Manager();
  std::lock_guard<std::mutex> Guard(M.Lock);
  auto Found = std::find(M.UnloadAtLastClose.begin(), M.UnloadAtLastClose.end(), DriverObject);
  if (!Pending) {
    if (Found != M.UnloadAtLastClose.end()) {
      M.UnloadAtLastClose.erase(Found);
    }
    return;
  }
  if (Found == M.UnloadAtLastClose.end()) {
    M.UnloadAtLastClose.push_back(DriverObject);
  }
  // Started here if no PnP work ever ran, so that it hears of the last close; looks once more when it runs.
  auto* Work = new PNP_WORK;
  Work->Run = [] {};
  Work->Waited = false;
  QueueWork(Work);
}

bool PnpStartPending(PDEVICE_OBJECT DeviceObject)
{
  PKV_DEVNODE Devnode = PnpDevnodeOfDevice(DeviceObject);
  return Devnode != NULL && Devnode->StartPending.load();
}

VOID KvPnpFlushNotifications()
{
  PnpRunOnPnpThread([] {});
}

void PnpRunOnPnpThread(const std::function<void()>& Run)
{
  if (PnpIsPnpThread()) {
    Run();
    return;
  }
  PNP_WORK Work;
  Work.Run = Run;
  std::unique_lock<std::mutex> Guard(Manager().Lock);
  QueueWork(&Work);
  Manager().WorkDone.wait(Guard, [&] { return Work.Done; });
}

bool PnpBroadcastToUser(KV_USER_EVENT Event, PKV_DEVNODE Devnode)
{
  KV_PNP_USER_BROADCAST Broadcast;
  {
    std::lock_guard<std::mutex> Guard(Manager().Lock);
    Broadcast = Manager().UserBroadcast;
  }
  return !Broadcast || Broadcast(Event, Devnode);
}

VOID KvPnpSetUserBroadcast(KV_PNP_USER_BROADCAST Broadcast)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Manager().UserBroadcast = std::move(Broadcast);
}

void PnpLog(const std::string& Line)
{
  KV_PNP_LOG Log;
  {
    std::lock_guard<std::mutex> Guard(Manager().Lock);
    Log = Manager().Log;
  }
  if (Log) {
    Log(Line);
  }
}

NTSTATUS PnpSendIrpAndWait(PDEVICE_OBJECT Top, UCHAR Minor, const std::function<void(PIO_STACK_LOCATION)>& Fill,
                           ULONG_PTR* Information)
{
  PIRP Irp = IopAllocateIrp(Top->StackSize, IOP_IRP_KIND::Threaded, NULL, NULL);
  if (Irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Irp->RequestorMode = KernelMode;
  Irp->Tail.Overlay.Thread = PsGetCurrentThread();
  Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->MajorFunction = IRP_MJ_PNP;
  Next->MinorFunction = Minor;
  if (Fill) {
    Fill(Next);
  }
  IO_STATUS_BLOCK IoStatus = {};
  NTSTATUS Status = IopCallDriverAndWait(Top, Irp, &IoStatus);
  if (Information != NULL) {
    *Information = IoStatus.Information;
  }
  return Status;
}

VOID PnpSetPdo(PKV_DEVNODE Devnode, PDEVICE_OBJECT Pdo)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Devnode->Pdo = Pdo;
}

std::string PnpNarrow(const std::u16string& Text)
{
  return IopNarrow(Text);
}

// ---- controls ------------------------------------------------------------------------------------------------

const char* KvPnpStateName(KV_DEVNODE_STATE State)
{
  switch (State) {
  case KV_DEVNODE_STATE::Initialized:
    return "Initialized";
  case KV_DEVNODE_STATE::DriverMissing:
    return "DriverMissing";
  case KV_DEVNODE_STATE::StartFailed:
    return "StartFailed";
  case KV_DEVNODE_STATE::Started:
    return "Started";
  case KV_DEVNODE_STATE::QueryStopped:
    return "QueryStopped";
  case KV_DEVNODE_STATE::Stopped:
    return "Stopped";
  case KV_DEVNODE_STATE::QueryRemoved:
    return "QueryRemoved";
  case KV_DEVNODE_STATE::SurpriseRemoved:
    return "SurpriseRemoved";
  case KV_DEVNODE_STATE::Deleted:
    return "Deleted";
  }
  return "?";
}

DEVICE_CAPABILITIES KvPnpDefaultCapabilities()
{
  DEVICE_CAPABILITIES Capabilities = {};
  Capabilities.Size = sizeof(Capabilities);
  Capabilities.Version = 1;
  Capabilities.Address = 0xFFFFFFFF;
  Capabilities.UINumber = 0xFFFFFFFF;
  Capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int S = PowerSystemSleeping1; S <= PowerSystemShutdown; S++) {
    Capabilities.DeviceState[S] = PowerDeviceD3;
  }
  Capabilities.SystemWake = PowerSystemUnspecified;
  Capabilities.DeviceWake = PowerDeviceUnspecified;
  return Capabilities;
}

VOID KvPnpSetDriverDirectory(const std::string& Directory)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Manager().DriverDirectory = Directory;
}

std::string KvPnpDriverDirectory()
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  return Manager().DriverDirectory.empty() ? std::string(".") : Manager().DriverDirectory;
}

VOID KvPnpSetLog(KV_PNP_LOG Log)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  Manager().Log = std::move(Log);
}

PKV_DEVNODE KvPnpCreateDevnode(const KV_DEVICE_DESCRIPTION& Description, NTSTATUS* StatusOut)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PKV_DEVNODE Result = NULL;
  PnpRunOnPnpThread([&] {
    auto* Devnode = new _KV_DEVNODE;
    Devnode->Description = Description;
    std::u16string Instance = Description.InstanceId.empty() ? NextInstanceId(Description) : Description.InstanceId;
    Devnode->InstancePath = Description.Enumerator + u"\\" + Description.DeviceId + u"\\" + Instance;
    Devnode->Capabilities = Description.Capabilities;
    if (Devnode->Description.Service.empty()) {
      FindDriver(Devnode);
    }
    {
      std::lock_guard<std::mutex> Guard(Manager().Lock);
      if (FindActiveLocked(Devnode->InstancePath) != NULL) {
        delete Devnode;
        Status = STATUS_OBJECT_NAME_COLLISION;
        return;
      }
      Manager().Devnodes.push_back(Devnode);
    }
    WriteDevnodeKeys(Devnode);
    Status = PnpCreatePdo(Devnode);
    if (NT_SUCCESS(Status)) {
      PnpLog("pnp: new devnode " + PnpNarrow(Devnode->InstancePath));
      Status = InstallAndStart(Devnode);
    } else {
      SetState(Devnode, KV_DEVNODE_STATE::Deleted);
    }
    Devnode->LastStatus = Status;
    Result = Devnode;
  });
  if (StatusOut != NULL) {
    *StatusOut = Status;
  }
  return Result;
}

NTSTATUS KvPnpQueryRemoveDevice(PKV_DEVNODE Devnode)
{
  return RunOperation(Devnode, QueryRemove);
}

NTSTATUS KvPnpSurpriseRemoveDevice(PKV_DEVNODE Devnode)
{
  return RunOperation(Devnode, SurpriseRemove);
}

NTSTATUS KvPnpUninstallDevice(PKV_DEVNODE Devnode)
{
  return RunOperation(Devnode, Uninstall);
}

NTSTATUS KvPnpInstallDriver(PKV_DEVNODE Devnode)
{
  return RunOperation(Devnode, InstallDriver);
}

NTSTATUS KvPnpRebalanceDevice(PKV_DEVNODE Devnode)
{
  return RunOperation(Devnode, Rebalance);
}

PNP_DEVICE_STATE KvPnpQueryDeviceState(PKV_DEVNODE Devnode)
{
  PNP_DEVICE_STATE State = 0;
  PnpRunOnPnpThread([&] {
    if (KvPnpDevnodeState(Devnode) != KV_DEVNODE_STATE::Started) {
      return;
    }
    ULONG_PTR Information = 0;
    if (NT_SUCCESS(SendPnpIrp(Devnode, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &Information))) {
      Devnode->DeviceState = State = (PNP_DEVICE_STATE)Information;
    }
  });
  return State;
}

bool KvPnpWaitForRemoval(PKV_DEVNODE Devnode, ULONG Milliseconds)
{
  PNP_MANAGER& M = Manager();
  std::unique_lock<std::mutex> Guard(M.Lock);
  return M.WorkDone.wait_for(Guard, std::chrono::milliseconds(Milliseconds), [&] {
    return Devnode->State == KV_DEVNODE_STATE::Deleted &&
           (Devnode->FunctionDriver == NULL ||
            std::find(M.PnpLoadedDrivers.begin(), M.PnpLoadedDrivers.end(), Devnode->FunctionDriver) ==
                M.PnpLoadedDrivers.end() ||
            DriverInUseLocked(Devnode->FunctionDriver));
  });
}

VOID KvPnpRemoveAll()
{
  PnpRunOnPnpThread([] {
    std::vector<PKV_DEVNODE> Devnodes = KvPnpDevnodes();
    for (auto It = Devnodes.rbegin(); It != Devnodes.rend(); ++It) {
      RemoveStack(*It, (*It)->State != KV_DEVNODE_STATE::SurpriseRemoved);
    }
  });
  for (PKV_DEVNODE Devnode : Manager().Devnodes) {
    KvPnpWaitForRemoval(Devnode, 2000);
  }
  // The legacy services last, newest first: a PnP driver may use what one of them serves.
  PnpRunOnPnpThread([] {
    std::vector<PDRIVER_OBJECT> Drivers;
    {
      std::lock_guard<std::mutex> Guard(Manager().Lock);
      Drivers.swap(Manager().ServiceDrivers);
    }
    for (auto It = Drivers.rbegin(); It != Drivers.rend(); ++It) {
      UnloadDriver(*It);
    }
  });
}

PKV_DEVNODE KvPnpFindDevnode(const std::u16string& InstancePath)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  PKV_DEVNODE Found = FindActiveLocked(InstancePath);
  if (Found == NULL) {
    for (PKV_DEVNODE Devnode : Manager().Devnodes) {
      if (EqualFolded(Devnode->InstancePath, InstancePath)) {
        Found = Devnode;
      }
    }
  }
  return Found;
}

std::vector<PKV_DEVNODE> KvPnpDevnodes()
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  std::vector<PKV_DEVNODE> Active;
  for (PKV_DEVNODE Devnode : Manager().Devnodes) {
    if (Devnode->State != KV_DEVNODE_STATE::Deleted) {
      Active.push_back(Devnode);
    }
  }
  return Active;
}

KV_DEVNODE_STATE KvPnpDevnodeState(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  return Devnode->State;
}

std::u16string KvPnpInstancePath(PKV_DEVNODE Devnode)
{
  return Devnode->InstancePath;
}

std::u16string KvPnpDriverKey(PKV_DEVNODE Devnode)
{
  return Devnode->DriverKey;
}

std::u16string KvPnpService(PKV_DEVNODE Devnode)
{
  return Devnode->Description.Service;
}

PDEVICE_OBJECT KvPnpPhysicalDevice(PKV_DEVNODE Devnode)
{
  std::lock_guard<std::mutex> Guard(Manager().Lock);
  return Devnode->Pdo;
}

PKV_DEVNODE KvPnpDevnodeOfDevice(PDEVICE_OBJECT DeviceObject)
{
  return PnpDevnodeOfDevice(DeviceObject);
}

NTSTATUS KvPnpLastStatus(PKV_DEVNODE Devnode)
{
  return Devnode->LastStatus;
}

namespace {

// The Start value of a kernel driver service (Type 1), or false when the service is none.
bool ReadKernelServiceStart(const std::u16string& Name, ULONG* Start)
{
  HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Services\\" + Name, false);
  if (Key == NULL) {
    return false;
  }
  ULONG Type = 0;
  bool Found = PnpRegReadDword(Key, u"Start", Start) && PnpRegReadDword(Key, u"Type", &Type) && Type == 1;
  PnpRegClose(Key);
  return Found;
}

// Loads a legacy service's image, as the service control manager starts a kernel driver service; it stays loaded
// until KvPnpRemoveAll. On the PnP thread.
NTSTATUS LoadServiceImage(const std::u16string& Name)
{
  std::string Path = KvPnpDriverDirectory() + "/" + PnpNarrow(Name) + ".sys";
  PDRIVER_OBJECT Driver = NULL;
  NTSTATUS Status = KvLoadDriver(Path.c_str(), Name.c_str(), &Driver);
  if (NT_SUCCESS(Status)) {
    std::lock_guard<std::mutex> Guard(Manager().Lock);
    Manager().ServiceDrivers.push_back(Driver);
  }
  return Status;
}

} // namespace

VOID KvPnpLoadStartServices(ULONG MaximumStartType)
{
  PnpRunOnPnpThread([MaximumStartType] {
    HANDLE Services = PnpRegOpen(PnpMachineRoot + u"\\Services", false);
    std::vector<std::u16string> Names = PnpRegSubkeys(Services);
    PnpRegClose(Services);
    std::sort(Names.begin(), Names.end());
    for (const std::u16string& Name : Names) {
      ULONG Start = 0xFFFFFFFF;
      if (!ReadKernelServiceStart(Name, &Start) || Start > MaximumStartType || KvFindDriver(Name.c_str()) != NULL) {
        continue;
      }
      NTSTATUS Status = LoadServiceImage(Name);
      PnpLog("pnp: start service " + PnpNarrow(Name) + (NT_SUCCESS(Status) ? " loaded" : " failed to load"));
    }
  });
}

NTSTATUS KvPnpStartService(const std::u16string& Name)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PnpRunOnPnpThread([&] {
    ULONG Start = 0;
    if (!ReadKernelServiceStart(Name, &Start)) {
      Status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (KvFindDriver(Name.c_str()) != NULL) {
      Status = STATUS_IMAGE_ALREADY_LOADED;
    } else {
      Status = LoadServiceImage(Name);
    }
    PnpLog("pnp: service " + PnpNarrow(Name) + (NT_SUCCESS(Status) ? " started" : " not started"));
  });
  return Status;
}

NTSTATUS KvPnpStopService(const std::u16string& Name)
{
  NTSTATUS Status = STATUS_SUCCESS;
  PnpRunOnPnpThread([&] {
    PDRIVER_OBJECT Driver = KvFindDriver(Name.c_str());
    bool Legacy = false;
    {
      std::lock_guard<std::mutex> Guard(Manager().Lock);
      const std::vector<PDRIVER_OBJECT>& Drivers = Manager().ServiceDrivers;
      Legacy = Driver != NULL && std::find(Drivers.begin(), Drivers.end(), Driver) != Drivers.end() &&
               !DriverInUseLocked(Driver);
    }
    if (Driver == NULL) {
      Status = STATUS_INVALID_DEVICE_STATE;
      return;
    }
    if (!Legacy) {
      Status = STATUS_INVALID_DEVICE_REQUEST;
      return;
    }
    Status = KvUnloadDriver(Driver);
    if (Status == STATUS_DEVICE_BUSY) {
      // The loader unloads it at the last close of its devices; it is no longer this manager's to unload.
      Status = STATUS_PENDING;
    }
    if (NT_SUCCESS(Status)) {
      std::lock_guard<std::mutex> Guard(Manager().Lock);
      std::vector<PDRIVER_OBJECT>& Drivers = Manager().ServiceDrivers;
      Drivers.erase(std::find(Drivers.begin(), Drivers.end(), Driver));
    }
    PnpLog("pnp: service " + PnpNarrow(Name) +
           (Status == STATUS_SUCCESS   ? " stopped"
            : Status == STATUS_PENDING ? " stop pending"
                                       : " not stopped"));
  });
  return Status;
}

VOID KvPnpEnumerateRoot()
{
  HANDLE Root = PnpRegOpen(PnpMachineRoot + u"\\Enum\\Root", false);
  std::vector<std::u16string> DeviceIds = PnpRegSubkeys(Root);
  PnpRegClose(Root);
  for (const std::u16string& DeviceId : DeviceIds) {
    HANDLE Device = PnpRegOpen(PnpMachineRoot + u"\\Enum\\Root\\" + DeviceId, false);
    std::vector<std::u16string> Instances = PnpRegSubkeys(Device);
    PnpRegClose(Device);
    for (const std::u16string& Instance : Instances) {
      HANDLE Key = PnpRegOpen(PnpMachineRoot + u"\\Enum\\Root\\" + DeviceId + u"\\" + Instance, false);
      KV_DEVICE_DESCRIPTION Description;
      Description.Enumerator = u"ROOT";
      Description.DeviceId = DeviceId;
      Description.InstanceId = Instance;
      PnpRegReadMultiString(Key, u"HardwareID", &Description.HardwareIds);
      PnpRegReadMultiString(Key, u"CompatibleIDs", &Description.CompatibleIds);
      PnpRegReadString(Key, u"Service", &Description.Service);
      ReadClass(Key, &Description);
      PnpRegReadString(Key, u"DeviceDesc", &Description.Description);
      PnpRegReadString(Key, u"Mfg", &Description.Manufacturer);
      PnpRegClose(Key);
      KvPnpCreateDevnode(Description);
    }
  }
}

extern "C" VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
  PKV_DEVNODE Devnode = PnpDevnodeOfDevice(PhysicalDeviceObject);
  if (Devnode != NULL) {
    InvalidateState(Devnode);
  }
}
