// Controls of the I/O manager for the PnP manager, the simulated PC and tests. Package code never includes this.
#pragma once

#include <functional>

#include "wdm.h"

// ---- physical device objects ---------------------------------------------------------------------------------

// Answers of IoGetDeviceProperty for a physical device object; the device answers only once it has one (other
// devices get STATUS_INVALID_DEVICE_REQUEST, as a function device does on Windows).
VOID KvIoSetDeviceProperty(PDEVICE_OBJECT PhysicalDeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                           const VOID* Data, ULONG Length);
// Registry path ("\Registry\Machine\...") that IoOpenDeviceRegistryKey opens (creating it) for the key type
// PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER.
VOID KvIoSetDeviceRegistryKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG DevInstKeyType, PCWSTR KeyPath);

// ---- failure injection ---------------------------------------------------------------------------------------

struct KV_IRP_ALLOCATION {
  CCHAR StackSize;
  const char* Module; // the driver asking, NULL for the kernel
};
using KV_IRP_FAILURE_PREDICATE = std::function<bool(const KV_IRP_ALLOCATION&)>;

// Lets Successes IRP allocations of drivers (IoAllocateIrp, IoBuild*) through, then fails the next Failures.
VOID KvIoFailIrpAllocationsAfter(ULONG Successes, ULONG Failures = 1);
VOID KvIoSetIrpFailurePredicate(KV_IRP_FAILURE_PREDICATE Predicate);
VOID KvIoClearIrpFailures();

// Cancels every request a driver allocated that a driver holds cancelable: what a PC that powered off gives up,
// before its devices are removed.
VOID KvIoCancelDriverRequests();
// The same now and then for each such request a driver pends, until the stop: a PC's power-off gives up what its
// drivers send until its removal has ended.
VOID KvIoStartGivingUpDriverRequests();
VOID KvIoStopGivingUpDriverRequests();

// ---- inspection ----------------------------------------------------------------------------------------------

// IRPs the module allocated and has not freed.
ULONG KvIoOutstandingIrps(const char* Module);
// Pointer count of a device, driver or file object.
LONG_PTR KvObPointerCount(PVOID Object);
