/*
 * Plays a simulated subscriber at one end of a call, with its conduct chosen by m_Behaviour.Kind.
 * Start answers, refuses or waits on a timer; once connected, PeerBData echoes octets, generates
 * them or checks them. Results go into the exchange's data report for the party's number.
 * Whichever side clears first, m_Finished ends the data flow and blocks a second clearing.
 */
#include "exchange/ExchangeInternal.h"

namespace kvexchange {

namespace {
constexpr size_t KeptOctets = 64 * 1024;
}

CParty::CParty(CExchange& exchange, CCall& call, CPartyBehaviour behaviour, std::string number)
    : CCallEnd(exchange, call), m_Behaviour(behaviour), m_Number(std::move(number))
{
}

void CParty::Start()
{
  switch (m_Behaviour.Kind) {
  case PartyEcho:
    Answer();
    break;
  case PartySource:
  case PartySink:
  case PartyHdlcSource:
  case PartyHdlcSink:
    // The report is found by number, so a new call to the same number starts from zero. This comes
    // before Answer, because data may flow as soon as the peer is connected.
    m_Exchange.DataReportOf(m_Number) = CDataReport();
    Answer();
    break;
  case PartyBusy:
    Finish({Q931_LOCATION_USER, Q931_CAUSE_USER_BUSY});
    break;
  case PartyReject:
    Finish({m_Behaviour.Location, m_Behaviour.Cause});
    break;
  case PartyNoAnswer:
    if (CCallEnd* peer = Peer()) {
      peer->PeerAlerting();
    }
    StartTimer(m_Exchange.Config().Timers.T301);
    break;
  case PartyNoResponse:
    // It proceeds and then stays silent, as a terminal that never rings.
    StartTimer(m_Exchange.Config().Timers.T310);
    break;
  case PartyCaller:
    break;
  }
}

void CParty::Answer()
{
  // Set before the peer is told, since PeerBData drops octets while it is false. The peer is
  // looked up anew for each step, so no pointer is held across PeerAlerting.
  m_Connected = true;
  if (CCallEnd* peer = Peer()) {
    peer->PeerAlerting();
  }
  if (CCallEnd* peer = Peer()) {
    peer->PeerConnected();
  }
}

void CParty::Clear(uint8_t cause)
{
  Finish({Q931_LOCATION_USER, cause});
}

void CParty::Finish(const CCause& cause)
{
  if (m_Finished) {
    return;
  }
  StopTimer();
  // Set before the peer is notified, so that a call back into Finish from there returns at once
  // and the first cause stands.
  m_Finished = true;
  NotifyPeerDisconnected(cause);
}

void CParty::PeerConnected()
{
  m_Connected = true;
}

void CParty::PeerDisconnected(const CCause&)
{
  m_PeerGone = true;
  StopTimer();
  m_Finished = true;
  LogReport();
}

// What a data party saw, for runs of the standalone exchange where no test can ask for the report.
void CParty::LogReport()
{
  if (m_Behaviour.Kind != PartySource && m_Behaviour.Kind != PartySink && m_Behaviour.Kind != PartyHdlcSource &&
      m_Behaviour.Kind != PartyHdlcSink) {
    return;
  }
  const CDataReport& report = m_Exchange.DataReportOf(m_Number);
  m_Exchange.Log("party " + m_Number + ": received " + std::to_string(report.Received) + " octets, sent " +
                 std::to_string(report.Sent) + ", pattern run " + std::to_string(report.PatternRun) +
                 ", HDLC frames good " + std::to_string(report.GoodFrames) + " bad " +
                 std::to_string(report.BadFrames));
}

// The line is synchronous: a source sends one octet back for every octet that arrives.
void CParty::PeerBData(const uint8_t* octets, size_t length)
{
  if (m_Finished || !m_Connected) {
    return;
  }
  // These octets go straight back to the peer and are not counted in a report.
  if (m_Behaviour.Kind == PartyEcho || m_Behaviour.Kind == PartyCaller) {
    if (CCallEnd* peer = Peer()) {
      peer->PeerBData(octets, length);
    }
    return;
  }
  CDataReport& report = m_Exchange.DataReportOf(m_Number);
  report.Received += length;
  std::vector<uint8_t> out;
  switch (m_Behaviour.Kind) {
  case PartySource:
    out = MakePattern(length);
    break;
  case PartySink:
    CheckPattern(report, octets, length);
    break;
  case PartyHdlcSource:
    out = MakeHdlcFrames(length);
    break;
  case PartyHdlcSink:
    CheckHdlcFrames(report, octets, length);
    break;
  default:
    break;
  }
  if (!out.empty()) {
    report.Sent += out.size();
    if (CCallEnd* peer = Peer()) {
      peer->PeerBData(out.data(), out.size());
    }
  }
}

std::vector<uint8_t> CParty::MakePattern(size_t length)
{
  std::vector<uint8_t> pattern(length);
  for (uint8_t& octet : pattern) {
    // The counter carries on between calls, so block boundaries leave no gap: after a block ending
    // in 159 the next starts with 160, and 255 is followed by 0.
    octet = m_NextSent++;
  }
  return pattern;
}

void CParty::CheckPattern(CDataReport& report, const uint8_t* octets, size_t length)
{
  // Only the first 64 KiB are kept, though all octets are checked. With 65000 stored, a block of
  // 1000 adds 536. The inner minimum keeps the unsigned subtraction from going below zero.
  size_t keep = std::min(length, KeptOctets - std::min(KeptOctets, report.Octets.size()));
  report.Octets.insert(report.Octets.end(), octets, octets + keep);
  for (size_t i = 0; i < length; i++) {
    uint8_t octet = octets[i];
    if (m_Synced && octet == m_Expected) {
      m_Run++;
    } else {
      // A run can start only at a 0 octet: 5, 0, 1, 2 gives a run of 3. A wrong octet ends it, but
      // PatternRun keeps the longest seen.
      m_Synced = octet == 0;
      m_Run = m_Synced ? 1 : 0;
    }
    m_Expected = static_cast<uint8_t>(octet + 1);
    report.PatternRun = std::max(report.PatternRun, m_Run);
  }
}

std::vector<uint8_t> CParty::MakeHdlcFrames(size_t length)
{
  // Enough frames are queued to fill the whole block, and bits left over open the next one. For
  // 160 octets, 1280 bits are needed; a frame takes at least 288 with its FCS and two flags, so at
  // most five are added.
  while (m_Encoder.PendingBits() < length * 8) {
    std::vector<uint8_t> frame(32);
    for (size_t i = 0; i < frame.size(); i++) {
      frame[i] = static_cast<uint8_t>(m_NextFrame + i);
    }
    m_NextFrame++;
    m_Encoder.QueueFrame(frame);
  }
  std::vector<uint8_t> out(length);
  m_Encoder.Produce(out.data(), out.size());
  return out;
}

void CParty::CheckHdlcFrames(CDataReport& report, const uint8_t* octets, size_t length)
{
  m_Decoder.Push(octets, length);
  for (std::vector<uint8_t>& frame : m_Decoder.TakeFrames()) {
    if (report.Frames.size() < 256) {
      report.Frames.push_back(std::move(frame));
    }
  }
  // The decoder's counts are running totals, so they are assigned, not added. They also include
  // good frames beyond the 256 kept.
  report.GoodFrames = m_Decoder.GoodFrames();
  report.BadFrames = m_Decoder.BadFrames();
}

void CParty::OnTimer()
{
  switch (m_Behaviour.Kind) {
  case PartyNoAnswer:
    // The network gives up here, not the user, hence the location.
    Finish({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_NO_ANSWER});
    break;
  case PartyNoResponse:
    Finish({Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_NO_USER_RESPONDING});
    break;
  default:
    break;
  }
}

} // namespace kvexchange
