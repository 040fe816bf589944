// One DEVICE_OBJECT with its name and symbolic link; every IRP becomes a call of one handler per major function.
#pragma once

#include "KCallsUnderWay.h"
#include "KObjects.h"
#include "KUstring.h"
#include "wdm.h"

class CKPnpDriver;

class KDevice {
public:
  // name and link are given without "\Device\" and "\??\", or NULL. Never exclusive unless flags has DO_EXCLUSIVE.
  KDevice(PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link, ULONG characteristics, ULONG flags);
  virtual ~KDevice();

  KDevice(const KDevice&) = delete;
  KDevice& operator=(const KDevice&) = delete;

  PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }
  NTSTATUS ConstructorStatus() const { return m_constructorStatus; }
  PUNICODE_STRING DeviceName() { return m_deviceName; }
  PUNICODE_STRING LinkName() { return m_linkName; }

  // Calls the handler of the major function of the IRP's current location.
  virtual NTSTATUS dispatch(PIRP irp);

  // A dispatch that came in through the DEVICE_OBJECT, from the read of its extension to its return, on the
  // dispatching thread's stack.
  using DispatchEntry = KCallsUnderWay::Entry;
  // The DEVICE_OBJECT's device with the dispatch entered into it, or NULL with the status to refuse the IRP with:
  // the device is gone, or its deletion is underway.
  static KDevice* enterDispatch(PDEVICE_OBJECT deviceObject, DispatchEntry* entry, NTSTATUS* refusal);
  static void leaveDispatch(DispatchEntry* entry);
  // The device's own deletion, at PASSIVE_LEVEL: no dispatch enters from now on, and the device goes once the
  // dispatches other threads have in it have returned (bounded). The calling thread's own dispatches, such as the
  // REMOVE_DEVICE or the CLOSE that deletes it, must not touch the device after their handler returns.
  void deleteAfterDispatches();

  // Second step of construction, run by AddDevice once the constructor succeeded.
  virtual NTSTATUS init(PUNICODE_STRING registryPath, CKPnpDriver* driver);

  // A request the device counted has been completed through it (KIrpRef::PnpComplete); the PnP device counts.
  virtual void requestCompleted() {}

  // One handler per major function, in IRP_MJ order. Each completes with STATUS_NOT_IMPLEMENTED here.
  virtual NTSTATUS Create(PIRP irp);
  virtual NTSTATUS CreateNamedPipe(PIRP irp);
  virtual NTSTATUS Close(PIRP irp);
  virtual NTSTATUS Read(PIRP irp);
  virtual NTSTATUS Write(PIRP irp);
  virtual NTSTATUS QueryInformation(PIRP irp);
  virtual NTSTATUS SetInformation(PIRP irp);
  virtual NTSTATUS QueryEa(PIRP irp);
  virtual NTSTATUS SetEa(PIRP irp);
  virtual NTSTATUS FlushBuffers(PIRP irp);
  virtual NTSTATUS QueryVolumeInformation(PIRP irp);
  virtual NTSTATUS SetVolumeInformation(PIRP irp);
  virtual NTSTATUS DirectoryControl(PIRP irp);
  virtual NTSTATUS FileSystemControl(PIRP irp);
  virtual NTSTATUS DeviceControl(PIRP irp);
  virtual NTSTATUS InternalDeviceControl(PIRP irp);
  virtual NTSTATUS Shutdown(PIRP irp);
  virtual NTSTATUS LockControl(PIRP irp);
  virtual NTSTATUS Cleanup(PIRP irp);
  virtual NTSTATUS CreateMailslot(PIRP irp);
  virtual NTSTATUS QuerySecurity(PIRP irp);
  virtual NTSTATUS SetSecurity(PIRP irp);
  virtual NTSTATUS Power(PIRP irp);
  virtual NTSTATUS SystemControl(PIRP irp);
  virtual NTSTATUS DeviceChange(PIRP irp);
  virtual NTSTATUS QueryQuota(PIRP irp);
  virtual NTSTATUS SetQuota(PIRP irp);
  virtual NTSTATUS Pnp(PIRP irp);

  using MajorFunctionHandler = NTSTATUS (KDevice::*)(PIRP irp);
  static const MajorFunctionHandler majorFunctionTable[IRP_MJ_MAXIMUM_FUNCTION + 1];

protected:
  // The DEVICE_OBJECT belongs to someone else from now on: the destructor does not delete it.
  void forgetDeviceObject() { m_deviceObject = nullptr; }

private:
  void __construct(PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link, ULONG characteristics, ULONG flags);
  NTSTATUS notImplemented(PIRP irp);

  PDEVICE_OBJECT m_deviceObject;
  // Under the framework's dispatch lock, with the DEVICE_OBJECT's extension.
  KCallsUnderWay m_dispatches;
  bool m_closedToDispatches;
  KUstring m_deviceName;
  KUstring m_linkName;
  NTSTATUS m_constructorStatus;
};
