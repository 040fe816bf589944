#include "CCapiMessageHandler.h"

#include <new>

#include "CCapiPortNT.h"
#include "CMessageCracker.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

constexpr USHORT ConnectModeB3 = 1;
constexpr USHORT ConnectModeReportB2 = 2;
constexpr USHORT RejectNormalClearing = 1;
constexpr USHORT RejectUserBusy = 3;
constexpr ULONG ControllerMask = 0x7F;
constexpr ULONG PlciByteMask = 0xFF00;
constexpr ULONG NcciPart = 0x10000;
constexpr USHORT InfoUserUser = 0x007E;
constexpr USHORT ReasonNoListen = 0x3304;
constexpr USHORT B3ProtocolIso8208 = 2;
constexpr UCHAR NumberPlanUnknown = 0x80;
constexpr LONGLONG HundredNanosecondsPerMillisecond = 10000;
constexpr ULONG AnyState = KStateMachineCore::AnyState;

const KStateName s_states[] = {
    {ssUndefined, "ssUndefined"},
    {ssIdle, "ssIdle"},
    {ssConnectB2Pending, "ssConnectB2Pending"},
    {ssListenB2Pending, "ssListenB2Pending"},
    {ssWaitForConnectActiveInd, "ssWaitForConnectActiveInd"},
    {ssConnectB3Pending, "ssConnectB3Pending"},
    {ssWaitForConnectB3ActiveInd, "ssWaitForConnectB3ActiveInd"},
    {ssConnectB3Failed, "ssConnectB3Failed"},
    {ssConnectB3, "ssConnectB3"},
    {ssWaitForConnectInd, "ssWaitForConnectInd"},
    {ssIncommingCallB2, "ssIncommingCallB2"},
    {ssRejectCall, "ssRejectCall"},
    {ssDisconnectB3Pending, "ssDisconnectB3Pending"},
    {ssWaitForDisconnectInd, "ssWaitForDisconnectInd"},
    {ssWaitForConnectB3Ind, "ssWaitForConnectB3Ind"},
    {ssDisconnectB2Pending, "ssDisconnectB2Pending"},
    {ssListenB2Canceled, "ssListenB2Canceled"},
    {ssFailedCall, "ssFailedCall"},
    {ssDisconnect, "ssDisconnect"},
    {ssHangup, "ssHangup"},
    {ssFailedListen, "ssFailedListen"},
    {ssPostRejectCall, "ssPostRejectCall"},
    {ssConnectB2, "ssConnectB2"},
    {ssSuspend, "ssSuspend"},
    {ssResume, "ssResume"},
    {ssResumeFailed, "ssResumeFailed"},
    {ssHeld, "ssHeld"},
    {ssHoldFailed, "ssHoldFailed"},
    {ssSuspendFailed, "ssSuspendFailed"},
    {ssRetrieve, "ssRetrieve"},
    {ssRetrieveFailed, "ssRetrieveFailed"},
    {ssWaitForHoldConfirmation, "ssWaitForHoldConfirmation"},
    {ssWaitForHoldIndication, "ssWaitForHoldIndication"},
    {ssWaitForCDIndication, "ssWaitForCDIndication"},
    {ssCDWaitForDisconnect, "ssCDWaitForDisconnect"},
};
const char* const s_events[] = {
    "kvcapi ALERT_CONF",
    "kvcapi CONNECT_CONF",
    "kvcapi DISCONNECT_CONF",
    "kvcapi LISTEN_CONF",
    "kvcapi CONNECT_B3_CONF",
    "kvcapi DISCONNECT_B3_CONF",
    "kvcapi DATA_B3_CONF",
    "kvcapi CONNECT_IND",
    "kvcapi CONNECT_ACTIVE_IND",
    "kvcapi DISCONNECT_IND",
    "kvcapi INFO_IND",
    "kvcapi CONNECT_B3_IND",
    "kvcapi CONNECT_B3_ACTIVE_IND",
    "kvcapi DISCONNECT_B3_IND",
    "kvcapi DATA_B3_IND",
    "kvcapi RESET_B3_IND",
    "kvcapi message taken as it is",
    "user setupCallOut",
    "user listen",
    "user hangup",
    "user acceptCall",
};

} // namespace

// The state table: {state, event, handler}, message by message and then operation by operation. An AnyState row
// serves its event in the states without a row of their own; a message that no row serves is not this connection's.
const CCapiMessageHandler::Machine::Row CCapiMessageHandler::s_rows[] = {
    {ssConnectB2Pending, evConnectConf, &CCapiMessageHandler::connectConfirmed},
    {ssDisconnectB2Pending, evConnectConf, &CCapiMessageHandler::connectConfirmedAfterHangup},

    {ssWaitForConnectInd, evConnectInd, &CCapiMessageHandler::incomingCall},
    {ssRejectCall, evConnectInd, &CCapiMessageHandler::incomingCall},
    {ssFailedListen, evConnectInd, &CCapiMessageHandler::incomingCall},

    {ssConnectB2Pending, evConnectActiveInd, &CCapiMessageHandler::activeOutgoing},
    {ssWaitForConnectActiveInd, evConnectActiveInd, &CCapiMessageHandler::activeOutgoing},
    {ssIncommingCallB2, evConnectActiveInd, &CCapiMessageHandler::activeIncoming},
    {AnyState, evConnectActiveInd, &CCapiMessageHandler::activeOtherState},

    {ssWaitForConnectB3Ind, evConnectB3Ind, &CCapiMessageHandler::b3Indication},
    {ssConnectB2, evConnectB3Ind, &CCapiMessageHandler::b3Indication},

    {ssDisconnectB2Pending, evConnectB3Conf, &CCapiMessageHandler::b3ConfirmedAfterHangup},
    {AnyState, evConnectB3Conf, &CCapiMessageHandler::b3Confirmed},

    {ssWaitForConnectB3ActiveInd, evConnectB3ActiveInd, &CCapiMessageHandler::b3Active},
    {ssDisconnectB2Pending, evConnectB3ActiveInd, &CCapiMessageHandler::b3ActiveAfterHangup},
    {AnyState, evConnectB3ActiveInd, &CCapiMessageHandler::b3ActiveUnexpected},

    {AnyState, evDataB3Ind, &CCapiMessageHandler::dataIndication},
    {AnyState, evDataB3Conf, &CCapiMessageHandler::dataConfirmation},

    {ssConnectB3Pending, evDisconnectB3Ind, &CCapiMessageHandler::b3LostWhileConnecting},
    {ssWaitForConnectB3ActiveInd, evDisconnectB3Ind, &CCapiMessageHandler::b3LostWhileConnecting},
    {ssConnectB3, evDisconnectB3Ind, &CCapiMessageHandler::b3LostWhileConnected},
    {ssDisconnectB3Pending, evDisconnectB3Ind, &CCapiMessageHandler::b3ClearedByUs},
    {ssWaitForDisconnectInd, evDisconnectB3Ind, &CCapiMessageHandler::b3GoneQuietly},
    {ssDisconnectB2Pending, evDisconnectB3Ind, &CCapiMessageHandler::b3GoneQuietly},
    {AnyState, evDisconnectB3Ind, &CCapiMessageHandler::b3LostUnexpected},

    {ssDisconnectB2Pending, evDisconnectB3Conf, &CCapiMessageHandler::b3DisconnectConfirmedAfterHangup},
    {AnyState, evDisconnectB3Conf, &CCapiMessageHandler::b3DisconnectConfirmed},

    {ssConnectB2Pending, evDisconnectInd, &CCapiMessageHandler::callFailed},
    {ssConnectB3Pending, evDisconnectInd, &CCapiMessageHandler::callFailed},
    {ssWaitForConnectActiveInd, evDisconnectInd, &CCapiMessageHandler::offerLost},
    {ssWaitForConnectB3ActiveInd, evDisconnectInd, &CCapiMessageHandler::offerLost},
    {ssConnectB3Failed, evDisconnectInd, &CCapiMessageHandler::offerLost},
    {ssWaitForConnectInd, evDisconnectInd, &CCapiMessageHandler::listenLost},
    {ssIncommingCallB2, evDisconnectInd, &CCapiMessageHandler::incomingLost},
    {ssWaitForConnectB3Ind, evDisconnectInd, &CCapiMessageHandler::incomingLost},
    {ssRejectCall, evDisconnectInd, &CCapiMessageHandler::rejectDone},
    {ssWaitForDisconnectInd, evDisconnectInd, &CCapiMessageHandler::callCleared},
    {ssConnectB2, evDisconnectInd, &CCapiMessageHandler::callCleared},
    {ssDisconnectB2Pending, evDisconnectInd, &CCapiMessageHandler::hangupDone},
    {AnyState, evDisconnectInd, &CCapiMessageHandler::disconnectOtherState},

    {ssDisconnectB2Pending, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedAfterHangup},
    {ssConnectB2Pending, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedQuietly},
    {ssWaitForConnectB3ActiveInd, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedQuietly},
    {ssConnectB3Failed, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedQuietly},
    {ssWaitForDisconnectInd, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedQuietly},
    {AnyState, evDisconnectConf, &CCapiMessageHandler::disconnectConfirmedUnexpected},

    {ssListenB2Pending, evListenConf, &CCapiMessageHandler::listenConfirmed},
    {ssListenB2Canceled, evListenConf, &CCapiMessageHandler::listenCancelled},
    {AnyState, evListenConf, &CCapiMessageHandler::listenConfOtherState},

    {AnyState, evAlertConf, &CCapiMessageHandler::onAlertConfirm},
    {AnyState, evInfoInd, &CCapiMessageHandler::onInfoIndication},
    {AnyState, evResetB3Ind, &CCapiMessageHandler::resetB3},
    {AnyState, evTakenQuietly, &CCapiMessageHandler::takenQuietly},

    {ssIdle, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssRejectCall, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssListenB2Canceled, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssFailedCall, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssDisconnect, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssHangup, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssFailedListen, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssListenB2Pending, opSetupCallOut, &CCapiMessageHandler::startCall},
    {ssWaitForConnectInd, opSetupCallOut, &CCapiMessageHandler::startCall},
    {AnyState, opSetupCallOut, &CCapiMessageHandler::callRefused},

    {ssIdle, opListen, &CCapiMessageHandler::startListen},
    {ssRejectCall, opListen, &CCapiMessageHandler::startListen},
    {ssListenB2Canceled, opListen, &CCapiMessageHandler::startListen},
    {ssFailedCall, opListen, &CCapiMessageHandler::startListen},
    {ssDisconnect, opListen, &CCapiMessageHandler::startListen},
    {ssHangup, opListen, &CCapiMessageHandler::startListen},
    {ssFailedListen, opListen, &CCapiMessageHandler::startListen},
    {ssWaitForConnectInd, opListen, &CCapiMessageHandler::alreadyListening},
    {AnyState, opListen, &CCapiMessageHandler::listenRefused},

    {ssWaitForConnectActiveInd, opAcceptCall, &CCapiMessageHandler::answerCall},
    {AnyState, opAcceptCall, &CCapiMessageHandler::answerRefused},

    {ssIdle, opHangup, &CCapiMessageHandler::hangupNothingUp},
    {ssListenB2Pending, opHangup, &CCapiMessageHandler::hangupNothingUp},
    {ssFailedCall, opHangup, &CCapiMessageHandler::hangupNothingUp},
    {ssDisconnect, opHangup, &CCapiMessageHandler::hangupNothingUp},
    {ssFailedListen, opHangup, &CCapiMessageHandler::hangupNothingUp},
    {ssConnectB2Pending, opHangup, &CCapiMessageHandler::hangupWhileConnecting},
    {ssWaitForConnectB3ActiveInd, opHangup, &CCapiMessageHandler::hangupB3},
    {ssConnectB3, opHangup, &CCapiMessageHandler::hangupB3},
    {ssIncommingCallB2, opHangup, &CCapiMessageHandler::hangupAccepted},
    {ssDisconnectB3Pending, opHangup, &CCapiMessageHandler::hangupUnderWay},
    {ssWaitForDisconnectInd, opHangup, &CCapiMessageHandler::hangupUnderWay},
    {AnyState, opHangup, &CCapiMessageHandler::hangupB2},
};

CCapiMessageHandler::CCapiMessageHandler()
    : m_port(nullptr), m_requestBuffer(nullptr), m_responseBuffer(nullptr), m_plci(0), m_ncci(0),
      m_listenTag(0), m_calledNumber{}, m_calledSubaddress{}, m_callingNumber{}, m_b1Protocol(0), m_b2Protocol(0),
      m_b3Protocol(0), m_llc{}, m_ncpiOut(nullptr), m_cipValue(2), m_cipMask(4), m_cipMask2(0), m_autoAlert(1),
      m_infoMask(64), m_tei(1), m_b2WindowSize(7), m_b3WindowSize(2), m_x25ChannelBase(0), m_pvcMode(0),
      m_pvcChannel(0), m_bitsPerCharacter(8), m_bitRate(38400), m_stopBits(1), m_parity(0), m_userUserData{},
      m_globalConfiguration(0), m_calledNumberText{}, m_callingSubaddressText{}, m_callingNumberText{},
      m_ncpiIn(nullptr), m_infoB3(0), m_infoB2(0),
      m_machine(this, s_states, "!! unknown string", s_events, s_rows, &CCapiMessageHandler::notTaken, ssIdle),
      m_savedState(ssIdle), m_context(nullptr), m_callback(nullptr), m_controller(1), m_listening(0), m_connectMode(0),
      m_autoHangupB2(0), m_maxDataLength(2048), m_responseNumber(0), m_nextDataHandle(0), m_receiveRing{},
      m_ringWrite(0), m_ringRead(0), m_savedContext(nullptr), m_savedCallback(nullptr), m_operationArgument(0),
      m_pendingNumber(nullptr), m_pendingSubaddress(nullptr), m_dataRequest{}
{
  KeInitializeEvent(&m_hangupEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&m_exclusive, 0);
  static_assert(sizeof(s_events) / sizeof(s_events[0]) == EventCount, "one name per event");
  m_machine.setTransitionTrace(&CCapiMessageHandler::traceTransition);
}

CCapiMessageHandler::~CCapiMessageHandler()
{
  freeNcpi();
}

const char* CCapiMessageHandler::stateName()
{
  return m_machine.stateName(state());
}

// The line its users wait for in the debug log, under the connection's own bit.
void CCapiMessageHandler::traceTransition(ULONG from, ULONG to) const
{
  ISDNTRACE(ISDN_STATE, dbInfo, " cmh %p, plci %lX state %X %s -> %X %s", this, m_plci, from, m_machine.stateName(from),
            to, m_machine.stateName(to));
}

// A mutex, since the holder runs its user's callbacks and NDIS's indications, which may wait. Gets may complete up
// to DISPATCH_LEVEL, where a wait must not block: there the connection is polled until its holder leaves.
void CCapiMessageHandler::enterExclusive()
{
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    KeWaitForSingleObject(&m_exclusive, Executive, KernelMode, FALSE, nullptr);
    return;
  }
  LARGE_INTEGER now = {};
  while (KeWaitForSingleObject(&m_exclusive, Executive, KernelMode, FALSE, &now) == STATUS_TIMEOUT) {
    KeStallExecutionProcessor(1);
  }
}

void CCapiMessageHandler::leaveExclusive()
{
  KeReleaseMutex(&m_exclusive, FALSE);
}

namespace {

class Exclusive {
public:
  explicit Exclusive(CCapiMessageHandler* connection) : m_connection(connection) { connection->enterExclusive(); }
  ~Exclusive() { m_connection->leaveExclusive(); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

private:
  CCapiMessageHandler* m_connection;
};

} // namespace

void CCapiMessageHandler::reset()
{
  m_nextDataHandle = 0;
  m_autoHangupB2 = 1;
  m_connectMode = 0;
  m_infoB2 = 0;
  m_infoB3 = 0;
  m_savedState = ssIdle;
}

USHORT CCapiMessageHandler::attach(CCapiPortNT* port, ULONG controller, USHORT maxDataLength)
{
  reset();
  m_port = port;
  m_controller = controller;
  m_maxDataLength = maxDataLength;
  if (port == nullptr) {
    return 0;
  }
  m_requestBuffer = port->allocMessageBuffer();
  m_responseBuffer = port->allocMessageBuffer();
  if (m_requestBuffer == nullptr || m_responseBuffer == nullptr) {
    ISDNTRACE(ISDN_ERROR, dbError, " ! failed to allocate capiMessage buffer");
    return CCapiPort::InfoResourceError;
  }
  port->addHandler(this);
  return 0;
}

void CCapiMessageHandler::setCallback(PVOID context, ISDN_CALLBACK callback)
{
  m_context = context;
  __atomic_store_n(&m_callback, callback, __ATOMIC_RELEASE);
}

ULONG_PTR CCapiMessageHandler::notify(ULONG event, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d)
{
  ISDN_CALLBACK current = callback();
  if (current == nullptr) {
    return 1;
  }
  return current(m_context, event, this, a, b, c, d);
}

void CCapiMessageHandler::traceMessage(PUCHAR message)
{
  notify(ieCapiMessage, 0, reinterpret_cast<ULONG_PTR>(message));
}

// ---- received messages ----------------------------------------------------------------------------------------

bool CCapiMessageHandler::belongs(USHORT commandWord, const UCHAR* message) const
{
  ULONG address = capiDword(message, CAPI_OFFSET_ADDRESS);
  bool byPlci = (address & 0xFFFF) == m_plci;
  switch (commandWord) {
  case CapiInfoInd:
  case CapiInfoConf:
    return (address & PlciByteMask) == 0 || byPlci;
  case CapiFacilityInd:
  case CapiFacilityConf:
    if (address >= NcciPart) {
      return address == m_ncci;
    }
    return (address & PlciByteMask) == 0 || byPlci;
  case CapiSelectBProtocolConf:
    return address == m_plci;
  case CapiConnectConf:
  case CapiListenConf:
  case CapiConnectInd:
  case CapiManufacturerConf:
  case CapiManufacturerInd:
    return true;
  case CapiConnectB3ActiveInd:
  case CapiDataB3Ind:
  case CapiDataB3Conf:
  case CapiDisconnectB3Ind:
  case CapiDisconnectB3Conf:
  case CapiResetB3Ind:
  case CapiConnectB3T90ActiveInd:
    return address == m_ncci;
  default:
    return byPlci;
  }
}

USHORT CCapiMessageHandler::handleMessage(PUCHAR message)
{
  Exclusive exclusive(this);
  return takeMessage(message);
}

USHORT CCapiMessageHandler::takeMessage(PUCHAR message)
{
  USHORT commandWord = capiCommandWord(message);
  if (message[CAPI_OFFSET_SUBCOMMAND] == CAPI_SUBCOMMAND_IND) {
    m_responseNumber = capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER);
  }
  Event event;
  switch (commandWord) {
  case CapiAlertConf:
    event = evAlertConf;
    break;
  case CapiConnectConf:
    event = evConnectConf;
    break;
  case CapiDisconnectConf:
    event = evDisconnectConf;
    break;
  case CapiListenConf:
    event = evListenConf;
    break;
  case CapiConnectB3Conf:
    event = evConnectB3Conf;
    break;
  case CapiDisconnectB3Conf:
    event = evDisconnectB3Conf;
    break;
  case CapiDataB3Conf:
    event = evDataB3Conf;
    break;
  case CapiConnectInd:
    event = evConnectInd;
    break;
  case CapiConnectActiveInd:
    event = evConnectActiveInd;
    break;
  case CapiDisconnectInd:
    event = evDisconnectInd;
    break;
  case CapiInfoInd:
    event = evInfoInd;
    break;
  case CapiConnectB3Ind:
    event = evConnectB3Ind;
    break;
  case CapiConnectB3ActiveInd:
    event = evConnectB3ActiveInd;
    break;
  case CapiDisconnectB3Ind:
    event = evDisconnectB3Ind;
    break;
  case CapiDataB3Ind:
    event = evDataB3Ind;
    break;
  case CapiResetB3Ind:
    event = evResetB3Ind;
    break;
  case CapiInfoConf:
  case CapiSelectBProtocolConf:
  case CapiFacilityConf:
  case CapiFacilityInd:
  case CapiManufacturerConf:
  case CapiManufacturerInd:
  case CapiConnectB3T90ActiveInd:
    event = evTakenQuietly;
    break;
  default:
    ISDNTRACE(ISDN_ERROR, dbError, "! unsupported message, command %X", commandWord);
    return 0;
  }
  if (!belongs(commandWord, message)) {
    return 0;
  }
  // A call the network offers without a B-channel is refused as busy, whatever this connection is doing.
  if (event == evConnectInd && hasNoBChannel(message)) {
    ISDNTRACE(ISDN_CONNECTION, dbInfo, " cmh %p reject call (user busy) , no B-channel information", this);
    connectResponse(capiDword(message, CAPI_OFFSET_ADDRESS), RejectUserBusy);
    return 1;
  }
  return m_machine.dispatch(event, message);
}

// kvcapi no longer answers this application, so the call ends here as kvcapi ends a call whose line is gone:
// DISCONNECT_B3_IND, then DISCONNECT_IND, reason 0x3301. What the connection answers is refused by the port.
void CCapiMessageHandler::receptionEnded()
{
  Exclusive exclusive(this);
  ISDNTRACE(ISDN_ERROR, dbError, "! cmh %p reception ended in state %s, ncci %lX plci %lX", this, stateName(), m_ncci,
            m_plci);
  UCHAR message[CAPI_MESSAGE_HEADER_SIZE + 7] = {};
  capiSetWord(message, CAPI_OFFSET_APPL_ID, static_cast<USHORT>(m_port->getApplicationId()));
  capiSetWord(message, CAPI_OFFSET_INFO, ReasonLayer1Gone);
  if (m_ncci != 0) {
    capiSetWord(message, CAPI_OFFSET_TOTAL_LENGTH, CAPI_MESSAGE_HEADER_SIZE + 7);
    capiSetWord(message, CAPI_OFFSET_COMMAND, CapiDisconnectB3Ind);
    capiSetDword(message, CAPI_OFFSET_ADDRESS, m_ncci);
    takeMessage(message);
  }
  if (m_plci != 0) {
    capiSetWord(message, CAPI_OFFSET_TOTAL_LENGTH, CAPI_MESSAGE_HEADER_SIZE + 6);
    capiSetWord(message, CAPI_OFFSET_COMMAND, CapiDisconnectInd);
    capiSetDword(message, CAPI_OFFSET_ADDRESS, m_plci);
    takeMessage(message);
  }
}

USHORT CCapiMessageHandler::notTaken(PUCHAR)
{
  return 0;
}

USHORT CCapiMessageHandler::takenQuietly(PUCHAR)
{
  return 1;
}

void CCapiMessageHandler::onException(const UCHAR* message)
{
  ISDNTRACE(ISDN_ERROR, dbError, "Exception for command %lX in state %X for ncci %lx, plci %lx",
            capiCommandWord(message), state(), m_ncci, m_plci);
}

USHORT CCapiMessageHandler::onAlertConfirm(PUCHAR message)
{
  notify(ieAlertConfirmed, capiWord(message, CAPI_OFFSET_INFO));
  return 1;
}

// The CONF of this connection's CONNECT_REQ: while the temporary PLCI stands, only the CONF with its number.
bool CCapiMessageHandler::takeConnectConf(PUCHAR message)
{
  if (m_plci != 0 && m_plci != capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER)) {
    return false;
  }
  USHORT info = capiWord(message, CAPI_OFFSET_INFO);
  m_infoB2 = info;
  if (info != 0) {
    m_machine.setState(ssFailedCall);
    postConnectionFailed(info, 0);
    return false;
  }
  m_plci = capiDword(message, CAPI_OFFSET_ADDRESS);
  return true;
}

USHORT CCapiMessageHandler::connectConfirmed(PUCHAR message)
{
  if (m_plci != 0 && m_plci != capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER)) {
    return 0;
  }
  if (takeConnectConf(message)) {
    notify(ieConnectConfirmed);
  }
  return 1;
}

USHORT CCapiMessageHandler::connectConfirmedAfterHangup(PUCHAR message)
{
  if (m_plci != 0 && m_plci != capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER)) {
    return 0;
  }
  if (takeConnectConf(message)) {
    disconnectRequest();
  }
  return 1;
}

USHORT CCapiMessageHandler::incomingCall(PUCHAR message)
{
  ULONG plci = capiDword(message, CAPI_OFFSET_ADDRESS);
  ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p, check incoming call controller %d, for given controller %d", this,
            plci & ControllerMask, m_controller);
  if ((plci & ControllerMask) != m_controller) {
    return 0;
  }
  m_plci = plci;
  takeIncomingParameters(message);
  m_machine.setState(ssWaitForConnectActiveInd);
  if (m_autoAlert != 0) {
    alertRequest();
  }
  postIncomingCall();
  return 1;
}

void CCapiMessageHandler::takeConnectActive(PUCHAR message)
{
  plciResponse(CapiConnectActiveResp, m_plci);
  if (m_callingNumberText[0] == 0) {
    CMessageCracker cracker(message);
    cracker.getConnectedNumberString(m_callingNumberText, NumberTextSize);
  }
}

USHORT CCapiMessageHandler::activeOutgoing(PUCHAR message)
{
  takeConnectActive(message);
  m_machine.setState(ssConnectB2);
  if (m_connectMode == ConnectModeB3) {
    m_machine.setState(ssConnectB3Pending);
    connectB3Request();
  } else if (m_connectMode == ConnectModeReportB2) {
    m_listenTag = 0;
    postConnection("");
  } else {
    ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p  plci %.08x, B2 connection established", this, m_plci);
  }
  return 1;
}

USHORT CCapiMessageHandler::activeIncoming(PUCHAR message)
{
  takeConnectActive(message);
  m_machine.setState(ssConnectB2);
  if (m_connectMode == ConnectModeB3) {
    if (m_pvcMode != 0 && m_b3Protocol == B3ProtocolIso8208) {
      ISDNTRACE(ISDN_GENERAL, dbInfo, "PVC mode for incoming X.25 call, setup ConnectB3Request");
      m_machine.setState(ssConnectB3Pending);
      connectB3Request();
    } else {
      m_machine.setState(ssWaitForConnectB3Ind);
    }
  } else if (m_connectMode == ConnectModeReportB2) {
    postConnection("");
  } else {
    ISDNTRACE(ISDN_GENERAL, dbInfo, "B2 connection established");
  }
  return 1;
}

USHORT CCapiMessageHandler::activeOtherState(PUCHAR message)
{
  takeConnectActive(message);
  return 1;
}

USHORT CCapiMessageHandler::b3Indication(PUCHAR message)
{
  if (m_ncci != 0) {
    return 0;
  }
  m_ncci = capiDword(message, CAPI_OFFSET_ADDRESS);
  takeNcpi(message, 12, 13);
  connectB3Response();
  m_machine.setState(ssWaitForConnectB3ActiveInd);
  return 1;
}

// CONNECT_B3_CONF: its info is kept; a refusal ends the call, an acceptance gives the NCCI.
bool CCapiMessageHandler::takeB3Confirmation(PUCHAR message)
{
  m_infoB3 = capiWord(message, CAPI_OFFSET_INFO);
  if (m_infoB3 != 0) {
    m_machine.setState(ssConnectB3Failed);
    disconnectRequest();
    return false;
  }
  m_ncci = capiDword(message, CAPI_OFFSET_ADDRESS);
  return true;
}

USHORT CCapiMessageHandler::b3Confirmed(PUCHAR message)
{
  if (takeB3Confirmation(message)) {
    m_machine.setState(ssWaitForConnectB3ActiveInd);
  }
  return 1;
}

USHORT CCapiMessageHandler::b3ConfirmedAfterHangup(PUCHAR message)
{
  takeB3Confirmation(message);
  return 1;
}

USHORT CCapiMessageHandler::b3Active(PUCHAR message)
{
  ncciResponse(CapiConnectB3ActiveResp, m_ncci);
  takeNcpi(message, 12, 13);
  m_machine.setState(ssConnectB3);
  m_ringWrite = 0;
  m_ringRead = 0;
  m_listenTag = 0;
  postConnection("");
  return 1;
}

USHORT CCapiMessageHandler::b3ActiveAfterHangup(PUCHAR)
{
  ncciResponse(CapiConnectB3ActiveResp, m_ncci);
  return 1;
}

USHORT CCapiMessageHandler::b3ActiveUnexpected(PUCHAR message)
{
  ncciResponse(CapiConnectB3ActiveResp, m_ncci);
  onException(message);
  return 0;
}

USHORT CCapiMessageHandler::dataIndication(PUCHAR message)
{
  USHORT handle = capiWord(message, CAPI_OFFSET_DATA_HANDLE);
  m_receiveRing[m_ringWrite] = static_cast<ULONG>(capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER)) << 16 | handle;
  ULONGLONG data;
  RtlCopyMemory(&data, message + CAPI_OFFSET_DATA_POINTER, sizeof(data));
  ULONG_PTR answer = notify(ieDataReceived, static_cast<ULONG_PTR>(data), capiWord(message, CAPI_OFFSET_DATA_LENGTH),
                            capiWord(message, CAPI_OFFSET_DATA_FLAGS), handle);
  if (answer != 0) {
    dataB3Response(handle);
  } else {
    m_ringWrite = (m_ringWrite + 1) % ReceiveRingSize;
  }
  return 1;
}

USHORT CCapiMessageHandler::dataConfirmation(PUCHAR message)
{
  notify(ieDataConfirmed, capiWord(message, 14), capiWord(message, 12));
  return 1;
}

void CCapiMessageHandler::takeDisconnectB3(PUCHAR message)
{
  m_infoB3 = capiWord(message, CAPI_OFFSET_INFO);
  if (capiWord(message, CAPI_OFFSET_TOTAL_LENGTH) > 14 && message[14] >= 5) {
    takeNcpi(message, 14, 15);
  }
  m_machine.setState(ssWaitForDisconnectInd);
  ncciResponse(CapiDisconnectB3Resp, m_ncci);
  m_ncci = 0;
}

USHORT CCapiMessageHandler::b3LostWhileConnecting(PUCHAR message)
{
  takeDisconnectB3(message);
  m_machine.setState(ssConnectB3Failed);
  disconnectRequest();
  return 1;
}

USHORT CCapiMessageHandler::b3LostWhileConnected(PUCHAR message)
{
  takeDisconnectB3(message);
  disconnectRequest();
  return 1;
}

USHORT CCapiMessageHandler::b3ClearedByUs(PUCHAR message)
{
  takeDisconnectB3(message);
  if (m_autoHangupB2 != 0) {
    m_machine.setState(ssDisconnectB2Pending);
    disconnectRequest();
  } else {
    ISDNTRACE(ISDN_GENERAL, dbInfo, " not in automatic hangup B2 mode");
  }
  return 1;
}

USHORT CCapiMessageHandler::b3GoneQuietly(PUCHAR message)
{
  ConnectionState before = state();
  takeDisconnectB3(message);
  // Our own hang-up goes on toward its DISCONNECT_IND.
  if (before == ssDisconnectB2Pending) {
    m_machine.setState(ssDisconnectB2Pending);
  }
  return 1;
}

USHORT CCapiMessageHandler::b3LostUnexpected(PUCHAR message)
{
  takeDisconnectB3(message);
  onException(message);
  return 1;
}

USHORT CCapiMessageHandler::b3DisconnectConfirmedAfterHangup(PUCHAR)
{
  m_ncci = 0;
  return 1;
}

USHORT CCapiMessageHandler::b3DisconnectConfirmed(PUCHAR)
{
  if (m_savedState == ssWaitForConnectB3ActiveInd) {
    disconnectRequest();
  }
  return 1;
}

void CCapiMessageHandler::takeDisconnect(PUCHAR message)
{
  m_infoB2 = capiWord(message, CAPI_OFFSET_INFO);
  plciResponse(CapiDisconnectResp, m_plci);
}

USHORT CCapiMessageHandler::callFailed(PUCHAR message)
{
  takeDisconnect(message);
  m_machine.setState(ssFailedCall);
  postConnectionFailed(m_infoB2, m_infoB3);
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::offerLost(PUCHAR message)
{
  takeDisconnect(message);
  if (m_listening != 0) {
    m_machine.setState(ssWaitForConnectInd);
    postListenFailed(m_infoB2, m_infoB3);
  } else {
    m_machine.setState(ssFailedCall);
    postConnectionFailed(m_infoB2, m_infoB3);
  }
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::listenLost(PUCHAR message)
{
  takeDisconnect(message);
  postListenFailed(m_infoB2, m_infoB3);
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::incomingLost(PUCHAR message)
{
  takeDisconnect(message);
  m_machine.setState(ssFailedListen);
  postListenFailed(m_infoB2, m_infoB3);
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::rejectDone(PUCHAR message)
{
  takeDisconnect(message);
  m_machine.setState(ssWaitForConnectInd);
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::callCleared(PUCHAR message)
{
  takeDisconnect(message);
  m_machine.setState(ssDisconnect);
  postDisconnect(m_infoB2, m_infoB3);
  if (m_listening != 0) {
    m_machine.setState(ssWaitForConnectInd);
  }
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::hangupDone(PUCHAR message)
{
  takeDisconnect(message);
  m_machine.setState(ssIdle);
  m_plci = 0;
  postHangup();
  return 1;
}

USHORT CCapiMessageHandler::disconnectOtherState(PUCHAR message)
{
  takeDisconnect(message);
  m_plci = 0;
  return 1;
}

USHORT CCapiMessageHandler::disconnectConfirmedAfterHangup(PUCHAR message)
{
  if (capiWord(message, CAPI_OFFSET_INFO) != 0) {
    m_machine.setState(ssIdle);
  }
  return 1;
}

USHORT CCapiMessageHandler::disconnectConfirmedQuietly(PUCHAR)
{
  return 1;
}

USHORT CCapiMessageHandler::disconnectConfirmedUnexpected(PUCHAR message)
{
  onException(message);
  return 1;
}

USHORT CCapiMessageHandler::listenConfirmed(PUCHAR message)
{
  if (capiWord(message, CAPI_OFFSET_MESSAGE_NUMBER) != m_listenTag) {
    return listenConfOtherState(message);
  }
  ISDNTRACE(ISDN_GENERAL, dbInfo, "mh %p: fetch listenConfirmation in state <%s> temp plci %X", this, stateName(),
            m_plci);
  m_plci = 0;
  USHORT info = capiWord(message, CAPI_OFFSET_INFO);
  m_infoB2 = info;
  notify(ieListenConfirmed, info);
  if (info != 0) {
    m_machine.setState(ssFailedCall);
    postListenFailed(info, 0);
  } else {
    m_machine.setState(ssWaitForConnectInd);
  }
  return 1;
}

USHORT CCapiMessageHandler::listenCancelled(PUCHAR)
{
  m_machine.setState(ssIdle);
  m_cipMask = 4;
  return 1;
}

USHORT CCapiMessageHandler::listenConfOtherState(PUCHAR message)
{
  if (capiWord(message, CAPI_OFFSET_APPL_ID) != m_port->getApplicationId()) {
    ISDNTRACE(ISDN_ERROR, dbError, " message with bad application ID");
  }
  return 0;
}

USHORT CCapiMessageHandler::onInfoIndication(PUCHAR message)
{
  plciResponse(CapiInfoResp, m_plci);
  USHORT number = capiWord(message, CAPI_OFFSET_INFO);
  // Charge information (0x4000, 0x4001) is left to the charge hook, which does nothing.
  if (number == InfoUserUser && capiWord(message, CAPI_OFFSET_TOTAL_LENGTH) > 14) {
    notify(ieUserInfo, reinterpret_cast<ULONG_PTR>(message + 15), message[14] + 1u);
  }
  return 1;
}

USHORT CCapiMessageHandler::resetB3(PUCHAR)
{
  ncciResponse(CapiResetB3Resp, m_ncci);
  return 1;
}

USHORT CCapiMessageHandler::rejectCall(ULONG plci)
{
  connectResponse(plci, RejectNormalClearing);
  return 1;
}

void CCapiMessageHandler::disconnectResponse(ULONG plci)
{
  plciResponse(CapiDisconnectResp, plci);
}

// ---- user operations ------------------------------------------------------------------------------------------

USHORT CCapiMessageHandler::setupCallOut(const char* number, const char* subaddress, USHORT connectMode)
{
  Exclusive exclusive(this);
  m_operationArgument = connectMode;
  m_pendingNumber = number;
  m_pendingSubaddress = subaddress;
  return m_machine.dispatch(opSetupCallOut, nullptr);
}

// A text as a number struct (room bytes with its length byte): n + 1, 0x80, the characters; a text that does not
// fit is cut with an error line.
static void numberFromText(UCHAR* destination, ULONG room, const char* text, const char* what)
{
  ULONG length = 0;
  while (text != nullptr && text[length] != 0) {
    length++;
  }
  if (length + 2 > room) {
    ISDNTRACE(ISDN_ERROR, dbError, "! %s too long %d > %d", what, length, room - 2);
    length = room - 2;
  }
  if (length == 0) {
    destination[0] = 0;
    return;
  }
  destination[0] = static_cast<UCHAR>(length + 1);
  destination[1] = NumberPlanUnknown;
  RtlCopyMemory(destination + 2, text, length);
}

USHORT CCapiMessageHandler::startCall(PUCHAR)
{
  m_connectMode = m_operationArgument;
  m_nextDataHandle = 0;
  m_infoB2 = 0;
  m_infoB3 = 0;
  numberFromText(m_calledNumber.bytes, sizeof(m_calledNumber.bytes), m_pendingNumber, "called number");
  numberFromText(m_calledSubaddress.bytes, sizeof(m_calledSubaddress.bytes), m_pendingSubaddress, "called subaddress");
  m_machine.setState(ssConnectB2Pending);
  USHORT result = connectRequest();
  if (result != 0) {
    m_machine.setState(ssIdle);
  }
  return result;
}

USHORT CCapiMessageHandler::callRefused(PUCHAR)
{
  ISDNTRACE(ISDN_ERROR, dbError, "!! bad channel state %X for setup call out", state());
  return 1;
}

USHORT CCapiMessageHandler::listen(USHORT connectMode)
{
  Exclusive exclusive(this);
  if (m_cipMask == 0) {
    return stopListen();
  }
  m_operationArgument = connectMode;
  return m_machine.dispatch(opListen, nullptr);
}

USHORT CCapiMessageHandler::startListen(PUCHAR)
{
  m_machine.setState(ssListenB2Pending);
  m_connectMode = m_operationArgument;
  m_listening = 1;
  USHORT result = listenRequest(m_cipMask);
  if (result != 0) {
    m_machine.setState(ssIdle);
  }
  return result;
}

USHORT CCapiMessageHandler::alreadyListening(PUCHAR)
{
  ISDNTRACE(ISDN_GENERAL, dbInfo, " we wait already for connection, no new listenRequest");
  return 0;
}

USHORT CCapiMessageHandler::listenRefused(PUCHAR)
{
  ISDNTRACE(ISDN_ERROR, dbError, "!! bad channel state <%s> for setup listen", stateName());
  return 1;
}

USHORT CCapiMessageHandler::stopListen()
{
  Exclusive exclusive(this);
  if (m_listening == 0) {
    return 0;
  }
  ISDNTRACE(ISDN_GENERAL, dbInfo, " cancel listen");
  ConnectionState current = state();
  if (current != ssIncommingCallB2 && current != ssConnectB3) {
    m_machine.setState(ssListenB2Canceled);
    m_connectMode = 1;
  }
  m_listening = 0;
  return listenRequest(0);
}

USHORT CCapiMessageHandler::acceptCall(USHORT reject)
{
  Exclusive exclusive(this);
  m_operationArgument = reject;
  return m_machine.dispatch(opAcceptCall, nullptr);
}

USHORT CCapiMessageHandler::answerCall(PUCHAR)
{
  USHORT reject = m_operationArgument;
  m_machine.setState(reject != 0 ? ssRejectCall : ssIncommingCallB2);
  connectResponse(m_plci, reject);
  return 0;
}

USHORT CCapiMessageHandler::answerRefused(PUCHAR)
{
  return InfoWrongState;
}

USHORT CCapiMessageHandler::hangup(USHORT autoHangupB2)
{
  Exclusive exclusive(this);
  ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p plci %.08x hangup()", this, m_plci);
  m_autoHangupB2 = autoHangupB2;
  return m_machine.dispatch(opHangup, nullptr);
}

USHORT CCapiMessageHandler::hangupNothingUp(PUCHAR)
{
  postHangup();
  return 0;
}

USHORT CCapiMessageHandler::hangupWhileConnecting(PUCHAR)
{
  if (m_plci == 0) {
    m_machine.setState(ssIdle);
    postHangup();
    return 0;
  }
  m_machine.setState(ssDisconnectB2Pending);
  return disconnectRequest();
}

USHORT CCapiMessageHandler::hangupB3(PUCHAR)
{
  freeOutgoingNcpi();
  m_savedState = state();
  m_machine.setState(ssDisconnectB3Pending);
  return disconnectB3Request();
}

// An accepted call that has not come up yet is cleared: the CONNECT_RESP went already, so DISCONNECT_REQ follows
// and its DISCONNECT_IND finishes the hang-up.
USHORT CCapiMessageHandler::hangupAccepted(PUCHAR)
{
  m_machine.setState(ssDisconnectB2Pending);
  return disconnectRequest();
}

USHORT CCapiMessageHandler::hangupUnderWay(PUCHAR)
{
  return 0;
}

USHORT CCapiMessageHandler::hangupB2(PUCHAR)
{
  m_machine.setState(ssDisconnectB2Pending);
  return disconnectRequest();
}

USHORT CCapiMessageHandler::transmit(PVOID data, USHORT length, USHORT flags)
{
  UCHAR* request = m_dataRequest;
  capiSetWord(request, CAPI_OFFSET_TOTAL_LENGTH, CAPI_DATA_B3_SIZE);
  capiSetWord(request, CAPI_OFFSET_APPL_ID, static_cast<USHORT>(m_port->getApplicationId()));
  capiSetWord(request, CAPI_OFFSET_COMMAND, CapiDataB3Req);
  capiSetWord(request, CAPI_OFFSET_MESSAGE_NUMBER, m_port->nextMessageNumber());
  ULONG ncci = m_ncci;
  RtlCopyMemory(request + CAPI_OFFSET_ADDRESS, &ncci, sizeof(ncci));
  ULONGLONG pointer = reinterpret_cast<ULONG_PTR>(data);
  RtlCopyMemory(request + CAPI_OFFSET_DATA_POINTER, &pointer, sizeof(pointer));
  capiSetWord(request, CAPI_OFFSET_DATA_LENGTH, length);
  capiSetWord(request, CAPI_OFFSET_DATA_HANDLE, m_nextDataHandle);
  capiSetWord(request, CAPI_OFFSET_DATA_FLAGS, flags);
  traceMessage(request);
  ULONG result = m_port->putMessage(request);
  if (result != 0) {
    ISDNTRACE(ISDN_ERROR, dbError, "cmh=%p, ! dataB3Request failed 0x%X, ncci=%X", this, result, ncci);
    return static_cast<USHORT>(result);
  }
  m_nextDataHandle++;
  return 0;
}

USHORT CCapiMessageHandler::confirmReceive()
{
  ULONG entry = m_receiveRing[m_ringRead];
  USHORT saved = m_responseNumber;
  m_responseNumber = static_cast<USHORT>(entry >> 16);
  USHORT result = dataB3Response(static_cast<USHORT>(entry));
  m_responseNumber = saved;
  m_ringRead = (m_ringRead + 1) % ReceiveRingSize;
  return result;
}

// ---- posts ------------------------------------------------------------------------------------------------------

void CCapiMessageHandler::postConnectionFailed(USHORT infoB2, USHORT infoB3)
{
  ISDNTRACE(ISDN_CONNECTION, dbError, "! mh %p plci %.08x connection failed info B2 0x%X, info B3 0x%X", this, m_plci,
            infoB2, infoB3);
  notify(ieConnectionFailed, infoB2, infoB3);
}

void CCapiMessageHandler::postListenFailed(USHORT infoB2, USHORT infoB3)
{
  if (infoB2 != ReasonNoListen) {
    ISDNTRACE(ISDN_CONNECTION, dbError, "! mh %p plci %.08x listen failed info B2 0x%X, info B3 0x%X", this, m_plci,
              infoB2, infoB3);
  }
  notify(ieListenFailed, infoB2, infoB3);
}

void CCapiMessageHandler::postConnection(const char* text)
{
  ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p  plci %.08x postConnection()", this, m_plci);
  notify(ieConnected, reinterpret_cast<ULONG_PTR>(text));
}

void CCapiMessageHandler::postDisconnect(USHORT infoB2, USHORT infoB3)
{
  ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p plci %.08x postDisconnect(), infoB2 %.04X  infoB3 %.04X", this, m_plci,
            infoB2, infoB3);
  notify(ieDisconnected, infoB2, infoB3);
}

void CCapiMessageHandler::postHangup()
{
  ISDNTRACE(ISDN_CONNECTION, dbInfo, "mh %p  plci %.08x postHangup()", this, m_plci);
  notify(ieHangupDone);
}

void CCapiMessageHandler::postIncomingCall()
{
  decideIncomingCall(m_calledNumberText, m_callingNumberText, m_callingSubaddressText);
}

ULONG_PTR CCapiMessageHandler::decideIncomingCall(const char* called, const char* calling,
                                                  const char* callingSubaddress)
{
  ULONG_PTR answer = notify(ieIncomingCall, reinterpret_cast<ULONG_PTR>(called), reinterpret_cast<ULONG_PTR>(calling),
                            reinterpret_cast<ULONG_PTR>(callingSubaddress));
  if (answer == 0) {
    acceptCall(1);
  } else if (answer == 1) {
    acceptCall(0);
  }
  return answer;
}

// ---- teardown ---------------------------------------------------------------------------------------------------

// Stands in for the user's callback while shutDown waits; the user's context stays, so a post that races the
// swap reaches one callback or the other with the context it expects.
ULONG_PTR CCapiMessageHandler::hangupCallback(PVOID, ULONG event, CCapiMessageHandler* handler, ULONG_PTR a,
                                              ULONG_PTR b, ULONG_PTR c, ULONG_PTR d)
{
  if (event == ieHangupDone) {
    ISDNTRACE(ISDN_GENERAL, dbInfo, "hangup terminated, set event");
    KeSetEvent(&handler->m_hangupEvent, IO_NO_INCREMENT, FALSE);
  } else if (event == ieCapiMessage && handler->m_savedCallback != nullptr) {
    handler->m_savedCallback(handler->m_savedContext, event, handler, a, b, c, d);
  }
  return 0;
}

void CCapiMessageHandler::shutDown()
{
  switch (state()) {
  case ssIdle:
  case ssListenB2Pending:
  case ssWaitForConnectInd:
  case ssFailedCall:
  case ssDisconnect:
  case ssFailedListen:
    break;
  default: {
    ISDNTRACE(ISDN_ERROR, dbError, "! messagHandler::shutDown(), line not offline, hangup now");
    KeInitializeEvent(&m_hangupEvent, NotificationEvent, FALSE);
    m_savedContext = m_context;
    m_savedCallback = callback();
    ISDN_CALLBACK replacement = hangupCallback;
    __atomic_store_n(&m_callback, replacement, __ATOMIC_RELEASE);
    hangup(1);
    ISDNTRACE(ISDN_GENERAL, dbInfo, "wait for hangup result ...");
    LARGE_INTEGER timeout;
    timeout.QuadPart = -HangupWaitMilliseconds * HundredNanosecondsPerMillisecond;
    KeWaitForSingleObject(&m_hangupEvent, Executive, KernelMode, FALSE, &timeout);
    break;
  }
  }
  if (m_port != nullptr) {
    m_port->freeMessageBuffer(m_requestBuffer);
    m_port->freeMessageBuffer(m_responseBuffer);
    m_requestBuffer = nullptr;
    m_responseBuffer = nullptr;
    m_port->removeHandler(this);
  }
  freeNcpi();
}
