// The PC's device events for the windows of Win32 programs on a running simpc: the handle events of an orderly
// removal of the PnP test driver's root device (a window that refuses keeps the device started and its handle
// working), of a surprise removal (an adapter bound to the same driver, unplugged), and the power broadcasts around
// a sleep, held against the power IRPs in the PC's debug log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "ServicePcTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTestClass = "{4B565054-0001-4000-8000-000000000001}";

struct CLIENT {
  pid_t Pid = -1;
  int Output = -1;
};

class SimPcDeviceEventsTest : public RunningPcTest {
protected:
  void SetUp() override
  {
    RunningPcTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Simpc("install " + m_Machine + " kvpnpdrv " KVPNPDRV_PATH).Exit, 0);
  }

  void TearDown() override
  {
    for (CLIENT& Client : m_Clients) {
      if (Client.Output >= 0) {
        close(Client.Output);
      }
      if (Client.Pid > 0) {
        WaitChildExit(Client.Pid, 0);
      }
    }
    RunningPcTest::TearDown();
  }

  void AddRootDevice()
  {
    const SIMPC_RESULT Root = Simpc("root " + m_Machine + " kvtest kvpnpdrv " + kTestClass + " KvTest");
    ASSERT_EQ(Root.Exit, 0) << Root.Output;
    ASSERT_THAT(Root.Output, HasSubstr("devnode ROOT\\kvtest\\0000 Started"));
  }

  // The client with its arguments, once it has registered.
  CLIENT* StartClient(const std::string& Program, const std::vector<std::string>& Arguments)
  {
    std::vector<std::string> Command = {Program};
    Command.insert(Command.end(), Arguments.begin(), Arguments.end());
    CLIENT Client;
    Client.Pid = StartChild(Command, m_Machine, &Client.Output);
    m_Clients.push_back(Client);
    if (Client.Pid <= 0 || !WaitChildLine(Client.Output, "ready", kBoundMilliseconds)) {
      ADD_FAILURE() << Program << " did not get ready";
      return nullptr;
    }
    return &m_Clients.back();
  }

  // Everything the client printed after "ready", once it has ended; its exit code must be 0.
  std::vector<std::string> Finish(CLIENT* Client)
  {
    EXPECT_EQ(WaitChildExit(Client->Pid, kBoundMilliseconds), 0);
    Client->Pid = -1;
    std::string Text;
    char Buffer[256];
    for (;;) {
      pollfd Readable = {Client->Output, POLLIN, 0};
      if (poll(&Readable, 1, kBoundMilliseconds) != 1) {
        break;
      }
      const ssize_t Got = read(Client->Output, Buffer, sizeof(Buffer));
      if (Got <= 0) {
        break;
      }
      Text.append(Buffer, static_cast<size_t>(Got));
    }
    std::vector<std::string> Lines;
    std::istringstream Stream(Text);
    for (std::string Line; std::getline(Stream, Line);) {
      Lines.push_back(Line);
    }
    return Lines;
  }

  std::string Status() { return Simpc("status " + m_Machine).Output; }

  std::list<CLIENT> m_Clients;
};

// This build's client and, beside a 64-bit build, the -m32 one, with the handle record size each must see.
std::vector<std::pair<std::string, int>> Clients()
{
  std::vector<std::pair<std::string, int>> Result = {{KV_EVENTS_CLIENT, sizeof(void*) == 8 ? 56 : 44}};
  if (sizeof(void*) == 8 && std::filesystem::exists(KV_EVENTS_CLIENT32)) {
    Result.push_back({KV_EVENTS_CLIENT32, 44});
  } else if (sizeof(void*) == 8) {
    std::cout << "[   NOTE   ] no -m32 client at " KV_EVENTS_CLIENT32 ": the 32-bit part is skipped\n";
  }
  return Result;
}

TEST_F(SimPcDeviceEventsTest, AnOrderlyRemovalAsksTheWindowOfARegisteredHandleAndARefusalKeepsTheDevice)
{
  struct CASE {
    const char* Answer;
    bool Removed;
    std::vector<std::string> Events;
    // The PnP manager's line for the removal.
    const char* Line;
  };
  const std::vector<CASE> Cases = {
      // The window refuses: the drivers never hear of the removal, the device stays and the handle works.
      {"deny",
       false,
       {"device QUERYREMOVE", "device QUERYREMOVEFAILED", "io ok"},
       "pnp: ROOT\\kvtest\\0000 removal vetoed by an application\n"},
      // The window grants and keeps its handle: the open handle vetoes, and the window hears the removal failed.
      {"keep",
       false,
       {"device QUERYREMOVE", "device QUERYREMOVEFAILED", "io ok"},
       "pnp: ROOT\\kvtest\\0000 removal vetoed by an open handle\n"},
      // The window closes its handle as it grants: the device goes, with the pending and complete events.
      {"close", true, {"device QUERYREMOVE", "device REMOVEPENDING", "device REMOVECOMPLETE"}, "kvpnpdrv: REMOVE\n"},
  };
  AddRootDevice();
  for (const CASE& Case : Cases) {
    for (const auto& [Program, RecordSize] : Clients()) {
      SCOPED_TRACE(std::string(Case.Answer) + " " + Program);
      if (!Case.Removed || Program == KV_EVENTS_CLIENT) {
        CLIENT* Client = StartClient(Program, {"handle", "\\\\.\\KvPnpTest1", Case.Answer});
        ASSERT_NE(Client, nullptr);
        const size_t Before = Log().size();
        const SIMPC_RESULT Remove = Simpc("remove " + m_Machine + " 'ROOT\\kvtest\\0000'");
        EXPECT_EQ(Remove.Exit, Case.Removed ? 0 : 1) << Remove.Output;
        EXPECT_NE(Log().find(Case.Line, Before), std::string::npos) << Log().substr(Before);
        std::vector<std::string> Expected = {"record " + std::to_string(RecordSize)};
        Expected.insert(Expected.end(), Case.Events.begin(), Case.Events.end());
        EXPECT_THAT(Finish(Client), ElementsAreArray(Expected));
        if (Case.Removed) {
          EXPECT_THAT(Status(), Not(HasSubstr("ROOT\\kvtest\\0000 Started")));
          EXPECT_THAT(Log(), HasSubstr("kvpnpdrv: QUERY_REMOVE\n"));
        } else {
          EXPECT_THAT(Status(), HasSubstr("devnode ROOT\\kvtest\\0000 Started"));
        }
      }
    }
  }
  // Only the window that closed its handle let a driver be asked.
  const std::string Text = Log();
  EXPECT_EQ(Text.find("kvpnpdrv: QUERY_REMOVE"), Text.rfind("kvpnpdrv: QUERY_REMOVE"));
}

TEST_F(SimPcDeviceEventsTest, ASurpriseRemovalSendsOnlyTheRemovalComplete)
{
  const SIMPC_RESULT Bind =
      Simpc("bind " + m_Machine + " 'USB\\VID_1D4B&PID_3000' kvpnpdrv " + std::string(kTestClass) + " KvTest");
  ASSERT_EQ(Bind.Exit, 0) << Bind.Output;
  const SIMPC_RESULT Plug = Simpc("plug " + m_Machine + " adapter");
  ASSERT_EQ(Plug.Exit, 0) << Plug.Output;
  ASSERT_THAT(Plug.Output, HasSubstr("port "));
  const std::string Port = Plug.Output.substr(Plug.Output.find("port ") + 5, 1);
  CLIENT* Client = StartClient(KV_EVENTS_CLIENT, {"handle", "\\\\.\\KvPnpTest1", "deny"});
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Simpc("unplug " + m_Machine + " " + Port).Exit, 0);
  EXPECT_THAT(Finish(Client),
              ElementsAre("record " + std::to_string(sizeof(void*) == 8 ? 56 : 44), "device REMOVECOMPLETE"));
}

// Two windows hold a handle of the root device, one registered for the PnP test driver's interface class, one for
// another class. An adapter bound to the same driver comes and goes, then the root device is removed: only the
// first window hears of the interfaces, in the order they were enabled and disabled, and never of the root
// device's coming, which was there before it registered. (The PC tells of an interface's removal once the removal
// is over, after the handle's removal complete.)
TEST_F(SimPcDeviceEventsTest, InterfaceEventsReachOnlyTheWindowsOfTheirClassInOrderAndNotForInterfacesPresentBefore)
{
  constexpr const char* kDriverInterfaceClass = "{4B565039-1D2C-4E5A-8B31-6E029F44A107}";
  constexpr const char* kOtherInterfaceClass = "{4B565039-1D2C-4E5A-8B31-6E029F44A108}";
  AddRootDevice();
  const SIMPC_RESULT Bind =
      Simpc("bind " + m_Machine + " 'USB\\VID_1D4B&PID_3000' kvpnpdrv " + std::string(kTestClass) + " KvTest");
  ASSERT_EQ(Bind.Exit, 0) << Bind.Output;
  CLIENT* Registered =
      StartClient(KV_EVENTS_CLIENT, {"handle", "\\\\.\\KvPnpTest1", "close", kDriverInterfaceClass, "3"});
  ASSERT_NE(Registered, nullptr);
  CLIENT* Other = StartClient(KV_EVENTS_CLIENT, {"handle", "\\\\.\\KvPnpTest1", "close", kOtherInterfaceClass, "0"});
  ASSERT_NE(Other, nullptr);

  const SIMPC_RESULT Plug = Simpc("plug " + m_Machine + " adapter");
  ASSERT_EQ(Plug.Exit, 0) << Plug.Output;
  ASSERT_THAT(Plug.Output, HasSubstr("port "));
  const std::string Port = Plug.Output.substr(Plug.Output.find("port ") + 5, 1);
  EXPECT_EQ(Simpc("unplug " + m_Machine + " " + Port).Exit, 0);
  const SIMPC_RESULT Remove = Simpc("remove " + m_Machine + " 'ROOT\\kvtest\\0000'");
  EXPECT_EQ(Remove.Exit, 0) << Remove.Output;

  std::vector<std::string> Interfaces;
  for (const std::string& Line : Finish(Registered)) {
    if (Line.rfind("interface ", 0) == 0) {
      Interfaces.push_back(Line);
    }
  }
  ASSERT_EQ(Interfaces.size(), 3u) << ::testing::PrintToString(Interfaces);
  EXPECT_THAT(Interfaces, ::testing::Each(Not(HasSubstr("of another class"))));
  const std::string Adapter = Interfaces[0].substr(strlen("interface ARRIVAL "));
  EXPECT_EQ(Interfaces[0], "interface ARRIVAL " + Adapter);
  EXPECT_EQ(Interfaces[1], "interface REMOVECOMPLETE " + Adapter);
  EXPECT_THAT(Adapter, ::testing::StartsWith("\\\\?\\USB#"));
  EXPECT_THAT(Interfaces[2], ::testing::StartsWith("interface REMOVECOMPLETE \\\\?\\ROOT#kvtest#0000#"));
  EXPECT_THAT(Finish(Other), ElementsAre("record " + std::to_string(sizeof(void*) == 8 ? 56 : 44), "device QUERYREMOVE",
                                         "device REMOVEPENDING", "device REMOVECOMPLETE"));
}

TEST_F(SimPcDeviceEventsTest, SuspendIsAnsweredBeforeTheFirstPowerIrpAndResumeComesAfterPowerUp)
{
  AddRootDevice();
  CLIENT* Client = StartClient(KV_EVENTS_CLIENT, {"power"});
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Simpc("sleep " + m_Machine).Exit, 0);
  EXPECT_EQ(Simpc("wake " + m_Machine).Exit, 0);
  EXPECT_THAT(Finish(Client), ElementsAre("power 4", "power 18", "power 7"));
  const std::string Text = Log();
  const size_t Suspend = Text.find("events: power 4\n");
  const size_t FirstQuery = Text.find("QUERY_POWER S3");
  const size_t PowerUp = Text.rfind("SET_POWER S0");
  const size_t Automatic = Text.find("events: power 18\n");
  const size_t Resume = Text.find("events: power 7\n");
  ASSERT_NE(Suspend, std::string::npos) << Text;
  ASSERT_NE(FirstQuery, std::string::npos) << Text;
  ASSERT_NE(PowerUp, std::string::npos) << Text;
  EXPECT_LT(Suspend, FirstQuery);
  EXPECT_LT(PowerUp, Automatic);
  EXPECT_LT(Automatic, Resume);
}

} // namespace
