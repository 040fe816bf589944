// The framework's PnP function device: counts the requests in flight, serialises open, close and removal, holds
// I/O while the device cannot serve it, and runs the PnP and power state machines by policy words.
#pragma once

#include "KDevice.h"
#include "KList.h"
#include "KLowerDevice.h"
#include "KObjects.h"
#include "KPnpPolicy.h"
#include "wdm.h"

// PnP state flags.
constexpr ULONG PNP_STOP_PENDING = 0x1;
constexpr ULONG PNP_REMOVE_PENDING = 0x2;
constexpr ULONG PNP_REMOVED = 0x4;
constexpr ULONG PNP_STARTED = 0x8;
constexpr ULONG PNP_REMOVING = 0x10;
constexpr ULONG PNP_SURPRISE_REMOVED = 0x20;

// Power flags.
constexpr ULONG POWER_WAIT_WAKE_PENDING = 0x1;
constexpr ULONG POWER_TO_D3_PENDING = 0x2;
constexpr ULONG POWER_TO_D1D2_PENDING = 0x4;
constexpr ULONG POWER_TO_SLEEP_PENDING = POWER_TO_D3_PENDING | POWER_TO_D1D2_PENDING;

struct KPnpPolicies {
  ULONG general;
  LONGLONG removalTimeout; // relative, 100 ns; 0 waits without limit
  ULONG queryStop;
  ULONG queryRemove;
  ULONG hold;
  ULONG forward;
  ULONG complete;
};

struct KPowerPolicies {
  ULONG general;
  DEVICE_POWER_STATE idleState;
  ULONG queryPower;
  ULONG powerHold;
  ULONG minor;
  ULONG powerDown;
  ULONG waitWake;
};

struct deviceInterfaceRecord {
  const GUID* interfaceClass;
  UNICODE_STRING symbolicLinkName;
  LIST_ENTRY link;
};

class KPnpDevice : public KDevice {
public:
  KPnpDevice(PDEVICE_OBJECT physicalDeviceObject, PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link,
             ULONG characteristics, ULONG flags);
  ~KPnpDevice() override;

  NTSTATUS dispatch(PIRP irp) override;
  NTSTATUS Power(PIRP irp) override;
  NTSTATUS Pnp(PIRP irp) override;
  void requestCompleted() override;

  // PnP handlers, one per minor code.
  virtual NTSTATUS OnStartDevice(PIRP irp);
  virtual NTSTATUS OnStopDevice(PIRP irp);
  virtual NTSTATUS OnQueryRemoveDevice(PIRP irp);
  virtual NTSTATUS OnRemoveDevice(PIRP irp);
  virtual NTSTATUS OnCancelRemoveDevice(PIRP irp);
  virtual NTSTATUS OnQueryStopDevice(PIRP irp);
  virtual NTSTATUS OnCancelStopDevice(PIRP irp);
  virtual NTSTATUS OnQueryDeviceRelations(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryInterface(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryCapabilities(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryResources(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryResourceRequirements(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnReadConfig(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnWriteConfig(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnEject(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnSetLock(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryId(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnQueryPnpDeviceState(PIRP irp);
  virtual NTSTATUS OnQueryBusInformation(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnWaitWake(PIRP irp);
  virtual NTSTATUS OnPowerSequence(PIRP irp);
  virtual NTSTATUS OnSetPower(PIRP irp);
  virtual NTSTATUS OnQueryPower(PIRP irp);
  virtual NTSTATUS OnQueryDeviceText(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnFilterResourceRequirements(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnDeviceUsageNotification(PIRP irp) { return DefaultPnP(irp); }
  virtual NTSTATUS OnSurpriseRemoval(PIRP irp);
  virtual NTSTATUS OnPnpMinor87(PIRP irp) { return DefaultPnP(irp); }

  virtual void setDefaultPnpPolicies();
  // A device class passes what it does not handle down; the base only answers success.
  virtual NTSTATUS DefaultPnP(PIRP irp);
  virtual NTSTATUS DefaultPower(PIRP irp);

  virtual NTSTATUS holdIrp(PIRP irp);
  virtual void releaseHeldIrps(bool fail);
  virtual NTSTATUS WaitStop(LONGLONG timeout);
  virtual NTSTATUS WaitRemove(LONGLONG timeout);

  // Power notifications.
  virtual NTSTATUS OnDevicePowerUp(PIRP irp);
  virtual NTSTATUS OnDeviceSleep(PIRP irp);
  virtual NTSTATUS OnSystemPowerUp(PIRP irp);
  virtual NTSTATUS OnSystemPowerDown(PIRP irp);
  virtual DEVICE_POWER_STATE deviceStateForSystemState(SYSTEM_POWER_STATE systemState);
  virtual void setDefaultPowerPolicies(bool waitWake);

  // Completion of an IRP that entered dispatch: its request count is dropped exactly once, whichever road
  // (framework, request queue, cancel) completes it. An IRP the device never counted is completed plainly.
  static NTSTATUS completeRequest(PIRP irp, NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);
  // Drops the count of a counted IRP that leaves the device (passed down, held); no effect on others.
  static void releaseRequest(PIRP irp);

  NTSTATUS complete(PIRP irp, NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);
  NTSTATUS callLower(PIRP irp);
  NTSTATUS poCallLower(PIRP irp);

  void setLowerDevice(KLowerDeviceBase* lowerDevice) { m_lowerDevice = lowerDevice; }
  KLowerDeviceBase* LowerDevice() const { return m_lowerDevice; }
  PDEVICE_OBJECT PhysicalDeviceObject() const { return m_physicalDeviceObject; }
  bool isStarted() const { return (PnpState() & PNP_STARTED) != 0; }
  // Read on any thread (dispatch and completion routines), changed by the PnP handlers.
  ULONG PnpState() const { return m_pnpState.value(); }
  // Read by dispatch on any thread, changed by the power handlers and their completion routines.
  ULONG PowerFlags() const { return m_powerFlags.value(); }
  ULONG RequestCount() const { return m_requestCount.value(); }
  ULONG OpenCount() const { return m_openCount.value(); }
  KPnpPolicies& PnpPolicy() { return m_pnpPolicy; }
  KPowerPolicies& PowerPolicy() { return m_powerPolicy; }
  // Read by dispatch on any thread as the power flags are.
  DEVICE_POWER_STATE CurrentDevicePowerState() const { return __atomic_load_n(&m_devicePowerState, __ATOMIC_SEQ_CST); }
  SYSTEM_POWER_STATE CurrentSystemPowerState() const { return __atomic_load_n(&m_systemPowerState, __ATOMIC_SEQ_CST); }
  const DEVICE_CAPABILITIES& Capabilities() const { return m_capabilities; }

  // Device interfaces of this device (by the PDO). NULL names every registered one.
  PUNICODE_STRING registerDeviceInterface(const GUID* interfaceClass, PUNICODE_STRING referenceString);
  void enableDeviceInterfaces(PUNICODE_STRING name);
  void disableDeviceInterfaces(PUNICODE_STRING name);

  typedef VOID (*PowerRequestCallback)(KPnpDevice* device, UCHAR minor, POWER_STATE state, PVOID context,
                                       PIO_STATUS_BLOCK ioStatus);
  NTSTATUS requestDevicePowerIrp(UCHAR minor, DEVICE_POWER_STATE state, PowerRequestCallback callback, PVOID context);
  // Waits (not alertable) for the power IRP to finish and answers its final status.
  NTSTATUS requestDevicePowerIrpWait(UCHAR minor, DEVICE_POWER_STATE state, PowerRequestCallback callback);
  void cancelWaitWake();
  NTSTATUS queryCapabilities();
  void setDevicePowerState(DEVICE_POWER_STATE state);

  // Cancels the held IRPs of a file object (NULL: those without one).
  void cancelHeldIrps(PFILE_OBJECT fileObject);
  ULONG HeldCount() { return m_holdQueue.spinListCount(); }

protected:
  // The major function's handler, as KDevice dispatches it.
  NTSTATUS callHandler(PIRP irp);
  void countRequest(PIRP irp);
  void dropRequestCount();

private:
  NTSTATUS dispatchCreate(PIRP irp);
  NTSTATUS dispatchClose(PIRP irp);
  NTSTATUS dispatchIo(PIRP irp);
  bool mustHold() const;
  // A CLOSE completed: when it had been left pending by its handler, the handle counts as closed only now. True
  // when the device should go.
  bool closeCompleted(PIRP irp);
  // True for the one caller that finds the device removed, its removal over and no file open: it deletes it.
  bool claimDeletion();
  void deleteRemoved();
  // The removed device's last CLOSE completed: deleted from a system worker, which then completes the CLOSE. False
  // when no work item can be had (the device is kept; the caller completes the CLOSE).
  bool deleteThenComplete(PIRP lastClose, CCHAR boost);
  static VOID NTAPI deleteThenCompleteWork(PDEVICE_OBJECT deviceObject, PVOID context);

  NTSTATUS pnpStart(PIRP irp);
  NTSTATUS pnpQueryRemove(PIRP irp);
  NTSTATUS pnpRemove(PIRP irp);
  // One of the waits for the request count, with the mutex released for it (pnpRemove holds it around).
  void waitUnlocked(NTSTATUS (KPnpDevice::*wait)(LONGLONG timeout));
  NTSTATUS pnpCancelRemove(PIRP irp);
  NTSTATUS pnpStop(PIRP irp);
  NTSTATUS pnpQueryStop(PIRP irp);
  NTSTATUS pnpCancelStop(PIRP irp);
  NTSTATUS pnpQueryDeviceState(PIRP irp);
  NTSTATUS pnpSurpriseRemoval(PIRP irp);
  NTSTATUS passDownOrComplete(PIRP irp, bool passDown, NTSTATUS status);
  // Passes the IRP down and waits; false when the lower stack failed it (the IRP is then completed).
  bool forwardAndWait(PIRP irp, NTSTATUS* status);
  void cancelCurrentIrp();
  void deleteLink();

  bool frameworkHandlesPower(ULONG minorBit) const;
  NTSTATUS powerWaitWake(PIRP irp);
  NTSTATUS powerSet(PIRP irp);
  NTSTATUS powerQuery(PIRP irp);
  NTSTATUS setSystemPower(PIRP irp);
  NTSTATUS setDevicePower(PIRP irp);
  NTSTATUS powerPassDown(PIRP irp);
  NTSTATUS powerUpWithoutLower(PIRP irp, PIO_COMPLETION_ROUTINE completion);
  NTSTATUS powerComplete(PIRP irp, NTSTATUS status);
  void setSystemPowerState(SYSTEM_POWER_STATE state) { __atomic_store_n(&m_systemPowerState, state, __ATOMIC_SEQ_CST); }
  void replayOrFailHeld(NTSTATUS status);

  static VOID NTAPI heldIrpCancel(PDEVICE_OBJECT deviceObject, PIRP irp);
  static NTSTATUS NTAPI SystemPowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static NTSTATUS NTAPI DevicePowerUpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static NTSTATUS NTAPI WaitWakeComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static VOID NTAPI SysDevPowerDownCallback(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                            PIO_STATUS_BLOCK ioStatus);
  static VOID NTAPI SysDevPowerUpCallback(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                          PIO_STATUS_BLOCK ioStatus);
  static VOID NTAPI powerRequestComplete(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                         PIO_STATUS_BLOCK ioStatus);
  static VOID NTAPI waitWakeRequestComplete(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                            PIO_STATUS_BLOCK ioStatus);

  KLowerDeviceBase* m_lowerDevice;
  PDEVICE_OBJECT m_physicalDeviceObject;
  KAtomicCounter m_requestCount;
  KAtomicCounter m_openCount;
  // The CLOSE whose handler runs; whoever of the handler's return and the IRP's completion takes it out first
  // leaves the counting of the handle to the other.
  PIRP volatile m_closeInHandler;
  volatile LONG m_deletionClaimed;
  PIO_WORKITEM m_deleteItem;
  PIRP m_lastClose;
  CCHAR m_lastCloseBoost;
  KMutexObject m_mutex;
  KEventObject m_stopEvent;
  KEventObject m_removeEvent;
  KSpinLockedList m_holdQueue;
  KAtomicFlags m_pnpState;
  KPnpPolicies m_pnpPolicy;

  KAtomicFlags m_powerFlags;
  KPowerPolicies m_powerPolicy;
  DEVICE_CAPABILITIES m_capabilities;
  DEVICE_POWER_STATE m_devicePowerState;
  SYSTEM_POWER_STATE m_systemPowerState;
  PIRP volatile m_waitWakeIrp;

  KSpinLockedList m_interfaces;
};
