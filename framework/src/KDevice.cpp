/*
 * Ties a C++ device to a kernel DEVICE_OBJECT and routes each IRP to the handler for its major
 * function. Construction creates the kernel device and, if asked, a symbolic link, and leaves the
 * outcome in m_constructorStatus. A dispatch runs between enterDispatch() and leaveDispatch().
 * deleteAfterDispatches() turns new dispatches away, waits for those of other threads up to a
 * bound, and then deletes the object.
 */
#include "KDevice.h"

#include "KDebugTrace.h"
#include "KDriverBase.h"
#include "KMemory.h"
#include "KTraceKernel.h"

namespace {

// Guards every device's dispatch entries together with its DEVICE_OBJECT's extension pointer: a dispatch that
// found the device there is entered before a deletion can look for dispatches still in it.
KSpinLockObject g_dispatchLock;

// How long a deletion waits for one more of the dispatches other threads have in the device, 100 ns units.
constexpr LONGLONG DispatchesBound = 30LL * 10 * 1000 * 1000;

} // namespace

// Indexed by major function code, so the order must follow the IRP_MJ_ values without a gap:
// IRP_MJ_READ is 3 and picks the fourth entry, Read; IRP_MJ_PNP is 27 and picks the last. Where a
// handler is virtual, the call through its pointer still reaches the override.
const KDevice::MajorFunctionHandler KDevice::majorFunctionTable[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
    &KDevice::Create,
    &KDevice::CreateNamedPipe,
    &KDevice::Close,
    &KDevice::Read,
    &KDevice::Write,
    &KDevice::QueryInformation,
    &KDevice::SetInformation,
    &KDevice::QueryEa,
    &KDevice::SetEa,
    &KDevice::FlushBuffers,
    &KDevice::QueryVolumeInformation,
    &KDevice::SetVolumeInformation,
    &KDevice::DirectoryControl,
    &KDevice::FileSystemControl,
    &KDevice::DeviceControl,
    &KDevice::InternalDeviceControl,
    &KDevice::Shutdown,
    &KDevice::LockControl,
    &KDevice::Cleanup,
    &KDevice::CreateMailslot,
    &KDevice::QuerySecurity,
    &KDevice::SetSecurity,
    &KDevice::Power,
    &KDevice::SystemControl,
    &KDevice::DeviceChange,
    &KDevice::QueryQuota,
    &KDevice::SetQuota,
    &KDevice::Pnp,
};

KDevice::KDevice(PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link, ULONG characteristics, ULONG flags)
    : m_deviceObject(nullptr), m_dispatches(g_dispatchLock), m_closedToDispatches(false),
      m_constructorStatus(STATUS_SUCCESS)
{
  __construct(name, deviceType, link, characteristics, flags);
}

// A constructor cannot return a status, so whoever creates the device has to check
// m_constructorStatus. Each failure path leaves m_deviceObject null, which makes the destructor
// skip its cleanup. A link given without a name is ignored, as there is no device name for it to
// point to.
void KDevice::__construct(PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link, ULONG characteristics, ULONG flags)
{
  if (name != nullptr) {
    NTSTATUS status = m_deviceName.AssignConcat(u"\\Device\\", name, PagedPool);
    if (!NT_SUCCESS(status)) {
      m_constructorStatus = status;
      return;
    }
  }

  PDEVICE_OBJECT deviceObject = nullptr;
  NTSTATUS status = IoCreateDevice(KDriverBase::driverObject(), 0, name != nullptr ? &*m_deviceName : nullptr,
                                   deviceType, characteristics, (flags & DO_EXCLUSIVE) ? TRUE : FALSE, &deviceObject);
  if (!NT_SUCCESS(status)) {
    m_constructorStatus = status;
    return;
  }
  if (*pCommonMask & DBG_INIT) {
    dbPrint(DBG_INIT, "IoCreateDevice PDO %p", deviceObject);
  }
  // No extension memory was requested (size 0); the pointer itself carries this object, and
  // enterDispatch() reads it back from there.
  deviceObject->DeviceExtension = this;
  m_deviceObject = deviceObject;

  if (link != nullptr && name != nullptr) {
    status = m_linkName.AssignConcat(u"\\??\\", link, PagedPool);
    if (NT_SUCCESS(status)) {
      status = IoCreateSymbolicLink(m_linkName, m_deviceName);
      if (!NT_SUCCESS(status)) {
        if (*pCommonMask & DBG_ERROR) {
          dbPrint(dbError, "! IoCreateSymbolicLink failed %X", status);
        }
      }
    }
    if (!NT_SUCCESS(status)) {
      // No link was made: the destructor must not delete one.
      m_linkName.Free();
      m_deviceObject->DeviceExtension = nullptr;
      IoDeleteDevice(m_deviceObject);
      m_deviceObject = nullptr;
      m_constructorStatus = status;
      return;
    }
  }
  m_deviceObject->Flags |= flags;
  m_constructorStatus = STATUS_SUCCESS;
}

KDevice::~KDevice()
{
  if (*pCommonMask & DBG_LIFETIME) {
    dbPrint(DBG_LIFETIME, "KDevice::~KDevice() PDO %p", m_deviceObject);
  }
  if (m_deviceObject != nullptr) {
    // The link name is empty when no link was asked for. The link goes before the device, so that
    // it never names a device already deleted.
    if (m_linkName.Length() != 0) {
      IoDeleteSymbolicLink(m_linkName);
      m_linkName.Free();
    }
    g_dispatchLock.Lock();
    // The DEVICE_OBJECT can outlive this object while handles on it are open. With the pointer
    // cleared under the lock, a later enterDispatch() finds null and refuses instead of using
    // freed memory.
    m_deviceObject->DeviceExtension = nullptr;
    g_dispatchLock.Unlock();
    IoDeleteDevice(m_deviceObject);
    m_deviceObject = nullptr;
  }
}

// Returns the device with the entry linked into its list, or null with the reason in *refusal,
// which is left alone on success. The list keeps a pointer to the entry, so the entry must stay in
// place until leaveDispatch().
KDevice* KDevice::enterDispatch(PDEVICE_OBJECT deviceObject, DispatchEntry* entry, NTSTATUS* refusal)
{
  g_dispatchLock.Lock();
  auto* device = static_cast<KDevice*>(deviceObject->DeviceExtension);
  if (device == nullptr) {
    // The device is gone while handles on it are still open.
    *refusal = STATUS_ACCESS_DENIED;
  } else if (device->m_closedToDispatches) {
    *refusal = STATUS_DELETE_PENDING;
    device = nullptr;
  } else {
    device->m_dispatches.enter(entry);
  }
  g_dispatchLock.Unlock();
  return device;
}

// Works from the entry alone, because the device may have been deleted during the dispatch. The
// lock is a global one and so outlives the device too.
void KDevice::leaveDispatch(DispatchEntry* entry)
{
  g_dispatchLock.Lock();
  KCallsUnderWay::leave(entry);
  g_dispatchLock.Unlock();
}

// The calling thread's own dispatches are not counted, so a handler can delete its own device
// without waiting for itself. The object must have come from new, and the caller must not touch it
// afterwards.
void KDevice::deleteAfterDispatches()
{
  g_dispatchLock.Lock();
  // Set before the wait, which drops the lock while it sleeps: without it new dispatches could
  // keep entering and the count might never reach 0.
  m_closedToDispatches = true;
  ULONG others = m_dispatches.waitForOthers(DispatchesBound, DBG_LIFETIME,
                                            "device %p waits until %d dispatches have returned", this);
  g_dispatchLock.Unlock();
  if (others != 0 && (*pCommonMask & DBG_ERROR)) {
    dbPrint(dbError, "! device %p deleted with %d dispatches still in it", this, others);
  }
  delete this;
}

NTSTATUS KDevice::init(PUNICODE_STRING, CKPnpDriver*)
{
  return STATUS_SUCCESS;
}

NTSTATUS KDevice::dispatch(PIRP irp)
{
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  // The table ends at index 27, so a code of 28 or more would read past it.
  if (major > IRP_MJ_MAXIMUM_FUNCTION) {
    return notImplemented(irp);
  }
  return (this->*majorFunctionTable[major])(irp);
}

NTSTATUS KDevice::notImplemented(PIRP irp)
{
  irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The constant is returned, not irp->IoStatus.Status, because the IRP may be freed as soon as it
  // is completed.
  return STATUS_NOT_IMPLEMENTED;
}

// This handler and those that follow are the defaults behind the table: a request that a device
// class does not take over is completed at once as not implemented.
NTSTATUS KDevice::Create(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::CreateNamedPipe(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Close(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Read(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Write(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::QueryInformation(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SetInformation(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::QueryEa(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SetEa(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::FlushBuffers(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::QueryVolumeInformation(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SetVolumeInformation(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::DirectoryControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::FileSystemControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::DeviceControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::InternalDeviceControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Shutdown(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::LockControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Cleanup(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::CreateMailslot(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::QuerySecurity(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SetSecurity(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Power(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SystemControl(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::DeviceChange(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::QueryQuota(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::SetQuota(PIRP irp)
{
  return notImplemented(irp);
}
NTSTATUS KDevice::Pnp(PIRP irp)
{
  return notImplemented(irp);
}
