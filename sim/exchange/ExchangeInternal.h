// Lines, calls and the two kinds of call end (a line's call reference, a built-in party) inside the exchange.
// Everything here runs under the exchange's lock.
#pragma once

#include "exchange/Exchange.h"
#include "exchange/Hdlc.h"
#include "exchange/Q931.h"

namespace kvexchange {

struct CExchangeLine {
  uint32_t Id = 0;
  std::string Name;
  std::vector<std::string> Msns;
  kvline::ILineSink* Sink = nullptr;
  bool Attached = false;
  bool Active = false;
  bool Detached = false;
  bool ChannelBusy[3] = {false, false, false};
  // Call references by key: the value, plus 0x100 for those the network assigned.
  std::map<uint32_t, CLineLeg*> Legs;
  uint8_t NextCallReference = 1;

  static uint32_t Key(uint16_t callReference, bool networkAssigned)
  {
    return (callReference & 0x7F) | (networkAssigned ? 0x100u : 0u);
  }
  bool OwnsNumber(const std::string& number) const;
  // A free B-channel, 0 when both are in use.
  uint32_t FreeChannel() const;
};

struct CCause {
  uint8_t Location = Q931_LOCATION_PUBLIC_LOCAL;
  uint8_t Value = Q931_CAUSE_NORMAL_CLEARING;
};

// What the calling side brings to the called side.
struct CCallInfo {
  std::vector<uint8_t> BearerCapability;
  std::vector<uint8_t> LowLayerCompatibility;
  std::vector<uint8_t> HighLayerCompatibility;
  std::string Calling;
  uint8_t CallingPresentation = 0x03; // network provided
  std::string Called;
};

// One half of a call. Ends talk to each other only through the Peer* events.
class CCallEnd {
public:
  CCallEnd(CExchange& exchange, CCall& call) : m_Exchange(exchange), m_Call(call) {}
  virtual ~CCallEnd() = default;

  virtual void PeerAlerting() {}
  virtual void PeerConnected() {}
  virtual void PeerDisconnected(const CCause& cause) = 0;
  virtual void PeerBData(const uint8_t* octets, size_t length) = 0;
  virtual void OnTimer() = 0;
  virtual bool Finished() const = 0;

  uint64_t TimerDeadline() const { return m_TimerDeadline; }
  void FireTimer()
  {
    m_TimerDeadline = 0;
    OnTimer();
  }

protected:
  // The other end while it still takes part in the call.
  CCallEnd* Peer() const;
  void NotifyPeerDisconnected(const CCause& cause);
  void StartTimer(uint32_t ms) { m_TimerDeadline = m_Exchange.Now() + ms; }
  void StopTimer() { m_TimerDeadline = 0; }

  CExchange& m_Exchange;
  CCall& m_Call;
  bool m_PeerGone = false;

private:
  uint64_t m_TimerDeadline = 0;
};

class CCall {
public:
  uint32_t Id = 0;
  CCallInfo Info;
  std::unique_ptr<CCallEnd> Origin;
  std::unique_ptr<CCallEnd> Target;

  CCallEnd* Other(const CCallEnd* end) const { return end == Origin.get() ? Target.get() : Origin.get(); }
  bool Finished() const { return (!Origin || Origin->Finished()) && (!Target || Target->Finished()); }
};

// Network call states (Q.931 clause 2.2), numbered as in the call state element.
enum LegState : uint8_t {
  N0_Null = 0,
  N1_CallInitiated = 1,
  N2_OverlapSending = 2,
  N3_OutgoingCallProceeding = 3,
  N4_CallDelivered = 4,
  N6_CallPresent = 6,
  N7_CallReceived = 7,
  N8_ConnectRequest = 8,
  N9_IncomingCallProceeding = 9,
  N10_Active = 10,
  N11_DisconnectRequest = 11,
  N12_DisconnectIndication = 12,
  N19_ReleaseRequest = 19,
};

const char* LegStateName(LegState state);

enum LegTimer { TimerNone, TimerT301, TimerT302, TimerT303, TimerT305, TimerT308, TimerT310, TimerT313 };

const char* LegTimerName(LegTimer timer);

// One call reference on one line: the network's side of Q.931 for that call.
class CLineLeg : public CCallEnd {
public:
  CLineLeg(CExchange& exchange, CCall& call, std::shared_ptr<CExchangeLine> line, uint16_t callReference,
           bool networkAssigned);
  ~CLineLeg() override;

  // The calling side: a SETUP from the user that passed the checks, on the channel chosen for it.
  void OnSetup(const CQ931Message& setup, uint32_t channel);
  // The called side: offer the call on the channel (0: no channel, call waiting).
  void Offer(uint32_t channel);
  void OnUserMessage(const CQ931Message& message);
  void OnUserBData(const uint8_t* octets, size_t length);
  // The line can no longer clear the call (unplugged, restarted): release here, the other end hears the cause.
  void ReleaseWithoutClearing(uint8_t cause);
  // The network drops an active call: DISCONNECT with the cause here, and the other end hears it. False when the
  // call is not active.
  bool DropActive(uint8_t cause);
  void SendChargingFacility(uint32_t units, uint32_t currency);

  void PeerAlerting() override;
  void PeerConnected() override;
  void PeerDisconnected(const CCause& cause) override;
  void PeerBData(const uint8_t* octets, size_t length) override;
  void OnTimer() override;
  bool Finished() const override { return m_State == N0_Null && m_Released; }

  LegState State() const { return m_State; }
  uint32_t Channel() const { return m_Channel; }
  bool NetworkAssigned() const { return m_NetworkAssigned; }
  CExchangeLine& Line() const { return *m_Line; }

private:
  // Events from the user.
  void OnInformation(const CQ931Message& message);
  void OnAlerting(const CQ931Message& message);
  void OnCallProceeding(const CQ931Message& message);
  void OnConnect(const CQ931Message& message);
  void OnConnectAcknowledge(const CQ931Message& message);
  void OnDisconnect(const CQ931Message& message);
  void OnRelease(const CQ931Message& message);
  void OnReleaseComplete(const CQ931Message& message);
  void OnStatusEnquiry(const CQ931Message& message);
  void OnStatus(const CQ931Message& message);
  void OnUnexpected(const CQ931Message& message, uint8_t cause);
  // Timer expiries.
  void OnT301();
  void OnT302();
  void OnT303();
  void OnT305();
  void OnT308();
  void OnT310();
  void OnT313();
  void ClearOnExpiry(uint8_t peerCause);

  bool TakeOfferedChannel(const CQ931Message& message);
  void CheckDigits(bool sendingComplete);
  void Proceed();
  void Disconnect(const CCause& cause);
  void SendRelease(const CCause& cause);
  void ReleaseCallReference();
  void SetState(LegState state, const char* why);
  void Start(LegTimer timer);
  void Stop();
  CQ931Message Make(uint8_t type) const;
  void Send(const CQ931Message& message);
  void SendStatus(uint8_t cause);
  void AddCharging(CQ931Message& message, bool atEnd);
  std::string Name() const;

  std::shared_ptr<CExchangeLine> m_Line;
  uint16_t m_CallReference;
  bool m_NetworkAssigned;
  LegState m_State = N0_Null;
  bool m_Released = false;
  uint32_t m_Channel = 0;
  LegTimer m_Timer = TimerNone;
  int m_Expiries = 0;
  CCause m_Cause;
  std::string m_Digits;
  CQ931Message m_Setup; // the SETUP offered, for its retransmission
};

// A built-in party at one end of a call.
class CParty : public CCallEnd {
public:
  CParty(CExchange& exchange, CCall& call, CPartyBehaviour behaviour, std::string number);

  void Start();
  void Clear(uint8_t cause);
  PartyKind Kind() const { return m_Behaviour.Kind; }

  void PeerAlerting() override {}
  void PeerConnected() override;
  void PeerDisconnected(const CCause& cause) override;
  void PeerBData(const uint8_t* octets, size_t length) override;
  void OnTimer() override;
  bool Finished() const override { return m_Finished; }

private:
  void Answer();
  void Finish(const CCause& cause);
  void LogReport();
  std::vector<uint8_t> MakePattern(size_t length);
  void CheckPattern(CDataReport& report, const uint8_t* octets, size_t length);
  std::vector<uint8_t> MakeHdlcFrames(size_t length);
  void CheckHdlcFrames(CDataReport& report, const uint8_t* octets, size_t length);

  CPartyBehaviour m_Behaviour;
  std::string m_Number;
  bool m_Finished = false;
  bool m_Connected = false;
  uint8_t m_NextSent = 0;
  bool m_Synced = false;
  uint8_t m_Expected = 0;
  uint64_t m_Run = 0;
  uint8_t m_NextFrame = 0;
  CHdlcEncoder m_Encoder;
  CHdlcDecoder m_Decoder;
};

} // namespace kvexchange
