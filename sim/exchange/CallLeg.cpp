/*
 * Runs one line's half of a call as the network side of Q.931, turning user messages, timer
 * expiries and news from the other end into state changes, answers and calls on the peer. A leg is
 * either the calling side, begun by OnSetup, or the called side, begun by Offer, and
 * m_NetworkAssigned tells which. The two halves talk through Peer and the PeerAlerting,
 * PeerConnected, PeerDisconnected and PeerBData methods. A leg ends in ReleaseCallReference, which
 * frees its channel and table entry, while the object itself stays until the exchange removes the
 * finished call.
 */
#include "exchange/ExchangeInternal.h"

#include <cstdio>

namespace kvexchange {

// Gives the other end of the call while there is still someone to talk to. Null covers three cases
// alike: one end has already told the other of its clearing, no other end has been set yet, or the
// other end has finished.
CCallEnd* CCallEnd::Peer() const
{
  CCallEnd* other = m_Call.Other(this);
  return (m_PeerGone || other == nullptr || other->Finished()) ? nullptr : other;
}

void CCallEnd::NotifyPeerDisconnected(const CCause& cause)
{
  // The peer has to be looked up before m_PeerGone is set, because Peer returns null from then on.
  // Since the flag stays set, a second notification from this end does nothing.
  CCallEnd* other = Peer();
  m_PeerGone = true;
  if (other != nullptr) {
    other->PeerDisconnected(cause);
  }
}

const char* LegStateName(LegState state)
{
  // There is no default case, so a compiler can warn when a new state is added without a name. The
  // question mark below serves values outside the list.
  switch (state) {
  case N0_Null:
    return "N0 null";
  case N1_CallInitiated:
    return "N1 call initiated";
  case N2_OverlapSending:
    return "N2 overlap sending";
  case N3_OutgoingCallProceeding:
    return "N3 outgoing call proceeding";
  case N4_CallDelivered:
    return "N4 call delivered";
  case N6_CallPresent:
    return "N6 call present";
  case N7_CallReceived:
    return "N7 call received";
  case N8_ConnectRequest:
    return "N8 connect request";
  case N9_IncomingCallProceeding:
    return "N9 incoming call proceeding";
  case N10_Active:
    return "N10 active";
  case N11_DisconnectRequest:
    return "N11 disconnect request";
  case N12_DisconnectIndication:
    return "N12 disconnect indication";
  case N19_ReleaseRequest:
    return "N19 release request";
  }
  return "?";
}

const char* LegTimerName(LegTimer timer)
{
  switch (timer) {
  case TimerNone:
    return "none";
  case TimerT301:
    return "T301";
  case TimerT302:
    return "T302";
  case TimerT303:
    return "T303";
  case TimerT305:
    return "T305";
  case TimerT308:
    return "T308";
  case TimerT310:
    return "T310";
  case TimerT313:
    return "T313";
  }
  return "?";
}

// Enters the leg in the line's table, where incoming frames find it by call reference. The key
// includes which side assigned the number, so reference 5 of an outgoing call and reference 5 of
// an incoming one can exist together. The table holds a plain pointer, which ReleaseCallReference
// must take out before the leg is gone.
CLineLeg::CLineLeg(CExchange& exchange, CCall& call, std::shared_ptr<CExchangeLine> line, uint16_t callReference,
                   bool networkAssigned)
    : CCallEnd(exchange, call), m_Line(std::move(line)), m_CallReference(callReference),
      m_NetworkAssigned(networkAssigned)
{
  m_Line->Legs[CExchangeLine::Key(m_CallReference, m_NetworkAssigned)] = this;
}

CLineLeg::~CLineLeg()
{
  ReleaseCallReference();
}

std::string CLineLeg::Name() const
{
  char text[64];
  snprintf(text, sizeof(text), " call %02X %s", m_CallReference, m_NetworkAssigned ? "(called)" : "(calling)");
  return "line " + m_Line->Name + text;
}

void CLineLeg::SetState(LegState state, const char* why)
{
  if (state != m_State) {
    m_Exchange.Log(Name() + ": " + LegStateName(m_State) + " -> " + LegStateName(state) + " (" + why + ")");
  }
  m_State = state;
}

// Looks up the configured length and starts the timer. A leg remembers a single timer in m_Timer,
// so starting one replaces whichever was running.
void CLineLeg::Start(LegTimer timer)
{
  const CExchangeTimers& timers = m_Exchange.Config().Timers;
  uint32_t ms = 0;
  switch (timer) {
  case TimerT301:
    ms = timers.T301;
    break;
  case TimerT302:
    ms = timers.T302;
    break;
  case TimerT303:
    ms = timers.T303;
    break;
  case TimerT305:
    ms = timers.T305;
    break;
  case TimerT308:
    ms = timers.T308;
    break;
  case TimerT310:
    ms = timers.T310;
    break;
  case TimerT313:
    ms = timers.T313;
    break;
  case TimerNone:
    break;
  }
  // m_Expiries counts the expiries of one timer; OnT303 and OnT308 use it to tell the first from
  // the second. Moving to another timer begins a new count, restarting the same one keeps it.
  if (timer != m_Timer) {
    m_Expiries = 0;
  }
  m_Timer = timer;
  StartTimer(ms);
}

void CLineLeg::Stop()
{
  m_Timer = TimerNone;
  m_Expiries = 0;
  StopTimer();
}

CQ931Message CLineLeg::Make(uint8_t type) const
{
  // The flag is set in messages from the side that did not assign the call reference.
  return CQ931Message(type, m_CallReference, !m_NetworkAssigned);
}

void CLineLeg::Send(const CQ931Message& message)
{
  const char* name = Q931MessageName(message.MessageType);
  std::vector<uint8_t> frame = message.Encode();
  char text[16];
  // The third octet of the frame is the one-octet call reference with the flag in its top bit.
  // Reference 05 assigned by the caller therefore shows as 85 in messages sent to it.
  snprintf(text, sizeof(text), " cr %02X -> ", frame[2]);
  m_Exchange.Log("line " + m_Line->Name + text + (name != nullptr ? name : "?"));
  m_Exchange.SendFrame(*m_Line, frame);
}

// Reports m_State as it stands at the call, so a handler that refuses a message sends this without
// having changed the state.
void CLineLeg::SendStatus(uint8_t cause)
{
  CQ931Message status = Make(Q931_STATUS);
  status.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, cause));
  status.Add(Q931_IE_CALL_STATE, MakeCallState(m_State));
  Send(status);
}

// Adds the charge only on the calling leg and only if the line's plan asks for it in this kind of
// message: InDisconnect when atEnd is true, InFacility otherwise. A plan with units 0 and currency
// 12 is still sent; one with both at 0 adds nothing, so callers must not assume the element is
// there.
void CLineLeg::AddCharging(CQ931Message& message, bool atEnd)
{
  if (m_NetworkAssigned) {
    return; // the caller pays
  }
  const CChargingPlan* charging = m_Exchange.ChargingOf(m_Line->Name);
  if (charging == nullptr || (charging->Units == 0 && charging->Currency == 0) ||
      !(atEnd ? charging->InDisconnect : charging->InFacility)) {
    return;
  }
  message.Add(Q931_IE_CHARGING, MakeChargingElement(charging->Units, charging->Currency));
}

// Sends the given amount whatever the line's charging plan says, unlike AddCharging. The choice of
// a fitting leg is left to the caller.
void CLineLeg::SendChargingFacility(uint32_t units, uint32_t currency)
{
  CQ931Message facility = Make(Q931_FACILITY);
  facility.Add(Q931_IE_CHARGING, MakeChargingElement(units, currency));
  Send(facility);
}

// Ends the leg on its own line without telling the user or the peer, which is up to the callers.
// m_Released makes later calls do nothing, so the destructor can call it again after a normal
// release.
void CLineLeg::ReleaseCallReference()
{
  if (m_Released) {
    return;
  }
  // A timer left running would still expire for a call reference that no longer exists.
  Stop();
  if (m_Channel != 0) {
    m_Line->ChannelBusy[m_Channel] = false;
    m_Channel = 0;
  }
  auto it = m_Line->Legs.find(CExchangeLine::Key(m_CallReference, m_NetworkAssigned));
  // The entry is removed only if it still points here, so a leg that has since taken the same key
  // keeps its place.
  if (it != m_Line->Legs.end() && it->second == this) {
    m_Line->Legs.erase(it);
  }
  SetState(N0_Null, "call reference released");
  m_Released = true;
}

// The calling side.

void CLineLeg::OnSetup(const CQ931Message& setup, uint32_t channel)
{
  // The channel was chosen by NewOriginatingCall and is free and nonzero here. It stays busy until
  // the call reference is released, also while the call is being cleared.
  m_Channel = channel;
  m_Line->ChannelBusy[channel] = true;
  SetState(N1_CallInitiated, "SETUP");
  ParseNumber(setup.Find(Q931_IE_CALLED_PARTY_NUMBER), &m_Digits);
  m_Call.Info.Called = m_Digits;

  if (setup.Find(Q931_IE_SENDING_COMPLETE) != nullptr) {
    CQ931Message proceeding = Make(Q931_CALL_PROCEEDING);
    proceeding.Add(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(m_Channel, true));
    Send(proceeding);
    // This state must be set before StartTarget, since PeerAlerting and PeerConnected ignore news
    // from the called side in N1.
    SetState(N3_OutgoingCallProceeding, "en-bloc number");
    CExchange::RouteResult route = m_Exchange.Resolve(m_Digits);
    // No more digits can follow an en-bloc number, so an incomplete one fails at once instead of
    // waiting. A number that is unknown, or whose target cannot be started, is cleared as
    // unallocated.
    if (route != CExchange::RouteComplete || !m_Exchange.StartTarget(m_Call, m_Digits)) {
      Disconnect({Q931_LOCATION_PUBLIC_LOCAL, route == CExchange::RouteIncomplete ? Q931_CAUSE_INVALID_NUMBER_FORMAT
                                                                                  : Q931_CAUSE_UNALLOCATED_NUMBER});
    }
    return;
  }
  CQ931Message acknowledge = Make(Q931_SETUP_ACKNOWLEDGE);
  acknowledge.Add(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(m_Channel, true));
  Send(acknowledge);
  SetState(N2_OverlapSending, "overlap sending");
  Start(TimerT302);
  // The SETUP may already hold the whole number without saying so. In that case the leg goes
  // straight on from N2 to N3; with no digits or only the first ones it stays in N2 and waits for
  // INFORMATION under T302.
  CheckDigits(false);
}

// Decides after each batch of digits whether to connect, clear or wait. An unknown number is
// cleared without waiting for T302, because no further digit could make it match. An incomplete
// one is cleared only when the user has said that nothing more will come.
void CLineLeg::CheckDigits(bool sendingComplete)
{
  switch (m_Exchange.Resolve(m_Digits)) {
  case CExchange::RouteComplete:
    Proceed();
    break;
  case CExchange::RouteUnknown:
    Stop();
    Disconnect({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_UNALLOCATED_NUMBER});
    break;
  case CExchange::RouteIncomplete:
    if (sendingComplete) {
      Stop();
      Disconnect({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_INVALID_NUMBER_FORMAT});
    }
    break;
  }
}

void CLineLeg::Proceed()
{
  Stop();
  // No channel identification is needed here, as the SETUP ACKNOWLEDGE has already given the
  // channel.
  Send(Make(Q931_CALL_PROCEEDING));
  SetState(N3_OutgoingCallProceeding, "number complete");
  // OnSetup stored only the digits that came with SETUP. The full number must be in place before
  // StartTarget, because Offer copies it into the SETUP for the called line.
  m_Call.Info.Called = m_Digits;
  if (!m_Exchange.StartTarget(m_Call, m_Digits)) {
    Disconnect({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_UNALLOCATED_NUMBER});
  }
}

// Starts clearing from the network side, then waits for the user's RELEASE under T305. The peer is
// not told here, so a caller with a live peer has to notify it as well.
void CLineLeg::Disconnect(const CCause& cause)
{
  // Kept so that OnT305 can repeat the same cause in RELEASE if the user does not answer.
  m_Cause = cause;
  CQ931Message disconnect = Make(Q931_DISCONNECT);
  disconnect.Add(Q931_IE_CAUSE, MakeCause(cause.Location, cause.Value));
  AddCharging(disconnect, true);
  Send(disconnect);
  SetState(N12_DisconnectIndication, "network clears");
  Start(TimerT305);
}

// Asks the user to give up the call reference. The cause is kept in m_Cause because OnT308 builds
// the message anew when it has to repeat it.
void CLineLeg::SendRelease(const CCause& cause)
{
  CQ931Message release = Make(Q931_RELEASE);
  release.Add(Q931_IE_CAUSE, MakeCause(cause.Location, cause.Value));
  Send(release);
  m_Cause = cause;
  SetState(N19_ReleaseRequest, "RELEASE sent");
  Start(TimerT308);
}

// The called side.

void CLineLeg::Offer(uint32_t channel)
{
  // Channel 0 means a waiting call: nothing is reserved now, and TakeOfferedChannel has to find a
  // channel when the user answers. Any other channel is reserved from the offer on, so that a
  // second call cannot be given the same one while this one rings.
  m_Channel = channel;
  if (channel != 0) {
    m_Line->ChannelBusy[channel] = true;
  }
  const CCallInfo& info = m_Call.Info;
  CQ931Message setup = Make(Q931_SETUP);
  // The called number is complete, so the terminal need not wait for more digits.
  setup.AddSingleOctet(Q931_IE_SENDING_COMPLETE);
  setup.Add(Q931_IE_BEARER_CAPABILITY, info.BearerCapability);
  // Without a free B-channel (call waiting) the offer says "no channel".
  setup.Add(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(channel, channel != 0));
  if (!info.Calling.empty()) {
    setup.Add(Q931_IE_CALLING_PARTY_NUMBER, MakeCallingNumber(info.Calling, info.CallingPresentation));
  }
  setup.Add(Q931_IE_CALLED_PARTY_NUMBER, MakeCalledNumber(info.Called));
  if (!info.LowLayerCompatibility.empty()) {
    setup.Add(Q931_IE_LOW_LAYER_COMPATIBILITY, info.LowLayerCompatibility);
  }
  if (!info.HighLayerCompatibility.empty()) {
    setup.Add(Q931_IE_HIGH_LAYER_COMPATIBILITY, info.HighLayerCompatibility);
  }
  // OnT303 sends this same message once more if nobody responds.
  m_Setup = setup;
  Send(setup);
  SetState(N6_CallPresent, "SETUP offered");
  Start(TimerT303);
}

// Messages from the user.

void CLineLeg::OnUserMessage(const CQ931Message& message)
{
  switch (message.MessageType) {
  case Q931_SETUP:
    break; // a repeated SETUP for a call reference in use
  case Q931_INFORMATION:
    OnInformation(message);
    break;
  case Q931_ALERTING:
    OnAlerting(message);
    break;
  case Q931_CALL_PROCEEDING:
    OnCallProceeding(message);
    break;
  case Q931_CONNECT:
    OnConnect(message);
    break;
  case Q931_CONNECT_ACKNOWLEDGE:
    OnConnectAcknowledge(message);
    break;
  case Q931_DISCONNECT:
    OnDisconnect(message);
    break;
  case Q931_RELEASE:
    OnRelease(message);
    break;
  case Q931_RELEASE_COMPLETE:
    OnReleaseComplete(message);
    break;
  case Q931_STATUS_ENQUIRY:
    OnStatusEnquiry(message);
    break;
  case Q931_STATUS:
    OnStatus(message);
    break;
  case Q931_PROGRESS:
  case Q931_FACILITY:
  case Q931_NOTIFY:
  case Q931_USER_INFORMATION:
    break; // nothing for the basic call to do
  default:
    OnUnexpected(message, Q931IsKnownMessage(message.MessageType) ? Q931_CAUSE_MESSAGE_NOT_COMPATIBLE
                                                                  : Q931_CAUSE_MESSAGE_TYPE_NONEXISTENT);
    break;
  }
}

void CLineLeg::OnInformation(const CQ931Message& message)
{
  // Only overlap sending collects digits. Before it the message is refused with a STATUS,
  // afterwards it is dropped silently and the call goes on.
  if (m_State != N2_OverlapSending) {
    if (m_State == N0_Null || m_State == N1_CallInitiated) {
      OnUnexpected(message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    }
    return; // after the number is complete, INFORMATION carries nothing the exchange needs
  }
  std::string digits;
  if (ParseNumber(message.Find(Q931_IE_CALLED_PARTY_NUMBER), &digits)) {
    m_Digits += digits;
  }
  // Terminals may dial with keypad facility instead: plain IA5 digits without a number plan octet.
  if (const CQ931Element* keypad = message.Find(Q931_IE_KEYPAD_FACILITY)) {
    for (uint8_t octet : keypad->Contents) {
      // Other keypad characters such as the star and the hash are left out, since they would keep
      // the number from matching.
      if (octet >= '0' && octet <= '9') {
        m_Digits.push_back(static_cast<char>(octet));
      }
    }
  }
  // T302 measures the pause since the last INFORMATION. It is restarted before the check because
  // CheckDigits stops it once the number is decided, and a later start would leave it running in
  // N3 or replace T305.
  Start(TimerT302);
  CheckDigits(message.Find(Q931_IE_SENDING_COMPLETE) != nullptr);
}

// Only a called leg that is not yet ringing may alert, so a second ALERTING in N7 gets a STATUS.
// T301 then limits how long the call may ring.
void CLineLeg::OnAlerting(const CQ931Message& message)
{
  if (!m_NetworkAssigned || (m_State != N6_CallPresent && m_State != N9_IncomingCallProceeding)) {
    OnUnexpected(message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    return;
  }
  Stop();
  SetState(N7_CallReceived, "ALERTING");
  Start(TimerT301);
  if (CCallEnd* peer = Peer()) {
    peer->PeerAlerting();
  }
}

// The terminal has taken the call but is not ringing yet, so T310 replaces T303. The caller hears
// nothing of this, as its own CALL PROCEEDING was sent before the offer.
void CLineLeg::OnCallProceeding(const CQ931Message& message)
{
  if (!m_NetworkAssigned || m_State != N6_CallPresent) {
    OnUnexpected(message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    return;
  }
  Stop();
  SetState(N9_IncomingCallProceeding, "CALL PROCEEDING");
  Start(TimerT310);
}

// Answering is allowed straight from N6 or N9 too, since a terminal may answer without ringing
// first. On success this leg becomes active before the caller is told.
void CLineLeg::OnConnect(const CQ931Message& message)
{
  if (!m_NetworkAssigned ||
      (m_State != N6_CallPresent && m_State != N7_CallReceived && m_State != N9_IncomingCallProceeding)) {
    OnUnexpected(message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    return;
  }
  Stop();
  SetState(N8_ConnectRequest, "CONNECT");
  if (!TakeOfferedChannel(message)) {
    // A call offered without a channel can only be answered on one the user has freed meanwhile.
    CCause cause = {Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_NO_CHANNEL_AVAILABLE};
    NotifyPeerDisconnected(cause);
    Disconnect(cause);
    return;
  }
  Send(Make(Q931_CONNECT_ACKNOWLEDGE));
  // PeerBData drops octets unless the leg is active, so N10 has to be reached before the peer
  // learns that it may talk.
  SetState(N10_Active, "CONNECT ACKNOWLEDGE sent");
  if (CCallEnd* peer = Peer()) {
    peer->PeerConnected();
  }
}

// A channel reserved by Offer is kept whatever CONNECT says. A waiting call takes the channel
// named in CONNECT, which must be 1 or 2 and free. If B1 was freed meanwhile, CONNECT naming 1
// succeeds; naming 2 while B2 still carries a call fails, and OnConnect clears both sides.
bool CLineLeg::TakeOfferedChannel(const CQ931Message& message)
{
  if (m_Channel != 0) {
    return true;
  }
  uint32_t channel = 0;
  bool exclusive = false;
  if (!ParseChannelIdentification(message.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive) ||
      (channel != 1 && channel != 2) || m_Line->ChannelBusy[channel]) {
    return false;
  }
  m_Channel = channel;
  m_Line->ChannelBusy[channel] = true;
  return true;
}

void CLineLeg::OnConnectAcknowledge(const CQ931Message& message)
{
  if (m_NetworkAssigned || m_State != N10_Active) {
    OnUnexpected(message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    return;
  }
  // The timer runs only when RequireConnectAcknowledge is set. Without it the acknowledgement is
  // accepted and changes nothing.
  if (m_Timer == TimerT313) {
    Stop();
  }
}

// Reads the cause for the peer and supplies a general one when the element is absent or
// unreadable. The present flag lets OnDisconnect tell the user about the gap.
static CCause CauseOf(const CQ931Message& message, bool* present)
{
  CCause cause;
  *present = ParseCause(message.Find(Q931_IE_CAUSE), &cause.Location, &cause.Value);
  if (!*present) {
    cause = {Q931_LOCATION_USER, Q931_CAUSE_NORMAL_UNSPECIFIED};
  }
  return cause;
}

void CLineLeg::OnDisconnect(const CQ931Message& message)
{
  bool present = false;
  CCause cause = CauseOf(message, &present);
  // RELEASE is already on its way and T308 is running, so the user's DISCONNECT crossed it and
  // needs no answer.
  if (m_State == N19_ReleaseRequest) {
    return;
  }
  Stop();
  // A DISCONNECT without its mandatory cause clears as cause 31 and is answered with cause 96 (5.8.5.1).
  SendRelease(present ? CCause{Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_NORMAL_CLEARING}
                      : CCause{Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_MANDATORY_IE_MISSING});
  NotifyPeerDisconnected(cause);
}

void CLineLeg::OnRelease(const CQ931Message& message)
{
  bool present = false;
  CCause cause = CauseOf(message, &present);
  // Both sides sent RELEASE: each releases without answering.
  if (m_State != N19_ReleaseRequest) {
    Send(Make(Q931_RELEASE_COMPLETE));
  }
  // Only the table entry, the channel and the timer go here. The object lives until the exchange
  // reaps the call, so notifying the peer afterwards is still allowed.
  ReleaseCallReference();
  NotifyPeerDisconnected(cause);
}

// Ends the leg in whatever state it is and is not answered. This is also how a called terminal
// turns down an offer: its cause goes to the caller unchanged.
void CLineLeg::OnReleaseComplete(const CQ931Message& message)
{
  bool present = false;
  CCause cause = CauseOf(message, &present);
  ReleaseCallReference();
  NotifyPeerDisconnected(cause);
}

void CLineLeg::OnStatusEnquiry(const CQ931Message&)
{
  SendStatus(Q931_CAUSE_RESPONSE_TO_STATUS_ENQUIRY);
}

void CLineLeg::OnStatus(const CQ931Message& message)
{
  const CQ931Element* state = message.Find(Q931_IE_CALL_STATE);
  if (state == nullptr || state->Contents.empty()) {
    return;
  }
  // A peer that reports the null state has forgotten the call: release it here too (5.8.11).
  if ((state->Contents[0] & 0x3F) == 0 && m_State != N0_Null) {
    ReleaseCallReference();
    NotifyPeerDisconnected({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_TEMPORARY_FAILURE});
  }
}

// Refuses a message without touching the state or the timer, so the call carries on as if it had
// not come.
void CLineLeg::OnUnexpected(const CQ931Message& message, uint8_t cause)
{
  const char* name = Q931MessageName(message.MessageType);
  m_Exchange.Log(Name() + ": unexpected " + (name != nullptr ? name : "message") + " in " + LegStateName(m_State));
  SendStatus(cause);
}

void CLineLeg::OnUserBData(const uint8_t* octets, size_t length)
{
  if (CCallEnd* peer = Peer()) {
    peer->PeerBData(octets, length);
  }
}

// Drops the leg without a message to its own user, for a line that was unplugged or restarted its
// channel. The peer is cleared in the normal way and hears the given cause.
void CLineLeg::ReleaseWithoutClearing(uint8_t cause)
{
  Stop();
  NotifyPeerDisconnected({Q931_LOCATION_PUBLIC_LOCAL, cause});
  ReleaseCallReference();
}

// Clears both sides of an answered call and returns true only if it did so. DropActiveCalls relies
// on the result to count the call.
bool CLineLeg::DropActive(uint8_t cause)
{
  if (m_State != N10_Active) {
    return false;
  }
  Stop();
  const CCause dropped{Q931_LOCATION_PUBLIC_LOCAL, cause};
  NotifyPeerDisconnected(dropped);
  Disconnect(dropped);
  return true;
}

// Events from the other end.

void CLineLeg::PeerAlerting()
{
  // Only the first alert in N3 is passed on; in N4 the caller already knows.
  if (!m_NetworkAssigned && m_State == N3_OutgoingCallProceeding) {
    Send(Make(Q931_ALERTING));
    SetState(N4_CallDelivered, "called side alerting");
  }
}

void CLineLeg::PeerConnected()
{
  // N3 is accepted as well as N4 because the called side may answer without alerting first.
  if (m_NetworkAssigned || (m_State != N3_OutgoingCallProceeding && m_State != N4_CallDelivered)) {
    return;
  }
  CQ931Message connect = Make(Q931_CONNECT);
  if (m_Exchange.Config().ConnectedLinePresentation && !m_Call.Info.Called.empty()) {
    connect.Add(Q931_IE_CONNECTED_NUMBER, MakeCallingNumber(m_Call.Info.Called, 0x03));
  }
  Send(connect);
  SetState(N10_Active, "called side answered");
  if (m_Exchange.Config().RequireConnectAcknowledge) {
    Start(TimerT313);
  }
  const CChargingPlan* charging = m_Exchange.ChargingOf(m_Line->Name);
  if (charging != nullptr && charging->InFacility) {
    CQ931Message facility = Make(Q931_FACILITY);
    AddCharging(facility, false);
    // AddCharging may have added nothing, for instance for a plan with both amounts at 0, and an
    // empty FACILITY is not worth sending.
    if (facility.Find(Q931_IE_CHARGING) != nullptr) {
      Send(facility);
    }
  }
}

void CLineLeg::PeerDisconnected(const CCause& cause)
{
  // The other end is clearing already, so this leg must not send it news of its own clearing
  // later. In the states not listed here this leg is being cleared itself or is released, and a
  // second DISCONNECT would upset that.
  m_PeerGone = true;
  switch (m_State) {
  case N1_CallInitiated:
  case N2_OverlapSending:
  case N3_OutgoingCallProceeding:
  case N4_CallDelivered:
  case N6_CallPresent:
  case N7_CallReceived:
  case N8_ConnectRequest:
  case N9_IncomingCallProceeding:
  case N10_Active:
    Stop();
    Disconnect(cause);
    break;
  default:
    break;
  }
}

void CLineLeg::PeerBData(const uint8_t* octets, size_t length)
{
  // Octets that arrive before the answer or after clearing has begun are dropped, not kept.
  if (m_State == N10_Active && m_Channel != 0) {
    m_Exchange.SendBData(*m_Line, m_Channel, octets, length);
  }
}

// Timers.

void CLineLeg::OnTimer()
{
  // m_Timer and m_Expiries still describe the expired timer when the handler runs. Each handler
  // stops it, restarts it or moves on to another one.
  m_Exchange.Log(Name() + ": " + LegTimerName(m_Timer) + " expired in " + LegStateName(m_State));
  switch (m_Timer) {
  case TimerT301:
    OnT301();
    break;
  case TimerT302:
    OnT302();
    break;
  case TimerT303:
    OnT303();
    break;
  case TimerT305:
    OnT305();
    break;
  case TimerT308:
    OnT308();
    break;
  case TimerT310:
    OnT310();
    break;
  case TimerT313:
    OnT313();
    break;
  case TimerNone:
    break;
  }
}

// The other side hears why the call failed; this line is cleared for the timer that ran out.
void CLineLeg::ClearOnExpiry(uint8_t peerCause)
{
  Stop();
  NotifyPeerDisconnected({Q931_LOCATION_PUBLIC_LOCAL, peerCause});
  Disconnect({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY});
}

void CLineLeg::OnT301()
{
  ClearOnExpiry(Q931_CAUSE_NO_ANSWER);
}

void CLineLeg::OnT302()
{
  Stop();
  // The number was incomplete when the last digits came, but lines may have attached since. If 55
  // was only the start of 551 and a line owning 55 attached during the pause, the call now goes
  // through.
  if (m_Exchange.Resolve(m_Digits) == CExchange::RouteComplete) {
    Proceed();
  } else {
    Disconnect({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_INVALID_NUMBER_FORMAT});
  }
}

void CLineLeg::OnT303()
{
  // The first expiry repeats the SETUP, the second gives up, so a silent line is dropped after
  // twice T303. As no terminal ever responded, RELEASE COMPLETE ends the call without waiting for
  // an answer.
  if (++m_Expiries == 1) {
    Send(m_Setup);
    StartTimer(m_Exchange.Config().Timers.T303);
    return;
  }
  Stop();
  NotifyPeerDisconnected({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_NO_USER_RESPONDING});
  CQ931Message complete = Make(Q931_RELEASE_COMPLETE);
  complete.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY));
  Send(complete);
  ReleaseCallReference();
}

void CLineLeg::OnT305()
{
  // RELEASE carries the cause of the DISCONNECT that went unanswered.
  SendRelease(m_Cause);
}

void CLineLeg::OnT308()
{
  // RELEASE is repeated once with the same cause. After the second expiry the reference is freed
  // without the user's consent, so that a dead terminal cannot hold a channel for good.
  if (++m_Expiries == 1) {
    CQ931Message release = Make(Q931_RELEASE);
    release.Add(Q931_IE_CAUSE, MakeCause(m_Cause.Location, m_Cause.Value));
    Send(release);
    StartTimer(m_Exchange.Config().Timers.T308);
    return;
  }
  ReleaseCallReference();
}

// The terminal sent CALL PROCEEDING but then neither rang nor answered in time.
void CLineLeg::OnT310()
{
  ClearOnExpiry(Q931_CAUSE_NO_USER_RESPONDING);
}

// The caller was sent CONNECT but did not acknowledge it, so the call is cleared on both sides
// although it was active.
void CLineLeg::OnT313()
{
  ClearOnExpiry(Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY);
}

} // namespace kvexchange
