// Programs of the PC started by CreateProcess, WinExec and ShellExecute: how the name is found, the command line
// and current folder the program gets, its exit code through a waitable handle, and the end of a program whose
// load-time DLL is missing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <ChildProcess.h>
#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Real child programs are copied into a host folder tree that stands for the PC, started through
// the Win32 calls, and judged by their exit code and by the report they write. SetUp lays out the
// folders and programs before KV_MACHINE names the tree. RunToEnd starts a program and waits on
// its handle; WinExec and ShellExecute give no such handle, so their tests poll Report instead. A
// test that starts several programs removes the report in between, or an old one would pass for a
// new one.
class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_Root = fs::temp_directory_path() / ("kvprocess." + std::to_string(getpid()));
    fs::create_directories(m_Root / "C/Windows/System32");
    fs::create_directories(m_Root / "C/Windows/SysWOW64");
    fs::create_directories(m_Root / "C/Windows/System");
    fs::create_directories(m_Root / "C/Windows/Temp");
    fs::create_directories(m_Root / "D/setup/amd64");
    fs::create_directories(m_Root / "C/Temp");
    // The same program stands under different names and in both system folders, so a bare grpconv
    // is found whichever width the tests are built for.
    fs::copy_file(KV_PROCESS_CHILD, m_Root / "D/setup/amd64/Cleaner.exe");
    fs::copy_file(KV_PROCESS_CHILD, m_Root / "C/Windows/System32/grpconv.exe");
    fs::copy_file(KV_PROCESS_CHILD, m_Root / "C/Windows/SysWOW64/grpconv.exe");
    setenv("KV_MACHINE", m_Root.c_str(), 1);
    ASSERT_TRUE(SetCurrentDirectoryA("D:\\setup"));
  }
  void TearDown() override
  {
    SetCurrentDirectoryA("C:\\");
    fs::current_path(fs::temp_directory_path());
    unsetenv("KV_MACHINE");
    fs::remove_all(m_Root);
  }
  // A report that was not written reads as an empty string, which the tests use as the sign that
  // the program has not run.
  std::string Report()
  {
    std::ifstream file(m_Root / "C/Temp/report.txt");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Returns the exit code, or 0xFFFFFFFF when nothing was started; the last error is then still
  // that of CreateProcessA. A null folder lets the program inherit the caller's current folder.
  DWORD RunToEnd(const char* commandLine, const char* folder)
  {
    // CreateProcessA takes a writable command line, so it gets a copy and not the caller's
    // literal.
    std::string line = commandLine;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &started)) {
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    // Both handles belong to the caller, also the thread's, which is not used here.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return code;
  }

  fs::path m_Root;
};

// The two spaces before 0x0407 must arrive unchanged, so the command line is passed on as text and
// not rebuilt from separate arguments. The 7 is the exit code the child is told to return.
TEST_F(ProcessTest, RelativeProgramGetsItsCommandLineExactlyAndItsFolder)
{
  EXPECT_EQ(RunToEnd("amd64\\Cleaner.exe C:\\Temp\\report.txt 7  0x0407", "D:\\setup\\amd64"), 7u);
  EXPECT_EQ(Report(),
            "amd64\\Cleaner.exe C:\\Temp\\report.txt 7  0x0407\nC:\\Temp\\report.txt 7  0x0407\nD:\\setup\\amd64\n");
}

TEST_F(ProcessTest, BareNameIsSearchedInTheSystemFolderAndRunsUntilItEnds)
{
  // The name has no extension and no folder; the search adds .exe, while the command line the
  // program sees keeps the bare name.
  EXPECT_EQ(RunToEnd("grpconv C:\\Temp\\report.txt 0", nullptr), 0u);
  EXPECT_EQ(Report(), "grpconv C:\\Temp\\report.txt 0\nC:\\Temp\\report.txt 0\nD:\\setup\n");
}

TEST_F(ProcessTest, MissingProgramIsFileNotFoundForEveryWayToStartIt)
{
  EXPECT_EQ(RunToEnd("nosuch.exe x", nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // WinExec and ShellExecuteA give the error as their result; values above 31 and 32 mean a start.
  EXPECT_EQ(WinExec("runonce -r", SW_SHOWNORMAL), static_cast<UINT>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteA(nullptr, "open", "C:\\nosuch.exe", "", nullptr, SW_HIDE)),
            static_cast<ULONG_PTR>(SE_ERR_FNF));
}

TEST_F(ProcessTest, WinExecAndShellExecuteAnswerAboveThirtyOneOnAStart)
{
  EXPECT_GT(WinExec("amd64\\Cleaner.exe C:\\Temp\\report.txt 0", SW_SHOWNORMAL), 31u);
  // Waits at most 200 * 25 ms = 5 seconds for the program to write.
  for (int i = 0; i < 200 && Report().empty(); i++) {
    Sleep(25);
  }
  EXPECT_NE(Report().find("amd64\\Cleaner.exe C:\\Temp\\report.txt 0\n"), std::string::npos);
  fs::remove(m_Root / "C/Temp/report.txt");
  EXPECT_GT(reinterpret_cast<ULONG_PTR>(ShellExecuteA(nullptr, nullptr, "C:\\Windows\\System32\\grpconv.exe",
                                                      "C:\\Temp\\report.txt 0", nullptr, SW_HIDE)),
            32u);
  for (int i = 0; i < 200 && Report().empty(); i++) {
    Sleep(25);
  }
  // ShellExecuteA builds the command line itself, with the program's path in quotes before the
  // parameters.
  EXPECT_NE(Report().find("\"C:\\Windows\\System32\\grpconv.exe\" C:\\Temp\\report.txt 0\n"), std::string::npos);
}

TEST_F(ProcessTest, ComSpecNamesTheSystemsCommandInterpreter)
{
  char text[MAX_PATH];
  // Without a value in the host's environment, the answer has to come from the PC's own default.
  unsetenv("ComSpec");
  EXPECT_EQ(GetEnvironmentVariableA("ComSpec", text, sizeof(text)), 27u);
  EXPECT_STREQ(text, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(GetEnvironmentVariableA("KV_NO_SUCH_VARIABLE", text, sizeof(text)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST_F(ProcessTest, AProgramWhoseLoadTimeDllIsMissingEndsWithDllNotFoundBeforeItRuns)
{
  // Searched as Windows searches: the program's folder, the system folder (SysWOW64 for a 32-bit program on the
  // 64-bit Windows), the 16-bit system folder, the Windows folder; never the current folder.
  const char* const ownSystem = sizeof(void*) == 4 ? "C/Windows/SysWOW64" : "C/Windows/System32";
  const char* const otherSystem = sizeof(void*) == 4 ? "C/Windows/System32" : "C/Windows/SysWOW64";
  // Exit 7 is the number passed on the command line and means the program ran; 0xC0000135 is the
  // Windows status for a DLL that was not found.
  struct CASE {
    const char* Name;
    std::string Folder; // where difxapi.dll lies, machine-relative; empty: nowhere
    const char* FileName;
    DWORD Exit;
  };
  const CASE cases[] = {
      {"beside the program", "D/setup/amd64", "difxapi.dll", 7},
      {"beside it in another case", "D/setup/amd64", "DIFXAPI.DLL", 7},
      {"in the system folder", ownSystem, "difxapi.dll", 7},
      {"only in the other width's system folder", otherSystem, "difxapi.dll", 0xC0000135},
      {"in the 16-bit system folder", "C/Windows/System", "difxapi.dll", 7},
      {"in the Windows folder", "C/Windows", "DifxApi.dll", 7},
      {"in a folder below the Windows folder", "C/Windows/Temp", "difxapi.dll", 0xC0000135},
      {"in the current folder only", "D/setup", "difxapi.dll", 0xC0000135},
      {"nowhere", "", "", 0xC0000135},
  };
  fs::copy_file(KV_DIFX_CHILD, m_Root / "D/setup/amd64/Setup.exe");
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Folder.empty()) {
      fs::copy_file(KV_DIFXAPI_DLL, m_Root / c.Folder / c.FileName);
    }
    EXPECT_EQ(RunToEnd("amd64\\Setup.exe C:\\Temp\\report.txt 7", "D:\\setup"), c.Exit);
    // The exit code alone could come from a program that started and failed later; a missing
    // report shows that WinMain wrote nothing.
    EXPECT_EQ(Report().empty(), c.Exit != 7) << "the program ran";
    fs::remove(m_Root / "C/Temp/report.txt");
    // The DLL is taken away again so that the next row finds it only where that row puts it.
    if (!c.Folder.empty()) {
      fs::remove(m_Root / c.Folder / c.FileName);
    }
  }
  // Started from outside the PC, the program's entry ends it before WinMain; its parent sees the code's low byte.
  const pid_t pid =
      StartChild({(m_Root / "D/setup/amd64/Setup.exe").string(), "C:\\Temp\\report.txt", "7"}, m_Root.string());
  ASSERT_GT(pid, 0);
  // A host exit status keeps only eight bits: 0xC0000135 & 0xFF = 0x35. No copy of the DLL is left
  // at this point, so the load fails.
  EXPECT_EQ(WaitChildExit(pid, 10000), 0x35);
  EXPECT_TRUE(Report().empty());
}

} // namespace
