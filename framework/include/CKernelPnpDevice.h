// The PnP device both PnP drivers instantiate: named from the driver's base name and unit, attached to its PDO's
// stack, owning its lower device and its CDeviceInterface, to which it hands every request and PnP and power event.
#pragma once

#include "CDeviceInterface.h"
#include "KPnpDevice.h"

class CKPnpDriver;

class CKernelPnpDevice : public KPnpDevice {
public:
  CKernelPnpDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, PCWSTR baseName, const GUID* interfaceClass,
                   DEVICE_TYPE deviceType, ULONG characteristics);
  ~CKernelPnpDevice() override;

  NTSTATUS init(PUNICODE_STRING registryPath, CKPnpDriver* driver) override;

  NTSTATUS Create(PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override;
  NTSTATUS Write(PIRP irp) override;
  NTSTATUS DeviceControl(PIRP irp) override;
  NTSTATUS InternalDeviceControl(PIRP irp) override;
  NTSTATUS Cleanup(PIRP irp) override;
  NTSTATUS SystemControl(PIRP irp) override;

  NTSTATUS OnStartDevice(PIRP irp) override;
  NTSTATUS OnStopDevice(PIRP irp) override;
  NTSTATUS OnQueryRemoveDevice(PIRP irp) override;
  NTSTATUS OnRemoveDevice(PIRP irp) override;
  NTSTATUS OnQueryCapabilities(PIRP irp) override;
  NTSTATUS OnSetPower(PIRP irp) override;
  NTSTATUS OnQueryPower(PIRP irp) override;
  NTSTATUS OnSurpriseRemoval(PIRP irp) override;
  void setDefaultPnpPolicies() override;
  NTSTATUS DefaultPnP(PIRP irp) override;
  NTSTATUS DefaultPower(PIRP irp) override;
  NTSTATUS OnDevicePowerUp(PIRP irp) override;
  NTSTATUS OnDeviceSleep(PIRP irp) override;

  virtual void setPowerPolicies();
  virtual KLowerDeviceBase* createLowerDevice();
  virtual CDeviceInterface* createDeviceInterface(NTSTATUS* status);

  bool isStoppedOrRemovePending();
  CDeviceInterface* DeviceInterface() const { return m_deviceInterface; }
  ULONG Unit() const { return m_unit; }
  CKPnpDriver* Driver() const { return m_driver; }

private:
  // Requests still queued when the device stops for good end here, so that REMOVE's wait for them ends.
  void flushInterfaceQueues();

  KLowerDeviceBase* m_ownedLowerDevice;
  CKPnpDriver* m_driver;
  ULONG m_unit;
  CDeviceInterface* m_deviceInterface;
  // KDevice's constructor status is its own; a failed registration fails init instead, which AddDevice treats the
  // same way.
  bool m_registrationFailed;
};
