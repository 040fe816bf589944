/*
 * Counts each IRP sent to a PnP device, then runs, holds or fails it according to the PnP and
 * power state and the policy bits. PnP requests change that state, call the On... hooks and, as
 * the policy says, travel to the lower device. The request count starts at 1 for the device
 * itself; removal waits for it to fall to 1 and then to 0. Held IRPs are outside the count and
 * wait in a queue guarded by the cancel spin lock. The mutex keeps create, close and removal
 * apart, and either the removal or the last close claims the deletion.
 */
#include "KPnpDevice.h"

#include <string.h>

#include "KDebugTrace.h"
#include "KMemory.h"
#include "KTraceKernel.h"

namespace {

// Tail.Overlay.DriverContext[1] of an IRP names the device that counted it, while the device holds the IRP: the
// mark lets every road of completion drop the count exactly once. [2] is the request queue's, [3] the CSQ's.
constexpr int CountSlot = 1;

bool traceOn(ULONG bit)
{
  return (*pCommonMask & bit) != 0;
}

} // namespace

// The two power flags are taken over from the physical device object, so that this device is
// handled in power changes as the one beneath it is; without one, only the caller's flags count.
KPnpDevice::KPnpDevice(PDEVICE_OBJECT physicalDeviceObject, PCWSTR name, DEVICE_TYPE deviceType, PCWSTR link,
                       ULONG characteristics, ULONG flags)
    : KDevice(name, deviceType, link, characteristics,
              flags |
                  (physicalDeviceObject != nullptr ? physicalDeviceObject->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH)
                                                   : 0)),
      m_lowerDevice(nullptr), m_physicalDeviceObject(physicalDeviceObject), m_closeInHandler(nullptr),
      m_deletionClaimed(0), m_deleteItem(nullptr), m_lastClose(nullptr), m_lastCloseBoost(IO_NO_INCREMENT), m_mutex(1),
      m_stopEvent(SynchronizationEvent, FALSE), m_removeEvent(SynchronizationEvent, FALSE),
      m_holdQueue(irpListLinkOffset), m_pnpPolicy{}, m_powerPolicy{}, m_capabilities{},
      m_devicePowerState(PowerDeviceUnspecified), m_systemPowerState(PowerSystemWorking), m_waitWakeIrp(nullptr),
      m_interfaces(offsetof(deviceInterfaceRecord, link))
{
  if (NT_SUCCESS(ConstructorStatus())) {
    // The base count stands for the device itself. With it 1 means idle, each dispatched IRP adds
    // one, and only pnpRemove gives the base up, which makes 0 mean removed.
    m_requestCount.exchange(1);
  }
}

KPnpDevice::~KPnpDevice()
{
  // Without HOLD_FAIL_AT_REMOVE (hold 0x10) nothing fails the held IRPs at removal; they must not go with the
  // device, whose cancel routine they still name.
  replayOrFailHeld(STATUS_DELETE_PENDING);
  // The string buffer is freed first, since its only pointer lies in the record.
  while (auto* record = static_cast<deviceInterfaceRecord*>(m_interfaces.spinListRemoveHead())) {
    RtlFreeUnicodeString(&record->symbolicLinkName);
    operator delete(record, NonPagedPool);
  }
}

// ---- request counting ----------------------------------------------------------------------------------------

void KPnpDevice::countRequest(PIRP irp)
{
  // The step from 1 to 2 is the one from idle to busy. A signal left by an earlier idle moment
  // must go, or WaitStop would return at once with this request still running.
  if (m_requestCount.increment() == 2) {
    m_stopEvent.Clear();
  }
  // The mark tells releaseRequest and completeRequest whose count to drop; both are given only the
  // IRP.
  irp->Tail.Overlay.DriverContext[CountSlot] = this;
}

// The step to 1 wakes WaitStop and the step to 0 wakes WaitRemove. With two requests running the
// count is 3, so the first to finish signals nothing and the second sets the stop event.
void KPnpDevice::dropRequestCount()
{
  ULONG count = m_requestCount.decrement();
  if (count == 1) {
    m_stopEvent.Set();
  } else if (count == 0) {
    m_removeEvent.Set();
  }
}

// Only the count moves here, while the mark in the IRP stays. The same IRP must not also go
// through releaseRequest or completeRequest, which would drop the count a second time.
void KPnpDevice::requestCompleted()
{
  dropRequestCount();
}

// Takes an IRP out of the count without completing it, for IRPs that are passed down or held.
// Clearing the mark makes a repeated call, or a later completeRequest, leave the count alone.
void KPnpDevice::releaseRequest(PIRP irp)
{
  auto* device = static_cast<KPnpDevice*>(irp->Tail.Overlay.DriverContext[CountSlot]);
  if (device == nullptr) {
    return;
  }
  irp->Tail.Overlay.DriverContext[CountSlot] = nullptr;
  device->dropRequestCount();
}

// Works for IRPs with and without a mark; an unmarked one is simply completed. All reading of the
// IRP comes before the completion, which may free it.
NTSTATUS KPnpDevice::completeRequest(PIRP irp, NTSTATUS status, CCHAR boost)
{
  auto* device = static_cast<KPnpDevice*>(irp->Tail.Overlay.DriverContext[CountSlot]);
  irp->IoStatus.Status = status;
  if (device != nullptr) {
    irp->Tail.Overlay.DriverContext[CountSlot] = nullptr;
    // Only a CLOSE can be the request that lets a removed device go. The test must come before the
    // count is dropped, as the device is sure to exist only while this request is counted or the
    // deletion is claimed.
    bool deviceGoes = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE && device->closeCompleted(irp);
    device->dropRequestCount();
    // deviceGoes is tested first: without the claim the device may be deleted by another thread
    // once its count is dropped, and must not be touched. When true comes back the worker owns the
    // IRP and completes it.
    if (deviceGoes && device->deleteThenComplete(irp, boost)) {
      return status;
    }
  }
  IofCompleteRequest(irp, boost);
  return status;
}

void KPnpDevice::deleteRemoved()
{
  if (traceOn(DBG_POWER)) {
    dbPrint(DBG_POWER, "IRP_MN_REMOVE-DEVICE delete device instance");
  }
  // The device must be treated as gone after this call, so callers use only locals from here on.
  deleteAfterDispatches();
}

// The completing thread may be at raised IRQL, in a dispatch of the device, or one of the device's own threads,
// which its destructor stops: a system worker deletes the device. The file stays open until then (the CLOSE is
// completed after the deletion), so that the driver is not unloaded under the deletion.
bool KPnpDevice::deleteThenComplete(PIRP lastClose, CCHAR boost)
{
  // A work item needs a device object, so a device that has given its own up takes the failure
  // path below.
  m_deleteItem = DeviceObject() != nullptr ? IoAllocateWorkItem(DeviceObject()) : nullptr;
  if (m_deleteItem == nullptr) {
    if (traceOn(DBG_ERROR)) {
      dbPrint(dbError, "! last close of removed device %p completed at irql %d, device kept", this, getCurrentIrql());
    }
    // False makes completeRequest finish the CLOSE itself, so the file is closed even though the
    // device stays.
    return false;
  }
  // Both values must be stored before the item is queued, since the worker may start at once.
  m_lastClose = lastClose;
  m_lastCloseBoost = boost;
  IoQueueWorkItem(m_deleteItem, deleteThenCompleteWork, DelayedWorkQueue, this);
  return true;
}

VOID NTAPI KPnpDevice::deleteThenCompleteWork(PDEVICE_OBJECT, PVOID context)
{
  auto* device = static_cast<KPnpDevice*>(context);
  // Copied to locals because the device that holds them is deleted before the CLOSE is completed.
  PIRP lastClose = device->m_lastClose;
  CCHAR boost = device->m_lastCloseBoost;
  IoFreeWorkItem(device->m_deleteItem);
  device->deleteRemoved();
  IofCompleteRequest(lastClose, boost);
}

NTSTATUS KPnpDevice::complete(PIRP irp, NTSTATUS status, CCHAR boost)
{
  return completeRequest(irp, status, boost);
}

NTSTATUS KPnpDevice::callLower(PIRP irp)
{
  // The mark is dropped before the call because the lower driver may complete the IRP, which may
  // then be freed. It follows that WaitStop does not wait for IRPs already passed down.
  releaseRequest(irp);
  return m_lowerDevice->Call(irp);
}

NTSTATUS KPnpDevice::poCallLower(PIRP irp)
{
  releaseRequest(irp);
  return m_lowerDevice->PoCall(irp);
}

// ---- dispatch ------------------------------------------------------------------------------------------------

NTSTATUS KPnpDevice::callHandler(PIRP irp)
{
  return KDevice::dispatch(irp);
}

NTSTATUS KPnpDevice::dispatch(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  // Counting comes before the state is read. Removal sets its state bits first and then waits for
  // the count, so an IRP that still finds the device present is one the removal waits for.
  countRequest(irp);
  bool gone = (PnpState() & (PNP_REMOVED | PNP_SURPRISE_REMOVED)) != 0;

  switch (major) {
  case IRP_MJ_CREATE:
    return dispatchCreate(irp);
  case IRP_MJ_CLOSE:
    return dispatchClose(irp);
  case IRP_MJ_CLEANUP:
  case IRP_MJ_SHUTDOWN:
    // Cleanup means that the last handle to the file is closed, so requests held for it have
    // nobody left to wait for them.
    if (m_pnpPolicy.hold & HOLD_CANCEL_AT_CLEANUP) {
      cancelHeldIrps(stack->FileObject);
    }
    return callHandler(irp);
  case IRP_MJ_POWER:
  case IRP_MJ_SYSTEM_CONTROL:
  case IRP_MJ_PNP:
    // A device that is gone refuses these requests with one exception: after a surprise removal
    // the final REMOVE_DEVICE must still get through, since that is what tears the device down.
    // Once PNP_REMOVED is set, even that one is refused.
    if (!gone || ((PnpState() & PNP_SURPRISE_REMOVED) && !(PnpState() & PNP_REMOVED) && major == IRP_MJ_PNP &&
                  stack->MinorFunction == IRP_MN_REMOVE_DEVICE)) {
      return callHandler(irp);
    }
    if (major == IRP_MJ_POWER) {
      // A refused power IRP must still make way for the next one, or later power IRPs for the
      // device could stay queued.
      PoStartNextPowerIrp(irp);
    }
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_DELETE_PENDING);
  default:
    return dispatchIo(irp);
  }
}

NTSTATUS KPnpDevice::dispatchCreate(PIRP irp)
{
  // Not alertable: an alerted wait would run CREATE without the mutex and release one it does not own.
  m_mutex.Wait(KernelMode, FALSE);
  // Tested under the mutex, which pnpRemove holds while it sets PNP_REMOVED. A CREATE that waited
  // for the mutex during a removal therefore sees the new state and fails here.
  if (PnpState() & (PNP_REMOVED | PNP_SURPRISE_REMOVED)) {
    m_mutex.Release();
    return complete(irp, STATUS_DELETE_PENDING);
  }
  NTSTATUS status = callHandler(irp);
  if (NT_SUCCESS(status)) {
    // Raised before the mutex is released, so a removal that gets the mutex next sees this open
    // and leaves the deletion to the last CLOSE.
    m_openCount.increment();
    if (CurrentDevicePowerState() != PowerDeviceD0 && (m_powerPolicy.general & POWER_UP_AT_CREATE)) {
      requestDevicePowerIrpWait(IRP_MN_SET_POWER, PowerDeviceD0, nullptr);
    }
  }
  m_mutex.Release();
  return status;
}

// The removal clears PNP_REMOVING before it reads the open count, and a CLOSE completing on another thread drops the
// count before it reads the state: at least one of them sees both, and the claim makes it exactly one.
bool KPnpDevice::claimDeletion()
{
  // The exchange stands last on purpose: && stops at the first false condition, so the claim is
  // used up only when the device may really be deleted. Were it first, one early call would block
  // every later one.
  return m_openCount.value() == 0 && (PnpState() & PNP_REMOVED) && (m_pnpPolicy.general & PNP_DELETE_AT_REMOVE) &&
         !(PnpState() & PNP_REMOVING) && InterlockedExchange(&m_deletionClaimed, 1) == 0;
}

bool KPnpDevice::closeCompleted(PIRP irp)
{
  // A CLOSE completed while dispatchClose is still inside its handler is found here and its
  // pointer swapped to null. The open count is then left to dispatchClose; only a CLOSE completed
  // after the handler returned is counted below.
  if (__sync_bool_compare_and_swap(&m_closeInHandler, irp, nullptr)) {
    return false;
  }
  m_openCount.decrement();
  return claimDeletion();
}

NTSTATUS KPnpDevice::dispatchClose(PIRP irp)
{
  m_mutex.Wait(KernelMode, FALSE);
  // The mutex admits one CLOSE at a time, so a single field is enough. It is set before the
  // handler runs because the handler may complete the IRP at once.
  m_closeInHandler = irp;
  NTSTATUS status = callHandler(irp);
  // A CLOSE cannot fail for the file, which is gone whatever the handler answers; only a pending one is not
  // done yet.
  bool closedNow = true;
  if (status == STATUS_PENDING) {
    // Two threads can race for this swap. If it succeeds, the IRP is still outstanding and
    // closeCompleted will lower the open count later; if the pointer is already null, the
    // completion came first and left the count to this function. Either way the count drops once.
    // The pointer is only compared, as the IRP may already be freed.
    closedNow = !__sync_bool_compare_and_swap(&m_closeInHandler, irp, nullptr);
  } else {
    m_closeInHandler = nullptr;
  }
  if (closedNow) {
    m_openCount.decrement();
    if (claimDeletion()) {
      // The mutex is a member of the device, so it is released before the deletion begins.
      m_mutex.Release();
      deleteAfterDispatches();
      return status;
    }
  }
  // A CLOSE that is still pending keeps its open counted, so the device does not go to its idle
  // state before that CLOSE is done.
  if (m_openCount.value() == 0 && CurrentDevicePowerState() != m_powerPolicy.idleState &&
      (m_powerPolicy.general & POWER_DOWN_AT_LAST_CLOSE)) {
    requestDevicePowerIrpWait(IRP_MN_SET_POWER, m_powerPolicy.idleState, nullptr);
  }
  m_mutex.Release();
  return status;
}

// The state bits, the power transitions and the device power state each hold IRPs only if the
// matching policy bit asks for it, with one exception. While the device is out of D0 and the
// system is not in its working state, IRPs are held whatever the policy: powering up for I/O makes
// no sense while the system sleeps.
bool KPnpDevice::mustHold() const
{
  ULONG state = PnpState();
  ULONG hold = m_pnpPolicy.hold;
  ULONG powerHold = m_powerPolicy.powerHold;
  ULONG power = PowerFlags();
  return ((state & PNP_STOP_PENDING) && (hold & HOLD_WHILE_STOP_PENDING)) ||
         ((state & PNP_REMOVE_PENDING) && (hold & HOLD_WHILE_REMOVE_PENDING)) ||
         (!(state & PNP_STARTED) && (hold & HOLD_WHILE_NOT_STARTED)) ||
         ((power & POWER_TO_D1D2_PENDING) && (powerHold & POWER_HOLD_WHILE_TO_D1D2)) ||
         ((power & POWER_TO_D3_PENDING) && (powerHold & POWER_HOLD_WHILE_TO_D3)) ||
         (CurrentDevicePowerState() != PowerDeviceD0 &&
          ((powerHold & (POWER_HOLD_WHILE_NOT_D0 | POWER_HOLD_WHILE_NOT_D0_TOO)) ||
           CurrentSystemPowerState() != PowerSystemWorking));
}

NTSTATUS KPnpDevice::dispatchIo(PIRP irp)
{
  ULONG state = PnpState();
  // Comes first, so that a removed device fails the IRP and does not put it in the hold queue.
  if ((state & (PNP_REMOVED | PNP_SURPRISE_REMOVED)) && (m_pnpPolicy.general & PNP_FAIL_IO_WHEN_REMOVED)) {
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_DELETE_PENDING);
  }
  // The usual case: started, at full power and no transition pending. It skips the policy tests
  // below.
  if ((state & PNP_STARTED) && CurrentDevicePowerState() == PowerDeviceD0 &&
      !(state & (PNP_STOP_PENDING | PNP_REMOVE_PENDING)) && !(PowerFlags() & POWER_TO_SLEEP_PENDING)) {
    return callHandler(irp);
  }
  // Holding goes before failing. The default policy sets both HOLD_WHILE_NOT_STARTED and
  // PNP_FAIL_IO_WHEN_NOT_STARTED, so an IRP that reaches this point before the start is held and
  // replayed by pnpStart; the failure below applies only when the hold bit is off.
  if (mustHold()) {
    return holdIrp(irp);
  }
  if (!(state & PNP_STARTED) && (m_pnpPolicy.general & PNP_FAIL_IO_WHEN_NOT_STARTED)) {
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_UNSUCCESSFUL);
  }
  if (CurrentDevicePowerState() != PowerDeviceD0 && (m_powerPolicy.general & POWER_UP_FOR_IO) &&
      getCurrentIrql() < DISPATCH_LEVEL) {
    NTSTATUS status = requestDevicePowerIrpWait(IRP_MN_SET_POWER, PowerDeviceD0, nullptr);
    if (!NT_SUCCESS(status)) {
      irp->IoStatus.Information = 0;
      return complete(irp, status);
    }
  }
  return callHandler(irp);
}

// ---- the hold queue ------------------------------------------------------------------------------------------

NTSTATUS KPnpDevice::holdIrp(PIRP irp)
{
  // A held IRP leaves the count, or WaitStop would wait for an IRP that itself waits for a later
  // transition. Its replay goes through dispatch, which counts it again.
  releaseRequest(irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (!irp->Cancel) {
    // Marked while the lock is held: once the IRP is in the queue and the lock is free, another
    // thread may replay or cancel it and complete it.
    IoMarkIrpPending(irp);
    m_holdQueue.spinListInsertTail(irp);
    // Queueing and setting the cancel routine happen under one hold of the cancel lock, so
    // heldIrpCancel cannot run for an IRP that is not in the queue yet.
    IoSetCancelRoutine(irp, heldIrpCancel);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);
  // Cancellation came before the IRP could be held. With no cancel routine set, nobody else will
  // complete it, so it ends here.
  if (irp->CancelRoutine == nullptr) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return STATUS_CANCELLED;
}

VOID NTAPI KPnpDevice::heldIrpCancel(PDEVICE_OBJECT deviceObject, PIRP irp)
{
  // DeviceExtension is a void pointer to the KDevice part, so the cast goes to that type first and
  // from there to the derived class.
  auto* device = static_cast<KPnpDevice*>(static_cast<KDevice*>(deviceObject->DeviceExtension));
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  // Every take-off of the hold queue runs under the cancel spin lock, so the IRP is still listed here.
  device->m_holdQueue.spinListRemove(irp);
  // The I/O manager enters a cancel routine with the cancel lock held and the old IRQL in
  // CancelIrql. The lock must be given up before the completion, which may run other drivers'
  // routines.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

void KPnpDevice::releaseHeldIrps(bool fail)
{
  replayOrFailHeld(fail ? STATUS_DELETE_PENDING : STATUS_SUCCESS);
}

// Takes the whole hold queue at once, so that an IRP held again by its replay waits for the next transition
// instead of being replayed in a loop.
void KPnpDevice::replayOrFailHeld(NTSTATUS status)
{
  // The local list uses the same link field in the IRP as the hold queue, so an IRP has to leave
  // one before it enters the other.
  KLinkedList taken(irpListLinkOffset);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (PIRP irp = static_cast<PIRP>(m_holdQueue.spinListRemoveHead())) {
    // From here on a cancel request only sets the Cancel flag, and the IRP belongs to this
    // function. That is why the flag is tested again below, after the lock is released.
    IoSetCancelRoutine(irp, nullptr);
    taken.InsertTail(irp);
  }
  IoReleaseCancelSpinLock(irql);

  while (PIRP irp = static_cast<PIRP>(taken.RemoveHead())) {
    if (irp->Cancel) {
      irp->IoStatus.Information = 0;
      irp->IoStatus.Status = STATUS_CANCELLED;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    } else if (!NT_SUCCESS(status)) {
      irp->IoStatus.Information = 0;
      irp->IoStatus.Status = status;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    } else {
      // The full dispatch judges the IRP by the state as it is now, so it may be run, failed or
      // held again. Callers must therefore change the state before they release the queue.
      dispatch(irp);
    }
  }
}

void KPnpDevice::cancelHeldIrps(PFILE_OBJECT fileObject)
{
  KLinkedList aside(irpListLinkOffset);
  KLinkedList kept(irpListLinkOffset);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (PIRP irp = static_cast<PIRP>(m_holdQueue.spinListRemoveHead())) {
    // A null fileObject picks the IRPs that have no file, which pnpStop uses. For a queue of A1,
    // B1, A2 and file A, A1 and A2 go aside and B1 is kept.
    if (!irp->Cancel && IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject) {
      IoSetCancelRoutine(irp, nullptr);
      aside.InsertTail(irp);
    } else {
      kept.InsertTail(irp);
    }
  }
  // The kept IRPs go back in their old order and under the same hold of the lock, so a cancel
  // routine waiting for that lock finds its IRP in the queue again.
  while (PIRP irp = static_cast<PIRP>(kept.RemoveHead())) {
    m_holdQueue.spinListInsertTail(irp);
  }
  IoReleaseCancelSpinLock(irql);
  // Completed only after the lock is released, since completion routines must not run under the
  // cancel lock.
  while (PIRP irp = static_cast<PIRP>(aside.RemoveHead())) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// ---- waits ---------------------------------------------------------------------------------------------------

NTSTATUS KPnpDevice::WaitStop(LONGLONG timeout)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "WaitStop() ..., %d request outstanding", m_requestCount.value());
  }
  // A thread cannot block at DISPATCH_LEVEL, so the wait is refused there.
  if (getCurrentIrql() >= DISPATCH_LEVEL) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "! bad Irql for waitStop");
    }
    return STATUS_UNSUCCESSFUL;
  }
  LARGE_INTEGER due;
  // Kernel timeouts count units of 100 ns and are relative when negative, so either sign given
  // here means a relative time: 50000000 becomes -50000000, a wait of 5 seconds. Zero passes no
  // timeout and waits without limit.
  due.QuadPart = timeout > 0 ? -timeout : timeout;
  return m_stopEvent.Wait(KernelMode, FALSE, timeout != 0 ? &due : nullptr);
}

NTSTATUS KPnpDevice::WaitRemove(LONGLONG timeout)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "WaitRemove() ..., %d request outstanding", m_requestCount.value());
  }
  if (getCurrentIrql() >= DISPATCH_LEVEL) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "! bad Irql for waitRemove");
    }
    return STATUS_UNSUCCESSFUL;
  }
  LARGE_INTEGER due;
  due.QuadPart = timeout > 0 ? -timeout : timeout;
  // The event is set when the count reaches 0, which needs the base count to be given up as well;
  // pnpRemove does that just before it waits.
  NTSTATUS status = m_removeEvent.Wait(KernelMode, FALSE, timeout != 0 ? &due : nullptr);
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "WaitRemove() exit %X", status);
  }
  return status;
}

// ---- PnP -----------------------------------------------------------------------------------------------------

void KPnpDevice::setDefaultPnpPolicies()
{
  m_pnpPolicy.general = PNP_FAIL_IO_WHEN_REMOVED | PNP_FAIL_IO_WHEN_NOT_STARTED | PNP_DELETE_AT_REMOVE |
                        PNP_WAIT_REQUESTS_AT_REMOVE | PNP_DETACH_AT_REMOVE | PNP_KEEP_DEVICE_OBJECT |
                        PNP_MANAGE_INTERFACES;
  // A stop is refused for an open handle or for another running request, a removal only for an
  // open handle.
  m_pnpPolicy.queryStop = QUERY_REFUSE_WHILE_OPEN | QUERY_REFUSE_WHILE_BUSY;
  m_pnpPolicy.queryRemove = QUERY_REFUSE_WHILE_OPEN;
  // The two replay bits belong with the pending-state holds: without them the IRPs held during a
  // query would stay in the queue after the query is cancelled. IRPs held before the start need no
  // such bit, as pnpStart replays them on success.
  m_pnpPolicy.hold = HOLD_WHILE_REMOVE_PENDING | HOLD_WHILE_STOP_PENDING | HOLD_WHILE_NOT_STARTED |
                     HOLD_CANCEL_AT_CLEANUP | HOLD_FAIL_AT_REMOVE | HOLD_REPLAY_AT_CANCEL_STOP |
                     HOLD_REPLAY_AT_CANCEL_REMOVE;
  // For start, cancel-stop and cancel-remove the forward bit sends the IRP down and waits before
  // the hook runs, while the complete bit finishes it afterwards. For the other requests either
  // bit is enough for the framework to finish the IRP.
  m_pnpPolicy.forward = FORWARD_START | FORWARD_CANCEL_STOP | FORWARD_CANCEL_REMOVE | FORWARD_QUERY_STOP |
                        FORWARD_STOP | FORWARD_QUERY_REMOVE | FORWARD_REMOVE | FORWARD_QUERY_PNP_DEVICE_STATE |
                        FORWARD_SURPRISE_REMOVAL;
  m_pnpPolicy.complete = COMPLETE_START | COMPLETE_STOP | COMPLETE_QUERY_REMOVE | COMPLETE_QUERY_STOP |
                         COMPLETE_CANCEL_REMOVE | COMPLETE_CANCEL_STOP | COMPLETE_REMOVE |
                         COMPLETE_QUERY_PNP_DEVICE_STATE | COMPLETE_SURPRISE_REMOVAL;
  // Zero makes the waits in pnpRemove last until the requests are done, however long that takes.
  m_pnpPolicy.removalTimeout = 0;
}

// Answers success without completing the IRP.
NTSTATUS KPnpDevice::DefaultPnP(PIRP)
{
  return STATUS_SUCCESS;
}

// The hooks only supply a status when the policy lets the framework finish the IRP; the pnp...
// caller then completes it or passes it down, so a hook must not do so as well. Otherwise the IRP
// goes to DefaultPnP.
NTSTATUS KPnpDevice::OnStartDevice(PIRP irp)
{
  return (m_pnpPolicy.complete & COMPLETE_START) ? STATUS_SUCCESS : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnStopDevice(PIRP irp)
{
  // Either bit will do, because pnpStop finishes the IRP for either.
  return ((m_pnpPolicy.complete & COMPLETE_STOP) || (m_pnpPolicy.forward & FORWARD_STOP)) ? STATUS_SUCCESS
                                                                                          : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnQueryRemoveDevice(PIRP irp)
{
  return ((m_pnpPolicy.complete & COMPLETE_QUERY_REMOVE) || (m_pnpPolicy.forward & FORWARD_QUERY_REMOVE))
             ? STATUS_SUCCESS
             : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnRemoveDevice(PIRP irp)
{
  return ((m_pnpPolicy.complete & COMPLETE_REMOVE) || (m_pnpPolicy.forward & FORWARD_REMOVE)) ? STATUS_SUCCESS
                                                                                              : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnCancelRemoveDevice(PIRP irp)
{
  // Only the complete bit matters here: forwarding has already happened and the IRP has come back
  // unfinished, so it still needs someone to complete it.
  return (m_pnpPolicy.complete & COMPLETE_CANCEL_REMOVE) ? STATUS_SUCCESS : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnQueryStopDevice(PIRP irp)
{
  return ((m_pnpPolicy.complete & COMPLETE_QUERY_STOP) || (m_pnpPolicy.forward & FORWARD_QUERY_STOP)) ? STATUS_SUCCESS
                                                                                                      : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnCancelStopDevice(PIRP irp)
{
  return (m_pnpPolicy.complete & COMPLETE_CANCEL_STOP) ? STATUS_SUCCESS : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnQueryPnpDeviceState(PIRP irp)
{
  return ((m_pnpPolicy.complete & COMPLETE_QUERY_PNP_DEVICE_STATE) ||
          (m_pnpPolicy.forward & FORWARD_QUERY_PNP_DEVICE_STATE))
             ? STATUS_SUCCESS
             : DefaultPnP(irp);
}

NTSTATUS KPnpDevice::OnSurpriseRemoval(PIRP irp)
{
  return ((m_pnpPolicy.complete & COMPLETE_SURPRISE_REMOVAL) || (m_pnpPolicy.forward & FORWARD_SURPRISE_REMOVAL))
             ? STATUS_SUCCESS
             : DefaultPnP(irp);
}

// Requests that change the PnP state, and the device state query, go through the pnp... methods,
// which wrap their hook with the policy steps. The others go straight to their hook, which is then
// responsible for finishing the IRP.
NTSTATUS KPnpDevice::Pnp(PIRP irp)
{
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
  case IRP_MN_START_DEVICE:
    return pnpStart(irp);
  case IRP_MN_QUERY_REMOVE_DEVICE:
    return pnpQueryRemove(irp);
  case IRP_MN_REMOVE_DEVICE:
    return pnpRemove(irp);
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    return pnpCancelRemove(irp);
  case IRP_MN_STOP_DEVICE:
    return pnpStop(irp);
  case IRP_MN_QUERY_STOP_DEVICE:
    return pnpQueryStop(irp);
  case IRP_MN_CANCEL_STOP_DEVICE:
    return pnpCancelStop(irp);
  case IRP_MN_QUERY_DEVICE_RELATIONS:
    return OnQueryDeviceRelations(irp);
  case IRP_MN_QUERY_INTERFACE:
    return OnQueryInterface(irp);
  case IRP_MN_QUERY_CAPABILITIES:
    return OnQueryCapabilities(irp);
  case IRP_MN_QUERY_RESOURCES:
    return OnQueryResources(irp);
  case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    return OnQueryResourceRequirements(irp);
  case IRP_MN_QUERY_DEVICE_TEXT:
    return OnQueryDeviceText(irp);
  case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    return OnFilterResourceRequirements(irp);
  case IRP_MN_READ_CONFIG:
    return OnReadConfig(irp);
  case IRP_MN_WRITE_CONFIG:
    return OnWriteConfig(irp);
  case IRP_MN_EJECT:
    return OnEject(irp);
  case IRP_MN_SET_LOCK:
    return OnSetLock(irp);
  case IRP_MN_QUERY_ID:
    return OnQueryId(irp);
  case IRP_MN_QUERY_PNP_DEVICE_STATE:
    return pnpQueryDeviceState(irp);
  case IRP_MN_QUERY_BUS_INFORMATION:
    return OnQueryBusInformation(irp);
  case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    return OnDeviceUsageNotification(irp);
  case IRP_MN_SURPRISE_REMOVAL:
    return pnpSurpriseRemoval(irp);
  case IRP_MN_EXTRA_PNP_MINOR:
    return OnPnpMinor87(irp);
  default:
    return DefaultPnP(irp);
  }
}

bool KPnpDevice::forwardAndWait(PIRP irp, NTSTATUS* status)
{
  // The location is copied, not skipped, because callSynchronous needs the next location for its
  // completion routine.
  IoCopyCurrentIrpStackLocationToNext(irp);
  *status = m_lowerDevice->callSynchronous(irp, true, nullptr);
  // On failure the IRP is completed here, so a caller that gets false must return without touching
  // it. On success the true passed as keepIrp has stopped the completion, and the IRP is the
  // caller's again.
  if (!NT_SUCCESS(*status)) {
    complete(irp, *status);
    return false;
  }
  return true;
}

// A PnP IRP the framework finishes: down the stack when it may go there, else completed with the status. Without a
// lower device it is completed too, so that no IRP is left unfinished.
NTSTATUS KPnpDevice::passDownOrComplete(PIRP irp, bool passDown, NTSTATUS status)
{
  if (passDown && m_lowerDevice != nullptr) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    // The caller gets the lower driver's answer; the status parameter counts only when the IRP is
    // completed here.
    return callLower(irp);
  }
  return complete(irp, status);
}

// The start-I/O IRP is taken under the cancel spin lock with its cancel routine (from IoStartPacket) cleared; one
// whose cancel routine already runs (the requester cancelled it) is left to that routine, so that it ends once.
void KPnpDevice::cancelCurrentIrp()
{
  PDEVICE_OBJECT deviceObject = DeviceObject();
  if (deviceObject == nullptr) {
    return;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP current = deviceObject->CurrentIrp;
  // The order of the two tests matters. An old routine that was not null shows that cancellation
  // had not begun, so the IRP is ours. With no old routine, the Cancel flag decides: clear means
  // that the IRP simply had none and is taken, set means that its routine has already been called.
  bool taken = current != nullptr && (IoSetCancelRoutine(current, nullptr) != nullptr || !current->Cancel);
  if (taken) {
    deviceObject->CurrentIrp = nullptr;
  }
  IoReleaseCancelSpinLock(irql);
  if (taken) {
    current->IoStatus.Information = 0;
    // Goes through completeRequest so that the mark, if present, also takes the IRP out of the
    // count.
    completeRequest(current, STATUS_CANCELLED);
  }
}

NTSTATUS KPnpDevice::pnpStart(PIRP irp)
{
  NTSTATUS status = STATUS_SUCCESS;
  // The lower drivers must have started the device before this one may use it, so the hook runs
  // only after they succeed.
  if ((m_pnpPolicy.forward & FORWARD_START) && m_lowerDevice != nullptr && !forwardAndWait(irp, &status)) {
    return status;
  }
  status = OnStartDevice(irp);
  if (NT_SUCCESS(status)) {
    if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) && (m_powerPolicy.waitWake & WAIT_WAKE_ARM_AT_START)) {
      requestDevicePowerIrp(IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, nullptr, nullptr);
    }
    if (m_powerPolicy.general & POWER_QUERY_CAPABILITIES) {
      queryCapabilities();
    }
    // Must be set before the held IRPs are released below: their replay tests this bit and would
    // put them back in the queue without it.
    m_pnpState.set(PNP_STARTED);
  } else {
    m_pnpState.clear(PNP_STARTED);
  }
  if (m_pnpPolicy.complete & COMPLETE_START) {
    // The IRP may be freed by this, so the rest of the method works from status alone.
    complete(irp, status);
  }
  if (NT_SUCCESS(status)) {
    if (m_pnpPolicy.general & PNP_MANAGE_INTERFACES) {
      enableDeviceInterfaces(nullptr);
    }
    // What was held while the device was not started goes on now.
    releaseHeldIrps(false);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpQueryRemove(PIRP irp)
{
  // The base count and this IRP make 2, so a count of 3 or more means that some other request is
  // running.
  if (((m_pnpPolicy.queryRemove & QUERY_REFUSE_WHILE_OPEN) && m_openCount.value() > 0) ||
      ((m_pnpPolicy.queryRemove & QUERY_REFUSE_WHILE_BUSY) && m_requestCount.value() > 2)) {
    return complete(irp, STATUS_DEVICE_BUSY);
  }
  NTSTATUS status = OnQueryRemoveDevice(irp);
  if (NT_SUCCESS(status)) {
    // From here on new I/O no longer takes the direct path in dispatchIo and is held if the policy
    // says so.
    m_pnpState.set(PNP_REMOVE_PENDING);
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, " Remove pending ....");
    }
    if (m_pnpPolicy.queryRemove & QUERY_CANCEL_CURRENT_IRP) {
      cancelCurrentIrp();
    }
  } else {
    m_pnpState.clear(PNP_REMOVE_PENDING);
  }
  if ((m_pnpPolicy.forward & FORWARD_QUERY_REMOVE) || (m_pnpPolicy.complete & COMPLETE_QUERY_REMOVE)) {
    // Lower drivers are asked only when this one agrees; a refusal by the hook completes the IRP
    // at once with its status.
    if ((PnpState() & PNP_REMOVE_PENDING) && m_lowerDevice != nullptr) {
      return passDownOrComplete(irp, true, status);
    }
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, " complete Remove");
    }
    return complete(irp, status);
  }
  return status;
}

void KPnpDevice::deleteLink()
{
  PUNICODE_STRING link = LinkName();
  // An unnamed or already removed link is skipped.
  if (link != nullptr && link->Length != 0) {
    IoDeleteSymbolicLink(link);
    // The destructor then deletes no link; the buffer goes with the name.
    link->Length = 0;
  }
}

// A CREATE or CLOSE counted while the removal runs waits for the mutex with its count held (a CREATE then fails,
// the device being removed): the removal's waits for the count must not hold the mutex.
void KPnpDevice::waitUnlocked(NTSTATUS (KPnpDevice::*wait)(LONGLONG timeout))
{
  // A kernel mutex can be taken repeatedly by its owner, so the caller must hold it exactly once
  // for this release to let other threads in.
  m_mutex.Release();
  (this->*wait)(m_pnpPolicy.removalTimeout);
  m_mutex.Wait(KernelMode, FALSE);
}

// Runs the removal in stages tied to the request count. With one I/O still running the count is 3:
// the base, this IRP and that I/O. Releasing this IRP gives 2, the end of the I/O gives 1 and
// wakes WaitStop, and dropping the base gives 0 and wakes WaitRemove. Only then are the link and
// the device taken down.
NTSTATUS KPnpDevice::pnpRemove(PIRP irp)
{
  m_mutex.Wait(KernelMode, FALSE);
  // PNP_REMOVED turns new requests away from now on, while PNP_REMOVING keeps a CLOSE on another
  // thread from claiming the deletion before this method is done.
  m_pnpState.set(PNP_REMOVING | PNP_REMOVED);
  if (m_pnpPolicy.hold & HOLD_FAIL_AT_REMOVE) {
    releaseHeldIrps(true);
  }
  if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) && (m_powerPolicy.waitWake & WAIT_WAKE_CANCEL_AT_REMOVE)) {
    cancelWaitWake();
  }
  if (m_pnpPolicy.general & PNP_MANAGE_INTERFACES) {
    disableDeviceInterfaces(nullptr);
  }
  NTSTATUS status = OnRemoveDevice(irp);
  bool finish = (m_pnpPolicy.forward & FORWARD_REMOVE) || (m_pnpPolicy.complete & COMPLETE_REMOVE);
  if (finish) {
    // Without this the wait below would include the remove IRP itself and could not end.
    releaseRequest(irp);
  }
  if (m_pnpPolicy.general & PNP_WAIT_REQUESTS_AT_REMOVE) {
    // The wait comes before the IRP goes down, because running requests may still need the lower
    // device.
    waitUnlocked(&KPnpDevice::WaitStop);
  }
  if (finish) {
    if (m_lowerDevice != nullptr) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // Called directly, as releaseRequest has already taken the IRP out of the count.
      status = m_lowerDevice->Call(irp);
    } else {
      irp->IoStatus.Status = status;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
  }
  if ((m_pnpPolicy.general & PNP_DETACH_AT_REMOVE) && m_lowerDevice != nullptr) {
    // Detached only after the call, which still needs the lower device to send the IRP to.
    m_lowerDevice->Detach();
    m_lowerDevice = nullptr;
  }
  // Gives up the base count from the constructor, so that the last request to leave brings the
  // count to 0.
  dropRequestCount();
  if (m_pnpPolicy.general & PNP_WAIT_REQUESTS_AT_REMOVE) {
    waitUnlocked(&KPnpDevice::WaitRemove);
  }
  deleteLink();
  if (!(m_pnpPolicy.general & PNP_KEEP_DEVICE_OBJECT)) {
    // Another owner deletes the DEVICE_OBJECT; the destructor leaves it alone.
    forgetDeviceObject();
  }
  m_pnpState.clear(PNP_STARTED | PNP_REMOVE_PENDING | PNP_STOP_PENDING | PNP_REMOVING);
  // Fails while a handle is open; the last CLOSE then claims the deletion in its turn.
  if (claimDeletion()) {
    // Released first because the mutex is part of the device about to be deleted.
    m_mutex.Release();
    deleteRemoved();
    return status;
  }
  m_mutex.Release();
  return status;
}

NTSTATUS KPnpDevice::pnpCancelRemove(PIRP irp)
{
  NTSTATUS status = STATUS_SUCCESS;
  // The lower drivers resume first, so that the replayed IRPs find them working again.
  if ((m_pnpPolicy.forward & FORWARD_CANCEL_REMOVE) && m_lowerDevice != nullptr && !forwardAndWait(irp, &status)) {
    return status;
  }
  status = OnCancelRemoveDevice(irp);
  // Cleared before the release, since IRPs replayed with the bit still set would be held again.
  m_pnpState.clear(PNP_REMOVE_PENDING);
  if (m_pnpPolicy.hold & HOLD_REPLAY_AT_CANCEL_REMOVE) {
    releaseHeldIrps(false);
  }
  if (m_pnpPolicy.complete & COMPLETE_CANCEL_REMOVE) {
    complete(irp, status);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpStop(PIRP irp)
{
  if (m_pnpPolicy.hold & HOLD_CANCEL_FILELESS_AT_STOP) {
    cancelHeldIrps(nullptr);
  }
  if ((m_powerPolicy.general & POWER_WAIT_WAKE_ENABLED) && (m_powerPolicy.waitWake & WAIT_WAKE_CANCEL_AT_STOP)) {
    cancelWaitWake();
  }
  NTSTATUS status = OnStopDevice(irp);
  if ((m_pnpPolicy.forward & FORWARD_STOP) || (m_pnpPolicy.complete & COMPLETE_STOP)) {
    if (PnpState() & PNP_STARTED) {
      // Cleared before the IRP goes down, so that I/O arriving while the lower drivers stop no
      // longer goes straight to the handler.
      m_pnpState.clear(PNP_STARTED);
      status = passDownOrComplete(irp, true, STATUS_SUCCESS);
    } else {
      // A device that was not started has nothing to stop below, so the IRP ends here.
      status = complete(irp, STATUS_SUCCESS);
    }
  }
  // Also covers the policy under which the framework does not finish the IRP and the branch above
  // is skipped.
  m_pnpState.clear(PNP_STARTED | PNP_STOP_PENDING);
  if (m_pnpPolicy.general & PNP_MANAGE_INTERFACES) {
    disableDeviceInterfaces(nullptr);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpQueryStop(PIRP irp)
{
  if (((m_pnpPolicy.queryStop & QUERY_REFUSE_WHILE_OPEN) && m_openCount.value() > 0) ||
      ((m_pnpPolicy.queryStop & QUERY_REFUSE_WHILE_BUSY) && m_requestCount.value() > 2)) {
    return complete(irp, STATUS_DEVICE_BUSY);
  }
  NTSTATUS status = OnQueryStopDevice(irp);
  if (NT_SUCCESS(status)) {
    m_pnpState.set(PNP_STOP_PENDING);
    if (m_pnpPolicy.queryStop & QUERY_CANCEL_CURRENT_IRP) {
      cancelCurrentIrp();
    }
  } else {
    m_pnpState.clear(PNP_STOP_PENDING);
  }
  if ((m_pnpPolicy.forward & FORWARD_QUERY_STOP) || (m_pnpPolicy.complete & COMPLETE_QUERY_STOP)) {
    // The query goes down only if the hook agreed and the device is started; otherwise it is
    // completed here with the hook's status.
    bool down = (PnpState() & PNP_STOP_PENDING) && (PnpState() & PNP_STARTED);
    return passDownOrComplete(irp, down, status);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpCancelStop(PIRP irp)
{
  NTSTATUS status = STATUS_SUCCESS;
  // If a lower driver fails the request, the stop stays pending and the held IRPs stay in the
  // queue.
  if ((m_pnpPolicy.forward & FORWARD_CANCEL_STOP) && m_lowerDevice != nullptr && !forwardAndWait(irp, &status)) {
    return status;
  }
  status = OnCancelStopDevice(irp);
  // Must come before the replay, which tests this bit.
  m_pnpState.clear(PNP_STOP_PENDING);
  if (m_pnpPolicy.hold & HOLD_REPLAY_AT_CANCEL_STOP) {
    releaseHeldIrps(false);
  }
  if (m_pnpPolicy.complete & COMPLETE_CANCEL_STOP) {
    complete(irp, status);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpQueryDeviceState(PIRP irp)
{
  NTSTATUS status = OnQueryPnpDeviceState(irp);
  if (NT_SUCCESS(status) && ((m_pnpPolicy.forward & FORWARD_QUERY_PNP_DEVICE_STATE) ||
                             (m_pnpPolicy.complete & COMPLETE_QUERY_PNP_DEVICE_STATE))) {
    // Only a started device with no stop pending asks the lower drivers; in other states the
    // hook's status is the answer.
    bool down = !(PnpState() & PNP_STOP_PENDING) && (PnpState() & PNP_STARTED);
    if (down) {
      // The lower stack answers the state; the IRP keeps what it carries.
      IoSkipCurrentIrpStackLocation(irp);
      return m_lowerDevice != nullptr ? callLower(irp) : complete(irp, status);
    }
    return complete(irp, status);
  }
  return status;
}

NTSTATUS KPnpDevice::pnpSurpriseRemoval(PIRP irp)
{
  // Set before anything else so that new requests see the device as gone. PNP_REMOVED is left
  // unset: dispatch still lets the later REMOVE_DEVICE through, and claimDeletion cannot succeed
  // before it.
  m_pnpState.set(PNP_SURPRISE_REMOVED);
  if (m_pnpPolicy.hold & HOLD_FAIL_AT_REMOVE) {
    releaseHeldIrps(true);
  }
  NTSTATUS status = OnSurpriseRemoval(irp);
  if ((m_pnpPolicy.forward & FORWARD_SURPRISE_REMOVAL) || (m_pnpPolicy.complete & COMPLETE_SURPRISE_REMOVAL)) {
    status = passDownOrComplete(irp, true, status);
  }
  m_pnpState.clear(PNP_REMOVE_PENDING | PNP_STOP_PENDING | PNP_STARTED);
  return status;
}

// ---- device interfaces ---------------------------------------------------------------------------------------

PUNICODE_STRING KPnpDevice::registerDeviceInterface(const GUID* interfaceClass, PUNICODE_STRING referenceString)
{
  // Its link is walked under the list's spin lock, at DISPATCH_LEVEL.
  auto* record = static_cast<deviceInterfaceRecord*>(operator new(sizeof(deviceInterfaceRecord), NonPagedPool));
  if (record == nullptr) {
    return nullptr;
  }
  memset(record, 0, sizeof(*record));
  // Only the pointer is stored, so the GUID must live as long as the record.
  record->interfaceClass = interfaceClass;
  NTSTATUS status =
      IoRegisterDeviceInterface(m_physicalDeviceObject, interfaceClass, referenceString, &record->symbolicLinkName);
  if (!NT_SUCCESS(status)) {
    // The record is not in the list yet, so freeing it is all the undoing needed.
    operator delete(record, NonPagedPool);
    return nullptr;
  }
  m_interfaces.spinListInsertTail(record);
  // The string belongs to the record, and the destructor frees its buffer; callers may read it or
  // pass it to enableDeviceInterfaces but must not free it.
  return &record->symbolicLinkName;
}

// A name selects one interface, null all registered ones. The walk takes the list lock anew for
// each step instead of holding it throughout, because IoSetDeviceInterfaceState must be called at
// PASSIVE_LEVEL.
void KPnpDevice::enableDeviceInterfaces(PUNICODE_STRING name)
{
  if (name != nullptr) {
    IoSetDeviceInterfaceState(name, TRUE);
    return;
  }
  // Records change only at registration and destruction, never while the device runs PnP.
  for (auto* record = static_cast<deviceInterfaceRecord*>(m_interfaces.spinListHead()); record != nullptr;
       record = static_cast<deviceInterfaceRecord*>(m_interfaces.spinListNext(record))) {
    IoSetDeviceInterfaceState(&record->symbolicLinkName, TRUE);
  }
}

// The counterpart for stop and removal. It keeps the records, so a later start can enable the same
// interfaces again.
void KPnpDevice::disableDeviceInterfaces(PUNICODE_STRING name)
{
  if (name != nullptr) {
    IoSetDeviceInterfaceState(name, FALSE);
    return;
  }
  for (auto* record = static_cast<deviceInterfaceRecord*>(m_interfaces.spinListHead()); record != nullptr;
       record = static_cast<deviceInterfaceRecord*>(m_interfaces.spinListNext(record))) {
    IoSetDeviceInterfaceState(&record->symbolicLinkName, FALSE);
  }
}
