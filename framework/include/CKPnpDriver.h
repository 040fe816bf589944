// The PnP driver of kvcapi and kvusb: trace masks from the service key's Debug subkey, the version banner, unit
// numbers of the devices, and the IRP trace in front of every dispatched IRP.
#pragma once

#include "KDriverBase.h"
#include "KRegKey.h"

// A driver overrides the hooks readRegistry, createDevice, deviceName,
// driverName and firstUnitNumber.
class CKPnpDriver : public KDriverBase {
public:
  static constexpr ULONG UnitCount = 9;

  CKPnpDriver();
  ~CKPnpDriver() override;

  NTSTATUS init(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) override;
  void Unload() override;
  NTSTATUS AddDevice(PDEVICE_OBJECT physicalDeviceObject) override;
  NTSTATUS dispatch(KDevice* device, PIRP irp) override;

  // Hooks.
  virtual void readRegistry(KRegKey& debugKey);
  virtual KDevice* createDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, NTSTATUS* status);
  virtual PCWSTR deviceName();
  virtual const char* driverName();
  virtual ULONG firstUnitNumber();

  static constexpr ULONG NoFreeUnit = ~0u;

  // The lowest free unit from the first unit number to 8, reserved; NoFreeUnit when all are taken.
  ULONG allocateUnit();
  void freeUnit(ULONG unit);
  KDevice* unitDevice(ULONG unit) const;

private:
  ULONG m_firstUnit;
  KDevice* m_units[UnitCount];
};
