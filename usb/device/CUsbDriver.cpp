#include "CUsbDriver.h"

#include "CUsbDevice.h"
#include "KDebugTrace.h"
#include "KMemory.h"
#include "KvUsbInterface.h"

void CUsbDriver::readRegistry(KRegKey& debugKey)
{
  debugKey.QueryDword(u"common", &commonMask, 0);
  debugKey.QueryDword(u"usb", &driverMask, 0);
}

KDevice* CUsbDriver::createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status)
{
  KDevice* device = new (NonPagedPool) CUsbDevice(physicalDeviceObject, unit);
  *status = device != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  return device;
}

PCWSTR CUsbDriver::deviceName()
{
  return KVUSB_DEVICE_BASE_NAME;
}

const char* CUsbDriver::driverName()
{
  return "kvusb";
}

ULONG CUsbDriver::firstUnitNumber()
{
  return KVUSB_FIRST_UNIT;
}

void newDriverObject()
{
  new (NonPagedPool) CUsbDriver;
}
