#include "EngineDoubles.h"

#include "CBroadcast.h"
#include "CCApplication.h"
#include "CCapiDeviceInstance.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CNcci.h"
#include "CPlci.h"
#include "KMemory.h"

namespace {

// The stand-ins' state machines have no rows: their states are set as the test asks.
const KStateName standInStates[] = {{0, "stand-in"}};
const char* const plciEventNames[CPlci::EventCount] = {};
const char* const ncciEventNames[CNcci::EventCount] = {};

ULONG addressOf(CTransferControlBlock* block)
{
  return capiReadDword(block->message() + CAPI_OFFSET_ADDRESS);
}

} // namespace

// ---- the PLCI ---------------------------------------------------------------------------------------------------

const CPlci::Machine::Row CPlci::machineRows[] = {{stateP_0, EventConnectReq, &CPlci::onUnlistedEvent}};

CPlci::CPlci()
    : m_ncci(nullptr), m_incoming(0), m_b1Protocol(1), m_b2Protocol(1), m_b3Protocol(0), m_bChannel(1),
      m_chargeInformation(0), m_timerRunning(0), m_timerGeneration(0), m_connectAcknowledged(0), m_lineCallReference(0),
      m_disconnectCause(0), m_machine(this, standInStates, "unknown PLCI state", plciEventNames, machineRows,
                                      &CPlci::onUnlistedEvent, stateP_0),
      m_label{}
{
  ++engineDoubles().plcisAlive;
}

CPlci::~CPlci()
{
  --engineDoubles().plcisAlive;
}

void CPlci::onUnlistedEvent(CTransferControlBlock*) {}

// Requests: CONNECT_REQ takes the value the test set and is confirmed in a copy; ALERT_REQ stays with the caller; every
// other request is confirmed in its block.
void CPlci::dispatchRequest(CTransferControlBlock* block)
{
  EngineDoubles& doubles = engineDoubles();
  doubles.record("plci request", this, block->commandWord(), addressOf(block));
  m_machine.setState(doubles.plciState);
  m_lineCallReference = doubles.lineCallReference;
  m_incoming = doubles.incoming ? 1 : 0;
  USHORT command = block->commandWord();
  if (command == CapiConnectReq) {
    setId(doubles.connectValue);
    application()->confirmCopy(block->message(), doubles.connectValue, 0);
    block->free();
  } else if (command != CapiAlertReq) {
    application()->confirm(block, value(), 0);
  }
}

void CPlci::dispatchConfirmation(CTransferControlBlock* block)
{
  block->free();
}

void CPlci::dispatchIndication(CTransferControlBlock* block)
{
  engineDoubles().record("plci indication", this, block->commandWord(), addressOf(block));
  block->free();
}

// Responses: DISCONNECT_RESP stays with the caller; every other is freed.
void CPlci::dispatchResponse(CTransferControlBlock* block)
{
  engineDoubles().record("plci response", this, block->commandWord(), addressOf(block));
  if (block->commandWord() != CapiDisconnectResp) {
    block->free();
  }
}

USHORT CPlci::connectB3Request(CNcci* ncci)
{
  USHORT info = engineDoubles().connectB3Info;
  if (info == 0) {
    m_ncci = ncci;
  }
  return info;
}

void CPlci::connectActiveResponse(CTransferControlBlock* block, CNcci* ncci)
{
  engineDoubles().record("plci connect active response", this, block->commandWord(), addressOf(block));
  m_ncci = ncci;
  block->free();
}

USHORT CPlci::checkBProtocol()
{
  return engineDoubles().bProtocolInfo;
}

void CPlci::setBProtocol(const UCHAR*) {}

void CPlci::invalidateNcci()
{
  engineDoubles().record("plci invalidate ncci", this, 0, value());
  m_ncci = nullptr;
}

void CPlci::signalDisconnect(USHORT) {}

void CPlci::onLayer1Removed(CTransferControlBlock* block)
{
  engineDoubles().record("plci layer 1 removed", this, 0, value());
  if (block != nullptr) {
    block->free();
  }
}

bool CPlci::closeForRelease(CTransferControlBlock* block, ULONG releaseFlag)
{
  setReleaseFlag(releaseFlag);
  EngineDoubles& doubles = engineDoubles();
  doubles.record("plci close for release", this, 0, value());
  if (doubles.closeAnswer && doubles.onCloseForRelease) {
    doubles.onCloseForRelease(doubles.closeContext, this, block);
  } else if (block != nullptr) {
    block->free();
  }
  return doubles.closeAnswer;
}

bool CPlci::matchCr(ULONG callReference)
{
  return callReference == m_lineCallReference;
}

void CPlci::startTimer(ULONG) {}

void CPlci::stopTimer() {}

// ---- the NCCI ---------------------------------------------------------------------------------------------------

const CNcci::Machine::Row CNcci::machineRows[] = {{stateN_0, EventConnectB3Req, &CNcci::onUnlistedEvent}};

CNcci::CNcci()
    : m_stream(0), m_blockSize(0), m_missedReads(0), m_b1Protocol(1), m_disconnectBlock(nullptr), m_dataHandle(0),
      m_requestsOut(0), m_streamOpen(0), m_heldIndication(nullptr), m_openPending(0), m_closeAnswer(false),
      m_machine(this, standInStates, "unknown NCCI state", ncciEventNames, machineRows, &CNcci::onUnlistedEvent,
                stateN_0),
      m_label{}
{
  ++engineDoubles().nccisAlive;
}

CNcci::~CNcci()
{
  m_sendPool.destroy();
  m_receivePool.destroy();
  --engineDoubles().nccisAlive;
}

void CNcci::onUnlistedEvent(CTransferControlBlock*) {}
void CNcci::CDataSink::notifyGone(PVOID) {}
void CNcci::CDataSink::notifyReady(PVOID) {}
void CNcci::CChannelSink::notifyGone(PVOID) {}
void CNcci::CChannelSink::notifyReady(PVOID) {}

void CNcci::init(CCApplication* application, CCapiL1Interface* l1, ULONG stream, ULONG blockSize, USHORT b1Protocol)
{
  CLayerObject::init(application, l1);
  m_stream = stream;
  m_blockSize = blockSize;
  m_b1Protocol = b1Protocol;
}

// CONNECT_B3_REQ takes the value the test set and is confirmed; DATA_B3_REQ is confirmed; others are confirmed too.
void CNcci::dispatchRequest(CTransferControlBlock* block)
{
  EngineDoubles& doubles = engineDoubles();
  doubles.record("ncci request", this, block->commandWord(), addressOf(block));
  m_machine.setState(doubles.ncciState);
  if (block->commandWord() == CapiConnectB3Req) {
    setId(doubles.ncciOpenValue);
  }
  application()->confirm(block, value(), 0);
}

// Responses are freed, but CONNECT_ACTIVE_RESP, which goes on to the PLCI.
void CNcci::dispatchResponse(CTransferControlBlock* block)
{
  engineDoubles().record("ncci response", this, block->commandWord(), addressOf(block));
  m_machine.setState(engineDoubles().ncciState);
  if (block->commandWord() != CapiConnectActiveResp) {
    block->free();
  }
}

bool CNcci::close(ULONG releaseFlag)
{
  setReleaseFlag(releaseFlag);
  EngineDoubles& doubles = engineDoubles();
  doubles.record("ncci close", this, 0, value());
  if (doubles.ncciCloseAnswer && doubles.onNcciClose) {
    doubles.onNcciClose(doubles.closeContext, this);
  }
  return doubles.ncciCloseAnswer;
}

CTransferControlBlock* CNcci::allocTcb(const UCHAR* message, bool* copied)
{
  CTransferControlBlock* block = (message != nullptr ? m_sendPool : m_receivePool).alloc();
  if (block == nullptr) {
    return nullptr;
  }
  bool taken = block->setContext(application(), this, message);
  if (copied != nullptr) {
    *copied = taken;
  }
  return block;
}

void CNcci::releaseResources(CTCBResource* b3Pool)
{
  m_sendPool.moveAll(b3Pool);
  m_receivePool.moveAll(b3Pool);
}

// ---- the incoming-call broadcast --------------------------------------------------------------------------------

void CCapiManager::handleBroadcastMessage(CTransferControlBlock* block)
{
  engineDoubles().record("broadcast setup", this, block->commandWord(), m_dss1.callReference());
  block->free();
}

void CCapiManager::onConnectResponse(CTransferControlBlock* block)
{
  engineDoubles().record("broadcast connect response", this, block->commandWord(), addressOf(block));
  block->free();
}

void CCapiManager::onAlertRequest(CTransferControlBlock* block)
{
  engineDoubles().record("broadcast alert", this, block->commandWord(), addressOf(block));
  block->free();
}

void CCapiManager::onDisconnectResponse(CTransferControlBlock* block, ULONG lineCallReference)
{
  engineDoubles().record("broadcast disconnect response", this, block->commandWord(), lineCallReference);
  block->free();
}

bool CBroadcast::addApplication(CCApplication*, CListenDescriptor*)
{
  return true;
}

void CCapiManager::forgetOffers(ULONG applicationId)
{
  engineDoubles().record("broadcast forget", this, 0, applicationId);
}

void CCapiManager::onBroadcastRelease(CBroadcast*, CTransferControlBlock* block)
{
  block->free();
}

void CCapiManager::onBroadcastDisconnect(CBroadcast*, CTransferControlBlock* block)
{
  block->free();
}

CBroadcast* CCapiManager::findBroadcast(USHORT, ULONG)
{
  return nullptr;
}

CBroadcast* CCapiManager::findBroadcastByCr(ULONG)
{
  return nullptr;
}
