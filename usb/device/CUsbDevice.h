// kvusb's PnP device objects: CUsbPnpDevice is a framework PnP device above a USB bus driver (direct I/O, secure
// open, a KUsbLowerDevice below it); CUsbDevice is the adapter's, which registers GUID_DEVINTERFACE_KVUSB and
// serves it through a CKvDeviceInterface.
#pragma once

#include "CKernelPnpDevice.h"

class CUsbPnpDevice : public CKernelPnpDevice {
public:
  CUsbPnpDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, const GUID* interfaceClass);
  ~CUsbPnpDevice() override = default;

  KLowerDeviceBase* createLowerDevice() override;
};

class CUsbDevice : public CUsbPnpDevice {
public:
  CUsbDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit);
  ~CUsbDevice() override = default;

  CDeviceInterface* createDeviceInterface(NTSTATUS* status) override;

private:
  // The first hardware ID of the PDO, upper-cased, for the trace; the class does not depend on it.
  void traceHardwareId();
};
