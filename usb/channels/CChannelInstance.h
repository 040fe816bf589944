// One stream of the adapter as the callers see it: opens, closes and writes queue on the transmit queue, reads on
// the receive queue; the instance turns them into vendor requests and pipe transfers and completes them.
#pragma once

#include "CRequestQueue.h"
#include "CUsbRequest.h"
#include "KvAdapterProtocol.h"
#include "KvUsbInterface.h"
#include "wdm.h"

class CChannelOwner;
class CUsbControlPipe;
class CUsbInterruptPipe;
class vcNode;

enum CHANNEL_STATE : ULONG {
  csClosed = 0,
  csOpening = 1,
  csOpen = 2,
  csClosing = 3,
};

// A vendor request of this instance has completed (status, length).
constexpr ULONG CHANNEL_EVENT_VENDOR_COMPLETED = USB_EVENT_WRITE_COMPLETED;
constexpr ULONG CHANNEL_EVENT_IGNORED = 21;

class CChannelInstance {
public:
  explicit CChannelInstance(bool deletable);
  virtual ~CChannelInstance();

  CChannelInstance(const CChannelInstance&) = delete;
  CChannelInstance& operator=(const CChannelInstance&) = delete;

  virtual NTSTATUS init(CUsbControlPipe* controlPipe, ULONG blockSize, ULONG stream, ULONG mode,
                        CUsbInterruptPipe* receivePipe, CUsbInterruptPipe* transmitPipe, CChannelOwner* owner);
  // Completes what waits (for a kernel caller also the waiting transmit requests) and queues the close.
  virtual NTSTATUS close(PIRP irp);
  virtual void dispatchVcNode(vcNode*) {}
  // In pipe completion context or on the control pipe's worker; for event 7 buffer carries the status.
  virtual void dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length);
  virtual NTSTATUS write(PIRP) { return STATUS_PENDING; }
  virtual void onClosed(PIRP irp);
  virtual ULONG onOpened(PIRP irp);
  virtual void txQueueComplete(NTSTATUS status, ULONG length);
  virtual void rxQueueComplete(NTSTATUS status, ULONG length);
  virtual NTSTATUS allocate(ULONG) { return STATUS_SUCCESS; }
  virtual NTSTATUS startIo(PIRP irp);
  virtual NTSTATUS read(PIRP) { return STATUS_PENDING; }

  // Opens, closes and writes; always STATUS_PENDING.
  NTSTATUS queueTransmit(PIRP irp) { return m_txQueue.QueueIrp(irp); }
  NTSTATUS queueReceive(PIRP irp) { return m_rxQueue.QueueIrp(irp); }
  // The file went while the stream is open: the adapter is told without waiting, and a deletable instance goes
  // once nothing of it is under way.
  NTSTATUS forceClose();
  // Every request of the receive queue, then of the transmit queue, completed with status.
  void cleanup(NTSTATUS status);
  // The owner lets the instance go: it is deleted at once, or when the last vendor request, block read or node of
  // it under way is back.
  void release();

  CHANNEL_STATE state() const { return static_cast<CHANNEL_STATE>(__atomic_load_n(&m_state, __ATOMIC_ACQUIRE)); }
  ULONG streamID() const { return __atomic_load_n(&m_streamID, __ATOMIC_ACQUIRE); }
  void setStreamID(ULONG stream) { __atomic_store_n(&m_streamID, stream, __ATOMIC_RELEASE); }
  ULONG blockSize() const { return m_blockSize; }
  ULONG mode() const { return m_mode; }
  bool isDeletable() const { return m_deletable != 0; }
  PVOID opener() const { return m_opener; }
  void setOpener(PVOID reference) { m_opener = reference; }

  // The code a request carries inside kvusb: IRP_MJ_READ counts as IOCTL_KV_READ, IRP_MJ_WRITE as IOCTL_KV_WRITE.
  static ULONG requestCode(PIRP irp);
  // The request's buffers and lengths as error lines, for a request that cannot be served.
  static void dumpRequest(PIRP irp);

  // Work of this instance under way that will call back into it (vendor requests, block reads, nodes), or a
  // lookup of its owner that uses it: a released instance goes only when the last of them is done.
  void holdBusy() { InterlockedIncrement(&m_busy); }
  void dropBusy();

  // The link of the owner's channel list; first behind the vtable, as the framework's lists expect.
  LIST_ENTRY m_link;

protected:
  void setState(CHANNEL_STATE state) { __atomic_store_n(&m_state, state, __ATOMIC_RELEASE); }
  NTSTATUS queueVendor(UCHAR requestCode, USHORT value, PVOID buffer, ULONG length);
  // The data of a write: STATUS_INVALID_USER_BUFFER when it carries none.
  static NTSTATUS writeInput(PIRP irp, PUCHAR* data, ULONG* length);
  // Completes a request taken from the receive queue.
  void completeRead(PIRP irp, NTSTATUS status, ULONG length);
  PIRP transmitInHand() const { return __atomic_load_n(&m_txInHand, __ATOMIC_ACQUIRE); }

  CChannelOwner* m_owner;
  CUsbControlPipe* m_controlPipe;
  CUsbInterruptPipe* m_receivePipe;
  CUsbInterruptPipe* m_transmitPipe;
  CRequestQueue m_txQueue;
  CRequestQueue m_rxQueue;
  volatile ULONG m_state;
  ULONG m_blockSize;
  volatile ULONG m_streamID;
  ULONG m_mode;
  UCHAR m_forceClose;
  UCHAR m_deletable;
  PVOID m_opener;
  // Receive assembly of the block being filled.
  PUCHAR m_rxBlock;
  ULONG m_rxCapacity;
  ULONG m_rxPosition;
  // Transmit state, guarded by m_txLock.
  PUCHAR m_txData;
  ULONG m_txLength;
  ULONG m_txSent;
  ULONG m_maxTransferSize;
  UCHAR m_txFragment[KV_CONTROL_MAX_FRAGMENT];
  KSPIN_LOCK m_txLock;

private:
  static NTSTATUS dispatchTransmit(PVOID owner, PIRP irp);
  static NTSTATUS dispatchReceive(PVOID owner, PIRP irp);
  static VOID onVendorCompleted(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);
  static VOID onForceCloseCompleted(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);
  void vendorCompleted(NTSTATUS status, ULONG length);
  NTSTATUS openChannel(PIRP irp);
  NTSTATUS closeChannel(PIRP irp);

  // The transmit request taken from its queue: from then on this instance alone completes it.
  PIRP volatile m_txInHand;
  volatile LONG m_busy;
  volatile LONG m_released;
};
