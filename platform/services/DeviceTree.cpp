/*
 * Translates device installer requests into PnP manager calls on devnodes, with the registry
 * touched directly only when a device is removed. The requests that act on one device name it by
 * instance path, and RegisterRootDevice, RemoveDevice and StartDevice look it up through
 * ActiveDevnode, so a devnode in the Deleted state counts as absent. The class keeps no state of
 * its own between calls.
 */
#include "DeviceTree.h"

#include "pnp_internal.h"
#include "pnp_manager.h"

namespace {

std::u16string EnumKey(const std::u16string& instancePath)
{
  return PnpMachineRoot + u"\\Enum\\" + instancePath;
}

// The devnode of the path that is not deleted, or NULL.
PKV_DEVNODE ActiveDevnode(const std::u16string& instancePath)
{
  PKV_DEVNODE devnode = KvPnpFindDevnode(instancePath);
  return devnode != NULL && KvPnpDevnodeState(devnode) != KV_DEVNODE_STATE::Deleted ? devnode : NULL;
}

} // namespace

NTSTATUS CDeviceTree::PresentDevices(std::vector<std::u16string>* instancePaths)
{
  for (PKV_DEVNODE devnode : KvPnpDevnodes()) {
    instancePaths->push_back(KvPnpInstancePath(devnode));
  }
  return STATUS_SUCCESS;
}

NTSTATUS CDeviceTree::RegisterRootDevice(const std::u16string& instancePath,
                                         const std::vector<std::u16string>& hardwareIds, const GUID& classGuid,
                                         const std::u16string& className)
{
  // The path splits at its first and last backslash. For ROOT\SAMPLE\0000 first is 4 and last is
  // 11, which gives ROOT, SAMPLE (6 units from index 5) and 0000. ROOT\SAMPLE has one backslash,
  // so first equals last and the name is refused, as is a path that ends in a backslash.
  const size_t first = instancePath.find(u'\\');
  const size_t last = instancePath.rfind(u'\\');
  if (first == std::u16string::npos || first == last || PnpNarrow(instancePath.substr(0, first)) != "ROOT" ||
      last + 1 == instancePath.size() || instancePath.find(u'/') != std::u16string::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  if (ActiveDevnode(instancePath) != NULL) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  KV_DEVICE_DESCRIPTION description;
  description.Enumerator = instancePath.substr(0, first);
  description.DeviceId = instancePath.substr(first + 1, last - first - 1);
  description.InstanceId = instancePath.substr(last + 1);
  description.HardwareIds = hardwareIds;
  description.ClassGuid = classGuid;
  description.ClassName = className;
  description.Persistent = true;
  NTSTATUS status = STATUS_SUCCESS;
  // A device without a driver yet is registered all the same: the devnode waits for one.
  return KvPnpCreateDevnode(description, &status) != NULL ? STATUS_SUCCESS : status;
}

NTSTATUS CDeviceTree::RemoveDevice(const std::u16string& instancePath, bool* rebootNeeded)
{
  *rebootNeeded = false;
  // Driver names the device's key under Control\Class and has to be read before the Enum key that
  // holds it is deleted. After the close, key serves only as a sign that the Enum key existed: an
  // unplugged device has no active devnode but can still be removed by its keys.
  HANDLE key = PnpRegOpen(EnumKey(instancePath), false);
  std::u16string driver;
  if (key != NULL) {
    PnpRegReadString(key, u"Driver", &driver);
    PnpRegClose(key);
  }
  PKV_DEVNODE devnode = ActiveDevnode(instancePath);
  if (devnode == NULL && key == NULL) {
    return STATUS_NO_SUCH_DEVICE;
  }
  if (devnode != NULL && NT_SUCCESS(KvPnpUninstallDevice(devnode))) {
    return STATUS_SUCCESS;
  }
  // Unplugged, or the removal was vetoed: the keys go now, a vetoed devnode at the next boot.
  *rebootNeeded = devnode != NULL;
  PnpRegDeleteTree(EnumKey(instancePath));
  if (!driver.empty()) {
    PnpRegDeleteTree(PnpMachineRoot + u"\\Control\\Class\\" + driver);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CDeviceTree::StartDevice(const std::u16string& instancePath)
{
  PKV_DEVNODE devnode = ActiveDevnode(instancePath);
  return devnode != NULL ? KvPnpInstallDriver(devnode) : STATUS_NO_SUCH_DEVICE;
}
