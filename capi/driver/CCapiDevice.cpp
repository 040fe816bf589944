#include "CCapiDevice.h"

#include "CCapiDeviceInterface.h"
#include "KMemory.h"

CCapiDevice::CCapiDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit)
    : CKernelPnpDevice(physicalDeviceObject, unit, u"CAPI20", &GUID_DEVINTERFACE_KVCAPI, FILE_DEVICE_UNKNOWN,
                       FILE_DEVICE_SECURE_OPEN)
{
}

CDeviceInterface* CCapiDevice::createDeviceInterface(NTSTATUS* status)
{
  auto* deviceInterface = new (NonPagedPool) CCapiDeviceInterface;
  *status = deviceInterface != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  return deviceInterface;
}
