/*
 * Runs one CAPI application on behalf of a table of connections: it registers the application,
 * hands out buffers and message numbers, and offers received messages to the handlers in slot
 * order until one takes them. init must come first, as it opens the access and allocates the
 * buffer that registration uses; pumpMessages then drains the queue through dispatchMessage, and
 * fallback answers a call or clearing that nobody took. The application ID is the shared switch:
 * zero means not registered and stops both the pump and the dispatch loop.
 */
#include "CCapiPort.h"

#include "CCapiMessageHandlerBase.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

constexpr ULONG MaxDumpedBytes = 32;

} // namespace

// With m_registerOnInit at 1, init registers at once; at zero registerPort returns success without
// registering, and a later reinit does it.
CCapiPort::CCapiPort()
    : m_appID(0), m_handlers{}, m_registerBuffer(nullptr), m_registerBufferSize(0), m_messageBuffers{}, m_dataBuffers{},
      m_blockSize(0), m_connections(0), m_blocks(0), m_messageBufferUnits(0), m_signalValues{}, m_messageNumber(1),
      m_activeHandlers(0), m_messageBufferSize(MessageBufferSize), m_registerOnInit(1)
{
}

ULONG CCapiPort::init(ULONG messageBufferUnits, ULONG connections, ULONG blocks, ULONG blockSize, ULONG_PTR signalA,
                      ULONG_PTR signalB, const char* deviceName, ULONG_PTR unused)
{
  ISDNTRACE(ISDN_PORT, dbInfo, "%d connections supported, %d used", MaxHandlers, connections);
  ULONG result = createAccess(deviceName, unused);
  if (result != 0) {
    ISDNTRACE(ISDN_ERROR, dbError, "! cannot create capi access");
    return result;
  }
  // For 2 connections with 7 blocks of 2048 bytes this gives 2048 + 1024 + 28672 = 31744 bytes.
  m_registerBufferSize = 1024 * connections + 1024 + connections * blocks * blockSize;
  m_registerBuffer = allocBuffer(m_registerBufferSize);
  if (m_registerBuffer == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, " ! cannot alloc buffer for API_REGISTER");
    return InfoNoRegisterBuffer;
  }
  // Stored before registerPort, which takes its arguments from these members; reinit relies on
  // them too and replaces only the block size.
  m_blockSize = blockSize;
  m_connections = connections;
  m_blocks = blocks;
  m_messageBufferUnits = messageBufferUnits;
  m_signalValues[0] = signalA;
  m_signalValues[1] = signalB;
  return registerPort(m_registerOnInit);
}

ULONG CCapiPort::reinit(USHORT blockSize)
{
  ISDNTRACE(ISDN_PORT, dbInfo, "Reinit CAPI interface with blocksize %u", blockSize);
  if (getApplicationId() != 0) {
    detach();
    setApplicationId(0);
  }
  resetHook();
  m_blockSize = blockSize;
  // Passes 1 rather than m_registerOnInit, so this registers even where init was told not to.
  return registerPort(1);
}

ULONG CCapiPort::registerPort(ULONG flag)
{
  if (flag == 0) {
    return 0;
  }
  ULONG result = registerApplication(m_registerBuffer, m_messageBufferUnits, m_connections, m_blocks, m_blockSize);
  if (result != 0) {
    ISDNTRACE(ISDN_ERROR, dbError, "! capiPort: api register failed %X", result);
    return result;
  }
  ISDNTRACE(ISDN_PORT, dbInfo, "new application ID %d", getApplicationId());
  setSignalTarget(m_signalValues[0], m_signalValues[1]);
  // A registration that reports success but leaves the ID zero still counts as failed, because the
  // rest of the class reads zero as unregistered.
  return getApplicationId() == 0 ? InfoResourceError : 0;
}

// A repeated call finds the ID zero, the register buffer null and the tables empty, so nothing is
// detached or freed twice.
void CCapiPort::shutDown()
{
  ISDNTRACE(ISDN_PORT, dbInfo, "CCapiPort::shutDown(), appID %d enter", getApplicationId());
  if (getApplicationId() != 0) {
    setSignalTarget(0, 0);
    detach();
    setApplicationId(0);
  }
  // The registration was given this buffer, so it is released only after detach.
  freeRegisterBuffer();
  freeTable(m_dataBuffers);
  freeTable(m_messageBuffers);
  ISDNTRACE(ISDN_PORT, dbInfo, "CCapiPort::shutDown(), exit");
}

// Returns the current number and stores its successor without a lock. Numbers run from 1 to
// LastMessageNumber and then start at 1 again, so zero is never handed out.
USHORT CCapiPort::nextMessageNumber()
{
  USHORT number = __atomic_load_n(&m_messageNumber, __ATOMIC_RELAXED);
  USHORT following;
  do {
    // Recomputed on each pass, because a failed exchange reloads number with the value another
    // thread has stored.
    following = number >= LastMessageNumber ? 1 : static_cast<USHORT>(number + 1);
  } while (
      !__atomic_compare_exchange_n(&m_messageNumber, &number, following, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return number;
}

bool CCapiPort::addHandler(CCapiMessageHandlerBase* handler)
{
  for (ULONG slot = 0; slot < MaxHandlers; slot++) {
    if (handlerAt(slot) == nullptr) {
      // The release order makes the handler's earlier writes visible to a thread that reads the
      // pointer with acquire order.
      __atomic_store_n(&m_handlers[slot], handler, __ATOMIC_RELEASE);
      ULONG active = __atomic_add_fetch(&m_activeHandlers, 1, __ATOMIC_ACQ_REL);
      ISDNTRACE(ISDN_ERROR, dbError, "new CAPI message handler %p added, %d active", handler, active);
      return true;
    }
  }
  ISDNTRACE(ISDN_ERROR, dbError, "! cannot register message handler, table full (%d)", MaxHandlers);
  return false;
}

// Only clears the slot; the handler object is not deleted and stays with its owner. False means it
// was not in the table, and the count is then unchanged.
bool CCapiPort::removeHandler(CCapiMessageHandlerBase* handler)
{
  for (ULONG slot = 0; slot < MaxHandlers; slot++) {
    // Without the null test a null argument would match a free slot and lower the count.
    if (handler != nullptr && handlerAt(slot) == handler) {
      __atomic_store_n(&m_handlers[slot], nullptr, __ATOMIC_RELEASE);
      __atomic_sub_fetch(&m_activeHandlers, 1, __ATOMIC_ACQ_REL);
      return true;
    }
  }
  return false;
}

bool CCapiPort::hasHandler(const CCapiMessageHandlerBase* handler) const
{
  for (ULONG slot = 0; slot < MaxHandlers; slot++) {
    if (handler != nullptr && handlerAt(slot) == handler) {
      return true;
    }
  }
  return false;
}

PUCHAR CCapiPort::allocInto(PUCHAR* table, ULONG size)
{
  for (ULONG slot = 0; slot < MaxBuffers; slot++) {
    if (table[slot] == nullptr) {
      // A failed allocation leaves the slot null and therefore free, so callers get null both for
      // a full table and for lack of memory.
      table[slot] = allocBuffer(size);
      return table[slot];
    }
  }
  return nullptr;
}

// A pointer that is not in the table is ignored, which covers null and buffers of the other table.
void CCapiPort::freeFrom(PUCHAR* table, PUCHAR buffer)
{
  for (ULONG slot = 0; slot < MaxBuffers; slot++) {
    if (buffer != nullptr && table[slot] == buffer) {
      freeMemory(buffer);
      table[slot] = nullptr;
      return;
    }
  }
}

void CCapiPort::freeTable(PUCHAR* table)
{
  for (ULONG slot = 0; slot < MaxBuffers; slot++) {
    if (table[slot] != nullptr) {
      freeMemory(table[slot]);
      table[slot] = nullptr;
    }
  }
}

PUCHAR CCapiPort::allocMessageBuffer()
{
  return allocInto(m_messageBuffers, m_messageBufferSize);
}

PUCHAR CCapiPort::allocDataBuffer()
{
  return allocInto(m_dataBuffers, m_blockSize);
}

PUCHAR CCapiPort::allocBuffer(ULONG size)
{
  return static_cast<PUCHAR>(allocMemory(size));
}

void CCapiPort::freeMessageBuffer(PUCHAR buffer)
{
  freeFrom(m_messageBuffers, buffer);
}

void CCapiPort::freeDataBuffer(PUCHAR buffer)
{
  freeFrom(m_dataBuffers, buffer);
}

void CCapiPort::freeRegisterBuffer()
{
  if (m_registerBuffer != nullptr) {
    freeMemory(m_registerBuffer);
    m_registerBuffer = nullptr;
  }
}

void CCapiPort::pumpMessages()
{
  // The ID is tested again before each fetch, since handling a message may have ended the
  // registration.
  while (getApplicationId() != 0) {
    PUCHAR message = getMessage();
    if (message == nullptr) {
      return;
    }
    dispatchMessage(message);
  }
}

// The format must take a pointer, a 32-bit number and a string, in that order.
void CCapiPort::traceHandlers(const char* format)
{
  for (ULONG slot = 0; slot < MaxHandlers; slot++) {
    if (CCapiMessageHandlerBase* handler = handlerAt(slot)) {
      dbPrint(dbInfo, format, handler, handler->plciValue(), handler->stateName());
    }
  }
}

void CCapiPort::endReception()
{
  for (ULONG slot = 0; slot < MaxHandlers; slot++) {
    if (CCapiMessageHandlerBase* handler = handlerAt(slot)) {
      handler->receptionEnded();
    }
  }
}

USHORT CCapiPort::dispatchMessage(PUCHAR message)
{
  CCapiMessageHandlerBase* first = nullptr;
  ULONG offered = 0;
  USHORT taken = 0;
  for (ULONG slot = 0; slot < MaxHandlers && taken == 0 && getApplicationId() != 0; slot++) {
    CCapiMessageHandlerBase* handler = handlerAt(slot);
    if (handler == nullptr) {
      continue;
    }
    // Only the first handler traces, so a message offered to several connections appears once in
    // the trace.
    if (first == nullptr) {
      first = handler;
      handler->traceMessage(message);
    }
    // Compared with the active count after the loop: if three handlers are active and the ID drops
    // to zero after two offers, the message was not offered to all.
    offered++;
    taken = handler->handleMessage(message);
  }
  if (taken != 0) {
    return taken;
  }
  // Data nobody claims is traced and dropped here; it does not reach fallback.
  if (capiCommandWord(message) == CapiDataB3Ind) {
    ISDNTRACE(ISDN_ERROR, dbError, "! no handler found for DataB3Ind ncci %X, %d handler active ",
              capiDword(message, CAPI_OFFSET_ADDRESS), __atomic_load_n(&m_activeHandlers, __ATOMIC_ACQUIRE));
    return 0;
  }
  // The fallback answers are sent through a connection, so without one there is nothing to send
  // them with.
  if (first == nullptr) {
    return 0;
  }
  return fallback(first, message, offered == __atomic_load_n(&m_activeHandlers, __ATOMIC_ACQUIRE));
}

// What happens to a message no connection took: a call is rejected and a clearing answered through the first
// connection, so that kvcapi is never left waiting for a response.
USHORT CCapiPort::fallback(CCapiMessageHandlerBase* first, PUCHAR message, bool offeredToAll)
{
  ULONG plci = capiDword(message, CAPI_OFFSET_ADDRESS);
  switch (capiCommandWord(message)) {
  case CapiListenConf:
  case CapiManufacturerConf:
    return 0;
  case CapiConnectInd:
    if (isdnTraceOn(ISDN_GENERAL)) {
      dbPrint(dbInfo, " call rejeceted, no channel in state ssWaitForConnectInd");
      traceHandlers(" mh %p plci %.8X in state <%s>");
    }
    // The result is not looked at; returning 1 reports the message as dealt with either way.
    first->rejectCall(plci);
    return 1;
  case CapiDisconnectInd:
    ISDNTRACE(ISDN_GENERAL, dbInfo, " disconnect for rejected call");
    first->disconnectResponse(plci);
    return 1;
  default:
    break;
  }
  if (isdnTraceOn(ISDN_ERROR)) {
    if (offeredToAll) {
      dbPrint(dbError, "! no handler found for capiMessage %X, %d handler active ", capiCommandWord(message),
              __atomic_load_n(&m_activeHandlers, __ATOMIC_ACQUIRE));
      traceHandlers("mh %p plci %.8X in state <%s>");
    } else {
      dbPrint(dbError, "! dispatch error for capiMessage");
    }
    USHORT messageAppId = capiWord(message, CAPI_OFFSET_APPL_ID);
    if (messageAppId != getApplicationId()) {
      dbPrint(dbError, "! applicationID from port %d is not equal to message app ID %d", getApplicationId(),
              messageAppId);
    }
    ULONG length = capiWord(message, CAPI_OFFSET_TOTAL_LENGTH);
    // The message's own length limits the dump: 30 bytes are shown whole, 100 are cut to 32.
    dbDump(message, length < MaxDumpedBytes ? length : MaxDumpedBytes);
  }
  return 0;
}
