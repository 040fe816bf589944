// The ISDN exchange: the network side of DSS1 basic call (ETSI EN 300 403-1) for the lines attached to it, with
// routing by called number to other lines or to built-in test parties, B-channels through-connected octet by
// octet, and an optional line trace. Embedded in a test or a simulated PC, or served on a socket by simexchange.
#pragma once

#include "exchange/ExchangeClock.h"
#include "line/LineLink.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvexchange {

struct CExchangeTimers {
  uint32_t T301 = 180000; // call received (alerting) until CONNECT
  uint32_t T302 = 15000;  // overlap sending: between digits
  uint32_t T303 = 4000;   // SETUP to the called line until its first answer; sent twice
  uint32_t T305 = 30000;  // DISCONNECT sent until RELEASE
  uint32_t T308 = 4000;   // RELEASE sent until RELEASE COMPLETE; sent twice
  uint32_t T310 = 10000;  // CALL PROCEEDING from the called line until ALERTING or CONNECT
  uint32_t T313 = 4000;   // CONNECT sent to the caller until CONNECT ACKNOWLEDGE, when required
};

enum PartyKind {
  PartyEcho,       // answers; B-channel octets come back as they arrive
  PartyBusy,       // cause 17
  PartyReject,     // the cause of its behaviour
  PartyNoAnswer,   // alerts and never answers: T301 clears with cause 19
  PartyNoResponse, // never alerts: T310 clears with cause 18
  PartySource,     // answers and sends the counting pattern 00 01 02 ..., one octet per octet received
  PartySink,       // answers, keeps what arrives and checks it against the counting pattern
  PartyHdlcSource, // answers and sends HDLC frames back to back: 32 octets n, n+1, ... for frame n
  PartyHdlcSink,   // answers and keeps the HDLC frames that arrive with a good FCS, counting the bad ones
  PartyCaller,     // the calling side of a call the network offers to a line on request; echoes once answered
};

struct CPartyBehaviour {
  PartyKind Kind = PartyEcho;
  uint8_t Cause = 0;
  uint8_t Location = 0; // of the cause (Q.850): 0 the user itself, 4 the network that serves it
};

struct CExchangeConfig {
  CExchangeTimers Timers;
  // Numbers of the built-in parties.
  std::map<std::string, CPartyBehaviour> Parties = {
      {"9000", {PartyEcho, 0, 0}},       {"9001", {PartyBusy, 0, 0}},     {"9002", {PartyNoAnswer, 0, 0}},
      {"9003", {PartyNoResponse, 0, 0}}, {"9004", {PartySource, 0, 0}},   {"9005", {PartySink, 0, 0}},
      {"9006", {PartyHdlcSource, 0, 0}}, {"9007", {PartyHdlcSink, 0, 0}},
  };
  // This prefix and two decimal digits reach a party that rejects with that cause ("9521": cause 21).
  std::string RejectPrefix = "95";
  // A line with both B-channels busy is offered the call with "no channel" instead of the caller hearing 17.
  bool CallWaiting = false;
  // Connected line presentation: the CONNECT to the caller names the number that answered.
  bool ConnectedLinePresentation = false;
  // Run T313 on calling lines: ETSI makes the caller's CONNECT ACKNOWLEDGE optional, so it is off by default.
  bool RequireConnectAcknowledge = false;
  // Switches the line trace on for this run.
  std::string TraceDirectory;
  // Call-control log, one line per event; none when empty.
  std::function<void(const std::string&)> Log;
};

struct CChargingPlan {
  uint32_t Units = 0;
  uint32_t Currency = 0;
  bool InDisconnect = true; // in the DISCONNECT that ends a call of this line
  bool InFacility = false;  // in a FACILITY once a call of this line is answered
};

// What a source or sink party saw on its last call.
struct CDataReport {
  uint64_t Received = 0;
  uint64_t Sent = 0;
  // Longest run that follows the counting pattern, from the first 00 received.
  uint64_t PatternRun = 0;
  std::vector<uint8_t> Octets; // the first octets received, up to 64 KiB
  // HDLC parties: frames that checked (the first 256 kept), frames that did not.
  uint64_t GoodFrames = 0;
  uint64_t BadFrames = 0;
  std::vector<std::vector<uint8_t>> Frames;
};

class CLineTrace;
class CQ931Message;
class CCall;
class CCallEnd;
class CLineLeg;
class CParty;
struct CExchangeLine;
struct CLinkAnchor;

class CExchange : public kvline::ILineService {
public:
  explicit CExchange(CExchangeConfig config = CExchangeConfig(), IExchangeClock* clock = nullptr);
  ~CExchange() override;
  CExchange(const CExchange&) = delete;
  CExchange& operator=(const CExchange&) = delete;

  std::unique_ptr<kvline::ILineLink> Connect(kvline::ILineSink* sink) override;

  // Runs every timer that is due by the clock, in deadline order.
  void ProcessTimers();
  // For runs on the system clock: a thread that runs the timers every 10 ms.
  void StartTimerThread();
  void StopTimerThread();
  // Unplugs every line and ends every call; the exchange serves nothing afterwards.
  void Shutdown();

  // Offers a call from the built-in caller to the line that owns the called number. False when no line has it.
  bool OfferCall(const std::string& called, const std::string& calling,
                 std::vector<uint8_t> bearerCapability = {0x80, 0x90, 0xA3});
  // Clears every call the built-in caller offered, with the given cause.
  void ClearOfferedCalls(uint8_t cause = 16);
  // Drops every active call of the line that owns the number, as a network failure would: both ends hear
  // DISCONNECT with the cause. Answers how many calls were dropped.
  size_t DropActiveCalls(const std::string& number, uint8_t cause);
  // Charging for calls made by the line of this name.
  void SetCharging(const std::string& lineName, const CChargingPlan& charging);
  // Sends a charging FACILITY in every answered call made by the line. False when it has none.
  bool SendCharging(const std::string& lineName, uint32_t units, uint32_t currency);

  CDataReport DataReport(const std::string& number) const;
  std::vector<std::string> AttachedLines() const;
  size_t CallCount() const;
  // The line's file names, when the trace is on.
  std::string TraceDPath(const std::string& lineName) const;
  std::string TraceBPath(const std::string& lineName, uint32_t channel, bool fromUser) const;
  void FlushTrace();

private:
  // For the call ends and the links.
  bool OnLineSend(const std::shared_ptr<CExchangeLine>& line, const kvline::LineMessage& message);
  void OnLineClose(const std::shared_ptr<CExchangeLine>& line);

  void SendFrame(CExchangeLine& line, const std::vector<uint8_t>& frame);
  void SendBData(CExchangeLine& line, uint32_t channel, const uint8_t* octets, size_t length);
  uint64_t Now() const;
  const CExchangeConfig& Config() const { return m_Config; }
  void Log(const std::string& text);
  // Starts the called side of a call; false when the number reaches nobody.
  bool StartTarget(CCall& call, const std::string& number);
  enum RouteResult { RouteUnknown, RouteIncomplete, RouteComplete };
  RouteResult Resolve(const std::string& digits) const;
  CDataReport& DataReportOf(const std::string& number) { return m_DataReports[number]; }
  const CChargingPlan* ChargingOf(const std::string& lineName) const;

  void HandleAttach(const std::shared_ptr<CExchangeLine>& line, const kvline::LineMessage& message);
  void HandleFrame(const std::shared_ptr<CExchangeLine>& line, const std::vector<uint8_t>& frame);
  void HandleRestart(CExchangeLine& line, const CQ931Message& restart);
  void SendReleaseComplete(CExchangeLine& line, const CQ931Message& received, uint8_t cause);
  void NewOriginatingCall(const std::shared_ptr<CExchangeLine>& line, const CQ931Message& setup);
  bool OfferCallLocked(const std::string& called, const std::string& calling, std::vector<uint8_t> bearerCapability);
  void HandleBData(CExchangeLine& line, uint32_t channel, const std::vector<uint8_t>& octets);
  void Unplug(CExchangeLine& line);
  void Enqueue(const std::shared_ptr<CExchangeLine>& line, kvline::LineMessage message, bool close = false);
  void Drain(std::unique_lock<std::mutex>& lock);
  void Reap();
  std::shared_ptr<CExchangeLine> FindLineByNumber(const std::string& number) const;
  std::shared_ptr<CExchangeLine> FindLine(const CExchangeLine* line) const;
  void ActivateLine(CExchangeLine& line);

  struct OutboxItem {
    std::shared_ptr<CExchangeLine> Line;
    kvline::LineMessage Message;
    bool Close = false;
  };

  CExchangeConfig m_Config;
  CSystemClock m_SystemClock;
  IExchangeClock* m_Clock;
  std::unique_ptr<CLineTrace> m_Trace;
  uint64_t m_TraceEpochMs = 0; // wall-clock time of clock 0, so that a trace of a real run shows real times
  std::shared_ptr<CLinkAnchor> m_Anchor;

  mutable std::mutex m_Lock;
  std::condition_variable m_Delivered;
  std::deque<OutboxItem> m_Outbox;
  bool m_Draining = false;
  std::thread::id m_DrainThread;
  const CExchangeLine* m_DeliveringTo = nullptr;

  std::vector<std::shared_ptr<CExchangeLine>> m_Lines;
  std::vector<std::unique_ptr<CCall>> m_Calls;
  std::map<std::string, CDataReport> m_DataReports;
  std::map<std::string, CChargingPlan> m_Charging;
  uint32_t m_NextLineId = 1;
  uint32_t m_NextCallId = 1;
  bool m_InTimers = false;
  uint64_t m_TimerNow = 0;
  bool m_Shutdown = false;

  std::mutex m_TimerThreadLock;
  std::condition_variable m_TimerThreadWake;
  bool m_TimerThreadStop = false;
  std::thread m_TimerThread;

  friend class CLineLeg;
  friend class CParty;
  friend class CExchangeLink;
  friend class CCallEnd;
};

} // namespace kvexchange
