// Turns PnP notifications into two calls on an owner: a device arrived (on a system work-queue thread at
// PASSIVE_LEVEL) and a device is going away (on the notifying thread). Watches a device-interface class or one
// opened target device.
#pragma once

#include "CNotifySink.h"
#include "KCallsUnderWay.h"
#include "KObjects.h"
#include "KWorkItem.h"
#include "wdm.h"

class CPnpWatchClient : public CNotifySink {
public:
  // NULL name: the watched target device is going away.
  virtual void onDeviceRemoved(PCWSTR symbolicLinkName) = 0;
  virtual void onDeviceArrived(PCWSTR symbolicLinkName) = 0;
  // The watched target device stays: a query-remove that closed it was cancelled.
  virtual void onRemoveCancelled() {}

  void notifyGone(PVOID subject) final { onDeviceRemoved(static_cast<PCWSTR>(subject)); }
  void notifyReady(PVOID subject) final { onDeviceArrived(static_cast<PCWSTR>(subject)); }

protected:
  ~CPnpWatchClient() = default;
};

class CKernelPnpWatch {
public:
  static constexpr ULONG NameLength = 256;

  CKernelPnpWatch();
  // Stops the watch. The owner stops it before it goes itself: a queued arrival calls the owner.
  virtual ~CKernelPnpWatch();

  CKernelPnpWatch(const CKernelPnpWatch&) = delete;
  CKernelPnpWatch& operator=(const CKernelPnpWatch&) = delete;

  virtual void onDeviceInstalled(PCUNICODE_STRING symbolicLinkName);
  virtual void onDeviceRemoved(PCUNICODE_STRING symbolicLinkName);

  NTSTATUS watchInterface(PDRIVER_OBJECT driverObject, const GUID* interfaceClass, CPnpWatchClient* owner);
  NTSTATUS watchTargetDevice(PDRIVER_OBJECT driverObject, PFILE_OBJECT fileObject, CPnpWatchClient* owner);
  // Ends the registration and, unless called from an arrival of this watcher, waits until no arrival is queued
  // or running, so that the owner may go once it returns. At PASSIVE_LEVEL.
  void stop();

  bool isWatching() const { return m_notificationHandle != nullptr; }
  bool devicePresent() const { return m_devicePresent != 0; }

private:
  static NTSTATUS NTAPI DevInterfaceChangeCallBack(PVOID notification, PVOID context);
  static NTSTATUS NTAPI DeviceRemoveNotification(PVOID notification, PVOID context);
  static VOID NTAPI arrivalWork(PDEVICE_OBJECT deviceObject, PVOID context);
  void pnpEventNotification(PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification);
  void arrivalDone(KCallsUnderWay::Entry* run);
  // The owner is read by the arrivals of a previous watch, on their workers, while a new watch sets it.
  void setOwner(CPnpWatchClient* owner);
  CPnpWatchClient* owner();

  PVOID volatile m_notificationHandle;
  ULONG m_devicePresent;
  KWorkItemHolder m_workItem;
  // Under m_arrivalLock: the owner, the name the queued arrival reports, and the arrivals queued (m_queuedArrival,
  // one at a time: the work item and the name are the watcher's only ones) or running (each on its worker's stack;
  // a running one may queue the next before it calls the owner).
  KSpinLockObject m_arrivalLock;
  CPnpWatchClient* m_owner;
  WCHAR m_name[NameLength];
  KCallsUnderWay m_arrivals;
  KCallsUnderWay::Entry m_queuedArrival;
  KMutexObject m_mutex;
};
