/*
 * Serves one registered CAPI application from registration to release. Requests are copied into
 * transfer control blocks and queued to the manager's worker, which hands them to dispatchMessage;
 * a table then routes them by command word to a PLCI, an NCCI or a local handler. Confirmations
 * and indications return through signalMessage into a pending queue, from which getMessage
 * delivers them one at a time. The release travels the same worker queue in two steps, closing the
 * NCCIs first and deleting them once their requests are back. Blocks live in pools, so they must
 * be home before a pool is destroyed.
 */
#include "CCApplication.h"

#include "CBroadcast.h"
#include "CCapiL1Interface.h"
#include "CCapiManager.h"
#include "CCapiMessageBuilder.h"
#include "CListenDescriptor.h"
#include "CNcci.h"
#include "CPlci.h"
#include "CapiTraceBits.h"
#include "KMemory.h"
#include "wincrt.h"

namespace {

const KStateName applicationStates[] = {{CCApplication::Failed, "failed"},
                                        {CCApplication::Initialising, "initialising"},
                                        {CCApplication::Ready, "ready"},
                                        {CCApplication::Releasing, "releasing"}};
// The names carry no key, so their order has to follow the event numbers. The assertion below
// catches a missing name but not two that are swapped.
const char* const applicationEvents[] = {"manager register", "application release", "worker release",
                                         "worker NCCIs closed"};
static_assert(sizeof(applicationEvents) / sizeof(applicationEvents[0]) == CCApplication::EventCount,
              "one name per event");

// A command word holds the subcommand in its high byte and the command in its low byte:
// DATA_B3_REQ, 0x8086, splits into 0x8000 for a request and 0x86 for the command.
constexpr USHORT SubcommandMask = 0xFF00;
constexpr USHORT CommandMask = 0x00FF;
constexpr USHORT SubcommandRequest = 0x8000;
constexpr USHORT SubcommandResponse = 0x8300;
// Tells an indication (0x82xx) from a confirmation (0x81xx). A response (0x83xx) has this bit as
// well, so the test fits only messages on their way to the application.
constexpr USHORT IndicationBit = 0x0200;
constexpr UCHAR CommandManufacturer = 0xFF;
constexpr UCHAR CommandFacility = 0x80;
// Upper limit of the octets confirm clears from the address field on; a shorter block is cleared
// to its end.
constexpr ULONG ConfirmationZeroed = 32;
constexpr ULONG OnlyController = 1;
constexpr ULONG ListenInfoMaskCharging = 0x40;
constexpr ULONG ListenOffsetInfoMask = 12;
constexpr ULONG ListenOffsetCipMask = 16;
// CIP mask bits of LISTEN_REQ and the CIP values kvcapi's CONNECT_IND carries.
constexpr ULONG ListenCipAny = 0x1;
constexpr ULONG ListenCipSpeech = 0x2;
constexpr ULONG ListenCipUnrestrictedDigital = 0x4;
constexpr USHORT CipSpeech = 1;
constexpr USHORT CipUnrestrictedDigital = 2;
constexpr ULONG ConnectIndOffsetCip = 12;
// An NCCI value has the B-channel above bit 15, so a smaller value names no channel and a failed
// look-up of it is not traced.
constexpr ULONG NcciReportedFrom = 0x10000;
constexpr USHORT FirstMessageNumber = 0x8000;
constexpr USHORT LastMessageNumber = 0xFFFF;
// DATA_B3_CONF info for data longer than a B3 data block.
constexpr USHORT CapiInfoDataLengthNotSupported = 0x300C;

bool isDataB3(USHORT command)
{
  return (command & CommandMask) == CAPI_COMMAND_DATA_B3;
}

TcbDispatchResult done()
{
  return {TcbDispatchResult::Done, 0};
}

} // namespace

// An event that has no row for the current state ends in onUnlistedEvent, which frees its block.
// Registration starts from Failed, the state the constructor sets.
const CCApplication::Machine::Row CCApplication::machineRows[] = {
    {Failed, EventRegister, &CCApplication::onRegister},
    {Ready, EventReleaseRequest, &CCApplication::onReleaseRequest},
    {Releasing, EventRelease, &CCApplication::onRelease},
    {Releasing, EventNccisClosed, &CCApplication::onNccisClosed},
};

// Searched from the top by dispatchMessage. A command without a row has its block freed and gets
// no confirmation, so a new request needs a row even if only to be answered as not supported. The
// last two commands are the worker's own release steps, not messages of the application.
const CCApplication::DispatchRow CCApplication::dispatchTable[] = {
    {CapiAlertReq, &CCApplication::plciRequest},
    {CapiConnectReq, &CCApplication::connectRequest},
    {CapiDisconnectReq, &CCApplication::plciRequest},
    {CapiListenReq, &CCApplication::listenRequest},
    {CapiInfoReq, &CCApplication::notSupported},
    {CapiSelectBProtocolReq, &CCApplication::plciRequest},
    {CapiFacilityReq, &CCApplication::notSupported},
    {CapiConnectB3Req, &CCApplication::connectB3Request},
    {CapiDisconnectB3Req, &CCApplication::ncciRequest},
    {CapiDataB3Req, &CCApplication::ncciRequest},
    {CapiResetB3Req, &CCApplication::ncciRequest},
    {CapiManufacturerReq, &CCApplication::notSupported},
    {CapiConnectActiveResp, &CCApplication::plciResponse},
    {CapiDisconnectResp, &CCApplication::plciResponse},
    {CapiInfoResp, &CCApplication::plciResponse},
    {CapiConnectB3Resp, &CCApplication::ncciResponse},
    {CapiConnectB3ActiveResp, &CCApplication::ncciResponse},
    {CapiDisconnectB3Resp, &CCApplication::ncciResponse},
    {CapiDataB3Resp, &CCApplication::dataB3Response},
    {CapiResetB3Resp, &CCApplication::ncciResponse},
    {CapiConnectB3T90ActiveResp, &CCApplication::ncciResponse},
    {CapiManufacturerResp, &CCApplication::dropResponse},
    {TcbCommandRelease, &CCApplication::releaseMessage},
    {TcbCommandReleaseNccisClosed, &CCApplication::releaseMessage},
};

// The machine starts in Failed, so putMessage refuses everything until init has brought it to
// Ready.
CCApplication::CCApplication(ULONG applicationId)
    : m_link{}, m_manager(nullptr), m_l1(nullptr), m_releaseWaiting(nullptr), m_signal(nullptr),
      m_release(nullptr), m_releaseEvent{}, m_applicationId(applicationId), m_maxLogicalConnections(0),
      m_maxB3DataBlocks(0), m_maxB3DataBlockLength(0),
      m_machine(this, applicationStates, "unknown application state", applicationEvents, machineRows,
                &CCApplication::onUnlistedEvent, Failed),
      m_label{}, m_chargeInformation(0), m_messageNumber(0), m_initResult(CapiInfoSuccess)
{
  // A synchronization event resets itself when a wait is satisfied, which suits the release: it
  // waits for one close at a time.
  KeInitializeEvent(&m_releaseEvent, SynchronizationEvent, FALSE);
  m_tracerFromApplication.setOutputFunction(dbPrint);
  m_tracerToApplication.setOutputFunction(dbPrint);
  // One octet less than the label's size is offered, so the zero from the initialiser still ends a
  // name that was cut off.
  _snprintf(m_label, sizeof(m_label) - 1, "CCApplication %u", applicationId);
  m_machine.setLabel(m_label);
}

// The queued messages go back first, because their blocks belong to the pools destroyed after
// them.
CCApplication::~CCApplication()
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "~CCApplication %p, tcbFreeQueue %p tcbB3FreeQueue %p", this, &m_messagePool, &m_b3Pool);
  }
  freePendingMessages();
  freeListens();
  m_b3Pool.destroy();
  m_messagePool.destroy();
  m_releasePool.destroy();
}

// The values are stored before the event is dispatched, since onRegister works from the members. A
// handler returns nothing, so the outcome comes back through m_initResult.
USHORT CCApplication::init(ULONG maxLogicalConnections, ULONG maxB3DataBlocks, ULONG maxB3DataBlockLength,
                           CCapiSignalInterface* signal, CCapiL1Interface* l1, CCapiManager* manager)
{
  m_l1 = l1;
  m_signal = signal;
  m_maxLogicalConnections = maxLogicalConnections;
  m_maxB3DataBlocks = maxB3DataBlocks;
  m_maxB3DataBlockLength = maxB3DataBlockLength;
  m_manager = manager;
  m_messageNumber = FirstMessageNumber;
  m_machine.dispatch(EventRegister, nullptr);
  return m_initResult;
}

void CCApplication::onRegister(CTransferControlBlock*)
{
  m_machine.setState(Initialising);
  // Larger numbers would let one opener take the non-paged pool of all.
  if (m_maxB3DataBlocks > CapiMaxB3DataBlocks || m_maxB3DataBlockLength > CapiMaxB3DataBlockLength) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! register refused, %d B3 blocks of %d bytes", m_maxB3DataBlocks, m_maxB3DataBlockLength);
    }
    m_initResult = CapiInfoRegisterResourceError;
    m_machine.setState(Failed);
    return;
  }
  ULONG messageBlocks = m_maxLogicalConnections * CapiMessageBlocksPerConnection;
  // newNcci takes 2 * blocks + 2 from this pool for an NCCI, and two more are added per
  // connection. With 7 data blocks a connection counts for 18, of which its NCCI takes 16.
  ULONG b3Blocks = m_maxLogicalConnections * (2 * m_maxB3DataBlocks + 4);
  // The checks stop at the first pool that fails; what was built until then stays until the
  // destructor. The release pool must really hold its one block, so that a later release does not
  // depend on free memory.
  bool built = NT_SUCCESS(m_messagePool.initMessagePool(messageBlocks, m_l1, "Capi app")) &&
               NT_SUCCESS(m_b3Pool.initDataPool(b3Blocks, m_l1, "B3 Data", m_maxB3DataBlockLength)) &&
               NT_SUCCESS(m_releasePool.initMessagePool(1, m_l1, "Capi release")) && m_releasePool.freeCount() == 1;
  m_initResult = built ? CapiInfoSuccess : CapiInfoOsResourceError;
  m_machine.setState(built ? Ready : Failed);
}

// Starts the release and returns before it is done; the end is reported through
// onApplicationReleased. The block comes from a pool of its own, so an application that has used
// up its message blocks can still be released.
NTSTATUS CCApplication::requestRelease(CCapiReleaseInterface* release)
{
  m_release = release;
  m_machine.dispatch(EventReleaseRequest, m_releasePool.alloc());
  return STATUS_PENDING;
}

void CCApplication::onReleaseRequest(CTransferControlBlock* block)
{
  // Set before the block is queued: from here on putMessage refuses the application's messages and
  // signalMessage drops what would go to it.
  m_machine.setState(Releasing);
  block->setContext(this, nullptr, nullptr);
  block->setCommandWord(TcbCommandRelease);
  m_manager->queueTcb(block);
}

// First worker step of the release. It closes the NCCIs but deletes none, then sends the same
// block round once more under the second command word.
void CCApplication::onRelease(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_APPLICATION)) {
    dbPrint(dbInfo, "CCApplication::release() enter");
  }
  freePendingMessages();
  closeNccis();
  block->setCommandWord(TcbCommandReleaseNccisClosed);
  m_manager->queueTcb(block);
}

// Second worker step, which may run more than once: while a closed NCCI still has requests out,
// the block is parked in m_releaseWaiting and queued again by onNcciRequestsBack.
void CCApplication::onNccisClosed(CTransferControlBlock* block)
{
  // A write in transfer when its stream closed comes back later, through the work queue, to its NCCI: the release
  // goes on when the last such request is back.
  if (CNcci* busy = closedNcciWithRequestsOut()) {
    if (capiTraceOn(CAPI_DBG_APPLICATION)) {
      dbPrint(dbInfo, "release of application %d waits for NCCI %X, %d requests at kvusb", m_applicationId,
              busy->value(), busy->requestsOut());
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_releaseWaiting), block);
    // The last one may have come back between the look and the wait.
    if (closedNcciWithRequestsOut() == nullptr) {
      onNcciRequestsBack();
    }
    return;
  }
  // Sent home before closePlcis, because allocCloseBlock falls back on this very block when the
  // message pool is empty.
  block->free();
  while (auto* ncci = static_cast<CNcci*>(static_cast<CLayerObject*>(m_closedNccis.spinListRemoveHead()))) {
    deleteNcci(ncci);
  }
  closePlcis();
  m_manager->forgetOffers(m_applicationId);
  freeListens();
  if (capiTraceOn(CAPI_DBG_APPLICATION)) {
    dbPrint(dbInfo, "CCApplication::release() exit");
  }
  m_release->onApplicationReleased(this);
}

// Looks only at messages not yet fetched. One that getMessage has handed out is in the delivered
// queue and does not count here.
bool CCApplication::holdsMessageOf(CLayerObject* owner)
{
  bool found = false;
  m_pendingQueue.spinListLock();
  KLinkedList& pending = m_pendingQueue.lockedList();
  for (PVOID element = pending.Head(); element != nullptr && !found; element = pending.Next(element)) {
    found = static_cast<CTransferControlBlock*>(element)->owner() == owner;
  }
  m_pendingQueue.spinListUnlock();
  return found;
}

bool CCApplication::blocksHome()
{
  return m_messagePool.allHome() && m_b3Pool.allHome() && m_releasePool.allHome();
}

// Returns the first closed NCCI that still waits for a request, or null when the release can go
// on. NCCIs still in m_nccis are not looked at.
CNcci* CCApplication::closedNcciWithRequestsOut()
{
  return findUnderLock<CNcci>(m_closedNccis, [](CNcci* ncci) { return ncci->requestsOut() != 0; });
}

// The exchange takes the parked block out in one step, so of two callers at the same moment just
// one queues it. Without a waiting release the pointer is null and nothing happens. onNccisClosed
// looks at the NCCIs again, so a call that comes while another NCCI is busy merely parks the block
// anew.
void CCApplication::onNcciRequestsBack()
{
  if (auto* waiting = static_cast<CTransferControlBlock*>(
          InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_releaseWaiting), nullptr))) {
    m_manager->queueTcb(waiting);
  }
}

void CCApplication::onUnlistedEvent(CTransferControlBlock* block)
{
  if (capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! %s: %s in state <%s> ignored", m_label, m_machine.eventName(m_machine.event()),
            m_machine.stateName(m_machine.state()));
  }
  if (block != nullptr) {
    block->free();
  }
}

void CCApplication::traceMessage(const UCHAR* message)
{
  USHORT command = capiReadWord(message + CAPI_OFFSET_COMMAND);
  if (capiTraceOn(isDataB3(command) ? CAPI_DBG_TRACER_B3 : CAPI_DBG_TRACER)) {
    USHORT subcommand = command & SubcommandMask;
    // Requests and responses come from the application, confirmations and indications go to it;
    // each direction has its own tracer.
    CCapiTracer& tracer = subcommand == SubcommandRequest || subcommand == SubcommandResponse ? m_tracerFromApplication
                                                                                              : m_tracerToApplication;
    // putMessage and getMessage both trace, possibly from different threads, and the decoder
    // objects are shared between them.
    m_traceLock.Lock();
    tracer.decodeMessage(message);
    m_traceLock.Unlock();
  }
  if (capiTraceOn(CAPI_DBG_MSGDUMP)) {
    dbDump(message, capiReadWord(message + CAPI_OFFSET_TOTAL_LENGTH));
  }
}

// Returns null when the pool is empty, and copied is then left unset, so a caller must test the
// block first. A block that comes back with copied false belongs to the caller, who has to free it
// or confirm with it.
CTransferControlBlock* CCApplication::allocCopy(const UCHAR* message, bool* copied)
{
  CTransferControlBlock* block = m_messagePool.alloc();
  if (block == nullptr) {
    return nullptr;
  }
  *copied = block->setContext(this, nullptr, message);
  if (!*copied && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! Set TCB context failed");
  }
  return block;
}

CTransferControlBlock* CCApplication::allocTcb(const UCHAR* message)
{
  bool copied;
  return allocCopy(message, &copied);
}

// Runs in the caller's context and only checks, copies and queues; the work is done later by the
// worker. A result other than success means that nothing was queued and no confirmation follows.
USHORT CCApplication::putMessage(const UCHAR* message)
{
  // The length is tested first, since the fields read below must lie inside the message.
  if (capiReadWord(message + CAPI_OFFSET_TOTAL_LENGTH) < CTransferControlBlock::MinMessageLength) {
    return CapiInfoNotSupported;
  }
  traceMessage(message);
  // One application must not answer, alert or take down another's calls.
  if (capiReadWord(message + CAPI_OFFSET_APPL_ID) != m_applicationId || state() != Ready) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! putMessage() ApplID %X on application %d", capiReadWord(message + CAPI_OFFSET_APPL_ID),
              m_applicationId);
    }
    return CapiInfoIllegalApplication;
  }
  // An application puts requests and responses only. The worker's own command words (layer-1 completions, frames,
  // timers, the release) lie outside them: a message that carried one would be taken for that work.
  USHORT subcommand = capiReadWord(message + CAPI_OFFSET_COMMAND) & SubcommandMask;
  if (subcommand != SubcommandRequest && subcommand != SubcommandResponse) {
    return CapiInfoNotSupported;
  }
  // Data requests do not use the message pool. They take a block of their NCCI, which limits how
  // many can be under way at once.
  if (capiReadWord(message + CAPI_OFFSET_COMMAND) == CapiDataB3Req) {
    return putDataB3Request(message);
  }
  bool copied;
  CTransferControlBlock* block = allocCopy(message, &copied);
  if (block == nullptr) {
    return CapiInfoOsResourceError;
  }
  // A message the block cannot hold whole is not passed on in part.
  if (!copied) {
    block->free();
    return CapiInfoNotSupported;
  }
  m_manager->queueTcb(block);
  return CapiInfoSuccess;
}

// An NCCI without a free block is reported at once as a full queue, and the caller can try again.
// Data that is too long and an unknown NCCI are accepted here and refused in the DATA_B3_CONF.
USHORT CCApplication::putDataB3Request(const UCHAR* message)
{
  ULONG value = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  USHORT result = CapiInfoSuccess;
  // The worker deletes an NCCI only once it has taken it out of this list: holding the list's lock from the look-up to
  // the queueing keeps the NCCI alive for this request.
  CNcci* found = findUnderLock<CNcci>(m_nccis, [&](CNcci* ncci) {
    if (ncci->value() != value) {
      return false;
    }
    bool copied = false;
    CTransferControlBlock* block = ncci->allocTcb(message, &copied);
    if (block == nullptr) {
      result = CapiInfoQueueFull;
    } else if (!copied) {
      // This puts the confirmation into the pending queue while the NCCI list is locked, so code
      // that holds the pending queue's lock must not go on to take the NCCI list's.
      confirm(block, value, CapiInfoDataLengthNotSupported);
    } else {
      m_manager->queueTcb(block);
    }
    return true;
  });
  if (found != nullptr) {
    return result;
  }
  bool copied;
  CTransferControlBlock* block = allocCopy(message, &copied);
  if (block == nullptr) {
    return CapiInfoOsResourceError;
  }
  confirm(block, value, CapiInfoIllegalIdentifier);
  return CapiInfoSuccess;
}

// The block passes to the handler, which frees it, turns it into the confirmation or hands it on.
// In the results AlertToBroadcast and DisconnectResponseToLine the block is still live and the
// caller has to deal with it.
TcbDispatchResult CCApplication::dispatchMessage(CTransferControlBlock* block)
{
  USHORT command = block->commandWord();
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "CCApplication::dispatchMessage id %d %p %X", m_applicationId, block, command);
  }
  for (const DispatchRow& row : dispatchTable) {
    if (row.command == command) {
      return (this->*row.handler)(block);
    }
  }
  if (capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! Illegal CAPI mesage %X", command);
  }
  block->free();
  return done();
}

TcbDispatchResult CCApplication::notSupported(CTransferControlBlock* block)
{
  confirm(block, capiReadDword(block->message() + CAPI_OFFSET_ADDRESS), CapiInfoNotSupported);
  return done();
}

TcbDispatchResult CCApplication::dropResponse(CTransferControlBlock* block)
{
  block->free();
  return done();
}

// Gives back the response's own block only. The block of the indication it answers is let go by
// getMessage when the next message is fetched.
TcbDispatchResult CCApplication::dataB3Response(CTransferControlBlock* block)
{
  block->free();
  return done();
}

TcbDispatchResult CCApplication::releaseMessage(CTransferControlBlock* block)
{
  m_machine.dispatch(block->commandWord() == TcbCommandRelease ? EventRelease : EventNccisClosed, block);
  return done();
}

// A refusal carries address 0, because there is no PLCI yet that it could name.
TcbDispatchResult CCApplication::connectRequest(CTransferControlBlock* block)
{
  if (capiReadDword(block->message() + CAPI_OFFSET_ADDRESS) != OnlyController) {
    confirm(block, 0, CapiInfoIllegalIdentifier);
    return done();
  }
  CPlci* plci = newPlci();
  if (plci == nullptr) {
    confirm(block, 0, CapiInfoNoPlci);
    return done();
  }
  globalPlciList().spinListInsertTail(plci);
  if (capiTraceOn(CAPI_DBG_PLCI)) {
    dbPrint(dbInfo, "Add plci %p -> qSize %d", plci, globalPlciList().spinListCount());
  }
  plci->setChargeInformation(m_chargeInformation != 0);
  block->setContext(this, plci, nullptr);
  plci->putMessage(block);
  // A value still at 0 after the request means that the PLCI got no identity and no call exists;
  // left in the global list, it would stay there until the release.
  if (plci->value() == 0) {
    freePlci(plci);
  }
  return done();
}

TcbDispatchResult CCApplication::plciRequest(CTransferControlBlock* block)
{
  ULONG value = capiReadDword(block->message() + CAPI_OFFSET_ADDRESS);
  CPlci* plci = findPlci(value);
  if (plci == nullptr) {
    confirm(block, value, CapiInfoIllegalIdentifier);
    return done();
  }
  // Only an offered call may be alerted: the PLCI confirms the request in a copy, and the block goes on to the
  // broadcast only when the PLCI was in the state that allows it.
  bool offered = plci->state() == CPlci::stateP_2;
  // Command and state are both taken before putMessage, which may change the PLCI's state and
  // rewrite the block.
  bool alert = block->commandWord() == CapiAlertReq;
  block->setContext(this, plci, nullptr);
  plci->putMessage(block);
  if (!alert) {
    return done();
  }
  if (!offered) {
    block->free();
    return done();
  }
  return {TcbDispatchResult::AlertToBroadcast, 0};
}

// The NCCI is built before the PLCI is asked, because the PLCI records it on acceptance. A refusal
// therefore has to take the new NCCI down again.
TcbDispatchResult CCApplication::connectB3Request(CTransferControlBlock* block)
{
  ULONG value = capiReadDword(block->message() + CAPI_OFFSET_ADDRESS);
  CPlci* plci = findPlci(value);
  if (plci == nullptr) {
    confirm(block, value, CapiInfoIllegalIdentifier);
    return done();
  }
  CNcci* ncci = newNcci(plci);
  if (ncci == nullptr) {
    confirm(block, value, CapiInfoNoNcci);
    return done();
  }
  USHORT info = plci->connectB3Request(ncci);
  if (info != CapiInfoSuccess) {
    // The PLCI did not record this NCCI; the one it may hold stays.
    freeNcci(ncci);
    confirm(block, value, info);
    return done();
  }
  block->setContext(this, ncci, nullptr);
  ncci->putMessage(block);
  // No value means that the open failed, so the NCCI is not kept for a later look-up.
  if (ncci->value() == 0) {
    freeNcci(ncci);
  }
  return done();
}

TcbDispatchResult CCApplication::ncciRequest(CTransferControlBlock* block)
{
  ULONG value = capiReadDword(block->message() + CAPI_OFFSET_ADDRESS);
  CNcci* ncci = findNcci(value);
  if (ncci == nullptr) {
    confirm(block, value, CapiInfoIllegalIdentifier);
    return done();
  }
  block->setContext(this, ncci, nullptr);
  ncci->putMessage(block);
  return done();
}

// Shows the application a B3 connection that comes and fails at once, so that it learns the reason
// in the usual way. No NCCI exists, so both indications carry the PLCI value; either is left out
// when no block is free.
void CCApplication::simulateB3Failure(ULONG plci, USHORT reason)
{
  if (CTransferControlBlock* indication = allocTcb(nullptr)) {
    CCapiMessageBuilder::connectB3Indication(indication->message(), plci);
    signalMessage(indication);
  }
  if (CTransferControlBlock* indication = allocTcb(nullptr)) {
    CCapiMessageBuilder::disconnectB3Indication(indication->message(), plci, reason);
    signalMessage(indication);
  }
}

TcbDispatchResult CCApplication::plciResponse(CTransferControlBlock* block)
{
  ULONG value = capiReadDword(block->message() + CAPI_OFFSET_ADDRESS);
  CPlci* plci = findPlci(value);
  if (plci == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! plci %X for response not found", value);
    }
    block->free();
    return done();
  }
  USHORT command = block->commandWord();
  // On an incoming call this response is the point at which the B3 side starts: the protocol is
  // checked and the NCCI created here, without a CONNECT_B3_REQ.
  if (command == CapiConnectActiveResp && plci->isIncoming()) {
    USHORT info = plci->checkBProtocol();
    if (info != CapiInfoSuccess) {
      block->setContext(this, plci, nullptr);
      plci->putMessage(block);
      if (capiTraceOn(CAPI_DBG_ERROR)) {
        dbPrint(dbError, "! bad B-Protocol for in PLCI, simulate DISC B3 IND");
      }
      // Sent after the PLCI has taken the response, so the application sees the failure as
      // following an active call.
      simulateB3Failure(value, info);
      return done();
    }
    CNcci* ncci = newNcci(plci);
    if (ncci == nullptr) {
      block->free();
      return done();
    }
    // The block serves twice: the NCCI handles it first, then the PLCI gets it together with the
    // NCCI.
    block->setContext(this, ncci, nullptr);
    ncci->putMessage(block);
    plci->connectActiveResponse(block, ncci);
    return done();
  }
  if (command != CapiDisconnectResp) {
    block->setContext(this, plci, nullptr);
    plci->putMessage(block);
    return done();
  }
  // A DISCONNECT_RESP before the DISCONNECT_IND is refused by the PLCI, which stays with what it has in flight.
  bool inTurn = plci->state() == CPlci::stateP_6;
  // Read while the PLCI still exists; the line needs the reference after freePlci has deleted it.
  ULONG lineCallReference = plci->lineCallReference();
  block->setContext(this, plci, nullptr);
  plci->putMessage(block);
  if (!inTurn) {
    block->free();
    return done();
  }
  // Takes the PLCI out of the block's context before it is deleted, since the block travels on to
  // the line.
  block->setContext(this, nullptr, nullptr);
  freePlci(plci);
  return {TcbDispatchResult::DisconnectResponseToLine, lineCallReference};
}

// An unknown NCCI is not an error to report: a response has no confirmation, so its block is just
// freed.
TcbDispatchResult CCApplication::ncciResponse(CTransferControlBlock* block)
{
  CNcci* ncci = findNcci(capiReadDword(block->message() + CAPI_OFFSET_ADDRESS));
  if (ncci == nullptr) {
    block->free();
    return done();
  }
  // A DISCONNECT_B3_RESP frees the NCCI only after its DISCONNECT_B3_IND, once its stream is closed.
  bool freeAfter = block->commandWord() == CapiDisconnectB3Resp && ncci->state() == CNcci::stateN_5;
  // And only once the application has fetched that indication: until then a request of the NCCI may still be at
  // kvusb (the indication waits for it), or its messages wait in the queue with the NCCI's pools as their home. One
  // out of turn changes nothing.
  if (freeAfter && (ncci->requestsOut() != 0 || holdsMessageOf(ncci))) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! DISCONNECT_B3_RESP for ncci %X before its DISCONNECT_B3_IND, ignored", ncci->value());
    }
    block->free();
    return done();
  }
  block->setContext(this, ncci, nullptr);
  ncci->putMessage(block);
  if (freeAfter) {
    freeNcci(ncci);
  }
  return done();
}

// The CIP mask decides: any bit set asks to listen, zero withdraws the listens. A mask of 0x4 with
// info mask 0x40 turns charge information on and adds a descriptor; the same request repeated is
// confirmed with success but adds no second one.
TcbDispatchResult CCApplication::listenRequest(CTransferControlBlock* block)
{
  PUCHAR message = block->message();
  ULONG controller = capiReadDword(message + CAPI_OFFSET_ADDRESS);
  USHORT info = CapiInfoSuccess;
  if (controller != OnlyController) {
    info = CapiInfoIllegalIdentifier;
  } else if (capiReadDword(message + ListenOffsetCipMask) != 0) {
    // Updated even when the same listen already exists. connectRequest passes the value on to the
    // PLCIs it creates.
    m_chargeInformation = (capiReadDword(message + ListenOffsetInfoMask) & ListenInfoMaskCharging) != 0 ? 1 : 0;
    if (findListen(message)) {
      if (capiTraceOn(CAPI_DBG_OBJECTS)) {
        dbPrint(dbInfo, "listen with this parameter set already exist");
      }
    } else {
      info = addListen(message);
    }
  } else {
    m_chargeInformation = 0;
    cancelListen(controller);
  }
  confirm(block, controller, info);
  return done();
}

// Takes over the block in either case: it is queued for the application, or freed if the release
// has begun.
void CCApplication::signalMessage(CTransferControlBlock* block)
{
  // Read before the block may be freed, because the test for a disconnect comes after that.
  USHORT command = block->commandWord();
  if (state() == Releasing) {
    // The block goes home before the release may go on and take the pools down.
    block->free();
    // These two indications are what waitForClose waits for: they show that a PLCI or NCCI has
    // finished closing.
    if (command == CapiDisconnectInd || command == CapiDisconnectB3Ind) {
      KeSetEvent(&m_releaseEvent, IO_NO_INCREMENT, FALSE);
    }
    return;
  }
  PUCHAR message = block->message();
  capiWriteWord(message + CAPI_OFFSET_APPL_ID, static_cast<USHORT>(m_applicationId));
  // An indication gets a number from this side; a confirmation keeps the one of its request, by
  // which the application matches the two.
  if ((command & IndicationBit) != 0) {
    capiWriteWord(message + CAPI_OFFSET_MESSAGE_NUMBER, nextMessageNumber());
  }
  if (capiTraceOn(CAPI_DBG_FLOW)) {
    dbPrint(dbInfo, "CCApplication::signalMessage() tcb %p %X", block, command);
  }
  m_pendingQueue.spinListInsertTail(block);
  m_manager->triggerSignal();
}

// Runs from 0x8000 to 0xFFFF and then starts over. The counter is moved before it is used, so the
// first indication after init carries 0x8001 and 0x8000 first appears after the wrap.
USHORT CCApplication::nextMessageNumber()
{
  m_messageNumber = m_messageNumber == LastMessageNumber ? FirstMessageNumber : m_messageNumber + 1;
  return static_cast<USHORT>(m_messageNumber);
}

// The message is handed out in place, not copied: the pointer holds until the next call, which
// lets go of the block delivered before. An empty queue also ends the life of the previous message
// and returns null.
USHORT CCApplication::getMessage(PUCHAR* message)
{
  if (auto* delivered = static_cast<CTransferControlBlock*>(m_deliveredQueue.spinListRemoveHead())) {
    // A DISCONNECT_B3_IND in a B3 block outlives the NCCI whose pool it came from: it joins the B3 pool. One the
    // application made in a message block goes home.
    if (delivered->commandWord() == CapiDisconnectB3Ind && delivered->messageSize() == TcbDataMessageSize) {
      m_b3Pool.adopt(delivered);
    } else {
      delivered->free();
    }
  }
  auto* block = static_cast<CTransferControlBlock*>(m_pendingQueue.spinListRemoveHead());
  if (block == nullptr) {
    *message = nullptr;
    return CapiInfoQueueEmpty;
  }
  *message = block->message();
  m_deliveredQueue.spinListInsertTail(block);
  traceMessage(block->message());
  return CapiInfoSuccess;
}

// Turns the request's own block into its confirmation, so no new block is needed and the message
// number stays. The caller gives the block away.
void CCApplication::confirm(CTransferControlBlock* block, ULONG value, USHORT info)
{
  PUCHAR message = block->message();
  USHORT command = block->commandWord();
  // The request's NCCI and DataHandle are read before anything of the request is overwritten.
  if (isDataB3(command)) {
    CCapiMessageBuilder::dataB3Confirmation(message, info);
    capiWriteDword(message + CAPI_OFFSET_ADDRESS, value);
    // Clears what is left of the request behind the confirmation, so the application does not read
    // old fields as part of it.
    RtlZeroMemory(message + CAPI_DATA_B3_CONF_LENGTH, block->messageSize() - CAPI_DATA_B3_CONF_LENGTH);
  } else {
    ULONG zeroed = block->messageSize() - CAPI_OFFSET_ADDRESS;
    RtlZeroMemory(message + CAPI_OFFSET_ADDRESS, zeroed < ConfirmationZeroed ? zeroed : ConfirmationZeroed);
    block->setCommandWord(static_cast<USHORT>((command & CommandMask) | CAPI_CONF_BITS));
    if ((command & CommandMask) == CommandManufacturer) {
      CCapiMessageBuilder::manufacturerConfirmation(message, info);
    } else if ((command & CommandMask) == CommandFacility) {
      CCapiMessageBuilder::facilityConfirmation(message, value, info);
    } else {
      CCapiMessageBuilder::confirmation(message, value, info);
    }
  }
  signalMessage(block);
}

// For a caller that still needs its own message. If the pool is empty, the confirmation is
// dropped.
void CCApplication::confirmCopy(const UCHAR* message, ULONG value, USHORT info)
{
  if (CTransferControlBlock* block = allocTcb(message)) {
    confirm(block, value, info);
  }
}

// Uses the block the caller brings, or takes one from the message pool when it brings none.
void CCApplication::disconnectIndication(ULONG plci, USHORT reason, CTransferControlBlock* block)
{
  if (block == nullptr) {
    block = allocTcb(nullptr);
  }
  if (block == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! create disconnect indication failed, no tcb");
    }
    return;
  }
  CCapiMessageBuilder::disconnectIndication(block->message(), plci, reason);
  signalMessage(block);
}

// The PLCI is initialised but in no list yet; the caller inserts it, and freePlci later expects to
// find it there.
CPlci* CCApplication::newPlci()
{
  auto* plci = new (NonPagedPool) CPlci;
  if (plci == nullptr) {
    return nullptr;
  }
  plci->init(this, m_l1);
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "alloc PLCI %p (l1 %p is %s)", plci, m_l1, m_l1->isConnected() ? "ON" : "OFF");
  }
  return plci;
}

void CCApplication::freePlci(CPlci* plci)
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "free PLCI %X number %.08x", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(plci)), plci->value());
  }
  globalPlciList().spinListRemove(plci);
  delete plci;
}

// The list holds the PLCIs of all applications, so the value alone is not enough: the owner is
// compared too, and another application's call counts as not found.
CPlci* CCApplication::findPlci(ULONG value)
{
  CPlci* found = findUnderLock<CPlci>(
      globalPlciList(), [this, value](CPlci* plci) { return plci->application() == this && plci->value() == value; });
  if (found == nullptr && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! plci %.8X not found", value);
    // The predicate returns false for each PLCI, so the walk visits the whole list just to trace
    // it.
    findUnderLock<CPlci>(globalPlciList(), [](CPlci* plci) {
      dbPrint(dbError, " plci %.8x", plci->value());
      return false;
    });
  }
  return found;
}

CPlci* CCApplication::firstPlci()
{
  return findUnderLock<CPlci>(globalPlciList(), [this](CPlci* plci) { return plci->application() == this; });
}

// Returns an NCCI that is filled with blocks, has its identity and stands in m_nccis, or null with
// everything given back.
CNcci* CCApplication::newNcci(CPlci* plci)
{
  CNcci* ncci = m_l1->newNcci();
  if (ncci == nullptr) {
    return nullptr;
  }
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "assign %d b3 tcb's to ncci", 2 * m_maxB3DataBlocks + 2);
  }
  // The bound is inclusive, so there is one block more than the window in each direction: 7 data
  // blocks give 8 to send and 8 to receive, 16 in all.
  for (ULONG index = 0; index <= m_maxB3DataBlocks; ++index) {
    CTransferControlBlock* send = m_b3Pool.alloc();
    if (send == nullptr) {
      if (capiTraceOn(CAPI_DBG_ERROR)) {
        dbPrint(dbError, "! cannot alloc tx TCB for ncci");
      }
      // deleteNcci and not freeNcci, because the NCCI is not in the list yet; the blocks it has
      // adopted so far return to the B3 pool.
      deleteNcci(ncci);
      return nullptr;
    }
    send->setContext(this, ncci, nullptr);
    ncci->sendPool().adopt(send);
    CTransferControlBlock* receive = m_b3Pool.alloc();
    if (receive == nullptr) {
      if (capiTraceOn(CAPI_DBG_ERROR)) {
        dbPrint(dbError, "! cannot alloc rx TCB for ncci");
      }
      deleteNcci(ncci);
      return nullptr;
    }
    receive->setContext(this, ncci, nullptr);
    ncci->receivePool().adopt(receive);
  }
  if (capiTraceOn(CAPI_DBG_NCCI)) {
    dbPrint(dbInfo, "%d b3 tcb's left for additional connection", m_b3Pool.freeCount());
  }
  ncci->init(this, m_l1, plci->bChannel(), m_maxB3DataBlockLength, plci->b1Protocol());
  // B-channel in the high half, PLCI value in the low half: channel 1 and PLCI 0x101 give 0x10101.
  ncci->setId(plci->bChannel() << 16 | plci->value());
  // Inserted last, because from this moment putDataB3Request can find the NCCI from another thread
  // and draw on its pools.
  m_nccis.spinListInsertTail(ncci);
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "new ncci %X with ID %.08X created", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ncci)),
            ncci->value());
  }
  return ncci;
}

// For an NCCI that is still in m_nccis. The release has already taken its NCCIs out of that list
// and calls deleteNcci directly.
void CCApplication::freeNcci(CNcci* ncci)
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "free NCCI %p number %X", ncci, ncci->value());
  }
  // Out of the list, the NCCI takes no more DATA_B3_REQs: those a caller queued before are dropped, as any after
  // the DISCONNECT_B3_IND would be, so that their blocks are home before the NCCI's pools go.
  m_nccis.spinListRemove(ncci);
  m_manager->freeQueuedWorkOf(ncci);
  deleteNcci(ncci);
}

// Needs an NCCI that no list holds any more and that has no requests out. The PLCI is told to
// forget it before the memory goes, and its blocks move to the application's B3 pool.
void CCApplication::deleteNcci(CNcci* ncci)
{
  // By pointer, not by value: an NCCI whose open failed has value 0, and a refused one is recorded by no PLCI.
  CPlci* recording = findUnderLock<CPlci>(
      globalPlciList(), [this, ncci](CPlci* plci) { return plci->application() == this && plci->ncci() == ncci; });
  if (recording != nullptr) {
    recording->invalidateNcci();
  }
  ncci->releaseResources(&m_b3Pool);
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "%d tcb in application tcbB3FreeQueue", m_b3Pool.freeCount());
  }
  m_l1->deleteNcci(ncci);
}

CNcci* CCApplication::findNcci(ULONG value)
{
  CNcci* found = findUnderLock<CNcci>(m_nccis, [value](CNcci* ncci) { return ncci->value() == value; });
  if (found == nullptr && value >= NcciReportedFrom && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! ncci %X not found", value);
  }
  return found;
}

// Empties both the messages not yet fetched and the last one delivered, so a pointer from
// getMessage is no longer valid after this.
void CCApplication::freePendingMessages()
{
  KSpinLockedList* queues[] = {&m_pendingQueue, &m_deliveredQueue};
  const char* emptyTexts[] = {"no pending app message", "no pending message from gm"};
  for (ULONG index = 0; index < 2; ++index) {
    if (queues[index]->spinListIsEmpty() && capiTraceOn(CAPI_DBG_APPLICATION)) {
      dbPrint(dbInfo, "%s", emptyTexts[index]);
    }
    while (auto* block = static_cast<CTransferControlBlock*>(queues[index]->spinListRemoveHead())) {
      if (capiTraceOn(CAPI_DBG_FLOW)) {
        dbPrint(dbInfo, "freePendingMessages %p %X", block, block->commandWord());
      }
      block->free();
    }
  }
}

void CCApplication::waitForClose()
{
  LARGE_INTEGER timeout;
  // A negative value is a time relative to now in units of 100 ns, and a millisecond has 10000 of
  // them: 500 ms would be -5000000. After a timeout the release goes on regardless.
  timeout.QuadPart = -static_cast<LONGLONG>(ReleaseCloseWaitMs) * 10000;
  NTSTATUS status = KeWaitForSingleObject(&m_releaseEvent, Executive, KernelMode, FALSE, &timeout);
  if (status == STATUS_TIMEOUT && capiTraceOn(CAPI_DBG_ERROR)) {
    dbPrint(dbError, "! release of application %d, close not signalled in %d ms", m_applicationId, ReleaseCloseWaitMs);
  }
}

// Each NCCI leaves m_nccis before it is closed, so no new data request reaches it. It is kept in
// m_closedNccis, since requests may still come back to it, and deleted by onNccisClosed.
void CCApplication::closeNccis()
{
  while (auto* ncci = static_cast<CNcci*>(static_cast<CLayerObject*>(m_nccis.spinListRemoveHead()))) {
    if (capiTraceOn(CAPI_DBG_APPLICATION)) {
      dbPrint(dbInfo, "found active NCCI %p %X", ncci, ncci->value());
    }
    // Cleared before the close, not after: the indication may arrive while close is still running,
    // and its signal would then be lost and the wait run to its timeout.
    KeClearEvent(&m_releaseEvent);
    if (ncci->close(1)) {
      waitForClose();
    }
    m_closedNccis.spinListInsertTail(ncci);
  }
}

// Takes the first PLCI of this application until none is left; the loop ends because freePlci
// removes the one just found. With layer 1 gone there is nobody to close towards, and the PLCIs
// are freed without waiting.
void CCApplication::closePlcis()
{
  while (CPlci* plci = firstPlci()) {
    if (capiTraceOn(CAPI_DBG_APPLICATION)) {
      dbPrint(dbInfo, "found active PLCI %X", plci->value());
    }
    if (m_l1->isConnected()) {
      KeClearEvent(&m_releaseEvent);
      if (plci->closeForRelease(allocCloseBlock(), 1)) {
        waitForClose();
      }
    }
    freePlci(plci);
  }
}

// Can still return null when neither pool has a block, and the PLCI is then closed without one.
CTransferControlBlock* CCApplication::allocCloseBlock()
{
  CTransferControlBlock* block = allocTcb(nullptr);
  // Every message block out (frames still at kvusb): the release's own block, home again by now, carries the
  // close, so that the line still hears of the call's end.
  if (block == nullptr && (block = m_releasePool.alloc()) != nullptr) {
    block->setContext(this, nullptr, nullptr);
  }
  return block;
}

// Tells each of this application's PLCIs that the line is gone, with a fresh block for what it may
// have to report, or null if the pool is empty. The predicate returns false so that the walk does
// not stop at the first one.
void CCApplication::onLayer1Removed()
{
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CCApplication::onLayer1Removed() enter");
  }
  // Under the list's lock, so that the worker frees none of these PLCIs meanwhile.
  findUnderLock<CPlci>(globalPlciList(), [this](CPlci* plci) {
    if (plci->application() == this) {
      plci->onLayer1Removed(allocTcb(nullptr));
    }
    return false;
  });
  if (capiTraceOn(CAPI_DBG_OBJECTS)) {
    dbPrint(dbInfo, "CCApplication::onLayer1Removed() exit");
  }
}

USHORT CCApplication::addListen(const UCHAR* listenReq)
{
  auto* descriptor = new (NonPagedPool) CListenDescriptor(listenReq);
  if (descriptor == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot alloc listen descriptor");
    }
    return CapiInfoOsResourceError;
  }
  if (capiTraceOn(CAPI_DBG_BROADCAST)) {
    dbPrint(dbInfo, "new listen descriptor %p", descriptor);
  }
  m_listens.spinListInsertTail(descriptor);
  return CapiInfoSuccess;
}

// Compares the whole request with the stored ones, so two listens that differ in a parameter stand
// side by side.
bool CCApplication::findListen(const UCHAR* listenReq)
{
  bool found = false;
  m_listens.spinListLock();
  KLinkedList& listens = m_listens.lockedList();
  for (PVOID element = listens.Head(); element != nullptr && !found; element = listens.Next(element)) {
    found = static_cast<CListenDescriptor*>(element)->sameParameters(listenReq);
  }
  m_listens.spinListUnlock();
  return found;
}

void CCApplication::cancelListen(ULONG controller)
{
  if (capiTraceOn(CAPI_DBG_BROADCAST)) {
    dbPrint(dbInfo, "CCApplication::cancelListen() controller %d", controller);
  }
  // The count is taken once and each descriptor comes off the head once; those of another
  // controller go back to the tail. That ends the loop after one round and leaves the rest in
  // their old order.
  ULONG count = m_listens.spinListCount();
  for (ULONG index = 0; index < count; ++index) {
    auto* descriptor = static_cast<CListenDescriptor*>(m_listens.spinListRemoveHead());
    if (descriptor->controller() != controller) {
      m_listens.spinListInsertTail(descriptor);
      continue;
    }
    if (capiTraceOn(CAPI_DBG_BROADCAST)) {
      dbPrint(dbInfo, "Free listen descriptor %p", descriptor);
    }
    delete descriptor;
  }
}

// Returns the first descriptor that accepts the call, in the order the listens were made, or null.
// Mask 0x4 accepts CIP value 2 but not 1, mask 0x2 the reverse, and 0x1 accepts both.
CListenDescriptor* CCApplication::matchListen(USHORT cip)
{
  CListenDescriptor* match = nullptr;
  m_listens.spinListLock();
  KLinkedList& listens = m_listens.lockedList();
  for (PVOID element = listens.Head(); element != nullptr && match == nullptr; element = listens.Next(element)) {
    auto* descriptor = static_cast<CListenDescriptor*>(element);
    ULONG mask = descriptor->cipMask();
    if (capiTraceOn(CAPI_DBG_BROADCAST)) {
      dbPrint(dbInfo, "compare listen mask %X with cip %X", mask, cip);
    }
    const char* result = "failed, profile not compatible for incoming call";
    // Bit 0 asks for every call, whatever the other bits say.
    if ((mask & ListenCipAny) != 0) {
      result = "success, no profile in listen";
      match = descriptor;
    } else if ((mask & ListenCipSpeech) != 0 && cip == CipSpeech) {
      result = "success, speech in profile";
      match = descriptor;
    } else if ((mask & ListenCipUnrestrictedDigital) != 0 && cip == CipUnrestrictedDigital) {
      result = "success, unrestricted digital info in profile";
      match = descriptor;
    }
    if (capiTraceOn(CAPI_DBG_BROADCAST)) {
      dbPrint(dbInfo, "%s", result);
    }
  }
  m_listens.spinListUnlock();
  return match;
}

// Offers an incoming call to this application. If no block or PLCI can be had, it returns without
// joining the broadcast, and the application does not hear of the call.
void CCApplication::connectIndication(CBroadcast* broadcast, CListenDescriptor* descriptor, const UCHAR* connectInd)
{
  bool copied;
  CTransferControlBlock* block = allocCopy(connectInd, &copied);
  if (block == nullptr) {
    return;
  }
  if (!copied) {
    block->free();
    return;
  }
  if (capiTraceOn(CAPI_DBG_BROADCAST)) {
    dbPrint(dbInfo, "App %d, connectIndication with cip %X", m_applicationId,
            capiReadWord(connectInd + ConnectIndOffsetCip));
  }
  CPlci* plci = newPlci();
  if (plci == nullptr) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot alloc plci for incoming call");
    }
    block->free();
    return;
  }
  // The identity comes from the indication itself and is set before the PLCI enters the global
  // list, where findPlci compares it.
  plci->setId(capiReadDword(connectInd + CAPI_OFFSET_ADDRESS));
  globalPlciList().spinListInsertTail(plci);
  descriptor->setPlci(plci);
  broadcast->addApplication(this, descriptor);
  block->setContext(this, plci, nullptr);
  plci->putMessage(block);
  // Comes last: once the message can be fetched the application may answer it, and by then the
  // PLCI, the descriptor and the broadcast must know of each other.
  signalMessage(block);
}

void CCApplication::freeListens()
{
  while (auto* descriptor = static_cast<CListenDescriptor*>(m_listens.spinListRemoveHead())) {
    delete descriptor;
  }
}
