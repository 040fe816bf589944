#include "CUsbDevice.h"

#include "CKvDeviceInterface.h"
#include "KMemory.h"
#include "KUsbLowerDevice.h"
#include "KvUsbInterface.h"
#include "KvUsbTrace.h"

namespace {

constexpr ULONG HardwareIdBufferSize = 160;

} // namespace

CUsbPnpDevice::CUsbPnpDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, const GUID* interfaceClass)
    : CKernelPnpDevice(physicalDeviceObject, unit, KVUSB_DEVICE_BASE_NAME, interfaceClass, FILE_DEVICE_UNKNOWN,
                       FILE_DEVICE_SECURE_OPEN)
{
}

KLowerDeviceBase* CUsbPnpDevice::createLowerDevice()
{
  return new (NonPagedPool) KUsbLowerDevice;
}

CUsbDevice::CUsbDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit)
    : CUsbPnpDevice(physicalDeviceObject, unit, &GUID_DEVINTERFACE_KVUSB)
{
}

void CUsbDevice::traceHardwareId()
{
  WCHAR hardwareId[HardwareIdBufferSize / sizeof(WCHAR)] = {};
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(PhysicalDeviceObject(), DevicePropertyHardwareID,
                                        sizeof(hardwareId) - sizeof(WCHAR), hardwareId, &length);
  // A list longer than the buffer is not read at all (STATUS_BUFFER_TOO_SMALL), as any other failure.
  if (!NT_SUCCESS(status)) {
    usbError("! cannot find hardware ID, error %X", status);
    return;
  }
  for (WCHAR& character : hardwareId) {
    character = RtlUpcaseUnicodeChar(character);
  }
  usbTrace(USB_TRACE_START, "found usb hardware <%ws>", hardwareId);
}

// A hardware ID that cannot be read does not fail AddDevice: the interface does not depend on it.
CDeviceInterface* CUsbDevice::createDeviceInterface(NTSTATUS* status)
{
  traceHardwareId();
  CDeviceInterface* deviceInterface = new (NonPagedPool) CKvDeviceInterface;
  *status = deviceInterface != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  return deviceInterface;
}
