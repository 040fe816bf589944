// The device requests are passed to: opened by name, or the next device of the PnP stack.
#pragma once

#include "KIrpRef.h"
#include "wdm.h"

class KDevice;

class KLowerDeviceBase {
public:
  KLowerDeviceBase();
  // Opens the device by name (IoGetDeviceObjectPointer); Status() tells how that went.
  KLowerDeviceBase(PCWSTR deviceName, ACCESS_MASK desiredAccess);
  virtual ~KLowerDeviceBase();

  KLowerDeviceBase(const KLowerDeviceBase&) = delete;
  KLowerDeviceBase& operator=(const KLowerDeviceBase&) = delete;

  NTSTATUS Status() const { return m_status; }
  PDEVICE_OBJECT& DeviceObject() { return m_deviceObject; }
  PFILE_OBJECT FileObject() const { return m_fileObject; }
  CCHAR StackSize() const { return m_deviceObject != nullptr ? m_deviceObject->StackSize : 0; }

  NTSTATUS Call(PIRP irp) { return IofCallDriver(m_deviceObject, irp); }
  NTSTATUS PoCall(PIRP irp) { return PoCallDriver(m_deviceObject, irp); }
  NTSTATUS Detach();

  // Sends the IRP (the next location already prepared) and waits for its completion at PASSIVE_LEVEL. With
  // keepIrp the IRP stays with the caller after completion; without, it completes upward as usual. A completion
  // routine the caller set on the next location still runs.
  NTSTATUS callSynchronous(PIRP irp, bool keepIrp, ULONG_PTR* information);
  // The same for a power IRP, sent with PoCallDriver.
  NTSTATUS callPowerSynchronous(PIRP irp, bool keepIrp, ULONG_PTR* information);

protected:
  NTSTATUS m_status;
  PDEVICE_OBJECT m_deviceObject;
  PFILE_OBJECT m_fileObject;

private:
  NTSTATUS callAndWait(PIRP irp, bool keepIrp, ULONG_PTR* information, bool power);
};

class KAttachedLowerDevice : public KLowerDeviceBase {
public:
  KAttachedLowerDevice() : m_physicalDeviceObject(nullptr) {}

  // Attaches the framework device above the physical device object's stack.
  virtual NTSTATUS Attach(KDevice* device, PDEVICE_OBJECT physicalDeviceObject);
  PDEVICE_OBJECT PhysicalDeviceObject() const { return m_physicalDeviceObject; }

private:
  PDEVICE_OBJECT m_physicalDeviceObject;
};
