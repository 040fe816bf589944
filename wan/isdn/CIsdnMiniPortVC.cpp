/*
 * Maps the VC's line operations to the isdn connection API and its events back to the VC's
 * handlers. netConnect() and netListen() open the instance and the handle when needed; calls such
 * as netDisconnect() and netAcceptCall() use the handle already open. Events enter through
 * isdnEvent(), which keeps m_eventDepth raised while they run, and release() reads that count to
 * choose between closing now and closing from a work item. An incoming call takes two events: the
 * first stores the numbers, and the confirmed alert then reports the call.
 */
#include "CIsdnMiniPortVC.h"

#include <new>

#include "CCapiPortNT.h"
#include "CVcWork.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

constexpr ULONG IncomingCallDecideLater = 2;
constexpr ULONG PropertyValueSize = 4;
// One less than IncomingNumberSize, which leaves room for the terminator.
constexpr ULONG MaxIncomingDigits = 40;

// A result of 0 means only that the request was accepted and its outcome follows as an event, so
// it becomes NDIS_STATUS_PENDING. Other values pass unchanged: 0x1108 stays 0x1108.
NDIS_STATUS pendingOnSuccess(ULONG result)
{
  return result == 0 ? NDIS_STATUS_PENDING : static_cast<NDIS_STATUS>(result);
}

bool isDataB3(USHORT commandWord)
{
  // Only the low byte is compared, so the request, confirmation, indication and response of the
  // command all match.
  return (commandWord & 0xFF) == CAPI_COMMAND_DATA_B3;
}

} // namespace

CIsdnMiniPortVC::CIsdnMiniPortVC()
    : m_isdnInstance(nullptr), m_isdnHandle(nullptr), m_controller(1), m_bufferSize(DataSize), m_reopen(1),
      m_infoMask(64), m_cipValue(2), m_cipMask(4), m_b1Protocol(0), m_b2Protocol(1),
      m_b3Protocol(0), m_incomingCalled{}, m_incomingCalling{}, m_eventDepth(0), m_releaseWork{}
{
}

CIsdnMiniPortVC::~CIsdnMiniPortVC()
{
  closeConnection();
}

void CIsdnMiniPortVC::closeConnection()
{
  // The handle goes before the instance it was opened on. Both are cleared, so the destructor can
  // run this again after release() without closing twice.
  if (m_isdnHandle != nullptr) {
    isdnClose(m_isdnHandle);
    m_isdnHandle = nullptr;
  }
  if (m_isdnInstance != nullptr) {
    isdnDone(m_isdnInstance);
    m_isdnInstance = nullptr;
  }
}

// Closing the connection waits (for a forced hang-up, for the port's dispatches), so it runs at PASSIVE_LEVEL and
// outside the line's events: a client that deletes its VC inside a completion the events raised has the release
// run from an NDIS work item, and the VC goes back to the free list only once its close has finished.
void CIsdnMiniPortVC::release()
{
  if (KeGetCurrentIrql() > PASSIVE_LEVEL || __atomic_load_n(&m_eventDepth, __ATOMIC_ACQUIRE) != 0) {
    MPTRACE(MP_LIFETIME, dbInfo, "release of vc %p deferred", this);
    g_vcWork.queue(&m_releaseWork, releaseWork, this);
    return;
  }
  closeConnection();
  CNdisMiniPortVC::release();
}

VOID NTAPI CIsdnMiniPortVC::releaseWork(PNDIS_WORK_ITEM, PVOID context)
{
  auto* vc = static_cast<CIsdnMiniPortVC*>(context);
  // The event the release was asked in may still be running on the line's dispatch.
  vc->netWaitIdle();
  vc->closeConnection();
  // The qualified call keeps this class's release() from being entered again. The VC may be handed
  // out anew from here on, so nothing below touches it.
  vc->CNdisMiniPortVC::release();
  g_vcWork.done();
}

NDIS_STATUS CIsdnMiniPortVC::openConnection()
{
  if (m_reopen != 0) {
    if (m_isdnInstance != nullptr) {
      isdnDone(m_isdnInstance);
      m_isdnInstance = nullptr;
    }
    m_reopen = 0;
  }
  if (m_isdnInstance == nullptr) {
    NTSTATUS status = isdnInit(&m_isdnInstance, 1, m_bufferSize);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  // A handle left from an earlier call is used again, and its properties are not set a second
  // time.
  if (m_isdnHandle != nullptr) {
    return NDIS_STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(isdnOpen(m_isdnInstance, m_controller, isdnEvent, this, &m_isdnHandle))) {
    // The instance stays, so the next attempt only has to open the handle.
    return NDIS_STATUS_RESOURCES;
  }
  isdnSetProperty(m_isdnHandle, ipB1Protocol, m_b1Protocol, PropertyValueSize);
  isdnSetProperty(m_isdnHandle, ipB2Protocol, m_b2Protocol, PropertyValueSize);
  isdnSetProperty(m_isdnHandle, ipB3Protocol, m_b3Protocol, PropertyValueSize);
  isdnSetProperty(m_isdnHandle, ipInfoMask, m_infoMask, PropertyValueSize);
  isdnSetProperty(m_isdnHandle, ipCipMask, m_cipMask, PropertyValueSize);
  isdnSetProperty(m_isdnHandle, ipCipValue, m_cipValue, PropertyValueSize);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS CIsdnMiniPortVC::netTransmitData(PUCHAR data, ULONG length)
{
  NTSTATUS status = isdnTransmit(m_isdnHandle, data, length, 0);
  // Success means the data was taken over; ieDataConfirmed later reports its completion through
  // onTxData().
  return NT_SUCCESS(status) ? NDIS_STATUS_PENDING : status;
}

NDIS_STATUS CIsdnMiniPortVC::netConnect(const char* dialString, const char* subaddress, const void* x25)
{
  NDIS_STATUS status = openConnection();
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  return pendingOnSuccess(
      isdnConnect(m_isdnHandle, dialString, subaddress, static_cast<const ISDN_X25_PARAMETERS*>(x25)));
}

NDIS_STATUS CIsdnMiniPortVC::netListen()
{
  NDIS_STATUS status = openConnection();
  if (status != NDIS_STATUS_SUCCESS) {
    return status;
  }
  // Set again although openConnection() sets it on a new handle: netStopListen() leaves the mask
  // at 0 on a handle that stays open.
  isdnSetProperty(m_isdnHandle, ipCipMask, m_cipMask, PropertyValueSize);
  return pendingOnSuccess(isdnListen(m_isdnHandle, m_infoMask));
}

NDIS_STATUS CIsdnMiniPortVC::netStopListen()
{
  // Listening ends by listening again with both masks at 0.
  isdnSetProperty(m_isdnHandle, ipCipMask, 0, PropertyValueSize);
  return pendingOnSuccess(isdnListen(m_isdnHandle, 0));
}

NDIS_STATUS CIsdnMiniPortVC::netDisconnect()
{
  return pendingOnSuccess(isdnDisconnect(m_isdnHandle, 0));
}

NDIS_STATUS CIsdnMiniPortVC::netAcceptCall()
{
  return isdnAcceptCall(m_isdnHandle, 0);
}

NDIS_STATUS CIsdnMiniPortVC::netRejectCall()
{
  // The second argument decides: 0 accepts the call, 1 rejects it. Both methods return the result
  // as it is, without turning 0 into pending.
  return isdnAcceptCall(m_isdnHandle, 1);
}

void CIsdnMiniPortVC::netWaitIdle()
{
  // Without a handle there is no port to wait for. Must not be called from inside a line event,
  // which runs in the very dispatch being waited for.
  if (m_isdnHandle != nullptr) {
    static_cast<CCapiMessageHandler*>(m_isdnHandle)->port()->waitForDispatchIdle();
  }
}

// The connection entered is the one left, also when the section opened one.
PVOID CIsdnMiniPortVC::netEnterExclusive()
{
  // Raised even without a connection, so that a release inside the section is deferred in either
  // case.
  __atomic_add_fetch(&m_eventDepth, 1, __ATOMIC_ACQ_REL);
  auto* connection = static_cast<CCapiMessageHandler*>(m_isdnHandle);
  if (connection != nullptr) {
    connection->enterExclusive();
  }
  return connection;
}

void CIsdnMiniPortVC::netLeaveExclusive(PVOID entered)
{
  if (entered != nullptr) {
    // Left before the count drops; otherwise a release could see 0 and close the connection while
    // the section still holds it.
    static_cast<CCapiMessageHandler*>(entered)->leaveExclusive();
  }
  __atomic_sub_fetch(&m_eventDepth, 1, __ATOMIC_ACQ_REL);
}

NDIS_STATUS CIsdnMiniPortVC::netConfirmReceive()
{
  return isdnConfirmReceive(m_isdnHandle);
}

// Up to 40 digits, always terminated.
void CIsdnMiniPortVC::copyNumber(char* destination, const char* source)
{
  ULONG length = 0;
  // A null source gives an empty string, and a number of 45 digits keeps its first 40.
  while (source != nullptr && length < MaxIncomingDigits && source[length] != 0) {
    destination[length] = source[length];
    length++;
  }
  destination[length] = 0;
}

void CIsdnMiniPortVC::traceCapiMessage(const UCHAR* message)
{
  // Data messages have their own trace bit, so other CAPI messages can be traced without them.
  ULONG bit = isDataB3(capiCommandWord(message)) ? MP_DATA_B3 : MP_CAPI;
  if (traceOn(bit)) {
    m_tracer.traceMessage(message, nullptr);
  }
}

ULONG_PTR CIsdnMiniPortVC::isdnEvent(PVOID context, ULONG event, CCapiMessageHandler*, ULONG_PTR a, ULONG_PTR b,
                                     ULONG_PTR, ULONG_PTR)
{
  auto* vc = static_cast<CIsdnMiniPortVC*>(context);
  __atomic_add_fetch(&vc->m_eventDepth, 1, __ATOMIC_ACQ_REL);
  ULONG_PTR result = vc->onIsdnEvent(event, a, b);
  // The VC is still used after the handler returns, which is why a release asked for inside an
  // event must not give it back at once.
  __atomic_sub_fetch(&vc->m_eventDepth, 1, __ATOMIC_ACQ_REL);
  return result;
}

ULONG_PTR CIsdnMiniPortVC::onIsdnEvent(ULONG event, ULONG_PTR a, ULONG_PTR b)
{
  switch (event) {
  case ieConnected:
    onConnect(static_cast<ULONG>(a));
    break;
  case ieConnectionFailed:
    onFailedCall(static_cast<ULONG>(a), static_cast<ULONG>(b));
    break;
  case ieDisconnected:
    onDisconnect(static_cast<ULONG>(a), static_cast<ULONG>(b));
    break;
  case ieHangupDone:
    onHangup();
    break;
  case ieDataConfirmed:
    onTxData(static_cast<ULONG>(a));
    break;
  case ieDataReceived:
    onRxData(reinterpret_cast<const UCHAR*>(a), static_cast<ULONG>(b));
    break;
  case ieCallRejected:
    onRejectCall();
    break;
  case ieIncomingCall:
    copyNumber(m_incomingCalled, reinterpret_cast<const char*>(a));
    copyNumber(m_incomingCalling, reinterpret_cast<const char*>(b));
    // The client is not told yet; the stored numbers wait for ieAlertConfirmed.
    return IncomingCallDecideLater;
  case ieCapiMessage:
    traceCapiMessage(reinterpret_cast<const UCHAR*>(b));
    break;
  case ieListenFailed:
    onFailedListen(static_cast<ULONG>(a), static_cast<ULONG>(b));
    break;
  case ieAlertConfirmed:
    // Only an alert confirmed with 0 reports the call, and the client's answer goes back as the
    // event's result. After a failed alert the client never hears of the call.
    if (a == 0) {
      return onIncommingCall(m_incomingCalled, m_incomingCalling, 0);
    }
    ISDNTRACE(ISDN_CONNECTION, dbInfo, " alert failed, wait for disconnect");
    break;
  default:
    break;
  }
  return 0;
}

CNdisMiniPortVC* newIsdnMiniPortVc()
{
  // Returns null when memory runs out, so the caller has to check.
  return new (std::nothrow) CIsdnMiniPortVC();
}
