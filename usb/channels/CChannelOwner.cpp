#include "CChannelOwner.h"

#include "CTransferChannel.h"
#include "vcNode.h"

CChannelOwner::CChannelOwner() : m_deviceWork(listLinkOffset), m_worker(nullptr), m_semaphore(nullptr) {}

NTSTATUS CChannelOwner::attachWorker(CKernelWorkThread* worker)
{
  m_semaphore = worker->addSemaphore(this, workerStep, WorkerSemaphoreLimit);
  if (m_semaphore == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_worker = worker;
  return STATUS_SUCCESS;
}

void CChannelOwner::handOver(vcNode* node)
{
  m_deviceWork.spinListInsertTail(node);
  // A refused release finds the semaphore at its limit: the releases still pending drain this node too.
  m_worker->releaseSemaphore(m_semaphore);
}

VOID CChannelOwner::workerStep(PVOID context)
{
  static_cast<CChannelOwner*>(context)->dispatchWaitingNodes();
}

// Every node waiting, not one per release: with all channels of the adapter sharing the semaphore, more nodes may
// wait than its limit holds releases.
void CChannelOwner::dispatchWaitingNodes()
{
  while (auto* node = static_cast<vcNode*>(m_deviceWork.spinListRemoveHead())) {
    node->m_owner->dispatchVcNode(node);
  }
}

void CChannelOwner::withdrawNodesOf(CTransferChannel* channel)
{
  withdrawNodes(channel);
}

void CChannelOwner::withdrawNodes(CTransferChannel* channel)
{
  KLinkedList withdrawn(listLinkOffset);
  m_deviceWork.spinListLock();
  KLinkedList& waiting = m_deviceWork.lockedList();
  for (auto* node = static_cast<vcNode*>(waiting.Head()); node != nullptr;) {
    auto* next = static_cast<vcNode*>(waiting.Next(node));
    if (channel == nullptr || node->m_owner == channel) {
      waiting.Remove(node);
      withdrawn.InsertTail(node);
    }
    node = next;
  }
  m_deviceWork.spinListUnlock();
  while (auto* node = static_cast<vcNode*>(withdrawn.RemoveHead())) {
    node->m_owner->takeBackNode(node);
  }
}
