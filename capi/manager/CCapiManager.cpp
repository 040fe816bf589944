#include "CCapiManager.h"

#include "CBroadcast.h"
#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiMessageBuilder.h"
#include "CLayerObject.h"
#include "CPlci.h"
#include "CTransferControlBlock.h"
#include "CapiTraceBits.h"
#include "KMemory.h"
#include "MissedCount.h"

namespace {

const KStateName managerStates[] = {{CCapiManager::StateStopped, "stopped"}, {CCapiManager::StateRunning, "running"}};
const char* const managerEvents[] = {"device start", "device stop"};
static_assert(sizeof(managerEvents) / sizeof(managerEvents[0]) == CCapiManager::EventCount, "one name per event");

// The largest part of a received frame that is dumped.
constexpr ULONG FrameDumpLength = 64;
constexpr UCHAR Dss1CauseInvalidCallReference = 81;
constexpr UCHAR Dss1CauseStatusEnquiryResponse = 30;
constexpr UCHAR CallStateNull = 0;
constexpr ULONG GlobalCallReference = 0;

} // namespace

CCapiManager* CCapiManager::s_global = nullptr;

const CCapiManager::Machine::Row CCapiManager::machineRows[] = {
    {StateStopped, EventDeviceStart, &CCapiManager::onStart},
    {StateRunning, EventDeviceStop, &CCapiManager::onStopRunning},
};

CCapiManager::CCapiManager()
    : m_applications{}, m_tableLock(0), m_l1(nullptr), m_hTriggerWork(nullptr), m_hTriggerSignal(nullptr),
      m_missedWork(0), m_missedSignals(0), m_reservedIds(0),
      m_machine(this, managerStates, "unknown manager state", managerEvents, machineRows,
                &CCapiManager::onUnlistedEvent, StateStopped),
      m_result(STATUS_SUCCESS)
{
  KeInitializeSpinLock(&m_tableLock);
  m_machine.setLabel("CCapiManager");
  s_global = this;
}

CCapiManager::~CCapiManager()
{
  stop();
  if (m_worker.isRunning()) {
    if (capiTraceOn(CAPI_DBG_STOP)) {
      dbPrint(dbInfo, "Stop Capi Manager worker thread");
    }
    m_worker.stopThread();
  }
  // Blocks nobody will take any more go home before their pools go.
  while (auto* block = static_cast<CTransferControlBlock*>(m_workQueue.spinListRemoveHead())) {
    block->free();
  }
  deleteUnusedApplications(true);
  while (auto* broadcast = static_cast<CBroadcast*>(m_broadcasts.spinListRemoveHead())) {
    delete broadcast;
  }
  if (s_global == this) {
    s_global = nullptr;
  }
}

NTSTATUS CCapiManager::start(CCapiL1Interface* l1)
{
  m_machine.dispatch(EventDeviceStart, l1);
  return m_result;
}

NTSTATUS CCapiManager::stop()
{
  m_machine.dispatch(EventDeviceStop, nullptr);
  return STATUS_SUCCESS;
}

void CCapiManager::onStart(PVOID l1)
{
  if (capiTraceOn(CAPI_DBG_START)) {
    dbPrint(dbInfo, "Start Capi Manager cm=%p worker thread, L1 interface %p", this, l1);
  }
  m_l1 = static_cast<CCapiL1Interface*>(l1);
  // The worker's entries are never removed: a start after a stop keeps the two it made the first time.
  if (m_hTriggerWork == nullptr) {
    m_hTriggerWork = m_worker.addSemaphore(this, onWork, SemaphoreLimit);
  }
  if (m_hTriggerSignal == nullptr) {
    m_hTriggerSignal = m_worker.addSemaphore(this, onSignal, SemaphoreLimit);
  }
  if (m_hTriggerWork == nullptr || m_hTriggerSignal == nullptr) {
    m_result = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  if (capiTraceOn(CAPI_DBG_START)) {
    dbPrint(dbInfo, "hTriggerWork %p, hTriggerSignal %p", m_hTriggerWork, m_hTriggerSignal);
  }
  // The worker outlives a stop: it still has to serve the releases of the applications left registered.
  m_result = m_worker.isRunning() ? STATUS_SUCCESS : m_worker.startThread();
  if (NT_SUCCESS(m_result)) {
    m_machine.setState(StateRunning);
  }
}

// The layer-1 interface has stopped, so the worker now serves the applications as it does without an adapter: a
// program or kernel client that closes after the stop (at a shutdown, before the device goes) has its release run
// and its close completed. The worker ends with the manager.
void CCapiManager::onStopRunning(PVOID)
{
  m_machine.setState(StateStopped);
  onUnlistedEvent(nullptr);
}

// A second stop (stop, then remove) and a start while running change nothing; a stop still cleans up.
void CCapiManager::onUnlistedEvent(PVOID)
{
  if (m_machine.event() == EventDeviceStart) {
    m_result = STATUS_SUCCESS;
    return;
  }
  deleteUnusedApplications();
  for (ULONG id = 1; id <= MaxApplications; ++id) {
    CCApplication* application = this->application(id);
    if (application != nullptr && capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! Assigned app %p ID %d found", application, id);
    }
  }
}

CCApplication* CCapiManager::application(ULONG applicationId)
{
  if (applicationId == 0 || applicationId > MaxApplications) {
    return nullptr;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_tableLock, &irql);
  CCApplication* application = m_applications[applicationId];
  KeReleaseSpinLock(&m_tableLock, irql);
  return application;
}

CCApplication* CCapiManager::registerApplication(ULONG maxLogicalConnections, ULONG maxB3DataBlocks,
                                                 ULONG maxB3DataBlockLength, CCapiSignalInterface* signal, USHORT* info)
{
  USHORT result = CapiInfoSuccess;
  deleteUnusedApplications();
  // The lowest free ID, held for this registration while its application is built outside the lock.
  ULONG id = 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_tableLock, &irql);
  for (ULONG candidate = 1; candidate <= MaxApplications; ++candidate) {
    if (m_applications[candidate] == nullptr && (m_reservedIds & (1u << candidate)) == 0) {
      id = candidate;
      m_reservedIds |= 1u << candidate;
      break;
    }
  }
  KeReleaseSpinLock(&m_tableLock, irql);
  if (id == 0) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! all application slots in use");
    }
    result = CapiInfoTooManyApplications;
  }

  CCApplication* application = nullptr;
  if (id != 0) {
    application = new (NonPagedPool) CCApplication(id);
    if (application == nullptr) {
      result = CapiInfoRegisterResourceError;
    } else {
      if (capiTraceOn(CAPI_DBG_APPLICATION)) {
        dbPrint(dbInfo, "New Application %p with ID %d", application, id);
      }
      result = application->init(maxLogicalConnections, maxB3DataBlocks, maxB3DataBlockLength, signal, m_l1, this);
      if (result != CapiInfoSuccess) {
        queueUnusedApplication(application);
        application = nullptr;
      }
    }
    KeAcquireSpinLock(&m_tableLock, &irql);
    m_applications[id] = application;
    m_reservedIds &= ~(1u << id);
    KeReleaseSpinLock(&m_tableLock, irql);
  }
  if (info != nullptr) {
    *info = result;
  }
  return application;
}

NTSTATUS CCapiManager::releaseApplication(ULONG applicationId, CCapiReleaseInterface* release)
{
  CCApplication* application = nullptr;
  if (applicationId >= 1 && applicationId <= MaxApplications) {
    KIRQL irql;
    KeAcquireSpinLock(&m_tableLock, &irql);
    application = m_applications[applicationId];
    m_applications[applicationId] = nullptr;
    KeReleaseSpinLock(&m_tableLock, irql);
  }
  NTSTATUS status = STATUS_PENDING;
  if (application == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! releaseApplication(), bad app ID %d", applicationId);
    }
    status = STATUS_INVALID_HANDLE;
  } else {
    status = application->requestRelease(release);
  }
  dbPrint(dbInfo, "CCapiManager::releaseApplication exit %X", status);
  return status;
}

void CCapiManager::deleteUnusedApplications(bool evenBusy)
{
  // A frame of a released application may still be at kvusb, or one of its blocks in the work queue.
  for (ULONG left = m_unusedApplications.spinListCount(); left != 0; --left) {
    auto* application = static_cast<CCApplication*>(m_unusedApplications.spinListRemoveHead());
    if (application == nullptr) {
      break;
    }
    if (!evenBusy && !application->blocksHome()) {
      if (capiTraceOn(CAPI_DBG_OBJECTS)) {
        dbPrint(dbInfo, "Unused application %p waits for its blocks", application);
      }
      m_unusedApplications.spinListInsertTail(application);
      continue;
    }
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "Cleanup unused application %p", application);
    }
    delete application;
  }
}

void CCapiManager::queueUnusedApplication(CCApplication* application)
{
  m_unusedApplications.spinListInsertTail(application);
}

void CCapiManager::queueTcb(CTransferControlBlock* block)
{
  if (m_hTriggerWork == nullptr) {
    dbPrint(dbError, "! cm hTriggerWork is ZERO");
    block->free();
    return;
  }
  m_workQueue.spinListInsertTail(block);
  if (!m_worker.releaseSemaphore(m_hTriggerWork)) {
    InterlockedIncrement(&m_missedWork);
  }
}

void CCapiManager::freeQueuedWorkOf(CLayerObject* owner)
{
  // Taken out under the queue's lock, freed outside it: a pool's free callback may queue work.
  KLinkedList taken(listLinkOffset);
  m_workQueue.spinListLock();
  KLinkedList& queue = m_workQueue.lockedList();
  PVOID element = queue.Head();
  while (element != nullptr) {
    PVOID next = queue.Next(element);
    if (static_cast<CTransferControlBlock*>(element)->owner() == owner) {
      taken.InsertTail(queue.Remove(element));
    }
    element = next;
  }
  m_workQueue.spinListUnlock();
  while (auto* block = static_cast<CTransferControlBlock*>(taken.RemoveHead())) {
    if (capiTraceOn(CAPI_DBG_FLOW)) {
      dbPrint(dbInfo, "queued tcb %p %X of a freed object dropped", block, block->commandWord());
    }
    block->free();
  }
}

void CCapiManager::triggerSignal()
{
  if (m_hTriggerSignal != nullptr && !m_worker.releaseSemaphore(m_hTriggerSignal)) {
    InterlockedIncrement(&m_missedSignals);
  }
}

// One block per release of hTriggerWork, and one more for each release the full semaphore could not take.
VOID CCapiManager::onWork(PVOID context)
{
  auto* manager = static_cast<CCapiManager*>(context);
  do {
    manager->work();
  } while (takeMissed(&manager->m_missedWork));
}

VOID CCapiManager::onSignal(PVOID context)
{
  auto* manager = static_cast<CCapiManager*>(context);
  do {
    manager->signal();
  } while (takeMissed(&manager->m_missedSignals));
}

void CCapiManager::work()
{
  auto* block = static_cast<CTransferControlBlock*>(m_workQueue.spinListRemoveHead());
  if (block == nullptr) {
    return;
  }
  USHORT command = block->commandWord();
  switch (command) {
  case TcbCommandOpen:
  case TcbCommandClose:
  case TcbCommandWrite:
  case TcbCommandRead:
    block->onL1Completed();
    return;
  case TcbCommandDChannelFrame:
    onDChannelDataIndication(block);
    return;
  case TcbCommandPlciTimer:
  case TcbCommandFrameLost:
    toPlci(block);
    return;
  case TcbCommandLayer1Removed:
    block->free();
    onLayer1Removed();
    return;
  case CapiConnectResp:
    onConnectResponse(block);
    return;
  default:
    break;
  }
  TcbDispatchResult result = block->dispatch();
  if (command == CapiAlertReq && result.next == TcbDispatchResult::AlertToBroadcast) {
    onAlertRequest(block);
  } else if (command == CapiDisconnectResp && result.next == TcbDispatchResult::DisconnectResponseToLine) {
    onDisconnectResponse(block, result.lineCallReference);
  }
}

void CCapiManager::signal()
{
  for (ULONG id = 1; id <= MaxApplications; ++id) {
    // An application released meanwhile is deleted only after its release has run on this worker.
    CCApplication* application = this->application(id);
    if (application != nullptr) {
      application->signalInterface()->onSignalMessage(application);
    }
  }
}

void CCapiManager::onDChannelDataIndication(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "CCapiManager::onDChannelDataIndication() enter, tcb %p length %d", block, block->l1DataLength());
  }
  if (capiTraceOn(CAPI_DBG_FRAMEDUMP)) {
    ULONG length = block->l1DataLength();
    dbDumpTitled("rx dss1", block->dataPointer(), length < FrameDumpLength ? length : FrameDumpLength);
  }
  m_dss1.parse(block->dataPointer(), block->l1DataLength());
  ULONG type = m_dss1.messageType();
  ULONG callReference = m_dss1.callReference();
  // Once an application has taken the call, the line's frames go to its PLCI.
  CBroadcast* broadcast = type == DSS1_RELEASE || type == DSS1_DISCONNECT ? findBroadcastByCr(callReference) : nullptr;
  if (broadcast != nullptr && broadcast->accepted()) {
    broadcast = nullptr;
  }
  if (type == DSS1_SETUP) {
    handleBroadcastMessage(block);
  } else if (type == DSS1_RELEASE && broadcast != nullptr) {
    if (capiTraceOn(CAPI_DBG_BROADCAST)) {
      dbPrint(dbInfo, "RELASE for active broadcast %p with CR %X", broadcast, callReference);
    }
    onBroadcastRelease(broadcast, block);
  } else if (type == DSS1_DISCONNECT && broadcast != nullptr) {
    if (capiTraceOn(CAPI_DBG_BROADCAST)) {
      dbPrint(dbInfo, "DISCONNECT for active broadcast %p with CR %X", broadcast, callReference);
    }
    onBroadcastDisconnect(broadcast, block);
  } else {
    block->setCommandWord(TcbCommandDChannelFrame);
    capiWriteDword(block->message() + CAPI_OFFSET_ADDRESS, callReference);
    CPlci* plci = findPlciByCr(callReference);
    if (plci != nullptr) {
      plci->putMessage(block);
    } else {
      if (commonTraceOn(DBG_ERROR)) {
        dbPrint(dbError, "! CCapiManager::onDChannelDataIndication no plci found for CR %X", callReference);
      }
      answerUnknownCall(block, type, callReference);
    }
  }
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "CCapiManager::onDChannelDataIndication() exit");
  }
}

CPlci* CCapiManager::findPlciByCr(ULONG callReference)
{
  bool anyApplication = false;
  for (ULONG id = 1; id <= MaxApplications && !anyApplication; ++id) {
    anyApplication = application(id) != nullptr;
  }
  if (!anyApplication) {
    return nullptr;
  }
  // An offered call's PLCIs share its call reference: the one still in the call goes before those already told that
  // another application took it.
  CPlci* plci = findUnderLock<CPlci>(globalPlciList(), [callReference](CPlci* candidate) {
    return candidate->matchCr(callReference) && candidate->state() != CPlci::stateP_6;
  });
  if (plci != nullptr) {
    return plci;
  }
  return findUnderLock<CPlci>(globalPlciList(),
                              [callReference](CPlci* candidate) { return candidate->matchCr(callReference); });
}

void CCapiManager::toPlci(CTransferControlBlock* block)
{
  // The DPC or a completion queued the block of a PLCI that may have been freed since.
  CLayerObject* owner = block->owner();
  CPlci* plci = findUnderLock<CPlci>(globalPlciList(), [owner](CPlci* candidate) { return candidate == owner; });
  if (plci == nullptr) {
    block->free();
    return;
  }
  plci->putMessage(block);
}

void CCapiManager::onLayer1Removed()
{
  for (ULONG id = 1; id <= MaxApplications; ++id) {
    if (CCApplication* application = this->application(id)) {
      application->onLayer1Removed();
    }
  }
}

void CCapiManager::setPayloadOffset(ULONG offset)
{
  m_dss1.reset(offset);
}

void CCapiManager::sendFrame(CTransferControlBlock* block, ULONG callReference)
{
  m_dss1.reset(m_l1->payloadOffset());
  if (!m_dss1.buildFromCapi(block->message(), callReference)) {
    block->free();
    return;
  }
  transmitFrame(block);
}

void CCapiManager::sendStatus(CTransferControlBlock* block, ULONG callReference, UCHAR callState)
{
  m_dss1.reset(m_l1->payloadOffset());
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "\\/ DSS1_STATUS (tx) CR %X", callReference);
  }
  m_dss1.setHeader(DSS1_STATUS, callReference);
  m_dss1.addCause(Dss1CauseStatusEnquiryResponse);
  m_dss1.addInfoElement(DSS1_IE_CALL_STATE, sizeof(callState), &callState);
  transmitFrame(block);
}

void CCapiManager::answerUnknownCall(CTransferControlBlock* block, ULONG messageType, ULONG callReference)
{
  // The global call reference belongs to no call; a RELEASE COMPLETE is answered by nobody.
  if ((callReference & ~DSS1_CALL_REFERENCE_FLAG) == GlobalCallReference || messageType == DSS1_RELEASE_COMPLETE) {
    block->free();
    return;
  }
  ULONG answerReference = callReference ^ DSS1_CALL_REFERENCE_FLAG;
  if (messageType == DSS1_STATUS_ENQUIRY) {
    sendStatus(block, answerReference, CallStateNull);
    return;
  }
  m_dss1.reset(m_l1->payloadOffset());
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "\\/ DSS1_RELEASE_COMPLETE (tx) CR %X", answerReference);
  }
  m_dss1.setHeader(DSS1_RELEASE_COMPLETE, answerReference);
  if (messageType != DSS1_RELEASE) {
    m_dss1.addCause(Dss1CauseInvalidCallReference);
  }
  transmitFrame(block);
}

void CCapiManager::transmitFrame(CTransferControlBlock* block)
{
  if (!m_dss1.roomForFrame()) {
    block->free();
    return;
  }
  if (capiTraceOn(CAPI_DBG_FRAMEDUMP)) {
    dbDumpTitled("tx dss1", m_dss1.frame(), m_dss1.frameLength());
  }
  // A frame too long for the layer-1 buffer is not sent (the copy traces it); a write that never left is ours.
  if (!block->copyToL1(m_dss1.frame(), m_dss1.frameLength()) || block->write(0, nullptr, 0) != STATUS_PENDING) {
    block->free();
  }
}
