/*
 * Connects lines, routes numbers and carries messages between terminals and the calls kept in
 * m_Calls. A client sends through its CExchangeLink into OnLineSend, which hands frames to the leg
 * that owns the call reference or starts a new call. Answers go into m_Outbox and reach the sinks
 * through Drain. Entry points that can produce messages take m_Lock, change the state, reap
 * finished calls where some may have ended, and drain last; the helpers they call expect the lock
 * to be held. Time moves only through ProcessTimers, called by the timer thread or directly.
 */
#include "exchange/Exchange.h"

#include "exchange/ExchangeInternal.h"
#include "exchange/LineTrace.h"

#include <algorithm>
#include <cstdio>

namespace kvexchange {

using kvline::LineMessage;
using kvline::LineMessageType;

// Links reach the exchange through this, so that a link outliving the exchange finds nobody instead of freed memory.
struct CLinkAnchor {
  std::mutex Lock;
  std::condition_variable Idle;
  CExchange* Exchange = nullptr;
  // Counts the link calls that are inside the exchange at this moment. The destructor waits for it
  // to reach zero.
  int Users = 0;

  // Returns the exchange and keeps it alive until Leave. A null result takes no hold, so Leave
  // must be called only after a result that was not null.
  CExchange* Enter()
  {
    std::lock_guard<std::mutex> guard(Lock);
    if (Exchange != nullptr) {
      Users++;
    }
    return Exchange;
  }
  void Leave()
  {
    std::lock_guard<std::mutex> guard(Lock);
    Users--;
    Idle.notify_all();
  }
};

// The client's handle for one line. It shares ownership of the line and the anchor but not of the
// exchange, so it may outlive the exchange; Send then returns false and Close does nothing more.
// Destroying it closes the line.
class CExchangeLink : public kvline::ILineLink {
public:
  CExchangeLink(std::shared_ptr<CLinkAnchor> anchor, std::shared_ptr<CExchangeLine> line)
      : m_Anchor(std::move(anchor)), m_Line(std::move(line))
  {
  }
  ~CExchangeLink() override { Close(); }

  bool Send(const LineMessage& message) override
  {
    if (m_Closed || !kvline::IsValidLineMessage(message)) {
      return false;
    }
    CExchange* exchange = m_Anchor->Enter();
    if (exchange == nullptr) {
      return false;
    }
    bool accepted = exchange->OnLineSend(m_Line, message);
    m_Anchor->Leave();
    return accepted;
  }

  void Close() override
  {
    if (m_Closed) {
      return;
    }
    // Set before calling in, so that a sink reached from OnLineClose which closes this link again
    // returns at once.
    m_Closed = true;
    CExchange* exchange = m_Anchor->Enter();
    if (exchange != nullptr) {
      exchange->OnLineClose(m_Line);
      m_Anchor->Leave();
    }
  }

private:
  std::shared_ptr<CLinkAnchor> m_Anchor;
  std::shared_ptr<CExchangeLine> m_Line;
  bool m_Closed = false;
};

namespace {

std::string Hex(uint32_t value)
{
  char text[16];
  snprintf(text, sizeof(text), "%02X", value);
  return text;
}

} // namespace

bool CExchangeLine::OwnsNumber(const std::string& number) const
{
  return std::find(Msns.begin(), Msns.end(), number) != Msns.end();
}

// Prefers B1 to B2 and returns 0 when both are taken. ChannelBusy is indexed by the channel number
// itself, so its slot 0 is not used.
uint32_t CExchangeLine::FreeChannel() const
{
  for (uint32_t channel = 1; channel <= 2; channel++) {
    if (!ChannelBusy[channel]) {
      return channel;
    }
  }
  return 0;
}

CExchange::CExchange(CExchangeConfig config, IExchangeClock* clock)
    : m_Config(std::move(config)), m_Clock(clock != nullptr ? clock : &m_SystemClock),
      m_Anchor(std::make_shared<CLinkAnchor>())
{
  m_Anchor->Exchange = this;
  if (!m_Config.TraceDirectory.empty()) {
    m_Trace = std::make_unique<CLineTrace>(m_Config.TraceDirectory);
  }
  if (clock == nullptr) {
    uint64_t wallMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Turns clock readings into wall time for the trace. If the wall clock shows 1700000000000 and
    // the system clock 5000, the offset is 1699999995000, and a frame sent at 5250 is stamped
    // 1700000000250. With a caller's own clock no offset is worked out here.
    m_TraceEpochMs = wallMs - m_SystemClock.NowMs();
  }
}

// The order matters. The timer thread uses this object and is joined first. Then the anchor is
// cut, so new link calls find nobody, and those already inside are waited for. Only then are the
// calls and lines taken down.
CExchange::~CExchange()
{
  StopTimerThread();
  {
    std::unique_lock<std::mutex> guard(m_Anchor->Lock);
    m_Anchor->Exchange = nullptr;
    m_Anchor->Idle.wait(guard, [this] { return m_Anchor->Users == 0; });
  }
  Shutdown();
}

// Makes a line that can do nothing yet but attach. Returns null for a null sink or after shutdown.
// The exchange does not own the sink, which must stay alive until the link has been closed.
std::unique_ptr<kvline::ILineLink> CExchange::Connect(kvline::ILineSink* sink)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_Shutdown || sink == nullptr) {
    return nullptr;
  }
  auto line = std::make_shared<CExchangeLine>();
  line->Id = m_NextLineId++;
  line->Sink = sink;
  m_Lines.push_back(line);
  return std::make_unique<CExchangeLink>(m_Anchor, line);
}

void CExchange::Log(const std::string& text)
{
  if (m_Config.Log) {
    m_Config.Log(text);
  }
}

// While timers are being run this is the deadline of the timer in hand, not the present reading of
// the clock.
uint64_t CExchange::Now() const
{
  return m_InTimers ? m_TimerNow : m_Clock->NowMs();
}

// The result says whether the line was allowed to send this, not whether it had the wished effect.
// A frame that cannot be decoded still counts as accepted, and a refused attach is reported by the
// AttachResult message.
bool CExchange::OnLineSend(const std::shared_ptr<CExchangeLine>& line, const LineMessage& message)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if (m_Shutdown || line->Detached) {
    return false;
  }
  bool accepted = true;
  switch (message.Type) {
  case LineMessageType::Attach:
    HandleAttach(line, message);
    break;
  case LineMessageType::Activate:
    if (line->Attached) {
      ActivateLine(*line);
    } else {
      accepted = false;
    }
    break;
  case LineMessageType::DFrame:
    if (!line->Attached) {
      accepted = false;
      break;
    }
    // A terminal sends only on an active line; a frame is taken as the activation it implies.
    if (!line->Active) {
      ActivateLine(*line);
    }
    if (m_Trace) {
      m_Trace->DFrame(line->Name, LineFromUser, m_TraceEpochMs + Now(), message.Data.data(), message.Data.size());
    }
    HandleFrame(line, message.Data);
    break;
  case LineMessageType::BData:
    if (!line->Attached) {
      accepted = false;
      break;
    }
    if (m_Trace) {
      m_Trace->BOctets(line->Name, message.Channel, LineFromUser, message.Data.data(), message.Data.size());
    }
    HandleBData(*line, message.Channel, message.Data);
    break;
  case LineMessageType::Detach:
    Unplug(*line);
    break;
  case LineMessageType::Ring: {
    std::string called, calling, bearer;
    if (!line->Attached || !kvline::ParseRing(message, &called, &calling, &bearer)) {
      accepted = false;
      break;
    }
    // A bearer name other than audio or digital leaves this first value in place.
    std::vector<uint8_t> capability = {0x80, 0x90, 0xA3};
    if (bearer == "audio") {
      capability = {0x90, 0x90, 0xA3};
    } else if (bearer == "digital") {
      capability = {0x88, 0x90};
    }
    accepted = OfferCallLocked(called, calling, capability);
    break;
  }
  default:
    accepted = false;
    break;
  }
  // Finished calls are removed here, after the handlers have returned, because a leg may end its
  // own call while one of its methods is still running. Drain comes last since it gives up the
  // lock.
  Reap();
  Drain(lock);
  return accepted;
}

// Unplugs the line if that has not happened yet and forgets it. A line that was detached by
// message or by Shutdown skips the first part.
void CExchange::OnLineClose(const std::shared_ptr<CExchangeLine>& line)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if (!line->Detached) {
    Unplug(*line);
    Reap();
  }
  Drain(lock);
  bool inSink = m_Draining && m_DrainThread == std::this_thread::get_id();
  // Another thread may be inside this line's sink without holding the lock, and the client may
  // destroy the sink once Close returns, so that delivery is waited for. A close made from within
  // a sink call cannot wait, as it would be waiting for itself.
  if (!inSink) {
    m_Delivered.wait(lock, [&] { return m_DeliveringTo != line.get(); });
  }
  m_Lines.erase(std::remove(m_Lines.begin(), m_Lines.end(), line), m_Lines.end());
}

// Checks name and numbers against the other attached lines and then against the built-in parties.
// The answer is sent in every case, and a refused line stays unattached and may try again. A
// second attach on an attached line is refused as malformed.
void CExchange::HandleAttach(const std::shared_ptr<CExchangeLine>& line, const LineMessage& message)
{
  std::string name;
  std::vector<std::string> msns;
  uint32_t result = kvline::LineAttachAccepted;
  if (line->Attached || !kvline::ParseAttach(message, &name, &msns)) {
    result = kvline::LineAttachMalformed;
  }
  for (const auto& other : m_Lines) {
    if (result != kvline::LineAttachAccepted) {
      break;
    }
    // Unplugged lines no longer hold their name and numbers, so a terminal can come back under the
    // same ones.
    if (other == line || !other->Attached || other->Detached) {
      continue;
    }
    if (other->Name == name) {
      result = kvline::LineAttachNameInUse;
    }
    for (const std::string& msn : msns) {
      if (other->OwnsNumber(msn)) {
        result = kvline::LineAttachMsnInUse;
      }
    }
  }
  for (const std::string& msn : msns) {
    // The other lines were ruled out above, and this line is not marked as attached yet, so its
    // own numbers cannot match. A number that is only the beginning of a longer one is allowed.
    if (result == kvline::LineAttachAccepted && Resolve(msn) == RouteComplete) {
      result = kvline::LineAttachMsnInUse; // a built-in party has the number
    }
  }
  if (result == kvline::LineAttachAccepted) {
    line->Attached = true;
    line->Name = name;
    line->Msns = msns;
    std::string list;
    for (const std::string& msn : msns) {
      list += " " + msn;
    }
    Log("line " + name + " attached, MSN" + list);
  } else {
    Log("line attach refused (" + std::to_string(result) + ")");
  }
  Enqueue(line, kvline::MakeControl(LineMessageType::AttachResult, result));
}

void CExchange::ActivateLine(CExchangeLine& line)
{
  line.Active = true;
  // The outbox needs shared ownership, because the line may be closed before the message is
  // delivered. A line already taken out of m_Lines gets no message.
  if (auto shared = FindLine(&line)) {
    Enqueue(shared, kvline::MakeControl(LineMessageType::Activated));
  }
}

std::shared_ptr<CExchangeLine> CExchange::FindLine(const CExchangeLine* line) const
{
  for (const auto& candidate : m_Lines) {
    if (candidate.get() == line) {
      return candidate;
    }
  }
  return nullptr;
}

// At most one attached line can match, as HandleAttach refuses a number that is in use.
std::shared_ptr<CExchangeLine> CExchange::FindLineByNumber(const std::string& number) const
{
  for (const auto& line : m_Lines) {
    if (line->Attached && !line->Detached && line->OwnsNumber(number)) {
      return line;
    }
  }
  return nullptr;
}

// Answers a message for which there is no leg. The flag is turned round because the answer comes
// from the opposite side: reference 05 received with the flag clear is answered as 85.
void CExchange::SendReleaseComplete(CExchangeLine& line, const CQ931Message& received, uint8_t cause)
{
  CQ931Message answer(Q931_RELEASE_COMPLETE, received.CallReference, !received.CallReferenceFlag);
  answer.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, cause));
  SendFrame(line, answer.Encode());
}

// Sorts a frame by its call reference: the global one serves only RESTART, a known one goes to its
// leg, and an unknown one is answered here without creating a leg, unless it is a SETUP.
void CExchange::HandleFrame(const std::shared_ptr<CExchangeLine>& line, const std::vector<uint8_t>& frame)
{
  CQ931Message message;
  Q931DecodeResult result = message.Decode(frame.data(), frame.size());
  if (result != Q931_DECODE_OK) {
    Log("line " + line->Name + ": frame ignored (" + std::to_string(result) + ")");
    return;
  }
  if (message.CallReferenceLength == 1 && message.CallReference == 0 && message.MessageType == Q931_RESTART &&
      !message.CallReferenceFlag) {
    HandleRestart(*line, message);
    return;
  }
  if (message.CallReferenceLength == 0 || message.CallReference == 0) {
    Log("line " + line->Name + ": dummy or global call reference ignored");
    return;
  }
  const char* name = Q931MessageName(message.MessageType);
  std::string typeName = name != nullptr ? std::string(name) : "type " + Hex(message.MessageType);
  Log("line " + line->Name + " cr " + Hex(message.CallReference | (message.CallReferenceFlag ? 0x80 : 0)) + " <- " +
      typeName);

  // The user sets the flag when answering a call reference the network assigned.
  auto it = line->Legs.find(CExchangeLine::Key(message.CallReference, message.CallReferenceFlag));
  // A leg that finds itself here may release its reference and so remove this table entry, so the
  // iterator must not be used after the call.
  if (it != line->Legs.end()) {
    it->second->OnUserMessage(message);
    return;
  }
  switch (message.MessageType) {
  case Q931_SETUP:
    // Only a reference assigned by the user can open a call. A SETUP with the flag set claims one
    // of the exchange's own references and is dropped.
    if (!message.CallReferenceFlag) {
      NewOriginatingCall(line, message);
    }
    break;
  // An answer to this could be answered in turn without end, and the user has already dropped the
  // call.
  case Q931_RELEASE_COMPLETE:
    break;
  case Q931_STATUS: {
    const CQ931Element* state = message.Find(Q931_IE_CALL_STATE);
    // A terminal that still believes in a call the exchange does not know is told to drop it. If
    // it reports the null state both sides agree, and nothing is sent.
    if (state != nullptr && !state->Contents.empty() && (state->Contents[0] & 0x3F) != 0) {
      SendReleaseComplete(*line, message, Q931_CAUSE_MESSAGE_NOT_COMPATIBLE);
    }
    break;
  }
  case Q931_STATUS_ENQUIRY: {
    CQ931Message status(Q931_STATUS, message.CallReference, !message.CallReferenceFlag);
    status.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_RESPONSE_TO_STATUS_ENQUIRY));
    status.Add(Q931_IE_CALL_STATE, MakeCallState(N0_Null));
    SendFrame(*line, status.Encode());
    break;
  }
  default:
    SendReleaseComplete(*line, message, Q931_CAUSE_INVALID_CALL_REFERENCE);
    break;
  }
}

// RESTART on the global call reference (5.5): the user has returned the indicated channel, or all of them, to
// the idle state; the network releases the calls there without clearing messages and acknowledges.
void CExchange::HandleRestart(CExchangeLine& line, const CQ931Message& restart)
{
  const CQ931Element* indicator = restart.Find(Q931_IE_RESTART_INDICATOR);
  // This value survives when the indicator is present but empty. It matches none of the accepted
  // classes, so such a message is refused for its contents and not as a missing element.
  uint8_t restartClass = 0xFF;
  if (indicator != nullptr && !indicator->Contents.empty()) {
    restartClass = indicator->Contents[0] & 0x07;
  }
  uint32_t channel = 0;
  bool exclusive = false;
  bool hasChannel = ParseChannelIdentification(restart.Find(Q931_IE_CHANNEL_IDENTIFICATION), &channel, &exclusive) &&
                    (channel == 1 || channel == 2);
  CQ931Message answer(Q931_STATUS, 0, true);
  if (indicator == nullptr) {
    answer.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_MANDATORY_IE_MISSING));
    answer.Add(Q931_IE_CALL_STATE, MakeCallState(0));
    SendFrame(line, answer.Encode());
    return;
  }
  // Class 0 means the indicated channel and so needs a usable one; 6 and 7 release every call on
  // the line and ignore the channel.
  if ((restartClass != 0 && restartClass != 6 && restartClass != 7) || (restartClass == 0 && !hasChannel)) {
    answer.Add(Q931_IE_CAUSE, MakeCause(Q931_LOCATION_PUBLIC_LOCAL, Q931_CAUSE_INVALID_IE_CONTENTS));
    answer.Add(Q931_IE_CALL_STATE, MakeCallState(0));
    SendFrame(line, answer.Encode());
    return;
  }
  // The legs are collected first because releasing one erases it from line.Legs, which would break
  // a loop over the table. The pointers stay good even if one leg clears another, since calls are
  // not reaped until later.
  std::vector<CLineLeg*> legs;
  for (auto& [key, leg] : line.Legs) {
    // A waiting call has channel 0, so a restart of a single channel leaves it alone.
    if (restartClass != 0 || leg->Channel() == channel) {
      legs.push_back(leg);
    }
  }
  for (CLineLeg* leg : legs) {
    leg->ReleaseWithoutClearing(Q931_CAUSE_TEMPORARY_FAILURE);
  }
  CQ931Message acknowledge(Q931_RESTART_ACKNOWLEDGE, 0, true);
  if (hasChannel && restartClass == 0) {
    acknowledge.Add(Q931_IE_CHANNEL_IDENTIFICATION, MakeChannelIdentification(channel, true));
  }
  // The top bit marks the last octet of the element, so class 7 is acknowledged as 0x87.
  acknowledge.Add(Q931_IE_RESTART_INDICATOR, {static_cast<uint8_t>(0x80 | restartClass)});
  SendFrame(line, acknowledge.Encode());
}

// Checks the SETUP and picks a channel before anything is created, so a refusal leaves no call
// behind. Then it builds the call with its calling leg and lets OnSetup deal with the digits.
void CExchange::NewOriginatingCall(const std::shared_ptr<CExchangeLine>& line, const CQ931Message& setup)
{
  const CQ931Element* bearer = setup.Find(Q931_IE_BEARER_CAPABILITY);
  if (bearer == nullptr) {
    // A bearer capability cut off by the end of the frame is a content error, not a missing element.
    SendReleaseComplete(*line, setup,
                        setup.ElementError ? Q931_CAUSE_INVALID_IE_CONTENTS : Q931_CAUSE_MANDATORY_IE_MISSING);
    return;
  }
  if (bearer->Contents.size() < 2) {
    SendReleaseComplete(*line, setup, Q931_CAUSE_INVALID_IE_CONTENTS);
    return;
  }
  uint32_t channel = 0;
  // Neither 1 nor 2, so a SETUP without a preference falls through to FreeChannel.
  uint32_t requested = 3;
  bool exclusive = false;
  // A requested channel is used if it is free. With B1 busy, a request for 1 that is only a
  // preference gets B2, while an exclusive one is refused.
  if (ParseChannelIdentification(setup.Find(Q931_IE_CHANNEL_IDENTIFICATION), &requested, &exclusive) &&
      (requested == 1 || requested == 2) && !line->ChannelBusy[requested]) {
    channel = requested;
  } else if ((requested == 1 || requested == 2) && exclusive) {
    SendReleaseComplete(*line, setup, Q931_CAUSE_CHANNEL_NOT_AVAILABLE);
    return;
  } else {
    channel = line->FreeChannel();
  }
  if (channel == 0) {
    SendReleaseComplete(*line, setup, Q931_CAUSE_NO_CHANNEL_AVAILABLE);
    return;
  }

  auto call = std::make_unique<CCall>();
  call->Id = m_NextCallId++;
  call->Info.BearerCapability = bearer->Contents;
  if (const CQ931Element* llc = setup.Find(Q931_IE_LOW_LAYER_COMPATIBILITY)) {
    call->Info.LowLayerCompatibility = llc->Contents;
  }
  if (const CQ931Element* hlc = setup.Find(Q931_IE_HIGH_LAYER_COMPATIBILITY)) {
    call->Info.HighLayerCompatibility = hlc->Contents;
  }
  // Screening: a calling number the line owns is passed as verified, anything else is replaced.
  std::string calling;
  if (ParseNumber(setup.Find(Q931_IE_CALLING_PARTY_NUMBER), &calling) && line->OwnsNumber(calling)) {
    call->Info.Calling = calling;
    call->Info.CallingPresentation = 0x01;
  } else if (!line->Msns.empty()) {
    call->Info.Calling = line->Msns.front();
    call->Info.CallingPresentation = 0x03;
  }
  // The call is held by pointer, so this reference stays good when m_Calls grows or moves its
  // entries.
  CCall& callRef = *call;
  m_Calls.push_back(std::move(call));
  auto leg = std::make_unique<CLineLeg>(*this, callRef, line, setup.CallReference, false);
  CLineLeg* origin = leg.get();
  // The leg has to be in the call before OnSetup runs, because the called side finds its peer
  // through the call.
  callRef.Origin = std::move(leg);
  origin->OnSetup(setup, channel);
}

// Hands the octets to the active leg on that channel. A call that is ringing or clearing gets
// none, and octets without a taker are dropped.
void CExchange::HandleBData(CExchangeLine& line, uint32_t channel, const std::vector<uint8_t>& octets)
{
  for (auto& [key, leg] : line.Legs) {
    if (leg->Channel() == channel && leg->State() == N10_Active) {
      leg->OnUserBData(octets.data(), octets.size());
      return;
    }
  }
}

void CExchange::Unplug(CExchangeLine& line)
{
  if (line.Detached) {
    return;
  }
  // Set before the legs are released, so that frames still meant for this line are dropped by
  // SendFrame and no new call is routed to it.
  line.Detached = true;
  line.Active = false;
  // Each release erases an entry from line.Legs, hence the copy.
  std::vector<CLineLeg*> legs;
  for (auto& [key, leg] : line.Legs) {
    legs.push_back(leg);
  }
  for (CLineLeg* leg : legs) {
    // The peer of a called line that vanished hears "destination out of order".
    leg->ReleaseWithoutClearing(leg->NetworkAssigned() ? Q931_CAUSE_DESTINATION_OUT_OF_ORDER
                                                       : Q931_CAUSE_TEMPORARY_FAILURE);
  }
  if (line.Attached) {
    Log("line " + line.Name + " unplugged");
  }
}

// Tells whether the digits are a whole number, the start of one or neither. An exact match wins at
// once over longer numbers: with 12 and 123 both present, dialling 12 connects without waiting for
// a third digit.
CExchange::RouteResult CExchange::Resolve(const std::string& digits) const
{
  // Nothing has been dialled yet, so the caller must be given time even if no number exists at
  // all.
  if (digits.empty()) {
    return RouteIncomplete;
  }
  bool prefix = false;
  auto check = [&](const std::string& number) {
    if (number == digits) {
      return true;
    }
    if (number.size() > digits.size() && number.compare(0, digits.size(), digits) == 0) {
      prefix = true;
    }
    return false;
  };
  for (const auto& line : m_Lines) {
    if (!line->Attached || line->Detached) {
      continue;
    }
    for (const std::string& msn : line->Msns) {
      if (check(msn)) {
        return RouteComplete;
      }
    }
  }
  for (const auto& [number, behaviour] : m_Config.Parties) {
    if (check(number)) {
      return RouteComplete;
    }
  }
  const std::string& reject = m_Config.RejectPrefix;
  if (!reject.empty()) {
    // A reject number is the prefix followed by exactly two digits. With the prefix 99, dialling
    // 9917 is complete, while 99171 does not match here.
    if (digits.size() == reject.size() + 2 && digits.compare(0, reject.size(), reject) == 0 &&
        isdigit(static_cast<unsigned char>(digits[reject.size()])) &&
        isdigit(static_cast<unsigned char>(digits[reject.size() + 1]))) {
      return RouteComplete;
    }
    // With the same prefix, 9, 99 and 991 are all beginnings. The first two are compared with the
    // start of the prefix, the last has its own start compared with the whole prefix.
    if (digits.size() < reject.size() + 2 &&
        (digits.size() <= reject.size() ? reject.compare(0, digits.size(), digits) == 0
                                        : digits.compare(0, reject.size(), reject) == 0)) {
      prefix = true;
    }
  }
  return prefix ? RouteIncomplete : RouteUnknown;
}

// Creates the called end and starts it. An attached line comes first, then a configured party,
// then a reject number. False means that no end was created, and the caller must clear its own
// side.
bool CExchange::StartTarget(CCall& call, const std::string& number)
{
  if (Resolve(number) != RouteComplete) {
    return false;
  }
  Log("call " + std::to_string(call.Id) + ": " + (call.Info.Calling.empty() ? "?" : call.Info.Calling) + " -> " +
      number);
  if (auto line = FindLineByNumber(number)) {
    uint32_t channel = line->FreeChannel();
    // A line with both channels taken gets the call only if call waiting is on; it is then offered
    // with channel 0. Otherwise a built-in party rejects the call in the line's place, which still
    // counts as started.
    if (channel == 0 && !m_Config.CallWaiting) {
      // Network-determined user busy: the network that serves the called line says so.
      CPartyBehaviour behaviour{PartyReject, Q931_CAUSE_USER_BUSY, Q931_LOCATION_PUBLIC_REMOTE};
      auto busy = std::make_unique<CParty>(*this, call, behaviour, number);
      CParty* party = busy.get();
      call.Target = std::move(busy);
      party->Start();
      return true;
    }
    uint16_t callReference = 0;
    // References run from 1 to 127 and then start again: 5 is followed by 6, and 127 by 1, so 0
    // does not come up. Those still in use are skipped, and 127 tries cover the whole range.
    for (int tries = 0; tries < 127 && callReference == 0; tries++) {
      uint16_t candidate = line->NextCallReference;
      line->NextCallReference = static_cast<uint8_t>(candidate % 127 + 1);
      if (line->Legs.count(CExchangeLine::Key(candidate, true)) == 0) {
        callReference = candidate;
      }
    }
    if (callReference == 0) {
      return false;
    }
    auto leg = std::make_unique<CLineLeg>(*this, call, line, callReference, true);
    CLineLeg* target = leg.get();
    // The call must own the leg before Offer runs, so that each end can find the other from the
    // first message on.
    call.Target = std::move(leg);
    target->Offer(channel);
    return true;
  }
  CPartyBehaviour behaviour;
  auto it = m_Config.Parties.find(number);
  if (it != m_Config.Parties.end()) {
    behaviour = it->second;
  } else {
    behaviour.Kind = PartyReject;
    // Only a reject number can get here, and Resolve has checked that two digits follow the
    // prefix, so the conversion cannot fail. With the prefix 99, 9917 gives cause 17, while 9900
    // gives 0, which is out of range and becomes call rejected.
    int cause = std::stoi(number.substr(m_Config.RejectPrefix.size()));
    behaviour.Cause = static_cast<uint8_t>(cause >= 1 && cause <= 127 ? cause : Q931_CAUSE_CALL_REJECTED);
  }
  auto party = std::make_unique<CParty>(*this, call, behaviour, number);
  CParty* started = party.get();
  call.Target = std::move(party);
  started->Start();
  return true;
}

bool CExchange::OfferCall(const std::string& called, const std::string& calling, std::vector<uint8_t> bearerCapability)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  bool offered = !m_Shutdown && OfferCallLocked(called, calling, std::move(bearerCapability));
  Reap();
  Drain(lock);
  return offered;
}

// Expects the lock to be held, so that a Ring message can use it from within OnLineSend. Only
// attached lines can be called this way, not built-in parties. True means that the call was
// started, which includes one turned away because the line is busy.
bool CExchange::OfferCallLocked(const std::string& called, const std::string& calling,
                                std::vector<uint8_t> bearerCapability)
{
  if (!FindLineByNumber(called) || bearerCapability.size() < 2) {
    return false;
  }
  auto call = std::make_unique<CCall>();
  call->Id = m_NextCallId++;
  call->Info.BearerCapability = std::move(bearerCapability);
  call->Info.Calling = calling;
  call->Info.Called = called;
  auto caller = std::make_unique<CParty>(*this, *call, CPartyBehaviour{PartyCaller, 0, 0}, calling);
  CParty* origin = caller.get();
  call->Origin = std::move(caller);
  CCall& callRef = *call;
  m_Calls.push_back(std::move(call));
  Log("offering a call from " + calling + " to " + called);
  if (!StartTarget(callRef, called)) {
    origin->Clear(Q931_CAUSE_TEMPORARY_FAILURE); // no call reference left on the line
    return false;
  }
  return true;
}

// Ends the calls made by OfferCall or a Ring message and leaves those dialled by a line alone.
// Reap has to wait until the loop is over, as it erases from the list being walked.
void CExchange::ClearOfferedCalls(uint8_t cause)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  for (auto& call : m_Calls) {
    auto* caller = dynamic_cast<CParty*>(call->Origin.get());
    if (caller != nullptr && caller->Kind() == PartyCaller) {
      caller->Clear(cause);
    }
  }
  Reap();
  Drain(lock);
}

size_t CExchange::DropActiveCalls(const std::string& number, uint8_t cause)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  size_t dropped = 0;
  for (auto& call : m_Calls) {
    for (CCallEnd* end : {call->Origin.get(), call->Target.get()}) {
      auto* leg = dynamic_cast<CLineLeg*>(end);
      if (leg != nullptr && leg->Line().OwnsNumber(number) && leg->DropActive(cause)) {
        dropped++;
        // The first leg that is dropped clears the other end too, so a call counts once even if
        // both its ends own the number.
        break;
      }
    }
  }
  Reap();
  Drain(lock);
  return dropped;
}

// Plans are kept by line name, so one can be set before the line attaches. They are looked up when
// a message is built, so a change also affects calls in progress.
void CExchange::SetCharging(const std::string& lineName, const CChargingPlan& charging)
{
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Charging[lineName] = charging;
}

const CChargingPlan* CExchange::ChargingOf(const std::string& lineName) const
{
  auto it = m_Charging.find(lineName);
  return it != m_Charging.end() ? &it->second : nullptr;
}

// Sends the charge on every active call that the line has made and returns whether there was one.
// Calls the line has received are passed over.
bool CExchange::SendCharging(const std::string& lineName, uint32_t units, uint32_t currency)
{
  std::unique_lock<std::mutex> lock(m_Lock);
  bool sent = false;
  for (auto& call : m_Calls) {
    auto* origin = dynamic_cast<CLineLeg*>(call->Origin.get());
    if (origin != nullptr && origin->Line().Name == lineName && origin->State() == N10_Active) {
      origin->SendChargingFacility(units, currency);
      sent = true;
    }
  }
  Drain(lock);
  return sent;
}

CDataReport CExchange::DataReport(const std::string& number) const
{
  std::lock_guard<std::mutex> guard(m_Lock);
  auto it = m_DataReports.find(number);
  // A number without a report gives a default one, so the caller cannot tell it from a report that
  // is still at its defaults.
  return it != m_DataReports.end() ? it->second : CDataReport();
}

std::vector<std::string> CExchange::AttachedLines() const
{
  std::lock_guard<std::mutex> guard(m_Lock);
  std::vector<std::string> names;
  for (const auto& line : m_Lines) {
    if (line->Attached && !line->Detached) {
      names.push_back(line->Name);
    }
  }
  return names;
}

size_t CExchange::CallCount() const
{
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Calls.size();
}

std::string CExchange::TraceDPath(const std::string& lineName) const
{
  // m_Trace is set in the constructor and not replaced afterwards, so the pointer is read without
  // m_Lock. Without a trace directory the path is empty.
  return m_Trace ? m_Trace->DFramePath(lineName) : std::string();
}

std::string CExchange::TraceBPath(const std::string& lineName, uint32_t channel, bool fromUser) const
{
  return m_Trace ? m_Trace->BPath(lineName, channel, fromUser ? LineFromUser : LineToUser) : std::string();
}

void CExchange::FlushTrace()
{
  if (m_Trace) {
    m_Trace->Flush();
  }
}

// Queues a frame for a line and drops it silently if the line has been unplugged, which lets a leg
// go on with its clearing without checking.
void CExchange::SendFrame(CExchangeLine& line, const std::vector<uint8_t>& frame)
{
  if (line.Detached) {
    return;
  }
  auto shared = FindLine(&line);
  if (!shared) {
    return;
  }
  // The activation is queued first, so the terminal hears of the active line before the frame.
  if (!line.Active) {
    ActivateLine(line);
  }
  if (m_Trace) {
    m_Trace->DFrame(line.Name, LineToUser, m_TraceEpochMs + Now(), frame.data(), frame.size());
  }
  Enqueue(shared, kvline::MakeDFrame(frame.data(), frame.size()));
}

void CExchange::SendBData(CExchangeLine& line, uint32_t channel, const uint8_t* octets, size_t length)
{
  if (line.Detached || length == 0) {
    return;
  }
  auto shared = FindLine(&line);
  if (!shared) {
    return;
  }
  if (m_Trace) {
    m_Trace->BOctets(line.Name, channel, LineToUser, octets, length);
  }
  Enqueue(shared, kvline::MakeBData(channel, octets, length));
}

void CExchange::Enqueue(const std::shared_ptr<CExchangeLine>& line, LineMessage message, bool close)
{
  m_Outbox.push_back(OutboxItem{line, std::move(message), close});
}

// One thread at a time hands the outbox to the sinks, without the lock, in the order the messages were made; a
// sink that sends from inside its call only adds to the outbox.
void CExchange::Drain(std::unique_lock<std::mutex>& lock)
{
  // The thread that is already draining looks at the outbox again under the lock before it stops,
  // so it also takes what was added here. The caller may therefore return before its messages have
  // been delivered.
  if (m_Draining) {
    return;
  }
  m_Draining = true;
  m_DrainThread = std::this_thread::get_id();
  while (!m_Outbox.empty()) {
    OutboxItem item = std::move(m_Outbox.front());
    m_Outbox.pop_front();
    // Messages made before the line was unplugged are no longer wanted. The closing notice is the
    // exception, because Shutdown detaches the line just before queuing it.
    if (item.Line->Detached && !item.Close) {
      continue;
    }
    // Tells OnLineClose which line's sink is being called while the lock is open.
    m_DeliveringTo = item.Line.get();
    lock.unlock();
    if (item.Close) {
      item.Line->Sink->OnLineClosed();
    } else {
      item.Line->Sink->OnLineMessage(item.Message);
    }
    lock.lock();
    m_DeliveringTo = nullptr;
    m_Delivered.notify_all();
  }
  m_Draining = false;
  m_DrainThread = std::thread::id();
  m_Delivered.notify_all();
}

// Destroys the finished calls together with both their ends. It must not be called from a leg's or
// party's own method, since that could delete the object in use.
void CExchange::Reap()
{
  m_Calls.erase(std::remove_if(m_Calls.begin(), m_Calls.end(),
                               [](const std::unique_ptr<CCall>& call) { return call->Finished(); }),
                m_Calls.end());
}

void CExchange::ProcessTimers()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if (m_Shutdown) {
    return;
  }
  uint64_t now = m_Clock->NowMs();
  m_InTimers = true;
  // Earliest first, each at its own deadline, so that a long step of a manual clock runs a timer, its restart
  // and its second expiry as real time would.
  for (int round = 0; round < 100000; round++) {
    // The search starts afresh each round, because a timer that fires may start or stop others at
    // either end. A deadline of 0 means that no timer is running. The limit on rounds keeps a
    // timer that is due again at once from blocking the exchange; what is left waits for the next
    // call.
    CCallEnd* due = nullptr;
    for (auto& call : m_Calls) {
      for (CCallEnd* end : {call->Origin.get(), call->Target.get()}) {
        if (end != nullptr && end->TimerDeadline() != 0 && end->TimerDeadline() <= now &&
            (due == nullptr || end->TimerDeadline() < due->TimerDeadline())) {
          due = end;
        }
      }
    }
    if (due == nullptr) {
      break;
    }
    // Frames sent from the handler are traced with the time of the deadline, even when the clock
    // has moved far past it.
    m_TimerNow = due->TimerDeadline();
    due->FireTimer();
  }
  m_InTimers = false;
  Reap();
  Drain(lock);
}

// Starts the thread once; a further call while it exists does nothing. It polls about every 10 ms,
// so a timer can run late by roughly that much.
void CExchange::StartTimerThread()
{
  std::lock_guard<std::mutex> guard(m_TimerThreadLock);
  if (m_TimerThread.joinable()) {
    return;
  }
  m_TimerThreadStop = false;
  m_TimerThread = std::thread([this] {
    std::unique_lock<std::mutex> wait(m_TimerThreadLock);
    while (!m_TimerThreadStop) {
      m_TimerThreadWake.wait_for(wait, std::chrono::milliseconds(10));
      // ProcessTimers calls into the sinks and may take long, so the thread's lock is not held
      // meanwhile and StopTimerThread can set its flag.
      wait.unlock();
      ProcessTimers();
      wait.lock();
    }
  });
}

void CExchange::StopTimerThread()
{
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_TimerThreadLock);
    m_TimerThreadStop = true;
    m_TimerThreadWake.notify_all();
    // The thread is taken out under the lock but joined outside it, since it needs that lock to
    // see the flag and finish. A second call finds nothing to join.
    thread.swap(m_TimerThread);
  }
  if (thread.joinable()) {
    thread.join();
  }
}

// Takes everything down at once: sinks are told that their line has closed, but no clearing
// messages are sent and no peer is notified. Afterwards Connect, OnLineSend and ProcessTimers do
// nothing.
void CExchange::Shutdown()
{
  std::unique_lock<std::mutex> lock(m_Lock);
  if (m_Shutdown) {
    return;
  }
  m_Shutdown = true;
  for (auto& line : m_Lines) {
    if (!line->Detached) {
      line->Detached = true;
      Enqueue(line, LineMessage(), true);
    }
  }
  // The calls go while the lock is still held, before Drain opens it to the sinks, so a sink that
  // calls back finds none of them.
  m_Calls.clear();
  Drain(lock);
  m_Lines.clear();
}

} // namespace kvexchange
