#include "CNdisMiniPortVC.h"

#include <initializer_list>
#include <new>

#include "CCallManager.h"
#include "CVcWork.h"
#include "KvmpaTrace.h"
#include "OidAnswer.h"

namespace {

constexpr ULONG ProtocolReservedLength = 32;
constexpr ULONG OverflowDescriptors = 2;
constexpr ULONG AllOnes = 0xFFFFFFFF;
const NDIS_HANDLE NoBufferPool = reinterpret_cast<NDIS_HANDLE>(static_cast<ULONG_PTR>(-1));
constexpr ULONG IncomingTokenRate = 8000;
constexpr ULONG IncomingBucketSize = 4096;
constexpr ULONG IncomingMaxSdu = 4096;
constexpr ULONG IncomingMediaFlags = TRANSMIT_VC | RECEIVE_VC;
constexpr ULONG LineCallInfoSlack = 64;
constexpr ULONG LinkSpeed = 640;
constexpr ULONG IncomingCallResult = 2;

// A line result reaches NDIS as success, pending or an error; any other value (a CAPI info, an NTSTATUS cut
// to 16 bits) is a failure.
NDIS_STATUS toNdisStatus(NDIS_STATUS status)
{
  if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING ||
      (static_cast<ULONG>(status) & 0xC0000000u) == 0xC0000000u) {
    return status;
  }
  return NDIS_STATUS_FAILURE;
}

class CRaisedIrql {
public:
  CRaisedIrql() { KeRaiseIrql(DISPATCH_LEVEL, &m_old); }
  ~CRaisedIrql() { KeLowerIrql(m_old); }

private:
  KIRQL m_old;
};

// Where the media parameters follow the call-manager parameters with CallMgrSpecific of the given length: right
// behind them, at the record's alignment (8 bytes on x64, where a record at 76 would be misaligned).
ULONG mediaOffset(ULONG callMgrSpecificLength)
{
  constexpr ULONG alignment = alignof(CO_MEDIA_PARAMETERS);
  return (sizeof(CO_CALL_MANAGER_PARAMETERS) + callMgrSpecificLength + alignment - 1) & ~(alignment - 1);
}

ULONG boundedLength(const char* text, ULONG limit)
{
  ULONG length = 0;
  while (length < limit && text[length] != '\0') {
    length++;
  }
  return length;
}

} // namespace

CNdisMiniPortVC::CNdisMiniPortVC()
    : m_callParameters{}, m_callParameterBuffer{}, m_dialString{}, m_mediaFlags(0), m_addressId(0), m_lineId(0),
      m_ndisVcHandle(nullptr), m_callManager(nullptr),
      m_sap(nullptr), m_linkInfo{}, m_statistics{}, m_compressionInfo{}, m_adapterHandle(nullptr),
      m_partyHandle(nullptr), m_packetPool(nullptr), m_bufferPool(NoBufferPool), m_state(vctIdle), m_incoming(0),
      m_txFreeQueue("vc.txFreeQueue"), m_rxFreeQueue("vc.rxFreeQueue"), m_txQueue("vc.txQueue"),
      m_rxQueue("vc.rxQueue"), m_makeCallPending(0), m_closePending(0),
      m_deletePending(0), m_deleteWork{}, m_listenTimer{}, m_listenTimerReady(false), m_listenWork{}
{
  KeInitializeSpinLock(&m_sendLock);
}

CNdisMiniPortVC::~CNdisMiniPortVC()
{
  MPTRACE(MP_LIFETIME, dbInfo, "~CNdisMiniPortVC %p", this);
  MPTRACE(MP_LIFETIME, dbInfo, "txFreeQueue Size %d", m_txFreeQueue.count());
  MPTRACE(MP_LIFETIME, dbInfo, "rxFreeQueue Size %d", m_rxFreeQueue.count());
  MPTRACE(MP_LIFETIME, dbInfo, "txQueue Size %d", m_txQueue.count());
  MPTRACE(MP_LIFETIME, dbInfo, "rxQueue Size %d", m_rxQueue.count());
  cancelListenRetry();
  m_txFreeQueue.deleteAll();
  m_txQueue.deleteAll();
  // The receive nodes' packets go back before their pool.
  for (CDoubleList<CNdisRequestNode>* queue : {&m_rxFreeQueue, &m_rxQueue}) {
    while (CNdisRequestNode* node = queue->removeHead()) {
      node->freePacket();
      delete node;
    }
  }
  if (m_packetPool != nullptr) {
    NdisFreePacketPool(m_packetPool);
  }
  if (m_bufferPool != NoBufferPool) {
    NdisFreeBufferPool(m_bufferPool);
  }
}

const char* CNdisMiniPortVC::stateName(VcState state)
{
  static const char* const names[] = {"vctIdle",          "vctConnectPending", "vctConnected",    "vctHangupPending",
                                      "vctListenPending", "vctDisconnected",   "vctIncomingCall", "vctCallAccepted"};
  return state < ARRAYSIZE(names) ? names[state] : "?";
}

void CNdisMiniPortVC::setState(VcState state)
{
  VcState old = static_cast<VcState>(__atomic_exchange_n(&m_state, state, __ATOMIC_ACQ_REL));
  MPTRACE(MP_LIFETIME, dbInfo, "vc set state <%s> -> <%s>", stateName(old), stateName(state));
}

NDIS_STATUS CNdisMiniPortVC::init(CCallManager* callManager, NDIS_HANDLE ndisVcHandle, CSAP* sap)
{
  m_callManager = callManager;
  m_ndisVcHandle = ndisVcHandle;
  m_sap = sap;
  setIncoming(0);
  RtlZeroMemory(&m_statistics, sizeof(m_statistics));
  RtlZeroMemory(&m_linkInfo, sizeof(m_linkInfo));
  RtlZeroMemory(&m_compressionInfo, sizeof(m_compressionInfo));
  m_linkInfo.MaxSendFrameSize = m_linkInfo.MaxRecvFrameSize = netDataSize();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (m_packetPool == nullptr) {
    makePools();
    status = m_packetPool != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
  }
  return status;
}

void CNdisMiniPortVC::makePools()
{
  ULONG count = netPacketCount();
  ULONG size = netDataSize();
  NDIS_STATUS status;
  NdisAllocatePacketPoolEx(&status, &m_packetPool, count, OverflowDescriptors, ProtocolReservedLength);
  if (status != NDIS_STATUS_SUCCESS) {
    dbPrint(dbError, "! NdisAllocatePacketPool failed %X", status);
    m_packetPool = nullptr;
    return;
  }
  MPTRACE(MP_LIFETIME, dbInfo, "new ndis packet pool %p for %d packets", m_packetPool, count);
  // Made here, at PASSIVE_LEVEL, for the listen retries that line events schedule at any IRQL.
  if (m_adapterHandle != nullptr) {
    NdisMInitializeTimer(&m_listenTimer, m_adapterHandle, listenRetryTimer, this);
    m_listenTimerReady = true;
  }
  if (m_bufferPool == NoBufferPool) {
    NdisAllocateBufferPool(&status, &m_bufferPool, AllOnes);
    if (status != NDIS_STATUS_SUCCESS) {
      dbPrint(dbError, "! NdisAllocateBufferPool() failed %X", status);
      m_bufferPool = NoBufferPool;
      return;
    }
    if (m_bufferPool == nullptr) {
      MPTRACE(MP_LIFETIME, dbInfo, "NdisAllocateBufferPool with success in pool handle ZERO");
    } else {
      MPTRACE(MP_LIFETIME, dbInfo, "new ndis buffer pool %p for %d buffer", m_bufferPool, AllOnes);
    }
  }
  for (ULONG index = 0; index < count; index++) {
    auto* node = new (std::nothrow) CNdisRequestNode();
    if (node == nullptr) {
      break;
    }
    if (node->allocData(size, 0) != NDIS_STATUS_SUCCESS) {
      delete node;
      break;
    }
    m_txFreeQueue.insertTail(node);
  }
  for (ULONG index = 0; index < ReceiveNodes; index++) {
    auto* node = new (std::nothrow) CNdisRequestNode();
    if (node == nullptr) {
      break;
    }
    if (node->initPacket(size, m_packetPool, m_bufferPool, 0) != NDIS_STATUS_SUCCESS) {
      node->freePacket();
      delete node;
      break;
    }
    m_rxFreeQueue.insertTail(node);
  }
}

// ---- call control ------------------------------------------------------------------------------------------

NDIS_STATUS CNdisMiniPortVC::copyCallParameters(PCO_CALL_PARAMETERS callParameters)
{
  PCO_CALL_MANAGER_PARAMETERS manager = callParameters->CallMgrParameters;
  PCO_MEDIA_PARAMETERS media = callParameters->MediaParameters;
  ULONG managerSize = mediaOffset(manager->CallMgrSpecific.Length);
  ULONG mediaSize = sizeof(CO_MEDIA_PARAMETERS) + media->MediaSpecific.Length;
  // Each length is checked on its own first, so that their sum cannot wrap.
  if (manager->CallMgrSpecific.Length > CallParameterBufferSize ||
      media->MediaSpecific.Length > CallParameterBufferSize || managerSize + mediaSize > CallParameterBufferSize) {
    MPTRACE(MP_ERROR, dbError, "! call parameters too large (%d:%d)", managerSize + mediaSize, CallParameterBufferSize);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  m_callParameters.Flags = callParameters->Flags;
  RtlCopyMemory(m_callParameterBuffer, manager, sizeof(CO_CALL_MANAGER_PARAMETERS) + manager->CallMgrSpecific.Length);
  m_callParameters.CallMgrParameters = reinterpret_cast<PCO_CALL_MANAGER_PARAMETERS>(m_callParameterBuffer);
  RtlCopyMemory(m_callParameterBuffer + managerSize, media, mediaSize);
  m_callParameters.MediaParameters = reinterpret_cast<PCO_MEDIA_PARAMETERS>(m_callParameterBuffer + managerSize);
  m_dialString[0] = '\0';
  if (media->MediaSpecific.Length < sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS)) {
    return NDIS_STATUS_SUCCESS;
  }
  auto* tapi = reinterpret_cast<PCO_AF_TAPI_MAKE_CALL_PARAMETERS>(media->MediaSpecific.Parameters);
  m_mediaFlags = media->Flags;
  m_lineId = tapi->ulLineID;
  m_addressId = tapi->ulAddressID;
  // DestAddress is read up to its Length and at most 40 characters; the scan stops at a zero or the end.
  ULONG characters = tapi->DestAddress.Length / sizeof(WCHAR);
  if (characters > MaxDestinationCharacters) {
    characters = MaxDestinationCharacters;
  }
  const UCHAR* source = reinterpret_cast<const UCHAR*>(&tapi->DestAddress) + tapi->DestAddress.Offset;
  const UCHAR* end = reinterpret_cast<const UCHAR*>(media->MediaSpecific.Parameters) + media->MediaSpecific.Length;
  if (tapi->DestAddress.Offset > media->MediaSpecific.Length || source + characters * sizeof(WCHAR) > end) {
    return NDIS_STATUS_INVALID_LENGTH;
  }
  WCHAR work[MaxDestinationCharacters];
  RtlCopyMemory(work, source, characters * sizeof(WCHAR));
  ULONG length = 0;
  for (ULONG index = 0; index < characters && work[index] != 0; index++) {
    char digit = static_cast<char>(work[index] & 0xFF);
    if ((digit >= '0' && digit <= '9') || digit == '#' || digit == '*') {
      m_dialString[length++] = digit;
    }
  }
  m_dialString[length] = '\0';
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CNdisMiniPortVC::makeCall(PCO_CALL_PARAMETERS callParameters, NDIS_HANDLE ndisPartyHandle,
                                      PNDIS_HANDLE partyContext)
{
  MPTRACE(MP_CALL, dbInfo, "makeCall() flags %X", callParameters->Flags);
  setIncoming(0);
  if (partyContext != nullptr) {
    *partyContext = nullptr;
  }
  m_partyHandle = ndisPartyHandle;
  NDIS_STATUS status = copyCallParameters(callParameters);
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  // Set before the line starts: its outcome may arrive before netConnect returns.
  __atomic_store_n(&m_makeCallPending, 1, __ATOMIC_RELEASE);
  status = toNdisStatus(netConnect(m_dialString, nullptr, nullptr));
  if (status == NDIS_STATUS_PENDING) {
    // Unless the outcome has arrived already.
    if (__atomic_load_n(&m_makeCallPending, __ATOMIC_ACQUIRE) != 0) {
      setState(vctConnectPending);
    }
    return status;
  }
  __atomic_store_n(&m_makeCallPending, 0, __ATOMIC_RELEASE);
  return status;
}

void CNdisMiniPortVC::completeMakeCall(NDIS_STATUS status, PCO_CALL_PARAMETERS callParameters)
{
  if (__atomic_exchange_n(&m_makeCallPending, 0, __ATOMIC_ACQ_REL) != 0) {
    NdisCmMakeCallComplete(status, m_ndisVcHandle, m_partyHandle, nullptr, callParameters);
  }
}

NDIS_STATUS CNdisMiniPortVC::makeListen()
{
  if (m_sap == nullptr) {
    MPTRACE(MP_CALL, dbInfo, "! makeListen() failed, no registered SAP");
    return NDIS_STATUS_FAILURE;
  }
  if (state() != vctListenPending) {
    setState(vctListenPending);
  }
  setIncoming(0);
  NDIS_STATUS status = toNdisStatus(netListen());
  if (status != NDIS_STATUS_PENDING && status != NDIS_STATUS_SUCCESS) {
    scheduleListenRetry();
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CNdisMiniPortVC::stopListen()
{
  netStopListen();
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The client's decision and the line's events in one order.
class LineExclusive {
public:
  explicit LineExclusive(CNdisMiniPortVC* vc) : m_vc(vc), m_entered(vc->netEnterExclusive()) {}
  ~LineExclusive() { m_vc->netLeaveExclusive(m_entered); }
  LineExclusive(const LineExclusive&) = delete;
  LineExclusive& operator=(const LineExclusive&) = delete;

private:
  CNdisMiniPortVC* m_vc;
  PVOID m_entered;
};

} // namespace

NDIS_STATUS CNdisMiniPortVC::closeCall(NDIS_HANDLE, PVOID, UINT)
{
  LineExclusive exclusive(this);
  VcState current = state();
  MPTRACE(MP_LIFETIME, dbInfo, "closeCall in state <%s> ", stateName(current));
  if (current == vctConnectPending || current == vctConnected || current == vctIncomingCall ||
      current == vctCallAccepted) {
    // A make call still pending is answered first: NDIS wants it completed, also when it fails.
    completeMakeCall(NDIS_STATUS_FAILURE, nullptr);
    __atomic_store_n(&m_closePending, 1, __ATOMIC_RELEASE);
    NDIS_STATUS status = toNdisStatus(netDisconnect());
    if (status != NDIS_STATUS_PENDING) {
      __atomic_store_n(&m_closePending, 0, __ATOMIC_RELEASE);
    }
    return status;
  }
  setState(vctIdle);
  deactivateNdisVc();
  if (incoming()) {
    deleteNdisVcLater();
  }
  return NDIS_STATUS_SUCCESS;
}

void CNdisMiniPortVC::deactivateNdisVc()
{
  MPTRACE(MP_LIFETIME, dbInfo, "call NdisMCmDeactivateVc");
  NDIS_STATUS status = NdisMCmDeactivateVc(m_ndisVcHandle);
  MPTRACE(MP_LIFETIME, dbInfo, "NdisMCmDeactivateVc returns %08X", status);
}

void CNdisMiniPortVC::deleteNdisVcLater()
{
  if (__atomic_exchange_n(&m_deletePending, 1, __ATOMIC_ACQ_REL) != 0) {
    return;
  }
  g_vcWork.queue(&m_deleteWork, deleteNdisVcWork, this);
}

VOID NTAPI CNdisMiniPortVC::deleteNdisVcWork(PNDIS_WORK_ITEM, PVOID context)
{
  auto* vc = static_cast<CNdisMiniPortVC*>(context);
  NDIS_HANDLE handle = vc->m_ndisVcHandle;
  vc->m_ndisVcHandle = nullptr;
  vc->setIncoming(0);
  if (vc->m_sap != nullptr && vc->state() == vctIdle) {
    // The client's close that queued this work may have come inside the line's clearing, which is still running.
    vc->netWaitIdle();
    vc->makeListen();
  }
  __atomic_store_n(&vc->m_deletePending, 0, __ATOMIC_RELEASE);
  // The last step on the VC: once the client has its ClDeleteVc it may close the address family, whose call
  // manager (and this VC with it) goes once this work is done.
  NDIS_STATUS status = NdisMCmDeleteVc(handle);
  MPTRACE(MP_CALL, dbInfo, "called NdisMCmDeleteVc for once incoming conn. res %08X", status);
  g_vcWork.done();
}

void CNdisMiniPortVC::incomingCallComplete(NDIS_STATUS status, PCO_CALL_PARAMETERS callParameters)
{
  LineExclusive exclusive(this);
  bool accept;
  if (status != NDIS_STATUS_SUCCESS) {
    accept = callParameters != nullptr && (callParameters->Flags & CALL_PARAMETERS_CHANGED) != 0;
    if (accept) {
      MPTRACE(MP_CALL, dbInfo, "call parameters changed");
    }
  } else if (state() != vctIncomingCall) {
    MPTRACE(MP_CALL, dbInfo, "call accepted from ndis, bad we have no incoming call from network");
    MPTRACE(MP_CALL, dbInfo, " activate VC, deactivate VC and call NdisCMDispatchIcomingCloseCall");
    NdisMCmActivateVc(m_ndisVcHandle, &m_callParameters);
    NdisMCmDeactivateVc(m_ndisVcHandle);
    NdisCmDispatchIncomingCloseCall(NDIS_STATUS_SUCCESS, m_ndisVcHandle, nullptr, 0);
    return;
  } else {
    MPTRACE(MP_CALL, dbInfo, "call accepted from ndis");
    accept = true;
  }
  if (accept) {
    acceptIncomingCall();
  } else {
    rejectIncomingCall();
  }
}

void CNdisMiniPortVC::acceptIncomingCall()
{
  MPTRACE(MP_CALL, dbInfo, "accept call for vc %p", this);
  setIncoming(1);
  netAcceptCall();
  netStopListen();
  setState(vctCallAccepted);
  stopListen();
}

void CNdisMiniPortVC::rejectIncomingCall()
{
  dbPrint(dbError, "! reject call, some errors, release vc %p", this);
  netRejectCall();
  deactivateNdisVc();
  deleteNdisVcLater();
  setState(vctListenPending);
}

void CNdisMiniPortVC::onFailedCall(ULONG reason1, ULONG reason2)
{
  MPTRACE(MP_CALL, dbInfo, "onFailedCall() vc %p, reason %X %X", this, reason1, reason2);
  setState(vctIdle);
  completeMakeCall(NDIS_STATUS_FAILURE, nullptr);
}

void CNdisMiniPortVC::onFailedListen(ULONG reason1, ULONG reason2)
{
  MPTRACE(MP_CALL, dbInfo, "onFailedListen() vc %p, reason %X %X", this, reason1, reason2);
  VcState current = state();
  if (current == vctCallAccepted || current == vctIncomingCall) {
    // The network cleared a call offered to or accepted by NDIS before it connected.
    remoteCloseOfIncoming();
    return;
  }
  scheduleListenRetry();
}

void CNdisMiniPortVC::onConnect(ULONG)
{
  MPTRACE(MP_CALL, dbInfo, "onConnect(), vc %p", this);
  VcState current = state();
  if (current != vctIncomingCall && current != vctCallAccepted) {
    MPTRACE(MP_CALL, dbInfo, "NdisMCmActiveVc(), vc %p", this);
    NdisMCmActivateVc(m_ndisVcHandle, &m_callParameters);
    setState(vctConnected);
    MPTRACE(MP_CALL, dbInfo, "NdisMCmMakeCallComplete()");
    completeMakeCall(NDIS_STATUS_SUCCESS, &m_callParameters);
    return;
  }
  setState(vctConnected);
  NdisCmDispatchCallConnected(m_ndisVcHandle);
}

void CNdisMiniPortVC::remoteCloseOfIncoming()
{
  VcState current = state();
  setState(vctDisconnected);
  txFlush();
  if (current == vctIncomingCall) {
    // Offered and not yet answered: the client's answer closes it.
    return;
  }
  MPTRACE(MP_CALL, dbInfo, "call NdisMCmDispatchIncomingCloseCall()");
  NdisCmDispatchIncomingCloseCall(NDIS_STATUS_SUCCESS, m_ndisVcHandle, nullptr, 0);
}

void CNdisMiniPortVC::onDisconnect(ULONG reason1, ULONG reason2)
{
  MPTRACE(MP_CALL, dbInfo, "onDisconnect(%s) vc %p, reason %X %X", incoming() ? "incoming" : "outgoing", this, reason1,
          reason2);
  if (incoming() || state() == vctIncomingCall) {
    remoteCloseOfIncoming();
    return;
  }
  setState(vctDisconnected);
  txFlush();
  MPTRACE(MP_CALL, dbInfo, "call NdisMCmDispatchIncomingCloseCall()");
  NdisCmDispatchIncomingCloseCall(NDIS_STATUS_SUCCESS, m_ndisVcHandle, nullptr, 0);
  if (m_sap != nullptr) {
    makeListen();
  }
}

void CNdisMiniPortVC::onHangup()
{
  MPTRACE(MP_CALL, dbInfo, "onHangup() vc %p, call NdisMCmDeactivateVc, NdisMCmCloseCallComplete", this);
  txFlush();
  setState(vctIdle);
  NdisMCmDeactivateVc(m_ndisVcHandle);
  if (__atomic_exchange_n(&m_closePending, 0, __ATOMIC_ACQ_REL) != 0) {
    NdisCmCloseCallComplete(NDIS_STATUS_SUCCESS, m_ndisVcHandle, nullptr);
  }
  if (incoming()) {
    deleteNdisVcLater();
  }
}

void CNdisMiniPortVC::onRejectCall()
{
  MPTRACE(MP_CALL, dbInfo, "onRejectCall() vc %p", this);
}

void CNdisMiniPortVC::buildIncomingCallParameters(const char* called, const char* calling)
{
  ULONG calledLength = boundedLength(called, MaxNumberLength);
  ULONG callingLength = boundedLength(calling, MaxNumberLength);
  RtlZeroMemory(m_callParameterBuffer, sizeof(m_callParameterBuffer));
  auto* manager = reinterpret_cast<PCO_CALL_MANAGER_PARAMETERS>(m_callParameterBuffer);
  auto* media = reinterpret_cast<PCO_MEDIA_PARAMETERS>(m_callParameterBuffer + mediaOffset(0));
  m_callParameters.Flags = 0;
  m_callParameters.CallMgrParameters = manager;
  m_callParameters.MediaParameters = media;
  for (FLOWSPEC* flow : {&manager->Transmit, &manager->Receive}) {
    flow->TokenRate = IncomingTokenRate;
    flow->TokenBucketSize = IncomingBucketSize;
    flow->PeakBandwidth = IncomingTokenRate;
    flow->MaxSduSize = IncomingMaxSdu;
  }
  ULONG infoSize = sizeof(LINE_CALL_INFO) + callingLength + calledLength;
  media->Flags = IncomingMediaFlags;
  media->MediaSpecific.Length = infoSize + LineCallInfoSlack;
  auto* tapi = reinterpret_cast<PCO_AF_TAPI_INCOMING_CALL_PARAMETERS>(media->MediaSpecific.Parameters);
  tapi->ulLineID = m_sap->getLineID();
  tapi->ulAddressID = m_sap->getAddressID();
  tapi->ulFlags = CO_TAPI_FLAG_INCOMING_CALL;
  tapi->LineCallInfo.Length = tapi->LineCallInfo.MaximumLength = static_cast<USHORT>(infoSize);
  tapi->LineCallInfo.Offset = sizeof(NDIS_VAR_DATA_DESC);
  auto* info =
      reinterpret_cast<PLINE_CALL_INFO>(reinterpret_cast<PUCHAR>(&tapi->LineCallInfo) + tapi->LineCallInfo.Offset);
  info->ulTotalSize = info->ulNeededSize = info->ulUsedSize = infoSize;
  info->ulLineDeviceID = tapi->ulLineID;
  info->ulAddressID = tapi->ulAddressID;
  info->ulBearerMode = LINEBEARERMODE_DATA;
  info->ulRate = LinkSpeed;
  info->ulMediaMode = m_sap->getMediaMode();
  info->ulOrigin = LINECALLORIGIN_EXTERNAL;
  info->ulReason = LINECALLREASON_DIRECT;
  info->ulTrunk = AllOnes;
  info->ulCallerIDFlags = LINECALLPARTYID_ADDRESS;
  info->ulCallerIDSize = callingLength;
  info->ulCallerIDOffset = sizeof(LINE_CALL_INFO);
  info->ulCalledIDFlags = LINECALLPARTYID_ADDRESS;
  info->ulCalledIDSize = calledLength;
  info->ulCalledIDOffset = sizeof(LINE_CALL_INFO) + callingLength;
  info->ulCallerIDAddressType = LINEADDRESSTYPE_PHONENUMBER;
  info->ulCalledIDAddressType = LINEADDRESSTYPE_PHONENUMBER;
  PUCHAR numbers = reinterpret_cast<PUCHAR>(info) + sizeof(LINE_CALL_INFO);
  RtlCopyMemory(numbers, calling, callingLength);
  RtlCopyMemory(numbers + callingLength, called, calledLength);
}

ULONG CNdisMiniPortVC::onIncommingCall(const char* called, const char* calling, ULONG)
{
  // One NDIS VC at a time: a call offered while the last one's is not yet deleted is turned away.
  if (m_ndisVcHandle != nullptr || __atomic_load_n(&m_deletePending, __ATOMIC_ACQUIRE) != 0 || m_sap == nullptr) {
    netRejectCall();
    return IncomingCallResult;
  }
  setIncoming(0);
  MPTRACE(MP_CALL, dbInfo, "onIncommingCall() vc %p, called address <%s> calling address <%s>", this, called, calling);
  MPTRACE(MP_CALL, dbInfo, "call NdisMCmCreateVc() for mp %p af %p context %p", m_adapterHandle,
          m_callManager->ndisAfHandle(), this);
  NDIS_HANDLE handle = nullptr;
  NDIS_STATUS status = NdisMCmCreateVc(m_adapterHandle, m_callManager->ndisAfHandle(), this, &handle);
  if (status != NDIS_STATUS_SUCCESS) {
    dbPrint(dbError, "! NdisMCmCreateVc() failed %X, reject call", status);
    netRejectCall();
    return IncomingCallResult;
  }
  m_ndisVcHandle = handle;
  setIncoming(1);
  MPTRACE(MP_CALL, dbInfo, "new ndis VC handle %p", handle);
  buildIncomingCallParameters(called, calling);
  MPTRACE(MP_CALL, dbInfo, "NdisMCmActivateVc() for sap handle %p", m_sap->ndisSapHandle());
  status = NdisMCmActivateVc(handle, &m_callParameters);
  if (status == NDIS_STATUS_SUCCESS) {
    WAN_CO_LINKPARAMS link = {LinkSpeed, LinkSpeed, netPacketCount()};
    MPTRACE(MP_CALL, dbInfo, "NdisMCmActivateVc Success. Inidcate NDIS_STATUS_WAN_CO_LINKPARAMS now");
    NdisMCoIndicateStatus(m_adapterHandle, handle, NDIS_STATUS_WAN_CO_LINKPARAMS, &link, sizeof(link));
  } else if (status == NDIS_STATUS_PENDING) {
    MPTRACE(MP_CALL, dbInfo, "NdisMCmActivateVc returned pending");
  } else {
    dbPrint(dbError, "NdisMCmActivateVc failed %X", status);
    NdisMCmDeleteVc(handle);
    m_ndisVcHandle = nullptr;
    setIncoming(0);
    netRejectCall();
    return IncomingCallResult;
  }
  setState(vctIncomingCall);
  status = NdisCmDispatchIncomingCall(m_sap->ndisSapHandle(), handle, &m_callParameters);
  if (status == NDIS_STATUS_PENDING) {
    MPTRACE(MP_CALL, dbInfo, "NdisMCmDispatchIncomingCall returns pending");
  } else if (status == NDIS_STATUS_SUCCESS) {
    // The client accepted at once: that is its incoming-call completion.
    MPTRACE(MP_CALL, dbInfo, "NdisMCmDispatchIncomingCall completed synchronously");
    incomingCallComplete(NDIS_STATUS_SUCCESS, &m_callParameters);
  } else {
    failedDispatch(status);
  }
  return IncomingCallResult;
}

void CNdisMiniPortVC::failedDispatch(NDIS_STATUS status)
{
  dbPrint(dbError, "NdisMCmDispatchIncomingCall failed %X", status);
  deactivateNdisVc();
  deleteNdisVcLater();
  netRejectCall();
  makeListen();
}

void CNdisMiniPortVC::scheduleListenRetry()
{
  if (m_sap == nullptr || m_adapterHandle == nullptr) {
    return;
  }
  if (m_listenTimerReady) {
    NdisMSetTimer(&m_listenTimer, ListenRetryMilliseconds);
  }
}

void CNdisMiniPortVC::cancelListenRetry()
{
  if (m_listenTimerReady) {
    BOOLEAN cancelled;
    NdisMCancelTimer(&m_listenTimer, &cancelled);
  }
}

// The timer runs at DISPATCH_LEVEL; the listen may have to open kvcapi's device again, which only PASSIVE_LEVEL
// can, so the retry runs from a work item.
VOID NTAPI CNdisMiniPortVC::listenRetryTimer(PVOID, PVOID context, PVOID, PVOID)
{
  auto* vc = static_cast<CNdisMiniPortVC*>(context);
  g_vcWork.queue(&vc->m_listenWork, listenRetryWork, vc);
}

VOID NTAPI CNdisMiniPortVC::listenRetryWork(PNDIS_WORK_ITEM, PVOID context)
{
  auto* vc = static_cast<CNdisMiniPortVC*>(context);
  if (vc->m_sap != nullptr) {
    vc->makeListen();
  }
  g_vcWork.done();
}

void CNdisMiniPortVC::release()
{
  cancelListenRetry();
  m_callManager->releaseVC(this);
}

// ---- data path ---------------------------------------------------------------------------------------------

void CNdisMiniPortVC::sendPackets(PPNDIS_PACKET packets, UINT count)
{
  for (UINT index = 0; index < count; index++) {
    PNDIS_PACKET completeNow = nullptr;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    sendPacket(packets[index], &completeNow, &status);
    if (completeNow != nullptr) {
      CRaisedIrql dispatchLevel;
      NdisMCoSendComplete(status, m_ndisVcHandle, completeNow);
    }
  }
}

void CNdisMiniPortVC::sendPacket(PNDIS_PACKET packet, PNDIS_PACKET* completeNow, NDIS_STATUS* completeStatus)
{
  KIRQL irql;
  KeAcquireSpinLock(&m_sendLock, &irql);
  CNdisRequestNode* node = m_txFreeQueue.removeHead();
  NDIS_STATUS status = NDIS_STATUS_PENDING;
  if (node == nullptr) {
    dbPrint(dbError, "! alloc request node failed, tx size %d", m_txQueue.count());
    status = NDIS_STATUS_RESOURCES;
  } else if (!node->copyFromPacket(packet)) {
    MPTRACE(MP_ERROR, dbError, "! packet longer than %d bytes", netDataSize());
    m_txFreeQueue.insertTail(node);
    status = NDIS_STATUS_INVALID_LENGTH;
  } else {
    m_txQueue.insertTail(node);
    if (netTransmitData(node->getData(), node->getLength()) != NDIS_STATUS_PENDING) {
      dbPrint(dbError, "! netTransmitData() failed");
      // The line never confirms a block it refused; under the send lock the node is still the newest.
      m_txQueue.remove(node);
      m_txFreeQueue.insertTail(node);
      status = NDIS_STATUS_FAILURE;
    }
  }
  KeReleaseSpinLock(&m_sendLock, irql);
  NDIS_SET_PACKET_STATUS(packet, status);
  if (status != NDIS_STATUS_PENDING) {
    *completeNow = packet;
    *completeStatus = status;
  }
}

void CNdisMiniPortVC::txFlush()
{
  if (m_txQueue.count() != 0) {
    MPTRACE(MP_LIFETIME, dbInfo, "txFlush(), %d nodes pending", m_txQueue.count());
  }
  CRaisedIrql dispatchLevel;
  while (CNdisRequestNode* node = m_txQueue.removeHead()) {
    PNDIS_PACKET packet = node->packet();
    m_txFreeQueue.insertTail(node);
    NdisMCoSendComplete(NDIS_STATUS_SUCCESS, m_ndisVcHandle, packet);
  }
}

void CNdisMiniPortVC::onTxData(ULONG info)
{
  CNdisRequestNode* node = m_txQueue.removeHead();
  if (node == nullptr) {
    dbPrint(dbError, "! onTxData() node in tx queue expected");
    return;
  }
  PNDIS_PACKET packet = node->packet();
  ULONG length = node->getLength();
  m_txFreeQueue.insertTail(node);
  if (info == 0) {
    __atomic_add_fetch(&m_statistics.FramesSent, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&m_statistics.BytesSent, length, __ATOMIC_RELAXED);
  }
  CRaisedIrql dispatchLevel;
  NdisMCoSendComplete(info == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE, m_ndisVcHandle, packet);
}

void CNdisMiniPortVC::onRxData(const UCHAR* data, ULONG length)
{
  if (length > netDataSize()) {
    MPTRACE(MP_ERROR, dbError, "! on rx data, illegal data length %d", length);
    // Dropped whole, not delivered cut: a part of a frame is no frame.
    __atomic_add_fetch(&m_statistics.FramingErrors, 1, __ATOMIC_RELAXED);
    netConfirmReceive();
    return;
  }
  __atomic_add_fetch(&m_statistics.FramesRcvd, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&m_statistics.BytesRcvd, length, __ATOMIC_RELAXED);
  if (m_ndisVcHandle == nullptr) {
    MPTRACE(MP_ERROR, dbError, "! on rx data, no vc handle");
  } else if (CNdisRequestNode* node = m_rxFreeQueue.removeHead()) {
    if (node->registerPacket(data, length, this) != NDIS_STATUS_SUCCESS) {
      MPTRACE(MP_ERROR, dbError, "! register rx data failed");
    } else {
      NdisMCoIndicateReceivePacket(m_ndisVcHandle, node->packetArray(), 1);
      if (m_adapterHandle != nullptr) {
        NdisMCoReceiveComplete(m_adapterHandle);
      } else {
        MPTRACE(MP_ERROR, dbError, "! cannot call NdisMCoReceiveComplete(), no handle");
      }
    }
    m_rxFreeQueue.insertTail(node);
  } else {
    dbPrint(dbError, "! alloc request node failed, rx size %d", m_rxQueue.count());
    __atomic_add_fetch(&m_statistics.BufferOverrunErrors, 1, __ATOMIC_RELAXED);
  }
  netConfirmReceive();
}

void CNdisMiniPortVC::onReturnPacket(PNDIS_PACKET packet, NDIS_HANDLE adapterHandle)
{
  m_adapterHandle = adapterHandle;
  CNdisRequestNode* node = m_rxQueue.removeHead();
  MPTRACE(MP_LIFETIME, dbInfo, "onReturnPacket(), node %p, ndisPacket %p", node, packet);
  if (node != nullptr) {
    if (m_bufferPool != NoBufferPool) {
      node->releaseBuffer();
    }
    m_rxFreeQueue.insertTail(node);
  }
  netConfirmReceive();
}

// ---- OIDs --------------------------------------------------------------------------------------------------

NDIS_STATUS CNdisMiniPortVC::coRequest(PNDIS_REQUEST request)
{
  return dispatchRequest(*this, request);
}

NDIS_STATUS CNdisMiniPortVC::queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                              PULONG bytesNeeded)
{
  switch (oid) {
  case OID_GEN_CO_MEDIA_CONNECT_STATUS:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_CO_MEDIA_CONNECT_STATUS");
    return answerOid(state() == vctConnected ? NdisMediaStateConnected : NdisMediaStateDisconnected, buffer, length,
                     bytesWritten, bytesNeeded);
  case OID_GEN_CO_VENDOR_DRIVER_VERSION:
    MPTRACE(MP_OID, dbInfo, "OID_GEN_CO_VENDOR_DRIVER_VERSION");
    return answerOid(0x100, buffer, length, bytesWritten, bytesNeeded);
  case OID_WAN_CO_GET_LINK_INFO:
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_GET_LINK_INFO");
    return answerOid(&m_linkInfo, sizeof(m_linkInfo), buffer, length, bytesWritten, bytesNeeded);
  case OID_WAN_CO_GET_COMP_INFO:
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_GET_COMP_INFO");
    return answerOid(&m_compressionInfo, sizeof(m_compressionInfo), buffer, length, bytesWritten, bytesNeeded);
  case OID_WAN_CO_GET_STATS_INFO: {
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_GET_STATS_INFO");
    NDIS_WAN_CO_GET_STATS_INFO snapshot;
    const ULONG* counters = reinterpret_cast<const ULONG*>(&m_statistics);
    ULONG* copy = reinterpret_cast<ULONG*>(&snapshot);
    for (ULONG index = 0; index < sizeof(snapshot) / sizeof(ULONG); index++) {
      copy[index] = __atomic_load_n(&counters[index], __ATOMIC_RELAXED);
    }
    return answerOid(&snapshot, sizeof(snapshot), buffer, length, bytesWritten, bytesNeeded);
  }
  default:
    MPTRACE(MP_ERROR, dbError, "! queryInformation: invalid OID %X for VC", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS CNdisMiniPortVC::setInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead,
                                            PULONG bytesNeeded)
{
  switch (oid) {
  case OID_WAN_CO_SET_LINK_INFO:
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_SET_LINK_INFO");
    if (length < sizeof(m_linkInfo)) {
      return refuseShortBuffer(sizeof(m_linkInfo), bytesRead, bytesNeeded);
    }
    RtlCopyMemory(&m_linkInfo, buffer, sizeof(m_linkInfo));
    MPTRACE(MP_OID, dbInfo, "MaxSendFrameSize  %d", m_linkInfo.MaxSendFrameSize);
    MPTRACE(MP_OID, dbInfo, "MaxRecvFrameSize  %d", m_linkInfo.MaxRecvFrameSize);
    *bytesRead = sizeof(m_linkInfo);
    return NDIS_STATUS_SUCCESS;
  case OID_WAN_CO_SET_COMP_INFO:
    MPTRACE(MP_OID, dbInfo, "OID_WAN_CO_SET_COMP_INFO");
    if (length < sizeof(m_compressionInfo)) {
      return refuseShortBuffer(sizeof(m_compressionInfo), bytesRead, bytesNeeded);
    }
    RtlCopyMemory(&m_compressionInfo, buffer, sizeof(m_compressionInfo));
    *bytesRead = sizeof(m_compressionInfo);
    return NDIS_STATUS_SUCCESS;
  default:
    MPTRACE(MP_ERROR, dbError, "! setInformation OID %X not supported by VC", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS CNdisMiniPortVC::queryStatistics(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                             PULONG bytesNeeded)
{
  const char* text = coStatisticsName(oid);
  if (text == nullptr) {
    MPTRACE(MP_ERROR, dbError, "! queryStatistics: invalid OID %X", oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  MPTRACE(MP_OID, dbInfo, "%s", text);
  return answerOid(0, buffer, length, bytesWritten, bytesNeeded);
}
