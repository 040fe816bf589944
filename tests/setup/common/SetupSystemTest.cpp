// RunOnce with "runonce -r" or the restart, the shutdown privilege, and the command interpreter's deletion, on a
// running PC.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "SetupPcFixture.h"
#include "SetupSystem.h"

namespace {

const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char kProbeCommand[] = "cmd /c del C:\\Temp\\probe.txt >> NUL";

class SetupSystemTest : public SetupPcFixture {
protected:
  HKEY MakeRunOnce(bool withSetup)
  {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (withSetup) {
      HKEY setup = nullptr;
      EXPECT_EQ(RegCreateKeyExA(key, "Setup", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &setup, nullptr), ERROR_SUCCESS);
      RegCloseKey(setup);
    }
    return key;
  }
  // The value's bytes, or "<none>".
  std::string Value(HKEY key, const char* name)
  {
    char data[64];
    DWORD size = sizeof(data), type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size) != ERROR_SUCCESS) {
      return "<none>";
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::string(data, size);
  }
};

TEST_F(SetupSystemTest, RunOnceValuesKeepTheirZeroAndWrapperNeedsTheSetupKey)
{
  for (bool withSetup : {false, true}) {
    SCOPED_TRACE(withSetup ? "with Setup" : "without Setup");
    HKEY key = MakeRunOnce(withSetup);
    EXPECT_EQ(SetRunOnceAndRestart(FALSE, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Value(key, "GrpConv"), std::string("grpconv -o", 11));
    EXPECT_EQ(Value(key, "Wrapper"), withSetup ? std::string("runonce", 8) : "<none>");
    RegDeleteValueA(key, "GrpConv");
    RegCloseKey(key);
  }
}

TEST_F(SetupSystemTest, RunNowRunsAndClearsTheRunOnceValues)
{
  HKEY key = MakeRunOnce(false);
  RegSetValueExA(key, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeCommand), sizeof(kProbeCommand));
  const std::filesystem::path probe = std::filesystem::path(m_Machine) / "C/Temp/probe.txt";
  std::filesystem::create_directories(probe.parent_path());
  FILE* file = fopen(probe.c_str(), "w");
  fclose(file);
  EXPECT_EQ(SetRunOnceAndRestart(TRUE, FALSE), ERROR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  while ((Value(key, "GrpConv") != "<none>" || std::filesystem::exists(probe)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Value(key, "GrpConv"), "<none>");
  EXPECT_EQ(Value(key, "Probe"), "<none>");
  EXPECT_FALSE(std::filesystem::exists(probe));
  RegCloseKey(key);
}

TEST_F(SetupSystemTest, MissingRunOnceKeyIsAnsweredAndStartsNothing)
{
  EXPECT_EQ(SetRunOnceAndRestart(TRUE, FALSE), ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST_F(SetupSystemTest, ChosenRestartRebootsThePcOnceTheAskerEndsAndRunsRunOnceThere)
{
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  HKEY key = MakeRunOnce(false);
  RegCloseKey(key);
  const std::filesystem::path asker = std::filesystem::path(m_Machine) / "D/setup/Install.exe";
  std::filesystem::create_directories(asker.parent_path());
  std::filesystem::copy_file(KV_RESTART_ASKER_PATH, asker);
  std::string line = "D:\\setup\\Install.exe";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  ASSERT_TRUE(
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, "D:\\setup", &startup, &started));
  EXPECT_EQ(WaitForSingleObject(started.hProcess, kBoundMilliseconds), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(started.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // The new boot runs RunOnce: GrpConv, written before the restart, is gone once runonce.exe is done with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  std::string log;
  for (;;) {
    log = DebugLog();
    key = nullptr;
    const bool done = log.find("simpc: boot runs RunOnce") != std::string::npos &&
                      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &key) == ERROR_SUCCESS &&
                      Value(key, "GrpConv") == "<none>";
    if (key != nullptr) {
      RegCloseKey(key);
    }
    if (done || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t asked = log.find("simpc: restart asked by process");
  ASSERT_NE(asked, std::string::npos) << log;
  const size_t shutdown = log.find("simpc: shutdown", asked);
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_NE(log.find("simpc: boot", shutdown), std::string::npos);
  EXPECT_NE(log.find("simpc: boot runs RunOnce", shutdown), std::string::npos);
}

TEST_F(SetupSystemTest, CommandInterpreterDeletesToNulAndRefusesAnythingElse)
{
  struct COMMAND_CASE {
    const char* Line;
    DWORD Exit;
    bool Deleted;
  } cases[] = {
      {"C:\\Windows\\System32\\cmd.exe /c del C:\\Temp\\x.exe >> NUL", 0, true},
      {"C:\\Windows\\System32\\cmd.exe /c del \"C:\\Temp\\x.exe\" > NUL", 0, true},
      {"C:\\Windows\\System32\\cmd.exe /c del C:\\Temp\\x.exe", 1, false},
      {"C:\\Windows\\System32\\cmd.exe /c copy C:\\Temp\\x.exe C:\\Temp\\y.exe", 1, false},
  };
  const std::filesystem::path target = std::filesystem::path(m_Machine) / "C/Temp/x.exe";
  for (const COMMAND_CASE& c : cases) {
    SCOPED_TRACE(c.Line);
    FILE* file = fopen(target.c_str(), "w");
    fclose(file);
    std::string line = c.Line;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, kBoundMilliseconds), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    EXPECT_EQ(code, c.Exit);
    EXPECT_EQ(!std::filesystem::exists(target), c.Deleted);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
}

TEST_F(SetupSystemTest, NextBootCarriesOutPendingDeletionsAndTheRunOnceCommands)
{
  const std::filesystem::path machine(m_Machine);
  for (const char* program : {"cmd.exe", "runonce.exe", "grpconv.exe"}) {
    EXPECT_TRUE(std::filesystem::exists(machine / "C/Windows/System32" / program)) << program;
  }
  FILE* file = fopen((machine / "C/Windows/kvcapiremove.exe").c_str(), "w");
  fclose(file);
  file = fopen((machine / "C/Temp/probe.txt").c_str(), "w");
  fclose(file);
  ASSERT_TRUE(MoveFileExA("c:\\windows\\KVCAPIREMOVE.EXE", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  HKEY key = MakeRunOnce(false);
  RegSetValueExA(key, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeCommand), sizeof(kProbeCommand));
  RegCloseKey(key);
  EXPECT_TRUE(std::filesystem::exists(machine / "C/Windows/kvcapiremove.exe"));

  ShutDown();
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(std::filesystem::exists(machine / "C/Windows/kvcapiremove.exe"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  while (std::filesystem::exists(machine / "C/Temp/probe.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(machine / "C/Temp/probe.txt"));
  key = MakeRunOnce(false);
  EXPECT_EQ(Value(key, "Probe"), "<none>");
  RegCloseKey(key);
  // The renames happen once.
  HKEY session = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &session),
      ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(session, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(session);
}

} // namespace
