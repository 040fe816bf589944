// kvmpa.sys on simulated PCs with the real kvcapi and kvusb: each PC has an adapter on the exchange, kvcapi on its
// root devnode, kvmpa on ROOT\kvmpa\0000 and the stand-in of NDISWAN and the TAPI proxy loaded as a service; the
// test drives the stand-ins with standin_ctl through each PC's gate. Every PC shuts down in order at the end, so
// that each driver unloads under the leak checks (a leak stops the PC, which then does not end with 0).
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <ChildProcess.h>
#include <line/LineSocket.h>
#include <RunningPc.h>
#include <TsharkFields.h>

namespace {

constexpr int kBoundMilliseconds = 60000;
constexpr char kNetClass[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kTelvexClass[] = "{4B565530-1A2B-4C3D-8000-000000000001}";
constexpr char kKvcapiClass[] = "{7a3e5c1d-64b2-4f0e-9d8a-2c6b1e4f9a30}";
// kvcapi's capi trace mask bit of its layer-1 requests, and its line once a D-channel is open.
constexpr unsigned kCapiTraceLayer1 = 0x10000;
constexpr char kDChannelOpen[] = "#vc 0 open completed, status 0\n";

struct RUN_RESULT {
  int Exit;
  std::string Output;
};

struct RUNNING {
  pid_t Pid;
  int Output;
};

RUNNING Start(const std::vector<std::string>& Arguments, const std::string& Machine)
{
  RUNNING Program = {-1, -1};
  Program.Pid = StartChild(Arguments, Machine, &Program.Output);
  return Program;
}

// A started program's whole output and exit code, both bounded.
RUN_RESULT Finish(RUNNING Program)
{
  if (Program.Pid <= 0) {
    return {-1, "cannot start the program"};
  }
  std::string Text;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  for (;;) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    pollfd Readable = {Program.Output, POLLIN, 0};
    if (Left <= 0 || poll(&Readable, 1, static_cast<int>(Left)) != 1) {
      break;
    }
    char Chunk[4096];
    const ssize_t Got = read(Program.Output, Chunk, sizeof(Chunk));
    if (Got <= 0) {
      break;
    }
    Text.append(Chunk, static_cast<size_t>(Got));
  }
  close(Program.Output);
  return {WaitChildExit(Program.Pid, kBoundMilliseconds), Text};
}

std::string FileText(const std::string& Path)
{
  std::ifstream File(Path);
  return std::string((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

// One PC with kvusb, kvcapi, kvmpa and the stand-in, its adapter on the exchange with one MSN.
class KvmpaPc {
public:
  KvmpaPc(const std::string& Machine, std::string Line) : m_Pc(SIMPC_PATH, Machine), m_Line(std::move(Line)) {}

  // Empty when every step answered ok, else what failed.
  std::string Boot(const std::string& Exchange, const std::string& Msn)
  {
    if (!m_Pc.Boot()) {
      return "the PC did not boot";
    }
    const std::vector<std::vector<std::string>> Steps = {
        {"install", "kvusb", KV_KVUSB_PATH},     {"bind", "USB\\VID_1D4B&PID_3000", "kvusb", kTelvexClass, "Telvex"},
        {"install", "kvcapi", KV_KVCAPI_PATH},   {"root", "kvcapi", "kvcapi", kKvcapiClass},
        {"install", "kvmpa", KV_KVMPA_PATH},     {"root", "kvmpa", "kvmpa", kNetClass, "Net"},
        {"install", "ndiswan", KV_STANDIN_PATH}, {"load", "ndiswan"},
    };
    for (const std::vector<std::string>& Step : Steps) {
      std::vector<std::string> Arguments(Step.begin() + 1, Step.end());
      if (!m_Pc.Request(Step[0], Arguments)) {
        return "simpc " + Step[0] + " " + (Arguments.empty() ? "" : Arguments[0]) + " failed";
      }
    }
    m_Exchange = Exchange;
    m_Msn = Msn;
    return Plug() ? "" : "simpc plug failed";
  }

  // The adapter plugged into the PC's port 1, its line on the exchange.
  bool Plug() { return m_Pc.Request("plug", {"adapter", "--exchange", m_Exchange, "--msn", m_Msn, "--line", m_Line}); }
  bool Unplug() { return m_Pc.Request("unplug", {"1"}); }

  RUNNING StartCtl(const std::vector<std::string>& Arguments)
  {
    std::vector<std::string> Line = {KV_STANDIN_CTL};
    Line.insert(Line.end(), Arguments.begin(), Arguments.end());
    return Start(Line, m_Pc.Machine());
  }
  RUN_RESULT Ctl(const std::vector<std::string>& Arguments) { return Finish(StartCtl(Arguments)); }
  // Count callbacks recorded by the stand-in, waited for; the failure carries its log.
  ::testing::AssertionResult Recorded(const std::string& Text, int Count = 1)
  {
    const RUN_RESULT Wait = Ctl({"wait", Text, std::to_string(Count)});
    if (Wait.Exit == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << m_Line << ": " << Wait.Output;
  }
  // Waits a bounded time until the PC's debug log holds Text Count times.
  bool WaitForLog(const std::string& Text, int Count)
  {
    for (int Waited = 0; Waited < kBoundMilliseconds; Waited += 20) {
      const std::string Log = FileText(m_Pc.Machine() + "/debug.log");
      int Found = 0;
      for (size_t At = Log.find(Text); At != std::string::npos; At = Log.find(Text, At + 1)) {
        Found++;
      }
      if (Found >= Count) {
        return true;
      }
      usleep(20000);
    }
    return false;
  }

  // True when the PC ended in order and every driver of the package unloaded.
  bool ShutDown(std::string* Missing)
  {
    const bool InOrder = m_Pc.ShutDown();
    const std::string Log = FileText(m_Pc.Machine() + "/debug.log");
    for (const char* Driver : {"kvmpa", "ndiswan", "kvcapi", "kvusb"}) {
      if (Log.find("pnp: unload " + std::string(Driver) + ".sys\n") == std::string::npos) {
        *Missing += std::string(" ") + Driver;
      }
    }
    return InOrder && Missing->empty();
  }

  std::string LogTail() const
  {
    const std::string Log = FileText(m_Pc.Machine() + "/debug.log");
    return Log.size() > 4000 ? Log.substr(Log.size() - 4000) : Log;
  }

private:
  CRunningPc m_Pc;
  const std::string m_Line;
  std::string m_Exchange;
  std::string m_Msn;
};

class KvmpaPcTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char Folder[] = "/tmp/kvmpapc.XXXXXX";
    ASSERT_NE(mkdtemp(Folder), nullptr);
    m_Root = Folder;
    m_Socket = m_Root + "/exchange.sock";
    std::filesystem::create_directories(m_Root + "/trace");
    m_Control = m_Root + "/control.sock";
    m_Exchange =
        StartChild({SIMEXCHANGE_PATH, "--listen", m_Socket, "--control", m_Control, "--trace", m_Root + "/trace"}, "",
                   nullptr, SIGTERM);
    ASSERT_GT(m_Exchange, 0);
    struct stat Info;
    for (int Waited = 0; Waited < kBoundMilliseconds && stat(m_Socket.c_str(), &Info) != 0; Waited += 10) {
      usleep(10000);
    }
    ASSERT_EQ(stat(m_Socket.c_str(), &Info), 0) << "simexchange did not start listening";
  }

  void TearDown() override
  {
    StopAll();
    std::filesystem::remove_all(m_Root);
  }

  // Every PC shut down in order and the exchange ended, so that its line traces are whole on disk.
  void StopAll()
  {
    for (auto& [Name, Pc] : m_Pcs) {
      std::string Missing;
      EXPECT_TRUE(Pc->ShutDown(&Missing)) << "PC " << Name << " did not end in order; not unloaded:" << Missing << "\n"
                                          << Pc->LogTail();
    }
    m_Pcs.clear();
    if (m_Exchange > 0) {
      kill(m_Exchange, SIGTERM);
      WaitChildExit(m_Exchange, kBoundMilliseconds);
      m_Exchange = -1;
    }
  }

  // The Q.931 messages of a line's D-channel trace as tshark's LAPD and Q.931 dissectors read them, with the side
  // that sent each and, for a SETUP, its bearer's information transfer capability: "user SETUP 0x08".
  std::vector<std::string> Q931Messages(const std::string& Line)
  {
    const std::map<std::string, std::string> Names = {{"0x05", "SETUP"},
                                                      {"0x07", "CONNECT"},
                                                      {"0x45", "DISCONNECT"},
                                                      {"0x4d", "RELEASE"},
                                                      {"0x5a", "RELEASE COMPLETE"}};
    std::vector<std::string> Messages;
    for (const std::vector<std::string>& Fields :
         TsharkFields(KV_TSHARK, m_Root + "/trace/" + Line + "-D.pcap",
                      {"lapd.direction", "q931.message_type", "q931.information_transfer_capability"},
                      {.DisplayFilter = "q931"})) {
      const std::string& Type = Fields[1];
      auto Name = Names.find(Type);
      std::string Message = (Fields[0] == "1" ? "network " : "user ") + (Name != Names.end() ? Name->second : Type);
      if (Type == "0x05") {
        Message += " " + Fields[2];
      }
      Messages.push_back(Message);
    }
    return Messages;
  }

  KvmpaPc* Boot(const std::string& Name, const std::string& Msn)
  {
    m_Pcs.emplace_back(Name, std::make_unique<KvmpaPc>(m_Root + "/pc" + Name, "pc" + Name));
    KvmpaPc* Pc = m_Pcs.back().second.get();
    const std::string Failed = Pc->Boot(m_Socket, Msn);
    EXPECT_EQ("", Failed) << Pc->LogTail();
    return Failed.empty() ? Pc : nullptr;
  }

  std::string m_Root;
  std::string m_Socket;
  std::string m_Control;
  pid_t m_Exchange = -1;
  std::vector<std::pair<std::string, std::unique_ptr<KvmpaPc>>> m_Pcs;
};

// A 64-byte first packet growing to a whole 2048-byte frame.
const std::vector<std::string> kPattern = {"8", "64", "2048"};

std::vector<std::string> Pattern(const std::string& Verb, const std::string& Seed)
{
  std::vector<std::string> Arguments = {Verb, Seed};
  Arguments.insert(Arguments.end(), kPattern.begin(), kPattern.end());
  return Arguments;
}

TEST_F(KvmpaPcTest, CallToTheEchoBringsEveryPacketBackOverKvcapiAndKvusb)
{
  KvmpaPc* A = Boot("A", "100");
  ASSERT_NE(A, nullptr);
  const RUN_RESULT Caps = A->Ctl({"caps"});
  EXPECT_EQ(0, Caps.Exit) << Caps.Output;
  EXPECT_EQ("lines 2 version 30000 ids 1 2 probe 312 address 0 frame 2048 window 6\n", Caps.Output);
  const RUN_RESULT Call = A->Ctl({"call", "9000"});
  ASSERT_EQ(0, Call.Exit) << Call.Output << A->Ctl({"log"}).Output << A->LogTail();
  EXPECT_EQ("call 103 complete 0 link 0 media 0\n", Call.Output);
  const RUN_RESULT Sent = A->Ctl(Pattern("send", "7"));
  EXPECT_EQ(0, Sent.Exit) << Sent.Output;
  const RUN_RESULT Echoed = A->Ctl(Pattern("verify", "7"));
  EXPECT_EQ(0, Echoed.Exit) << Echoed.Output;
  const RUN_RESULT Closed = A->Ctl({"close"});
  EXPECT_EQ("close 103 complete 0 deleted 1\n", Closed.Output) << A->Ctl({"log"}).Output;
}

// Two PCs on the exchange: B (MSN 200) listens on its first line and accepts from a worker thread; A (MSN 100) calls
// it. B's SAPs stay registered to the end: its shutdown stops kvcapi before kvmpa's devnode goes, and kvmpa's
// release of each listening application must still end for the PC to end in order.
class TwoPcTest : public KvmpaPcTest {
protected:
  void SetUp() override
  {
    KvmpaPcTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    A = Boot("A", "100");
    B = Boot("B", "200");
    ASSERT_TRUE(A != nullptr && B != nullptr);
    // kvmpa's connection states in the debug logs show when the line listens.
    for (KvmpaPc* Pc : {A, B}) {
      ASSERT_EQ(0, Pc->Ctl({"masks", "0", "0x10000"}).Exit);
    }
    ASSERT_EQ(0, B->Ctl({"answer", "accept"}).Exit);
    ASSERT_EQ("listen 0\n", B->Ctl({"listen", std::to_string(ListenedLines())}).Output);
    ASSERT_TRUE(B->WaitForLog("ssWaitForConnectInd", ListenedLines())) << B->LogTail();
  }

  // The lines B listens on, each a SAP of its own and an application of its own at kvcapi.
  virtual int ListenedLines() const { return 1; }

  // A calls B and B's stand-in takes the call: B's log then holds one "call connected" for each call so far.
  void Connect()
  {
    const RUN_RESULT Call = A->Ctl({"call", "200"});
    ASSERT_EQ("call 103 complete 0 link 0 media 0\n", Call.Output) << A->Ctl({"log"}).Output << B->Ctl({"log"}).Output;
    ASSERT_TRUE(B->Recorded("call connected", ++m_Calls));
  }

  // Both stand-ins send at once; each receives the other's pattern byte-exact and in order.
  void ExchangePackets()
  {
    RUNNING FromA = A->StartCtl(Pattern("send", "1"));
    RUNNING FromB = B->StartCtl(Pattern("send", "2"));
    EXPECT_EQ("sent 8 ok 8 failed 0 outstanding 0\n", Finish(FromA).Output);
    EXPECT_EQ("sent 8 ok 8 failed 0 outstanding 0\n", Finish(FromB).Output);
    EXPECT_EQ("verified 8\n", A->Ctl(Pattern("verify", "2")).Output);
    EXPECT_EQ("verified 8\n", B->Ctl(Pattern("verify", "1")).Output);
  }

  KvmpaPc* A = nullptr;
  KvmpaPc* B = nullptr;

private:
  int m_Calls = 0;
};

TEST_F(TwoPcTest, CallerHangsUpAfterPacketsWentBothWays)
{
  Connect();
  ExchangePackets();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  // B's client closes inside ClIncomingCloseCall, as NDISWAN does; kvmpa then deletes the VC it made.
  EXPECT_TRUE(B->Recorded("incoming close call 0"));
  EXPECT_TRUE(B->Recorded("close call 0"));
  EXPECT_TRUE(B->Recorded("delete vc"));
}

TEST_F(TwoPcTest, CalledSideHangsUpAfterPacketsWentBothWays)
{
  Connect();
  ExchangePackets();
  EXPECT_EQ("close 103 complete 0 deleted 0\n", B->Ctl({"close"}).Output);
  EXPECT_TRUE(B->Recorded("delete vc"));
  EXPECT_TRUE(A->Recorded("incoming close call 0"));
  EXPECT_TRUE(A->Recorded("close call 0"));
  // What is left of A's call is its own idle VC, which its client deletes.
  EXPECT_EQ("close 10003 complete 10003 deleted 1\n", A->Ctl({"close"}).Output);
}

// The exchange drops the active call with cause 41 (temporary failure), as a network failure would. kvmpa reports
// the line down on both PCs as a remote close, each client closes inside it, and the connections are free again:
// B's VC goes, B's line listens on and takes A's next call.
TEST_F(TwoPcTest, CallDroppedByTheExchangeEndsAsARemoteCloseOnBothPcsAndBListensOn)
{
  Connect();
  EXPECT_EQ("dropped 1\n", kvline::SendSocketCommand(m_Control, "drop 100 41"));
  for (KvmpaPc* Pc : {A, B}) {
    EXPECT_TRUE(Pc->Recorded("incoming close call 0"));
    EXPECT_TRUE(Pc->Recorded("close call 0"));
  }
  EXPECT_TRUE(B->Recorded("delete vc"));
  EXPECT_EQ("close 10003 complete 10003 deleted 1\n", A->Ctl({"close"}).Output);
  Connect();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  EXPECT_TRUE(B->Recorded("delete vc", 2));
}

// How many of the stand-in's callbacks begin with Event.
int Count(const std::string& Log, const std::string& Event)
{
  std::istringstream Lines(Log);
  int Found = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    Found += Line.rfind(Event, 0) == 0 ? 1 : 0;
  }
  return Found;
}

// B listens on both lines. kvcapi offers A's call to both applications, and B's stand-in accepts every offer from
// its worker: kvcapi gives the call to the first answer and clears it for the other application, whose offer (if
// it reached the client) is closed toward it. The call comes up once and carries packets both ways; every VC the
// offers made is deleted, and both lines listen on and take the next call.
class TwoSapPcTest : public TwoPcTest {
protected:
  int ListenedLines() const override { return 2; }
};

TEST_F(TwoSapPcTest, ACallOfferedOnBothLinesComesUpOnceAndEveryOtherOfferIsClosed)
{
  // After A's close: the calls B connected so far, and every VC B's offers made deleted.
  auto CallsEndedOnB = [this](int Calls) {
    const std::string Log = B->Ctl({"log"}).Output;
    EXPECT_EQ(Calls, Count(Log, "call connected")) << Log;
    const int Offers = Count(Log, "incoming call ");
    EXPECT_GE(Offers, Calls) << Log;
    EXPECT_TRUE(B->Recorded("delete vc", Offers));
  };
  Connect();
  ExchangePackets();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  CallsEndedOnB(1);
  Connect();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  CallsEndedOnB(2);
}

// A's adapter is unplugged mid-call: on A the call ends toward NDIS as a remote close, on B with the exchange's
// clearing. Plugged back in, A calls again and the new call carries packets both ways.
TEST_F(TwoPcTest, CallerUnpluggedMidCallEndsTheCallOnBothPcsAndAfterTheReplugANewCallWorks)
{
  // kvmpa's posted events show the reason of the call's end: 0x3301, layer 1 gone. kvcapi's layer-1 lines show
  // when it has the replugged adapter's D-channel open: a call placed before ends at once with that same reason.
  ASSERT_EQ(0, A->Ctl({"masks", "0", "0x90000"}).Exit);
  ASSERT_EQ(0, A->Ctl({"capimasks", "0", std::to_string(kCapiTraceLayer1)}).Exit);
  Connect();
  ASSERT_TRUE(A->Unplug());
  EXPECT_TRUE(A->WaitForLog("postDisconnect(), infoB2 3301", 1)) << A->LogTail();
  for (KvmpaPc* Pc : {A, B}) {
    EXPECT_TRUE(Pc->Recorded("incoming close call 0"));
    EXPECT_TRUE(Pc->Recorded("close call 0"));
  }
  EXPECT_TRUE(B->Recorded("delete vc"));
  EXPECT_EQ("close 10003 complete 10003 deleted 1\n", A->Ctl({"close"}).Output);
  ASSERT_TRUE(A->Plug());
  ASSERT_TRUE(A->WaitForLog(kDChannelOpen, 1)) << A->LogTail();
  Connect();
  ExchangePackets();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  EXPECT_TRUE(B->Recorded("delete vc", 2));
}

// Whether Wanted occur in All in their order, with anything between them.
bool InOrder(const std::vector<std::string>& All, const std::vector<std::string>& Wanted)
{
  size_t Next = 0;
  for (const std::string& Message : All) {
    if (Next < Wanted.size() && Message == Wanted[Next]) {
      Next++;
    }
  }
  return Next == Wanted.size();
}

// Both PCs shut down with the call up. Each PC's shutdown powers its drivers down first: A's adapter goes and the
// exchange clears the call toward B. The removals that follow still end the call in kvmpa toward its client, and
// both PCs end in order with every driver unloaded.
TEST_F(TwoPcTest, ShutdownWithTheCallUpEndsBothPcsInOrder)
{
  Connect();
  A = B = nullptr;
  StopAll();
  const std::vector<std::string> Called = Q931Messages("pcB");
  EXPECT_TRUE(InOrder(Called, {"network SETUP 0x08", "user CONNECT", "network DISCONNECT"}))
      << ::testing::PrintToString(Called);
}

TEST_F(TwoPcTest, TsharkReadsBothLinesAsAnUnrestrictedDigitalCallThatTheCallerClears)
{
  Connect();
  EXPECT_EQ("close 103 complete 0 deleted 1\n", A->Ctl({"close"}).Output);
  EXPECT_TRUE(B->Recorded("delete vc"));
  EXPECT_EQ("unlisten 0\n", B->Ctl({"unlisten"}).Output);
  A = B = nullptr;
  StopAll();
  const std::vector<std::string> Caller = Q931Messages("pcA");
  EXPECT_TRUE(InOrder(Caller, {"user SETUP 0x08", "network CONNECT", "user DISCONNECT"}))
      << ::testing::PrintToString(Caller);
  const std::vector<std::string> Called = Q931Messages("pcB");
  EXPECT_TRUE(InOrder(Called, {"network SETUP 0x08", "user CONNECT", "network DISCONNECT"}))
      << ::testing::PrintToString(Called);
}

} // namespace
