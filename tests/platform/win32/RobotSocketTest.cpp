// The robot's socket: a program started with KV_ROBOT registers with its image, command line and folder, waits
// until the robot lets it run, and is driven on its virtual clock: its box dumped and answered, its sleep run
// through.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <ChildProcess.h>
#include <Robot.h>
#include <RobotClient.h>
#include <gtest/gtest.h>

namespace {

constexpr int kBound = CRobotClient::kBoundMilliseconds;

TEST(RobotSocketTest, AProgramRegistersWaitsToRunAndIsDrivenOnItsClock)
{
  char folder[] = "/tmp/kvrobot.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string socketPath = std::string(folder) + "/robot";
  CRobot robot(socketPath);
  ASSERT_TRUE(robot.Listening());
  unsetenv("KV_MACHINE");
  setenv("KV_ROBOT", socketPath.c_str(), 1);
  // As CreateProcessA passes it.
  setenv("KV_COMMAND_LINE", "D:\\robot.exe first  second", 1);
  int output = -1;
  const pid_t child = StartChild({KV_ROBOT_CHILD}, "", &output);
  unsetenv("KV_ROBOT");
  unsetenv("KV_COMMAND_LINE");
  ASSERT_GT(child, 0);

  ROBOT_PROCESS process;
  ASSERT_TRUE(robot.WaitForProcess("win32_robot_child", kBound, &process));
  EXPECT_EQ(process.Pid, child);
  EXPECT_EQ(process.CommandLine, "D:\\robot.exe first  second");
  EXPECT_FALSE(process.Folder.empty());
  ASSERT_EQ(robot.Processes().size(), 1U);

  CRobotClient client([&](const std::string& command) { return robot.Command(child, command, kBound); });
  ASSERT_EQ(client.Attach(1000, 1700000000), "ok");
  ASSERT_EQ(client.Command("run"), "ok");
  ASSERT_EQ(client.Settle(), "waiting now 1000");
  const std::string box = client.WindowWith("\"Robot child\"");
  ASSERT_FALSE(box.empty()) << client.Command("windows");
  EXPECT_EQ(client.Dump(box), "box \"Robot child\" question\n"
                              "  65535 static \"Go on?\"\n"
                              "  6 button \"&Yes\" default\n"
                              "  7 button \"&No\"");
  EXPECT_EQ(client.Click(box, "\"No\""), "clicked");
  // The sleep is run through; the process may end before it answers.
  const std::string settled = client.Settle();
  EXPECT_TRUE(settled == "waiting now 2500" || settled == "ended") << settled;
  EXPECT_TRUE(WaitChildLine(output, "answer 7 slept 1500 time 1700000001", kBound));
  close(output);
  EXPECT_EQ(WaitChildExit(child, kBound), 0);
  EXPECT_TRUE(robot.WaitEnded(child, kBound));
  EXPECT_EQ(client.Command("windows"), "ended");
  rmdir(folder);
}

} // namespace
