// What the channels need of the device interface that owns them: the device-worker list of buffer nodes and the
// worker entry that hands each node to its channel at PASSIVE_LEVEL.
#pragma once

#include "CKernelWorkThread.h"
#include "KList.h"
#include "wdm.h"

class CTransferChannel;
class vcNode;

class CChannelOwner {
public:
  // The semaphore's limit; every channel of the adapter shares the entry.
  static constexpr LONG WorkerSemaphoreLimit = 40;

  CChannelOwner();
  virtual ~CChannelOwner() = default;

  CChannelOwner(const CChannelOwner&) = delete;
  CChannelOwner& operator=(const CChannelOwner&) = delete;

  // Adds the worker entry to the device interface's worker thread, before it starts.
  NTSTATUS attachWorker(CKernelWorkThread* worker);
  // From any thread up to DISPATCH_LEVEL.
  void handOver(vcNode* node);
  // Takes every node of the channel out of the device-worker list and gives it back to the channel.
  void withdrawNodesOf(CTransferChannel* channel);
  // The same for every channel, once the worker has stopped: a channel waits for its nodes before it goes.
  void withdrawAllNodes() { withdrawNodes(nullptr); }

private:
  static VOID workerStep(PVOID context);
  void dispatchWaitingNodes();
  // Of one channel, or of all when channel is nullptr.
  void withdrawNodes(CTransferChannel* channel);

  KSpinLockedList m_deviceWork;
  CKernelWorkThread* m_worker;
  PRKSEMAPHORE m_semaphore;
};
