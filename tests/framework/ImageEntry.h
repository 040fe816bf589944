// Calls into the test image, so that allocations and the driver's objects live where a driver keeps them.
#pragma once

#include <stddef.h>

#include "wdm.h"

void* fwtestNew(size_t size);
void fwtestDelete(void* block);
void* fwtestNewPaged(size_t size);

// How the test driver's next AddDevice fails.
enum class FwTestDeviceFailure { None, Factory, Init };
void fwtestSetDeviceFailure(FwTestDeviceFailure failure);
// The unit of a device the test driver made, or ~0.
ULONG fwtestUnitOfDevice(PDEVICE_OBJECT deviceObject);
// What the PnP device does at REMOVE_DEVICE: frees the unit and deletes the device.
void fwtestRemoveDevice(PDEVICE_OBJECT deviceObject);
