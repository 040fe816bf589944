#include "CNcci.h"

#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiMessageBuilder.h"
#include "CTransferControlBlock.h"
#include "CapiTraceBits.h"
#include "MissedCount.h"
#include "wincrt.h"

namespace {

const KStateName ncciStates[] = {
    {CNcci::stateN_0, "stateN_0"}, {CNcci::stateN_0_1, "stateN_0_1"}, {CNcci::stateN_1, "stateN_1"},
    {CNcci::stateN_2, "stateN_2"}, {CNcci::stateN_3, "stateN_3"},     {CNcci::stateN_4, "stateN_4"},
    {CNcci::stateN_5, "stateN_5"}, {CNcci::stateN_ACT, "stateN_ACT"},
};
const char* const ncciEvents[] = {
    "application CONNECT_B3_REQ", "application CONNECT_ACTIVE_RESP", "application CONNECT_B3_RESP",
    "application DATA_B3_REQ",    "application DISCONNECT_B3_REQ",   "application DISCONNECT_B3_RESP",
    "layer 1 open completed",     "layer 1 close completed",         "PLCI close",
};
static_assert(sizeof(ncciEvents) / sizeof(ncciEvents[0]) == CNcci::EventCount, "one name per event");

// kvusb's stream modes.
constexpr ULONG ModeTransparent = 0x55;
constexpr ULONG ModeHdlc = 0x7E;
constexpr USHORT B1Hdlc = 0;
constexpr ULONG StreamB1 = 1;
constexpr ULONG StreamB2 = 2;
constexpr ULONG RejectOffset = 12;

bool streamEnded(NTSTATUS status)
{
  // The stream was closed or the adapter went: a new read would end the same way.
  return status == STATUS_CANCELLED || status == STATUS_VIRTUAL_CIRCUIT_CLOSED || status == STATUS_FILE_FORCED_CLOSED ||
         status == STATUS_DELETE_PENDING || status == STATUS_NO_SUCH_DEVICE;
}

} // namespace

const CNcci::Machine::Row CNcci::machineRows[] = {
    {stateN_0, EventConnectB3Req, &CNcci::onConnectB3Request},
    {stateN_0, EventConnectActiveResp, &CNcci::onConnectActiveResponse},
    {stateN_0, EventOpened, &CNcci::onIncomingOpened},
    {stateN_2, EventOpened, &CNcci::onOutgoingOpened},
    {stateN_1, EventConnectB3Resp, &CNcci::onConnectB3Response},
    {stateN_ACT, EventDataB3Req, &CNcci::onDataB3Request},
    {stateN_5, EventDataB3Req, &CNcci::onDataB3RequestAfterDisconnect},
    {stateN_1, EventDisconnectB3Req, &CNcci::onDisconnectB3Request},
    {stateN_2, EventDisconnectB3Req, &CNcci::onDisconnectB3Request},
    {stateN_3, EventDisconnectB3Req, &CNcci::onDisconnectB3Request},
    {stateN_ACT, EventDisconnectB3Req, &CNcci::onDisconnectB3Request},
    {stateN_5, EventDisconnectB3Resp, &CNcci::onDisconnectB3Response},
    {stateN_4, EventClosed, &CNcci::onClosed},
    {stateN_0, EventClose, &CNcci::onCloseWhileOpening},
    {stateN_1, EventClose, &CNcci::onClose},
    {stateN_2, EventClose, &CNcci::onClose},
    {stateN_3, EventClose, &CNcci::onClose},
    {stateN_ACT, EventClose, &CNcci::onClose},
};

CNcci::CNcci()
    : m_stream(0), m_blockSize(0), m_missedReads(0), m_b1Protocol(1), m_disconnectBlock(nullptr), m_dataHandle(0),
      m_requestsOut(0), m_streamOpen(0), m_heldIndication(nullptr), m_openPending(0), m_closeAnswer(false),
      m_machine(this, ncciStates, "unknown NCCI state", ncciEvents, machineRows, &CNcci::onUnlistedEvent, stateN_0),
      m_label{}
{
  _snprintf(m_label, sizeof(m_label) - 1, "CNcci %p", this);
  m_machine.setLabel(m_label);
}

CNcci::~CNcci()
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CNcci::~CNcci()");
  }
  if (auto* held = static_cast<CTransferControlBlock*>(InterlockedExchangePointer(&m_heldIndication, nullptr))) {
    held->free();
  }
  m_receivePool.setFreeCallback(nullptr, nullptr);
  m_sendPool.destroy();
  m_receivePool.destroy();
}

void CNcci::init(CCApplication* application, CCapiL1Interface* l1, ULONG stream, ULONG blockSize, USHORT b1Protocol)
{
  CLayerObject::init(application, l1);
  m_stream = stream;
  m_blockSize = blockSize;
  m_b1Protocol = b1Protocol;
  m_disconnectBlock = m_receivePool.alloc();
  if (m_disconnectBlock != nullptr) {
    m_disconnectBlock->setContext(application, this, nullptr);
  }
  setReleaseFlag(0);
  m_receivePool.setFreeCallback(retriggerRead, this);
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "NCCI disconnect B3 tcb %p", m_disconnectBlock);
  }
}

void CNcci::setState(ULONG state)
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "ncci %.8x <%s> -> <%s>", value(), m_machine.stateName(m_machine.state()),
            m_machine.stateName(state));
  }
  if (state == stateN_ACT) {
    m_dataHandle = 0;
  }
  InterlockedExchange(&m_streamOpen, state == stateN_ACT ? 1 : 0);
  m_machine.setState(state);
}

bool CNcci::isStream() const
{
  return m_stream == StreamB1 || m_stream == StreamB2;
}

void CNcci::dispatchRequest(CTransferControlBlock* block)
{
  switch (block->commandWord()) {
  case CapiConnectB3Req:
    m_machine.dispatch(EventConnectB3Req, block);
    return;
  case CapiDisconnectB3Req:
    m_machine.dispatch(EventDisconnectB3Req, block);
    return;
  case CapiDataB3Req:
    m_machine.dispatch(EventDataB3Req, block);
    return;
  case CapiResetB3Req:
    application()->confirm(block, value(), CapiInfoSuccess);
    return;
  default:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! CNcci::dispatchRequest() unknown command");
    }
    block->free();
    return;
  }
}

void CNcci::dispatchResponse(CTransferControlBlock* block)
{
  if (m_disconnectBlock != nullptr) {
    m_disconnectBlock->validate(layer1(), application(), this);
  }
  switch (block->commandWord()) {
  case CapiConnectActiveResp:
    m_machine.dispatch(EventConnectActiveResp, block);
    return;
  case CapiConnectB3Resp:
    m_machine.dispatch(EventConnectB3Resp, block);
    return;
  case CapiDisconnectB3Resp:
    m_machine.dispatch(EventDisconnectB3Resp, block);
    return;
  case CapiConnectB3ActiveResp:
  case CapiResetB3Resp:
  case CapiConnectB3T90ActiveResp:
    block->free();
    return;
  default:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %p CNcci::dispatchResponse() unknown command", this);
    }
    block->free();
    return;
  }
}

void CNcci::onUnlistedEvent(CTransferControlBlock* block)
{
  const char* stateText = m_machine.stateName(state());
  switch (m_machine.event()) {
  case EventConnectB3Req:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! connectB3Request in bad ncci state <%s>", stateText);
    }
    application()->confirm(block, value(), CapiInfoBadState);
    return;
  case EventDataB3Req:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! dataB3Request in bad ncci state <%s>", stateText);
    }
    application()->confirm(block, value(), CapiInfoBadState);
    return;
  case EventDisconnectB3Req:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! disconnectB3Request in bad ncci state <%s>", stateText);
    }
    application()->confirm(block, value(), CapiInfoBadState);
    return;
  case EventConnectB3Resp:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! connectB3Response bad ncci state <%s>", stateText);
    }
    break;
  case EventDisconnectB3Resp:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! disconnectB3Response bad ncci state <%s>", stateText);
    }
    break;
  case EventOpened:
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "CNcci::onOpenChannelCompleted() for ncci %X in state <%s> ignored", value(), stateText);
    }
    break;
  case EventConnectActiveResp:
    return; // the PLCI sends its CONNECT ACKNOWLEDGE with the block
  case EventClose:
    if (capiTraceOn(CAPI_DBG_NCCI)) {
      dbPrint(dbInfo, "CNcci::close in state %s, do nothing", stateText);
    }
    m_closeAnswer = false;
    return;
  default:
    break;
  }
  block->free();
}

bool CNcci::openStream(const UCHAR* message)
{
  if (!isStream()) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! ncci %X has no B-channel stream (%d)", value(), m_stream);
    }
    return false;
  }
  CTransferControlBlock* block = m_sendPool.alloc();
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot alloc tcb for BCH L1 open");
    }
    return false;
  }
  block->setContext(application(), this, message);
  InterlockedIncrement(&m_requestsOut);
  m_openPending = 1;
  if (block->open(m_stream, m_b1Protocol == B1Hdlc ? ModeHdlc : ModeTransparent, m_blockSize, &m_channelSink) !=
      STATUS_PENDING) {
    InterlockedDecrement(&m_requestsOut);
    m_openPending = 0;
    block->free();
    return false;
  }
  return true;
}

void CNcci::onConnectB3Request(CTransferControlBlock* block)
{
  setState(stateN_0_1);
  if (!openStream(block->message())) {
    // The application frees an NCCI whose value is 0.
    setId(0);
    setState(stateN_0);
    application()->confirm(block, 0, CapiInfoOsResourceError);
    return;
  }
  setState(stateN_2);
  application()->confirm(block, value(), CapiInfoSuccess);
}

void CNcci::onConnectActiveResponse(CTransferControlBlock* block)
{
  if (!openStream(block->message())) {
    endWithoutStream(true);
  }
}

void CNcci::CChannelSink::notifyGone(PVOID subject)
{
  auto* block = static_cast<CTransferControlBlock*>(subject);
  static_cast<CNcci*>(block->owner())->onOpenChannelCompleted(block);
}

void CNcci::CChannelSink::notifyReady(PVOID subject)
{
  auto* block = static_cast<CTransferControlBlock*>(subject);
  static_cast<CNcci*>(block->owner())->onCloseChannelCompleted(block);
}

void CNcci::CDataSink::notifyGone(PVOID subject)
{
  auto* block = static_cast<CTransferControlBlock*>(subject);
  static_cast<CNcci*>(block->owner())->onReadCompleted(block);
}

void CNcci::CDataSink::notifyReady(PVOID subject)
{
  auto* block = static_cast<CTransferControlBlock*>(subject);
  static_cast<CNcci*>(block->owner())->onWriteCompleted(block);
}

void CNcci::onOpenChannelCompleted(CTransferControlBlock* block)
{
  m_openPending = 0;
  m_machine.dispatch(EventOpened, block);
  requestBack();
}

void CNcci::onIncomingOpened(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  if (!NT_SUCCESS(status)) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! open of B%d for ncci %X failed %X", m_stream, value(), status);
    }
    block->free();
    endWithoutStream(true);
    return;
  }
  setState(stateN_1);
  CCapiMessageBuilder::connectB3Indication(block->message(), value());
  application()->signalMessage(block);
}

void CNcci::onOutgoingOpened(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  if (!NT_SUCCESS(status)) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! open of B%d for ncci %X failed %X", m_stream, value(), status);
    }
    block->free();
    endWithoutStream(false);
    return;
  }
  connectB3ActiveIndication(block);
}

void CNcci::connectB3ActiveIndication(CTransferControlBlock* block)
{
  setState(stateN_ACT);
  CCapiMessageBuilder::connectB3ActiveIndication(block->message(), value());
  application()->signalMessage(block);
  bchSetupRead();
  bchSetupRead();
}

void CNcci::onConnectB3Response(CTransferControlBlock* block)
{
  if (capiReadWord(block->message() + RejectOffset) == 0) {
    setState(stateN_2);
    connectB3ActiveIndication(block);
    return;
  }
  // A rejection closes the stream again; its close gives the DISCONNECT_B3_IND.
  block->free();
  if (closeStream() != CapiInfoSuccess) {
    endWithoutStream(false);
  }
}

bool CNcci::endWithoutStream(bool announce)
{
  if (announce) {
    if (CTransferControlBlock* indication = allocTcb(nullptr)) {
      CCapiMessageBuilder::connectB3Indication(indication->message(), value());
      application()->signalMessage(indication);
    }
  }
  setState(stateN_5);
  return disconnectB3Indication(nullptr, CAPI_REASON_LAYER1_ERROR);
}

void CNcci::onDataB3Request(CTransferControlBlock* block)
{
  InterlockedIncrement(&m_requestsOut);
  NTSTATUS status = block->write(m_stream, &m_dataSink, 0);
  if (status != STATUS_PENDING) {
    InterlockedDecrement(&m_requestsOut);
    block->setCommandWord(CapiDataB3Req);
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! tcb %p ncci: l1SendMessage() failed %X", block, status);
    }
    application()->confirm(block, value(), CapiInfoOsResourceError);
  }
}

void CNcci::onDataB3RequestAfterDisconnect(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "dataB3Request ignored, stateN_5 - no confirmation");
  }
  block->free();
}

void CNcci::onWriteCompleted(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  // The write's command word stood in for the request's while it was at kvusb.
  block->setCommandWord(CapiDataB3Req);
  if (state() != stateN_ACT) {
    block->free();
  } else if (status != STATUS_SUCCESS) {
    if (capiTraceOn(CAPI_DBG_NCCI)) {
      dbPrint(dbInfo, "ncci %X, tcb %p L1 write completedt with status %X", value(), block, status);
    }
    // The application counts its DataHandles: a lost write must be confirmed as lost.
    application()->confirm(block, value(), CapiInfoOsResourceError);
  } else {
    application()->confirm(block, value(), CapiInfoSuccess);
  }
  requestBack();
}

// On the worker, and wherever a receive block comes home while reads were missed.
void CNcci::bchSetupRead()
{
  // Counted before the stream is looked at: a close that finds no request out may hand the NCCI to its deletion.
  InterlockedIncrement(&m_requestsOut);
  if (InterlockedCompareExchange(&m_streamOpen, 0, 0) == 0) {
    requestBack();
    return;
  }
  CTransferControlBlock* block = m_receivePool.alloc();
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! bchSetupRead() failed, no message buffer avail");
    }
    InterlockedIncrement(&m_missedReads);
    requestBack();
    return;
  }
  block->setContext(application(), this, nullptr);
  if (block->l1Read(m_stream, &m_dataSink) != STATUS_PENDING) {
    block->free();
    requestBack();
  }
}

void CNcci::onReadCompleted(CTransferControlBlock* block)
{
  NTSTATUS status = block->ioStatus().Status;
  if (status != STATUS_SUCCESS) {
    if (capiTraceOn(CAPI_DBG_NCCI)) {
      dbPrint(dbInfo, "ncci %X, tcb %p L1 read completedt with status %X", value(), block, status);
    }
    block->free();
    // A failed read is posted again, or the receive direction would die with it.
    if (!streamEnded(status)) {
      bchSetupRead();
    }
  } else if (state() == stateN_ACT) {
    CCapiMessageBuilder::dataB3Indication(block->message(), value(), block->dataPointer(),
                                          static_cast<USHORT>(block->l1DataLength()), m_dataHandle++);
    application()->signalMessage(block);
    bchSetupRead();
  } else {
    block->free();
  }
  requestBack();
}

void CNcci::retriggerRead(PVOID context)
{
  auto* ncci = static_cast<CNcci*>(context);
  if (takeMissed(&ncci->m_missedReads)) {
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "Retrigger bchSetupRead(), new buffer avail");
    }
    ncci->bchSetupRead();
  }
}

USHORT CNcci::closeStream()
{
  CTransferControlBlock* block = m_disconnectBlock;
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! disconnectB3TCB expected");
    }
    return CapiInfoOsResourceError;
  }
  ULONG previous = state();
  // Set before the close leaves: with the release flag it completes in completion context, possibly at once.
  setState(stateN_4);
  m_disconnectBlock = nullptr;
  NTSTATUS status = block->close(m_stream, &m_channelSink, releaseFlag());
  if (status != STATUS_PENDING) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! l1Close BCH%d failed %X", m_stream, status);
    }
    m_disconnectBlock = block;
    setState(previous);
    return CapiInfoOsResourceError;
  }
  return CapiInfoSuccess;
}

void CNcci::onDisconnectB3Request(CTransferControlBlock* block)
{
  USHORT info = closeStream();
  application()->confirm(block, value(), info);
  if (info != CapiInfoSuccess) {
    // No close reaches a stream kvusb cannot be asked about any more.
    endWithoutStream(false);
  }
}

void CNcci::onCloseChannelCompleted(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "onCloseChannelCompleted() NCCI %.08x, tcb %p IRQL %d", value(), block, KeGetCurrentIrql());
  }
  m_machine.dispatch(EventClosed, block);
}

void CNcci::onClosed(CTransferControlBlock* block)
{
  setState(stateN_5);
  disconnectB3Indication(block, 0);
}

bool CNcci::close(ULONG releaseFlag)
{
  setReleaseFlag(releaseFlag);
  m_closeAnswer = true;
  m_machine.dispatch(EventClose, nullptr);
  return m_closeAnswer;
}

void CNcci::onCloseWhileOpening(CTransferControlBlock* block)
{
  // An incoming call's stream still opening: the close follows the open at kvusb.
  if (!m_openPending) {
    onUnlistedEvent(block);
    return;
  }
  onClose(block);
}

void CNcci::onClose(CTransferControlBlock*)
{
  if (layer1()->isConnected()) {
    if (capiTraceOn(CAPI_DBG_NCCI)) {
      dbPrint(dbInfo, "wait for closing B-channel ...");
    }
    if (closeStream() == CapiInfoSuccess) {
      return;
    }
  }
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "Close NCCI layer 1 is offline");
  }
  setState(stateN_5);
  m_closeAnswer = disconnectB3Indication(nullptr, CAPI_REASON_LAYER1_ERROR);
}

bool CNcci::disconnectB3Indication(CTransferControlBlock* block, USHORT reason)
{
  if (block == nullptr) {
    block = m_disconnectBlock != nullptr ? m_disconnectBlock : allocTcb(nullptr);
    m_disconnectBlock = block == m_disconnectBlock ? nullptr : m_disconnectBlock;
  }
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot alloc TCB for disconnect B3 Ind");
    }
    return false;
  }
  CCapiMessageBuilder::disconnectB3Indication(block->message(), value(), reason);
  // The application frees the NCCI on its answer: nothing of the NCCI may still be at kvusb then. A release takes its
  // completions itself before it deletes the NCCI.
  if (releaseFlag() != 0 || requestsOut() == 0) {
    application()->signalMessage(block);
    return true;
  }
  InterlockedExchangePointer(&m_heldIndication, block);
  // The last request may have come back between the look and the hold.
  if (requestsOut() == 0) {
    signalHeldIndication();
  }
  return true;
}

void CNcci::requestBack()
{
  if (InterlockedDecrement(&m_requestsOut) == 0) {
    signalHeldIndication();
    if (releaseFlag() != 0) {
      application()->onNcciRequestsBack();
    }
  }
}

void CNcci::signalHeldIndication()
{
  if (auto* held = static_cast<CTransferControlBlock*>(InterlockedExchangePointer(&m_heldIndication, nullptr))) {
    application()->signalMessage(held);
  }
}

void CNcci::onDisconnectB3Response(CTransferControlBlock* block)
{
  setState(stateN_0);
  block->free();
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
  m_receivePool.setFreeCallback(nullptr, nullptr);
  if (m_disconnectBlock != nullptr) {
    m_disconnectBlock->free();
    m_disconnectBlock = nullptr;
  }
  if (auto* held = static_cast<CTransferControlBlock*>(InterlockedExchangePointer(&m_heldIndication, nullptr))) {
    held->free();
  }
  m_sendPool.moveAll(b3Pool);
  m_receivePool.moveAll(b3Pool);
}
