// One CAPI connection of kvmpa (the messageHandler): places or accepts one call at a time on one controller,
// brings up B2 and B3, moves DATA_B3 blocks, clears the call and reports to its user through one callback.
// Received messages and user operations are events of one state table; each row names the function that handles
// the event in that state or in any state without a row of its own, and a message no row takes is not this
// connection's. The events of one connection run one at a time: a received message on kvcapi's worker and an
// operation on an NDIS thread never both act on the state they read.
#pragma once

#include <wdm.h>

#include "CCapiMessageHandlerBase.h"
#include "KStateMachine.h"

class CCapiPortNT;
class CCapiMessageHandler;

// The connection's states; the values are those its user and its trace see.
enum ConnectionState : ULONG {
  ssUndefined = 0,
  ssIdle = 1,
  ssConnectB2Pending = 2,
  ssListenB2Pending = 3,
  ssWaitForConnectActiveInd = 4,
  ssConnectB3Pending = 5,
  ssWaitForConnectB3ActiveInd = 6,
  ssConnectB3Failed = 7,
  ssConnectB3 = 8,
  ssWaitForConnectInd = 9,
  ssIncommingCallB2 = 10,
  ssRejectCall = 11,
  ssDisconnectB3Pending = 12,
  ssWaitForDisconnectInd = 13,
  ssWaitForConnectB3Ind = 14,
  ssDisconnectB2Pending = 15,
  ssListenB2Canceled = 16,
  ssFailedCall = 17,
  ssDisconnect = 18,
  ssHangup = 19,
  ssFailedListen = 20,
  ssPostRejectCall = 21,
  ssConnectB2 = 22,
  ssSuspend = 23,
  ssResume = 24,
  ssResumeFailed = 25,
  ssHeld = 26,
  ssHoldFailed = 27,
  ssSuspendFailed = 28,
  ssRetrieve = 29,
  ssRetrieveFailed = 30,
  ssWaitForHoldConfirmation = 31,
  ssWaitForHoldIndication = 32,
  ssWaitForCDIndication = 33,
  ssCDWaitForDisconnect = 34,
};

// Events posted to the user (callback's event argument).
enum IsdnEvent : ULONG {
  ieConnected = 0x1001,
  ieConnectionFailed = 0x1002,
  ieDisconnected = 0x1003,
  ieHangupDone = 0x1004,
  ieDataConfirmed = 0x1005,
  ieDataReceived = 0x1006,
  ieCallRejected = 0x1008,
  ieIncomingCall = 0x1009,
  ieCapiMessage = 0x100A,
  ieConnectConfirmed = 0x100C,
  ieListenConfirmed = 0x100D,
  ieListenFailed = 0x100E,
  ieAlertConfirmed = 0x100F,
  ieUserInfo = 0x1010,
};

using ISDN_CALLBACK = ULONG_PTR (*)(PVOID context, ULONG event, CCapiMessageHandler* handle, ULONG_PTR a, ULONG_PTR b,
                                    ULONG_PTR c, ULONG_PTR d);

// A CAPI struct with room for Room bytes (the length byte included).
template <ULONG Room>
struct CapiStruct {
  UCHAR bytes[Room];
  void clear() { bytes[0] = 0; }
  ULONG size() const { return bytes[0] + 1u; }
};

class CCapiMessageHandler : public CCapiMessageHandlerBase {
public:
  CCapiMessageHandler();
  ~CCapiMessageHandler() override;

  CCapiMessageHandler(const CCapiMessageHandler&) = delete;
  CCapiMessageHandler& operator=(const CCapiMessageHandler&) = delete;

  virtual void shutDown();
  USHORT handleMessage(PUCHAR message) override;
  void traceMessage(PUCHAR message) override;
  USHORT rejectCall(ULONG plci) override;
  void disconnectResponse(ULONG plci) override;
  const char* stateName() override;
  ULONG plciValue() override { return m_plci; }
  void receptionEnded() override;
  virtual USHORT attach(CCapiPortNT* port, ULONG controller, USHORT maxDataLength);
  virtual void reset();
  virtual USHORT setupCallOut(const char* number, const char* subaddress, USHORT connectMode);
  virtual USHORT listen(USHORT connectMode);
  virtual USHORT stopListen();
  virtual ULONG_PTR notify(ULONG event, ULONG_PTR a = 0, ULONG_PTR b = 0, ULONG_PTR c = 0, ULONG_PTR d = 0);

  USHORT hangup(USHORT autoHangupB2);
  USHORT acceptCall(USHORT reject);
  USHORT transmit(PVOID data, USHORT length, USHORT flags);
  USHORT confirmReceive();
  void setCallback(PVOID context, ISDN_CALLBACK callback);
  // Holds off the connection's events on other threads; the holding thread may run events (a callback that answers
  // or clears the call) and enter again. Its user enters around a decision it takes on what the events reported.
  void enterExclusive();
  void leaveExclusive();

  // Properties of the isdn API.
  void setB1Protocol(USHORT value) { m_b1Protocol = value; }
  void setB2Protocol(USHORT value) { m_b2Protocol = value; }
  void setB3Protocol(USHORT value) { m_b3Protocol = value; }
  void setInfoMask(ULONG value) { m_infoMask = value; }
  void setCipValue(USHORT value) { m_cipValue = value; }
  void setCipMask(ULONG value) { m_cipMask = value; }
  void setController(ULONG value) { m_controller = value; }
  void setTei(USHORT value) { m_tei = value; }
  void setMsn(const char* text);
  void setLlc(const UCHAR* llc);
  bool setBitRate(ULONG value);
  bool setParity(ULONG value);
  bool setBitsPerCharacter(ULONG value);
  bool setStopBits(ULONG value);
  void setDataSizeAndGlobalConfiguration(ULONG value);
  // The X.25 NCPI of the next call; null texts count as no digits.
  bool setX25Ncpi(const char* calledDte, const char* callingDte, const UCHAR* facilities, USHORT facilityLength,
                  const UCHAR* userData, USHORT userDataLength);

  CCapiPortNT* port() const { return m_port; }
  ConnectionState state() const { return static_cast<ConnectionState>(m_machine.state()); }
  USHORT maxDataLength() const { return m_maxDataLength; }
  const char* calledNumberText() const { return m_calledNumberText; }
  const char* callingNumberText() const { return m_callingNumberText; }
  const UCHAR* llc() const { return m_llc.bytes; }
  const UCHAR* callingNumber() const { return m_callingNumber.bytes; }

  static constexpr ULONG NumberTextSize = 128;
  static constexpr ULONG ReceiveRingSize = 18;
  static constexpr USHORT InfoWrongState = 0x2001;
  static constexpr USHORT InfoIllegalParameter = 0x3004;
  // The reason of a call kvcapi ends because its line is gone.
  static constexpr USHORT ReasonLayer1Gone = 0x3301;
  static constexpr LONGLONG HangupWaitMilliseconds = 1000;

private:
  enum Event : ULONG {
    evAlertConf,
    evConnectConf,
    evDisconnectConf,
    evListenConf,
    evConnectB3Conf,
    evDisconnectB3Conf,
    evDataB3Conf,
    evConnectInd,
    evConnectActiveInd,
    evDisconnectInd,
    evInfoInd,
    evConnectB3Ind,
    evConnectB3ActiveInd,
    evDisconnectB3Ind,
    evDataB3Ind,
    evResetB3Ind,
    evTakenQuietly,
    opSetupCallOut,
    opListen,
    opHangup,
    opAcceptCall,
    EventCount
  };
  // Each handler answers the CAPI info of the operation, or whether the message was taken.
  using Machine = KStateMachine<CCapiMessageHandler, PUCHAR, USHORT>;
  static const Machine::Row s_rows[];

  USHORT takeMessage(PUCHAR message);
  bool belongs(USHORT commandWord, const UCHAR* message) const;
  void traceTransition(ULONG from, ULONG to) const;

  // Received messages, by state.
  USHORT notTaken(PUCHAR);
  USHORT takenQuietly(PUCHAR);
  USHORT onAlertConfirm(PUCHAR message);
  USHORT connectConfirmed(PUCHAR message);
  USHORT connectConfirmedAfterHangup(PUCHAR message);
  USHORT incomingCall(PUCHAR message);
  USHORT activeOutgoing(PUCHAR message);
  USHORT activeIncoming(PUCHAR message);
  USHORT activeOtherState(PUCHAR message);
  USHORT b3Indication(PUCHAR message);
  bool takeB3Confirmation(PUCHAR message);
  USHORT b3Confirmed(PUCHAR message);
  USHORT b3ConfirmedAfterHangup(PUCHAR message);
  USHORT b3Active(PUCHAR message);
  USHORT b3ActiveAfterHangup(PUCHAR message);
  USHORT b3ActiveUnexpected(PUCHAR message);
  USHORT dataIndication(PUCHAR message);
  USHORT dataConfirmation(PUCHAR message);
  USHORT b3LostWhileConnecting(PUCHAR message);
  USHORT b3LostWhileConnected(PUCHAR message);
  USHORT b3ClearedByUs(PUCHAR message);
  USHORT b3GoneQuietly(PUCHAR message);
  USHORT b3LostUnexpected(PUCHAR message);
  USHORT b3DisconnectConfirmedAfterHangup(PUCHAR message);
  USHORT b3DisconnectConfirmed(PUCHAR message);
  USHORT callFailed(PUCHAR message);
  USHORT offerLost(PUCHAR message);
  USHORT listenLost(PUCHAR message);
  USHORT incomingLost(PUCHAR message);
  USHORT rejectDone(PUCHAR message);
  USHORT callCleared(PUCHAR message);
  USHORT hangupDone(PUCHAR message);
  USHORT disconnectOtherState(PUCHAR message);
  USHORT disconnectConfirmedAfterHangup(PUCHAR message);
  USHORT disconnectConfirmedQuietly(PUCHAR message);
  USHORT disconnectConfirmedUnexpected(PUCHAR message);
  USHORT listenConfirmed(PUCHAR message);
  USHORT listenCancelled(PUCHAR message);
  USHORT listenConfOtherState(PUCHAR message);
  USHORT onInfoIndication(PUCHAR message);
  USHORT resetB3(PUCHAR message);
  void onException(const UCHAR* message);

  // Common steps of the clearing messages.
  void takeDisconnectB3(PUCHAR message);
  void takeDisconnect(PUCHAR message);
  void takeConnectActive(PUCHAR message);
  bool takeConnectConf(PUCHAR message);

  // User operations, by state.
  USHORT startCall(PUCHAR);
  USHORT callRefused(PUCHAR);
  USHORT startListen(PUCHAR);
  USHORT alreadyListening(PUCHAR);
  USHORT listenRefused(PUCHAR);
  USHORT hangupNothingUp(PUCHAR);
  USHORT hangupWhileConnecting(PUCHAR);
  USHORT hangupB3(PUCHAR);
  USHORT hangupAccepted(PUCHAR);
  USHORT hangupUnderWay(PUCHAR);
  USHORT hangupB2(PUCHAR);
  USHORT answerCall(PUCHAR);
  USHORT answerRefused(PUCHAR);

  // Posts to the user.
  void postConnectionFailed(USHORT infoB2, USHORT infoB3);
  void postListenFailed(USHORT infoB2, USHORT infoB3);
  void postConnection(const char* text);
  void postDisconnect(USHORT infoB2, USHORT infoB3);
  void postHangup();
  void postIncomingCall();
  ULONG_PTR decideIncomingCall(const char* called, const char* calling, const char* callingSubaddress);
  static ULONG_PTR hangupCallback(PVOID context, ULONG event, CCapiMessageHandler* handle, ULONG_PTR a, ULONG_PTR b,
                                  ULONG_PTR c, ULONG_PTR d);

  // The messages of 6.124 (CapiConnectionMessages.cpp).
  USHORT sendRequest(USHORT commandWord, ULONG parameterLength, USHORT number);
  USHORT sendResponse(USHORT commandWord, ULONG parameterLength);
  USHORT sendMessage(PUCHAR buffer, USHORT commandWord, ULONG parameterLength, USHORT number);
  USHORT alertRequest();
  USHORT connectRequest();
  USHORT disconnectRequest();
  USHORT listenRequest(ULONG cipMask);
  USHORT connectB3Request();
  USHORT disconnectB3Request();
  USHORT connectResponse(ULONG plci, USHORT reject);
  USHORT plciResponse(USHORT commandWord, ULONG plci);
  USHORT ncciResponse(USHORT commandWord, ULONG ncci);
  USHORT connectB3Response();
  USHORT dataB3Response(USHORT handle);
  ULONG insertCallParam(ULONG index, PUCHAR destination);
  ULONG insertBProtocol(PUCHAR destination);
  ULONG insertAdditionalInfo(PUCHAR destination);
  ULONG insertNcpi(PUCHAR destination);
  void takeNcpi(const UCHAR* message, ULONG offset, ULONG minimumLength);
  void freeOutgoingNcpi();
  void freeNcpi();
  ISDN_CALLBACK callback() const { return __atomic_load_n(&m_callback, __ATOMIC_ACQUIRE); }
  void takeIncomingParameters(const UCHAR* message);
  static bool hasNoBChannel(const UCHAR* message);

  CCapiPortNT* m_port;
  PUCHAR m_requestBuffer;
  PUCHAR m_responseBuffer;
  volatile ULONG m_plci;
  volatile ULONG m_ncci;
  ULONG m_listenTag;
  CapiStruct<130> m_calledNumber;
  CapiStruct<130> m_calledSubaddress;
  CapiStruct<132> m_callingNumber;
  USHORT m_b1Protocol;
  USHORT m_b2Protocol;
  USHORT m_b3Protocol;
  CapiStruct<22> m_llc;
  PUCHAR m_ncpiOut;
  USHORT m_cipValue;
  ULONG m_cipMask;
  ULONG m_cipMask2;
  ULONG m_autoAlert;
  ULONG m_infoMask;
  USHORT m_tei;
  USHORT m_b2WindowSize;
  USHORT m_b3WindowSize;
  USHORT m_x25ChannelBase;
  USHORT m_pvcMode;
  USHORT m_pvcChannel;
  USHORT m_bitsPerCharacter;
  USHORT m_bitRate;
  USHORT m_stopBits;
  USHORT m_parity;
  CapiStruct<64> m_userUserData;
  USHORT m_globalConfiguration;
  char m_calledNumberText[NumberTextSize];
  char m_callingSubaddressText[NumberTextSize];
  char m_callingNumberText[NumberTextSize];
  PUCHAR m_ncpiIn;
  USHORT m_infoB3;
  USHORT m_infoB2;
  Machine m_machine;
  ULONG m_savedState;
  PVOID m_context;
  ISDN_CALLBACK m_callback;
  ULONG m_controller;
  ULONG m_listening;
  USHORT m_connectMode;
  USHORT m_autoHangupB2;
  USHORT m_maxDataLength;
  USHORT m_responseNumber;
  USHORT m_nextDataHandle;
  ULONG m_receiveRing[ReceiveRingSize];
  ULONG m_ringWrite;
  ULONG m_ringRead;
  KEVENT m_hangupEvent;
  KMUTEX m_exclusive;
  PVOID m_savedContext;
  ISDN_CALLBACK m_savedCallback;
  // The operation's arguments, stored before it goes through the table.
  USHORT m_operationArgument;
  const char* m_pendingNumber;
  const char* m_pendingSubaddress;
  UCHAR m_dataRequest[26];
};
