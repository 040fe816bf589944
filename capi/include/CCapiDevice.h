// The device object \Device\CAPI201 with kvcapi's device interface class; its behaviour is CCapiDeviceInterface's.
#pragma once

#include "CKernelPnpDevice.h"

// Registered and enabled for the CAPI device; no other deliverable looks for it.
inline constexpr GUID GUID_DEVINTERFACE_KVCAPI = {
    0x4B564341, 0x5049, 0x4432, {0x80, 0x00, 0x43, 0x41, 0x50, 0x49, 0x32, 0x30}};

class CCapiDevice : public CKernelPnpDevice {
public:
  CCapiDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit);

  CDeviceInterface* createDeviceInterface(NTSTATUS* status) override;
};
