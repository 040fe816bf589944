/*
 * Connects the PnP and power handling of KPnpDevice with a CDeviceInterface, which does the
 * device-specific work. init creates the lower device, attaches it to the physical device, then
 * creates and initialises the interface; the destructor deletes both. After that, file and I/O
 * requests go to the interface, while system control and default PnP and power requests go down
 * the stack. The stop and removal handlers tell the interface why it has to stop, and removal also
 * gives the unit number back to the driver.
 */
#include "CKernelPnpDevice.h"

#include "CKPnpDriver.h"
#include "KDebugTrace.h"
#include "KMemory.h"
#include "KRegKey.h"
#include "KTraceKernel.h"
#include "KUstring.h"

namespace {

bool traceOn(ULONG bit)
{
  return (*pCommonMask & bit) != 0;
}

// The file name of a request, bounded: the opener chooses it and its buffer need not end in a zero.
PCUNICODE_STRING fileNameOf(PIRP irp)
{
  // Static, because its address is returned and has to outlive the call.
  static const UNICODE_STRING empty = {0, 0, nullptr};
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return file != nullptr ? &file->FileName : &empty;
}

} // namespace

// The KUnitName temporaries live until the base constructor returns, so the text they supply is
// valid for that long and no longer.
CKernelPnpDevice::CKernelPnpDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unit, PCWSTR baseName,
                                   const GUID* interfaceClass, DEVICE_TYPE deviceType, ULONG characteristics)
    : KPnpDevice(physicalDeviceObject, KUnitName(baseName, unit).Text(), deviceType, KUnitName(baseName, unit).Text(),
                 characteristics, DO_DIRECT_IO | DO_POWER_PAGABLE),
      m_ownedLowerDevice(nullptr), m_driver(nullptr), m_unit(unit), m_deviceInterface(nullptr),
      m_registrationFailed(false)
{
  setDevicePowerState(PowerDeviceD0);
  // If the base constructor failed there is no usable device object to register an interface for.
  if (interfaceClass != nullptr && NT_SUCCESS(ConstructorStatus())) {
    if (traceOn(DBG_INIT)) {
      dbPrint(DBG_INIT, "Register interface <%s>", guidToText(*interfaceClass));
    }
    if (registerDeviceInterface(interfaceClass, nullptr) == nullptr) {
      // A constructor cannot return a status, so the failure is kept here and init reports it.
      m_registrationFailed = true;
    }
  }
}

CKernelPnpDevice::~CKernelPnpDevice()
{
  if (traceOn(DBG_LIFETIME)) {
    dbPrint(DBG_LIFETIME, "~CKernelPnpDevice() %p unit %d, pLowerDevice %p", this, m_unit, m_ownedLowerDevice);
  }
  // The interface was given this pointer in init, so its destructor, which runs afterwards, must
  // not use the lower device. Either pointer is null when init stopped early, and delete accepts
  // that.
  delete m_ownedLowerDevice;
  if (traceOn(DBG_LIFETIME)) {
    dbPrint(DBG_LIFETIME, "delete device interface %p", m_deviceInterface);
  }
  delete m_deviceInterface;
}

// Returns at the first failure and leaves what was already created in the members, where the
// destructor finds it. AddDevice deletes the object when this fails.
NTSTATUS CKernelPnpDevice::init(PUNICODE_STRING, CKPnpDriver* driver)
{
  if (traceOn(DBG_INIT)) {
    dbPrint(DBG_INIT, "CKernelPnpDevice::init(),instance %X unit %X", this, m_unit);
  }
  if (m_registrationFailed) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_driver = driver;
  m_ownedLowerDevice = createLowerDevice();
  if (m_ownedLowerDevice == nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! create lower device failed");
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  setLowerDevice(m_ownedLowerDevice);
  // The cast is unchecked, so an override of createLowerDevice has to return a
  // KAttachedLowerDevice or a class derived from it.
  NTSTATUS status = static_cast<KAttachedLowerDevice*>(m_ownedLowerDevice)->Attach(this, PhysicalDeviceObject());
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = STATUS_SUCCESS;
  m_deviceInterface = createDeviceInterface(&status);
  if (m_deviceInterface == nullptr) {
    // createDeviceInterface may return null without setting a status, as the default does; that
    // must not pass for success.
    if (NT_SUCCESS(status)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! create device interface failed, %X", status);
    }
    // Leaves the device stack before the caller deletes this object; otherwise the stack would
    // still lead to freed memory.
    m_ownedLowerDevice->Detach();
    return status;
  }
  // The policies and the power state are in place before the interface's init runs, so that code
  // can already rely on them.
  setDefaultPnpPolicies();
  setPowerPolicies();
  setDevicePowerState(PowerDeviceD0);
  KRegKey key(PhysicalDeviceObject(), u"", false, 0, KEY_READ, OBJ_CASE_INSENSITIVE);
  status = m_deviceInterface->init(driver, this, m_ownedLowerDevice, &key);
  if (!NT_SUCCESS(status)) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! device interface initializing failed");
    }
    // Only the attachment is undone here. The interface object stays in m_deviceInterface for the
    // destructor to delete.
    m_ownedLowerDevice->Detach();
  }
  key.Close();
  return status;
}

// The base defaults have to be set first, since the lines below only clear single bits and keep
// the rest as the base class left them.
void CKernelPnpDevice::setDefaultPnpPolicies()
{
  KPnpDevice::setDefaultPnpPolicies();
  PnpPolicy().queryRemove &= ~QUERY_REFUSE_WHILE_OPEN;
  PnpPolicy().forward &= ~(FORWARD_CANCEL_REMOVE | FORWARD_QUERY_REMOVE | FORWARD_QUERY_PNP_DEVICE_STATE);
  PnpPolicy().complete &= ~COMPLETE_QUERY_PNP_DEVICE_STATE;
  PnpPolicy().hold &= ~HOLD_CANCEL_AT_CLEANUP;
}

// Starts from the defaults and changes named bits only. In general, three bits are cleared and two
// others set; the two groups do not overlap, so their order does not matter.
void CKernelPnpDevice::setPowerPolicies()
{
  setDefaultPowerPolicies(false);
  PowerPolicy().queryPower &= ~(QUERY_REFUSE_WHILE_OPEN | QUERY_REFUSE_WHILE_BUSY | QUERY_POWER_NO_EFFECT_10);
  PowerPolicy().general &= ~(POWER_UP_FOR_IO | POWER_UP_AT_CREATE | POWER_DOWN_AT_LAST_CLOSE);
  PowerPolicy().powerDown &= ~POWER_DOWN_NO_EFFECT_10;
  PowerPolicy().general |= POWER_QUERY_CAPABILITIES | POWER_UP_AT_SYSTEM_WAKE;
}

// The caller owns the result: init keeps it in m_ownedLowerDevice and the destructor deletes it.
KLowerDeviceBase* CKernelPnpDevice::createLowerDevice()
{
  return new (NonPagedPool) KAttachedLowerDevice;
}

CDeviceInterface* CKernelPnpDevice::createDeviceInterface(NTSTATUS*)
{
  return nullptr;
}

// True for a pending stop, a pending or finished removal, a surprise removal, or when the
// interface itself reports that it is going away. The interface is asked only if none of the PnP
// bits is set.
bool CKernelPnpDevice::isStoppedOrRemovePending()
{
  return (PnpState() & (PNP_STOP_PENDING | PNP_REMOVE_PENDING | PNP_REMOVED | PNP_SURPRISE_REMOVED)) != 0 ||
         (m_deviceInterface != nullptr && m_deviceInterface->isGoingAway());
}

NTSTATUS CKernelPnpDevice::Create(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "CKernelPnpDevice::Create() irql %d, FileObject %p %wZ", getCurrentIrql(),
            IoGetCurrentIrpStackLocation(irp)->FileObject, fileNameOf(irp));
  }
  NTSTATUS status;
  if (isStoppedOrRemovePending()) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "can't open, device is stopped or in remove pending");
    }
    // The IRP is completed here and the interface never learns of the open. Afterwards only the
    // status may be used, not the IRP.
    status = complete(irp, STATUS_DELETE_PENDING);
  } else {
    status = m_deviceInterface->Create(irp);
  }
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "CKernelPnpDevice::Create() exit %X", status);
  }
  return status;
}

NTSTATUS CKernelPnpDevice::Close(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "CKernelPnpDevice::Close() %wZ, %d instances open (irql %d)", fileNameOf(irp), OpenCount() - 1,
            getCurrentIrql());
  }
  NTSTATUS status = m_deviceInterface->Close(irp);
  // The handle being closed is still counted, which is why the trace above subtracts one. With two
  // handles open, the first close sees 2 and the second sees 1, so only the second calls
  // onLastClose.
  if (OpenCount() == 1) {
    m_deviceInterface->onLastClose();
  }
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "CKernelPnpDevice::Close(), exit %X (%d requests pending)", status, RequestCount());
  }
  return status;
}

NTSTATUS CKernelPnpDevice::Cleanup(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbInfo, "CKernelPnpDevice::Cleanup() %wZ, %d instances open (irql %d)", fileNameOf(irp), OpenCount() - 1,
            getCurrentIrql());
  }
  return m_deviceInterface->CleanUp(irp);
}

NTSTATUS CKernelPnpDevice::Read(PIRP irp)
{
  return m_deviceInterface->onRead(irp);
}

NTSTATUS CKernelPnpDevice::Write(PIRP irp)
{
  return m_deviceInterface->onWrite(irp);
}

NTSTATUS CKernelPnpDevice::DeviceControl(PIRP irp)
{
  return m_deviceInterface->onDeviceControl(irp);
}

NTSTATUS CKernelPnpDevice::InternalDeviceControl(PIRP irp)
{
  return m_deviceInterface->onInternalDeviceControl(irp);
}

NTSTATUS CKernelPnpDevice::SystemControl(PIRP irp)
{
  // The lower driver gets this same stack location with its parameters unchanged. That works
  // because no completion routine is set here.
  IoSkipCurrentIrpStackLocation(irp);
  return callLower(irp);
}

NTSTATUS CKernelPnpDevice::OnStartDevice(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "CKernelPnpDevice::OnStartDevice(), enter");
  }
  // A start without an interface fails rather than reporting a device that nothing serves.
  NTSTATUS status =
      m_deviceInterface != nullptr ? m_deviceInterface->OnStartDevice(irp) : STATUS_INSUFFICIENT_RESOURCES;
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "CKernelPnpDevice::OnStartDevice(), exit %X", status);
  }
  return status;
}

NTSTATUS CKernelPnpDevice::OnStopDevice(PIRP)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "CKernelPnpDevice::OnStopDevice(), enter");
  }
  // A stop can arrive for a device that was never started; then the interface has nothing to stop
  // and the request still succeeds.
  if (isStarted()) {
    m_deviceInterface->OnStopDevice(PNP_CODE_STOP);
  }
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "CKernelPnpDevice::OnStopDevice(), exit ");
  }
  return STATUS_SUCCESS;
}

NTSTATUS CKernelPnpDevice::OnQueryRemoveDevice(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "OnQueryRemoveDevice(), enter %d request's pending", RequestCount());
  }
  // A device that is not started agrees to its removal without asking the interface. Otherwise the
  // interface decides, and its status is the answer.
  NTSTATUS status = isStarted() ? m_deviceInterface->OnQueryRemoveDevice(irp) : STATUS_SUCCESS;
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "OnQueryRemoveDevice() exit %X", status);
  }
  return status;
}

void CKernelPnpDevice::flushInterfaceQueues()
{
  if (m_deviceInterface != nullptr) {
    m_deviceInterface->flushQueues(STATUS_DELETE_PENDING);
  }
}

// Stops the interface first and flushes its queues after that, even if the device was not started.
// The unit number stays taken until OnRemoveDevice, which follows once the open handles are gone.
NTSTATUS CKernelPnpDevice::OnSurpriseRemoval(PIRP)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "OnSurpriseRemoval() enter");
  }
  if (isStarted()) {
    m_deviceInterface->OnStopDevice(PNP_CODE_SURPRISE_REMOVAL);
  }
  flushInterfaceQueues();
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "OnSurpriseRemoval() exit");
  }
  return STATUS_SUCCESS;
}

NTSTATUS CKernelPnpDevice::OnRemoveDevice(PIRP)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbEnter, "CKernelPnpDevice::OnRemoveDevice() enter (%d request's pending", RequestCount());
  }
  if (isStarted()) {
    m_deviceInterface->OnStopDevice(PNP_CODE_REMOVE);
  }
  // What is still queued ends now: REMOVE waits for the real request count, which these IRPs hold.
  flushInterfaceQueues();
  // m_driver is null if init returned before setting it. Once the unit is freed, allocateUnit can
  // hand the number out again and unitDevice returns null for it, although this object still
  // exists.
  if (m_driver != nullptr) {
    m_driver->freeUnit(m_unit);
  }
  if (traceOn(DBG_PNP)) {
    dbPrint(dbExit, "CKernelPnpDevice::OnRemoveDevice() exit (%d request's pending)", RequestCount());
  }
  return STATUS_SUCCESS;
}

NTSTATUS CKernelPnpDevice::OnQueryCapabilities(PIRP irp)
{
  return m_deviceInterface->OnQueryCapabilities(irp);
}

NTSTATUS CKernelPnpDevice::OnQueryPower(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (traceOn(DBG_POWER)) {
    dbPrint(dbEnter, "OnQueryPower() enter");
    // Type tells which member of the State union is valid, so it has to be tested before either
    // one is read.
    if (stack->Parameters.Power.Type == SystemPowerState) {
      dbPrint(dbInfo, "OnQueryPower for SystemPowerState <%s>",
              systemPowerStateName(g_pDebugTrace, stack->Parameters.Power.State.SystemState));
    } else {
      dbPrint(dbInfo, "OnQueryPower for DevicePowerState <%s>",
              devicePowerStateName(g_pDebugTrace, stack->Parameters.Power.State.DeviceState));
    }
  }
  NTSTATUS status = m_deviceInterface->OnQueryPower(irp);
  if (traceOn(DBG_POWER)) {
    dbPrint(dbExit, "OnQueryPower() returns %X", status);
  }
  return status;
}

NTSTATUS CKernelPnpDevice::OnSetPower(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (traceOn(DBG_POWER)) {
    if (stack->Parameters.Power.Type == SystemPowerState) {
      // Two lookups share one scratch text only for unknown states, which these are not.
      const char* from = systemPowerStateName(g_pDebugTrace, CurrentSystemPowerState());
      dbPrint(dbInfo, "OnSetPower irp %p, SystemPowerState <%s> -> <%s>", irp, from,
              systemPowerStateName(g_pDebugTrace, stack->Parameters.Power.State.SystemState));
    } else {
      const char* from = devicePowerStateName(g_pDebugTrace, CurrentDevicePowerState());
      dbPrint(dbInfo, "OnSetPower irp %p, DevicePowerState <%s> -> <%s>", irp, from,
              devicePowerStateName(g_pDebugTrace, stack->Parameters.Power.State.DeviceState));
    }
  }
  // Unlike a power query, a set-power request cannot be refused, so success is returned whatever
  // the interface does.
  m_deviceInterface->onSetPower(irp);
  return STATUS_SUCCESS;
}

NTSTATUS CKernelPnpDevice::DefaultPnP(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbInfo, "DefaultPnP(), call lower device");
  }
  // No completion routine is needed, so the stack location is reused. After callLower the IRP may
  // already be gone, and the trace uses only the returned status.
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = callLower(irp);
  if (traceOn(DBG_PNP)) {
    dbPrint(dbInfo, "pnp call returns %X", status);
  }
  return status;
}

NTSTATUS CKernelPnpDevice::DefaultPower(PIRP irp)
{
  if (traceOn(DBG_PNP)) {
    dbPrint(dbInfo, "DefaultPower(), call lower device irp %p", irp);
  }
  // Has to come before the IRP is passed down, while the current stack location still belongs to
  // this driver. Without this call, older systems would hold back the next power IRP for the
  // device.
  PoStartNextPowerIrp(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  NTSTATUS status = poCallLower(irp);
  if (traceOn(DBG_PNP)) {
    dbPrint(dbInfo, "PnpPowerCall returns %X", status);
  }
  return status;
}

NTSTATUS CKernelPnpDevice::OnDevicePowerUp(PIRP)
{
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "------------------------------------------");
    dbPrint(dbInfo, "OnDevicePowerUp(), device is working again");
    dbPrint(dbInfo, "------------------------------------------");
  }
  return m_deviceInterface->OnDevicePowerUp();
}

// Separates sleep from shutdown by the current system power state. With the system going to sleep
// and the device in D3, the interface gets OnDeviceSleep; with the device still in D0 it gets no
// call. At shutdown it gets OnStopDevice with PNP_CODE_SHUTDOWN, whatever the device power state
// is. The result is success in all three cases.
NTSTATUS CKernelPnpDevice::OnDeviceSleep(PIRP irp)
{
  if (CurrentSystemPowerState() != PowerSystemShutdown) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "----------------------------------------------");
      dbPrint(dbInfo, "OnDeviceSleep() irp %p, shut down device ....", irp);
      dbPrint(dbInfo, "----------------------------------------------");
    }
    if (CurrentDevicePowerState() != PowerDeviceD0) {
      m_deviceInterface->OnDeviceSleep();
    }
  } else {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "----------------------------------------------");
      dbPrint(dbInfo, "System is shuting down irp %p, stop some work", irp);
      dbPrint(dbInfo, "----------------------------------------------");
    }
    m_deviceInterface->OnStopDevice(PNP_CODE_SHUTDOWN);
  }
  return STATUS_SUCCESS;
}
