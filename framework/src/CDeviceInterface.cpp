#include "CDeviceInterface.h"

#include "CKernelPnpDevice.h"
#include "KDebugTrace.h"
#include "KTraceKernel.h"

namespace {

bool traceOn(ULONG bit)
{
  return (*pCommonMask & bit) != 0;
}

NTSTATUS startReadProc(PVOID owner, PIRP irp)
{
  return static_cast<CDeviceInterface*>(owner)->startRead(irp);
}

NTSTATUS startWriteProc(PVOID owner, PIRP irp)
{
  return static_cast<CDeviceInterface*>(owner)->startWrite(irp);
}

NTSTATUS startIoctlProc(PVOID owner, PIRP irp)
{
  return static_cast<CDeviceInterface*>(owner)->startIoControl(irp);
}

NTSTATUS completeThroughDevice(PIRP irp, NTSTATUS status)
{
  if (status != STATUS_PENDING) {
    KPnpDevice::completeRequest(irp, status);
  }
  return status;
}

} // namespace

CDeviceInterface::CDeviceInterface()
    : kdDriver(nullptr), kdDevice(nullptr), kdLowerDevice(nullptr), m_goingAway(0), m_instances(listLinkOffset),
      m_closing(listLinkOffset)
{
}

CDeviceInterface::~CDeviceInterface()
{
  if (traceOn(DBG_LIFETIME)) {
    dbPrint(DBG_LIFETIME, "~CDeviceInterface %p", this);
  }
  m_timer.Cancel();
  while (auto* instance = static_cast<CDeviceInstance*>(m_closing.spinListRemoveHead())) {
    instance->orphan();
  }
}

NTSTATUS CDeviceInterface::init(CKPnpDriver* driver, CKernelPnpDevice* device, KLowerDeviceBase* lowerDevice,
                                KRegKey* registryKey)
{
  if (traceOn(DBG_INIT)) {
    dbPrint(DBG_INIT, "CDeviceInterface::init(), this %p, kdDevice %p, kdDriver %p, kdLowerDevice %p", this, device,
            driver, lowerDevice);
  }
  kdDriver = driver;
  kdDevice = device;
  kdLowerDevice = lowerDevice;
  m_readQueue.setDispatchProc(this, startReadProc);
  m_writeQueue.setDispatchProc(this, startWriteProc);
  m_ioctlQueue.setDispatchProc(this, startIoctlProc);
  return onInit(registryKey);
}

PVOID CDeviceInterface::instanceCandidate(PIRP irp)
{
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->FileObject != nullptr) {
    if (stack->FileObject->FsContext == nullptr && traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "No FileObject->FsContext for IRP %p", irp);
    }
    return stack->FileObject->FsContext;
  }
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "No irpStack %X FileObject, MJ_xxx %X for IRP %p", stack, stack->MajorFunction, irp);
    }
    return nullptr;
  }
  if (irp->UserIosb == nullptr) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "No IRP FileObject, No UserIosb");
    }
    return nullptr;
  }
  if (irp->UserIosb->Information == 0 && traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "No irp->UserIosb->Information");
  }
  return reinterpret_cast<PVOID>(irp->UserIosb->Information);
}

CDeviceInstance* CDeviceInterface::findInstance(PIRP irp, NTSTATUS* status)
{
  PVOID candidate = instanceCandidate(irp);
  CDeviceInstance* found = nullptr;
  if (candidate != nullptr) {
    // The whole walk under the list's lock: another file's CREATE or CLOSE may change the list meanwhile.
    m_instances.spinListLock();
    KLinkedList& list = m_instances.lockedList();
    for (PVOID element = list.Head(); element != nullptr; element = list.Next(element)) {
      if (element == candidate) {
        found = static_cast<CDeviceInstance*>(element);
        break;
      }
    }
    m_instances.spinListUnlock();
  }
  if (found == nullptr && traceOn(DBG_ERROR)) {
    dbPrint(dbError, " ! binding handle invalid %p", candidate);
  }
  *status = found != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
  return found;
}

void CDeviceInterface::deleteClosedInstances()
{
  m_closing.spinListLock();
  KLinkedList& list = m_closing.lockedList();
  KLinkedList done(listLinkOffset);
  for (PVOID element = list.Head(); element != nullptr;) {
    PVOID next = list.Next(element);
    if (static_cast<CDeviceInstance*>(element)->isCloseDone()) {
      list.Remove(element);
      done.InsertTail(element);
    }
    element = next;
  }
  m_closing.spinListUnlock();
  while (PVOID element = done.RemoveHead()) {
    static_cast<CDeviceInstance*>(element)->release();
  }
}

NTSTATUS CDeviceInterface::Create(PIRP irp)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "CDeviceInterface::Create()");
  }
  deleteClosedInstances();
  NTSTATUS status;
  if (kdDevice->isStoppedOrRemovePending()) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "! device is stoppend or in remove, create failed");
    }
    status = STATUS_DELETE_PENDING;
  } else if (usesDeviceInstances()) {
    status = STATUS_NOT_SUPPORTED;
    CDeviceInstance* instance = createDeviceInstance(&status);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (status == STATUS_SUCCESS && instance != nullptr) {
      if (file != nullptr) {
        file->FsContext = instance;
      }
      if (traceOn(DBG_INIT)) {
        dbPrint(DBG_INIT, "new device instance %p created and linked to our instance queue", instance);
      }
      m_instances.spinListInsertTail(instance);
    } else {
      // A failed CREATE opens nothing: an instance the factory made anyway is not kept, nor named by the file.
      if (instance != nullptr) {
        instance->release();
      }
      if (file != nullptr) {
        file->FsContext = nullptr;
      }
      if (status == STATUS_SUCCESS) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  } else {
    status = onCreate(irp);
  }
  return completeThroughDevice(irp, status);
}

NTSTATUS CDeviceInterface::Close(PIRP irp)
{
  NTSTATUS status;
  if (usesDeviceInstances()) {
    CDeviceInstance* instance = findInstance(irp, &status);
    if (instance != nullptr) {
      m_instances.spinListRemove(instance);
      status = instance->close(irp);
      if (status == STATUS_PENDING) {
        m_closing.spinListInsertTail(instance);
      } else {
        // A CLOSE that failed still ends the open: nobody would finish a parked instance.
        if (traceOn(DBG_INFO)) {
          dbPrint(dbInfo, "delete device instance %p", instance);
        }
        instance->release();
      }
    }
  } else {
    status = onClose(irp);
  }
  return completeThroughDevice(irp, status);
}

NTSTATUS CDeviceInterface::CleanUp(PIRP irp)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo | dbEnter, "CDeviceInterface::CleanUp() %p, enter", irp);
  }
  NTSTATUS status;
  if (usesDeviceInstances()) {
    CDeviceInstance* instance = findInstance(irp, &status);
    if (instance != nullptr) {
      status = instance->cleanUp(irp);
    }
  } else {
    status = onCleanup(irp);
  }
  completeThroughDevice(irp, status);
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo | dbExit, "CKernelPnpDevice::CleanUp(), exit %X", status);
  }
  return status;
}

NTSTATUS CDeviceInterface::onRead(PIRP irp)
{
  if (!usesDeviceInstances()) {
    return m_readQueue.QueueIrp(irp);
  }
  NTSTATUS status;
  CDeviceInstance* instance = findInstance(irp, &status);
  return instance != nullptr ? instance->onRead(irp) : KPnpDevice::completeRequest(irp, status);
}

NTSTATUS CDeviceInterface::onWrite(PIRP irp)
{
  if (!usesDeviceInstances()) {
    return m_writeQueue.QueueIrp(irp);
  }
  NTSTATUS status;
  CDeviceInstance* instance = findInstance(irp, &status);
  return instance != nullptr ? instance->onWrite(irp) : KPnpDevice::completeRequest(irp, status);
}

NTSTATUS CDeviceInterface::onDeviceControl(PIRP irp)
{
  if (!usesDeviceInstances()) {
    return m_ioctlQueue.QueueIrp(irp);
  }
  NTSTATUS status;
  CDeviceInstance* instance = findInstance(irp, &status);
  return instance != nullptr ? instance->onDeviceControl(irp) : KPnpDevice::completeRequest(irp, status);
}

NTSTATUS CDeviceInterface::onInternalDeviceControl(PIRP irp)
{
  if (!usesDeviceInstances()) {
    return m_ioctlQueue.QueueIrp(irp);
  }
  NTSTATUS status;
  CDeviceInstance* instance = findInstance(irp, &status);
  return instance != nullptr ? instance->onInternalDeviceControl(irp) : KPnpDevice::completeRequest(irp, status);
}

NTSTATUS CDeviceInterface::startIoControl(PIRP)
{
  return m_ioctlQueue.completeCurrent(STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS CDeviceInterface::startInternalIoControl(PIRP)
{
  return m_ioctlQueue.completeCurrent(STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS CDeviceInterface::startRead(PIRP)
{
  return m_readQueue.completeCurrent(STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS CDeviceInterface::startWrite(PIRP)
{
  return m_writeQueue.completeCurrent(STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS CDeviceInterface::onCreate(PIRP)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "! function not supported, override missing");
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS CDeviceInterface::onClose(PIRP irp)
{
  return onCreate(irp);
}

NTSTATUS CDeviceInterface::onCleanup(PIRP irp)
{
  return onCreate(irp);
}

NTSTATUS CDeviceInterface::OnQueryRemoveDevice(PIRP)
{
  if (isRemoveAllowed()) {
    if (traceOn(DBG_INFO)) {
      dbPrint(dbInfo, "remove is allowded");
    }
    return STATUS_SUCCESS;
  }
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, "remove not allowded, device is busy");
  }
  return STATUS_DEVICE_BUSY;
}

NTSTATUS CDeviceInterface::OnQueryCapabilities(PIRP irp)
{
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo | dbEnter, "OnQueryCapabilities(), enter");
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, OnQueryCapabilitiesComplete, this, TRUE, TRUE, TRUE);
  NTSTATUS status = kdDevice->callLower(irp);
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo | dbExit, "OnQueryCapabilities(), exit %X", status);
  }
  return status;
}

NTSTATUS NTAPI CDeviceInterface::OnQueryCapabilitiesComplete(PDEVICE_OBJECT, PIRP irp, PVOID)
{
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  dbDeviceCapabilities(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities,
                       "after stack call");
  return STATUS_SUCCESS;
}

bool CDeviceInterface::filterCapabilities(PDEVICE_CAPABILITIES capabilities)
{
  capabilities->SurpriseRemovalOK = 1;
  if (capabilities->DeviceState[PowerSystemWorking] == PowerDeviceD0) {
    return false;
  }
  if (traceOn(DBG_INFO)) {
    dbPrint(dbInfo, " correct device power state for PowerSystemWorking");
  }
  dbDeviceCapabilities(capabilities, "filter device capabilities");
  capabilities->DeviceState[PowerSystemUnspecified] = PowerDeviceD0;
  capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  capabilities->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  capabilities->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  capabilities->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  capabilities->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
  capabilities->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
  capabilities->SystemWake = PowerSystemSleeping3;
  capabilities->DeviceWake = PowerDeviceD0;
  return true;
}

CDeviceInstance* CDeviceInterface::referenceOpenInstances()
{
  CDeviceInstance* first = nullptr;
  CDeviceInstance** tail = &first;
  m_instances.spinListLock();
  KLinkedList& list = m_instances.lockedList();
  for (PVOID element = list.Head(); element != nullptr; element = list.Next(element)) {
    auto* instance = static_cast<CDeviceInstance*>(element);
    if (instance->m_inWalk) {
      continue;
    }
    instance->reference();
    instance->m_inWalk = true;
    instance->m_nextInWalk = nullptr;
    *tail = instance;
    tail = &instance->m_nextInWalk;
  }
  m_instances.spinListUnlock();
  return first;
}

CDeviceInstance* CDeviceInterface::releaseWalked(CDeviceInstance* instance)
{
  m_instances.spinListLock();
  CDeviceInstance* next = instance->m_nextInWalk;
  instance->m_nextInWalk = nullptr;
  instance->m_inWalk = false;
  m_instances.spinListUnlock();
  instance->release();
  return next;
}

ULONG CDeviceInterface::flushQueues(NTSTATUS status)
{
  ULONG count = m_readQueue.flush(status) + m_writeQueue.flush(status) + m_ioctlQueue.flush(status);
  // Neither removal keeps CLOSE out (SURPRISE_REMOVAL does not take the device mutex, and a completion routine
  // that closes its file re-enters the mutex REMOVE holds), and the completions cannot run under the list's lock:
  // the walk works on instances it took references on under the lock.
  for (CDeviceInstance* instance = referenceOpenInstances(); instance != nullptr;) {
    count += instance->flushQueues(status);
    instance = releaseWalked(instance);
  }
  return count;
}
