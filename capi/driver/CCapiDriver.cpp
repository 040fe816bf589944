#include "CCapiDriver.h"

#include "CCapiDevice.h"
#include "KDebugTrace.h"
#include "KMemory.h"

void CCapiDriver::readRegistry(KRegKey& debugKey)
{
  debugKey.QueryDword(u"common", &commonMask, 0);
  debugKey.QueryDword(u"capi", &driverMask, 0);
}

KDevice* CCapiDriver::createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status)
{
  auto* device = new (NonPagedPool) CCapiDevice(physicalDeviceObject, unit);
  if (device == nullptr) {
    if (commonMask & DBG_ERROR) {
      dbPrint(dbError, "Error constructing device CCapiDevice");
    }
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return device;
}

PCWSTR CCapiDriver::deviceName()
{
  return u"CAPI20";
}

const char* CCapiDriver::driverName()
{
  return "capi";
}

ULONG CCapiDriver::firstUnitNumber()
{
  return 1;
}
