// One physical connection of one application: an outgoing call made by CONNECT_REQ or an incoming call offered by
// CONNECT_IND. Translates the application's PLCI messages into DSS1 frames and the call's frames back into CAPI
// indications, owns at most one NCCI, and guards every disconnect with a timer. Runs on the manager's worker, except
// its timer DPC and the completion of its D-channel writes.
#pragma once

#include "CDss1Message.h"
#include "CLayerObject.h"
#include "CNotifySink.h"
#include "KStateMachine.h"
#include "KTimer.h"

class CNcci;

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

  ULONG state() const { return m_state; }
  bool isIncoming() const { return m_incoming != 0; }
  CNcci* ncci() const { return m_ncci; }
  ULONG bChannel() const { return m_bChannel; }
  USHORT b1Protocol() const { return m_b1Protocol; }
  ULONG lineCallReference() const { return m_lineCallReference; }
  void setChargeInformation(bool requested) { m_chargeInformation = requested ? 1 : 0; }

private:
  // The D-channel writes' sink: the second slot is CPlci::onFrameSent.
  class CFrameSink : public CNotifySink {
  public:
    void notifyGone(PVOID) override {}
    void notifyReady(PVOID subject) override;
  };

  CFrameSink m_frameSink;
  ULONG m_state;
  CNcci* m_ncci;
  UCHAR m_incoming;
  USHORT m_b1Protocol;
  USHORT m_b2Protocol;
  USHORT m_b3Protocol;
  ULONG m_bChannel;
  UCHAR m_chargeInformation;
  UCHAR m_timerRunning;
  // The call-reference octet of this PLCI's frames: the number alone outgoing, the number | 0x80 incoming.
  ULONG m_lineCallReference;
  ULONG m_disconnectCause;
  CDss1Message m_dss1;
  KDpcTimer m_timer;
};
