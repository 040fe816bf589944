/*
 * Connects the I/O manager's driver callbacks to one C++ driver object, held in g_driver.
 * DriverEntry installs the callbacks, has the driver object made and initialises it; from then on
 * IRPs go to the KDevice behind the target device object, by way of the driver if
 * dispatchThroughDriver is set. Unloading deletes the devices first, then the driver object.
 */
#include "KDriverBase.h"

#include <string.h>

#include "KMemory.h"

UCHAR dispatchThroughDriver = 0;

namespace {

KDriverBase* g_driver = nullptr;

// The ten major functions the framework serves; the others keep the I/O manager's default.
const UCHAR servedMajorFunctions[] = {
    IRP_MJ_CREATE,  IRP_MJ_CLOSE,          IRP_MJ_READ,
    IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
    IRP_MJ_CLEANUP, IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
    IRP_MJ_PNP,
};

NTSTATUS frameworkDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
  // Lives on this stack and is linked into the device's list during the dispatch, so each path
  // that entered must reach leaveDispatch() before returning.
  KDevice::DispatchEntry entry;
  NTSTATUS refusal = STATUS_SUCCESS;
  KDevice* device = KDevice::enterDispatch(deviceObject, &entry, &refusal);
  if (device == nullptr) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
      // Must come before the completion, after which the IRP may no longer be touched.
      PoStartNextPowerIrp(irp);
    }
    irp->IoStatus.Status = refusal;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return refusal;
  }
  NTSTATUS status =
      dispatchThroughDriver && g_driver != nullptr ? g_driver->dispatch(device, irp) : device->dispatch(irp);
  // Only the entry is passed: the handler may have deleted the device by now.
  KDevice::leaveDispatch(&entry);
  return status;
}

NTSTATUS frameworkAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
  NTSTATUS status = g_driver->AddDevice(physicalDeviceObject);
  if (NT_SUCCESS(status)) {
    for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
      // The I/O manager clears this flag itself only for devices created during DriverEntry; those
      // made in AddDevice are the driver's to clear. Clearing it again on older devices of the
      // list changes nothing.
      device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  return status;
}

void frameworkUnload(PDRIVER_OBJECT)
{
  if (g_driver != nullptr) {
    g_driver->Unload();
    delete g_driver;
    g_driver = nullptr;
  }
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath)
{
  DriverObject->DriverUnload = frameworkUnload;
  for (UCHAR major : servedMajorFunctions) {
    DriverObject->MajorFunction[major] = frameworkDispatch;
  }
  DriverObject->DriverExtension->AddDevice = frameworkAddDevice;

  // The result arrives through g_driver, which the KDriverBase constructor sets; if it is still
  // null, no driver object was made.
  newDriverObject();
  if (g_driver == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = g_driver->initialize(DriverObject, RegistryPath);
  if (!NT_SUCCESS(status)) {
    // The I/O manager does not call the unload routine after a failed DriverEntry, so the object
    // is deleted here.
    delete g_driver;
    g_driver = nullptr;
  }
  return status;
}

KDriverBase::KDriverBase() : m_driverObject(nullptr), m_registryPath{0, 0, nullptr}, m_hadDevices(0)
{
  // The first object built becomes the driver; a later one does not displace it, and the
  // destructor clears the pointer only for the object that holds it.
  if (g_driver == nullptr) {
    g_driver = this;
  }
}

KDriverBase::~KDriverBase()
{
  if (m_registryPath.Buffer != nullptr) {
    operator delete[](m_registryPath.Buffer, PagedPool);
  }
  if (g_driver == this) {
    g_driver = nullptr;
  }
}

KDriverBase* KDriverBase::singleton()
{
  return g_driver;
}

PDRIVER_OBJECT KDriverBase::driverObject()
{
  return g_driver != nullptr ? g_driver->m_driverObject : nullptr;
}

NTSTATUS KDriverBase::initialize(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
  // Stored before init() runs, because a KDevice created there gets its driver object through
  // driverObject().
  m_driverObject = driverObject;
  // A failed copy leaves the path empty; initialisation goes on.
  if (registryPath != nullptr && registryPath->Buffer != nullptr && registryPath->Length < UNICODE_STRING_MAX_BYTES) {
    // One character more for the terminator: a Length of 20 bytes gives 11 characters and a
    // MaximumLength of 22. The length check above keeps that sum within a USHORT, where 65534 + 2
    // would wrap to 0.
    m_registryPath.Buffer = new (PagedPool) WCHAR[registryPath->Length / sizeof(WCHAR) + 1];
    if (m_registryPath.Buffer != nullptr) {
      memcpy(m_registryPath.Buffer, registryPath->Buffer, registryPath->Length);
      m_registryPath.Buffer[registryPath->Length / sizeof(WCHAR)] = 0;
      m_registryPath.Length = registryPath->Length;
      m_registryPath.MaximumLength = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    }
  }
  NTSTATUS status = init(driverObject, &m_registryPath);
  // Records whether init() left any device; Unload() deletes devices only in that case. Devices
  // added later through AddDevice do not change it.
  m_hadDevices = driverObject->DeviceObject != nullptr ? 1 : 0;
  return status;
}

NTSTATUS KDriverBase::init(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return STATUS_SUCCESS;
}

void KDriverBase::Unload()
{
  if (!m_hadDevices || m_driverObject == nullptr) {
    return;
  }
  // From the last device of the list (the oldest) to the first.
  for (;;) {
    // Read afresh in each round, since the deletion below changes the list.
    PDEVICE_OBJECT last = m_driverObject->DeviceObject;
    while (last != nullptr && last->NextDevice != nullptr) {
      last = last->NextDevice;
    }
    if (last == nullptr) {
      break;
    }
    KDevice* device = static_cast<KDevice*>(last->DeviceExtension);
    // With no KDevice behind it the device cannot be deleted here, and the loop would find the
    // same one again without end.
    if (device == nullptr) {
      break;
    }
    device->deleteAfterDispatches();
  }
}

NTSTATUS KDriverBase::AddDevice(PDEVICE_OBJECT)
{
  return STATUS_SUCCESS;
}

// Reached from frameworkDispatch only while dispatchThroughDriver is set. It runs inside the
// device's dispatch entry and passes the IRP straight on.
NTSTATUS KDriverBase::dispatch(KDevice* device, PIRP irp)
{
  return device->dispatch(irp);
}
