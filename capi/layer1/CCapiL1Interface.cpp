#include "CCapiL1Interface.h"

#include "CCapiManager.h"
#include "CNcci.h"
#include "CapiTraceBits.h"
#include "KMemory.h"
#include "KvUsbInterface.h"
#include "MissedCount.h"

namespace {

// The access kvcapi asks for on kvusb's device: all rights.
constexpr ACCESS_MASK AdapterAccess = 0x1F01FF;

NTSTATUS NTAPI queueToManager(PDEVICE_OBJECT, PIRP, PVOID context)
{
  CCapiManager::global()->queueTcb(static_cast<CTransferControlBlock*>(context));
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// kvusb refused the read for a frame longer than the buffer: the frame is lost,
// the channel is not.
bool frameTooLong(NTSTATUS status)
{
  return status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW;
}

} // namespace

CCapiL1Interface::CCapiL1Interface()
    : m_readSink(this, &CCapiL1Interface::onDChannelRead), m_openSink(this, &CCapiL1Interface::onDChannelOpened),
      m_driverObject(nullptr), m_lowerDevice(nullptr), m_manager(nullptr), m_poolsBuilt(false), m_dchBlockSize(0),
      m_payloadOffset(DefaultPayloadOffset), m_frameReceived(0), m_missedReads(0), m_lowerLock(0), m_senders(0),
      m_closing(false), m_requestsOut(0), m_linkName{}
{
  KeInitializeSpinLock(&m_lowerLock);
  KeInitializeEvent(&m_sendersGone, NotificationEvent, FALSE);
  KeInitializeEvent(&m_requestsBack, NotificationEvent, TRUE);
  CLayerObject::init(nullptr, this);
  setId(1);
}

CCapiL1Interface::~CCapiL1Interface()
{
  // The manager has gone first: nobody is left to tell of the adapter's close.
  m_manager = nullptr;
  stop();
  waitForRequestsBack();
  m_pool.setFreeCallback(nullptr, nullptr);
  m_removalPool.destroy();
  m_pool.destroy();
}

NTSTATUS CCapiL1Interface::start(PDRIVER_OBJECT driverObject, CCapiManager* manager)
{
  if (commonTraceOn(DBG_INIT)) {
    dbPrint(dbInfo, "CCapiL1Interface::start() %p enter, cm %p", this, manager);
  }
  m_driverObject = driverObject;
  m_manager = manager;
  // The pools are built once and outlive a stop: blocks of them may wait in the
  // manager's work queue until the next start.
  NTSTATUS status = STATUS_SUCCESS;
  if (!m_poolsBuilt) {
    status = m_pool.initMessagePool(PoolBlocks, this, "CCapiL1Interface");
    if (NT_SUCCESS(status)) {
      status = m_removalPool.initMessagePool(1, this, "CCapiL1Interface removal");
    }
    m_poolsBuilt = NT_SUCCESS(status);
    m_pool.setFreeCallback(retriggerRead, this);
  }
  if (NT_SUCCESS(status)) {
    // An adapter already there is reported at once, and its arrival stops this watch: it must find it registered.
    m_pnpLock.Wait();
    status = m_interfaceWatch.watchInterface(driverObject, &GUID_DEVINTERFACE_KVUSB, this);
    m_pnpLock.Release();
  }
  if (commonTraceOn(DBG_INIT)) {
    dbPrint(dbInfo, "CCapiL1Interface::start() exit");
  }
  return status;
}

NTSTATUS CCapiL1Interface::stop()
{
  if (commonTraceOn(DBG_LIFETIME)) {
    dbPrint(dbInfo, "CCapiL1Interface::stop(), enter");
  }
  // The watchers stop outside the lock: a notification of theirs that is
  // running may be waiting for it.
  m_interfaceWatch.stop();
  m_targetWatch.stop();
  m_pnpLock.Wait();
  m_driverObject = nullptr;
  // The calls on an adapter closed here cannot go on: they end as at its removal.
  if (m_lowerDevice != nullptr) {
    closeAdapter();
    queueRemoval();
  }
  m_linkName[0] = 0;
  m_pnpLock.Release();
  // An arrival that ran meanwhile may have watched its adapter.
  m_targetWatch.stop();
  if (commonTraceOn(DBG_LIFETIME)) {
    dbPrint(dbInfo, "CCapiL1Interface::stop() exit");
  }
  return STATUS_SUCCESS;
}

bool CCapiL1Interface::isConnected() const
{
  return __atomic_load_n(&m_lowerDevice, __ATOMIC_ACQUIRE) != nullptr;
}

bool CCapiL1Interface::frameReceived() const
{
  return __atomic_load_n(&m_frameReceived, __ATOMIC_ACQUIRE) != 0;
}

ULONG CCapiL1Interface::payloadOffset() const
{
  return __atomic_load_n(&m_payloadOffset, __ATOMIC_ACQUIRE);
}

void CCapiL1Interface::onDeviceArrived(PCWSTR symbolicLinkName)
{
  m_pnpLock.Wait();
  if (m_lowerDevice != nullptr) {
    if (commonTraceOn(DBG_INFO)) {
      dbPrint(dbInfo, "Second Pnp ignored, already connected to usb device %p", m_lowerDevice);
    }
  } else if (m_driverObject != nullptr && openAdapter(symbolicLinkName)) {
    m_interfaceWatch.stop();
    KLowerDeviceBase* lower = m_lowerDevice;
    if (commonTraceOn(DBG_INFO)) {
      dbPrint(dbInfo, "New usb lower device instance %p, stack %d", lower, lower->StackSize());
    }
    ULONG length = 0;
    while (length + 1 < CKernelPnpWatch::NameLength && symbolicLinkName[length] != 0) {
      m_linkName[length] = symbolicLinkName[length];
      ++length;
    }
    m_linkName[length] = 0;
    m_targetWatch.watchTargetDevice(m_driverObject, lower->FileObject(), this);
    dchOpenChannel();
  }
  m_pnpLock.Release();
}

bool CCapiL1Interface::openAdapter(PCWSTR symbolicLinkName)
{
  auto* lower = new (NonPagedPool) KLowerDeviceBase(symbolicLinkName, AdapterAccess);
  if (lower == nullptr) {
    if (commonTraceOn(DBG_ERROR)) {
      dbPrint(dbError, "! cannot create lower pUsbDevice instance");
    }
    return false;
  }
  if (NT_SUCCESS(lower->Status()) && lower->DeviceObject() == nullptr && commonTraceOn(DBG_INFO)) {
    dbPrint(dbInfo, "! new lower device has no device object");
  }
  if (!NT_SUCCESS(lower->Status()) || lower->DeviceObject() == nullptr) {
    delete lower;
    return false;
  }
  m_dchBlockSize = 0;
  __atomic_store_n(&m_payloadOffset, DefaultPayloadOffset, __ATOMIC_RELEASE);
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  __atomic_store_n(&m_lowerDevice, lower, __ATOMIC_RELEASE);
  KeReleaseSpinLock(&m_lowerLock, irql);
  return true;
}

// NULL: the target watcher reports the adapter going away; while its watch is
// still on, this is a query-remove, which may yet be cancelled.
void CCapiL1Interface::onDeviceRemoved(PCWSTR symbolicLinkName)
{
  // The interface watcher watches only while no adapter is open; the served
  // one's removal comes from the target watcher. Its reports are not waited for
  // here: an arrival holding the lock stops that watcher.
  if (symbolicLinkName != nullptr) {
    return;
  }
  m_pnpLock.Wait();
  if (m_lowerDevice != nullptr) {
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "Close lower layer USB instance %p", m_lowerDevice);
    }
    closeAdapter();
    queueRemoval();
  }
  // The target watcher ends its watch before it reports a completed removal: a
  // watch still on is a query-remove.
  if (!m_targetWatch.isWatching() && m_driverObject != nullptr) {
    m_linkName[0] = 0;
    if (!m_interfaceWatch.isWatching()) {
      if (commonTraceOn(DBG_INFO)) {
        dbPrint(dbInfo, "Register new device notification");
      }
      m_interfaceWatch.watchInterface(m_driverObject, &GUID_DEVINTERFACE_KVUSB, this);
    }
  }
  m_pnpLock.Release();
}

void CCapiL1Interface::onRemoveCancelled()
{
  m_pnpLock.Wait();
  if (m_lowerDevice == nullptr && m_linkName[0] != 0 && openAdapter(m_linkName)) {
    if (commonTraceOn(DBG_INFO)) {
      dbPrint(dbInfo, "Removal cancelled, usb lower device instance %p again", m_lowerDevice);
    }
    dchOpenChannel();
  }
  m_pnpLock.Release();
}

void CCapiL1Interface::closeAdapter()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  KLowerDeviceBase* lower = m_lowerDevice;
  __atomic_store_n(&m_lowerDevice, nullptr, __ATOMIC_RELEASE);
  bool wait = m_senders != 0;
  if (wait) {
    m_closing = true;
    KeClearEvent(&m_sendersGone);
  }
  KeReleaseSpinLock(&m_lowerLock, irql);
  if (wait) {
    KeWaitForSingleObject(&m_sendersGone, Executive, KernelMode, FALSE, nullptr);
    KeAcquireSpinLock(&m_lowerLock, &irql);
    m_closing = false;
    KeReleaseSpinLock(&m_lowerLock, irql);
  }
  delete lower;
}

void CCapiL1Interface::queueRemoval()
{
  // A removal still waiting for the worker ends every call anyway.
  CTransferControlBlock* block = m_removalPool.alloc();
  if (block == nullptr || m_manager == nullptr) {
    if (block != nullptr) {
      block->free();
    }
    return;
  }
  block->setContext(nullptr, this, nullptr);
  block->setCommandWord(TcbCommandLayer1Removed);
  m_manager->queueTcb(block);
}

KLowerDeviceBase* CCapiL1Interface::referenceLowerDevice()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  KLowerDeviceBase* lower = m_lowerDevice;
  if (lower != nullptr) {
    ++m_senders;
  }
  KeReleaseSpinLock(&m_lowerLock, irql);
  return lower;
}

void CCapiL1Interface::releaseLowerDevice()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  if (--m_senders == 0 && m_closing) {
    KeSetEvent(&m_sendersGone, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&m_lowerLock, irql);
}

NTSTATUS CCapiL1Interface::sendRequest(CTransferControlBlock* block, ULONG ioControlCode,
                                       PIO_COMPLETION_ROUTINE routine)
{
  KLowerDeviceBase* lower = referenceLowerDevice();
  if (lower == nullptr) {
    return STATUS_NO_SUCH_DEVICE;
  }
  NTSTATUS status = block->sendIrp(lower->DeviceObject(), lower->FileObject(), ioControlCode, routine);
  releaseLowerDevice();
  return status;
}

NTSTATUS CCapiL1Interface::sendToManager(CTransferControlBlock* block, ULONG ioControlCode)
{
  return sendRequest(block, ioControlCode, queueToManager);
}

void CCapiL1Interface::onRequestSent()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  if (m_requestsOut++ == 0) {
    KeClearEvent(&m_requestsBack);
  }
  KeReleaseSpinLock(&m_lowerLock, irql);
}

void CCapiL1Interface::onRequestReturned()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  if (--m_requestsOut == 0) {
    KeSetEvent(&m_requestsBack, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&m_lowerLock, irql);
}

void CCapiL1Interface::waitForRequestsBack()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_lowerLock, &irql);
  ULONG out = m_requestsOut;
  KeReleaseSpinLock(&m_lowerLock, irql);
  if (out == 0) {
    return;
  }
  if (commonTraceOn(DBG_LIFETIME)) {
    dbPrint(dbInfo, "CCapiL1Interface: %d requests still at kvusb, waiting for them", out);
  }
  KeWaitForSingleObject(&m_requestsBack, Executive, KernelMode, FALSE, nullptr);
  // The last completion set the event holding the lock: once the lock is had here, it has let go of this object.
  KeAcquireSpinLock(&m_lowerLock, &irql);
  KeReleaseSpinLock(&m_lowerLock, irql);
}

NTSTATUS CCapiL1Interface::dchOpenChannel()
{
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "%s::dchOpenChannel()", "CCapiL1Interface");
  }
  CTransferControlBlock* block = m_pool.alloc();
  if (block == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  block->setContext(nullptr, this, nullptr);
  NTSTATUS status = block->open(KV_STREAM_DCHANNEL, 0, DChannelBlockSize, &m_openSink);
  if (status != STATUS_PENDING) {
    block->free();
    return status;
  }
  return STATUS_SUCCESS;
}

void CCapiL1Interface::onDChannelOpened(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "#vc %d open completed, status %X", 0, status);
  }
  if (NT_SUCCESS(status)) {
    const auto* result = reinterpret_cast<const OpenChannelResult*>(block->l1Buffer());
    m_dchBlockSize = result->blockSize;
    __atomic_store_n(&m_payloadOffset, result->headerSize, __ATOMIC_RELEASE);
    if (capiTraceOn(CAPI_DBG_L1)) {
      dbPrint(dbInfo, " DCH block size %d, offset %d", m_dchBlockSize, result->headerSize);
    }
    if (m_manager != nullptr) {
      m_manager->setPayloadOffset(result->headerSize);
    }
  }
  block->free();
  if (NT_SUCCESS(status)) {
    // The reads an earlier open missed are not owed to this one.
    InterlockedExchange(&m_missedReads, 0);
    for (ULONG read = 0; read < PostedReads; ++read) {
      dchSetupRead();
    }
  }
}

NTSTATUS CCapiL1Interface::dchSetupRead()
{
  CTransferControlBlock* block = m_pool.alloc();
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! dchSetupRead() failed, no message buffer avail");
    }
    // Received frames waiting for the worker hold every block: the read is posted when one comes home.
    InterlockedIncrement(&m_missedReads);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (capiTraceOn(CAPI_DBG_L1)) {
    dbPrint(dbInfo, "dchSetupRead() %p, size %d", block, m_dchBlockSize);
  }
  block->setContext(nullptr, this, nullptr);
  m_postedReads.spinListInsertTail(block);
  NTSTATUS status = block->l1Read(KV_STREAM_DCHANNEL, &m_readSink);
  if (status != STATUS_PENDING) {
    m_postedReads.spinListRemove(block);
    block->free();
  }
  return status;
}

void CCapiL1Interface::onDChannelRead(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  if (capiTraceOn(CAPI_DBG_DCHREAD)) {
    if (status == STATUS_CANCELLED) {
      dbPrint(dbInfo, "#vc 0, rx %p cancelled, irp %p", block, block->irp());
    } else if (!NT_SUCCESS(status)) {
      dbPrint(dbInfo, "#vc 0, rx %p failed status %X", block, status);
    } else {
      dbPrint(dbInfo, "#vc 0, rx %p completed, length %d", block, block->l1DataLength());
    }
  }
  m_postedReads.spinListRemove(block);
  if (!NT_SUCCESS(status)) {
    block->free();
    // A frame too long for the buffer is lost, not the channel. Any other error comes from kvusb's cleanup of
    // the channel or the adapter's going, where kvusb fails a new read inside IoCallDriver and its completion
    // would land here again: posting it would loop on the completion path.
    if (frameTooLong(status)) {
      dchSetupRead();
    }
    return;
  }
  __atomic_store_n(&m_frameReceived, 1, __ATOMIC_RELEASE);
  ULONG offset = payloadOffset();
  // A read that carries nothing behind kvusb's header holds no frame to parse.
  if (block->l1DataLength() <= offset) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! #vc 0, rx %p of %d bytes carries no frame", block, block->l1DataLength());
    }
    block->free();
  } else {
    block->setPayloadOffset(offset);
    block->setCommandWord(TcbCommandDChannelFrame);
    m_manager->queueTcb(block);
  }
  dchSetupRead();
}

void CCapiL1Interface::retriggerRead(PVOID context)
{
  auto* l1 = static_cast<CCapiL1Interface*>(context);
  if (takeMissed(&l1->m_missedReads)) {
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "Retrigger dchSetupRead(), new buffer avail");
    }
    l1->dchSetupRead();
  }
}

CTransferControlBlock* CCapiL1Interface::allocMessage()
{
  CTransferControlBlock* block = m_pool.alloc();
  if (block == nullptr && commonTraceOn(DBG_ERROR)) {
    dbPrint(dbError, "! CCapiL1Interface::allocMessage() failed");
  }
  return block;
}

CNcci* CCapiL1Interface::newNcci()
{
  return new (NonPagedPool) CNcci;
}

void CCapiL1Interface::deleteNcci(CNcci* ncci)
{
  delete ncci;
}

void CCapiL1Interface::CBlockSink::notifyGone(PVOID subject)
{
  (m_owner->*m_handler)(static_cast<CTransferControlBlock*>(subject));
}

void CCapiL1Interface::CBlockSink::notifyReady(PVOID subject)
{
  static_cast<CTransferControlBlock*>(subject)->free();
}
