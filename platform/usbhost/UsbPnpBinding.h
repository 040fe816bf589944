// The root hub's children as devnodes of the PnP manager: each enumeration a devnode under the USB enumerator
// whose PDO hands URBs and port requests to the bus, each removal a surprise removal.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "UsbHostController.h"
#include "pnp_manager.h"

// Fills what the bus cannot know (service, class) into the devnode's description; the machine answers it from
// its registry. Without one the devnode has no driver.
using USB_DEVNODE_COMPLETION = std::function<VOID(const USB_CHILD_DESCRIPTION& Child, KV_DEVICE_DESCRIPTION* Devnode)>;

class CUsbPnpBinding : public IUsbBusPnp {
public:
  explicit CUsbPnpBinding(USB_DEVNODE_COMPLETION Complete = nullptr);

  NTSTATUS CreateChild(const USB_CHILD_DESCRIPTION& Child, USB_PDO_DISPATCH Dispatch,
                       PDEVICE_OBJECT* PhysicalDeviceObject) override;
  VOID ChildRemoved(PDEVICE_OBJECT PhysicalDeviceObject) override;

  // The devnode of a PDO this binding made, NULL when none.
  PKV_DEVNODE Devnode(PDEVICE_OBJECT PhysicalDeviceObject);

private:
  USB_DEVNODE_COMPLETION m_Complete;
  std::mutex m_Lock;
  std::map<PDEVICE_OBJECT, PKV_DEVNODE> m_Devnodes;
};
