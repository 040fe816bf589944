// The driver loader and its module table.
#include "ldr_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "io_internal.h"
#include "ke_control.h"
#include "ldr_module.h"
#include "ob_object.h"
#include "pnp_internal.h"
#include "vf_stop.h"

namespace {

struct LDR_MODULE_RANGE {
  ULONG_PTR Start;
  ULONG_PTR End;
  const char* Name;
};

struct LDR_DRIVER {
  PDRIVER_OBJECT DriverObject = NULL;
  void* Image = NULL; // NULL for a driver built into the hosting program
  std::string ImagePath;
  const char* Module = NULL;
  std::u16string ServiceName;
  std::u16string DriverName;
  std::u16string RegistryPath;
  bool Unloaded = false;   // kept, with its image, when it left objects behind
  bool Unloading = false;  // an unload is past its checks: a second one racing it finds nothing to unload
  bool ObjectGone = false; // the last reference of the driver object went
};

struct LOADER {
  std::shared_mutex ModuleLock;
  std::vector<LDR_MODULE_RANGE> Modules;
  std::set<std::string> Names; // interned, never freed

  std::mutex DriverLock;
  std::condition_variable DriverObjectGone;
  std::list<LDR_DRIVER> Drivers;
};

LOADER& Loader()
{
  static auto* Instance = new LOADER;
  return *Instance;
}

const char* InternName(const std::string& Name)
{
  std::unique_lock<std::shared_mutex> Guard(Loader().ModuleLock);
  return Loader().Names.insert(Name).first->c_str();
}

struct RANGE_SEARCH {
  ULONG_PTR Address;
  ULONG_PTR Start;
  ULONG_PTR End;
};

int FindRange(struct dl_phdr_info* Info, size_t, void* Data)
{
  auto* Search = static_cast<RANGE_SEARCH*>(Data);
  ULONG_PTR Start = ~(ULONG_PTR)0;
  ULONG_PTR End = 0;
  for (int I = 0; I < Info->dlpi_phnum; I++) {
    if (Info->dlpi_phdr[I].p_type == PT_LOAD) {
      ULONG_PTR SegmentStart = Info->dlpi_addr + Info->dlpi_phdr[I].p_vaddr;
      Start = std::min(Start, SegmentStart);
      End = std::max(End, (ULONG_PTR)(SegmentStart + Info->dlpi_phdr[I].p_memsz));
    }
  }
  if (Search->Address >= Start && Search->Address < End) {
    Search->Start = Start;
    Search->End = End;
    return 1;
  }
  return 0;
}

void RegisterModule(const void* AddressInImage, const char* Name, ULONG_PTR* Start, ULONG* Size)
{
  RANGE_SEARCH Search = {(ULONG_PTR)AddressInImage, 0, 0};
  dl_iterate_phdr(FindRange, &Search);
  std::unique_lock<std::shared_mutex> Guard(Loader().ModuleLock);
  Loader().Modules.push_back({Search.Start, Search.End, Name});
  *Start = Search.Start;
  *Size = (ULONG)(Search.End - Search.Start);
}

void UnregisterModule(const char* Name)
{
  std::unique_lock<std::shared_mutex> Guard(Loader().ModuleLock);
  auto& Modules = Loader().Modules;
  for (auto It = Modules.begin(); It != Modules.end(); ++It) {
    if (It->Name == Name) {
      Modules.erase(It);
      return;
    }
  }
}

UNICODE_STRING View(std::u16string& Text)
{
  UNICODE_STRING String;
  String.Buffer = Text.data();
  String.Length = (USHORT)(Text.size() * sizeof(WCHAR));
  String.MaximumLength = String.Length;
  return String;
}

VOID DeleteDriverObject(PVOID Object)
{
  auto* Driver = static_cast<LDR_DRIVER*>(static_cast<PDRIVER_OBJECT>(Object)->DriverSection);
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  Driver->ObjectGone = true;
  Loader().DriverObjectGone.notify_all();
}

_OBJECT_TYPE DriverType = {"Driver", DeleteDriverObject, false};

NTSTATUS CreateDriverObject(LDR_DRIVER& Driver, PDRIVER_INITIALIZE Initialize)
{
  SIZE_T Size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION);
  auto* DriverObject = static_cast<PDRIVER_OBJECT>(ObpCreateObject(IopDriverObjectType, Size));
  if (DriverObject == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* Extension = reinterpret_cast<PDRIVER_EXTENSION>(DriverObject + 1);
  DriverObject->Type = IO_TYPE_DRIVER;
  DriverObject->Size = sizeof(DRIVER_OBJECT);
  DriverObject->DriverExtension = Extension;
  DriverObject->DriverName = View(Driver.DriverName);
  DriverObject->DriverInit = Initialize;
  DriverObject->DriverSection = &Driver;
  Extension->DriverObject = DriverObject;
  Extension->ServiceKeyName = View(Driver.ServiceName);
  for (PDRIVER_DISPATCH& Entry : DriverObject->MajorFunction) {
    Entry = IopInvalidDeviceRequestRoutine();
  }
  Driver.DriverObject = DriverObject;
  return STATUS_SUCCESS;
}

void CheckIrqlAfter(const LDR_DRIVER& Driver, const char* Rule)
{
  KIRQL Irql = KeGetCurrentIrql();
  if (Irql != PASSIVE_LEVEL) {
    VfStopModule(IRQL_NOT_LESS_OR_EQUAL, Driver.Module ? Driver.Module : "nt", Rule, Irql);
    KeLowerIrql(PASSIVE_LEVEL);
  }
}

// A deleted device may still be held for a moment by work the driver finished (a work item returning, a
// completion unwinding); Windows unloads the image once such references are gone. Only what stays is a leak.
const int DrainMilliseconds = 2000;

std::vector<PDEVICE_OBJECT> DevicesAfterDrain(PDRIVER_OBJECT DriverObject)
{
  bool AnyOpen = false;
  // Looked at in the same look as the list: a deleted device's last reference may go, and its memory with it, on
  // another thread at any moment after.
  bool OnlyDeleted = false;
  std::vector<PDEVICE_OBJECT> Devices = IopDevicesOfDriver(DriverObject, &AnyOpen, &OnlyDeleted);
  for (int Waited = 0; Waited < DrainMilliseconds && !Devices.empty() && OnlyDeleted; Waited++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Devices = IopDevicesOfDriver(DriverObject, &AnyOpen, &OnlyDeleted);
  }
  return Devices;
}

// A work item or DPC of the driver may be returning right now (one that freed itself, a completion it ran);
// only what is still set, queued or running after a moment would run in unloaded code.
std::vector<std::string> PendingAfterDrain(const char* Module)
{
  auto OnlyReturning = [](const std::vector<std::string>& Pending) {
    for (const std::string& Line : Pending) {
      if (Line != "work item running" && Line != "DPC running") {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> Pending = KiQueryPendingOperations(Module);
  for (int Waited = 0; Waited < DrainMilliseconds && !Pending.empty() && OnlyReturning(Pending); Waited++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Pending = KiQueryPendingOperations(Module);
  }
  return Pending;
}

// The module a bug check about the driver names.
std::string StopModuleOf(const LDR_DRIVER& Driver)
{
  return Driver.Module != NULL ? Driver.Module : IopNarrow(Driver.ServiceName);
}

// What a driver must have released by the time its image goes. Returns whether it left anything.
bool CheckLeaks(const LDR_DRIVER& Driver, const char* When)
{
  std::string Module = StopModuleOf(Driver);
  bool Leaked = false;
  for (PDEVICE_OBJECT Device : DevicesAfterDrain(Driver.DriverObject)) {
    std::string Rule = Device->DeviceObjectExtension->DeletePending
                           ? std::string("device object still referenced ") + When
                           : std::string("device object left ") + When;
    if (!Device->DeviceObjectExtension->Name.empty()) {
      Rule += ": " + IopNarrow(Device->DeviceObjectExtension->Name);
    }
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, Rule.c_str(), (ULONG_PTR)Device);
    Leaked = true;
  }
  // Taken away here, before the image goes, so they do not keep it.
  if (ULONG Left = PnpDropNotificationsOfDriver(Driver.DriverObject)) {
    std::string Rule = std::string("PnP notification left registered ") + When + ": " + std::to_string(Left);
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, Rule.c_str(), (ULONG_PTR)Driver.DriverObject, Left);
  }
  if (Driver.Module == NULL) {
    return Leaked;
  }
  for (const std::u16string& Link : IopLinksOfModule(Driver.Module)) {
    std::string Rule = std::string("symbolic link left ") + When + ": " + IopNarrow(Link);
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, Rule.c_str());
    Leaked = true;
  }
  if (ULONG Irps = IopOutstandingIrpsOfModule(Driver.Module)) {
    std::string Rule = std::string("IRPs not freed ") + When + ": " + std::to_string(Irps);
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, Rule.c_str(), Irps);
    Leaked = true;
  }
  // Each of these would run the driver's code after its image went.
  for (const std::string& Operation : PendingAfterDrain(Driver.Module)) {
    std::string Rule = Operation + " " + When;
    VfStopModule(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, Module, Rule.c_str());
    Leaked = true;
  }
  for (const KI_OPEN_HANDLE& Handle : KiQueryOpenHandles(Driver.Module)) {
    std::string Rule = std::string("handle left open ") + When + ": " + Handle.Type;
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, Module, Rule.c_str(), (ULONG_PTR)Handle.Handle);
    Leaked = true;
  }
  for (const KI_POOL_USAGE& Usage : KiPoolQueryModule(Driver.Module)) {
    std::string Rule = std::string("pool blocks left ") + When + ": tag " + KiPoolTagText(Usage.Tag) + ", " +
                       std::to_string(Usage.Blocks) + " blocks, " + std::to_string(Usage.Bytes) + " bytes";
    VfStopModule(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, Module, Rule.c_str(), Usage.Tag, Usage.Blocks,
                 Usage.Bytes);
    Leaked = true;
  }
  return Leaked;
}

// Whoever else holds the driver object (a PnP callback of the driver running, a device whose memory is about to
// go) may still run in the image or read the object; the image and the object's strings stay until it lets go.
// Answers whether it did in time.
bool DriverObjectReleased(LDR_DRIVER& Driver)
{
  ObDereferenceObject(Driver.DriverObject);
  std::unique_lock<std::mutex> Guard(Loader().DriverLock);
  return Loader().DriverObjectGone.wait_for(Guard, std::chrono::milliseconds(DrainMilliseconds),
                                            [&] { return Driver.ObjectGone; });
}

// Drops the driver object and the image, unless the driver left objects that still point into it.
void Release(std::list<LDR_DRIVER>::iterator Driver, bool Leaked)
{
  if (Driver->Module != NULL) {
    IopForgetIrpsOfModule(Driver->Module);
  }
  if (Leaked) {
    ObDereferenceObject(Driver->DriverObject);
  } else if (!DriverObjectReleased(*Driver)) {
    VfStopModule(DRIVER_VERIFIER_DETECTED_VIOLATION, StopModuleOf(*Driver), "driver object still referenced at unload",
                 (ULONG_PTR)Driver->DriverObject);
    Leaked = true;
  }
  if (Driver->Image != NULL && !Leaked) {
    UnregisterModule(Driver->Module);
    dlclose(Driver->Image);
  }
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  if (Leaked) {
    // Leaked devices or holders still name this driver object, its strings and its image.
    Driver->Unloaded = true;
  } else {
    Loader().Drivers.erase(Driver);
  }
}

NTSTATUS StartDriver(std::list<LDR_DRIVER>::iterator Driver, PDRIVER_INITIALIZE Initialize,
                     PDRIVER_OBJECT* DriverObject)
{
  NTSTATUS Status = CreateDriverObject(*Driver, Initialize);
  if (!NT_SUCCESS(Status)) {
    std::lock_guard<std::mutex> Guard(Loader().DriverLock);
    Loader().Drivers.erase(Driver);
    return Status;
  }
  UNICODE_STRING RegistryPath = View(Driver->RegistryPath);
  Status = Initialize(Driver->DriverObject, &RegistryPath);
  CheckIrqlAfter(*Driver, "DriverEntry returned above PASSIVE_LEVEL");
  if (!NT_SUCCESS(Status)) {
    Release(Driver, CheckLeaks(*Driver, "after a failed DriverEntry"));
    return Status;
  }
  {
    // Devices made in DriverEntry are ready once it returns, as for a legacy driver on Windows.
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    for (PDEVICE_OBJECT Device = Driver->DriverObject->DeviceObject; Device != NULL; Device = Device->NextDevice) {
      Device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  *DriverObject = Driver->DriverObject;
  return STATUS_SUCCESS;
}

std::list<LDR_DRIVER>::iterator NewDriver(PCWSTR ServiceName)
{
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  Loader().Drivers.emplace_back();
  auto Driver = std::prev(Loader().Drivers.end());
  Driver->ServiceName = ServiceName;
  Driver->DriverName = u"\\Driver\\" + Driver->ServiceName;
  Driver->RegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Driver->ServiceName;
  return Driver;
}

bool ModuleLoaded(const char* Module)
{
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  for (const LDR_DRIVER& Driver : Loader().Drivers) {
    if (Driver.Module == Module && !Driver.Unloaded) {
      return true;
    }
  }
  return false;
}

bool CheckPassive(const char* Rule)
{
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    VfStopModule(IRQL_NOT_LESS_OR_EQUAL, "nt", Rule, KeGetCurrentIrql());
    return false;
  }
  return true;
}

} // namespace

POBJECT_TYPE IopDriverObjectType = &DriverType;

extern "C" const char* KvModuleNameOfAddress(const void* address)
{
  std::shared_lock<std::shared_mutex> Guard(Loader().ModuleLock);
  for (const LDR_MODULE_RANGE& Range : Loader().Modules) {
    if ((ULONG_PTR)address >= Range.Start && (ULONG_PTR)address < Range.End) {
      return Range.Name;
    }
  }
  return NULL;
}

NTSTATUS KvLoadDriver(const char* ImagePath, PCWSTR ServiceName, PDRIVER_OBJECT* DriverObject)
{
  *DriverObject = NULL;
  if (!CheckPassive("driver load above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  void* Image = dlopen(ImagePath, RTLD_NOW | RTLD_LOCAL);
  if (Image == NULL) {
    fprintf(stderr, "kvkernel: cannot load %s: %s\n", ImagePath, dlerror());
    return access(ImagePath, F_OK) == 0 ? STATUS_INVALID_IMAGE_FORMAT : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto Entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(Image, "DriverEntry"));
  if (Entry == NULL) {
    dlclose(Image);
    return STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
  }
  // Named as pool accounting and bug checks name it, so that the names agree.
  const char* Module = InternName(KiModuleNameOfAddress((const void*)Entry));
  if (KvFindDriver(ServiceName) != NULL || ModuleLoaded(Module)) {
    // One image has one set of globals: a second driver of it would share them.
    dlclose(Image);
    return STATUS_IMAGE_ALREADY_LOADED;
  }
  auto Driver = NewDriver(ServiceName);
  Driver->Image = Image;
  Driver->ImagePath = ImagePath;
  Driver->Module = Module;
  ULONG_PTR Start = 0;
  ULONG Size = 0;
  RegisterModule((const void*)Entry, Driver->Module, &Start, &Size);
  NTSTATUS Status = StartDriver(Driver, Entry, DriverObject);
  if (NT_SUCCESS(Status)) {
    (*DriverObject)->DriverStart = (PVOID)Start;
    (*DriverObject)->DriverSize = Size;
  }
  return Status;
}

std::vector<std::string> KvLoadedDriverImages()
{
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  std::vector<std::string> Images;
  for (const LDR_DRIVER& Driver : Loader().Drivers) {
    if (Driver.Image != NULL) {
      Images.push_back(Driver.ImagePath);
    }
  }
  return Images;
}

NTSTATUS KvCreateDriver(PCWSTR ServiceName, PDRIVER_INITIALIZE Initialize, PDRIVER_OBJECT* DriverObject)
{
  *DriverObject = NULL;
  if (!CheckPassive("driver creation above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  return StartDriver(NewDriver(ServiceName), Initialize, DriverObject);
}

NTSTATUS KvUnloadDriver(PDRIVER_OBJECT DriverObject)
{
  if (!CheckPassive("driver unload above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::list<LDR_DRIVER>::iterator Driver;
  {
    std::lock_guard<std::mutex> Guard(Loader().DriverLock);
    for (Driver = Loader().Drivers.begin(); Driver != Loader().Drivers.end(); ++Driver) {
      if (Driver->DriverObject == DriverObject && !Driver->Unloaded && !Driver->Unloading) {
        break;
      }
    }
    if (Driver == Loader().Drivers.end()) {
      return STATUS_INVALID_PARAMETER;
    }
    // Claimed, so that an unload racing this one (the PnP thread's at a last close) finds nothing to do.
    Driver->Unloading = true;
  }
  NTSTATUS Refused = STATUS_SUCCESS;
  bool AnyOpen = false;
  if (DriverObject->DriverUnload == NULL) {
    Refused = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    {
      // Asked for, the unload is pending: no new file is opened on the driver's devices from here on.
      std::lock_guard<std::mutex> Guard(IopDatabaseLock());
      DriverObject->Flags |= DRVO_UNLOAD_INVOKED;
    }
    if (IopDevicesOfDriver(DriverObject, &AnyOpen); AnyOpen) {
      Refused = STATUS_DEVICE_BUSY;
    }
  }
  if (!NT_SUCCESS(Refused)) {
    {
      std::lock_guard<std::mutex> Guard(Loader().DriverLock);
      Driver->Unloading = false;
    }
    if (Refused == STATUS_DEVICE_BUSY) {
      // As Windows keeps an unload pending until the last reference to the driver's devices goes.
      PnpSetUnloadAtLastClose(DriverObject, true);
    }
    return Refused;
  }
  PnpSetUnloadAtLastClose(DriverObject, false);
  DriverObject->DriverUnload(DriverObject);
  CheckIrqlAfter(*Driver, "DriverUnload returned above PASSIVE_LEVEL");
  Release(Driver, CheckLeaks(*Driver, "at unload"));
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT KvFindDriver(PCWSTR ServiceName)
{
  std::u16string Name = ServiceName;
  std::lock_guard<std::mutex> Guard(Loader().DriverLock);
  for (const LDR_DRIVER& Driver : Loader().Drivers) {
    if (Driver.ServiceName == Name && !Driver.Unloaded) {
      return Driver.DriverObject;
    }
  }
  return NULL;
}

const char* KvDriverModuleName(PDRIVER_OBJECT DriverObject)
{
  auto* Driver = static_cast<LDR_DRIVER*>(DriverObject->DriverSection);
  return Driver != NULL ? Driver->Module : NULL;
}
