#include "CDeviceInstance.h"

#include "KDebugTrace.h"

namespace {

NTSTATUS startWriteProc(PVOID owner, PIRP irp)
{
  return static_cast<CDeviceInstance*>(owner)->startWrite(irp);
}

NTSTATUS startReadProc(PVOID owner, PIRP irp)
{
  return static_cast<CDeviceInstance*>(owner)->startRead(irp);
}

NTSTATUS startIoctlProc(PVOID owner, PIRP irp)
{
  auto* instance = static_cast<CDeviceInstance*>(owner);
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL
             ? instance->startIoControl(irp)
             : instance->startInternalIoControl(irp);
}

} // namespace

CDeviceInstance::CDeviceInstance() : m_closeDone(0), m_nextInWalk(nullptr), m_inWalk(false)
{
  m_references.increment();
  InitializeListHead(&m_link);
  m_writeQueue.setDispatchProc(this, startWriteProc);
  m_readQueue.setDispatchProc(this, startReadProc);
  m_ioctlQueue.setDispatchProc(this, startIoctlProc);
}

CDeviceInstance::~CDeviceInstance()
{
  if (*pCommonMask & DBG_INFO) {
    dbPrint(dbInfo, "CDeviceInstance::~CDeviceInstance() %p", this);
  }
}

void CDeviceInstance::setCloseDone()
{
  if (__atomic_exchange_n(&m_closeDone, CloseDone, __ATOMIC_ACQ_REL) == CloseOrphaned) {
    release();
  }
}

void CDeviceInstance::orphan()
{
  UCHAR closing = 0;
  if (!__atomic_compare_exchange_n(&m_closeDone, &closing, CloseOrphaned, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    release();
  }
}

void CDeviceInstance::release()
{
  if (m_references.decrement() == 0) {
    delete this;
  }
}

NTSTATUS CDeviceInstance::startRead(PIRP)
{
  return m_readQueue.completeCurrent(STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS CDeviceInstance::startWrite(PIRP)
{
  return m_writeQueue.completeCurrent(STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS CDeviceInstance::startIoControl(PIRP)
{
  return m_ioctlQueue.completeCurrent(STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS CDeviceInstance::startInternalIoControl(PIRP)
{
  return m_ioctlQueue.completeCurrent(STATUS_INVALID_DEVICE_REQUEST, 0);
}

ULONG CDeviceInstance::flushQueues(NTSTATUS status)
{
  return m_writeQueue.flush(status) + m_readQueue.flush(status) + m_ioctlQueue.flush(status);
}
