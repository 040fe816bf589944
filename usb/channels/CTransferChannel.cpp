#include "CTransferChannel.h"

#include "CChannelOwner.h"
#include "CUsbControlPipe.h"
#include "CUsbInterruptPipe.h"
#include "KIrpRef.h"
#include "KMemory.h"
#include "KvUsbTrace.h"

namespace {

void dumpBlock(ULONG stream, const char* tapiTitle, const char* dchTitle, const void* data, ULONG length)
{
  if (stream == KV_STREAM_TAPI && (commonMask & KV_TRACE_TAPI_DUMP) != 0) {
    dbDumpTitled(tapiTitle, data, length);
  } else if (stream == KV_STREAM_DCHANNEL && (commonMask & KV_TRACE_DCH_DUMP) != 0) {
    dbDumpTitled(dchTitle, data, length);
  }
}

} // namespace

CTransferChannel::CTransferChannel(bool deletable)
    : CChannelInstance(deletable), m_receivedNodes(listLinkOffset), m_freeNodes(listLinkOffset),
      m_rxPendingNode(nullptr), m_rxDiscarding(false), m_readSignalQueued(0), m_fragmentOnBus(0), m_nodes(),
      m_nodeCount(0)
{
  m_readSignal.m_owner = this;
  m_readSignal.m_kind = vcNodeReadWaiting;
}

CTransferChannel::~CTransferChannel()
{
  commonTrace(KV_TRACE_CLOSE, "CTransferChannel::~CTransferChannel() %p, #%d", this, streamID());
  for (ULONG i = 0; i < m_nodeCount; ++i) {
    delete m_nodes[i];
  }
}

NTSTATUS CTransferChannel::allocate(ULONG blockSize)
{
  // The nodes are made once; an instance opened again with a larger block size gives the free ones larger
  // buffers now and the others when they come back.
  m_freeNodes.spinListLock();
  KLinkedList& idle = m_freeNodes.lockedList();
  for (PVOID node = idle.Head(); node != nullptr; node = idle.Next(node)) {
    fitToBlockSize(static_cast<vcNode*>(node));
  }
  m_freeNodes.spinListUnlock();
  while (m_nodeCount < MaxNodes) {
    auto* node = new (NonPagedPool) vcNode;
    if (node == nullptr) {
      break;
    }
    if (!node->allocate(blockSize)) {
      delete node;
      break;
    }
    m_nodes[m_nodeCount++] = node;
    m_freeNodes.spinListInsertTail(node);
  }
  return m_nodeCount >= MinNodes ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

vcNode* CTransferChannel::takeBlockNode()
{
  auto* node = static_cast<vcNode*>(m_freeNodes.spinListRemoveHead());
  if (node != nullptr) {
    node->reset();
    node->m_owner = this;
    node->m_kind = vcNodeReceivedBlock;
  }
  return node;
}

void CTransferChannel::fitToBlockSize(vcNode* node)
{
  // Without the memory the node stays smaller; a block that does not fit it is refused, never overrun.
  if (node->m_size < m_blockSize && !node->allocate(m_blockSize)) {
    usbError("! vc #%d node %p stays at %d bytes", streamID(), node, node->m_size);
  }
}

void CTransferChannel::freeNode(vcNode* node)
{
  fitToBlockSize(node);
  m_freeNodes.spinListInsertTail(node);
}

void CTransferChannel::handOver(vcNode* node)
{
  holdBusy();
  m_owner->handOver(node);
}

void CTransferChannel::takeBackNode(vcNode* node)
{
  if (node == &m_readSignal) {
    InterlockedExchange(&m_readSignalQueued, 0);
  } else {
    freeNode(node);
  }
  dropBusy();
}

NTSTATUS CTransferChannel::close(PIRP irp)
{
  if (m_owner != nullptr) {
    m_owner->withdrawNodesOf(this);
  }
  return CChannelInstance::close(irp);
}

NTSTATUS CTransferChannel::write(PIRP irp)
{
  // A handle that opened no stream, or closed it, has nowhere to send to (as a B-channel write while not
  // connected). A user's close waits behind the writes queued before it, which still go out.
  if (state() == csClosed) {
    usbError("! vc #%d write irp %p, channel not open", streamID(), irp);
    return STATUS_CANCELLED;
  }
  PUCHAR block = nullptr;
  ULONG length = 0;
  NTSTATUS status = writeInput(irp, &block, &length);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (length > m_blockSize) {
    usbError("! write data size %d too large (expected %d)", length, m_blockSize);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  ULONG stream = streamID();
  commonTrace(KV_TRACE_TX, "vc #%d write irp %p length %d", stream, irp, length);
  block[0] = static_cast<UCHAR>(stream);
  dumpBlock(stream, "tx tapi", "tx dch", block, length);
  if (m_transmitPipe == nullptr) {
    return queueVendor(KV_VENDOR_WRITE_BLOCK, 0, block, length);
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  m_txData = block;
  m_txLength = length;
  m_txSent = 0;
  KeReleaseSpinLock(&m_txLock, irql);
  commonTrace(KV_TRACE_TX, "vc #%d txFirstBlock %p  length %d", stream, block, length);
  return sendNextFragment();
}

// Every fragment goes out of the fragment buffer; the last completion finishes the write.
NTSTATUS CTransferChannel::sendNextFragment()
{
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  bool first = m_txSent == 0;
  ULONG size =
      m_txData != nullptr ? KvNextControlFragment(m_txData, m_txLength, &m_txSent, m_maxTransferSize, m_txFragment) : 0;
  ULONG length = m_txLength;
  KeReleaseSpinLock(&m_txLock, irql);
  if (size == 0) {
    txQueueComplete(STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
  }
  if ((m_txFragment[0] & 0x40) != 0) {
    commonTrace(KV_TRACE_TX, "# tx Split,%s, length %d (%X %X)",
                first ? "Start" : ((m_txFragment[1] & 0x40) != 0 ? "End" : "Next"), size, m_txFragment[0],
                m_txFragment[1]);
  }
  // The fragment buffer is this instance's: it stays until the fragment has ended, also after a force close.
  holdBusy();
  InterlockedExchange(&m_fragmentOnBus, 1);
  NTSTATUS status = m_transmitPipe->write(m_txFragment, size, onFragmentEnded, this);
  if (!NT_SUCCESS(status)) {
    if (!fragmentEnded()) {
      // The bus failed it at once and its completion has finished the write already.
      return STATUS_PENDING;
    }
    dropBusy();
  }
  return status;
}

VOID CTransferChannel::onFragmentEnded(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR)
{
  auto* channel = static_cast<CTransferChannel*>(context);
  channel->dispatchPipeEvent(event, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(status)), length);
  channel->dropBusy();
}

void CTransferChannel::dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length)
{
  switch (event) {
  case CHANNEL_EVENT_FRAGMENT_RECEIVED:
    receiveFragment(static_cast<const UCHAR*>(buffer), length);
    break;
  case CHANNEL_EVENT_FRAGMENT_SENT: {
    if (!fragmentEnded()) {
      usbError("! vc #%d no fragment on the bus", streamID());
      break;
    }
    NTSTATUS status = sendNextFragment();
    if (!NT_SUCCESS(status)) {
      txQueueComplete(status, 0);
    }
    break;
  }
  case CHANNEL_EVENT_FRAGMENT_FAILED:
    if (fragmentEnded()) {
      usbError("! vc #%d fragment failed", streamID());
      txQueueComplete(static_cast<NTSTATUS>(reinterpret_cast<LONG_PTR>(buffer)), 0);
    }
    break;
  default:
    CChannelInstance::dispatchPipeEvent(event, buffer, length);
    break;
  }
}

void CTransferChannel::dropAssembly()
{
  m_rxPendingNode = nullptr;
  m_rxBlock = nullptr;
  m_rxCapacity = 0;
  m_rxPosition = 0;
}

// Fragments of one stream arrive one at a time: the control channel keeps one read posted.
void CTransferChannel::receiveFragment(const UCHAR* data, ULONG length)
{
  KV_CONTROL_FRAGMENT fragment;
  if (!KvParseControlFragment(data, length, &fragment)) {
    usbError("! rx fragment of %d bytes without header", length);
    return;
  }
  commonTrace(KV_TRACE_RX_NODES, "rx indication #%d, length %d (%X %X)", streamID(), length, data[0],
              length > 1 ? data[1] : 0);
  if (m_rxDiscarding) {
    // The rest of a block that was lost is not the start of another one.
    if (fragment.split && !fragment.first) {
      m_rxDiscarding = !fragment.last;
      return;
    }
    m_rxDiscarding = false;
  }
  if (m_rxBlock == nullptr) {
    vcNode* node = takeBlockNode();
    if (node == nullptr) {
      usbError("! rx data lost, no resources");
      m_rxDiscarding = !fragment.last;
      return;
    }
    commonTrace(KV_TRACE_RX_NODES, "vc #%d alloc vcNode %p", streamID(), node);
    m_rxPendingNode = node;
    m_rxBlock = node->m_buffer;
    m_rxCapacity = node->m_size;
    m_rxPosition = 0;
  }
  if (fragment.split) {
    commonTrace(KV_TRACE_RX_SPLIT, "# rx Split,%s %s, length %d", fragment.first ? "Start" : "",
                fragment.last ? "End" : "", length);
  }
  if (m_rxPosition == 0) {
    m_rxBlock[0] = fragment.stream;
    m_rxPosition = KV_BLOCK_HEADER_SIZE;
  }
  if (m_rxPosition + fragment.payloadLength > m_rxCapacity) {
    usbError("! read buffer length too small %d expected %d", m_rxCapacity, m_rxPosition + fragment.payloadLength);
    freeNode(m_rxPendingNode);
    dropAssembly();
    m_rxDiscarding = !fragment.last;
    rxQueueComplete(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  RtlCopyMemory(m_rxBlock + m_rxPosition, fragment.payload, fragment.payloadLength);
  m_rxPosition += fragment.payloadLength;
  if (fragment.last) {
    vcNode* node = m_rxPendingNode;
    if (node == nullptr) {
      usbError("! rxPendingNode expected, data lost");
      return;
    }
    node->m_length = m_rxPosition;
    dropAssembly();
    handOver(node);
  }
}

void CTransferChannel::startRead(ULONG length)
{
  if (length == 0) {
    usbError("! CTransferChannel::startRead(), size is 0");
    return;
  }
  vcNode* node = takeBlockNode();
  if (node == nullptr) {
    usbError("! CTransferChannel::startRead(), cannot alloc node");
    return;
  }
  commonTrace(KV_TRACE_RX_NODES, "vc #%d read, event node %p", streamID(), node);
  holdBusy();
  NTSTATUS status = KvReadBlockAsync(m_controlPipe, static_cast<UCHAR>(streamID()), node->m_buffer, node->m_size,
                                     length, onBlockRead, node);
  if (!NT_SUCCESS(status)) {
    usbError("! control pipe read failed %X", status);
    freeNode(node);
    dropBusy();
  }
}

VOID CTransferChannel::onBlockRead(PVOID context, ULONG, NTSTATUS status, ULONG length, UCHAR)
{
  auto* node = static_cast<vcNode*>(context);
  CTransferChannel* channel = node->m_owner;
  status = KvReadBlockStatus(status, length);
  if (NT_SUCCESS(status)) {
    node->m_length = length;
    channel->handOver(node);
  } else {
    // No block came: a failed fetch is never handed to a read as one.
    usbError("! block read of vc #%d failed %X", channel->streamID(), status);
    channel->freeNode(node);
  }
  channel->dropBusy();
}

NTSTATUS CTransferChannel::read(PIRP irp)
{
  // No block can come to a channel that is neither open nor opening: its read ends at once, as a B-channel read
  // behind the end of its data flow does.
  CHANNEL_STATE current = state();
  if (current != csOpen && current != csOpening) {
    PIRP late = m_rxQueue.takeCurrent();
    if (late != nullptr) {
      usbError("! vc #%d read irp %p, channel not open", streamID(), late);
      completeRead(late, STATUS_VIRTUAL_CIRCUIT_CLOSED, 0);
    }
    return STATUS_PENDING;
  }
  // The read stays current; the worker serves it with the oldest received block, now or when one arrives. Until
  // then its caller may cancel it.
  if (!m_rxQueue.makeCurrentCancelable(irp)) {
    return STATUS_PENDING;
  }
  if (InterlockedExchange(&m_readSignalQueued, 1) == 0) {
    commonTrace(KV_TRACE_RX_NODES, "dispatchRead() irp %p, vcNode %p", irp, &m_readSignal);
    handOver(&m_readSignal);
  }
  return STATUS_PENDING;
}

void CTransferChannel::dispatchVcNode(vcNode* node)
{
  commonTrace(KV_TRACE_RX_NODES, "dispatch vcNode %p", node);
  if (node == &m_readSignal) {
    // Cleared before the look at the current read: a read that comes after it sends the signal again.
    InterlockedExchange(&m_readSignalQueued, 0);
    rxSignalData();
  } else {
    m_receivedNodes.spinListInsertTail(node);
    rxSignalData();
  }
  dropBusy();
}

// On the device worker only, which alone takes nodes off the received list.
void CTransferChannel::rxSignalData()
{
  if (m_rxQueue.CurrentIrp() == nullptr) {
    commonTrace(KV_TRACE_RX_NODES, "rxSignalData() vc #%d no irp", streamID());
    return;
  }
  auto* node = static_cast<vcNode*>(m_receivedNodes.spinListHead());
  if (node == nullptr) {
    return;
  }
  PIRP irp = m_rxQueue.takeCurrent();
  if (irp == nullptr) {
    return;
  }
  m_receivedNodes.spinListRemove(node);
  PVOID buffer = nullptr;
  ULONG length = 0;
  KIrpRef(irp).GetOutputBuffer(&buffer, &length);
  ULONG blockLength = node->m_length;
  if (buffer == nullptr || length == 0 || length < blockLength) {
    usbError("! read buffer length expected, size is 0 or too small");
    freeNode(node);
    completeRead(irp, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  commonTrace(KV_TRACE_RX_NODES, "rxSignalData() vc #%d, pNode %p", streamID(), node);
  RtlCopyMemory(buffer, node->m_buffer, blockLength);
  freeNode(node);
  dumpBlock(streamID(), "rx tapi", "rx dch", buffer, blockLength);
  completeRead(irp, STATUS_SUCCESS, blockLength);
}
