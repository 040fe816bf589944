// kvcapi's driver object: its trace masks from the registry, its device factory and its names (\Device\CAPI201).
#pragma once

#include "CKPnpDriver.h"

class CCapiDriver : public CKPnpDriver {
public:
  void readRegistry(KRegKey& debugKey) override;
  KDevice* createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status) override;
  PCWSTR deviceName() override;
  const char* driverName() override;
  ULONG firstUnitNumber() override;
};
