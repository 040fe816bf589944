// The launcher: the Cleaner's command text for each build and language, and on a running PC the Cleaner it starts
// beside itself, read from the robot's process list, whatever the launcher's current folder and on each Windows; a
// missing Cleaner ends the launcher at once.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <ChildProcess.h>
#include <Robot.h>
#include <RobotClient.h>
#include <RunningPc.h>
#include <gtest/gtest.h>

#include "Launcher.h"
#include "SetupLanguage.h"

namespace {

constexpr int kBound = CRobotClient::kBoundMilliseconds;

struct COMMAND_CASE {
  BOOL Is64;
  LANGID Language;
  const char* Command;
  const char* Folder;
};

TEST(LauncherCommandTest, TheCleanerOfTheBuildIsNamedByItsFullPathWithTheLanguage)
{
  const COMMAND_CASE cases[] = {
      {TRUE, kLangGerman, "\"D:\\amd64\\Cleaner.exe\" 0x0407", "D:\\amd64"},
      {FALSE, kLangSpanish, "\"D:\\x86\\Cleaner.exe\" 0x0c0a", "D:\\x86"},
      {TRUE, 0, "\"D:\\amd64\\Cleaner.exe\" 0x00", "D:\\amd64"},
      {FALSE, kLangEnglish, "\"D:\\x86\\Cleaner.exe\" 0x0409", "D:\\x86"},
  };
  for (const COMMAND_CASE& row : cases) {
    char command[MAX_PATH];
    char folder[MAX_PATH];
    ASSERT_TRUE(BuildCleanerCommand("D:", row.Is64, row.Language, command, sizeof(command), folder, sizeof(folder)));
    EXPECT_STREQ(command, row.Command);
    EXPECT_STREQ(folder, row.Folder);
  }
  // A folder that leaves no room for the whole command starts nothing.
  const std::string deep = "D:\\" + std::string(240, 'f');
  char command[MAX_PATH];
  char folder[MAX_PATH];
  EXPECT_FALSE(BuildCleanerCommand(deep.c_str(), TRUE, kLangGerman, command, sizeof(command), folder, sizeof(folder)));
}

class LauncherPcTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char root[] = "/tmp/kvlauncher.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    m_Root = root;
    m_Machine = m_Root + "/pc";
    m_Pc = std::make_unique<CRunningPc>(SIMPC_PATH, m_Machine);
    ASSERT_TRUE(m_Pc->Boot());
    namespace fs = std::filesystem;
    fs::create_directories(m_Machine + "/D/amd64");
    fs::create_directories(m_Machine + "/D/x86");
    fs::create_directories(m_Machine + "/D/other");
    fs::copy_file(KV_STARTUP_PATH, m_Machine + "/D/startup.exe");
    m_Robot = std::make_unique<CRobot>(m_Root + "/robot");
    ASSERT_TRUE(m_Robot->Listening());
  }
  void TearDown() override
  {
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    m_Robot.reset();
    EXPECT_TRUE(m_Pc->ShutDown());
    std::filesystem::remove_all(m_Root);
  }
  // Starts "D:\startup.exe ARGUMENTS" from a current folder of the PC, held by the robot.
  pid_t StartLauncher(const std::string& arguments, const std::string& currentFolder)
  {
    std::filesystem::current_path(m_Machine + "/" + currentFolder);
    setenv("KV_ROBOT", m_Robot->SocketPath().c_str(), 1);
    setenv("KV_COMMAND_LINE", ("D:\\startup.exe " + arguments).c_str(), 1);
    const pid_t pid = StartChild({m_Machine + "/D/startup.exe"}, m_Machine);
    unsetenv("KV_ROBOT");
    unsetenv("KV_COMMAND_LINE");
    return pid;
  }
  std::string Run(pid_t pid)
  {
    CRobotClient client([this, pid](const std::string& command) { return m_Robot->Command(pid, command, kBound); });
    const std::string attached = client.Attach(1000, 1700000000);
    return attached == "ok" ? client.Command("run") : attached;
  }

  std::string m_Root;
  std::string m_Machine;
  std::unique_ptr<CRunningPc> m_Pc;
  std::unique_ptr<CRobot> m_Robot;
};

TEST_F(LauncherPcTest, TheCleanerBesideTheLauncherStartsWithTheLanguageWhateverTheCurrentFolder)
{
  std::filesystem::copy_file(KV_FAKE_CLEANER_PATH, m_Machine + "/D/amd64/Cleaner.exe");
  std::filesystem::copy_file(KV_FAKE_CLEANER_PATH, m_Machine + "/D/x86/Cleaner.exe");
  const pid_t launcher = StartLauncher("0x0407", "D/other");
  ASSERT_GT(launcher, 0);
  ROBOT_PROCESS process;
  ASSERT_TRUE(m_Robot->WaitForProcess("startup.exe", kBound, &process));
  EXPECT_EQ(process.CommandLine, "D:\\startup.exe 0x0407");
  EXPECT_EQ(process.Folder, "D:\\other");
  ASSERT_EQ(Run(launcher), "ok");
  // The PC's profile is 64-bit Windows 7.
  ROBOT_PROCESS cleaner;
  ASSERT_TRUE(m_Robot->WaitForProcess("Cleaner.exe", kBound, &cleaner));
  EXPECT_EQ(cleaner.Image, "D:\\amd64\\Cleaner.exe");
  EXPECT_EQ(cleaner.CommandLine, "\"D:\\amd64\\Cleaner.exe\" 0x0407");
  EXPECT_EQ(cleaner.Folder, "D:\\amd64");
  // The launcher waits for its Cleaner.
  EXPECT_EQ(m_Robot->Command(launcher, "idle 10000", kBound), "idle");
  EXPECT_FALSE(m_Robot->WaitEnded(launcher, 0));
  EXPECT_EQ(Run(cleaner.Pid), "ok");
  EXPECT_EQ(WaitChildExit(launcher, kBound), 0);
}

TEST_F(LauncherPcTest, WithoutItsCleanerTheLauncherEndsAtOnce)
{
  const pid_t launcher = StartLauncher("", "D");
  ASSERT_GT(launcher, 0);
  ROBOT_PROCESS process;
  ASSERT_TRUE(m_Robot->WaitForProcess("startup.exe", kBound, &process));
  ASSERT_EQ(Run(launcher), "ok");
  EXPECT_EQ(WaitChildExit(launcher, kBound), 0);
  EXPECT_EQ(m_Robot->Processes().size(), 1U);
}

// Which Cleaner the launcher starts on each Windows: the 64-bit one on 64-bit Windows 6.0 or later only (64-bit XP
// and Server 2003 get the 32-bit one), with the language passed on in the Cleaner's form; a Czech code is not
// passed on, so the Cleaner asks.
TEST_F(LauncherPcTest, EachWindowsGetsTheCleanerOfItsBuildWithTheLanguagePassedOn)
{
  struct PROFILE_CASE {
    const char* Profile;
    const char* Arguments;
    const char* Build;
    const char* Language;
  };
  const PROFILE_CASE cases[] = {
      {"2000", "0x0407", "x86", "0x0407"},        {"xp", "0x040c", "x86", "0x040c"},
      {"xp-x64", "0x0409", "x86", "0x0409"},      {"2003", "0x0410", "x86", "0x0410"},
      {"vista-x64", "0x0c0a", "amd64", "0x0c0a"}, {"7-x86", "0x0408", "x86", "0x0408"},
      {"7-x64", "0x0405", "amd64", "0x00"},       {"2008r2", "", "amd64", "0x00"},
  };
  std::filesystem::copy_file(KV_FAKE_CLEANER_PATH, m_Machine + "/D/amd64/Cleaner.exe");
  std::filesystem::copy_file(KV_FAKE_CLEANER_PATH, m_Machine + "/D/x86/Cleaner.exe");
  for (const PROFILE_CASE& row : cases) {
    SCOPED_TRACE(row.Profile);
    ASSERT_TRUE(m_Pc->Request("profile", {row.Profile}));
    ASSERT_TRUE(m_Pc->ShutDown());
    ASSERT_TRUE(m_Pc->Boot());
    const pid_t launcher = StartLauncher(row.Arguments, "D");
    ASSERT_GT(launcher, 0);
    ROBOT_PROCESS process;
    ASSERT_TRUE(m_Robot->WaitForProcess("startup.exe", kBound, &process));
    ASSERT_EQ(Run(launcher), "ok");
    ROBOT_PROCESS cleaner;
    ASSERT_TRUE(m_Robot->WaitForProcess("Cleaner.exe", kBound, &cleaner));
    const std::string image = std::string("D:\\") + row.Build + "\\Cleaner.exe";
    EXPECT_EQ(cleaner.Image, image);
    EXPECT_EQ(cleaner.CommandLine, "\"" + image + "\" " + row.Language);
    EXPECT_EQ(cleaner.Folder, std::string("D:\\") + row.Build);
    EXPECT_EQ(Run(cleaner.Pid), "ok");
    EXPECT_EQ(WaitChildExit(launcher, kBound), 0);
  }
}

} // namespace
