/*
 * Watches for PnP changes, either of a device interface class or of one opened target device, and
 * reports them to a CPnpWatchClient. Arrivals are copied and handed to a work item, while removals
 * are reported directly from the notification callback. m_arrivalLock guards the owner, the stored
 * name and the record of queued and running arrivals. A watcher holds one registration at a time,
 * and stop ends it before a new watch can begin.
 */
#include "CKernelPnpWatch.h"

#include <string.h>

#include "KDebugTrace.h"

namespace {

bool traceOn(ULONG bit)
{
  return (*pCommonMask & bit) != 0;
}

// Compared as four 32-bit words.
bool sameGuid(const GUID& a, const GUID& b)
{
  return memcmp(&a, &b, sizeof(GUID)) == 0;
}

} // namespace

CKernelPnpWatch::CKernelPnpWatch()
    : m_notificationHandle(nullptr), m_devicePresent(0), m_owner(nullptr), m_name{}, m_arrivals(m_arrivalLock),
      m_mutex(1)
{
}

CKernelPnpWatch::~CKernelPnpWatch()
{
  // The registration carries this object as its context, so it has to end before the memory goes.
  stop();
}

NTSTATUS CKernelPnpWatch::watchInterface(PDRIVER_OBJECT driverObject, const GUID* interfaceClass,
                                         CPnpWatchClient* owner)
{
  // The stored handle is the sign of an active registration. A second one would overwrite it, and
  // the first could then no longer be unregistered.
  if (m_notificationHandle != nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! IoRegisterPlugPlayNotification already pending for handle %p", m_notificationHandle);
    }
    return STATUS_ACCESS_DENIED;
  }
  // Owner, presence flag and work item are prepared before the registration, because interfaces
  // that already exist can be reported while the register call is still running.
  setOwner(owner);
  m_devicePresent = 0;
  // Allocated once for the watcher's life: a re-watch after every removal must not leak one.
  if (!m_workItem.Allocate(driverObject->DeviceObject)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "IoRegisterPlugPlayNotification {%s}", guidToText(*interfaceClass));
  }
  // Kept in a local until the call succeeds. After a failure m_notificationHandle is still null,
  // so a later attempt is not refused.
  PVOID handle = nullptr;
  NTSTATUS status = IoRegisterPlugPlayNotification(
      EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
      const_cast<GUID*>(interfaceClass), driverObject, DevInterfaceChangeCallBack, this, &handle);
  if (!NT_SUCCESS(status)) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "!IoRegisterPlugPlayNotification failed %X", status);
    }
    return status;
  }
  m_notificationHandle = handle;
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "Register pnp event notification successfully");
  }
  // An arrival reported during the registration has set the flag by now. This is a trace only; the
  // owner gets no call when no device is found.
  if (!m_devicePresent && traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "No hardware present, signal deactivation");
  }
  return STATUS_SUCCESS;
}

// Needs no work item, since the events of a target device are reported straight from
// DeviceRemoveNotification.
NTSTATUS CKernelPnpWatch::watchTargetDevice(PDRIVER_OBJECT driverObject, PFILE_OBJECT fileObject,
                                            CPnpWatchClient* owner)
{
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "Call IoRegisterPlugPlayNotification for EventCategoryTargetDeviceChange");
  }
  if (m_notificationHandle != nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! IoRegisterPlugPlayNotification already pending for handle %p", m_notificationHandle);
    }
    return STATUS_ACCESS_DENIED;
  }
  setOwner(owner);
  PVOID handle = nullptr;
  NTSTATUS status = IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, fileObject, driverObject,
                                                   DeviceRemoveNotification, this, &handle);
  if (!NT_SUCCESS(status)) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "!IoRegisterPlugPlayNotification failed %X", status);
    }
    return status;
  }
  m_notificationHandle = handle;
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "Register TargetDeviceChange event notification successfully");
  }
  return STATUS_SUCCESS;
}

// Ends the source of new arrivals first and then waits for those still queued or running. In the
// reverse order, another arrival could be queued after the wait had finished.
void CKernelPnpWatch::stop()
{
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "%p CKernelPnpWatch::stop()", this);
  }
  // The swap gives the handle to one caller only, so repeated or simultaneous stops, such as the
  // one from the destructor, do not unregister it twice.
  PVOID handle = __sync_lock_test_and_set(&m_notificationHandle, nullptr);
  if (handle != nullptr) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, "%p Unregister Pnp notification for handle %p", this, handle);
    }
    // The Ex form: a delivery that already took the registration must not call a watcher that is about to go.
    IoUnregisterPlugPlayNotificationEx(handle);
  }
  // An arrival that stops its own watch goes on with its owner; waiting there would wait for itself, or for a
  // next arrival that waits for the owner's lock the running one holds.
  m_arrivalLock.Lock();
  if (!m_arrivals.currentThreadInside()) {
    m_arrivals.waitForOthers(0, DBG_PNPWATCH, "%p stop waits for its arrival", this);
  }
  m_arrivalLock.Unlock();
}

NTSTATUS NTAPI CKernelPnpWatch::DevInterfaceChangeCallBack(PVOID notification, PVOID context)
{
  auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "pnpEventNotification %s", guidToText(change->Event));
  }
  if (context == nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! DevInterfaceChangeCallBack without Context");
    }
    return STATUS_SUCCESS;
  }
  static_cast<CKernelPnpWatch*>(context)->pnpEventNotification(change);
  return STATUS_SUCCESS;
}

// Sorts the event by its GUID; one that is neither an arrival nor a removal is only traced.
void CKernelPnpWatch::pnpEventNotification(PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification)
{
  if (sameGuid(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, "%p pnpEventNotification Device <%wZ> installed", this, notification->SymbolicLinkName);
    }
    onDeviceInstalled(notification->SymbolicLinkName);
  } else if (sameGuid(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, "%p pnpEventNotification Device <%wZ> removed", this, notification->SymbolicLinkName);
    }
    onDeviceRemoved(notification->SymbolicLinkName);
  } else if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "%p pnpEventNotification unknown guid", this);
  }
}

void CKernelPnpWatch::onDeviceInstalled(PCUNICODE_STRING symbolicLinkName)
{
  if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr || symbolicLinkName->Length == 0) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "%p ! pnpEventNotification no name given", this);
    }
    return;
  }
  if (m_workItem.Item() == nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "%p ! Cannot queue work item, is Zero", this);
    }
    return;
  }
  // Names longer than the buffer are cut at its last character.
  ULONG characters = symbolicLinkName->Length / sizeof(WCHAR);
  // Length counts bytes, not characters: a Length of 20 gives 10 characters, copied to positions 0
  // to 9 with the closing zero at 10. One place is kept for that zero, so at most NameLength - 1
  // characters are copied.
  if (characters > NameLength - 1) {
    characters = NameLength - 1;
  }
  m_arrivalLock.Lock();
  // A work item must not be queued twice: a further arrival while one is queued is left out (the owner serves
  // one device).
  bool queued = KCallsUnderWay::isInside(&m_queuedArrival);
  if (!queued) {
    m_devicePresent = 1;
    // The name is written only while no arrival is queued, so one that waits to run keeps its own
    // name. An arrival already running works on a private copy and is not disturbed.
    memcpy(m_name, symbolicLinkName->Buffer, characters * sizeof(WCHAR));
    m_name[characters] = 0;
    // Entered before the work item is queued, so a stop that comes in between already finds this
    // arrival and waits for it.
    m_arrivals.enterQueued(&m_queuedArrival);
  }
  m_arrivalLock.Unlock();
  if (queued) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, "%p arrival <%wZ> ignored, one is queued", this, symbolicLinkName);
    }
    return;
  }
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "onDeviceInstalled queue work item");
  }
  IoQueueWorkItem(m_workItem.Item(), arrivalWork, DelayedWorkQueue, this);
}

// Runs on a system worker thread. It moves the arrival from queued to running and takes the name
// and owner under the lock, then calls the owner without it, so the owner may call stop, which
// takes the same lock.
VOID NTAPI CKernelPnpWatch::arrivalWork(PDEVICE_OBJECT, PVOID context)
{
  auto* watch = static_cast<CKernelPnpWatch*>(context);
  // This entry lives on the stack, so arrivalDone has to remove it before the function returns.
  KCallsUnderWay::Entry run;
  watch->m_arrivalLock.Lock();
  // In one step, so that a stop never finds the arrival neither queued nor running.
  watch->m_arrivals.enter(&run);
  KCallsUnderWay::leave(&watch->m_queuedArrival);
  WCHAR name[NameLength];
  memcpy(name, watch->m_name, sizeof(name));
  CPnpWatchClient* owner = watch->m_owner;
  watch->m_arrivalLock.Unlock();
  if (owner != nullptr) {
    owner->onDeviceArrived(name);
  }
  watch->arrivalDone(&run);
}

// A stop that waits looks again only under the lock, once this has let it go: the arrival has let go of the
// watcher before its owner may destroy it.
void CKernelPnpWatch::arrivalDone(KCallsUnderWay::Entry* run)
{
  m_arrivalLock.Lock();
  KCallsUnderWay::leave(run);
  m_arrivalLock.Unlock();
}

void CKernelPnpWatch::setOwner(CPnpWatchClient* owner)
{
  m_arrivalLock.Lock();
  m_owner = owner;
  m_arrivalLock.Unlock();
}

// The pointer is read under the lock but used after it is released, so client callbacks do not run
// with m_arrivalLock held.
CPnpWatchClient* CKernelPnpWatch::owner()
{
  m_arrivalLock.Lock();
  CPnpWatchClient* owner = m_owner;
  m_arrivalLock.Unlock();
  return owner;
}

// Runs in the thread of the notification. The client gets null when there is no link name, as for
// target device events, and has to accept that.
void CKernelPnpWatch::onDeviceRemoved(PCUNICODE_STRING symbolicLinkName)
{
  CPnpWatchClient* owner = this->owner();
  if (owner == nullptr) {
    return;
  }
  if (symbolicLinkName == nullptr || symbolicLinkName->Buffer == nullptr) {
    owner->onDeviceRemoved(nullptr);
    return;
  }
  // The buffer ends with this call, so a client that wants to keep the name has to copy it. Long
  // names are cut at the same length as on arrival, which keeps the two texts comparable.
  WCHAR name[NameLength];
  ULONG characters = symbolicLinkName->Length / sizeof(WCHAR);
  if (characters > NameLength - 1) {
    characters = NameLength - 1;
  }
  memcpy(name, symbolicLinkName->Buffer, characters * sizeof(WCHAR));
  name[characters] = 0;
  owner->onDeviceRemoved(name);
}

NTSTATUS NTAPI CKernelPnpWatch::DeviceRemoveNotification(PVOID notification, PVOID context)
{
  if (context == nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! DeviceRemoveNotification without context");
    }
    return STATUS_SUCCESS;
  }
  auto* watch = static_cast<CKernelPnpWatch*>(context);
  auto* header = static_cast<PPLUGPLAY_NOTIFICATION_HEADER>(notification);
  if (traceOn(DBG_PNPWATCH)) {
    dbPrint(dbInfo, "%p DeviceRemoveNotification %s", watch, guidToText(header->Event));
  }
  // The wait is alertable and can end without the mutex being acquired. Then the event is dropped,
  // and Release must not be reached.
  if (watch->m_mutex.Wait(KernelMode, TRUE) != STATUS_SUCCESS) {
    return STATUS_SUCCESS;
  }
  if (sameGuid(header->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, " GUID_TARGET_DEVICE_QUERY_REMOVE");
    }
    // A query counts as a removal already, because the client has to close its file object for the
    // removal to go ahead. If the removal then completes, onDeviceRemoved can come a second time,
    // so the client has to cope with a repeat.
    watch->onDeviceRemoved(nullptr);
  } else if (sameGuid(header->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, " GUID_TARGET_DEVICE_REMOVE_CANCELLED");
    }
    if (CPnpWatchClient* owner = watch->owner()) {
      owner->onRemoveCancelled();
    }
  } else if (sameGuid(header->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
    if (traceOn(DBG_PNPWATCH)) {
      dbPrint(dbInfo, " GUID_TARGET_DEVICE_REMOVE_COMPLETE");
    }
    watch->stop();
    watch->onDeviceRemoved(nullptr);
  }
  watch->m_mutex.Release();
  return STATUS_SUCCESS;
}
