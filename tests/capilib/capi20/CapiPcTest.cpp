// CAPI applications of both widths on a running simpc whose CAPI device is the test double: the application's
// own checks (capi_app), the controller information asked of the driver once per process, DATA_B3_REQ in the form
// the driver takes from either width, and applications that a process leaves registered at its end, released by
// the handles' cleanup. What the double was asked is read from the PC's debug log, where it prints
// "capidouble: <event> pid <process>".
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../../pc/machine/ServicePcTest.h"

namespace {

// This build's application and, beside a 64-bit build, the -m32 one.
std::vector<std::string> Applications()
{
  std::vector<std::string> Result = {KV_CAPI_APP};
  if (sizeof(void*) == 4) {
    std::cout << "[   NOTE   ] this PC is the 32-bit build: its application is the 32-bit one\n";
  } else if (std::filesystem::exists(KV_CAPI_APP32)) {
    Result.push_back(KV_CAPI_APP32);
  } else {
    std::cout << "[   NOTE   ] no -m32 application at " KV_CAPI_APP32 ": the 32-bit part is skipped\n";
  }
  return Result;
}

std::vector<std::string> Starting(const std::vector<std::string>& Events, const std::string& Prefix)
{
  std::vector<std::string> Result;
  std::copy_if(Events.begin(), Events.end(), std::back_inserter(Result),
               [&](const std::string& Event) { return Event.rfind(Prefix, 0) == 0; });
  return Result;
}

class CapiPcTest : public ServicePcTest {
protected:
  CapiPcTest() : ServicePcTest("capidouble", KV_CAPIDOUBLE_PATH) {}

  int Run(const std::string& Application, const std::string& Mode, pid_t* Pid)
  {
    // Without a mode its tests run, but for the calls, which need kvcapi and an adapter.
    const std::vector<std::string> Arguments = {Application, Mode.empty() ? "--gtest_filter=-CapiCallTest.*" : Mode};
    *Pid = StartChild(Arguments, m_Machine);
    return WaitChildExit(*Pid, kBoundMilliseconds);
  }
};

TEST_F(CapiPcTest, ApplicationsOfBothWidthsWorkThroughTheLibrary)
{
  for (const std::string& Application : Applications()) {
    pid_t Pid = -1;
    EXPECT_EQ(Run(Application, "", &Pid), 0) << Application;
    // A 100-byte DATA_B3_REQ leaves either width as the 26-byte header and its data, in one write.
    const std::vector<std::string> Puts = Starting(DriverEvents(Pid), "put 8086 ");
    ASSERT_FALSE(Puts.empty()) << Application;
    EXPECT_EQ(Puts[0], "put 8086 126 bytes, data 100") << Application;
    // Every application it registered was released again.
    const std::vector<std::string> Events = DriverEvents(Pid);
    EXPECT_EQ(Starting(Events, "register ").size(), Starting(Events, "release ").size()) << Application;
  }
}

// Asked twice in a row, and by several threads at once before anything is cached: the driver is asked once.
TEST_F(CapiPcTest, ControllerInformationIsAskedOnceAProcess)
{
  for (const std::string& Application : Applications()) {
    for (const std::string Mode : {"info", "info-at-once"}) {
      pid_t Pid = -1;
      EXPECT_EQ(Run(Application, Mode, &Pid), 0) << Application << " " << Mode;
      const std::vector<std::string> Expected = {"serial number", "version", "manufacturer", "profile 0", "profile 1"};
      EXPECT_EQ(DriverEvents(Pid), Expected) << Application << " " << Mode;
    }
  }
}

TEST_F(CapiPcTest, ApplicationsLeftRegisteredAreReleasedWhenTheProcessEnds)
{
  for (const std::string& Application : Applications()) {
    // Ended by returning from main: the library's detach ends them; killed: the PC closes the handles.
    for (const std::string Mode : {"exit-registered", "hang-registered"}) {
      int Output = -1;
      const pid_t Pid = StartChild({Application, Mode}, m_Machine, &Output);
      ASSERT_GT(Pid, 0);
      const bool Registered = WaitChildLine(Output, "registered 1 2", kBoundMilliseconds);
      close(Output);
      if (Mode == "hang-registered") {
        kill(Pid, SIGKILL);
        EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), -1);
      } else {
        EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0);
      }
      ASSERT_TRUE(Registered) << Application << " " << Mode;
      ASSERT_TRUE(WaitForEvents(
          Pid, [](const std::vector<std::string>& Events) { return Starting(Events, "release ").size() == 2; }))
          << Application << " " << Mode;
      std::vector<std::string> Releases = Starting(DriverEvents(Pid), "release ");
      std::sort(Releases.begin(), Releases.end());
      EXPECT_EQ(Releases, (std::vector<std::string>{"release 1 at cleanup", "release 2 at cleanup"}))
          << Application << " " << Mode;
    }
  }
}

#ifdef KV_KVCAPI_PATH
// The library on kvcapi itself, on its root device as the setup installs it (no adapter: what is checked needs no
// call; the demo's call carries DATA_B3 both ways). The application's cases that hold for any CAPI device: kvcapi's
// register refusals, its controller information as the library reports it, requests answered by their
// confirmations, either width's DATA_B3_REQ taken in one write, unreadable memory, and releases that end waits.
class CapiOnKvcapiPcTest : public ServicePcTest {
protected:
  CapiOnKvcapiPcTest()
      : ServicePcTest("kvcapi", KV_KVCAPI_PATH, "root", "kvcapi kvcapi '{7a3e5c1d-64b2-4f0e-9d8a-2c6b1e4f9a30}'")
  {
  }

  // The application registered two applications with the IDs 1 and 2 and left them so (returned from main or was
  // killed).
  bool RegisteredFirstTwoAndLeft(const std::string& Application, bool Kill)
  {
    int Output = -1;
    const pid_t Pid = StartChild({Application, Kill ? "hang-registered" : "exit-registered"}, m_Machine, &Output);
    EXPECT_GT(Pid, 0);
    const bool Registered = WaitChildLine(Output, "registered 1 2", kBoundMilliseconds);
    close(Output);
    if (Kill) {
      kill(Pid, SIGKILL);
      EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), -1);
    } else {
      EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0);
    }
    return Registered;
  }
};

TEST_F(CapiOnKvcapiPcTest, ApplicationsOfBothWidthsGetKvcapisAnswersThroughTheLibrary)
{
  for (const std::string& Application : Applications()) {
    const pid_t Pid =
        StartChild({Application, "--gtest_filter=CapiRegisterTest.*:CapiInfoTest.*:CapiAppTest.EachRequest*:"
                                 "CapiAppTest.ADataB3Request*:CapiAppTest.Release*:UnreadableMemoryTest.*"},
                   m_Machine);
    EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Application;
  }
}

// kvcapi gives out the lowest free application IDs: a process that finds 1 and 2 free again after another process
// left both registered shows that kvcapi released them, at the library's detach (a return from main) or at the
// handles' cleanup (a kill), which waits for the worker's release and ends the receive thread's pending read.
TEST_F(CapiOnKvcapiPcTest, ApplicationsLeftRegisteredAreReleasedWhenTheProcessEnds)
{
  for (const std::string& Application : Applications()) {
    for (const bool Kill : {false, true}) {
      ASSERT_TRUE(RegisteredFirstTwoAndLeft(Application, Kill)) << Application;
      // A cleanup's release is finished on kvcapi's worker after the process is gone.
      bool Released = false;
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
      while (!Released && std::chrono::steady_clock::now() < Deadline) {
        Released = RegisteredFirstTwoAndLeft(Application, false);
      }
      EXPECT_TRUE(Released) << Application << (Kill ? " killed" : " returned");
    }
  }
}

#if defined(KV_KVUSB_PATH)
// The library on kvcapi with kvusb and an adapter on an exchange of the test's own, installed as the setup installs
// them: the calls of applications of both widths (CapiCallTest).
class CapiCallPcTest : public CapiOnKvcapiPcTest {
protected:
  void SetUp() override
  {
    CapiOnKvcapiPcTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const std::string Socket = m_Root + "/exchange.sock";
    m_Exchange = StartChild({SIMEXCHANGE_PATH, "--listen", Socket}, "");
    ASSERT_GT(m_Exchange, 0);
    for (int Waited = 0; Waited < kBoundMilliseconds && !std::filesystem::exists(Socket); Waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& Arguments :
         {"install " + m_Machine + " kvusb " KV_KVUSB_PATH,
          "bind " + m_Machine + " 'USB\\VID_1D4B&PID_3000' kvusb '{4B565530-1A2B-4C3D-8000-000000000001}' Telvex",
          "plug " + m_Machine + " adapter --exchange " + Socket + " --msn 100 --line capi"}) {
      const SIMPC_RESULT Result = Simpc(Arguments);
      ASSERT_EQ(Result.Exit, 0) << Arguments << ": " << Result.Output;
    }
  }

  void TearDown() override
  {
    CapiOnKvcapiPcTest::TearDown();
    if (m_Exchange > 0) {
      kill(m_Exchange, SIGTERM);
      WaitChildExit(m_Exchange, kBoundMilliseconds);
    }
  }

  pid_t m_Exchange = -1;
};

TEST_F(CapiCallPcTest, ApplicationsOfBothWidthsCallThroughTheLibrary)
{
  for (const std::string& Application : Applications()) {
    const pid_t Pid = StartChild({Application, "--gtest_filter=CapiCallTest.*"}, m_Machine);
    EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), 0) << Application;
  }
}
#endif
#endif

} // namespace
