/*
 * Gives each added PnP device a unit number, has createDevice build it and passes its IRPs on.
 * init sets m_firstUnit and clears m_units, so it has to run before the first AddDevice. AddDevice
 * reserves a slot in that table, builds and initialises the device, then either stores its pointer
 * in the slot or frees the slot again.
 */
#include "CKPnpDriver.h"

#include <string.h>

#include "KDebugTrace.h"
#include "KTraceKernel.h"

namespace {

// The commonMask bit that gates the IRP line of a major function.
ULONG irpTraceBit(UCHAR majorFunction)
{
  switch (majorFunction) {
  case IRP_MJ_READ:
    return DBG_READ;
  case IRP_MJ_WRITE:
    return DBG_WRITE;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return DBG_IOCTL;
  default:
    return DBG_IRP;
  }
}

} // namespace

CKPnpDriver::CKPnpDriver() : m_firstUnit(1)
{
  memset(m_units, 0, sizeof(m_units));
}

CKPnpDriver::~CKPnpDriver() = default;

NTSTATUS CKPnpDriver::init(PDRIVER_OBJECT, PUNICODE_STRING registryPath)
{
  KRegKey debugKey(registryPath, u"Debug", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
  DbgPrint("%-8s V %d.%.02d (%s,%s)\r\n", driverName(), 4, 0, __DATE__, __TIME__);
  m_firstUnit = firstUnitNumber();
  readRegistry(debugKey);
  dbInit(registryPath, driverName());
  memset(m_units, 0, sizeof(m_units));
  dispatchThroughDriver = 1;
  debugKey.Close();
  return STATUS_SUCCESS;
}

void CKPnpDriver::Unload()
{
  if (*pCommonMask & DBG_LIFETIME) {
    dbPrint(DBG_LIFETIME, "CKPnpDriver::Unload(), enter");
  }
  KDriverBase::Unload();
  if (*pCommonMask & DBG_LIFETIME) {
    dbPrint(DBG_LIFETIME, "CKPnpDriver::Unload(), exit");
  }
}

// Takes the lowest free slot and marks it with the unit number itself, cast to a pointer. With
// m_firstUnit 1 and slots 1 and 2 taken, slot 3 receives the value 3. Until AddDevice stores the
// real device there, unitDevice returns this mark, which must not be dereferenced.
ULONG CKPnpDriver::allocateUnit()
{
  for (ULONG unit = m_firstUnit; unit < UnitCount; ++unit) {
    if (m_units[unit] == nullptr) {
      m_units[unit] = reinterpret_cast<KDevice*>(static_cast<ULONG_PTR>(unit));
      return unit;
    }
  }
  return NoFreeUnit;
}

void CKPnpDriver::freeUnit(ULONG unit)
{
  if (unit >= UnitCount) {
    return;
  }
  if (*pCommonMask & DBG_LIFETIME) {
    dbPrint(DBG_LIFETIME, "free unit number %d", unit);
  }
  m_units[unit] = nullptr;
}

KDevice* CKPnpDriver::unitDevice(ULONG unit) const
{
  return unit < UnitCount ? m_units[unit] : nullptr;
}

NTSTATUS CKPnpDriver::AddDevice(PDEVICE_OBJECT physicalDeviceObject)
{
  ULONG unit = allocateUnit();
  if (unit == NoFreeUnit) {
    // A device beyond the last unit is refused: named with unit 0 it would collide with the next one.
    if (*pCommonMask & DBG_INIT) {
      dbPrint(DBG_INIT, "AddDevice(), exit %X, pDevice %p", STATUS_INSUFFICIENT_RESOURCES, nullptr);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (*pCommonMask & DBG_INIT) {
    dbPrint(DBG_INIT, "AddDevice(), <%ws%d> enter pdo  %p", deviceName(), unit, physicalDeviceObject);
  }
  NTSTATUS status = STATUS_SUCCESS;
  KDevice* device = createDevice(physicalDeviceObject, unit, &status);
  if (device == nullptr || !NT_SUCCESS(status)) {
    // A null device with a success status still has to fail, or the slot would be kept for a
    // device that does not exist.
    if (NT_SUCCESS(status)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (*pCommonMask & DBG_ERROR) {
      dbPrint(dbError, "! cannot create device instance");
    }
  } else {
    status = device->ConstructorStatus();
    if (!NT_SUCCESS(status)) {
      if (*pCommonMask & DBG_ERROR) {
        dbPrint(dbError, "! CKPnpDevice Constructor failed %X", status);
      }
    } else {
      status = device->init(RegistryPath(), this);
      if (!NT_SUCCESS(status) && (*pCommonMask & DBG_ERROR)) {
        dbPrint(dbError, "! Error %X initializing CKPnpDevice", status);
      }
    }
  }
  // The three ways to fail meet here. device may be null, which delete accepts.
  if (!NT_SUCCESS(status)) {
    freeUnit(unit);
    delete device;
    device = nullptr;
  } else {
    m_units[unit] = device;
  }
  if (*pCommonMask & DBG_INIT) {
    dbPrint(DBG_INIT, "AddDevice(), exit %X, pDevice %p", status, device);
  }
  return status;
}

NTSTATUS CKPnpDriver::dispatch(KDevice* device, PIRP irp)
{
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // Traced before the dispatch, because the device may complete the IRP and it must not be touched
  // after that.
  if (*pCommonMask & irpTraceBit(major)) {
    dbTraceIrp(g_pDebugTrace, irp);
  }
  return device->dispatch(irp);
}

void CKPnpDriver::readRegistry(KRegKey&) {}

// Without an override nothing is created, and AddDevice ends with STATUS_INSUFFICIENT_RESOURCES.
KDevice* CKPnpDriver::createDevice(PDEVICE_OBJECT, ULONG, NTSTATUS*)
{
  return nullptr;
}

PCWSTR CKPnpDriver::deviceName()
{
  return nullptr;
}

const char* CKPnpDriver::driverName()
{
  return nullptr;
}

// An override must return 1 or more: allocateUnit stores the number as its in-use mark, and 0
// would read as a free slot.
ULONG CKPnpDriver::firstUnitNumber()
{
  return 1;
}
