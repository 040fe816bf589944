// The shutdown privilege that ExitWindowsEx needs, and what a process without elevation is refused on disk.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// The helper sets the attributes of the shutdown privilege in the process token, so the first test
// can see ExitWindowsEx refused for lack of it and then get past that check. The second test
// builds a small Windows folder under the temp directory, names it in KV_MACHINE and makes the
// same kinds of file call with KV_NOT_ELEVATED set and unset. Both tests change state of the whole
// process, the token or the environment, and undo the parts that would deny later calls.
BOOL EnableShutdown(DWORD attributes)
{
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
  privileges.Privileges[0].Attributes = attributes;
  // TRUE alone does not prove the change: Windows also returns it with ERROR_NOT_ALL_ASSIGNED as
  // the last error. The test therefore reads GetLastError after enabling, which needs CloseHandle
  // to leave that value alone.
  const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  return adjusted;
}

TEST(TokenTest, ExitWindowsNeedsTheShutdownPrivilegeEnabled)
{
  ASSERT_TRUE(EnableShutdown(0));
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  ASSERT_TRUE(EnableShutdown(SE_PRIVILEGE_ENABLED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Enabled, the call reaches for the PC; this process belongs to none.
  unsetenv("KV_MACHINE");
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  EnableShutdown(0);
  LUID luid;
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST(TokenTest, ProcessWithoutElevationMayNotChangeTheWindowsFolder)
{
  const fs::path root = fs::temp_directory_path() / ("kvtoken." + std::to_string(getpid()));
  fs::create_directories(root / "C/Windows/Temp");
  fs::create_directories(root / "C/Windows/inf");
  std::ofstream(root / "C/Windows/inf/oem3.inf") << "x";
  setenv("KV_MACHINE", root.c_str(), 1);
  setenv("KV_NOT_ELEVATED", "1", 1);
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\inf\\oem3.inf"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileA("C:\\Windows\\inf\\oem3.inf", "C:\\Windows\\inf\\oem4.inf", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // System32 is not in the tree, so the refusal cannot be mistaken for a folder that already
  // exists.
  EXPECT_FALSE(CreateDirectoryA("C:\\Windows\\System32", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Reading is allowed, and so is the Temp folder, where the setup tools write their logs.
  HANDLE file =
      CreateFileA("C:\\Windows\\inf\\oem3.inf", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(CopyFileA("C:\\Windows\\inf\\oem3.inf", "C:\\Windows\\Temp\\copy.inf", FALSE));
  // The target begins with the text C:\Windows but lies beside that folder; a bare prefix
  // comparison would refuse it.
  EXPECT_TRUE(CopyFileA("C:\\Windows\\inf\\oem3.inf", "C:\\WindowsOld.inf", FALSE));
  unsetenv("KV_NOT_ELEVATED");
  EXPECT_TRUE(DeleteFileA("C:\\Windows\\inf\\oem3.inf"));
  unsetenv("KV_MACHINE");
  fs::remove_all(root);
}

} // namespace
