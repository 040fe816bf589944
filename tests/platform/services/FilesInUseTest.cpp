// Files in use on a running PC: the image of a running program, a module a process loaded and the image of a
// loaded driver cannot be deleted or overwritten, can be read and marked for deletion at the next boot, and are
// free again once the program ended, the module was freed or the driver stopped.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <windows.h>

#include "PcFixture.h"

namespace {

namespace fs = std::filesystem;

class FilesInUseTest : public PcFixture {
protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(PcFixture::SetUp());
    fs::create_directories(m_Pc->Machine() + "/C/Temp");
    fs::create_directories(m_Pc->Machine() + "/D/app");
    fs::copy_file(KV_IN_USE_CHILD, m_Pc->Machine() + "/D/app/Runner.exe");
    fs::copy_file(KV_PLAIN_DLL, m_Pc->Machine() + "/D/app/plain.dll");
    std::ofstream(m_Pc->Machine() + "/D/app/other.bin") << "another file";
    ASSERT_TRUE(m_Pc->Request("install", {"kvtestdrv", KVTESTDRV_PATH}));
  }

  bool OnDisk(const std::string& machineRelative) const { return fs::exists(m_Pc->Machine() + "/" + machineRelative); }

  // Every way of changing the file is refused with ERROR_ACCESS_DENIED; reading it and marking it for deletion
  // at the next boot are not.
  void ExpectInUse(const char* path)
  {
    EXPECT_FALSE(DeleteFileA(path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "DeleteFileA";
    EXPECT_FALSE(CopyFileA("D:\\app\\other.bin", path, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "CopyFileA";
    EXPECT_FALSE(MoveFileExA("D:\\app\\other.bin", path, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "MoveFileExA";
    for (DWORD disposition : {OPEN_EXISTING, TRUNCATE_EXISTING, CREATE_ALWAYS}) {
      EXPECT_EQ(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, 0, nullptr),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "CreateFileA " << disposition;
    }
    HANDLE read = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(read, INVALID_HANDLE_VALUE);
    CloseHandle(read);
    EXPECT_TRUE(MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(OnDisk("D/app/other.bin"));
  }

  PROCESS_INFORMATION m_Runner = {};
  HMODULE m_Module = nullptr;
};

TEST_F(FilesInUseTest, ARunningImageALoadedModuleAndALoadedDriverStayUntilTheyAreLetGo)
{
  struct CASE {
    const char* Name;
    const char* Path;
    std::function<void()> Use;
    std::function<void()> LetGo;
  };
  const CASE cases[] = {
      {"the image of a running program", "D:\\app\\Runner.exe",
       [this] {
         STARTUPINFOA startup = {};
         startup.cb = sizeof(startup);
         char line[] = "D:\\app\\Runner.exe";
         ASSERT_TRUE(
             CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, "D:\\app", &startup, &m_Runner));
         for (int wait = 0; wait < 6000 && !OnDisk("C/Temp/running"); wait++) {
           Sleep(10);
         }
         ASSERT_TRUE(OnDisk("C/Temp/running"));
       },
       [this] {
         std::ofstream(m_Pc->Machine() + "/C/Temp/stop") << "";
         EXPECT_EQ(WaitForSingleObject(m_Runner.hProcess, 60000), WAIT_OBJECT_0);
         CloseHandle(m_Runner.hThread);
         CloseHandle(m_Runner.hProcess);
       }},
      {"a module this process loaded", "D:\\app\\PLAIN.dll",
       [this] {
         m_Module = LoadLibraryA("D:\\app\\plain.dll");
         ASSERT_NE(m_Module, nullptr);
       },
       [this] { EXPECT_TRUE(FreeLibrary(m_Module)); }},
      {"the image of a loaded driver", "C:\\Windows\\System32\\drivers\\kvtestdrv.sys",
       [this] { ASSERT_TRUE(m_Pc->Request("load", {"kvtestdrv"})); },
       [] {
         SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
         SC_HANDLE service = OpenServiceA(manager, "kvtestdrv", SERVICE_STOP | SERVICE_QUERY_STATUS);
         SERVICE_STATUS status = {};
         EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
         for (int wait = 0; wait < 6000 && status.dwCurrentState != SERVICE_STOPPED; wait++) {
           Sleep(10);
           QueryServiceStatus(service, &status);
         }
         EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
         CloseServiceHandle(service);
         CloseServiceHandle(manager);
       }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(c.Use());
    ExpectInUse(c.Path);
    c.LetGo();
    EXPECT_TRUE(DeleteFileA(c.Path)) << GetLastError();
  }
  // A file no one runs from is changed as before.
  EXPECT_TRUE(CopyFileA("D:\\app\\other.bin", "D:\\app\\copy.bin", FALSE));
  EXPECT_TRUE(DeleteFileA("D:\\app\\copy.bin"));
}

} // namespace
