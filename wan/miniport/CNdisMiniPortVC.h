// A virtual circuit: the NDIS side of one call. Line operations (slots netTransmitData to netConfirmReceive) are
// the ISDN side's; it reports back through the events onFailedCall to onRxData.
#pragma once

#include <ndis.h>
#include <ndistapi.h>
#include <ndiswan.h>

#include "CDoubleList.h"
#include "CNdisRequestNode.h"

class CCallManager;
class CSAP;

enum VcState : ULONG {
  vctIdle = 0,
  vctConnectPending = 1,
  vctConnected = 2,
  vctHangupPending = 3,
  vctListenPending = 4,
  vctDisconnected = 5,
  vctIncomingCall = 6,
  vctCallAccepted = 7,
};

class CNdisMiniPortVC : public CDoubleListNode {
public:
  CNdisMiniPortVC();
  virtual ~CNdisMiniPortVC();

  CNdisMiniPortVC(const CNdisMiniPortVC&) = delete;
  CNdisMiniPortVC& operator=(const CNdisMiniPortVC&) = delete;

  virtual NDIS_STATUS init(CCallManager* callManager, NDIS_HANDLE ndisVcHandle, CSAP* sap);
  virtual NDIS_STATUS coRequest(PNDIS_REQUEST request);
  virtual void sendPackets(PPNDIS_PACKET packets, UINT count);
  virtual NDIS_STATUS activateVc(PCO_CALL_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
  virtual NDIS_STATUS deactivateVc() { return NDIS_STATUS_SUCCESS; }
  virtual NDIS_STATUS makeCall(PCO_CALL_PARAMETERS callParameters, NDIS_HANDLE ndisPartyHandle,
                               PNDIS_HANDLE partyContext);
  virtual NDIS_STATUS makeListen();
  virtual NDIS_STATUS stopListen();
  virtual NDIS_STATUS closeCall(NDIS_HANDLE partyContext, PVOID closeData, UINT size);
  virtual NDIS_STATUS modifyCallQos() { return NDIS_STATUS_NOT_SUPPORTED; }
  virtual void incomingCallComplete(NDIS_STATUS status, PCO_CALL_PARAMETERS callParameters);
  virtual void activateVcComplete(NDIS_STATUS, PCO_CALL_PARAMETERS) {}
  virtual void deactivateVcComplete(NDIS_STATUS) {}
  virtual NDIS_STATUS addParty() { return NDIS_STATUS_NOT_SUPPORTED; }
  virtual NDIS_STATUS dropParty() { return NDIS_STATUS_NOT_SUPPORTED; }
  virtual void release();
  virtual void setAdapterHandle(NDIS_HANDLE adapterHandle) = 0;
  virtual NDIS_STATUS netTransmitData(PUCHAR data, ULONG length) = 0;
  virtual NDIS_STATUS netConnect(const char* dialString, const char* subaddress, const void* x25) = 0;
  virtual NDIS_STATUS netListen() = 0;
  virtual NDIS_STATUS netStopListen() = 0;
  virtual NDIS_STATUS netDisconnect() = 0;
  virtual NDIS_STATUS netAcceptCall() = 0;
  virtual NDIS_STATUS netRejectCall() = 0;
  virtual NDIS_STATUS netSetMediaMode(ULONG mediaMode) = 0;
  virtual ULONG netDataSize() = 0;
  virtual ULONG netPacketCount() = 0;
  virtual NDIS_STATUS netConfirmReceive() = 0;
  // At PASSIVE_LEVEL outside the line's events: returns once the line has finished the events under way, so that
  // work items do not run a line operation beside them.
  virtual void netWaitIdle() {}
  // Around a decision on the line's state that an event of the line must not interleave with (the client's answer
  // to an offer, its close): the line's events wait, and a release reached inside runs deferred. Leave is handed
  // what enter answered.
  virtual PVOID netEnterExclusive() { return nullptr; }
  virtual void netLeaveExclusive(PVOID) {}
  virtual void onFailedCall(ULONG reason1, ULONG reason2);
  virtual void onFailedListen(ULONG reason1, ULONG reason2);
  virtual void onConnect(ULONG info);
  virtual ULONG onIncommingCall(const char* called, const char* calling, ULONG flags);
  virtual void onDisconnect(ULONG reason1, ULONG reason2);
  virtual void onHangup();
  virtual void onRejectCall();
  // The confirmation of the oldest block sent; a nonzero info means the line could not send it.
  virtual void onTxData(ULONG info);
  virtual void onRxData(const UCHAR* data, ULONG length);
  virtual NDIS_STATUS queryStatistics(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                      PULONG bytesNeeded);
  virtual NDIS_STATUS setInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead, PULONG bytesNeeded);
  virtual NDIS_STATUS queryInformation(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesWritten,
                                       PULONG bytesNeeded);

  // The adapter's returnPacket: a receive node given back by NDIS.
  void onReturnPacket(PNDIS_PACKET packet, NDIS_HANDLE adapterHandle);
  void storeAdapterHandle(NDIS_HANDLE adapterHandle) { m_adapterHandle = adapterHandle; }
  // Completes every packet waiting for its confirmation, with success.
  void txFlush();

  VcState state() const { return static_cast<VcState>(__atomic_load_n(&m_state, __ATOMIC_ACQUIRE)); }
  CSAP* sap() const { return m_sap; }
  void clearSap() { m_sap = nullptr; }
  NDIS_HANDLE ndisVcHandle() const { return m_ndisVcHandle; }
  const char* dialString() const { return m_dialString; }
  const CO_CALL_PARAMETERS& callParameters() const { return m_callParameters; }
  const NDIS_WAN_CO_GET_STATS_INFO& statistics() const { return m_statistics; }

  static constexpr ULONG CallParameterBufferSize = 1024;
  static constexpr ULONG DialStringSize = 80;
  static constexpr ULONG MaxDestinationCharacters = 40;
  static constexpr ULONG MaxNumberLength = 40;
  static constexpr ULONG ReceiveNodes = 2;
  static constexpr UINT ListenRetryMilliseconds = 1000;

protected:
  void setState(VcState state);
  // Whether the call in progress came from the network; the line's events and NDIS's work items both change it.
  bool incoming() const { return __atomic_load_n(&m_incoming, __ATOMIC_ACQUIRE) != 0; }
  void setIncoming(UCHAR value) { __atomic_store_n(&m_incoming, value, __ATOMIC_RELEASE); }
  static const char* stateName(VcState state);

private:
  void makePools();
  void sendPacket(PNDIS_PACKET packet, PNDIS_PACKET* completeNow, NDIS_STATUS* completeStatus);
  NDIS_STATUS copyCallParameters(PCO_CALL_PARAMETERS callParameters);
  void buildIncomingCallParameters(const char* called, const char* calling);
  void acceptIncomingCall();
  void rejectIncomingCall();
  void failedDispatch(NDIS_STATUS status);
  // What the network's end of an incoming call leaves to do: the client is told, and the NDIS VC goes once the
  // client has closed.
  void remoteCloseOfIncoming();
  void completeMakeCall(NDIS_STATUS status, PCO_CALL_PARAMETERS callParameters);
  void deactivateNdisVc();
  void deleteNdisVcLater();
  static VOID NTAPI deleteNdisVcWork(PNDIS_WORK_ITEM workItem, PVOID context);
  void scheduleListenRetry();
  void cancelListenRetry();
  static VOID NTAPI listenRetryTimer(PVOID, PVOID context, PVOID, PVOID);
  static VOID NTAPI listenRetryWork(PNDIS_WORK_ITEM workItem, PVOID context);

  CO_CALL_PARAMETERS m_callParameters;
  UCHAR m_callParameterBuffer[CallParameterBufferSize];
  char m_dialString[DialStringSize];
  ULONG m_mediaFlags;
  ULONG m_addressId;
  ULONG m_lineId;
  NDIS_HANDLE m_ndisVcHandle;
  CCallManager* m_callManager;
  CSAP* m_sap;
  NDIS_WAN_CO_GET_LINK_INFO m_linkInfo;
  NDIS_WAN_CO_GET_STATS_INFO m_statistics;
  NDIS_WAN_CO_GET_COMP_INFO m_compressionInfo;
  NDIS_HANDLE m_adapterHandle;
  NDIS_HANDLE m_partyHandle;
  NDIS_HANDLE m_packetPool;
  NDIS_HANDLE m_bufferPool;
  volatile ULONG m_state;
  volatile UCHAR m_incoming;
  CDoubleList<CNdisRequestNode> m_txFreeQueue;
  CDoubleList<CNdisRequestNode> m_rxFreeQueue;
  CDoubleList<CNdisRequestNode> m_txQueue;
  CDoubleList<CNdisRequestNode> m_rxQueue;

  // Serialises the send path: taking a node, queueing it and handing it to the line are one step.
  KSPIN_LOCK m_sendLock;
  // A pended make call and a pended close are each completed exactly once.
  volatile LONG m_makeCallPending;
  volatile LONG m_closePending;
  // The NDIS VC of an incoming call is deleted from a work item once the client has closed.
  volatile LONG m_deletePending;
  NDIS_WORK_ITEM m_deleteWork;
  NDIS_MINIPORT_TIMER m_listenTimer;
  bool m_listenTimerReady;
  NDIS_WORK_ITEM m_listenWork;
};

// The VC factory of the binding: the ISDN VC in the driver, a scripted line in tests. NULL when memory is short.
CNdisMiniPortVC* newIsdnMiniPortVc();
