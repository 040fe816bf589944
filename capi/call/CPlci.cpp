/*
 * Carries one call between a CAPI application and the ISDN D-channel. The dispatch methods turn
 * messages, received frames, timer expiries and lost frames into events; the state table picks a
 * handler, which moves the state and answers, forwards or frees the message block. Outgoing frames
 * pass through sendToDss1 and complete at shared sinks. Timer expiries and failed writes come back
 * as blocks through the manager's queue. A call with an open B3 connection ends in two steps: the
 * cause is recorded and the NCCI closed, then invalidateNcci reports the disconnect. One DSS1
 * coder serves both directions, so received values must be read before anything is sent.
 */
#include "CPlci.h"

#include "CCApplication.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CNcci.h"
#include "CNotifySink.h"
#include "CTransferControlBlock.h"
#include "CapiTraceBits.h"
#include "KMemory.h"
#include "wincrt.h"

namespace {

const KStateName plciStates[] = {
    {CPlci::stateP_0, "stateP_0"}, {CPlci::stateP_0_1, "stateP_0_1"}, {CPlci::stateP_1, "stateP_1"},
    {CPlci::stateP_2, "stateP_2"}, {CPlci::stateP_3, "stateP_3"},     {CPlci::stateP_4, "stateP_4"},
    {CPlci::stateP_5, "stateP_5"}, {CPlci::stateP_6, "stateP_6"},     {CPlci::stateP_ACT, "stateP_ACT"},
};
// The assertion below catches a missing or extra name, but not two that are swapped, so keep this
// list in the order of the event enumeration.
const char* const plciEvents[] = {
    "application CONNECT_REQ",
    "application CONNECT_IND",
    "application ALERT_REQ",
    "application DISCONNECT_REQ",
    "application SELECT_B_PROTOCOL_REQ",
    "application CONNECT_RESP",
    "application DISCONNECT_RESP",
    "application CONNECT_ACTIVE_RESP",
    "line CONNECT",
    "line CONNECT ACKNOWLEDGE",
    "line DISCONNECT",
    "timer expiry",
    "kvusb frame lost",
};
static_assert(sizeof(plciEvents) / sizeof(plciEvents[0]) == CPlci::EventCount, "one name per event");

// Call references run from 1 to 64, which keeps them inside the seven bits that matchCr compares.
constexpr ULONG LastCallReference = 64;
constexpr ULONG ControllerMask = 0xFF;
constexpr ULONG CallReferenceShift = 8;
constexpr ULONG LineValueMask = 0xFFFFFF;
constexpr ULONG CallReferenceValueMask = 0x7F;
constexpr ULONG ApplIdOffset = 2;
// Byte 12 is the first parameter after the message header and the address. A CONNECT_RESP that
// carries just the two-byte reject word is therefore 14 bytes long.
constexpr ULONG RejectOffset = 12;
constexpr USHORT RejectNormalClearing = 2;
constexpr USHORT ReleaseRejectLength = 14;
// Where a timer block carries the start it belongs to.
constexpr ULONG TimerGenerationOffset = 12;
// Kernel timers count in units of 100 ns.
constexpr ULONG HundredNsPerMs = 10000;
constexpr ULONG TimerRetryMs = 100;

constexpr USHORT B1Hdlc = 0;
constexpr USHORT B1Transparent = 1;
constexpr USHORT B2Transparent = 1;
constexpr USHORT B3Transparent = 0;
// Lies outside every accepted protocol number, so a malformed struct needs no flag of its own:
// checkBProtocol refuses it at its first test.
constexpr USHORT BProtocolMalformed = 0xFFFF;
// Counted in bytes despite the name: three 16-bit protocol numbers at offsets 0, 2 and 4.
constexpr ULONG BProtocolWords = 6;
constexpr USHORT CapiInfoB1NotSupported = 0x3001;
constexpr USHORT CapiInfoB2NotSupported = 0x3002;
constexpr USHORT CapiInfoB3NotSupported = 0x3003;

// The low byte is the Q.931 cause with its top bit set: 102 is 0x66, and 0x80 + 0x66 gives 0xE6.
constexpr USHORT CapiReasonTimerExpiry = 0x34E6; // cause 102, recovery on timer expiry

// Q.931 call states a STATUS reports.
constexpr UCHAR CallStateNull = 0;
constexpr UCHAR CallStateInitiated = 1;
constexpr UCHAR CallStateOutgoingProceeding = 3;
constexpr UCHAR CallStatePresent = 6;
constexpr UCHAR CallStateConnectRequest = 8;
constexpr UCHAR CallStateActive = 10;
constexpr UCHAR CallStateDisconnectRequest = 11;
constexpr UCHAR CallStateDisconnectIndication = 12;

constexpr ULONG ChannelB1 = 1;
constexpr ULONG ChannelB2 = 2;

// Shared by all applications; changed on the worker only.
ULONG g_callReference = 1;

// Steps before it returns, so the first call after loading gets 2, and 64 is followed by 1. Zero
// is never handed out.
ULONG nextCallReference()
{
  g_callReference = g_callReference == LastCallReference ? 1 : g_callReference + 1;
  return g_callReference;
}

bool isBChannel(ULONG channel)
{
  return channel == ChannelB1 || channel == ChannelB2;
}

// D-channel writes complete here rather than at the PLCI, which may be gone by then. One that kvusb failed goes to
// the worker, where its PLCI, if it is still there, hears of it.
class CFrameSentSink : public CNotifySink {
public:
  void notifyGone(PVOID) override {}
  // Runs when a D-channel write is done and owns the block from then on. On success the block is
  // freed. On failure it keeps its context, gets a new command word and comes back through
  // dispatchIndication as EventFrameLost, which has a row for stateP_1 alone; in other states
  // onUnlistedEvent frees it.
  void notifyReady(PVOID subject) override
  {
    dbPrint(dbInfo, "dch frame tx completed");
    auto* block = static_cast<CTransferControlBlock*>(subject);
    if (NT_SUCCESS(block->ioStatus().Status)) {
      block->free();
      return;
    }
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! dch frame tx failed, %X", block->ioStatus().Status);
    }
    block->setCommandWord(TcbCommandFrameLost);
    block->application()->manager()->queueTcb(block);
  }
};

// A release's DISCONNECT: its completion tells the waiting application that the PLCI is closed.
class CReleaseFrameSentSink : public CNotifySink {
public:
  void notifyGone(PVOID) override {}
  // The I/O status is not looked at: the application is waiting for this block, so it has to
  // arrive even when the DISCONNECT could not be sent.
  void notifyReady(PVOID subject) override
  {
    dbPrint(dbInfo, "dch frame tx completed");
    auto* block = static_cast<CTransferControlBlock*>(subject);
    block->setCommandWord(CapiDisconnectInd);
    block->application()->signalMessage(block);
  }
};

// The sinks hold no data and are static, so one instance serves all PLCIs and outlives each of
// them while writes are pending.
CNotifySink* frameSentSink()
{
  static CFrameSentSink sink;
  return &sink;
}

CNotifySink* releaseFrameSentSink()
{
  static CReleaseFrameSentSink sink;
  return &sink;
}

} // namespace

// Each row is one line of the PLCI's state table; what no row lists is answered by onUnlistedEvent.
const CPlci::Machine::Row CPlci::machineRows[] = {
    {stateP_0, EventConnectReq, &CPlci::onConnectRequest},
    {stateP_0, EventConnectInd, &CPlci::onConnectIndication},
    {stateP_2, EventAlertReq, &CPlci::onAlertRequest},
    {stateP_1, EventDisconnectReq, &CPlci::onDisconnectRequest},
    {stateP_2, EventDisconnectReq, &CPlci::onDisconnectRequest},
    {stateP_4, EventDisconnectReq, &CPlci::onDisconnectRequest},
    {stateP_ACT, EventDisconnectReq, &CPlci::onDisconnectRequest},
    {stateP_6, EventDisconnectReq, &CPlci::onDisconnectCollision},
    {stateP_ACT, EventSelectBProtocolReq, &CPlci::onSelectBProtocol},
    {stateP_2, EventConnectResp, &CPlci::onConnectResponse},
    {stateP_6, EventDisconnectResp, &CPlci::onDisconnectResponse},
    {stateP_ACT, EventConnectActiveResp, &CPlci::onConnectActiveResponse},
    {stateP_1, EventLineConnect, &CPlci::onConnectActiveIndication},
    {stateP_4, EventLineConnect, &CPlci::onConnectActiveIndication},
    {stateP_4, EventLineConnectAcknowledge, &CPlci::onConnectActiveIndication},
    {stateP_1, EventLineDisconnect, &CPlci::onLineDisconnect},
    {stateP_2, EventLineDisconnect, &CPlci::onLineDisconnect},
    {stateP_4, EventLineDisconnect, &CPlci::onLineDisconnect},
    {stateP_5, EventLineDisconnect, &CPlci::onLineDisconnect},
    {stateP_ACT, EventLineDisconnect, &CPlci::onLineDisconnect},
    {stateP_5, EventTimer, &CPlci::onDisconnectTimeout},
    {stateP_6, EventTimer, &CPlci::onCollisionTimeout},
    {stateP_1, EventFrameLost, &CPlci::onSetupLost},
};

// A new PLCI starts in stateP_0 with the transparent protocols, without a channel and without an
// NCCI. A cause of zero means that the line has not ended the call; several methods test it for
// that.
CPlci::CPlci()
    : m_ncci(nullptr), m_incoming(0), m_b1Protocol(B1Transparent), m_b2Protocol(B2Transparent),
      m_b3Protocol(B3Transparent), m_bChannel(0), m_chargeInformation(0), m_timerRunning(0), m_timerGeneration(0),
      m_connectAcknowledged(0), m_lineCallReference(0), m_disconnectCause(0),
      m_machine(this, plciStates, "unknown PLCI state", plciEvents, machineRows, &CPlci::onUnlistedEvent, stateP_0),
      m_label{}
{
  // _snprintf writes no terminator when it truncates. The label is zeroed above and its last byte
  // is left out of the size, so it ends properly in any case.
  _snprintf(m_label, sizeof(m_label) - 1, "CPlci %p", this);
  m_machine.setLabel(m_label);
}

// Has to run at PASSIVE_LEVEL, as KeFlushQueuedDpcs demands it.
CPlci::~CPlci()
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CPlci::~CPlci() %p", this);
  }
  stopTimer();
  // A DPC already under way reads this PLCI, and may have set the timer again for a retry: both have to be over
  // before the memory goes.
  KeFlushQueuedDpcs();
  m_timer.Cancel();
  // Cancelling does not wait for a DPC that the retry timer had queued just before, so the queue
  // is flushed once more.
  KeFlushQueuedDpcs();
}

// Later state changes go through here and not straight to the machine, so that the trace shows the
// old state beside the new one.
void CPlci::setState(ULONG state)
{
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "plci %p - %.08X <%s> -> <%s>", this, value(), m_machine.stateName(m_machine.state()),
            m_machine.stateName(state));
  }
  m_machine.setState(state);
}

// Gives each request to the state machine. With one exception the handlers use up the block; an
// ALERT_REQ is answered with a copy and its block stays with the caller.
void CPlci::dispatchRequest(CTransferControlBlock* block)
{
  switch (block->commandWord()) {
  case CapiAlertReq:
    m_machine.dispatch(EventAlertReq, block);
    return;
  case CapiConnectReq:
    m_machine.dispatch(EventConnectReq, block);
    return;
  case CapiDisconnectReq:
    m_machine.dispatch(EventDisconnectReq, block);
    return;
  case CapiSelectBProtocolReq:
    m_machine.dispatch(EventSelectBProtocolReq, block);
    return;
  default:
    application()->confirm(block, value(), CapiInfoNotSupported);
    return;
  }
}

void CPlci::dispatchConfirmation(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, " ! invalid CPlic::dispatchConfirmation");
  }
  block->free();
}

// Entry for what does not come from the application: an offered call, a D-channel frame, a timer
// expiry or a failed write. The block belongs to this call from here on unless it is a
// CONNECT_IND, which the handler only reads.
void CPlci::dispatchIndication(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "CPlci::dispatchIndication() tcb %p", block);
  }
  switch (block->commandWord()) {
  case CapiConnectInd:
    m_machine.dispatch(EventConnectInd, block);
    return;
  case TcbCommandDChannelFrame:
    dss1Indication(block);
    return;
  // The generation is compared first, so that a stale block cannot clear the flag of a newer
  // start. Example: start 1 expires and queues a block with 1, the timer is stopped and started
  // again as 2, and the block with 1 is freed while start 2 keeps running. The exchange then lets
  // one expiry through for each start.
  case TcbCommandPlciTimer:
    // Only the expiry of the start still running counts; one that a stop or a new start overtook is dropped.
    if (capiReadDword(block->message() + TimerGenerationOffset) == timerGeneration() &&
        InterlockedExchange(&m_timerRunning, 0) != 0) {
      m_machine.dispatch(EventTimer, block);
    } else {
      block->free();
    }
    return;
  case TcbCommandFrameLost:
    m_machine.dispatch(EventFrameLost, block);
    return;
  default:
    block->free();
    return;
  }
}

// CONNECT_RESP and DISCONNECT_RESP blocks are only read and stay with the caller; other responses
// are freed here.
void CPlci::dispatchResponse(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "%p CPlci::dispatchResponse, tcb %p", this, block);
  }
  switch (block->commandWord()) {
  case CapiConnectResp:
    m_machine.dispatch(EventConnectResp, block);
    return;
  case CapiDisconnectResp:
    // A guard started by onDisconnectCollision may still be running. The application has now
    // answered, so its expiry must no longer send a RELEASE COMPLETE.
    stopTimer();
    m_machine.dispatch(EventDisconnectResp, block);
    return;
  default:
    // CONNECT_ACTIVE_RESP of an outgoing call among them: kvcapi sends no CONNECT ACKNOWLEDGE for those.
    block->free();
    return;
  }
}

// Who owns the block depends on the event. Cases that return have either passed it to confirm or
// left it with its holder; cases that break let it be freed at the end. A new case must choose the
// right exit, or the block leaks or is freed twice.
void CPlci::onUnlistedEvent(CTransferControlBlock* block)
{
  const char* stateText = m_machine.stateName(state());
  switch (m_machine.event()) {
  case EventAlertReq:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "Plci %.08X alertRequest() in bad state <%s>", value(), stateText);
    }
    application()->confirmCopy(block->message(), value(), CapiInfoBadState);
    return; // the block stays with the application, which does not hand it on
  case EventDisconnectReq:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %sdisconnectRequest() in bad state <%s>", "CPlci::", stateText);
    }
    application()->confirm(block, value(), CapiInfoBadState);
    return;
  case EventSelectBProtocolReq:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "1 %sselectBProtocol() in bad state <%s>", "CPlci::", stateText);
    }
    application()->confirm(block, value(), CapiInfoBadState);
    return;
  case EventConnectResp:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %sconnectResponse() in bad state <%s>", "CPlci::", stateText);
    }
    return; // the broadcast keeps the block
  case EventDisconnectResp:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %sdisconnectResponse() in bad state <%s>", "CPlci::", stateText);
    }
    return; // the application keeps the block
  case EventConnectActiveResp:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %sconnectActiveResponse() in bad state <%s>", "CPlci::", stateText);
    }
    break;
  case EventLineConnect:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! plci %X in bad state <%s> for CON_ACT_IND", value(), stateText);
    }
    break;
  case EventLineConnectAcknowledge:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "/\\ ! unexpected DSS1 frame %X, ignored CR %X", DSS1_CONNECT_ACKNOWLEDGE,
              m_dss1.callReferenceValue());
    }
    break;
  // Timer expiries, lost frames and line disconnects that come too late for the state end here
  // without a trace. A RELEASE after the DISCONNECT that already led to stateP_6 is one of them.
  default:
    break;
  }
  block->free();
}

// Checks the protocols before anything reaches the line. The confirmation comes before any
// disconnect, because the application has to know the PLCI value before it can be told that the
// call has ended.
void CPlci::onConnectRequest(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  m_lineCallReference = nextCallReference();
  // The reference sits above the controller byte: reference 5 on controller 1 gives the PLCI value
  // 0x501.
  setId(m_lineCallReference << CallReferenceShift | (capiReadDword(message + CAPI_OFFSET_ADDRESS) & ControllerMask));
  setState(stateP_0_1);
  setBProtocol(message);
  USHORT info = checkBProtocol();
  if (info != CapiInfoSuccess) {
    // The refused call gives its identity back, and the PLCI can take another CONNECT_REQ. The
    // confirmation carries address 0 because no PLCI came into being.
    setId(0);
    setState(stateP_0);
    application()->confirm(block, 0, info);
    return;
  }
  setState(stateP_1);
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "Use next CR=%X for outgoing call", m_lineCallReference);
  }
  // The application gets a copy because the request itself is still needed: sendToDss1 builds the
  // SETUP from it.
  application()->confirmCopy(message, value(), CapiInfoSuccess);
  // A SETUP that cannot go ends the call at once: no answer will come.
  if (!layer1()->isConnected()) {
    // Freed here because sendToDss1 was not called. In the other branch sendToDss1 has already
    // freed the block when it returns false.
    block->free();
    signalDisconnect(CAPI_REASON_LAYER1_ERROR);
  } else if (!sendToDss1(block)) {
    signalDisconnect(CAPI_REASON_LAYER1_ERROR);
  }
}

// The only frame of a PLCI in stateP_1 is its SETUP: the network never heard of the call, and nothing will come
// from it to end the call.
void CPlci::onSetupLost(CTransferControlBlock* block)
{
  block->free();
  signalDisconnect(CAPI_REASON_LAYER1_ERROR);
}

void CPlci::onConnectIndication(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  // In this internal message the application-id field carries the B-channel number of the offered
  // call.
  ULONG channel = capiReadWord(message + ApplIdOffset);
  // "No channel" and "any channel" name no stream an NCCI could open.
  m_bChannel = isBChannel(channel) ? channel : 0;
  m_incoming = 1;
  setId(capiReadDword(message + CAPI_OFFSET_ADDRESS));
  // The network chose this reference, so frames sent back to it carry the flag. An address of
  // 0x501 gives reference 5 with the flag set, which is the form matchCr expects for incoming
  // calls.
  m_lineCallReference = ((value() >> CallReferenceShift) | DSS1_CALL_REFERENCE_FLAG) & LineValueMask;
  setState(stateP_2);
}

// Only confirms: no frame is sent from here, and the call stays in stateP_2, open for a later
// CONNECT_RESP.
void CPlci::onAlertRequest(CTransferControlBlock* block)
{
  application()->confirmCopy(block->message(), value(), CapiInfoSuccess);
}

// Ends the call in one of three ways: the line has cleared already, the line is taken to be dead,
// or a DISCONNECT goes out under the guard timer.
void CPlci::onDisconnectRequest(CTransferControlBlock* block)
{
  if (m_disconnectCause != 0) {
    // The line has cleared while the NCCI closes: its DISCONNECT_B3_IND comes first, the DISCONNECT_IND after it.
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "Plci disconnect request, DSS1 DISC IND %X already received, not send to L1", m_disconnectCause);
    }
    // The state is left alone, since invalidateNcci still has to find the PLCI outside stateP_6 to
    // report the recorded cause.
    application()->confirm(block, value(), CapiInfoSuccess);
    return;
  }
  setState(stateP_5);
  if (!layer1()->frameReceived()) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "L1 interface seems not working, no frame received -> assume offline");
    }
    application()->confirmCopy(block->message(), value(), CapiInfoSuccess);
    setState(stateP_6);
    // Nothing will answer on a dead line, so the call ends at once. The request was confirmed with
    // a copy, which leaves its block free to carry the DISCONNECT_IND.
    application()->disconnectIndication(value(), 0, block);
    return;
  }
  application()->confirmCopy(block->message(), value(), CapiInfoSuccess);
  // The result can be ignored: if the frame does not go, the guard expires and onDisconnectTimeout
  // ends the call.
  sendToDss1(block);
  startTimer(DisconnectGuardMs);
}

// The application's DISCONNECT_REQ crossed the DISCONNECT_IND it had not seen yet. The state stays
// stateP_6; a DISCONNECT_RESP stops the guard, and otherwise onCollisionTimeout clears the line in
// the application's place.
void CPlci::onDisconnectCollision(CTransferControlBlock* block)
{
  if (layer1()->isConnected()) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "disconnect collision, no confirmation needed, wait for disonnectResponse (2000ms)");
    }
    startTimer(DisconnectGuardMs);
  }
  block->free();
}

void CPlci::onSelectBProtocol(CTransferControlBlock* block)
{
  setBProtocol(block->message());
  application()->confirm(block, value(), checkBProtocol());
}

void CPlci::onConnectResponse(CTransferControlBlock* block)
{
  // A reject word of zero accepts the call; any other value turns it down. An accepted call waits
  // in stateP_4 until the line confirms it.
  if (capiReadWord(block->message() + RejectOffset) == 0) {
    setBProtocol(block->message());
    setState(stateP_4);
    return;
  }
  // The rejection goes to the line as DISCONNECT: the guard ends the call should the line not answer.
  setState(stateP_5);
  startTimer(DisconnectGuardMs);
}

// The timer has been stopped by dispatchResponse before this runs, and the block stays with the
// caller.
void CPlci::onDisconnectResponse(CTransferControlBlock*)
{
  setState(stateP_0);
}

void CPlci::connectActiveResponse(CTransferControlBlock* block, CNcci* ncci)
{
  // Recorded in any state, so that the NCCI the application made ends with this PLCI.
  m_ncci = ncci;
  m_machine.dispatch(EventConnectActiveResp, block);
}

void CPlci::onConnectActiveResponse(CTransferControlBlock* block)
{
  // A call the network's CONNECT ACKNOWLEDGE made active is acknowledged already.
  if (m_connectAcknowledged) {
    block->free();
    return;
  }
  sendToDss1(block);
}

void CPlci::onConnectActiveIndication(CTransferControlBlock* block)
{
  // Tells apart the two ways into the active state. After a CONNECT the application's
  // CONNECT_ACTIVE_RESP still has to be sent to the line; after a CONNECT ACKNOWLEDGE there is
  // nothing left to send.
  m_connectAcknowledged = m_machine.event() == EventLineConnectAcknowledge ? 1 : 0;
  // Set before the indication is queued, so that an application that answers quickly finds
  // stateP_ACT and is not refused.
  setState(stateP_ACT);
  // The indication waits in the application's queue; the received frame's block goes back to the D-channel at once.
  CTransferControlBlock* indication = application()->allocTcb(nullptr);
  if (indication == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot create CONNECT_ACTIVE_IND for plci %X, no tcb", value());
    }
  } else if (m_dss1.buildConnectActiveIndication(indication->message(), indication->messageSize(), value())) {
    application()->signalMessage(indication);
  } else {
    indication->free();
  }
  block->free();
}

// Parses one received frame and acts on it. The first switch only picks the trace text; the second
// one does the work and decides who frees the block.
void CPlci::dss1Indication(CTransferControlBlock* block)
{
  // The handlers below take cause, channel and charging from m_dss1 and not from the block, so
  // these values hold until the next parse or send.
  m_dss1.parse(block->dataPointer(), block->l1DataLength());
  m_dss1.scan();
  ULONG type = m_dss1.messageType();
  ULONG callReference = m_dss1.callReferenceValue();
  const char* received = nullptr;
  switch (type) {
  case DSS1_ALERTING:
    received = "/\\ DSS1_ALERTING (rx), ignored not supported";
    break;
  case DSS1_CALL_PROCEEDING:
    received = "/\\ DSS1_CALL_PROCEEDING (rx) CR %X";
    break;
  case DSS1_CONNECT:
    received = "/\\ DSS1_CONNECT (rx) CR %X";
    break;
  case DSS1_SETUP_ACKNOWLEDGE:
    received = "/\\ DSS1_SETUP_ACK (rx) CR %X";
    break;
  case DSS1_USER_INFORMATION:
    received = "/\\ DSS1_USER_INFO (rx) CR %X";
    break;
  case DSS1_DISCONNECT:
    received = "/\\ DSS1_DISCONNECT (rx) CR %X";
    break;
  case DSS1_RELEASE:
    received = "/\\ DSS1_RELEASE (rx) CR %X";
    break;
  case DSS1_RELEASE_COMPLETE:
    received = "/\\ DSS1_RELEASE_COMPLETE (rx) CR %X";
    break;
  case DSS1_FACILITY:
    received = "/\\ DSS1_FACILITY (rx) CR %X";
    break;
  case DSS1_STATUS:
    received = "/\\ DSS1_STATUS (rx), ignored not supported";
    break;
  case DSS1_STATUS_ENQUIRY:
    received = "/\\ DSS1_STATUS_ENQUIRY (rx) CR %X";
    break;
  default:
    break;
  }
  if (received != nullptr && capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, received, callReference);
  }
  switch (type) {
  case DSS1_SETUP_ACKNOWLEDGE:
  case DSS1_CALL_PROCEEDING:
  case DSS1_ALERTING:
    takeBChannel();
    block->free();
    return;
  case DSS1_CONNECT:
    // Done before the dispatch, because the CONNECT_ACTIVE_IND it leads to invites a
    // CONNECT_B3_REQ, and connectB3Request refuses that without a channel.
    takeBChannel();
    m_machine.dispatch(EventLineConnect, block);
    return;
  case DSS1_CONNECT_ACKNOWLEDGE:
    m_machine.dispatch(EventLineConnectAcknowledge, block);
    return;
  // The three clearing messages are handled alike; whichever comes first ends the call.
  case DSS1_DISCONNECT:
  case DSS1_RELEASE:
  case DSS1_RELEASE_COMPLETE:
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "PLCI %X process disconnect indication tcb %p, ncci %p, cause %X", value(), block, m_ncci,
              m_dss1.capiCause());
    }
    m_machine.dispatch(EventLineDisconnect, block);
    return;
  case DSS1_FACILITY:
    reportCharging();
    block->free();
    return;
  case DSS1_STATUS_ENQUIRY:
    // The enquiry is answered without a change of state. The received block goes along with the
    // call, so it is not freed here.
    application()->manager()->sendStatus(block, m_lineCallReference, callState());
    return;
  case DSS1_USER_INFORMATION:
  case DSS1_STATUS:
    block->free();
    return;
  default:
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "/\\ ! unexpected DSS1 frame %X, ignored CR %X", type, callReference);
    }
    block->free();
    return;
  }
}

void CPlci::takeBChannel()
{
  // An outgoing call learns its channel from the first answer of the network that names one.
  if (m_incoming || m_bChannel != 0 || m_dss1.infoElement(DSS1_IE_CHANNEL_ID) == nullptr) {
    return;
  }
  ULONG channel = m_dss1.bChannel();
  // Leaves m_bChannel at 0 when the frame names no usable channel, so a later answer can still
  // supply one.
  if (!isBChannel(channel)) {
    return;
  }
  m_bChannel = channel;
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "Register B-Channel Number %d for PLCI %X", m_bChannel, value());
  }
}

// Translates the CAPI state into the Q.931 call state for the answer to a STATUS ENQUIRY. States
// without a counterpart there are reported as null.
UCHAR CPlci::callState() const
{
  switch (state()) {
  case stateP_1:
    // A known channel shows that the network has answered the SETUP: state 1 before that, 3 after
    // it.
    return m_bChannel != 0 ? CallStateOutgoingProceeding : CallStateInitiated;
  case stateP_2:
    return CallStatePresent;
  case stateP_4:
    return CallStateConnectRequest;
  case stateP_ACT:
    return CallStateActive;
  case stateP_5:
    return CallStateDisconnectRequest;
  case stateP_6:
    return CallStateDisconnectIndication;
  default:
    return CallStateNull;
  }
}

// Does nothing unless charging information is switched on and the frame carries it. Charges travel
// in a block of their own, since the caller still owns and frees the received one.
void CPlci::reportCharging()
{
  if (!m_chargeInformation || m_dss1.infoElement(DSS1_IE_CHARGING) == nullptr) {
    return;
  }
  DSS1_CHARGING_INFO charging;
  if (!m_dss1.readChargingInfo(&charging)) {
    if (capiTraceOn(CAPI_DBG_DSS1)) {
      dbPrint(dbInfo, "no charging info value, ignore info");
    }
    return;
  }
  CTransferControlBlock* indication = application()->allocTcb(nullptr);
  if (indication == nullptr) {
    return;
  }
  CCapiMessageBuilder::infoIndication(indication->message(), value(), charging.units, charging.currency);
  application()->signalMessage(indication);
}

// The cause and the charges are taken from the frame first, and the charges are signalled before
// any DISCONNECT_IND, which is the last thing the application should hear of the call.
void CPlci::onLineDisconnect(CTransferControlBlock* block)
{
  m_disconnectCause = m_dss1.capiCause();
  stopTimer();
  // Charging at the end of the call.
  reportCharging();
  block->free();
  if (m_ncci == nullptr) {
    setState(stateP_6);
    application()->disconnectIndication(value(), static_cast<USHORT>(m_disconnectCause), nullptr);
    return;
  }
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "active NCCI %p %.08x found, close B-channel first", m_ncci, m_ncci->value());
  }
  // The state stays as it was. The recorded cause marks the disconnect as pending until
  // invalidateNcci reports it.
  m_ncci->close(0);
}

// The line did not answer the DISCONNECT within the guard time, so the call is ended from this
// side.
void CPlci::onDisconnectTimeout(CTransferControlBlock* block)
{
  // The line is sent RELEASE COMPLETE as when the timer ends in P-6; the application then hears of the end.
  onCollisionTimeout(block);
  if (m_ncci == nullptr) {
    setState(stateP_6);
    application()->disconnectIndication(value(), CapiReasonTimerExpiry, nullptr);
    return;
  }
  // The B3 connection ends first; its end gives the DISCONNECT_IND.
  m_disconnectCause = CapiReasonTimerExpiry;
  // The cause has to be stored before the close, because invalidateNcci reads it once the NCCI is
  // gone.
  m_ncci->close(0);
}

// Reuses the timer's block as a DISCONNECT_RESP, from which the coder builds the RELEASE COMPLETE.
// The state is unchanged: in stateP_6 the PLCI goes on waiting for the application's own response.
void CPlci::onCollisionTimeout(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "PLCI timer expired, trigger RELEASE_COMPLETE");
  }
  block->setCommandWord(CapiDisconnectResp);
  sendToDss1(block);
}

// Ties an NCCI to the call if the call is active, has no NCCI yet and knows its channel. A refusal
// leaves m_ncci as it was. The pointer stays in use until invalidateNcci, which has to be called
// before the NCCI goes away.
USHORT CPlci::connectB3Request(CNcci* ncci)
{
  if (state() != stateP_ACT) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! %sconnectB3Request() in bad state <%s>", "CPlci::", m_machine.stateName(state()));
    }
    return CapiInfoBadState;
  }
  if (m_ncci != nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! NCCI already exist for this connection");
    }
    return CapiInfoBadState;
  }
  // Only B1 and B2 are streams of B-channel data; stream 0 is the D-channel.
  if (!isBChannel(m_bChannel)) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! no B-channel known for plci %X, connectB3Request() refused", value());
    }
    return CapiInfoBadState;
  }
  m_ncci = ncci;
  return CapiInfoSuccess;
}

// Reports the first protocol that is not supported, in the order B1, B2, B3. Accepted are B1 0 or
// 1, B2 1 and B3 0.
USHORT CPlci::checkBProtocol()
{
  if (m_b1Protocol != B1Hdlc && m_b1Protocol != B1Transparent) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "! B1 protocol not supported %X", m_b1Protocol);
    }
    return CapiInfoB1NotSupported;
  }
  if (m_b2Protocol != B2Transparent) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "! B2 protocol not supported %X", m_b2Protocol);
    }
    return CapiInfoB2NotSupported;
  }
  if (m_b3Protocol != B3Transparent) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "! B3 protocol not supported %X", m_b3Protocol);
    }
    return CapiInfoB3NotSupported;
  }
  return CapiInfoSuccess;
}

// Stores what the message asks for without judging it; checkBProtocol does that afterwards.
void CPlci::setBProtocol(const UCHAR* message)
{
  CMessageCracker cracker(message);
  CCapiStruct bProtocol = cracker.getParameter(CapiBProtocol);
  // A struct that is empty but well formed is a valid request for the defaults. A bad one may also
  // look empty, so both tests are needed.
  if (bProtocol.isEmpty() && !bProtocol.isBad()) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "! no B-protocol info in connectRequest, assume transparent");
    }
    m_b1Protocol = B1Transparent;
    m_b2Protocol = B2Transparent;
    m_b3Protocol = B3Transparent;
    return;
  }
  // A struct cut short or leaving the message names no protocol kvcapi could run.
  if (bProtocol.isBad() || bProtocol.length < BProtocolWords) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! malformed B-protocol in message %X", capiReadWord(message + CAPI_OFFSET_COMMAND));
    }
    m_b1Protocol = m_b2Protocol = m_b3Protocol = BProtocolMalformed;
    return;
  }
  // CAPI words are little-endian: the bytes 01 00 01 00 00 00 give B1 1, B2 1 and B3 0, which
  // checkBProtocol accepts.
  const UCHAR* words = bProtocol.contents();
  m_b1Protocol = capiReadWord(words);
  m_b2Protocol = capiReadWord(words + 2);
  m_b3Protocol = capiReadWord(words + 4);
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "Set B-Protocol %X %X %X", m_b1Protocol, m_b2Protocol, m_b3Protocol);
  }
}

// Called when the NCCI has ended. If only the B3 connection was closed, the cause is still 0: the
// call stays up, and another connectB3Request can succeed.
void CPlci::invalidateNcci()
{
  m_ncci = nullptr;
  // The line or the timer ended the call while the B3 connection was closing: now its DISCONNECT_IND may follow.
  if (m_disconnectCause != 0 && state() != stateP_6) {
    signalDisconnect(static_cast<USHORT>(m_disconnectCause));
  }
}

// Ends a call for the application without sending a frame. The timer is stopped first, so that an
// expiry cannot follow the DISCONNECT_IND.
void CPlci::signalDisconnect(USHORT reason)
{
  stopTimer();
  setState(stateP_6);
  application()->disconnectIndication(value(), reason, nullptr);
}

// The block may be null. Without an NCCI it becomes the DISCONNECT_IND; when the B3 connection has
// to close first, or the end was reported already, it is freed.
void CPlci::onLayer1Removed(CTransferControlBlock* block)
{
  stopTimer();
  m_disconnectCause = CAPI_REASON_LAYER1_ERROR;
  if (m_ncci != nullptr) {
    if (capiTraceOn(CAPI_DBG_PLCI)) {
      dbPrint(dbInfo, "active NCCI %p %.08x found, close B-channel first", m_ncci, m_ncci->value());
    }
    m_ncci->close(0);
  } else if (state() != stateP_6) {
    setState(stateP_6);
    application()->disconnectIndication(value(), CAPI_REASON_LAYER1_ERROR, block);
    return;
  }
  if (block != nullptr) {
    block->free();
  }
}

// Returns true only when a DISCONNECT is on its way, so the application must wait for its
// completion. On false there is nothing to wait for, and the block has been disposed of or passed
// on. A null block is allowed and also gives false.
bool CPlci::closeForRelease(CTransferControlBlock* block, ULONG releaseFlag)
{
  // Set before any send, because sendToDss1 chooses by this flag the sink that wakes the waiting
  // application.
  setReleaseFlag(releaseFlag);
  stopTimer();
  if (block == nullptr || !layer1()->isConnected()) {
    if (block != nullptr) {
      block->free();
    }
    return false;
  }
  ULONG current = state();
  // An offered call may still go to another application: the release answers the offer as a rejection, and the
  // broadcast decides what the line hears.
  if (current == stateP_2) {
    PUCHAR message = block->message();
    // The block is rewritten in place into a complete CONNECT_RESP, as if the application had sent
    // it: 12 bytes up to the parameters plus 2 for the reject word make 14.
    capiWriteWord(message + CAPI_OFFSET_TOTAL_LENGTH, ReleaseRejectLength);
    capiWriteWord(message + CAPI_OFFSET_APPL_ID, static_cast<USHORT>(application()->applicationId()));
    capiWriteWord(message + CAPI_OFFSET_COMMAND, CapiConnectResp);
    capiWriteDword(message + CAPI_OFFSET_ADDRESS, value());
    capiWriteWord(message + RejectOffset, RejectNormalClearing);
    application()->manager()->onConnectResponse(block);
    return false;
  }
  block->setCommandWord(CapiDisconnectReq);
  // Either there is no call or its clearing has already begun, so no DISCONNECT is due.
  if (current == stateP_0 || current == stateP_5 || current == stateP_6) {
    block->free();
    return false;
  }
  if (capiTraceOn(CAPI_DBG_APPLICATION)) {
    dbPrint(dbInfo, "wait for closing PLCI ...");
  }
  return sendToDss1(block);
}

// The flag tells which side chose the reference, so an incoming and an outgoing call may both use
// 5. A frame without the flag matches the incoming call, whose stored value has it; a frame with
// the flag is cut to 5 and matches the outgoing one.
bool CPlci::matchCr(ULONG callReference)
{
  if ((callReference & DSS1_CALL_REFERENCE_FLAG) == 0) {
    return m_incoming && m_lineCallReference == (callReference | DSS1_CALL_REFERENCE_FLAG);
  }
  return !m_incoming && m_lineCallReference == (callReference & CallReferenceValueMask);
}

// Every frame the coder builds fits the layer-1 buffer of a message block, so a frame that does not go is one the
// coder could not build.
static_assert(DSS1_MAX_FRAME_LENGTH <= TcbMessageL1BufferSize, "a built DSS1 frame fits a message block");

// Takes over the block in every case: on false it has been freed, on true the sink disposes of it.
// The frame is built from the message in the block, so its command word decides what is sent;
// callers change that word to send something else.
bool CPlci::sendToDss1(CTransferControlBlock* block)
{
  m_dss1.reset(layer1()->payloadOffset());
  if (!m_dss1.buildFromCapi(block->message(), m_lineCallReference)) {
    block->free();
    return false;
  }
  if (capiTraceOn(CAPI_DBG_FRAMEDUMP)) {
    dbDumpTitled("tx dss1", m_dss1.frame(), m_dss1.frameLength());
  }
  if (!block->copyToL1(m_dss1.frame(), m_dss1.frameLength())) {
    block->free();
    return false;
  }
  NTSTATUS status = block->write(0, releaseFlag() != 0 ? releaseFrameSentSink() : frameSentSink(), 0);
  // Only a pending write completes at the sink. With any other status the block is still ours and
  // is freed here; after STATUS_PENDING it must not be touched.
  if (status != STATUS_PENDING) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! l1Write failed, %X", status);
    }
    block->free();
    return false;
  }
  return true;
}

void CPlci::startTimer(ULONG milliseconds)
{
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "CPlci::startTimer() %d ms", milliseconds);
  }
  // A running timer keeps its first deadline; a second start does not extend it.
  if (m_timerRunning) {
    if (capiTraceOn(CAPI_DBG_OBJECTS)) {
      dbPrint(dbInfo, "CPlci::startTimer(), already running");
    }
    return;
  }
  // The generation and the flag are set before the timer is armed, because the DPC may run at once
  // on another processor and must see the new values.
  InterlockedIncrement(&m_timerGeneration);
  InterlockedExchange(&m_timerRunning, 1);
  // A negative due time is relative to now: 2000 ms gives -20000000. The cast comes before the
  // minus sign, as negating an unsigned value would yield a large positive one.
  m_timer.setOneShot(-static_cast<LONGLONG>(milliseconds) * HundredNsPerMs, onTimer, this);
}

ULONG CPlci::timerGeneration()
{
  // Exchanging 0 for 0 changes nothing and serves as an atomic read, as the DPC and the worker
  // both use this value.
  return static_cast<ULONG>(InterlockedCompareExchange(&m_timerGeneration, 0, 0));
}

// May be called when no timer runs. If the DPC has already queued its block, cancelling comes too
// late, but the cleared flag makes dispatchIndication drop that block.
void CPlci::stopTimer()
{
  if (InterlockedExchange(&m_timerRunning, 0) != 0) {
    m_timer.Cancel();
  }
}

// At DISPATCH_LEVEL: the expiry itself is handled on the worker, where the PLCI's other work runs.
VOID NTAPI CPlci::onTimer(PKDPC, PVOID context, PVOID, PVOID)
{
  auto* plci = static_cast<CPlci*>(context);
  CTransferControlBlock* block = plci->application()->messagePool().alloc();
  if (block == nullptr) {
    // The expiry must not be lost: the call would never end.
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! PLCI %X timer expired, no tcb, retry in %d ms", plci->value(), TimerRetryMs);
    }
    // The running flag and the generation stay as they are, so the late expiry still counts for
    // the same start, and stopTimer can still cancel it.
    plci->m_timer.setOneShot(-static_cast<LONGLONG>(TimerRetryMs) * HundredNsPerMs, onTimer, plci);
    return;
  }
  // The context leads the queued block back to this PLCI, where it arrives in dispatchIndication.
  block->setContext(plci->application(), plci, nullptr);
  block->setCommandWord(TcbCommandPlciTimer);
  capiWriteDword(block->message() + CAPI_OFFSET_ADDRESS, plci->value());
  capiWriteDword(block->message() + TimerGenerationOffset, plci->timerGeneration());
  plci->application()->manager()->queueTcb(block);
}
