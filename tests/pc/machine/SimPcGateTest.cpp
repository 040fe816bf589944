// Win32 programs on a running simpc: the gate test driver installed and started as a service, programs of both
// widths driving its device at the same time, and a program killed with a read pending whose handle the PC's kernel
// cleans up and closes, cancelling the read. What the driver saw is read from the PC's debug log, where it prints
// "gatetest: <event> pid <process>".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ServicePcTest.h"

namespace {

struct CLIENT {
  std::string Program;
  // The driver's line for its open: a 32-bit process is one also to the 32-bit build of the PC, as it is to the
  // 64-bit one, so that the driver and the program (whose IsWow64Process answers TRUE) agree on its layouts.
  std::string Create;
};

// This build's client and, beside a 64-bit build, the -m32 one.
std::vector<CLIENT> Clients()
{
  const bool Narrow = sizeof(void*) == 4;
  std::vector<CLIENT> Result = {{KV_GATE_CLIENT, Narrow ? "create 32" : "create 64"}};
  if (Narrow) {
    std::cout << "[   NOTE   ] this PC is the 32-bit build: its client is the 32-bit one, with no 64-bit one\n";
  } else if (std::filesystem::exists(KV_GATE_CLIENT32)) {
    Result.push_back({KV_GATE_CLIENT32, "create 32"});
  } else {
    std::cout << "[   NOTE   ] no -m32 client at " KV_GATE_CLIENT32 ": the 32-bit part is skipped\n";
  }
  return Result;
}

class SimPcGateTest : public ServicePcTest {
protected:
  SimPcGateTest() : ServicePcTest("gatetest", KVGATETEST_PATH) {}

  bool WaitForEvent(pid_t Pid, const std::string& Event)
  {
    return WaitForEvents(Pid, [&](const std::vector<std::string>& Events) {
      return std::find(Events.begin(), Events.end(), Event) != Events.end();
    });
  }
};

TEST_F(SimPcGateTest, ProgramsOfBothWidthsDriveTheDeviceAtTheSameTime)
{
  // What the driver sees of each scenario's one open after its create.
  struct SCENARIO {
    const char* Name;
    std::vector<std::string> Events;
  };
  const std::vector<SCENARIO> Scenarios = {
      // A read done by a write, one at once, one ended by CancelIo, two with one ended by CancelIoEx, one with a
      // completion routine, one whose thread ends, and one pending at CloseHandle.
      {"io",
       {"read pending", "read pending", "cancel", "read pending", "read pending", "cancel", "read pending",
        "read pending", "cancel", "read pending", "flush", "cleanup", "close"}},
      {"controls", {"cleanup", "close"}},
      {"pendcleanup", {"cleanup", "cleanup completed", "close"}},
  };
  struct RUN {
    const CLIENT* Client;
    const SCENARIO* Scenario;
    pid_t Pid;
  };
  const std::vector<CLIENT> Programs = Clients();
  std::vector<RUN> Runs;
  for (const CLIENT& Client : Programs) {
    for (const SCENARIO& Scenario : Scenarios) {
      Runs.push_back({&Client, &Scenario, StartChild({Client.Program, Scenario.Name}, m_Machine)});
    }
  }
  for (const RUN& Run : Runs) {
    EXPECT_EQ(WaitChildExit(Run.Pid, kBoundMilliseconds), 0) << Run.Client->Program << " " << Run.Scenario->Name;
  }
  for (const RUN& Run : Runs) {
    // The close may follow the program's end: a pending read held the file until its cancel completed.
    EXPECT_TRUE(WaitForEvent(Run.Pid, "close")) << Run.Client->Program << " " << Run.Scenario->Name;
    std::vector<std::string> Expected = {Run.Client->Create};
    Expected.insert(Expected.end(), Run.Scenario->Events.begin(), Run.Scenario->Events.end());
    EXPECT_EQ(DriverEvents(Run.Pid), Expected) << Run.Client->Program << " " << Run.Scenario->Name;
  }
}

TEST_F(SimPcGateTest, KilledProgramsHandleIsCleanedUpAndClosedWithItsReadCancelled)
{
  for (const CLIENT& Client : Clients()) {
    int Output = -1;
    const pid_t Pid = StartChild({Client.Program, "hang"}, m_Machine, &Output);
    ASSERT_GT(Pid, 0);
    const bool Ready = WaitChildLine(Output, "ready", kBoundMilliseconds);
    close(Output);
    const std::vector<std::string> BeforeKill = DriverEvents(Pid);
    kill(Pid, SIGKILL);
    EXPECT_EQ(WaitChildExit(Pid, kBoundMilliseconds), -1);
    ASSERT_TRUE(Ready) << Client.Program;
    ASSERT_EQ(BeforeKill, (std::vector<std::string>{Client.Create, "read pending"})) << Client.Program;
    EXPECT_TRUE(WaitForEvent(Pid, "close")) << Client.Program;
    // The kernel cancelled the read before it closed the handle: the driver's cancel routine ran, and its cleanup
    // found nothing left to flush.
    const std::vector<std::string> Expected = {Client.Create, "read pending", "cancel", "cleanup", "close"};
    EXPECT_EQ(DriverEvents(Pid), Expected) << Client.Program;
  }
}

TEST_F(SimPcGateTest, LoadStartsAnInstalledKernelServiceOnce)
{
  const char* const Refused[] = {"gatetest", "nosuch", "../gatetest"};
  for (const char* Service : Refused) {
    const SIMPC_RESULT Load = Simpc("load " + m_Machine + " " + Service);
    EXPECT_EQ(Load.Exit, 1) << Service;
    EXPECT_EQ(Load.Output.rfind("error: ", 0), 0u) << Load.Output;
  }
}

} // namespace
