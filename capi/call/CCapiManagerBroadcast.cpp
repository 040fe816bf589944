// The manager's side of the incoming-call broadcast: a received SETUP offered to the listening applications, their
// answers collected, and the line told once.
#include "CBroadcast.h"
#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CListenDescriptor.h"
#include "CTransferControlBlock.h"
#include "CapiTraceBits.h"
#include "KMemory.h"

namespace {

constexpr ULONG OnlyController = 1;
constexpr ULONG CallReferenceShift = 8;
constexpr ULONG CipOffset = 12;
constexpr ULONG RejectOffset = 12;
constexpr USHORT RejectIncompatibleDestination = 7;
constexpr USHORT RejectResponseLength = 14;

template <class... Arguments>
void trace(const char* format, Arguments... arguments)
{
  capiTrace(CAPI_DBG_BROADCAST, format, arguments...);
}

// The call reference of kvcapi's frames about an offered call: the number with the flag of the called side.
ULONG offeredCallReference(ULONG plci)
{
  return (plci >> CallReferenceShift) | DSS1_CALL_REFERENCE_FLAG;
}

} // namespace

void CCapiManager::handleBroadcastMessage(CTransferControlBlock* block)
{
  m_dss1.scan();
  ULONG callReference = m_dss1.callReference();
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "/\\DSS1_SETUP (rx) CR %X", m_dss1.callReferenceValue());
  }
  trace("CCapiManager::handleBroadcastMessage(), (DSS1_SETUP) controller %d", OnlyController);
  if (findBroadcastByCr(callReference) != nullptr) {
    trace("Broadcast with CR %X already pending, ignore", callReference);
    block->free();
    return;
  }
  PUCHAR connectInd = block->message();
  if (!m_dss1.buildCapiMessage(connectInd, block->messageSize(), CapiConnectInd)) {
    block->free();
    return;
  }
  ULONG plci = m_dss1.callReferenceValue() << CallReferenceShift | OnlyController;
  capiWriteDword(connectInd + CAPI_OFFSET_ADDRESS, plci);
  trace("CR=%X for incoming call ->plci=%.08x", callReference, plci);
  auto* broadcast = new (NonPagedPool) CBroadcast(this, callReference);
  if (broadcast == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot handle broadcast, no memory");
    }
    block->free();
    return;
  }
  trace("broadcast object %p for CR %X created", broadcast, callReference);
  m_broadcasts.spinListInsertTail(broadcast);
  USHORT cip = capiReadWord(connectInd + CipOffset);
  for (ULONG id = 1; id <= MaxApplications; ++id) {
    CCApplication* application = this->application(id);
    if (application == nullptr) {
      continue;
    }
    if (CListenDescriptor* descriptor = application->matchListen(cip)) {
      application->connectIndication(broadcast, descriptor, connectInd);
    }
  }
  if (broadcast->entryCount() != 0) {
    block->free();
  } else {
    trace("no compatible application found for CR %X, reject call", callReference);
    trace(" delete broadcast %p no longer needed", broadcast);
    removeBroadcast(broadcast);
    capiWriteWord(connectInd + CAPI_OFFSET_TOTAL_LENGTH, RejectResponseLength);
    capiWriteWord(connectInd + CAPI_OFFSET_COMMAND, CapiConnectResp);
    capiWriteWord(connectInd + RejectOffset, RejectIncompatibleDestination);
    sendFrame(block, offeredCallReference(plci));
  }
  trace("CCapiManager::handleBroadcastMessage(), exit");
}

void CCapiManager::onConnectResponse(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  ULONG plci = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  CBroadcast* broadcast = findBroadcast(capiReadWord(message + CAPI_OFFSET_APPL_ID), plci);
  if (broadcast == nullptr) {
    trace("! broadcast not found  for connect response, ignore");
    block->free();
    return;
  }
  if (broadcast->connectResponse(block)) {
    sendFrame(block, offeredCallReference(plci));
  } else {
    block->free();
  }
  if (broadcast->complete()) {
    trace("## listen broadcast %p no longer needed, remove from list ##", broadcast);
    removeBroadcast(broadcast);
  }
}

void CCapiManager::onAlertRequest(CTransferControlBlock* block)
{
  trace("CCapiManager::onAlertRequest() enter");
  PUCHAR message = block->message();
  ULONG plci = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  CBroadcast* broadcast = findBroadcast(capiReadWord(message + CAPI_OFFSET_APPL_ID), plci);
  if (broadcast != nullptr && broadcast->alertRequest(block)) {
    sendFrame(block, offeredCallReference(plci));
  } else {
    block->free();
  }
  trace("CCapiManager::onAlertRequest() exit");
}

void CCapiManager::onDisconnectResponse(CTransferControlBlock* block, ULONG lineCallReference)
{
  PUCHAR message = block->message();
  CBroadcast* broadcast =
      findBroadcast(capiReadWord(message + CAPI_OFFSET_APPL_ID), capiReadDword(message + CAPI_OFFSET_ADDRESS));
  if (broadcast != nullptr) {
    broadcast->disconnectResponse(block);
    block->free();
    if (broadcast->complete()) {
      trace("listen broadcast %p no longer needed, remove from list", broadcast);
      removeBroadcast(broadcast);
    }
    return;
  }
  if (m_l1->isConnected() && m_l1->frameReceived()) {
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "Send disconnect Response to DSS1, tcb %p", block);
    }
    sendFrame(block, lineCallReference);
    return;
  }
  block->free();
}

void CCapiManager::onBroadcastRelease(CBroadcast* broadcast, CTransferControlBlock* block)
{
  // The network's RELEASE wants its RELEASE COMPLETE, or it repeats the RELEASE.
  endOffer(broadcast, block);
}

void CCapiManager::onBroadcastDisconnect(CBroadcast* broadcast, CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "/\\DSS1_DISCONNECT (rx) CR %X", broadcast->callReference() & ~DSS1_CALL_REFERENCE_FLAG);
  }
  endOffer(broadcast, block);
}

void CCapiManager::endOffer(CBroadcast* broadcast, CTransferControlBlock* block)
{
  broadcast->disconnectIndication();
  block->setCommandWord(CapiDisconnectResp);
  sendFrame(block, broadcast->callReference() | DSS1_CALL_REFERENCE_FLAG);
  if (broadcast->complete()) {
    trace("broadcast %p not longer needed, remove", broadcast);
    removeBroadcast(broadcast);
  }
}

CBroadcast* CCapiManager::findBroadcast(USHORT applicationId, ULONG plci)
{
  trace("search broadcast, %d in queue", m_broadcasts.spinListCount());
  CBroadcast* found = nullptr;
  m_broadcasts.spinListLock();
  KLinkedList& broadcasts = m_broadcasts.lockedList();
  bool several = broadcasts.Head() != nullptr && broadcasts.Next(broadcasts.Head()) != nullptr;
  for (PVOID element = broadcasts.Head(); element != nullptr; element = broadcasts.Next(element)) {
    auto* broadcast = static_cast<CBroadcast*>(element);
    if (several) {
      broadcast->dump();
    }
    if (found == nullptr && broadcast->findEntry(applicationId, plci) != CBroadcast::MaxEntries) {
      found = broadcast;
    }
  }
  m_broadcasts.spinListUnlock();
  if (found != nullptr) {
    trace("found broadcast %p for plci %08X", found, plci);
  }
  return found;
}

CBroadcast* CCapiManager::findBroadcastByCr(ULONG callReference)
{
  CBroadcast* found = nullptr;
  m_broadcasts.spinListLock();
  KLinkedList& broadcasts = m_broadcasts.lockedList();
  for (PVOID element = broadcasts.Head(); element != nullptr && found == nullptr; element = broadcasts.Next(element)) {
    auto* broadcast = static_cast<CBroadcast*>(element);
    if (broadcast->callReference() == callReference) {
      found = broadcast;
    }
  }
  m_broadcasts.spinListUnlock();
  return found;
}

void CCapiManager::forgetOffers(ULONG applicationId)
{
  // Taken off the list one by one: a completed offer is deleted, the others go back.
  ULONG count = m_broadcasts.spinListCount();
  for (ULONG index = 0; index < count; ++index) {
    auto* broadcast = static_cast<CBroadcast*>(m_broadcasts.spinListRemoveHead());
    if (broadcast == nullptr) {
      break;
    }
    broadcast->forgetApplication(applicationId);
    if (broadcast->complete()) {
      trace("listen broadcast %p no longer needed, remove from list", broadcast);
      delete broadcast;
    } else {
      m_broadcasts.spinListInsertTail(broadcast);
    }
  }
}

void CCapiManager::removeBroadcast(CBroadcast* broadcast)
{
  m_broadcasts.spinListRemove(broadcast);
  delete broadcast;
}
