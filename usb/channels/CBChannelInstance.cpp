/*
 * Moves one B-channel's data between queued caller requests and USB fragments. Each received
 * fragment first updates the FIFO estimate under m_txLock; if that allows sending, the out pipe is
 * started, and fill supplies the next piece of write or idle data. The payload then goes to
 * waiting reads under m_rxLock, byte by byte in transparent mode or as whole frames through the
 * HDLC decoder. initBChannel must come first, data flow only once an open has been answered with
 * success, and endDataFlow takes the callers' buffers back before a close proceeds.
 */
#include "CBChannelInstance.h"

#include "KIrpRef.h"
#include "KvAdapterProtocol.h"
#include "KvUsbTrace.h"

namespace {

// 0x7E is the HDLC flag octet. Idle data pass through the same bit reversal as caller data in
// writeFragment: 0x7E reads the same both ways, while 0x55 leaves as 0xAA.
constexpr UCHAR HdlcIdleOctet = 0x7E;
constexpr UCHAR TransparentIdleOctet = 0x55;
// Reads whose buffer lies in the first page are no buffers.
constexpr ULONG_PTR LowestBufferAddress = 4096;

bool isIdleOrStopped(CUsbPipe* pipe)
{
  USB_PIPE_STATE state = pipe->state();
  return state == psIdle || state == psStopped;
}

} // namespace

// The object starts unconnected and idle, but m_txCurrent stays null until initBChannel runs
// startIdle. Until then fill must not get past its isConnected check.
CBChannelInstance::CBChannelInstance()
    : CChannelInstance(false), m_staging(), m_fifoSize(0), m_connected(0), m_fifoLevel(0), m_txIdle(1),
      m_syncBlocked(0), m_remaining(0), m_syncCountdown(0), m_adapterFifoLevel(0), m_rxD6(0), m_syncValue(0),
      m_txBufferPending(0), m_syncRequest(SyncRequestBit), m_txWaterMark(0), m_txCallerLength(0), m_txCurrent(nullptr),
      m_inPipe(nullptr), m_outPipe(nullptr), m_rxLock(0), m_rxIrp(nullptr), m_rxWrite(nullptr), m_rxLength(0),
      m_lostBlocks(0), m_rxFragment(), m_rxFrame(), m_idlePattern()
{
  KeInitializeSpinLock(&m_rxLock);
  RtlFillMemory(m_idlePattern, sizeof(m_idlePattern), TransparentIdleOctet);
}

CBChannelInstance::~CBChannelInstance() = default;

NTSTATUS CBChannelInstance::initBChannel(CUsbControlPipe* controlPipe, ULONG blockSize, ULONG stream, ULONG mode,
                                         CBChannelPipe* inPipe, CBChannelPipe* outPipe, ULONG maxFrame, ULONG fifoSize)
{
  NTSTATUS status = init(controlPipe, blockSize, stream, mode, inPipe, outPipe, nullptr);
  m_inPipe = inPipe;
  m_outPipe = outPipe;
  ULONG maxTransfer = outPipe->maxTransferSize();
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  m_fifoSize = fifoSize;
  resetEstimate();
  RtlFillMemory(m_idlePattern, sizeof(m_idlePattern), TransparentIdleOctet);
  startIdle();
  // The transfer size is rounded down to even before the subtraction. With a FIFO of 256 and
  // transfers of 64 the mark is 256 - 64 - 14 = 178; a FIFO of 70 gives 0, because the unsigned
  // difference would wrap.
  ULONG even = maxTransfer & ~1u;
  m_txWaterMark = fifoSize > even + 14 ? fifoSize - even - 14 : 0;
  m_txCodec.init(codecEvent, this, maxFrame);
  KeReleaseSpinLock(&m_txLock, irql);
  // The channel stays unconnected until vendorAnswered sees the open succeed, so fragments and
  // fills arriving earlier are turned away.
  setConnected(false);
  commonTrace(KV_TRACE_OPEN, "BChannel fifo size %d, txWaterMark %d, txMaxTransferSize %d", fifoSize, m_txWaterMark,
              maxTransfer);
  KeAcquireSpinLock(&m_rxLock, &irql);
  m_rxCodec.init(codecEvent, this, maxFrame);
  KeReleaseSpinLock(&m_rxLock, irql);
  return status;
}

// ---- open, close and the end of the data flow --------------------------------------------------------------------

void CBChannelInstance::dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length)
{
  commonTrace(KV_TRACE_PIPE_EVENT, "CChannelInstance::dispatchPipeEvent() this %p, event %X, %p %d", this, event,
              buffer, length);
  switch (event) {
  case CHANNEL_EVENT_VENDOR_COMPLETED:
    // For this event the buffer pointer is no address: it carries the NTSTATUS of the vendor
    // request. Received data do not come this way but through onBChannelPipeEvent.
    vendorAnswered(static_cast<NTSTATUS>(reinterpret_cast<LONG_PTR>(buffer)), length);
    break;
  case USB_EVENT_READ_COMPLETED:
    break;
  default:
    usbError("! unknown pipe event %X", event);
    break;
  }
}

// One completion per request: an open is answered here with its own byte count.
void CBChannelInstance::vendorAnswered(NTSTATUS status, ULONG length)
{
  // The answer carries no request of its own, so it is matched to the transmit request in hand. An
  // open or close must therefore still be in hand when its answer arrives.
  PIRP irp = transmitInHand();
  if (irp == nullptr) {
    usbError("! no irp in bch tx queue");
    return;
  }
  switch (requestCode(irp)) {
  case IOCTL_KV_OPEN_CHANNEL:
  case IOCTL_KV_B1_OPEN:
  case IOCTL_KV_B2_OPEN:
    if (status != STATUS_SUCCESS) {
      // A failed open gives up the stream and returns to csClosed before the request completes, so
      // a caller that reacts to the completion finds the channel closed.
      setStreamID(KV_STREAM_NONE);
      setState(csClosed);
      usbError("! Open BChannel failed, error %X", status);
      txQueueComplete(status, 0);
      return;
    }
    // The in pipe is started only from idle or stopped; in other states it is left as it is.
    if (isIdleOrStopped(m_inPipe)) {
      commonTrace(KV_TRACE_OPEN, "BChannel %p #B%d start B-channel pipe ", this, channelNumber());
      m_inPipe->startPipe(true);
    }
    setConnected(true);
    // onOpened runs before the completion, as its result is the byte count reported. The codecs
    // and the estimate are therefore fresh before the caller learns that the channel is open.
    txQueueComplete(STATUS_SUCCESS, onOpened(irp));
    return;
  case IOCTL_KV_B1_CLOSE:
  case IOCTL_KV_B2_CLOSE:
    setConnected(false);
    onClosed(irp);
    break;
  default:
    break;
  }
  txQueueComplete(status, length);
}

// The pump may run already: each side starts afresh under its own lock.
ULONG CBChannelInstance::onOpened(PIRP irp)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  fillIdlePattern();
  startIdle();
  resetEstimate();
  m_txCodec.txReset();
  KeReleaseSpinLock(&m_txLock, irql);
  KeAcquireSpinLock(&m_rxLock, &irql);
  m_lostBlocks = 0;
  m_rxCodec.rxReset(FALSE);
  KeReleaseSpinLock(&m_rxLock, irql);
  ULONG length = CChannelInstance::onOpened(irp);
  // Transparent mode needs a steady stream, so sending begins at once with the idle pattern. In
  // HDLC mode nothing is sent until a frame is ready and a received fragment lets accountFifo
  // agree.
  if (isTransparent()) {
    commonTrace(KV_TRACE_OPEN, "start tx data pump for B%d channel", channelNumber());
    m_outPipe->startTransmit(channelNumber());
  }
  return length;
}

void CBChannelInstance::onClosed(PIRP irp)
{
  setConnected(false);
  CChannelInstance::onClosed(irp);
}

NTSTATUS CBChannelInstance::close(PIRP irp)
{
  // The buffers are withdrawn before the base class handles the close, so the pump no longer
  // touches a write or read that is about to complete.
  endDataFlow(STATUS_VIRTUAL_CIRCUIT_CLOSED);
  return CChannelInstance::close(irp);
}

void CBChannelInstance::endDataFlow(NTSTATUS status)
{
  // The flag is cleared before either lock is taken. A fill that passed its check earlier either
  // finishes first or finds the idle pattern under m_txLock, not the caller's buffer.
  setConnected(false);
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  // A write whose data are on their way: nothing more is read from its buffer.
  bool writeInFlight = m_txIdle == 0;
  // m_txIdle tells who completes the write. It is tested and set back to idle under one hold of
  // m_txLock, here, in onBChannelPipeReset and in writeFragment, so only the side that saw it at 0
  // completes the request.
  startIdle();
  KeReleaseSpinLock(&m_txLock, irql);
  if (writeInFlight) {
    txQueueComplete(status, 0);
  }
  // The reads still in the queue are the cleanup's or the close's to complete.
  KeAcquireSpinLock(&m_rxLock, &irql);
  // Clearing m_rxIrp under the lock makes this the one place that completes the read; the receive
  // path can no longer find it. The completion itself follows after the lock is released.
  PIRP reading = m_rxIrp;
  m_rxIrp = nullptr;
  m_rxWrite = nullptr;
  m_rxLength = 0;
  KeReleaseSpinLock(&m_rxLock, irql);
  if (reading != nullptr) {
    completeRead(reading, status, 0);
  }
}

void CBChannelInstance::onBChannelPipeReset()
{
  if (!isConnected()) {
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  // After a reset the fill level of the adapter is unknown, so the estimate and the sync handshake
  // begin again from zero.
  resetEstimate();
  // The half-sent data are lost with the reset: their write fails; an open or close waits for its own answer.
  bool writeInFlight = m_txIdle == 0;
  startIdle();
  m_txCodec.txReset();
  KeReleaseSpinLock(&m_txLock, irql);
  if (writeInFlight) {
    txQueueComplete(STATUS_DEVICE_DATA_ERROR, 0);
  }
}

// ---- transmit -------------------------------------------------------------------------------------------------

void CBChannelInstance::resetEstimate()
{
  m_fifoLevel = 0;
  m_syncBlocked = 0;
  m_syncCountdown = 0;
  m_syncValue = 0;
  m_rxD6 = 0;
  m_txBufferPending = 0;
  // With the request bit set, account books sent bytes in m_syncBlocked rather than m_fifoLevel,
  // so a fresh estimate starts in a sync phase.
  m_syncRequest = SyncRequestBit;
}

void CBChannelInstance::fillIdlePattern()
{
  RtlFillMemory(m_idlePattern, sizeof(m_idlePattern), isTransparent() ? TransparentIdleOctet : HdlcIdleOctet);
}

void CBChannelInstance::startIdle()
{
  // The pattern is sent like a write of 256 bytes, but m_txIdle marks that no request is behind
  // it. When it runs out, writeFragment calls this again, which keeps a transparent channel
  // supplied without end.
  m_txData = m_idlePattern;
  m_txCurrent = m_idlePattern;
  m_txLength = IdleSize;
  m_remaining = IdleSize;
  m_txSent = 0;
  m_txIdle = 1;
}

NTSTATUS CBChannelInstance::write(PIRP irp)
{
  if (!isConnected()) {
    commonTrace(DBG_INFO, "! Ignore write, device is in remove");
    return STATUS_CANCELLED;
  }
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  // On success the write is not finished: it stays in hand until fill has copied its last byte. In
  // transparent mode the pump reads straight from this buffer, so the request must not complete
  // sooner.
  NTSTATUS status = writeInput(irp, &buffer, &length);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The encoded frame must fit the staging buffer whole.
  if (!isTransparent() && CHdlcCodec::maxEncodedLength(length) > StagingSize) {
    usbError("! write data size %d too large (expected %d)", length, StagingSize);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  commonTrace(KV_TRACE_BCH_WRITE, "B%d write, buffer %p length %d (irp %p)", channelNumber(), buffer, length, irp);
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  m_txCallerLength = length;
  if (isTransparent()) {
    m_txData = buffer;
    m_txCurrent = m_txData;
    m_txLength = length;
    m_remaining = length;
    m_txSent = 0;
    m_txIdle = 0;
  } else {
    // encode and flush call back into onCodecEvent on this same stack with m_txLock held; the
    // handler must not take that lock. The frame becomes sendable with HdlcTxBufferReady, which
    // clears m_txIdle.
    status = m_txCodec.encode(buffer, length);
    if (NT_SUCCESS(status)) {
      m_txCodec.flush();
    } else {
      // A failed encode drops the partial frame and restores the idle data, so nothing half built
      // in m_staging is sent.
      m_txCodec.txReset();
      startIdle();
    }
  }
  KeReleaseSpinLock(&m_txLock, irql);
  return status;
}

VOID CBChannelInstance::codecEvent(PVOID userData, ULONG event, PVOID buffer, ULONG_PTR length)
{
  static_cast<CBChannelInstance*>(userData)->onCodecEvent(event, buffer, length);
}

// The transmit events come inside write() under m_txLock, the receive events inside the receive path under
// m_rxLock.
void CBChannelInstance::onCodecEvent(ULONG event, PVOID buffer, ULONG_PTR length)
{
  switch (event) {
  // In the two need-buffer events, buffer and length are addresses through which the codec
  // receives a pointer and a ULONG size. In the ready and frame events length is the byte count
  // itself.
  case HdlcTxNeedBuffer:
    *static_cast<PUCHAR*>(buffer) = m_staging;
    *reinterpret_cast<PULONG>(length) = StagingSize;
    m_txData = m_staging;
    m_txLength = StagingSize;
    m_txSent = 0;
    m_txBufferPending = 1;
    commonTrace(KV_TRACE_HDLC_BUFFER, "hdlc: tx get empty buffer -> %p", m_staging);
    break;
  case HdlcTxBufferReady:
    m_txData = static_cast<PUCHAR>(buffer);
    m_txLength = static_cast<ULONG>(length);
    m_remaining = static_cast<ULONG>(length);
    // A zero m_txSent marks the frame as not yet begun, which makes accountFifo apply
    // HdlcStartLevel to it.
    m_txSent = 0;
    m_txCurrent = m_txData;
    m_txIdle = 0;
    // Each new frame sets the request bit again, so in HDLC mode the sync handshake can recur with
    // every frame.
    m_syncRequest = SyncRequestBit;
    commonTrace(KV_TRACE_HDLC_BUFFER, "hdlc: tx buffer ready, length %d (fifo %d)", m_remaining, m_fifoLevel);
    break;
  case HdlcRxNeedBuffer:
    *static_cast<PUCHAR*>(buffer) = m_rxFrame;
    *reinterpret_cast<PULONG>(length) = sizeof(m_rxFrame);
    break;
  case HdlcRxFrame:
    deliverFrame(static_cast<ULONG>(length));
    break;
  case HdlcRxBadFrame:
    if (m_mode == KV_MODE_HDLC_TRACE_ERRORS) {
      usbError("! rx hdlc frame CRC error");
    }
    break;
  case HdlcRxAbort:
    if (m_mode == KV_MODE_HDLC_TRACE_ERRORS) {
      usbError("! rx hdlc frame abort");
    }
    break;
  case HdlcRxTooLong:
    if (m_mode == KV_MODE_HDLC_TRACE_ERRORS) {
      usbError("! rx hdlc frame too long");
    }
    break;
  default:
    break;
  }
}

void CBChannelInstance::onBChannelPipeEvent(ULONG event, CUsbRequest* request)
{
  switch (event) {
  case PIPE_EVENT_BCHANNEL_FRAGMENT:
    if (isConnected()) {
      rxProcessFragment(request);
    }
    break;
  case PIPE_EVENT_BCHANNEL_FILL:
    // A fill is passed on even when unconnected, because fill must set the request's length to 0
    // itself.
    fill(request);
    break;
  default:
    usbError("! unknown pipe event %X", event);
    break;
  }
}

ULONG CBChannelInstance::estimatedFifo() const
{
  LONG total = m_fifoLevel + static_cast<LONG>(m_syncBlocked);
  return total > 0 ? static_cast<ULONG>(total) : 0;
}

void CBChannelInstance::account(ULONG count)
{
  // While a sync is wanted or awaited, sent bytes are kept apart in m_syncBlocked; accountFifo
  // folds them into the level when the phase ends.
  if (m_syncRequest != 0 || m_syncCountdown != 0) {
    m_syncBlocked += count;
  } else {
    m_fifoLevel += static_cast<LONG>(count);
  }
}

void CBChannelInstance::accountWithSync(ULONG count)
{
  if (m_syncRequest != 0) {
    m_syncRequest = 0;
    // The first fragment from a new HDLC buffer ends the request without a countdown and counts
    // directly in the level. Otherwise the countdown starts, and accountFifo holds back further
    // sending until it ends.
    if (m_txBufferPending != 0) {
      m_fifoLevel += static_cast<LONG>(count);
    } else {
      m_syncCountdown = SyncFragments;
      m_syncBlocked += count;
    }
  } else if (m_syncCountdown != 0) {
    m_syncBlocked += count;
  } else {
    m_fifoLevel += static_cast<LONG>(count);
  }
}

void CBChannelInstance::fill(CUsbRequest* request)
{
  request->setCurrentLength(0);
  if (!isConnected()) {
    return;
  }
  bool writeDone = false;
  ULONG reported = 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  ULONG used = estimatedFifo();
  ULONG room = m_fifoSize > used ? m_fifoSize - used : 0;
  // One byte of the transfer is kept for the header, so a 64-byte transfer carries at most 63 data
  // bytes. If less than MinimumFragment fits, the request keeps its length of 0.
  ULONG limit = m_outPipe->maxTransferSize() - 1;
  if (room > limit) {
    room = limit;
  }
  if (room >= MinimumFragment) {
    ULONG count;
    if (m_remaining <= room) {
      count = m_remaining;
      accountWithSync(count);
    } else {
      count = room;
      // With a FIFO of 256 and 63 bytes to send, a level of 180 gives 180 + 63 + 16 = 259 and
      // takes the sync path; a level of 100 gives 179 and is booked plainly. The last piece of the
      // data takes the sync path at any level.
      if (used + count + SyncMargin >= m_fifoSize) {
        accountWithSync(count);
      } else {
        account(count);
      }
    }
    m_txBufferPending = 0;
    reported = m_txCallerLength;
    writeDone = writeFragment(request, count);
  }
  KeReleaseSpinLock(&m_txLock, irql);
  // The write completes only after m_txLock is released, since write() takes the same lock.
  if (writeDone) {
    txQueueComplete(STATUS_SUCCESS, reported);
  }
}

bool CBChannelInstance::writeFragment(CUsbRequest* request, ULONG count)
{
  if (count > m_remaining) {
    count = m_remaining;
  }
  m_remaining -= count;
  m_txSent += count;
  PUCHAR fragment = request->TransferBuffer();
  // The accounting has already run, so the header carries m_syncRequest as it left it: 0x40 while
  // the request stands, 0 from the fragment that ends it.
  fragment[0] = static_cast<UCHAR>(m_syncRequest);
  request->setCurrentLength(count + 1);
  commonTrace(KV_TRACE_BCH_TX_FRAGMENT, "tx %2d,D6 %s(fw D6 %s),fifo %3d,syncFifo %3d%s,blocked %3d,left %d)", count,
              m_syncRequest != 0 ? "on " : "off", m_rxD6 != 0 ? "on " : "off", m_fifoLevel, m_syncCountdown,
              m_txIdle != 0 ? " idle" : "", m_syncBlocked, m_remaining);
  HdlcReverseBuffer(fragment + 1, m_txCurrent, count);
  m_txCurrent += count;
  if (m_remaining != 0) {
    return false;
  }
  bool wasWrite = m_txIdle == 0;
  startIdle();
  return wasWrite;
}

// ---- receive --------------------------------------------------------------------------------------------------

NTSTATUS CBChannelInstance::read(PIRP irp)
{
  // A read behind the end of the data flow would wait for ever.
  if (!isConnected() && state() != csOpening) {
    // The late read is completed here if the queue still yields it. The return value is
    // STATUS_PENDING either way, since this method does its own completing.
    PIRP late = m_rxQueue.takeCurrent();
    if (late != nullptr) {
      completeRead(late, STATUS_VIRTUAL_CIRCUIT_CLOSED, 0);
    }
    return STATUS_PENDING;
  }
  // The read stays in its queue, and its caller may cancel it, until the pump takes it for data.
  m_rxQueue.makeCurrentCancelable(irp);
  return STATUS_PENDING;
}

PIRP CBChannelInstance::receiveRead()
{
  // Once the data flow has ended no read is taken any more (endDataFlow clears the flag before it takes this lock):
  // the reads left in the queue are the close's or the cleanup's to complete.
  while (m_rxIrp == nullptr && isConnected()) {
    PIRP irp = m_rxQueue.takeCurrent();
    if (irp == nullptr) {
      return nullptr;
    }
    PVOID buffer = nullptr;
    ULONG length = 0;
    KIrpRef(irp).GetOutputBuffer(&buffer, &length);
    commonTrace(KV_TRACE_BCH_READ, "B%d read, buffer %p length %d", channelNumber(), buffer, length);
    // An unusable buffer is answered with zero bytes and the loop looks for another read, so one
    // bad request does not cost the data at hand.
    if (reinterpret_cast<ULONG_PTR>(buffer) < LowestBufferAddress || length == 0) {
      usbError("! bad RX buffer %p", buffer);
      dumpRequest(irp);
      // The queue starts the next read, which waits for the pump's next look.
      completeRead(irp, STATUS_SUCCESS, 0);
      continue;
    }
    static_cast<PUCHAR>(buffer)[0] = 0;
    m_rxIrp = irp;
    m_rxWrite = static_cast<PUCHAR>(buffer);
    m_rxLength = length;
    m_rxPosition = 0;
  }
  return m_rxIrp;
}

// A frame longer than the read it comes to fails that read, as a block longer than its read does on a transfer
// channel; the read is not written beyond its buffer.
void CBChannelInstance::deliverFrame(ULONG length)
{
  // m_rxFrame is reused for the next frame, so the frame is copied out at once or counted as lost;
  // it is not kept for a later read.
  PIRP irp = receiveRead();
  if (irp == nullptr) {
    ++m_lostBlocks;
    return;
  }
  if (length > m_rxLength) {
    if (m_mode == KV_MODE_HDLC_TRACE_ERRORS) {
      usbError("! rx hdlc frame too long");
    }
    finishRead(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  RtlCopyMemory(m_rxWrite, m_rxFrame, length);
  finishRead(STATUS_SUCCESS, length);
}

// The completion starts the next read, which only waits, cancelable, in its queue: it does not need the lock held
// here.
void CBChannelInstance::finishRead(NTSTATUS status, ULONG count)
{
  PIRP irp = m_rxIrp;
  m_rxIrp = nullptr;
  m_rxWrite = nullptr;
  m_rxLength = 0;
  if (irp != nullptr) {
    completeRead(irp, status, count);
  }
}

bool CBChannelInstance::accountFifo(ULONG dataLength, bool sync, ULONG syncValue)
{
  // Whatever the adapter reports, the estimate never goes below zero: a sync byte beyond the fragment drains
  // nothing, and the level stops at empty. Drains of a sync phase's bytes lost here leave the estimate high, never
  // low: the adapter's FIFO is not overrun, and running dry corrects the estimate.
  ULONG drained = !sync ? dataLength : dataLength > syncValue ? dataLength - syncValue : 0;
  // On a sync fragment only the bytes beyond the sync value drain the level: 62 bytes with a sync
  // byte of 10 drain 52, and a level of 20 stops at 0.
  m_fifoLevel = m_fifoLevel > static_cast<LONG>(drained) ? m_fifoLevel - static_cast<LONG>(drained) : 0;
  bool resync = false;
  if (sync && m_syncCountdown != 0) {
    resync = true;
    m_syncCountdown = 0;
  } else if (m_syncCountdown != 0) {
    // The countdown starts at 60 and falls with each fragment that brings no sync. At the 60th the
    // wait is given up, so a missing answer cannot stop transmission for good.
    if (--m_syncCountdown == 0) {
      dbPrint(dbError, "!! D6 missing (60 x synchronized count) !!");
      resync = true;
    }
  }
  if (resync) {
    ULONG level = estimatedFifo();
    // Both counts are merged and the sync value taken off: level 0 with 100 blocked and a sync
    // value of 10 becomes 90. On a timeout m_syncValue is still that of the last sync received, or
    // 0.
    m_fifoLevel = level > m_syncValue ? static_cast<LONG>(level - m_syncValue) : 0;
    m_syncBlocked = 0;
  }
  // Nothing is sent while an answer is awaited, nor on the fragment where the wait timed out; the
  // next one may send again.
  if (m_syncCountdown != 0 || (resync && !sync)) {
    return false;
  }
  if (!isTransparent() && m_txIdle != 0) {
    return false;
  }
  if (!isTransparent() && m_txSent == 0 && m_fifoLevel > static_cast<LONG>(HdlcStartLevel)) {
    return false;
  }
  return true;
}

void CBChannelInstance::rxProcessFragment(CUsbRequest* request)
{
  PUCHAR data = request->TransferBuffer();
  ULONG length = request->CurrentLength();
  commonTrace(KV_TRACE_BPIPE, "#%d rxProcessFragment %p %d", channelNumber(), data, length);
  if ((commonMask & KV_TRACE_BCH_RX_DUMP) != 0) {
    dbDumpTitled(channelNumber() == 1 ? "RX BCH 1" : "RX BCH 2", data, length);
  }
  KV_BCHANNEL_FRAGMENT fragment;
  if (!KvParseBChannelFragment(data, length, &fragment)) {
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_txLock, &irql);
  if (fragment.fifoLevel != m_adapterFifoLevel) {
    m_adapterFifoLevel = fragment.fifoLevel;
    commonTrace(KV_TRACE_FIFO_LEVEL, "new fifo size %d", m_adapterFifoLevel);
  }
  m_rxD6 = fragment.sync ? 1 : 0;
  if (fragment.sync) {
    m_syncValue = fragment.syncByte;
    commonTrace(KV_TRACE_BCH_SYNC, "#D6# %d %d", m_syncValue, m_fifoLevel);
  }
  bool transmit = accountFifo(fragment.dataLength, fragment.sync, m_syncValue);
  KeReleaseSpinLock(&m_txLock, irql);
  // Started without m_txLock, because fill takes that lock for the data and a spin lock cannot be
  // taken twice by its holder.
  if (transmit && m_outPipe->state() != psError) {
    m_outPipe->startTransmit(channelNumber());
  }

  KeAcquireSpinLock(&m_rxLock, &irql);
  if (isTransparent()) {
    for (ULONG i = 0; i < fragment.dataLength; ++i) {
      // A read is looked up for each byte, so one fragment can span reads: with 62 bytes and a
      // 40-byte read, 40 complete it and 22 go to the next. Without a read the rest of the
      // fragment is dropped, counted as one loss.
      if (receiveRead() == nullptr) {
        ++m_lostBlocks;
        break;
      }
      m_rxWrite[m_rxPosition++] = HdlcReverseBits(fragment.data[i]);
      if (m_rxPosition == m_rxLength) {
        finishRead(STATUS_SUCCESS, m_rxPosition);
      }
    }
  } else {
    HdlcReverseBuffer(m_rxFragment, fragment.data, fragment.dataLength);
    // The decoder calls onCodecEvent from here with m_rxLock held, so a finished frame reaches
    // deliverFrame under the lock it needs.
    m_rxCodec.decode(m_rxFragment, fragment.dataLength);
  }
  KeReleaseSpinLock(&m_rxLock, irql);
}
