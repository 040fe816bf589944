/*
 * Creates a PnP devnode for a child device found on the bus and remembers it under its physical
 * device object. CreateChild fills the description, lets an optional callback amend it, and enters
 * the new devnode in the map; ChildRemoved takes it out again and starts the surprise removal. The
 * mutex covers the map only and is not held across the callback or the PnP calls.
 */
#include "UsbPnpBinding.h"

CUsbPnpBinding::CUsbPnpBinding(USB_DEVNODE_COMPLETION Complete) : m_Complete(std::move(Complete)) {}

NTSTATUS CUsbPnpBinding::CreateChild(const USB_CHILD_DESCRIPTION& Child, USB_PDO_DISPATCH Dispatch,
                                     PDEVICE_OBJECT* PhysicalDeviceObject)
{
  KV_DEVICE_DESCRIPTION Description;
  Description.Enumerator = u"USB";
  Description.DeviceId = Child.DeviceId;
  Description.InstanceId = Child.InstanceId;
  Description.HardwareIds = Child.HardwareIds;
  Description.CompatibleIds = Child.CompatibleIds;
  Description.Description = Child.Description;
  Description.Address = Child.Port;
  Description.Capabilities.Removable = 1;
  Description.Capabilities.SurpriseRemovalOK = 1;
  Description.OtherIrp = std::move(Dispatch);
  // Has to run before the devnode is created, since it edits the description that creation reads.
  if (m_Complete) {
    m_Complete(Child, &Description);
  }

  NTSTATUS Status = STATUS_SUCCESS;
  PKV_DEVNODE Devnode = KvPnpCreateDevnode(Description, &Status);
  // With instance id 5 and generation 12 the second attempt uses 5&2, as only the last decimal
  // digit is appended.
  if (Devnode == NULL) {
    // The port's earlier devnode still waits for its last handle: this enumeration gets an instance of its own.
    Description.InstanceId = Child.InstanceId + u"&" + std::u16string(1, (char16_t)(u'0' + Child.Generation % 10));
    Devnode = KvPnpCreateDevnode(Description, &Status);
  }
  if (Devnode == NULL) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  PDEVICE_OBJECT Pdo = KvPnpPhysicalDevice(Devnode);
  if (Pdo == NULL) {
    return NT_SUCCESS(Status) ? STATUS_NO_SUCH_DEVICE : Status;
  }
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_Devnodes[Pdo] = Devnode;
  }
  *PhysicalDeviceObject = Pdo;
  // A device whose driver failed to start is still on the bus; the start status is the devnode's.
  return STATUS_SUCCESS;
}

VOID CUsbPnpBinding::ChildRemoved(PDEVICE_OBJECT PhysicalDeviceObject)
{
  PKV_DEVNODE Devnode;
  {
    std::lock_guard<std::mutex> Guard(m_Lock);
    auto Found = m_Devnodes.find(PhysicalDeviceObject);
    if (Found == m_Devnodes.end()) {
      return;
    }
    Devnode = Found->second;
    m_Devnodes.erase(Found);
  }
  // The entry is already erased, so a repeated call for the same PDO returns early, and the lock
  // is free should the removal lead back into this class.
  KvPnpSurpriseRemoveDevice(Devnode);
}

PKV_DEVNODE CUsbPnpBinding::Devnode(PDEVICE_OBJECT PhysicalDeviceObject)
{
  std::lock_guard<std::mutex> Guard(m_Lock);
  auto Found = m_Devnodes.find(PhysicalDeviceObject);
  return Found == m_Devnodes.end() ? NULL : Found->second;
}
