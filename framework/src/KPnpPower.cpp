// The power side of KPnpDevice: IRP_MJ_POWER, system-to-device translation, device transitions and wait-wake.
#include <string.h>

#include "KDebugTrace.h"
#include "KMemory.h"
#include "KPnpDevice.h"
#include "KTraceKernel.h"

namespace {

// The mask is read through pCommonMask on every call, so a changed bit takes effect at the next
// trace site.
bool traceOn(ULONG bit)
{
  return (*pCommonMask & bit) != 0;
}

// Ties a system power IRP to the device power IRP requested on its behalf. It comes from nonpaged
// pool because power callbacks may run at DISPATCH_LEVEL. The callback that receives it frees it;
// when PoRequestPowerIrp does not return STATUS_PENDING no callback comes, and the requester frees
// it instead.
struct SystemIrpContext {
  KPnpDevice* device;
  PIRP systemIrp;
};

// What the waiter of requestDevicePowerIrpWait keeps on its stack.
struct PowerWait {
  KEVENT event;
  NTSTATUS status;
};

// Carried from a device power request to its completion, with the same ownership as
// SystemIrpContext. A null wait marks a request nobody blocks on; otherwise it points into the
// stack of requestDevicePowerIrpWait, which has to stay there until the event is set.
struct PowerRequestContext {
  KPnpDevice* device;
  PowerWait* wait;
  KPnpDevice::PowerRequestCallback callback;
  PVOID context;
};

PIO_STACK_LOCATION current(PIRP irp)
{
  return IoGetCurrentIrpStackLocation(irp);
}

} // namespace

// Each policy word is assigned whole, so a call discards earlier settings. With waitWake false the
// enable bit, the minor bit and the whole waitWake word are off, and powerWaitWake then leaves
// wait-wake IRPs to the handler.
void KPnpDevice::setDefaultPowerPolicies(bool waitWake)
{
  m_powerPolicy.general = POWER_HANDLE_MINORS | POWER_UP_FOR_IO | POWER_UP_AT_CREATE | POWER_QUERY_CAPABILITIES |
                          (waitWake ? POWER_WAIT_WAKE_ENABLED : 0);
  m_powerPolicy.idleState = PowerDeviceD3;
  m_powerPolicy.queryPower = QUERY_REFUSE_WHILE_OPEN | QUERY_REFUSE_WHILE_BUSY | QUERY_POWER_NO_EFFECT;
  m_powerPolicy.powerHold =
      POWER_HOLD_WHILE_TO_D3 | POWER_HOLD_WHILE_TO_D1D2 | POWER_HOLD_REPLAY_AT_D0 | POWER_HOLD_NO_EFFECT;
  m_powerPolicy.minor = POWER_MINOR_SET_POWER | POWER_MINOR_QUERY_POWER | (waitWake ? POWER_MINOR_WAIT_WAKE : 0);
  m_powerPolicy.powerDown = POWER_DOWN_COMPLETE_CURRENT_IRP | POWER_DOWN_NO_EFFECT;
  m_powerPolicy.waitWake = waitWake ? WAIT_WAKE_ARM_AT_DEVICE_SLEEP | WAIT_WAKE_ARM_AT_SYSTEM_SLEEP |
                                          WAIT_WAKE_CANCEL_AT_STOP | WAIT_WAKE_CANCEL_AT_REMOVE |
                                          WAIT_WAKE_CANCEL_AT_DEEP_SLEEP
                                    : 0;
}

NTSTATUS KPnpDevice::DefaultPower(PIRP)
{
  return STATUS_SUCCESS;
}

// A minor the framework does not go on with after its handler must be finished by the handler: without
// POWER_HANDLE_MINORS (general 0x1) the minor word alone would leave the IRP with nobody.
bool KPnpDevice::frameworkHandlesPower(ULONG minorBit) const
{
  return (m_powerPolicy.general & POWER_HANDLE_MINORS) && (m_powerPolicy.minor & minorBit);
}

NTSTATUS KPnpDevice::OnWaitWake(PIRP irp)
{
  return frameworkHandlesPower(POWER_MINOR_WAIT_WAKE) ? STATUS_SUCCESS : DefaultPower(irp);
}

NTSTATUS KPnpDevice::OnPowerSequence(PIRP irp)
{
  return frameworkHandlesPower(POWER_MINOR_POWER_SEQUENCE) ? STATUS_SUCCESS : DefaultPower(irp);
}

// The result matters to powerSet only when the framework does not handle the minor. Otherwise
// powerSet overwrites it, so a set-power IRP cannot be refused from here.
NTSTATUS KPnpDevice::OnSetPower(PIRP irp)
{
  return frameworkHandlesPower(POWER_MINOR_SET_POWER) ? STATUS_SUCCESS : DefaultPower(irp);
}

// Unlike the set-power handler, this one has a vote: powerQuery completes the IRP with any result
// other than STATUS_SUCCESS and does not pass it down.
NTSTATUS KPnpDevice::OnQueryPower(PIRP irp)
{
  return frameworkHandlesPower(POWER_MINOR_QUERY_POWER) ? STATUS_SUCCESS : DefaultPower(irp);
}

// Called from DevicePowerUpComplete once the lower drivers have succeeded, but before the new
// state is stored. That is a completion routine, so the code here must be fit for DISPATCH_LEVEL.
// The result is ignored.
NTSTATUS KPnpDevice::OnDevicePowerUp(PIRP)
{
  return STATUS_SUCCESS;
}

// Called after the lower state has been stored but before the IRP goes down, so the lower drivers
// have not yet acted on this power-down. The result is ignored.
NTSTATUS KPnpDevice::OnDeviceSleep(PIRP)
{
  return STATUS_SUCCESS;
}

// Runs before the IRP goes down and before the system state is updated; the lower drivers have not
// handled the power-up yet.
NTSTATUS KPnpDevice::OnSystemPowerUp(PIRP)
{
  return STATUS_SUCCESS;
}

NTSTATUS KPnpDevice::OnSystemPowerDown(PIRP)
{
  return STATUS_SUCCESS;
}

// Maps through the capability table, for example DeviceState[PowerSystemSleeping3] = PowerDeviceD3
// gives D3. An entry outside D0 to D3, such as the zero (PowerDeviceUnspecified) of a table not
// filled in, yields the current device state, which setSystemPower takes as "no device transition
// needed".
DEVICE_POWER_STATE KPnpDevice::deviceStateForSystemState(SYSTEM_POWER_STATE systemState)
{
  if (systemState >= PowerSystemUnspecified && systemState < PowerSystemMaximum) {
    DEVICE_POWER_STATE state = m_capabilities.DeviceState[systemState];
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3) {
      return state;
    }
  }
  return CurrentDevicePowerState();
}

void KPnpDevice::setDevicePowerState(DEVICE_POWER_STATE state)
{
  POWER_STATE powerState;
  powerState.DeviceState = state;
  // The power manager can be told only about an existing device object; the member below is
  // updated either way.
  if (DeviceObject() != nullptr) {
    PoSetPowerState(DeviceObject(), DevicePowerState, powerState);
  }
  __atomic_store_n(&m_devicePowerState, state, __ATOMIC_SEQ_CST);
}

// A power IRP the framework passes on; with no device below it ends here, successful, as a PnP IRP does.
NTSTATUS KPnpDevice::powerPassDown(PIRP irp)
{
  if (m_lowerDevice == nullptr) {
    return powerComplete(irp, STATUS_SUCCESS);
  }
  // Copied so that the next driver gets its own stack location with the same power parameters.
  IoCopyCurrentIrpStackLocationToNext(irp);
  PoStartNextPowerIrp(irp);
  return poCallLower(irp);
}

NTSTATUS KPnpDevice::powerComplete(PIRP irp, NTSTATUS status)
{
  // The power manager has to be released for the next power IRP before this one is completed,
  // since the IRP may be gone afterwards.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Information = 0;
  return complete(irp, status);
}

NTSTATUS KPnpDevice::Power(PIRP irp)
{
  // A removed device still has to finish power IRPs, and powerComplete also lets the next one
  // start.
  if (PnpState() & (PNP_REMOVED | PNP_SURPRISE_REMOVED)) {
    return powerComplete(irp, STATUS_DELETE_PENDING);
  }
  switch (current(irp)->MinorFunction) {
  case IRP_MN_WAIT_WAKE:
    return powerWaitWake(irp);
  case IRP_MN_POWER_SEQUENCE: {
    NTSTATUS status = OnPowerSequence(irp);
    if (frameworkHandlesPower(POWER_MINOR_POWER_SEQUENCE)) {
      // No power sequence is kept; the IRP must not be left unfinished.
      return powerComplete(irp, STATUS_NOT_SUPPORTED);
    }
    return status;
  }
  case IRP_MN_SET_POWER: {
    NTSTATUS status = powerSet(irp);
    if (traceOn(DBG_POWER)) {
      // The IRP may already be completed and freed here, so only its pointer value is printed and
      // nothing is read from it.
      dbPrint(dbExit, "SET_POWER irp %p returns %X\n", irp, status);
    }
    return status;
  }
  case IRP_MN_QUERY_POWER:
    return powerQuery(irp);
  default:
    return DefaultPower(irp);
  }
}

NTSTATUS KPnpDevice::powerSet(PIRP irp)
{
  NTSTATUS status = OnSetPower(irp);
  if (!frameworkHandlesPower(POWER_MINOR_SET_POWER)) {
    // The handler has finished the IRP itself (DefaultPower passes it down).
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "No set power policies defined");
    }
    return status;
  }
  switch (current(irp)->Parameters.Power.Type) {
  case SystemPowerState:
    status = setSystemPower(irp);
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "set system power state returns %X", status);
    }
    return status;
  case DevicePowerState:
    status = setDevicePower(irp);
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "set device power state returns %X", status);
    }
    return status;
  default:
    // A type that is neither system nor device ends with the status it already carries when there
    // is no lower device; no success is claimed for it.
    if (m_lowerDevice == nullptr) {
      return powerComplete(irp, irp->IoStatus.Status);
    }
    IoSkipCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    return poCallLower(irp);
  }
}

NTSTATUS KPnpDevice::setSystemPower(PIRP irp)
{
  SYSTEM_POWER_STATE newState = current(irp)->Parameters.Power.State.SystemState;
  // A set-power to the state already held is not empty work: it is how the power manager calls off
  // a sleep after a refused query.
  if (newState == CurrentSystemPowerState()) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbEnter, "new system power state is equal to current power state");
    }
    // The result of clear is tested for the very bits being cleared, which tells whether a sleep
    // was announced. Example: powerQuery agreed to S3 and set POWER_TO_D3_PENDING, another driver
    // refused, and now PowerSystemWorking arrives with the device still in D0. The IRPs held for
    // the expected sleep are then released, as no power-up will follow to do it.
    bool transition = (m_powerFlags.clear(POWER_TO_SLEEP_PENDING) & POWER_TO_SLEEP_PENDING) != 0;
    if (transition && CurrentSystemPowerState() == PowerSystemWorking && CurrentDevicePowerState() == PowerDeviceD0 &&
        (m_powerPolicy.powerHold & (POWER_HOLD_WHILE_TO_D3 | POWER_HOLD_WHILE_TO_D1D2))) {
      releaseHeldIrps(false);
    }
    return powerPassDown(irp);
  }

  // System states grow with depth of sleep: PowerSystemWorking is 1, PowerSystemSleeping3 is 4,
  // PowerSystemHibernate is 5. A greater value therefore means powering down.
  if (newState > CurrentSystemPowerState()) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbEnter, "new system power state is higher to current power state (system power down)");
    }
    OnSystemPowerDown(irp);
    setSystemPowerState(newState);
    DEVICE_POWER_STATE deviceState = deviceStateForSystemState(newState);
    // The device already is where this sleep wants it, for instance in D3 when S3 maps to D3, so
    // no device IRP is requested and the system IRP just goes on.
    if (deviceState == CurrentDevicePowerState()) {
      return powerPassDown(irp);
    }
    // The pending flag marks the time between this decision and the device IRP; setDevicePower
    // clears it when that IRP arrives.
    if (deviceState == PowerDeviceD3) {
      m_powerFlags.set(POWER_TO_D3_PENDING);
    } else if (deviceState == PowerDeviceD1 || deviceState == PowerDeviceD2) {
      m_powerFlags.set(POWER_TO_D1D2_PENDING);
    }
    // Done before the device IRP is requested, so that a wait-wake IRP is checked against the
    // device state from before the power-down. With SystemWake = PowerSystemSleeping3 (4), going
    // to S3 arms (4 <= 4), while hibernation (5 > 4) cancels an outstanding IRP because the device
    // could not wake the system from there.
    if (m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) {
      if ((m_powerPolicy.waitWake & WAIT_WAKE_ARM_AT_SYSTEM_SLEEP) && m_waitWakeIrp == nullptr &&
          newState <= m_capabilities.SystemWake) {
        requestDevicePowerIrp(IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, nullptr, nullptr);
      } else if (m_waitWakeIrp != nullptr && newState > m_capabilities.SystemWake) {
        cancelWaitWake();
      }
    }
    auto* context = static_cast<SystemIrpContext*>(operator new(sizeof(SystemIrpContext), NonPagedPool));
    if (context == nullptr) {
      return powerComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->device = this;
    context->systemIrp = irp;
    // Must precede PoRequestPowerIrp: SysDevPowerDownCallback can run, and finish this IRP, before
    // that call returns. After a STATUS_PENDING result neither irp nor context may be touched
    // here.
    IoMarkIrpPending(irp);
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "PoRequestPowerIrp() for device object %p", m_physicalDeviceObject);
    }
    POWER_STATE powerState;
    powerState.DeviceState = deviceState;
    NTSTATUS status = PoRequestPowerIrp(m_physicalDeviceObject, IRP_MN_SET_POWER, powerState, SysDevPowerDownCallback,
                                        context, nullptr);
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "PoRequestPowerIrp() returns %X", status);
    }
    // Any other result means the callback will not run, so context and system IRP are both
    // disposed of here. The function still returns STATUS_PENDING, as it must for an IRP marked
    // pending.
    if (status != STATUS_PENDING) {
      operator delete(context, NonPagedPool);
      PoStartNextPowerIrp(irp);
      complete(irp, status);
    }
    // The system IRP was marked pending before the request; it is finished by the callback or just above.
    return STATUS_PENDING;
  }

  if (traceOn(DBG_POWER)) {
    dbPrint(dbEnter, "new system power state is lower to current power state (system power up)");
  }
  OnSystemPowerUp(irp);
  // Marked here, and STATUS_PENDING returned on both paths below, because SystemPowerUpComplete
  // may hold the IRP back until a device power-up has finished. For the same reason that routine
  // does not propagate PendingReturned itself.
  IoMarkIrpPending(irp);
  if (m_lowerDevice == nullptr) {
    powerUpWithoutLower(irp, SystemPowerUpComplete);
    return STATUS_PENDING;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three TRUE arguments have the routine called on success, error and cancellation alike, so
  // the request count is dropped in each case.
  IoSetCompletionRoutine(irp, SystemPowerUpComplete, this, TRUE, TRUE, TRUE);
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, " call down stack, completion in SystemPowerUpComplete)");
  }
  // The count stays with the IRP until SystemPowerUpComplete; the mark is not the lower drivers' to keep.
  irp->Tail.Overlay.DriverContext[1] = nullptr;
  m_lowerDevice->PoCall(irp);
  return STATUS_PENDING;
}

// A power-up with no device below ends here: its completion runs at once, as after a stack that succeeded.
NTSTATUS KPnpDevice::powerUpWithoutLower(PIRP irp, PIO_COMPLETION_ROUTINE completion)
{
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The completion drops the IRP's count.
  irp->Tail.Overlay.DriverContext[1] = nullptr;
  // STATUS_MORE_PROCESSING_REQUIRED means a device power-up was requested and
  // SysDevPowerUpCallback now owns the IRP; it may already be completed, so nothing may be read
  // from it.
  if (completion(DeviceObject(), irp, this) == STATUS_MORE_PROCESSING_REQUIRED) {
    return STATUS_PENDING;
  }
  // Saved first, since the IRP must not be read after IoCompleteRequest.
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

VOID NTAPI KPnpDevice::SysDevPowerDownCallback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                               PIO_STATUS_BLOCK ioStatus)
{
  auto* systemContext = static_cast<SystemIrpContext*>(context);
  KPnpDevice* device = systemContext->device;
  PIRP systemIrp = systemContext->systemIrp;
  // Both members were copied out above, so the context can be freed before either branch gives the
  // IRP away.
  operator delete(systemContext, NonPagedPool);
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "KPnpDevice::SysDevPowerDownCallback irp %p, status=%X", systemIrp, ioStatus->Status);
  }
  PoStartNextPowerIrp(systemIrp);
  // The system IRP continues down only after the device's own power-down has succeeded. If that
  // failed, its status becomes the system IRP's status and the lower drivers do not see the system
  // IRP.
  if (NT_SUCCESS(ioStatus->Status) && device->m_lowerDevice != nullptr) {
    IoCopyCurrentIrpStackLocationToNext(systemIrp);
    device->poCallLower(systemIrp);
  } else {
    device->complete(systemIrp, ioStatus->Status);
  }
}

NTSTATUS NTAPI KPnpDevice::SystemPowerUpComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* device = static_cast<KPnpDevice*>(context);
  NTSTATUS status = irp->IoStatus.Status;
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "KPnpDevice::SystemPowerUpComplete(), irp %p, status %X", irp, status);
  }
  if (NT_SUCCESS(status)) {
    device->setSystemPowerState(current(irp)->Parameters.Power.State.SystemState);
    // Waking the system does not by itself wake the device. A device IRP is requested here if the
    // policy asks for it or if IRPs are waiting in the hold queue; otherwise the device stays in
    // its present state.
    if ((device->m_powerPolicy.general & POWER_UP_AT_SYSTEM_WAKE) || !device->m_holdQueue.spinListIsEmpty()) {
      auto* systemContext = static_cast<SystemIrpContext*>(operator new(sizeof(SystemIrpContext), NonPagedPool));
      if (systemContext == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        systemContext->device = device;
        systemContext->systemIrp = irp;
        POWER_STATE powerState;
        powerState.DeviceState = device->deviceStateForSystemState(PowerSystemWorking);
        NTSTATUS requestStatus = PoRequestPowerIrp(device->m_physicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                                   SysDevPowerUpCallback, systemContext, nullptr);
        if (requestStatus == STATUS_PENDING) {
          // Stops completion processing so that the system IRP outlasts the device power-up;
          // SysDevPowerUpCallback resumes it. The IRP is off limits from here, since the callback
          // may have run already.
          return STATUS_MORE_PROCESSING_REQUIRED;
        }
        operator delete(systemContext, NonPagedPool);
        // A request that could not be started turns the system IRP's success into this failure,
        // and the IRP completes by the ordinary route below.
        status = requestStatus;
      }
    }
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  device->dropRequestCount();
  return STATUS_SUCCESS;
}

// Finishes the system IRP that SystemPowerUpComplete held back, doing the steps that routine
// skipped: starting the next power IRP, dropping the count and setting the status, here that of
// the device IRP.
VOID NTAPI KPnpDevice::SysDevPowerUpCallback(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context,
                                             PIO_STATUS_BLOCK ioStatus)
{
  auto* systemContext = static_cast<SystemIrpContext*>(context);
  KPnpDevice* device = systemContext->device;
  PIRP systemIrp = systemContext->systemIrp;
  operator delete(systemContext, NonPagedPool);
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "KPnpDevice::SysDevPowerUpCallback %X", ioStatus->Status);
  }
  if (state.DeviceState == PowerDeviceD0) {
    device->m_powerFlags.clear(POWER_TO_SLEEP_PENDING);
  }
  PoStartNextPowerIrp(systemIrp);
  device->dropRequestCount();
  systemIrp->IoStatus.Status = ioStatus->Status;
  // Takes up the completion stopped by STATUS_MORE_PROCESSING_REQUIRED; it serves equally for the
  // case without a lower device, where powerUpWithoutLower left the IRP alone.
  IofCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

NTSTATUS KPnpDevice::setDevicePower(PIRP irp)
{
  DEVICE_POWER_STATE newState = current(irp)->Parameters.Power.State.DeviceState;
  if (newState == CurrentDevicePowerState()) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbEnter, "No device power change, do nothing");
    }
    // As in setSystemPower, the unchanged state calls off an announced sleep, but no held IRPs are
    // released on this path.
    m_powerFlags.clear(POWER_TO_SLEEP_PENDING);
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "perform Power call on top of stack");
    }
    return powerPassDown(irp);
  }
  // Device states also grow as power falls: PowerDeviceD0 is 1 and PowerDeviceD3 is 4. Going from
  // D0 to D3 is thus "higher" and handled here, before the lower drivers see the IRP.
  if (newState > CurrentDevicePowerState()) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbEnter, "new device power state is higher to current state (device power down)");
    }
    // The state is stored before the pending flag is cleared. In the opposite order there would be
    // a moment with neither sign of the sleep present.
    setDevicePowerState(newState);
    m_powerFlags.clear(POWER_TO_SLEEP_PENDING);
    OnDeviceSleep(irp);
    if (newState == PowerDeviceD3 && (m_powerPolicy.powerHold & POWER_HOLD_CANCEL_FILELESS_AT_D3)) {
      cancelHeldIrps(nullptr);
    }
    // Cancelling and arming exclude each other through the comparison with DeviceWake. With
    // DeviceWake = PowerDeviceD2 (3), going to D3 (4) cancels an outstanding wait-wake IRP, while
    // going to D2 (3) arms one if none is recorded.
    if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) &&
        (m_powerPolicy.waitWake & WAIT_WAKE_CANCEL_AT_DEEP_SLEEP) && m_waitWakeIrp != nullptr &&
        newState > m_capabilities.DeviceWake) {
      cancelWaitWake();
    }
    if (m_powerPolicy.powerDown & POWER_DOWN_COMPLETE_CURRENT_IRP) {
      cancelCurrentIrp();
    }
    if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) && (m_powerPolicy.waitWake & WAIT_WAKE_ARM_AT_DEVICE_SLEEP) &&
        m_waitWakeIrp == nullptr && newState <= m_capabilities.DeviceWake) {
      requestDevicePowerIrp(IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, nullptr, nullptr);
    }
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "perform Power call on top of stack PoCallDriver()");
    }
    return powerPassDown(irp);
  }
  if (traceOn(DBG_POWER)) {
    dbPrint(dbEnter, "New device power state, is lower (device power up)");
    dbPrint(dbInfo, "perform Power call on top of stack, completion in DevicePowerUpComplete");
  }
  // Power-up runs in the reverse order of power-down: the lower drivers go first, and this
  // driver's work waits for DevicePowerUpComplete, when the hardware can be expected to respond.
  if (m_lowerDevice == nullptr) {
    return powerUpWithoutLower(irp, DevicePowerUpComplete);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, DevicePowerUpComplete, this, TRUE, TRUE, TRUE);
  irp->Tail.Overlay.DriverContext[1] = nullptr;
  return m_lowerDevice->PoCall(irp);
}

NTSTATUS NTAPI KPnpDevice::DevicePowerUpComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* device = static_cast<KPnpDevice*>(context);
  NTSTATUS status = irp->IoStatus.Status;
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "KPnpDevice::DevicePowerUpComplete, irp %p status %X", irp, status);
  }
  // The dispatch path returned the lower driver's status unchanged, so a pending return below has
  // to be repeated in this stack location.
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  DEVICE_POWER_STATE newState = current(irp)->Parameters.Power.State.DeviceState;
  device->m_powerFlags.clear(POWER_TO_SLEEP_PENDING);
  if (NT_SUCCESS(status)) {
    // The order matters: the handler prepares the device, then the new state is published, and
    // only then are held IRPs let go, so that they meet a device already in D0.
    device->OnDevicePowerUp(irp);
    device->setDevicePowerState(newState);
    // A partial power-up, such as D3 to D2, succeeds without releasing anything; the held IRPs
    // wait for D0.
    if ((device->m_powerPolicy.powerHold & POWER_HOLD_REPLAY_AT_D0) && newState == PowerDeviceD0) {
      device->releaseHeldIrps(false);
    }
  } else {
    // The device did not come up: it stays in its old state, and what waited for it fails as the power-up did.
    device->replayOrFailHeld(status);
  }
  PoStartNextPowerIrp(irp);
  device->dropRequestCount();
  return STATUS_SUCCESS;
}

NTSTATUS KPnpDevice::powerQuery(PIRP irp)
{
  NTSTATUS status = OnQueryPower(irp);
  if (!frameworkHandlesPower(POWER_MINOR_QUERY_POWER)) {
    if (traceOn(DBG_POWER)) {
      dbPrint(dbInfo, "No query power policies defined");
    }
    return status;
  }
  PIO_STACK_LOCATION stack = current(irp);
  if (status == STATUS_SUCCESS) {
    if (stack->Parameters.Power.Type == SystemPowerState) {
      SYSTEM_POWER_STATE newState = stack->Parameters.Power.State.SystemState;
      if (newState > CurrentSystemPowerState()) {
        // An outstanding wait-wake IRP would be useless below SystemWake, so the query is refused.
        // With SystemWake = PowerSystemSleeping3, a query for hibernation gets
        // STATUS_INVALID_DEVICE_STATE.
        if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) && m_waitWakeIrp != nullptr &&
            newState > m_capabilities.SystemWake) {
          status = STATUS_INVALID_DEVICE_STATE;
        } else if (((m_powerPolicy.queryPower & QUERY_REFUSE_WHILE_OPEN) && m_openCount.value() > 0) ||
                   ((m_powerPolicy.queryPower & QUERY_REFUSE_WHILE_BUSY) && m_requestCount.value() > 2)) {
          status = STATUS_DEVICE_BUSY;
        } else {
          DEVICE_POWER_STATE deviceState = deviceStateForSystemState(newState);
          // Agreement only announces the sleep; the device state stays as it is. The flag goes
          // when a set-power IRP arrives, whether for the new state or for the old one after a
          // refusal elsewhere.
          if (deviceState == PowerDeviceD3) {
            m_powerFlags.set(POWER_TO_D3_PENDING);
          } else if (deviceState == PowerDeviceD1 || deviceState == PowerDeviceD2) {
            m_powerFlags.set(POWER_TO_D1D2_PENDING);
          }
        }
      }
    } else if (stack->Parameters.Power.Type == DevicePowerState) {
      DEVICE_POWER_STATE newState = stack->Parameters.Power.State.DeviceState;
      // A query towards more power withdraws an announced sleep, one towards less power announces
      // it, and one for the current state leaves the flags alone.
      if (newState < CurrentDevicePowerState()) {
        m_powerFlags.clear(POWER_TO_SLEEP_PENDING);
      } else if (newState > CurrentDevicePowerState()) {
        m_powerFlags.set(newState == PowerDeviceD3 ? POWER_TO_D3_PENDING : POWER_TO_D1D2_PENDING);
      }
    }
  }
  // A refusal ends the IRP here, because a failed query must not be passed to the lower drivers.
  if (status != STATUS_SUCCESS) {
    return powerComplete(irp, status);
  }
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "perform query Power call on top of stack");
  }
  return powerPassDown(irp);
}

NTSTATUS KPnpDevice::powerWaitWake(PIRP irp)
{
  NTSTATUS status = OnWaitWake(irp);
  if (!frameworkHandlesPower(POWER_MINOR_WAIT_WAKE)) {
    return status;
  }
  if (m_lowerDevice == nullptr || !(m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED)) {
    return powerComplete(irp, STATUS_NOT_SUPPORTED);
  }
  // One wait-wake IRP at a time: a second gets STATUS_DEVICE_BUSY until WaitWakeComplete clears
  // the flag.
  if (PowerFlags() & POWER_WAIT_WAKE_PENDING) {
    return powerComplete(irp, STATUS_DEVICE_BUSY);
  }
  SYSTEM_POWER_STATE wakeState = current(irp)->Parameters.WaitWake.PowerState;
  // The range test keeps wakeState inside the DeviceState table. The device must not be deeper
  // than the table allows for that system state: with DeviceState[wakeState] = D2 (3) and the
  // device in D3 (4), the IRP is refused. The second test applies the device's own limit.
  if ((wakeState < PowerSystemMaximum && CurrentDevicePowerState() > m_capabilities.DeviceState[wakeState]) ||
      CurrentDevicePowerState() > m_capabilities.DeviceWake) {
    return powerComplete(irp, STATUS_INVALID_DEVICE_STATE);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, WaitWakeComplete, this, TRUE, TRUE, TRUE);
  PoStartNextPowerIrp(irp);
  irp->Tail.Overlay.DriverContext[1] = nullptr;
  // Set before the call because WaitWakeComplete may run inside it; set afterwards, the flag could
  // outlive the IRP and block later wait-wake requests.
  m_powerFlags.set(POWER_WAIT_WAKE_PENDING);
  status = m_lowerDevice->PoCall(irp);
  if (status != STATUS_PENDING) {
    m_powerFlags.clear(POWER_WAIT_WAKE_PENDING);
  }
  return status;
}

NTSTATUS NTAPI KPnpDevice::WaitWakeComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
  auto* device = static_cast<KPnpDevice*>(context);
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  // Reached on a wake signal, failure or cancellation. It clears just the flag; m_waitWakeIrp is
  // reset by waitWakeRequestComplete, which belongs to the requesting side.
  device->m_powerFlags.clear(POWER_WAIT_WAKE_PENDING);
  PoStartNextPowerIrp(irp);
  device->dropRequestCount();
  return STATUS_SUCCESS;
}

// Returns without waiting. STATUS_PENDING means the request is under way and the callback, if
// given, will report its outcome; with any other result the callback is not called.
NTSTATUS KPnpDevice::requestDevicePowerIrp(UCHAR minor, DEVICE_POWER_STATE state, PowerRequestCallback callback,
                                           PVOID callbackContext)
{
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "requestDevicePowerIrp() to state <%s>", devicePowerStateName(g_pDebugTrace, state));
  }
  if (minor == IRP_MN_WAIT_WAKE && m_waitWakeIrp != nullptr) {
    return STATUS_DEVICE_BUSY;
  }
  auto* context = static_cast<PowerRequestContext*>(operator new(sizeof(PowerRequestContext), NonPagedPool));
  if (context == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->device = this;
  context->wait = nullptr;
  context->callback = callback;
  context->context = callbackContext;
  POWER_STATE powerState;
  PREQUEST_POWER_COMPLETE completion = powerRequestComplete;
  if (minor == IRP_MN_WAIT_WAKE) {
    // For wait-wake the POWER_STATE union carries a system state, the deepest from which the
    // device can wake the system, and the state argument is not used.
    powerState.SystemState = m_capabilities.SystemWake;
    completion = waitWakeRequestComplete;
  } else {
    powerState.DeviceState = state;
  }
  PIRP irp = nullptr;
  NTSTATUS status = PoRequestPowerIrp(m_physicalDeviceObject, minor, powerState, completion, context, &irp);
  if (status == STATUS_PENDING) {
    // The IRP pointer is kept so that cancelWaitWake can cancel it. The exchange stores it only
    // where no other IRP is recorded.
    if (minor == IRP_MN_WAIT_WAKE) {
      (void)__sync_val_compare_and_swap(&m_waitWakeIrp, nullptr, irp);
    }
  } else {
    operator delete(context, NonPagedPool);
  }
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "PoRequestPowerIrp() returns %X", status);
  }
  return status;
}

// Blocks until the power IRP is finished, so it needs an IRQL at which waiting is allowed and must
// not be called from a path that this power IRP depends on.
NTSTATUS KPnpDevice::requestDevicePowerIrpWait(UCHAR minor, DEVICE_POWER_STATE state, PowerRequestCallback callback)
{
  if (traceOn(DBG_POWER)) {
    dbPrint(dbInfo, "requestDevicePowerIrpWait() to state <%s>", devicePowerStateName(g_pDebugTrace, state));
  }
  auto* context = static_cast<PowerRequestContext*>(operator new(sizeof(PowerRequestContext), NonPagedPool));
  if (context == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PowerWait wait;
  KeInitializeEvent(&wait.event, NotificationEvent, FALSE);
  wait.status = STATUS_PENDING;
  context->device = this;
  context->wait = &wait;
  context->callback = callback;
  context->context = nullptr;
  POWER_STATE powerState;
  powerState.DeviceState = state;
  NTSTATUS status =
      PoRequestPowerIrp(m_physicalDeviceObject, minor, powerState, powerRequestComplete, context, nullptr);
  if (status != STATUS_PENDING) {
    operator delete(context, NonPagedPool);
    return status;
  }
  // Not alertable, and the answer is the power IRP's own status, not the wait's.
  KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
  return wait.status;
}

VOID NTAPI KPnpDevice::powerRequestComplete(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
                                            PIO_STATUS_BLOCK ioStatus)
{
  auto* request = static_cast<PowerRequestContext*>(context);
  // Copied out because request is freed before the waiter is signalled.
  PowerWait* wait = request->wait;
  if (request->callback != nullptr) {
    // Called before the event is set, so a waiter resumes with the callback's work already done.
    request->callback(request->device, minor, state, request->context, ioStatus);
  }
  operator delete(request, NonPagedPool);
  if (wait != nullptr) {
    // The status must be written before the event is set: once signalled, the waiter may return
    // and its PowerWait is gone.
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
  }
}

VOID NTAPI KPnpDevice::waitWakeRequestComplete(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
                                               PIO_STATUS_BLOCK ioStatus)
{
  auto* request = static_cast<PowerRequestContext*>(context);
  KPnpDevice* device = request->device;
  // While m_waitWakeIrp is still set, a callback asking for another wait-wake IRP gets
  // STATUS_DEVICE_BUSY.
  if (request->callback != nullptr) {
    request->callback(device, minor, state, request->context, ioStatus);
  }
  device->m_waitWakeIrp = nullptr;
  operator delete(request, NonPagedPool);
  // Success means the device signalled wake, so it is brought to D0. A cancelled or failed IRP
  // leaves the device state alone.
  if (NT_SUCCESS(ioStatus->Status)) {
    device->requestDevicePowerIrp(IRP_MN_SET_POWER, PowerDeviceD0, nullptr, nullptr);
  }
}

void KPnpDevice::cancelWaitWake()
{
  PIRP irp = m_waitWakeIrp;
  // Both signs are required: the flag shows that a wait-wake IRP went down the stack, the pointer
  // that it was requested by this object. Neither is reset here; the completion routines do that
  // once the cancelled IRP comes back.
  if ((PowerFlags() & POWER_WAIT_WAKE_PENDING) && irp != nullptr) {
    IoCancelIrp(irp);
  }
}

// Fills m_capabilities, on which the state mapping and the wake limits rest. It uses paged pool
// and a synchronous call, so it belongs at PASSIVE_LEVEL. On failure the previous contents stay.
NTSTATUS KPnpDevice::queryCapabilities()
{
  if (m_lowerDevice == nullptr) {
    return STATUS_NO_SUCH_DEVICE;
  }
  auto* capabilities = static_cast<PDEVICE_CAPABILITIES>(operator new(sizeof(DEVICE_CAPABILITIES), PagedPool));
  if (capabilities == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(capabilities, 0, sizeof(*capabilities));
  capabilities->Size = sizeof(DEVICE_CAPABILITIES);
  capabilities->Version = 1;
  // All bits set is the PnP convention for an address and a UI number that are not known; a bus
  // driver replaces them if it has values.
  capabilities->Address = 0xFFFFFFFF;
  capabilities->UINumber = 0xFFFFFFFF;
  PIRP irp = IoAllocateIrp(m_lowerDevice->StackSize(), FALSE);
  if (irp == nullptr) {
    operator delete(capabilities, PagedPool);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = capabilities;
  // PnP IRPs must start out with this status. If no driver below handles the query it comes back
  // unchanged, NT_SUCCESS fails and the untouched defaults are not copied.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = m_lowerDevice->callSynchronous(irp, true, nullptr);
  if (NT_SUCCESS(status)) {
    memcpy(&m_capabilities, capabilities, sizeof(m_capabilities));
  }
  // The IRP came from IoAllocateIrp, so it is released here, after the synchronous call is over
  // and on success and failure alike.
  IoFreeIrp(irp);
  operator delete(capabilities, PagedPool);
  return status;
}
