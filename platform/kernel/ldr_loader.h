// The driver loader: loads a driver image the way Windows loads a .sys file and unloads it again, checking at
// unload that the driver left nothing behind.
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

// Loads ImagePath (a kernel module built with kv_add_kernel_module) as the driver of service ServiceName: its own
// copy of globals and operator new, DriverEntry called at PASSIVE_LEVEL with
// "\Registry\Machine\System\CurrentControlSet\Services\<ServiceName>". A failing DriverEntry unloads the image
// again (without DriverUnload) and its status is returned.
NTSTATUS KvLoadDriver(const char* ImagePath, PCWSTR ServiceName, PDRIVER_OBJECT* DriverObject);

// Calls DriverUnload, then checks for what the driver left: device objects, PnP notifications (taken away),
// symbolic links, IRPs, set timers, queued or running DPCs and work items, running system threads, open kernel
// handles, pool blocks. Each leak is a bug check naming the module. The image and the driver object
// go once no one else holds the object (a PnP callback of the driver running), waited for as long as deleted
// devices are. STATUS_DEVICE_BUSY while a file is open on one of its devices: nothing is called then, and the
// PnP thread unloads the driver once the last of them is closed. STATUS_INVALID_DEVICE_REQUEST for a driver
// without DriverUnload.
NTSTATUS KvUnloadDriver(PDRIVER_OBJECT DriverObject);

// The image files of the drivers loaded now, as they were loaded (those built into the hosting program have none).
std::vector<std::string> KvLoadedDriverImages();

// The loaded driver of a service, or NULL.
PDRIVER_OBJECT KvFindDriver(PCWSTR ServiceName);

// Module name of a driver ("kvtestdrv"), as pool accounting and bug-check lines name it.
const char* KvDriverModuleName(PDRIVER_OBJECT DriverObject);

// A driver built into the hosting program (the PnP manager's bus driver, test doubles), as IoCreateDriver makes
// one on Windows: Initialize runs as its DriverEntry. Unloaded with KvUnloadDriver like an image.
NTSTATUS KvCreateDriver(PCWSTR ServiceName, PDRIVER_INITIALIZE Initialize, PDRIVER_OBJECT* DriverObject);
