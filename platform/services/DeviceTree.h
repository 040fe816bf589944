// The PnP manager's side of the device installer, for the processes' setupapi: which devices are there, a root
// device registered, a device removed with its keys.
#pragma once

#include <gate/GateServer.h>

class CDeviceTree : public IGateDevices {
public:
  NTSTATUS PresentDevices(std::vector<std::u16string>* instancePaths) override;
  NTSTATUS RegisterRootDevice(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                              const GUID& classGuid, const std::u16string& className) override;
  NTSTATUS RemoveDevice(const std::u16string& instancePath, bool* rebootNeeded) override;
  NTSTATUS StartDevice(const std::u16string& instancePath) override;
};
