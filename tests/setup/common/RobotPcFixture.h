// A running PC (SetupPcFixture) with the robot: the setup programs start as processes of the PC from a folder of
// its disk, held by the robot from their start, and are driven as a user would through their windows.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ChildProcess.h>
#include <Robot.h>
#include <RobotClient.h>

#include "SetupPcFixture.h"

class RobotPcFixture : public SetupPcFixture {
protected:
  static constexpr int kRobotBound = CRobotClient::kBoundMilliseconds;
  static constexpr unsigned long long kStartTick = 1000;
  static constexpr long long kStartTime = 1700000000;

  void SetUp() override
  {
    SetupPcFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    m_Robot = std::make_unique<CRobot>(m_Root + "/robot");
    ASSERT_TRUE(m_Robot->Listening());
  }
  void TearDown() override
  {
    // A program a failed test left waiting for its user (or for a clock only the robot moves) would outlive the
    // test and hold its output open.
    for (const ROBOT_PROCESS& process : m_Robot != nullptr ? m_Robot->Processes() : std::vector<ROBOT_PROCESS>()) {
      if (!process.Ended) {
        kill(process.Pid, SIGKILL);
      }
    }
    m_Robot.reset();
    SetupPcFixture::TearDown();
  }

  // Starts the program (a path of the PC's disk below the machine folder, e.g. "D/setup/Install.exe") with the
  // command line its process sees, from a current folder of the PC; answers its pid once the robot holds it and
  // let it run on the virtual clock.
  pid_t Start(const std::string& image, const std::string& commandLine, const std::string& currentFolder)
  {
    std::filesystem::current_path(m_Machine + "/" + currentFolder);
    setenv("KV_ROBOT", m_Robot->SocketPath().c_str(), 1);
    setenv("KV_COMMAND_LINE", commandLine.c_str(), 1);
    const pid_t pid = StartChild({m_Machine + "/" + image}, m_Machine);
    unsetenv("KV_ROBOT");
    unsetenv("KV_COMMAND_LINE");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    ROBOT_PROCESS process;
    const std::string name = std::filesystem::path(image).filename().string();
    if (pid <= 0 || !m_Robot->WaitForProcess(name, kRobotBound, &process) || process.Pid != pid) {
      ADD_FAILURE() << "no robot registration of " << image;
      return -1;
    }
    m_Program = pid;
    if (Client().Attach(kStartTick, kStartTime) != "ok" || Client().Command("run") != "ok") {
      ADD_FAILURE() << "the robot could not let " << image << " run";
    }
    return pid;
  }

  // Starts the program as Start does, for a user without administrator rights.
  pid_t StartNotElevated(const std::string& image, const std::string& commandLine, const std::string& currentFolder)
  {
    setenv("KV_NOT_ELEVATED", "1", 1);
    const pid_t pid = Start(image, commandLine, currentFolder);
    unsetenv("KV_NOT_ELEVATED");
    return pid;
  }

  CRobotClient Client(pid_t pid = 0)
  {
    const pid_t target = pid != 0 ? pid : m_Program;
    return CRobotClient(
        [this, target](const std::string& command) { return m_Robot->Command(target, command, kRobotBound); });
  }
  // Runs the program until it waits for the user; true when it does (false when it ended or hit the limit).
  bool Settle()
  {
    const std::string answer = Client().Settle();
    EXPECT_EQ(answer.rfind("waiting", 0), 0U) << answer;
    return answer.rfind("waiting", 0) == 0;
  }
  // The newest top-level window of its kind in the window list ("dialog", "SampleWClass") with that caption; empty
  // when there is none.
  std::string Window(const std::string& kind, const std::string& caption)
  {
    const std::string windows = "\n" + Act("windows");
    const size_t at = windows.rfind(" " + kind + " \"" + caption + "\"");
    if (at == std::string::npos) {
      return "";
    }
    const size_t start = windows.rfind('\n', at) + 1;
    return windows.substr(start, windows.find(' ', start) - start);
  }
  // Runs the program until it waits for the user: its newest dialog with that caption, empty (and a failure) when it
  // did not come to wait or shows none.
  std::string SettledDialog(const std::string& caption)
  {
    if (!Settle()) {
      return "";
    }
    const std::string dialog = Window("dialog", caption);
    EXPECT_FALSE(dialog.empty()) << "no dialog \"" << caption << "\" among\n" << Act("windows");
    return dialog;
  }
  // Runs the program until it waits for the user: its message box with that caption, which says the text; empty
  // (and a failure) when it shows none.
  std::string SettledBox(const std::string& caption, const std::string& text)
  {
    if (!Settle()) {
      return "";
    }
    const std::string box = Window("dialog", caption);
    EXPECT_FALSE(box.empty()) << "no box \"" << caption << "\" among\n" << Act("windows");
    const std::string dump = box.empty() ? "" : Dump(box);
    EXPECT_NE(dump.find("  65535 static \"" + text + "\"\n"), std::string::npos) << dump;
    return box;
  }
  std::string Dump(const std::string& window) { return Client().Dump(window); }
  std::string Act(const std::string& command) { return Client().Command(command); }
  // Runs the program's timed waits one at a time on the virtual clock (the Cleaner's search passes): after count
  // of them.
  void RunTimedPasses(int count)
  {
    for (int pass = 0; pass < count; pass++) {
      ASSERT_EQ(Act("idle 60000"), "idle");
      ASSERT_EQ(Act("advance next").rfind("now ", 0), 0U);
    }
    ASSERT_EQ(Act("idle 60000"), "idle");
  }
  // Runs the program to its end on the virtual clock: its exit code.
  int ExitCode()
  {
    Client().Settle();
    return WaitChildExit(m_Program, kRobotBound);
  }

  std::unique_ptr<CRobot> m_Robot;
  pid_t m_Program = -1;
};
