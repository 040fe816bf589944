// kvcapi.sys on a running PC, through the whole stack: a program of the PC (capi_device_app) opens \\.\CAPI201
// and goes through the gate, the I/O manager and kvcapi to kvusb and the adapter model, whose line reaches the
// exchange this test runs. The PC is installed as the setup installs it: kvusb bound to the adapter's hardware ID,
// kvcapi on its root device. At the end the PC shuts down in order, so a leak or a stop of the verifier checks in
// either driver fails the test.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../../pc/machine/ServicePcTest.h"
#include "exchange/Exchange.h"
#include "line/LineSocket.h"

namespace {

constexpr char kMsn[] = "100";
constexpr char kLine[] = "pc";
// kvusb's adapter arrived; kvcapi's D-channel on it is open (a layer-1 line kvcapi prints once the test has turned
// them on).
constexpr char kAdapterArrival[] = "pnp: interface arrival \\??\\USB#";
constexpr char kDChannelOpen[] = "#vc 0 open completed, status 0\n";

class KvcapiPcTest : public RunningPcTest {
protected:
  void SetUp() override
  {
    RunningPcTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    kvexchange::CExchangeConfig config;
    config.TraceDirectory = m_Root;
    m_Exchange = std::make_unique<kvexchange::CExchange>(config);
    m_Socket = m_Root + "/exchange.sock";
    ASSERT_TRUE(m_Server.Listen(m_Socket, m_Exchange.get()));
    m_Exchange->StartTimerThread();
    Install("install " + m_Machine + " kvusb " + KV_KVUSB_PATH);
    Install("bind " + m_Machine + " 'USB\\VID_1D4B&PID_3000' kvusb '{4B565530-1A2B-4C3D-8000-000000000001}' Telvex");
    Install("install " + m_Machine + " kvcapi " + KV_KVCAPI_PATH);
    Install("root " + m_Machine + " kvcapi kvcapi '{7a3e5c1d-64b2-4f0e-9d8a-2c6b1e4f9a30}'");
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Run("TraceTest.*"), 0);
    const SIMPC_RESULT Plugged = Simpc("plug " + m_Machine + " adapter --exchange " + m_Socket + " --msn " + kMsn +
                                       " --line " + kLine + " --fast 10");
    ASSERT_EQ(Plugged.Exit, 0) << Plugged.Output;
    const size_t Port = Plugged.Output.find("port ");
    ASSERT_NE(Port, std::string::npos) << Plugged.Output;
    m_Port = std::stoul(Plugged.Output.substr(Port + 5));
    ASSERT_TRUE(WaitUntil([&] { return !m_Exchange->AttachedLines().empty(); })) << "the line never attached";
    // kvcapi opens the adapter as soon as kvusb's interface arrives; a call placed before its D-channel is open
    // would end at once.
    ASSERT_TRUE(WaitUntil([&] { return DChannelOpenAfterArrival(1); })) << Tail(Log());
  }

  // kvcapi opened its D-channel on the adapter that arrived as the n-th.
  bool DChannelOpenAfterArrival(size_t Arrival)
  {
    const std::string Text = Log();
    size_t At = 0;
    for (size_t Seen = 0; Seen < Arrival; Seen++) {
      At = Text.find(kAdapterArrival, At == 0 ? 0 : At + 1);
      if (At == std::string::npos) {
        return false;
      }
    }
    return Text.find(kDChannelOpen, At) != std::string::npos;
  }

  void TearDown() override
  {
    if (m_Pc > 0) {
      // Every driver unloads with nothing left behind.
      if (StopPc()) {
        const std::string Text = Log();
        EXPECT_NE(Text.find("pnp: unload kvcapi.sys\n"), std::string::npos) << Tail(Text);
        EXPECT_EQ(Text.find("BUGCHECK"), std::string::npos) << Tail(Text);
      }
    }
    m_Server.Stop();
    if (m_Exchange != nullptr) {
      m_Exchange->StopTimerThread();
      m_Exchange->Shutdown();
    }
    RunningPcTest::TearDown();
  }

  void Install(const std::string& Arguments)
  {
    const SIMPC_RESULT Result = Simpc(Arguments);
    ASSERT_EQ(Result.Exit, 0) << Arguments << ": " << Result.Output;
  }

  static bool WaitUntil(const std::function<bool()>& Done)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::string Tail(const std::string& Text)
  {
    return Text.size() > 6000 ? Text.substr(Text.size() - 6000) : Text;
  }

  // The program's cases that match the filter; its exit code.
  int Run(const std::string& Filter)
  {
    const pid_t Pid = StartChild({KV_CAPI_DEVICE_APP, "--gtest_filter=" + Filter}, m_Machine);
    return WaitChildExit(Pid, kBoundMilliseconds);
  }
  // The program's case, started: the PC test acts on the line it prints.
  pid_t Start(const std::string& Filter, int* Output, const std::vector<std::string>& More = {})
  {
    std::vector<std::string> Arguments = {KV_CAPI_DEVICE_APP, "--gtest_filter=" + Filter};
    Arguments.insert(Arguments.end(), More.begin(), More.end());
    return StartChild(Arguments, m_Machine, Output);
  }

  std::unique_ptr<kvexchange::CExchange> m_Exchange;
  kvline::CLineSocketServer m_Server;
  std::string m_Socket;
  unsigned long m_Port = 0;
};

TEST_F(KvcapiPcTest, ControlCodesRegistrationsAndMessagesThroughTheDevice)
{
  EXPECT_EQ(Run("DeviceTest.*:RegisterTest.*:MessageTest.*"), 0) << Tail(Log());
}

TEST_F(KvcapiPcTest, OutgoingCallsReachTheNetworkAndEndAsItAnswers)
{
  EXPECT_EQ(Run("OutgoingCallTest.*"), 0) << Tail(Log());
  EXPECT_TRUE(WaitUntil([&] { return m_Exchange->CallCount() == 0; }));
}

// Four HDLC frames of a B3 connection reach the exchange's HDLC sink whole and in order.
TEST_F(KvcapiPcTest, HdlcFramesReachTheNetworkWhole)
{
  int Output = -1;
  const pid_t Pid = Start("HdlcTest.*", &Output);
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(WaitChildLine(Output, "sent", kBoundMilliseconds));
  EXPECT_TRUE(WaitUntil([&] { return m_Exchange->DataReport("9007").GoodFrames >= 4; }));
  std::ofstream(m_Machine + "/C/sunk").put('\n');
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Tail(Log());
  close(Output);
  const kvexchange::CDataReport Sink = m_Exchange->DataReport("9007");
  EXPECT_EQ(Sink.GoodFrames, 4u);
  ASSERT_EQ(Sink.Frames.size(), 4u);
  for (size_t Block = 0; Block < Sink.Frames.size(); Block++) {
    ASSERT_EQ(Sink.Frames[Block].size(), 200u);
    EXPECT_EQ(Sink.Frames[Block][1], static_cast<uint8_t>(Block * 31 + 1)) << Block;
  }
}

TEST_F(KvcapiPcTest, AnIncomingCallIsOfferedAcceptedAndClearedByTheNetwork)
{
  int Output = -1;
  const pid_t Pid = Start("IncomingCallTest.*", &Output);
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(WaitChildLine(Output, "listening", kBoundMilliseconds));
  EXPECT_TRUE(m_Exchange->OfferCall(kMsn, "5551"));
  EXPECT_TRUE(WaitChildLine(Output, "connected", kBoundMilliseconds));
  m_Exchange->ClearOfferedCalls(16);
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Tail(Log());
  close(Output);
  EXPECT_TRUE(WaitUntil([&] { return m_Exchange->CallCount() == 0; }));
}

TEST_F(KvcapiPcTest, RemovingTheAdapterEndsTheCallWithALayer1Error)
{
  int Output = -1;
  const pid_t Pid = Start("RemovalTest.*", &Output);
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(WaitChildLine(Output, "connected", kBoundMilliseconds));
  const SIMPC_RESULT Unplugged = Simpc("unplug " + m_Machine + " " + std::to_string(m_Port));
  EXPECT_EQ(Unplugged.Exit, 0) << Unplugged.Output;
  EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Tail(Log());
  close(Output);
}

// After the PC slept and woke, kvusb cycles the adapter's port: kvcapi sees the adapter go and come back, opens it
// again, and the next call goes through.
TEST_F(KvcapiPcTest, ACallAfterTheSystemSleptAndWokeGoesThrough)
{
  EXPECT_EQ(Simpc("sleep " + m_Machine + " S3").Exit, 0);
  EXPECT_EQ(Simpc("wake " + m_Machine).Exit, 0);
  EXPECT_TRUE(WaitUntil([&] { return DChannelOpenAfterArrival(2); })) << Tail(Log());
  EXPECT_EQ(Run("OutgoingCallTest.DataGoes*"), 0) << Tail(Log());
}

// The PC shuts down while a program's application has a call up: kvcapi has stopped by the time the program's
// handle goes with its connection to the PC, and the release that the close asks for still ends, so the PC goes
// down in order.
TEST_F(KvcapiPcTest, AnApplicationWithACallUpWhenThePcShutsDownIsReleased)
{
  int Output = -1;
  const pid_t Pid = Start("LeaveTest.*", &Output, {"--hold"});
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(WaitChildLine(Output, "connected", kBoundMilliseconds));
  EXPECT_TRUE(StopPc());
  const std::string Text = Log();
  const size_t Shutdown = Text.find("simpc: shutdown");
  ASSERT_NE(Shutdown, std::string::npos) << Tail(Text);
  EXPECT_NE(Text.find("CCapiManager::releaseApplication exit 103", Shutdown), std::string::npos) << Tail(Text);
  EXPECT_NE(Text.find("pnp: unload kvcapi.sys\n", Shutdown), std::string::npos) << Tail(Text);
  EXPECT_EQ(Text.find("BUGCHECK"), std::string::npos) << Tail(Text);
  kill(Pid, SIGKILL);
  WaitChildExit(Pid, kBoundMilliseconds);
  close(Output);
}

// An application that goes with its call up, by closing its open or by being killed: kvcapi clears the call on
// the line, and the next application's call is answered (the gone application's frames still at kvusb come back to
// live pools).
class KvcapiLeaveTest : public KvcapiPcTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KvcapiLeaveTest, TheCallOfAnApplicationThatGoesIsCleared)
{
  const bool Killed = GetParam();
  int Output = -1;
  const pid_t Pid =
      Start("LeaveTest.*", &Output, Killed ? std::vector<std::string>{"--hold"} : std::vector<std::string>{});
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(WaitChildLine(Output, "connected", kBoundMilliseconds));
  EXPECT_EQ(m_Exchange->CallCount(), 1u);
  // The closing program waits for this before it goes, so that the call is still up when it is counted.
  std::ofstream(m_Machine + "/C/seen").put('\n');
  if (Killed) {
    kill(Pid, SIGKILL);
    EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), -1);
  } else {
    EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Tail(Log());
  }
  close(Output);
  EXPECT_TRUE(WaitUntil([&] { return m_Exchange->CallCount() == 0; }));
  EXPECT_EQ(Run("OutgoingCallTest.DataGoes*"), 0) << Tail(Log());
}

INSTANTIATE_TEST_SUITE_P(ClosedOrKilled, KvcapiLeaveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "Killed" : "Closed"; });

} // namespace
