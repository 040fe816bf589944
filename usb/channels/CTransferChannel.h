// A stream carried over the adapter's control channel: the D-channel (stream 0) and the transfer channels of
// stream 3 and above. Blocks are written as control-channel fragments (or by KV_VENDOR_WRITE_BLOCK without a
// control channel) and received into buffer nodes that the device worker hands back at PASSIVE_LEVEL.
#pragma once

#include "CChannelInstance.h"
#include "CControlChannelPipe.h"
#include "KList.h"
#include "vcNode.h"

// The control channel's events for a stream: a fragment received (buffer, transfer length); the end of a fragment
// the instance wrote (the status, the written length).
constexpr ULONG CHANNEL_EVENT_FRAGMENT_RECEIVED = PIPE_EVENT_READ_COMPLETED;
constexpr ULONG CHANNEL_EVENT_FRAGMENT_SENT = PIPE_EVENT_FRAGMENT_SENT;
constexpr ULONG CHANNEL_EVENT_FRAGMENT_FAILED = PIPE_EVENT_FRAGMENT_FAILED;

class CTransferChannel : public CChannelInstance {
public:
  static constexpr ULONG MaxNodes = 20;
  // Fewer nodes than this and the channel does not open.
  static constexpr ULONG MinNodes = 3;

  CTransferChannel() : CTransferChannel(true) {}
  ~CTransferChannel() override;

  NTSTATUS close(PIRP irp) override;
  void dispatchVcNode(vcNode* node) override;
  void dispatchPipeEvent(ULONG event, PVOID buffer, ULONG length) override;
  NTSTATUS write(PIRP irp) override;
  NTSTATUS allocate(ULONG blockSize) override;
  NTSTATUS read(PIRP irp) override;

  // The event pipe announced a block of length bytes for this stream: it is fetched with KV_VENDOR_READ_BLOCK.
  void startRead(ULONG length);
  // A node that the device worker had not reached yet comes back.
  void takeBackNode(vcNode* node);

  ULONG freeNodeCount() { return m_freeNodes.spinListCount(); }
  ULONG receivedNodeCount() { return m_receivedNodes.spinListCount(); }

protected:
  explicit CTransferChannel(bool deletable);

private:
  static VOID onBlockRead(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);
  // The end of a fragment this instance wrote: event 52 or 53 with the status.
  static VOID onFragmentEnded(PVOID context, ULONG event, NTSTATUS status, ULONG length, UCHAR requestCode);
  // A free node made ready for a received block; NULL when none is free.
  vcNode* takeBlockNode();
  // A node whose buffer is smaller than the block size gets one of the block size.
  void fitToBlockSize(vcNode* node);
  void freeNode(vcNode* node);
  void handOver(vcNode* node);
  void receiveFragment(const UCHAR* data, ULONG length);
  void dropAssembly();
  void rxSignalData();
  NTSTATUS sendNextFragment();
  // The fragment on the bus has ended (sent or failed): true for the one caller that reports it.
  bool fragmentEnded() { return InterlockedExchange(&m_fragmentOnBus, 0) != 0; }

  KSpinLockedList m_receivedNodes;
  KSpinLockedList m_freeNodes;
  vcNode* m_rxPendingNode;
  // The fragments that follow are the rest of a block that was lost.
  bool m_rxDiscarding;
  // Sends a waiting read to the device worker; one of it is on its way at a time, so that a read is served even
  // when every node holds a received block.
  vcNode m_readSignal;
  volatile LONG m_readSignalQueued;
  // A fragment written on the transmit pipe and not yet reported: its completion and a refusing write() may both
  // tell of a failure; only one of them finishes the write.
  volatile LONG m_fragmentOnBus;
  vcNode* m_nodes[MaxNodes];
  ULONG m_nodeCount;
};

// The D-channel of the device interface: a member that lives as long as the interface, never deleted by a force
// close.
class CDChannelInstance : public CTransferChannel {
public:
  CDChannelInstance() : CTransferChannel(false) {}
  ~CDChannelInstance() override = default;
};
