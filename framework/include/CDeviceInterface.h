// The logic object of one framework PnP device: it gets every I/O request and every PnP and power event of the
// device, and serves I/O either through per-open device instances or through its own handlers and queues.
#pragma once

#include "CDeviceInstance.h"
#include "CKernelWorkThread.h"
#include "CRequestQueue.h"
#include "KList.h"
#include "KLowerDevice.h"
#include "KTimer.h"
#include "wdm.h"

class CKPnpDriver;
class CKernelPnpDevice;
class KRegKey;

// pnpCode of OnStopDevice.
constexpr ULONG PNP_CODE_STOP = IRP_MN_STOP_DEVICE;
constexpr ULONG PNP_CODE_REMOVE = IRP_MN_REMOVE_DEVICE;
constexpr ULONG PNP_CODE_SURPRISE_REMOVAL = IRP_MN_SURPRISE_REMOVAL;
constexpr ULONG PNP_CODE_SHUTDOWN = 18;

class CDeviceInterface {
public:
  CDeviceInterface();
  virtual ~CDeviceInterface();

  CDeviceInterface(const CDeviceInterface&) = delete;
  CDeviceInterface& operator=(const CDeviceInterface&) = delete;

  virtual NTSTATUS init(CKPnpDriver* driver, CKernelPnpDevice* device, KLowerDeviceBase* lowerDevice,
                        KRegKey* registryKey);
  virtual void hook() {}
  virtual NTSTATUS onDeviceControl(PIRP irp);
  virtual NTSTATUS onInternalDeviceControl(PIRP irp);
  virtual NTSTATUS Create(PIRP irp);
  virtual NTSTATUS Close(PIRP irp);
  virtual NTSTATUS CleanUp(PIRP irp);
  virtual NTSTATUS onRead(PIRP irp);
  virtual NTSTATUS onWrite(PIRP irp);
  virtual NTSTATUS OnStartDevice(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS OnStopDevice(ULONG) { return STATUS_SUCCESS; }
  virtual NTSTATUS OnQueryPower(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS OnDevicePowerUp() { return STATUS_SUCCESS; }
  virtual NTSTATUS OnDeviceSleep() { return STATUS_SUCCESS; }
  virtual NTSTATUS OnQueryRemoveDevice(PIRP irp);
  virtual NTSTATUS OnQueryCapabilities(PIRP irp);
  virtual PVOID onSetPower(PIRP) { return nullptr; }
  virtual void onLastClose() {}
  virtual bool isGoingAway() { return m_goingAway != 0; }
  virtual NTSTATUS startIoControl(PIRP irp);
  virtual NTSTATUS startInternalIoControl(PIRP irp);
  virtual NTSTATUS onCreate(PIRP irp);
  virtual NTSTATUS onClose(PIRP irp);
  virtual NTSTATUS onCleanup(PIRP irp);
  virtual NTSTATUS startRead(PIRP irp);
  virtual NTSTATUS startWrite(PIRP irp);
  virtual bool usesDeviceInstances() { return false; }
  virtual bool isRemoveAllowed() { return true; }
  virtual CDeviceInstance* createDeviceInstance(NTSTATUS*) { return nullptr; }
  virtual NTSTATUS onInit(KRegKey*) { return STATUS_SUCCESS; }
  virtual bool filterCapabilities(PDEVICE_CAPABILITIES capabilities);

  // The open instance of the IRP's file (or, for fileless internal device control, of UserIosb->Information);
  // NULL and STATUS_INVALID_HANDLE when it is not one of the listed instances.
  CDeviceInstance* findInstance(PIRP irp, NTSTATUS* status);
  void deleteClosedInstances();
  // Completes what waits in the interface's queues and in every open instance's; the device is removing.
  ULONG flushQueues(NTSTATUS status);
  ULONG InstanceCount() { return m_instances.spinListCount(); }

protected:
  CKPnpDriver* kdDriver;
  CKernelPnpDevice* kdDevice;
  KLowerDeviceBase* kdLowerDevice;
  CRequestQueue m_readQueue;
  CRequestQueue m_writeQueue;
  CRequestQueue m_ioctlQueue;
  KDpcTimer m_timer;
  UCHAR m_goingAway;
  CKernelWorkThread m_workThread;
  KSpinLockedList m_instances;
  KSpinLockedList m_closing;

  // The FsContext of the IRP's file, or for fileless internal device control UserIosb->Information.
  PVOID instanceCandidate(PIRP irp);

private:
  // The open instances, each referenced and chained for one walk; those another walk holds are passed by.
  CDeviceInstance* referenceOpenInstances();
  // Ends the walk's hold on an instance (which may delete it) and answers the next of the walk.
  CDeviceInstance* releaseWalked(CDeviceInstance* instance);
  static NTSTATUS NTAPI OnQueryCapabilitiesComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
};
