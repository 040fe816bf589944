// One physical connection of one application: an outgoing call made by CONNECT_REQ or an incoming call offered by
// CONNECT_IND. Translates the application's PLCI messages into DSS1 frames and the call's frames back into CAPI
// indications, owns at most one NCCI, and guards every disconnect with a timer. Everything runs on the manager's
// worker: the timer's DPC only queues its expiry there, and the D-channel writes complete at sinks that need no PLCI.
#pragma once

#include "CDss1Message.h"
#include "CLayerObject.h"
#include "KStateMachine.h"
#include "KTimer.h"

class CNcci;

// The internal command word of a PLCI timer's expiry, queued by its DPC to the worker.
constexpr USHORT TcbCommandPlciTimer = 0x8298;
// The internal command word of a PLCI's D-channel write that kvusb failed, queued by its completion to the worker.
constexpr USHORT TcbCommandFrameLost = 0x8297;

class CPlci : public CLayerObject {
public:
  enum State : ULONG {
    stateP_0 = 0x00,
    stateP_0_1 = 0x01,
    stateP_1 = 0x10,
    stateP_2 = 0x20,
    stateP_3 = 0x30,
    stateP_4 = 0x40,
    stateP_5 = 0x50,
    stateP_6 = 0x60,
    stateP_ACT = 0xAC,
  };
  // Events by their source: the application's messages, the line's frames, the timer, kvusb.
  enum Event : ULONG {
    EventConnectReq,
    EventConnectInd,
    EventAlertReq,
    EventDisconnectReq,
    EventSelectBProtocolReq,
    EventConnectResp,
    EventDisconnectResp,
    EventConnectActiveResp,
    EventLineConnect,
    EventLineConnectAcknowledge,
    EventLineDisconnect,
    EventTimer,
    EventFrameLost,
    EventCount
  };

  static constexpr ULONG DisconnectGuardMs = 2000;

  CPlci();
  ~CPlci() override;

  void dispatchRequest(CTransferControlBlock* block) override;
  void dispatchConfirmation(CTransferControlBlock* block) override;
  void dispatchIndication(CTransferControlBlock* block) override;
  void dispatchResponse(CTransferControlBlock* block) override;

  USHORT connectB3Request(CNcci* ncci);
  void connectActiveResponse(CTransferControlBlock* block, CNcci* ncci);
  USHORT checkBProtocol();
  void setBProtocol(const UCHAR* message);
  void invalidateNcci();
  void signalDisconnect(USHORT reason);
  void onLayer1Removed(CTransferControlBlock* block);
  // True when a close was sent whose completion will release the waiting application.
  bool closeForRelease(CTransferControlBlock* block, ULONG releaseFlag);
  bool matchCr(ULONG callReference);
  void startTimer(ULONG milliseconds);
  void stopTimer();

  ULONG state() const { return m_machine.state(); }
  const char* stateName(ULONG state) const { return m_machine.stateName(state); }
  bool isIncoming() const { return m_incoming != 0; }
  CNcci* ncci() const { return m_ncci; }
  // 1 or 2 once the network has named the channel; 0 while it has not (or named none).
  ULONG bChannel() const { return m_bChannel; }
  USHORT b1Protocol() const { return m_b1Protocol; }
  ULONG lineCallReference() const { return m_lineCallReference; }
  void setChargeInformation(bool requested) { m_chargeInformation = requested ? 1 : 0; }

private:
  using Machine = KStateMachine<CPlci, CTransferControlBlock*>;
  static const Machine::Row machineRows[];

  void setState(ULONG state);
  // Handlers of the state machine; the argument is the block of the message or frame.
  void onConnectRequest(CTransferControlBlock* block);
  void onConnectIndication(CTransferControlBlock* block);
  void onAlertRequest(CTransferControlBlock* block);
  void onDisconnectRequest(CTransferControlBlock* block);
  void onDisconnectCollision(CTransferControlBlock* block);
  void onSelectBProtocol(CTransferControlBlock* block);
  void onConnectResponse(CTransferControlBlock* block);
  void onDisconnectResponse(CTransferControlBlock* block);
  void onConnectActiveResponse(CTransferControlBlock* block);
  void onConnectActiveIndication(CTransferControlBlock* block);
  void onLineDisconnect(CTransferControlBlock* block);
  void onDisconnectTimeout(CTransferControlBlock* block);
  void onSetupLost(CTransferControlBlock* block);
  void onCollisionTimeout(CTransferControlBlock* block);
  void onUnlistedEvent(CTransferControlBlock* block);

  void dss1Indication(CTransferControlBlock* block);
  void takeBChannel();
  // The Q.931 call state a STATUS reports for this call.
  UCHAR callState() const;
  // INFO_IND with the charging element of the received frame, when the application asked for it.
  void reportCharging();
  // False when the frame never left; the block is then freed.
  bool sendToDss1(CTransferControlBlock* block);
  static VOID NTAPI onTimer(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
  ULONG timerGeneration();

  CNcci* m_ncci;
  UCHAR m_incoming;
  USHORT m_b1Protocol;
  USHORT m_b2Protocol;
  USHORT m_b3Protocol;
  ULONG m_bChannel;
  UCHAR m_chargeInformation;
  volatile LONG m_timerRunning;
  // Counts the starts, so that the expiry of an earlier start is told apart.
  volatile LONG m_timerGeneration;
  // The network's CONNECT ACKNOWLEDGE made the call active: nothing more to acknowledge.
  UCHAR m_connectAcknowledged;
  // The call-reference octet of this PLCI's frames: the number alone outgoing, the number | 0x80 incoming.
  ULONG m_lineCallReference;
  ULONG m_disconnectCause;
  CDss1Message m_dss1;
  KDpcTimer m_timer;
  Machine m_machine;
  char m_label[24];
};
