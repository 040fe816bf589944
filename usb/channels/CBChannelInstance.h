// B1 or B2 as the callers see it: reads and writes of plain bytes (transparent mode) or of HDLC frames built and
// taken apart here, pumped over the adapter's B-channel pipes. The adapter asks for nothing: every fragment it
// sends clocks the transmit side, and an estimate of its transmit FIFO keeps kvusb from sending more than it
// holds; a sync request (bit 6 of a fragment's header, "D6") resynchronises the estimate.
#pragma once

#include "CBChannelPipe.h"
#include "CChannelInstance.h"
#include "HdlcCodec.h"

class CBChannelInstance : public CChannelInstance, public CBChannelPipeClient {
public:
  static constexpr ULONG StagingSize = 4096;
  static constexpr ULONG IdleSize = 256;
  // Received fragments the adapter has to answer a sync request in.
  static constexpr ULONG SyncFragments = 60;
  static constexpr ULONG SyncRequestBit = 0x40;
  // No transmit fragment is sent for less room in the FIFO than this.
  static constexpr ULONG MinimumFragment = 8;
  // An HDLC frame waits while the FIFO holds more than this.
  static constexpr ULONG HdlcStartLevel = 32;
  // A fragment that brings the FIFO this close to full asks for a sync.
  static constexpr ULONG SyncMargin = 16;

  CBChannelInstance();
  ~CBChannelInstance() override;

  // From the device interface's openBChannel: blockSize is reported by the open, maxFrame bounds both codecs.
  NTSTATUS initBChannel(CUsbControlPipe* controlPipe, ULONG blockSize, ULONG stream, ULONG mode, CBChannelPipe* inPipe,
                        CBChannelPipe* outPipe, ULONG maxFrame, ULONG fifoSize);
  NTSTATUS close(PIRP irp) override;
  void dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length) override;
  NTSTATUS write(PIRP irp) override;
  void onClosed(PIRP irp) override;
  ULONG onOpened(PIRP irp) override;
  NTSTATUS read(PIRP irp) override;

  void onBChannelPipeEvent(ULONG event, CUsbRequest* request) override;
  void onBChannelPipeReset() override;

  bool isConnected() const { return __atomic_load_n(&m_connected, __ATOMIC_ACQUIRE) != 0; }
  // The data flow ends before the requests that own its buffers complete: the transmit data and the read the
  // pump writes into are dropped and completed with status, and the channel no longer counts as connected.
  void endDataFlow(NTSTATUS status);

private:
  static VOID codecEvent(PVOID userData, ULONG event, PVOID buffer, ULONG_PTR length);
  void onCodecEvent(ULONG event, PVOID buffer, ULONG_PTR length);
  bool isTransparent() const { return m_mode == KV_MODE_TRANSPARENT; }
  ULONG channelNumber() const { return streamID() == KV_STREAM_B2 ? 2 : 1; }
  void setConnected(bool connected) { __atomic_store_n(&m_connected, connected ? 1 : 0, __ATOMIC_RELEASE); }

  void vendorAnswered(NTSTATUS status, ULONG length);
  void rxProcessFragment(CUsbRequest* request);
  // Under m_txLock. Whether a transmit fragment may follow this received one.
  bool accountFifo(ULONG dataLength, bool sync, ULONG syncValue);
  void fill(CUsbRequest* request);
  void account(ULONG count);
  void accountWithSync(ULONG count);
  // Under m_txLock; answers whether the write's data are all out.
  bool writeFragment(CUsbRequest* request, ULONG count);
  void startIdle();
  // Under m_txLock: the estimate and the sync handshake start afresh.
  void resetEstimate();
  // Under m_txLock: what the adapter's FIFO is estimated to hold, never below zero.
  ULONG estimatedFifo() const;
  void fillIdlePattern();
  // Under m_rxLock: the read the pump fills, taken out of its queue when data come for it; NULL in discard mode.
  PIRP receiveRead();
  // Under m_rxLock: the read is done (count bytes on success); the queue starts the next.
  void finishRead(NTSTATUS status, ULONG count);
  // Under m_rxLock: a good HDLC frame, received whole into m_rxFrame.
  void deliverFrame(ULONG length);

  CHdlcCodec m_rxCodec;
  CHdlcCodec m_txCodec;
  UCHAR m_staging[StagingSize];
  ULONG m_fifoSize;
  volatile LONG m_connected;
  // Bytes of the estimate outside a sync phase's; never below zero.
  LONG m_fifoLevel;
  UCHAR m_txIdle;
  ULONG m_syncBlocked;
  ULONG m_remaining;
  ULONG m_syncCountdown;
  ULONG m_adapterFifoLevel;
  UCHAR m_rxD6;
  ULONG m_syncValue;
  UCHAR m_txBufferPending;
  ULONG m_syncRequest;
  ULONG m_txWaterMark;
  // What the write reports when its data are out: the caller's byte count, also in HDLC mode.
  ULONG m_txCallerLength;
  PUCHAR m_txCurrent;
  CBChannelPipe* m_inPipe;
  CBChannelPipe* m_outPipe;

  // Receive state, guarded by m_rxLock: the pump's read and where it writes next. Reads wait in their queue,
  // cancelable, until data come for them: an HDLC frame is received into m_rxFrame and given to a read whole.
  KSPIN_LOCK m_rxLock;
  PIRP m_rxIrp;
  PUCHAR m_rxWrite;
  ULONG m_rxLength;
  ULONG m_lostBlocks;
  UCHAR m_rxFragment[KV_BCHANNEL_FRAGMENT_SIZE];
  UCHAR m_rxFrame[StagingSize];
  UCHAR m_idlePattern[IdleSize];
};
