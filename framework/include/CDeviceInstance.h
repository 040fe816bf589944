// One open file object of a device that serves its I/O per open: created at CREATE, found again through
// FileObject->FsContext, with its own read, write and ioctl queues.
#pragma once

#include "CRequestQueue.h"
#include "KObjects.h"
#include "wdm.h"

class CDeviceInterface;

class CDeviceInstance {
public:
  CDeviceInstance();

  CDeviceInstance(const CDeviceInstance&) = delete;
  CDeviceInstance& operator=(const CDeviceInstance&) = delete;

  virtual NTSTATUS hook() { return STATUS_SUCCESS; }
  virtual NTSTATUS onWrite(PIRP irp) { return m_writeQueue.QueueIrp(irp); }
  virtual NTSTATUS onRead(PIRP irp) { return m_readQueue.QueueIrp(irp); }
  // STATUS_PENDING: the instance completes the CLOSE itself later (through KPnpDevice::completeRequest or a
  // queue) and then calls setCloseDone, its last act on itself: the completion of the last CLOSE may delete a
  // removed device, whose interface then leaves the closing instance to go at setCloseDone.
  virtual NTSTATUS close(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS onDeviceControl(PIRP irp) { return m_ioctlQueue.QueueIrp(irp); }
  virtual NTSTATUS onInternalDeviceControl(PIRP irp) { return m_ioctlQueue.QueueIrp(irp); }
  virtual NTSTATUS cleanUp(PIRP) { return STATUS_SUCCESS; }
  virtual NTSTATUS startRead(PIRP);
  virtual NTSTATUS startWrite(PIRP);
  virtual NTSTATUS startIoControl(PIRP);
  virtual NTSTATUS startInternalIoControl(PIRP);

  void setCloseDone();
  bool isCloseDone() const { return __atomic_load_n(&m_closeDone, __ATOMIC_ACQUIRE) == CloseDone; }
  CRequestQueue& WriteQueue() { return m_writeQueue; }
  CRequestQueue& ReadQueue() { return m_readQueue; }
  CRequestQueue& IoctlQueue() { return m_ioctlQueue; }
  ULONG flushQueues(NTSTATUS status);

  // The open holds the first reference (the instance list's, then the closing list's); a walk of the open
  // instances holds one while it works on an instance outside the list's lock, so that a CLOSE meanwhile only
  // unlinks it. The last release deletes the instance.
  void reference() { m_references.increment(); }
  void release();

  // The link of the interface's instance and closing lists; first member, at listLinkOffset.
  LIST_ENTRY m_link;

protected:
  // Instances go by release, never by delete: a walk may still hold one.
  virtual ~CDeviceInstance();

  CRequestQueue m_writeQueue;
  CRequestQueue m_readQueue;
  CRequestQueue m_ioctlQueue;
  // Closing (also while open), CloseDone, or CloseOrphaned: the interface went while the close was under way.
  volatile UCHAR m_closeDone;
  static constexpr UCHAR CloseDone = 1;
  static constexpr UCHAR CloseOrphaned = 2;

private:
  friend class CDeviceInterface;

  // Its interface goes while the instance is on the closing list: a finished instance goes now, one still
  // closing at its setCloseDone.
  void orphan();

  KAtomicCounter m_references;
  // The interface's walk of the open instances that holds this one, under the instance list's lock: the next
  // instance of the walk, and whether one is walking it (another walk passes it by).
  CDeviceInstance* m_nextInWalk;
  bool m_inWalk;
};
