// The CAPI device's behaviour: it holds the CAPI manager and the layer-1 interface, starts them with the device
// (manager first, so it runs before the first application registers or an adapter is reported), stops them in the other
// order, and gives every open file its own device instance.
#pragma once

#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CDeviceInterface.h"

class CCapiDeviceInterface : public CDeviceInterface {
public:
  CCapiDeviceInterface();
  ~CCapiDeviceInterface() override;

  NTSTATUS OnStartDevice(PIRP irp) override;
  NTSTATUS OnStopDevice(ULONG code) override;
  NTSTATUS OnDevicePowerUp() override;
  NTSTATUS OnDeviceSleep() override;
  bool usesDeviceInstances() override { return true; }
  CDeviceInstance* createDeviceInstance(NTSTATUS* status) override;

  CCapiManager& manager() { return m_manager; }
  CCapiL1Interface& layer1() { return m_l1; }

private:
  // Destroyed after the manager: blocks of the layer-1 interface's pools may still wait in the manager's work queue,
  // which goes home as the manager goes.
  CCapiL1Interface m_l1;
  CCapiManager m_manager;
};
