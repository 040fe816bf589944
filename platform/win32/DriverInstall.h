// The device installer's default file and device installation (DIF_INSTALLDEVICEFILES, DIF_INSTALLDEVICE) for
// the driver newdev has selected for a device while its UpdateDriverForPlugAndPlayDevicesA runs.
#pragma once

#include <string>

#include <windows.h>

namespace DriverInstall {

// TRUE with nothing done when no driver is selected for the device.
BOOL InstallFiles(const std::string& instanceId);
BOOL InstallDevice(const std::string& instanceId);

} // namespace DriverInstall
