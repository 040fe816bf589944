// kvusb's driver object: trace masks "common" and "usb", units 1 to 8 named "Telvex3000_<unit>", one CUsbDevice
// for every adapter the PnP manager hands it.
#pragma once

#include "CKPnpDriver.h"

class CUsbDriver : public CKPnpDriver {
public:
  CUsbDriver() = default;
  ~CUsbDriver() override = default;

  void readRegistry(KRegKey& debugKey) override;
  KDevice* createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status) override;
  PCWSTR deviceName() override;
  const char* driverName() override;
  ULONG firstUnitNumber() override;
};
