// One open file object of a device that serves its I/O per open: created at CREATE, found again through
// FileObject->FsContext, with its own read, write and ioctl queues.
#pragma once

#include "CRequestQueue.h"
#include "wdm.h"

class CDeviceInstance {
public:
  CDeviceInstance();
  virtual ~CDeviceInstance();

  CDeviceInstance(const CDeviceInstance&) = delete;
  CDeviceInstance& operator=(const CDeviceInstance&) = delete;

  virtual NTSTATUS hook() { return STATUS_SUCCESS; }
  virtual NTSTATUS onWrite(PIRP irp) { return m_writeQueue.QueueIrp(irp); }
  virtual NTSTATUS onRead(PIRP irp) { return m_readQueue.QueueIrp(irp); }
  // STATUS_PENDING: the instance completes the CLOSE itself later (through KPnpDevice::completeRequest or a
  // queue) and then calls setCloseDone.
  virtual NTSTATUS close(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS onDeviceControl(PIRP irp) { return m_ioctlQueue.QueueIrp(irp); }
  virtual NTSTATUS onInternalDeviceControl(PIRP irp) { return m_ioctlQueue.QueueIrp(irp); }
  virtual NTSTATUS cleanUp(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS startRead(PIRP);
  virtual NTSTATUS startWrite(PIRP);
  virtual NTSTATUS startIoControl(PIRP);
  virtual NTSTATUS startInternalIoControl(PIRP);

  void setCloseDone() { m_closeDone = 1; }
  bool isCloseDone() const { return m_closeDone != 0; }
  CRequestQueue& WriteQueue() { return m_writeQueue; }
  CRequestQueue& ReadQueue() { return m_readQueue; }
  CRequestQueue& IoctlQueue() { return m_ioctlQueue; }
  ULONG flushQueues(NTSTATUS status);

  // The link of the interface's instance and closing lists; first member, at listLinkOffset.
  LIST_ENTRY m_link;

protected:
  CRequestQueue m_writeQueue;
  CRequestQueue m_readQueue;
  CRequestQueue m_ioctlQueue;
  volatile UCHAR m_closeDone;
};
