// RunOnce with "runonce -r" or the restart, the shutdown privilege, the command interpreter's deletion and the
// description of the PC's Windows, on a running PC.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SetupLog.h"
#include "SetupPcFixture.h"
#include "SetupSystem.h"

namespace {

// Exercises the setup's RunOnce registration, restart, self-deletion and Windows description on a
// test PC that can really be shut down and booted. Tests prepare registry keys and files, call the
// routine in this process or through a helper program started by RunAsker, then look at the
// registry, the disk and the PC's debug log. Paths under m_Machine are the same files that
// programs of the PC see under their drive letters. Much of the work is done by other processes
// after the call has returned, so those tests poll until a deadline and check afterwards.
const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// Deletes a file, so that its disappearance proves that the command ran. The redirection to NUL is
// needed, as the PC's command interpreter refuses a del without it.
const char kProbeCommand[] = "cmd /c del C:\\Temp\\probe.txt >> NUL";

class SetupSystemTest : public SetupPcFixture {
protected:
  // Creates the key or opens the one that exists; the caller closes it. The Setup subkey stays in
  // the registry after its handle is closed and decides whether a Wrapper value is written.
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
    // Built from the stored size and not up to the first zero, so a comparison also covers whether
    // the terminating zero was stored.
    return std::string(data, size);
  }
  // A program of the PC started with the command line, from this process's current folder; its exit code.
  DWORD Run(std::string line)
  {
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // The line is taken by value because CreateProcessA wants a writable buffer. With no program
    // name given, the program is the first word of the line.
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, kBoundMilliseconds), WAIT_OBJECT_0);
    // Stays in place if the exit code cannot be read, and differs from the codes the tests expect
    // (0, 1 and 2).
    DWORD code = 0xFFFF;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return code;
  }
  // The asker (RestartAsker) put at the machine-relative path and run from its Windows path with the argument.
  DWORD RunAsker(const std::string& relative, const std::string& windowsPath, const std::string& argument)
  {
    // The same file is named twice: "D/setup/Install.exe" below m_Machine is what the PC starts as
    // D:\setup\Install.exe. Both arguments must agree.
    const std::filesystem::path asker = std::filesystem::path(m_Machine) / relative;
    std::filesystem::create_directories(asker.parent_path());
    // The restart test puts the program at the same place twice, which would fail without
    // overwriting.
    std::filesystem::copy_file(KV_RESTART_ASKER_PATH, asker, std::filesystem::copy_options::overwrite_existing);
    return Run(windowsPath + (argument.empty() ? "" : " " + argument));
  }
};

TEST_F(SetupSystemTest, RunOnceValuesKeepTheirZeroAndWrapperNeedsTheSetupKey)
{
  // The case without Setup has to come first, since the subkey made for the other one is not
  // removed again.
  for (bool withSetup : {false, true}) {
    SCOPED_TRACE(withSetup ? "with Setup" : "without Setup");
    HKEY key = MakeRunOnce(withSetup);
    EXPECT_EQ(SetRunOnceAndRestart(FALSE, FALSE), ERROR_SUCCESS);
    // "grpconv -o" has 10 characters, so a length of 11 takes in the terminating zero; likewise
    // "runonce" is 7 and 8.
    EXPECT_EQ(Value(key, "GrpConv"), std::string("grpconv -o", 11));
    EXPECT_EQ(Value(key, "Wrapper"), withSetup ? std::string("runonce", 8) : "<none>");
    // Removed so that the second round sees a value written by its own call.
    RegDeleteValueA(key, "GrpConv");
    RegCloseKey(key);
  }
}

TEST_F(SetupSystemTest, RunNowRunsAndClearsTheRunOnceValues)
{
  HKEY key = MakeRunOnce(false);
  // sizeof counts the terminating zero, which belongs to the data of a REG_SZ value.
  RegSetValueExA(key, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeCommand), sizeof(kProbeCommand));
  const std::filesystem::path probe = std::filesystem::path(m_Machine) / "C/Temp/probe.txt";
  std::filesystem::create_directories(probe.parent_path());
  FILE* file = fopen(probe.c_str(), "w");
  fclose(file);
  EXPECT_EQ(SetRunOnceAndRestart(TRUE, FALSE), ERROR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  // The commands run in another process, so the value and the file can vanish at different moments
  // and both are waited for. After the deadline the loop just ends, and the checks below report
  // what is left.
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
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRunOnceKey), ERROR_SUCCESS);
  EXPECT_EQ(SetRunOnceAndRestart(TRUE, FALSE), ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  // The routine must not create the key on its way: it is still missing after the call.
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
}

// The chosen restart happens with or without the RunOnce key; without it only the RunOnce values are skipped and the
// open's error is answered.
TEST_F(SetupSystemTest, ChosenRestartRebootsThePcOnceTheAskerEndsWithOrWithoutRunOnce)
{
  // Shows that the PC refuses a restart while the shutdown privilege is not enabled, so the
  // restarts below depend on the privilege being enabled first.
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  const struct {
    const char* Name;
    bool RunOnceKey;
    DWORD Answer;
  } cases[] = {
      // The boot after the first restart runs RunOnce, so its key must go before the second.
      {"with RunOnce", true, ERROR_SUCCESS},
      {"without RunOnce", false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.RunOnceKey) {
      RegCloseKey(MakeRunOnce(false));
    } else {
      EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRunOnceKey), ERROR_SUCCESS);
    }
    // Just the log text added from here on is searched, so the shutdown and boot of the first case
    // are not taken for those of the second.
    const size_t before = DebugLog().size();
    // The program's exit code carries the routine's answer: 0 with the key, ERROR_FILE_NOT_FOUND
    // (2) without it.
    EXPECT_EQ(RunAsker("D/setup/Install.exe", "D:\\setup\\Install.exe", ""), c.Answer);
    // The new boot runs RunOnce when there is one: GrpConv, written before the restart, is gone once runonce.exe is
    // done with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
    std::string log;
    for (;;) {
      log = DebugLog().substr(before);
      const size_t shutdown = log.find("simpc: shutdown");
      // The search for the boot starts at the shutdown, so an earlier boot line does not count.
      bool done = shutdown != std::string::npos && log.find("simpc: boot", shutdown) != std::string::npos;
      if (done && c.RunOnceKey) {
        HKEY key = nullptr;
        // The text searched for above is also the beginning of this line, so it cannot tell
        // whether RunOnce is being run. The key is opened anew in each pass and may not be there
        // yet while the PC comes up.
        done = log.find("simpc: boot runs RunOnce", shutdown) != std::string::npos &&
               RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &key) == ERROR_SUCCESS &&
               Value(key, "GrpConv") == "<none>";
        if (key != nullptr) {
          RegCloseKey(key);
        }
      }
      if (done || std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each search starts where the one before it hit, which fixes the order: asked, shut down,
    // booted.
    const size_t asked = log.find("simpc: restart asked by process");
    ASSERT_NE(asked, std::string::npos) << log;
    const size_t shutdown = log.find("simpc: shutdown", asked);
    ASSERT_NE(shutdown, std::string::npos);
    EXPECT_NE(log.find("simpc: boot", shutdown), std::string::npos);
    // The line has to be there with the key and must be absent without it.
    EXPECT_EQ(log.find("simpc: boot runs RunOnce", shutdown) != std::string::npos, c.RunOnceKey);
  }
}

// kvcapiremove.exe's end: the system folder's command interpreter deletes it once it has ended, and should the
// deletion run while the program still runs (its file is in use then), the next boot deletes it.
TEST_F(SetupSystemTest, DeleteSelfStartsTheSystemInterpreterAndMarksTheProgramForTheNextBoot)
{
  EXPECT_EQ(RunAsker("C/Windows/kvcapiremove.exe", "C:\\Windows\\kvcapiremove.exe", "deleteself"), 0u);
  char system[MAX_PATH];
  ASSERT_NE(GetSystemDirectoryA(system, sizeof(system)), 0u);
  const std::string interpreter = std::string(system) + "\\cmd.exe";
  // The program's own log lines reach the PC's log through its gate connection, maybe after its end was seen.
  const std::string started =
      " started: " + interpreter + " | \"" + interpreter + "\" /c del C:\\Windows\\kvcapiremove.exe >> NUL\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  while (DebugLog().find(started) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(DebugLog().find(started), std::string::npos) << DebugLog();
  HKEY session = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &session),
      ERROR_SUCCESS);
  // The size passed is two less than the buffer, which keeps the last two zero bytes untouched.
  char renames[512] = "";
  DWORD size = sizeof(renames) - 2;
  EXPECT_EQ(RegQueryValueExA(session, "PendingFileRenameOperations", nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(renames), &size),
            ERROR_SUCCESS);
  RegCloseKey(session);
  // The value is a list of texts separated by zeros; taking the full size keeps those after the
  // first one searchable.
  std::string pending(renames, size);
  // Windows paths do not depend on case, so the list is compared in lower case. The unsigned char
  // parameter keeps tolower from getting a negative value.
  std::transform(pending.begin(), pending.end(), pending.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(pending.find("c:\\windows\\kvcapiremove.exe"), std::string::npos) << pending;

  // If the interpreter came too early to delete the running program, this boot does it. The check
  // after it therefore holds in either order.
  ShutDown();
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_Machine) / "C/Windows/kvcapiremove.exe"));
}

TEST_F(SetupSystemTest, CommandInterpreterDeletesToNulAndRefusesAnythingElse)
{
  // The PC's interpreter knows del with its output sent to NUL, by > or >> and with or without
  // quotes around the path. A del without redirection and a copy end with 1 and leave the file
  // alone.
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
    // Made anew for each line, because the first two delete it.
    FILE* file = fopen(target.c_str(), "w");
    fclose(file);
    EXPECT_EQ(Run(c.Line), c.Exit);
    EXPECT_EQ(!std::filesystem::exists(target), c.Deleted);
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
  // Written in another case than the file's name, so the boot has to find the file regardless of
  // case.
  ASSERT_TRUE(MoveFileExA("c:\\windows\\KVCAPIREMOVE.EXE", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  HKEY key = MakeRunOnce(false);
  RegSetValueExA(key, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeCommand), sizeof(kProbeCommand));
  RegCloseKey(key);
  // The call merely notes the deletion; the file stays until the boot.
  EXPECT_TRUE(std::filesystem::exists(machine / "C/Windows/kvcapiremove.exe"));

  ShutDown();
  ASSERT_NO_FATAL_FAILURE(Boot());
  // Checked without waiting, unlike the probe file below: pending deletions are done when Boot
  // returns, while RunOnce commands may still be running then.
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
  // The value itself must be gone, or the following boot would carry out its operations again.
  EXPECT_EQ(RegQueryValueExA(session, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(session);
}

// Each call adds its pair after those of earlier calls, also after a deletion (whose target is an empty text), and
// the next boot carries out every pair in order.
TEST_F(SetupSystemTest, PendingOperationsOfSeveralCallsAreAllCarriedOutAtTheNextBoot)
{
  const char a[] = "C:\\Temp\\a.exe";
  const char b[] = "C:\\Temp\\b.txt";
  const char c[] = "C:\\Temp\\c.txt";
  // In the first case the second deletion finds no file any more, and the boot must get past that.
  // In the last two, b.txt becomes c.txt and a.exe goes, whichever call came first.
  const struct {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Calls; // source and target, no target: a deletion
    std::vector<std::string> Left;                          // of a.exe, b.txt and c.txt after the boot
  } cases[] = {
      {"the same deletion twice", {{a, nullptr}, {a, nullptr}}, {"b.txt"}},
      {"two deletions", {{a, nullptr}, {b, nullptr}}, {}},
      {"a deletion, then a rename", {{a, nullptr}, {b, c}}, {"c.txt"}},
      {"a rename, then a deletion", {{b, c}, {a, nullptr}}, {"c.txt"}},
  };
  const std::filesystem::path temp = std::filesystem::path(m_Machine) / "C/Temp";
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // The third case leaves a c.txt behind, which would make the rename of the fourth look done.
    std::filesystem::remove(temp / "c.txt");
    std::ofstream(temp / "a.exe") << "a";
    std::ofstream(temp / "b.txt") << "b";
    for (const auto& call : testCase.Calls) {
      EXPECT_TRUE(MoveFileExA(call.first, call.second, MOVEFILE_DELAY_UNTIL_REBOOT));
    }
    ShutDown();
    ASSERT_NO_FATAL_FAILURE(Boot());
    std::vector<std::string> left;
    // The names are tried in the order in which Left lists them, so the two vectors compare
    // directly.
    for (const char* name : {"a.exe", "b.txt", "c.txt"}) {
      if (std::filesystem::exists(temp / name)) {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, testCase.Left);
  }
}

// The description the logs carry, from what each Windows profile of the PC answers to the version calls.
TEST_F(SetupSystemTest, EachWindowsProfileIsDescribedAsTheLogNamesIt)
{
  // The 32-bit or 64-bit ending appears from Vista on. The x64 edition of XP carries it in its
  // product name instead, and 2000 and Server 2003 show none.
  const struct {
    const char* Profile;
    const char* Description;
  } cases[] = {
      {"2000", "Microsoft Windows 2000 Professional Service Pack 4 (build 2195)"},
      {"xp", "Microsoft Windows XP Professional Service Pack 3 (build 2600)"},
      {"xp-x64", "Microsoft Windows XP Professional x64 Edition Service Pack 2 (build 3790)"},
      {"2003", "Microsoft Windows Server 2003, Standard Edition Service Pack 2 (build 3790)"},
      {"vista-x64", "Microsoft Windows Vista Ultimate Edition Service Pack 2 (build 6002), 64-bit"},
      {"7-x86", "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 32-bit"},
      {"7-x64", "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit"},
      {"2008r2", "Microsoft Windows Server 2008 R2 Standard Edition Service Pack 1 (build 7601), 64-bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Profile);
    // The profile is changed while the PC is down and takes effect with the next boot.
    ShutDown();
    ASSERT_TRUE(m_Pc->Request("profile", {c.Profile}));
    ASSERT_NO_FATAL_FAILURE(Boot());
    char text[kOsDescriptionSize] = "";
    EXPECT_TRUE(GetOsDescription(text));
    EXPECT_STREQ(text, c.Description);
  }
}

} // namespace
