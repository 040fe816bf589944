// Tests on a running simpc: one with one kernel driver installed and started as a service, as the service control
// manager starts it, and the lines that driver printed to the PC's debug log: "<driver>: <event> pid <process>".
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ChildProcess.h>

#include "SimPcProgram.h"

// A running simpc in a folder of its own, stopped and removed at the end.
class RunningPcTest : public ::testing::Test {
protected:
  // Generous for a program or a PC under load; only a hang takes that long.
  static constexpr int kBoundMilliseconds = 60000;

  void SetUp() override
  {
    char Template[] = "/tmp/kvservicepc.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    m_Root = Template;
    m_Machine = m_Root + "/pc";
    // In the foreground, so that it gets SIGTERM and shuts down should this test die.
    int Output = -1;
    m_Pc = StartChild({SIMPC_PATH, "start", m_Machine}, "", &Output, SIGTERM);
    ASSERT_GT(m_Pc, 0);
    const bool Running = WaitChildLine(Output, "simpc: " + m_Machine + " is running", kBoundMilliseconds);
    close(Output);
    ASSERT_TRUE(Running);
  }

  void TearDown() override
  {
    StopPc();
    std::filesystem::remove_all(m_Root);
  }

  // Shuts the PC down; false when it did not end in order.
  bool StopPc()
  {
    if (m_Pc <= 0) {
      return false;
    }
    Simpc("stop " + m_Machine);
    const int Exit = WaitChildExit(m_Pc, kBoundMilliseconds);
    m_Pc = -1;
    EXPECT_EQ(Exit, 0);
    return Exit == 0;
  }

  // The whole lines of the PC's debug log so far.
  std::string Log()
  {
    std::ifstream File(m_Machine + "/debug.log");
    std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    return Text.substr(0, Text.rfind('\n') + 1);
  }

  std::string m_Root;
  std::string m_Machine;
  pid_t m_Pc = -1;
};

class ServicePcTest : public RunningPcTest {
protected:
  // Started by "simpc Start <machine> Arguments": a service is loaded by name, a root-enumerated driver gets its
  // root device.
  ServicePcTest(std::string Service, std::string Image, std::string Start = "load", std::string Arguments = "")
      : m_Service(std::move(Service)), m_Image(std::move(Image)), m_Start(std::move(Start)),
        m_Arguments(Arguments.empty() ? m_Service : std::move(Arguments))
  {
  }

  void SetUp() override
  {
    RunningPcTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Simpc("install " + m_Machine + " " + m_Service + " " + m_Image).Exit, 0);
    const SIMPC_RESULT Load = Simpc(m_Start + " " + m_Machine + " " + m_Arguments);
    ASSERT_EQ(Load.Exit, 0) << Load.Output;
  }

  // The PC shuts down in order: the driver unloads with nothing left behind (a leak would stop the PC).
  void TearDown() override
  {
    if (StopPc()) {
      EXPECT_NE(Log().find("pnp: unload " + m_Service + ".sys\n"), std::string::npos);
    }
    RunningPcTest::TearDown();
  }

  // What the driver reported for the process, in order.
  std::vector<std::string> DriverEvents(pid_t Pid)
  {
    const std::string Head = m_Service + ": ";
    const std::string Tail = " pid " + std::to_string(Pid);
    std::vector<std::string> Events;
    std::istringstream Lines(Log());
    for (std::string Line; std::getline(Lines, Line);) {
      const size_t Start = Line.find(Head);
      if (Start != std::string::npos && Line.size() >= Start + Head.size() + Tail.size() &&
          Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0) {
        Events.push_back(Line.substr(Start + Head.size(), Line.size() - Tail.size() - Start - Head.size()));
      }
    }
    return Events;
  }

  // Waits until the driver's reports for the process satisfy Done; the log is a file, so it is looked at again and
  // again until the bound.
  bool WaitForEvents(pid_t Pid, const std::function<bool(const std::vector<std::string>&)>& Done)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    while (!Done(DriverEvents(Pid))) {
      if (std::chrono::steady_clock::now() > Deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

private:
  const std::string m_Service;
  const std::string m_Image;
  const std::string m_Start;
  const std::string m_Arguments;
};
