// Device objects: creation and deletion, device stacks, and the properties a PnP manager gives physical devices.
#include <string.h>

#include <atomic>
#include <set>

#include "io_internal.h"
#include "io_manager.h"
#include "ldr_module.h"
#include "ob_object.h"
#include "pnp_internal.h"
#include "reg_store.h"
#include "vf_stop.h"

namespace {

// Holds a device from the end of IoCreateDevice until its memory goes, so a device already deleted
// but still referenced stays here after it has left its driver's NextDevice list. Touch it only
// with IopDatabaseLock held.
std::set<PDEVICE_OBJECT>& LiveDevices()
{
  // Allocated once and never freed, so no static destructor can take the set away from a device
  // released late, during process exit.
  static auto* Devices = new std::set<PDEVICE_OBJECT>;
  return *Devices;
}

std::atomic<IOP_DEVICE_RELEASE_LISTENER*> ReleaseListener{NULL};

// Runs when the last reference goes, which may be long after IoDeleteDevice. It takes
// IopDatabaseLock, a plain non-recursive mutex, so a reference that might be the last must not be
// dropped with that lock held.
VOID DeleteDeviceObject(PVOID Object)
{
  PDEVICE_OBJECT DeviceObject = static_cast<PDEVICE_OBJECT>(Object);
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    LiveDevices().erase(DeviceObject);
  }
  // A device made later at this address must not inherit the power state or IRPs of this one.
  PoForgetDevice(DeviceObject);
  delete DeviceObject->DeviceObjectExtension;
  DeviceObject->DeviceObjectExtension = NULL;
  // NULL when IoCreateDevice gave the device up before setting its driver; no driver reference was
  // taken then, so none is dropped.
  if (DeviceObject->DriverObject != NULL) {
    ObDereferenceObject(DeviceObject->DriverObject);
  }
  // Comes last, with the lock released and the device out of LiveDevices, so a listener can call
  // IopDevicesOfDriver without deadlock and no longer finds this device.
  IopReportDeviceRelease();
}

_OBJECT_TYPE DeviceType = {"Device", DeleteDeviceObject, false};

// Callers must still handle false: VfStop may return, and the routine then has to back out before
// it changes anything.
bool CheckPassive(const void* Caller, const char* Rule)
{
  KIRQL Irql = KeGetCurrentIrql();
  if (Irql > PASSIVE_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, Caller, Rule, Irql);
    return false;
  }
  return true;
}

// Needs IopDatabaseLock held by the caller and takes no reference. A device with nothing attached
// is its own top.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT DeviceObject)
{
  while (DeviceObject->AttachedDevice != NULL) {
    DeviceObject = DeviceObject->AttachedDevice;
  }
  return DeviceObject;
}

} // namespace

POBJECT_TYPE IopDeviceObjectType = &DeviceType;

extern "C" {

POBJECT_TYPE* IoDeviceObjectType = &IopDeviceObjectType;

// The reference the new object starts with is the one IoDeleteDevice drops later. On failure
// *DeviceObject stays NULL and nothing is left in the driver's list.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
  *DeviceObject = NULL;
  if (!CheckPassive(KI_CALLER(), "IoCreateDevice above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Rounds up to a multiple of 16 so that the driver's extension starts aligned behind the device
  // object: a size of 328 would give 336, and 336 would stay 336.
  SIZE_T ExtensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~(SIZE_T)15;
  auto* Device =
      static_cast<PDEVICE_OBJECT>(ObpCreateObject(IopDeviceObjectType, ExtensionOffset + DeviceExtensionSize));
  auto* Extension = new (std::nothrow) _DEVOBJ_EXTENSION();
  if (Device == NULL || Extension == NULL) {
    delete Extension;
    if (Device != NULL) {
      ObDereferenceObject(Device);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Device->Type = IO_TYPE_DEVICE;
  Device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  Device->ReferenceCount = 0;
  // Until DO_DEVICE_INITIALIZING is cleared, IoAttachDeviceToDeviceStack puts nothing on top of
  // this device and IopCreateFile refuses opens with STATUS_NO_SUCH_DEVICE.
  Device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  Device->Characteristics = DeviceCharacteristics;
  Device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<PUCHAR>(Device) + ExtensionOffset : NULL;
  Device->DeviceType = DeviceType;
  Device->StackSize = 1;
  Device->SectorSize = 0;
  Device->DeviceObjectExtension = Extension;
  Extension->Type = 13; // IO_TYPE_DEVICE_OBJECT_EXTENSION
  Extension->Size = sizeof(*Extension);
  Extension->DeviceObject = Device;

  if (DeviceName != NULL && DeviceName->Length != 0) {
    Extension->Name = IopFromUnicodeString(DeviceName);
    NTSTATUS Status = IopInsertName(Extension->Name, Device, NULL, KvModuleNameOfCaller());
    if (!NT_SUCCESS(Status)) {
      // Drops the only reference, so DeleteDeviceObject frees the extension as well; deleting it
      // here too would free it twice.
      ObDereferenceObject(Device);
      return Status;
    }
    Device->Flags |= DO_DEVICE_HAS_NAME;
  }
  Device->DriverObject = DriverObject;

  // Each device holds its driver object, as on Windows.
  ObReferenceObject(DriverObject);
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  LiveDevices().insert(Device);
  // New devices go in at the head, so the driver's list runs from newest to oldest.
  Device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = Device;
  *DeviceObject = Device;
  return STATUS_SUCCESS;
}

// Takes the device out of reach by name and by driver list, then drops the creation reference. The
// device must have been detached from the one below it first.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
  if (!CheckPassive(KI_CALLER(), "IoDeleteDevice above PASSIVE_LEVEL")) {
    return;
  }
  _DEVOBJ_EXTENSION* Extension = DeviceObject->DeviceObjectExtension;
  if (Extension == NULL || Extension->DeletePending) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoDeleteDevice of a device already deleted",
           (ULONG_PTR)DeviceObject);
    return;
  }
  if (Extension->AttachedTo != NULL) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(),
           "IoDeleteDevice of a device still attached (IoDetachDevice missing)", (ULONG_PTR)DeviceObject,
           (ULONG_PTR)Extension->AttachedTo);
    return;
  }
  // With the name gone, no new lookup reaches the device. An open that looked it up earlier meets
  // DeletePending under the lock and fails with STATUS_DELETE_PENDING.
  if (!Extension->Name.empty()) {
    IopRemoveName(Extension->Name, false);
  }
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    Extension->DeletePending = true;
    // Link points at the pointer to be rewritten, so the head needs no special case: in C, B, A,
    // deleting C changes DriverObject->DeviceObject and deleting B changes C's NextDevice.
    for (PDEVICE_OBJECT* Link = &DeviceObject->DriverObject->DeviceObject; *Link != NULL; Link = &(*Link)->NextDevice) {
      if (*Link == DeviceObject) {
        *Link = DeviceObject->NextDevice;
        break;
      }
    }
    DeviceObject->NextDevice = NULL;
  }
  // The memory stays while file objects or other references hold the device.
  ObDereferenceObject(DeviceObject);
}

// Attaches to the top of the stack, not necessarily to TargetDevice. If B already sits on target A
// with StackSize 2, the source gets 3 and B is returned; B is then what IoDetachDevice must be
// given.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  PDEVICE_OBJECT Top = TopOf(TargetDevice);
  // A stack whose top is still being initialised by its driver takes no one on top of it.
  if (Top->DeviceObjectExtension->DeletePending || (Top->Flags & DO_DEVICE_INITIALIZING) ||
      SourceDevice->DeviceObjectExtension->AttachedTo != NULL) {
    return NULL;
  }
  Top->AttachedDevice = SourceDevice;
  // One more than the device below, so an IRP allocated with this size has a stack location for
  // each driver on the way down.
  SourceDevice->StackSize = (CCHAR)(Top->StackSize + 1);
  SourceDevice->AlignmentRequirement = Top->AlignmentRequirement;
  SourceDevice->SectorSize = Top->SectorSize;
  SourceDevice->DeviceObjectExtension->AttachedTo = Top;
  return Top;
}

// Takes the lower device, not the one being removed. Clearing AttachedTo is what lets
// IoDeleteDevice accept the upper device afterwards.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  PDEVICE_OBJECT Attached = TargetDevice->AttachedDevice;
  if (Attached != NULL) {
    Attached->DeviceObjectExtension->AttachedTo = NULL;
    TargetDevice->AttachedDevice = NULL;
  }
}

// The result carries no reference; use IoGetAttachedDeviceReference when the pointer must outlast
// a possible detach and delete.
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  return TopOf(DeviceObject);
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  PDEVICE_OBJECT Top = TopOf(DeviceObject);
  // Taken under the same lock as the walk, so the top cannot be detached and freed in between. The
  // caller drops it.
  ObReferenceObject(Top);
  return Top;
}

// Goes one step down only, and returns NULL at the bottom of the stack. A device returned is
// referenced for the caller.
PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  PDEVICE_OBJECT Lower = DeviceObject->DeviceObjectExtension->AttachedTo;
  if (Lower != NULL) {
    ObReferenceObject(Lower);
  }
  return Lower;
}

// Walks the stack at the time of the call, so a device attached after the open is found too.
PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
  return IoGetAttachedDevice(FileObject->DeviceObject);
}

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
  if (!CheckPassive(KI_CALLER(), "IoGetDeviceProperty above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  _DEVOBJ_EXTENSION* Extension = DeviceObject->DeviceObjectExtension;
  *ResultLength = 0;
  if (!Extension->IsPhysical) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  auto Found = Extension->Properties.find(DeviceProperty);
  if (Found == Extension->Properties.end()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *ResultLength = (ULONG)Found->second.size();
  // The needed size is already reported: for a 10-byte property and a 4-byte buffer, ResultLength
  // is 10 and the buffer stays untouched, so the caller can retry with enough room.
  if (BufferLength < Found->second.size()) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // An empty value may come with null pointers on either side, which memcpy does not allow even
  // for zero bytes.
  if (!Found->second.empty()) {
    memcpy(PropertyBuffer, Found->second.data(), Found->second.size());
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DevInstRegKey)
{
  if (!CheckPassive(KI_CALLER(), "IoOpenDeviceRegistryKey above PASSIVE_LEVEL")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::u16string Path;
  {
    std::lock_guard<std::mutex> Guard(IopDatabaseLock());
    _DEVOBJ_EXTENSION* Extension = DeviceObject->DeviceObjectExtension;
    if (!Extension->IsPhysical) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto Found = Extension->RegistryKeys.find(DevInstKeyType);
    if (Found == Extension->RegistryKeys.end()) {
      return STATUS_INVALID_PARAMETER;
    }
    // Copied so that the lock can be released before the registry call; Name points into this
    // copy, which must live until that call returns.
    Path = Found->second;
  }
  UNICODE_STRING Name;
  Name.Buffer = Path.data();
  // Counted in bytes without a terminator: 10 characters give 20.
  Name.Length = (USHORT)(Path.size() * sizeof(WCHAR));
  Name.MaximumLength = Name.Length;
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  UNREFERENCED_PARAMETER(DesiredAccess);
  // The handle is the caller's, to close before its unload.
  return CmCreateKeyFor(DevInstRegKey, &Attributes, REG_OPTION_NON_VOLATILE, NULL, KI_CALLER());
}

} // extern "C"

// Also makes the device physical, without which IoGetDeviceProperty refuses it. A new value
// replaces the old one whole, and a Length of 0 stores an empty value that reads back as success,
// unlike a property never set.
VOID KvIoSetDeviceProperty(PDEVICE_OBJECT PhysicalDeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                           const VOID* Data, ULONG Length)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  _DEVOBJ_EXTENSION* Extension = PhysicalDeviceObject->DeviceObjectExtension;
  Extension->IsPhysical = true;
  const UCHAR* Bytes = static_cast<const UCHAR*>(Data);
  Extension->Properties[DeviceProperty].assign(Bytes, Bytes + Length);
}

// Replaces any earlier path for the same key type. A device given only a key counts as physical
// too, so asking it for a property gives STATUS_OBJECT_NAME_NOT_FOUND.
VOID KvIoSetDeviceRegistryKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG DevInstKeyType, PCWSTR KeyPath)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  _DEVOBJ_EXTENSION* Extension = PhysicalDeviceObject->DeviceObjectExtension;
  Extension->IsPhysical = true;
  Extension->RegistryKeys[DevInstKeyType] = KeyPath;
}

VOID IopSetDeviceReleaseListener(IOP_DEVICE_RELEASE_LISTENER* Listener)
{
  ReleaseListener.store(Listener);
}

VOID IopReportDeviceRelease()
{
  // Loaded once, so the pointer tested is the pointer called even if the listener is changed
  // meanwhile.
  if (IOP_DEVICE_RELEASE_LISTENER* Listener = ReleaseListener.load()) {
    Listener();
  }
}

// The devices are returned without references, and both answers come from one look under the lock.
// With no devices at all, AllDeleted is true and AnyOpen false.
std::vector<PDEVICE_OBJECT> IopDevicesOfDriver(PDRIVER_OBJECT DriverObject, bool* AnyOpen, bool* AllDeleted)
{
  std::lock_guard<std::mutex> Guard(IopDatabaseLock());
  std::vector<PDEVICE_OBJECT> Devices;
  *AnyOpen = false;
  bool Deleted = true;
  for (PDEVICE_OBJECT Device : LiveDevices()) {
    if (Device->DriverObject == DriverObject) {
      Devices.push_back(Device);
      *AnyOpen = *AnyOpen || Device->DeviceObjectExtension->OpenCount != 0;
      Deleted = Deleted && Device->DeviceObjectExtension->DeletePending;
    }
  }
  if (AllDeleted != NULL) {
    *AllDeleted = Deleted;
  }
  return Devices;
}
