// Loader, memory probes, error texts and system information.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Checks the module loader, the version and processor answers, the memory probes and the error
// texts. The loader tests share a fixture that builds a scratch machine folder, names it in
// KV_MACHINE and has the test DLL write its life into a journal, which is compared as one string.
// The DLL reads its switches from the environment, so a test sets them before the load. The probe
// tests work on three pages of different protection. Two of the error text tests scan the source
// tree under KV_SOURCE_DIR, so an error name newly used there is checked without a change here.
typedef LONG(WINAPI* ATTACH_COUNT_ROUTINE)(VOID);

// Resolves the link to the running executable, so the answer does not depend on the current
// directory, which the loader fixture moves.
std::string ProgramFolder()
{
  return fs::canonical("/proc/self/exe").parent_path().string();
}

// A scratch machine folder with a system folder, the journal, and the current directory moved into it.
class LoaderTest : public ::testing::Test {
protected:
  // Builds the folders before it moves into them, and keeps the old current directory for
  // TearDown. The process id keeps test programs that run at the same time apart. Tests in one
  // process share the path, so each has to leave it removed.
  void SetUp() override
  {
    m_Root = fs::temp_directory_path() / ("kvloader." + std::to_string(getpid()));
    // A 32-bit build has pointers of 4 bytes and uses SysWOW64 as its system folder, a 64-bit one
    // System32.
    m_System = m_Root / "C" / "Windows" / (sizeof(void*) == 4 ? "SysWOW64" : "System32");
    fs::create_directories(m_System);
    fs::create_directories(m_Root / "cwd");
    m_Journal = (m_Root / "journal").string();
    setenv("KV_TEST_JOURNAL", m_Journal.c_str(), 1);
    setenv("KV_MACHINE", m_Root.c_str(), 1);
    m_OldCwd = fs::current_path();
    fs::current_path(m_Root / "cwd");
  }
  void TearDown() override
  {
    // Leave the scratch folder before it is removed, since the current directory lies inside it.
    fs::current_path(m_OldCwd);
    unsetenv("KV_MACHINE");
    unsetenv("KV_TEST_JOURNAL");
    fs::remove_all(m_Root);
  }
  // Places the test DLL under another name with the case given, so a load by that name can only
  // find this copy. The source has to lie beside the test program.
  void CopyDllTo(const fs::path& folder, const std::string& name)
  {
    fs::copy_file(fs::path(ProgramFolder()) / "kvtestdll.dll", folder / name, fs::copy_options::overwrite_existing);
  }
  // A journal that was never written reads as an empty string.
  std::string JournalText()
  {
    std::ifstream file(m_Journal);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path m_Root;
  fs::path m_System;
  fs::path m_OldCwd;
  std::string m_Journal;
};

TEST_F(LoaderTest, DllEntrySeesAttachAfterStaticsAndDetachBeforeTheirEnd)
{
  // The case differs from the file's name, kvtestdll.dll, and the load has to find it all the
  // same.
  HMODULE module = LoadLibraryW(u"KvTestDll.DLL");
  ASSERT_NE(module, nullptr) << GetLastError();
  auto attachCount = reinterpret_cast<ATTACH_COUNT_ROUTINE>(GetProcAddress(module, "TestDllAttachCount"));
  ASSERT_NE(attachCount, nullptr);
  EXPECT_EQ(attachCount(), 1);
  EXPECT_EQ(GetModuleHandleA("kvtestdll.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  // The last line comes from a static destructor, so it also shows that FreeLibrary really
  // unloaded the DLL. "detach free" stands for a null reserved argument in DllMain, as opposed to
  // a detach at process exit.
  EXPECT_EQ(JournalText(), "construct\nattach\ndetach free\ndestroy\n");
}

// Two events between the test and its thread: the thread sets Started, the test sets Release. The
// struct lives on the test's stack, so the thread has to end before it goes.
struct RUNNING_THREAD {
  HANDLE Started;
  HANDLE Release;
};

DWORD WINAPI RunUntilReleased(LPVOID parameter)
{
  auto* running = static_cast<RUNNING_THREAD*>(parameter);
  SetEvent(running->Started);
  // The limit of ten seconds lets the thread end even if the test never releases it.
  return WaitForSingleObject(running->Release, 10000);
}

DWORD WINAPI EmptyThread(LPVOID)
{
  return 0;
}

// Waits for the thread's end, so its journal lines are expected to be written before the caller
// goes on. A failed ASSERT leaves only this helper, not the calling test.
void RunThreadToItsEnd()
{
  HANDLE thread = CreateThread(nullptr, 0, EmptyThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// A thread running when the DLL is loaded never attaches to it but its end is still reported; a DLL that turned
// its thread calls off hears of neither.
TEST_F(LoaderTest, ThreadStartsAndEndsReachTheAttachedDlls)
{
  for (bool threadCalls : {true, false}) {
    SCOPED_TRACE(threadCalls ? "thread calls on" : "thread calls off");
    if (!threadCalls) {
      // Set before the load, because DllMain looks at it only during process attach.
      setenv("KV_TEST_NO_THREAD_CALLS", "1", 1);
    }
    // The DLL appends to the journal, so lines of the first pass would otherwise show up in the
    // second.
    fs::remove(m_Journal);
    RUNNING_THREAD running{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE earlier = CreateThread(nullptr, 0, RunUntilReleased, &running, 0, nullptr);
    ASSERT_NE(earlier, nullptr);
    // The thread must be running before the DLL is loaded, or it could be reported as a thread
    // attach.
    ASSERT_EQ(WaitForSingleObject(running.Started, 10000), WAIT_OBJECT_0);
    HMODULE module = LoadLibraryA("kvtestdll.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    // Starts and ends while the DLL is loaded, which gives one attach and one detach line.
    RunThreadToItsEnd();
    // The earlier thread now ends and adds the second "thread detach", the one without an attach.
    // Its end is awaited before the DLL is freed, or the line could be missing.
    SetEvent(running.Release);
    EXPECT_EQ(WaitForSingleObject(earlier, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(FreeLibrary(module));
    // The DLL is gone by now, so this thread must add no line.
    RunThreadToItsEnd();
    CloseHandle(earlier);
    CloseHandle(running.Started);
    CloseHandle(running.Release);
    unsetenv("KV_TEST_NO_THREAD_CALLS");
    EXPECT_EQ(JournalText(), threadCalls ? "construct\nattach\nthread attach\nthread detach\nthread detach\n"
                                           "detach free\ndestroy\n"
                                         : "construct\nattach\ndetach free\ndestroy\n");
  }
}

TEST_F(LoaderTest, SearchesBesideTheProgramAndTheSystemFolderButNeverTheCurrentDirectory)
{
  CopyDllTo(m_Root / "cwd", "cwdonly.dll");
  CopyDllTo(m_System, "SysOnly.dll");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("cwdonly.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A path that names the current directory outright is refused as well.
  EXPECT_EQ(LoadLibraryA(".\\cwdonly.dll"), nullptr);

  // Asks in lower case for a file stored as SysOnly.dll.
  HMODULE system = LoadLibraryExA("sysonly.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(system, nullptr);
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(system, path, sizeof(path));
  ASSERT_GT(length, 0u);
  const std::string expected =
      std::string("C:\\Windows\\") + (sizeof(void*) == 4 ? "SysWOW64" : "System32") + "\\SysOnly.dll";
  // The answer is the Windows path with the file's stored case, not the scratch folder's path or
  // the name asked for.
  EXPECT_EQ(std::string(path, length), expected);
  // The same file by its full Windows path is the same module, whatever the case of its file name there.
  EXPECT_EQ(LoadLibraryA(expected.c_str()), system);
  const std::string otherCase =
      std::string("C:\\Windows\\") + (sizeof(void*) == 4 ? "SysWOW64" : "System32") + "\\SYSONLY.DLL";
  EXPECT_EQ(LoadLibraryA(otherCase.c_str()), system);
  // Three loads gave this module, so it takes three frees to let it go.
  FreeLibrary(system);
  FreeLibrary(system);
  FreeLibrary(system);
}

TEST_F(LoaderTest, GetProcAddressAnswersOnlyTheModulesOwnExports)
{
  // The name has no extension; the loader has to add ".dll".
  HMODULE module = LoadLibraryA("kvtestdll");
  ASSERT_NE(module, nullptr);
  // The DLL imports CreateEventA; it does not export it.
  SetLastError(0);
  // A lookup that also went through the libraries the DLL depends on would find this name.
  EXPECT_EQ(GetProcAddress(module, "CreateEventA"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(module, "faultWatchCrashHandler"), nullptr);
  // Ordinal 7 is the one entry in the DLL's KvExportOrdinals table, and 8 is not in it.
  // MAKEINTRESOURCEA passes the number in place of the name pointer.
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(7)), GetProcAddress(module, "TestDllAttachCount"));
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(8)), nullptr);
  FreeLibrary(module);
}

TEST_F(LoaderTest, RefusedAttachFailsTheLoad)
{
  // Makes DllMain return FALSE for the attach.
  setenv("KV_TEST_REFUSE_ATTACH", "1", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("kvtestdll.dll"), nullptr);
  unsetenv("KV_TEST_REFUSE_ATTACH");
  EXPECT_EQ(GetLastError(), 1114u);
  // The refused DLL must not stay behind in the module list.
  EXPECT_EQ(GetModuleHandleA("kvtestdll.dll"), nullptr);
}

TEST(Wow64Test, IsWow64ProcessFoundInKernel32AnswersFor32BitProcessesOnly)
{
  typedef BOOL(WINAPI * IS_WOW64_PROCESS)(HANDLE, PBOOL);
  auto isWow64 = reinterpret_cast<IS_WOW64_PROCESS>(GetProcAddress(GetModuleHandleA("kernel32"), "IsWow64Process"));
  ASSERT_NE(isWow64, nullptr);
  // Neither TRUE nor FALSE, so a call that succeeds without writing the flag is noticed.
  BOOL flag = 2;
  ASSERT_TRUE(isWow64(GetCurrentProcess(), &flag));
  EXPECT_EQ(flag, sizeof(void*) == 4 ? TRUE : FALSE);
  SYSTEM_INFO native;
  SYSTEM_INFO own;
  GetNativeSystemInfo(&native);
  GetSystemInfo(&own);
  // The native answer is the same in both builds; only the process's own view below depends on the
  // pointer size.
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(own.wProcessorArchitecture,
            sizeof(void*) == 4 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64);
}

TEST(VersionTest, ExtendedAndPlainStructuresAreFilledOthersRefused)
{
  OSVERSIONINFOEXA extended = {};
  // The size field tells the function which structure it was given, which is why the extended one
  // can go through a pointer to the plain one.
  extended.dwOSVersionInfoSize = sizeof(extended);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&extended)));
  EXPECT_EQ(extended.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(extended.dwMajorVersion, 6u);
  EXPECT_EQ(extended.dwMinorVersion, 1u);
  EXPECT_EQ(extended.wProductType, VER_NT_WORKSTATION);
  OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwBuildNumber, extended.dwBuildNumber);
  // The size of neither structure, so the call must refuse it.
  plain.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(&plain));
}

// Two pages: the first readable and writable, the second only readable, then an inaccessible one.
class ProbeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // All three pages are mapped as one writable block, so they are neighbours; the protection of
    // the last two is narrowed afterwards.
    m_Base = static_cast<char*>(mmap(nullptr, 3 * m_Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m_Base, MAP_FAILED);
    mprotect(m_Base + m_Page, m_Page, PROT_READ);
    mprotect(m_Base + 2 * m_Page, m_Page, PROT_NONE);
  }
  void TearDown() override { munmap(m_Base, 3 * m_Page); }
  size_t m_Page = 0;
  char* m_Base = nullptr;
};

TEST_F(ProbeTest, ExactByteCountsDecide)
{
  // Each range ends just before or just after a page border. With pages of 4096 bytes, offset 4092
  // and count 5 cover 4092 to 4096, so the last byte is the first of the read-only page: reading
  // is fine, writing is not. Offset 8184 and count 9 reach 8192, the first inaccessible byte. A
  // count of zero is never bad, even at an inaccessible address.
  struct {
    const char* Name;
    size_t Offset;
    size_t Count;
    BOOL BadRead;
    BOOL BadWrite;
  } cases[] = {
      {"inside the writable page", 0, 64, FALSE, FALSE},
      {"last writable byte", m_Page - 1, 1, FALSE, FALSE},
      {"one byte into the read-only page", m_Page - 4, 5, FALSE, TRUE},
      {"last readable byte", 2 * m_Page - 1, 1, FALSE, TRUE},
      {"one byte into the inaccessible page", 2 * m_Page - 8, 9, TRUE, TRUE},
      {"zero bytes anywhere", 2 * m_Page, 0, FALSE, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsBadReadPtr(m_Base + c.Offset, c.Count), c.BadRead);
    EXPECT_EQ(IsBadWritePtr(m_Base + c.Offset, c.Count), c.BadWrite);
  }
  // Null is bad for a count above zero.
  EXPECT_TRUE(IsBadReadPtr(nullptr, 4));
  EXPECT_TRUE(IsBadWritePtr(nullptr, 4));
  int onStack = 0;
  EXPECT_FALSE(IsBadWritePtr(&onStack, sizeof(onStack)));
}

TEST(ErrorTextTest, SystemTextsEndInCrLfAndComeAllocated)
{
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of this pointer, cast
  // to a string. The function stores its own allocation there, and the caller frees it with
  // LocalFree, which answers null on success.
  LPSTR text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND,
                     LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);

  LPWSTR wide = nullptr;
  const DWORD wideLength = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                          ERROR_IO_PENDING, 0x400, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  ASSERT_NE(wide, nullptr);
  // The length counts 16-bit characters without the terminator.
  EXPECT_EQ(std::u16string(wide, wideLength), u"Overlapped I/O operation is in progress.\r\n");
  LocalFree(wide);
}

TEST(ErrorTextTest, UnknownIdsAndSmallBuffersFail)
{
  // Too short for the text of ERROR_FILE_NOT_FOUND, so the second call fails for its buffer and
  // the first for its unknown id.
  char buffer[8];
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buffer, sizeof(buffer), nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, sizeof(buffer), nullptr),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// The values a header of the platform defines for names of one form ("#define NAME value").
std::map<std::string, ULONG> DefinedValues(const char* header, const std::regex& define)
{
  std::map<std::string, ULONG> values;
  std::ifstream text(std::string(KV_SOURCE_DIR) + "/platform/include/" + header);
  EXPECT_TRUE(text.good()) << header;
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    if (std::regex_search(line, match, define)) {
      // Base 0 lets the prefix decide, so both 0x1F and 31 are read as 31.
      values[match[1]] = static_cast<ULONG>(std::stoul(match[2], nullptr, 0));
    }
  }
  return values;
}

// The names of one form that the sources under the given folders or files of the tree use.
std::set<std::string> NamesUsedIn(std::initializer_list<const char*> places, const std::regex& name)
{
  std::set<std::string> used;
  auto read = [&](const fs::path& file) {
    std::ifstream source(file);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
      used.insert(it->str());
    }
  };
  for (const char* place : places) {
    const fs::path root = fs::path(KV_SOURCE_DIR) / place;
    if (fs::is_regular_file(root)) {
      read(root);
      continue;
    }
    // A missing place is skipped without a failure, so callers check for a name they know must be
    // found.
    if (!fs::exists(root)) {
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") {
        read(entry.path());
      }
    }
  }
  return used;
}

// Every failure status the package's drivers name in their sources reaches a caller as a Win32 error of its own,
// not as "message not found": walks the driver folders and the status values of the NT headers.
TEST(ErrorTextTest, EveryFailureStatusOfTheDriversHasItsWin32Error)
{
  const std::map<std::string, ULONG> Values =
      DefinedValues("ntstatus.h", std::regex(R"(#define (STATUS_\w+) \(\(NTSTATUS\)(0x[0-9A-Fa-f]+)L\))"));
  const std::set<std::string> Used =
      NamesUsedIn({"framework", "usb", "capi", "wan"}, std::regex(R"(\bSTATUS_[A-Z0-9_]+)"));
  // Without this check an empty scan would pass, because the loop below would have nothing to
  // test.
  ASSERT_TRUE(Used.count("STATUS_INSUFFICIENT_RESOURCES")) << "no driver sources found";
  for (const std::string& Status : Used) {
    auto Found = Values.find(Status);
    // NT_SUCCESS holds for values that are not negative as a signed number: 0x00000103 is skipped
    // here, while 0x80000011 and 0xC000009A go on to the check.
    if (Found == Values.end() || NT_SUCCESS(static_cast<NTSTATUS>(Found->second))) {
      continue; // a success or wait status, or a name that is not a status value
    }
    EXPECT_NE(RtlNtStatusToDosError(static_cast<NTSTATUS>(Found->second)), static_cast<ULONG>(ERROR_MR_MID_NOT_FOUND))
        << Status;
  }
}

// The setup tools log and show the system's text of every error the device installer, the INF reader, newdev and
// their own steps give; only DIFx's codes have none (the log then says so), and neither has newdev's ERROR_IN_WOW64,
// which a 64-bit setup program never meets.
TEST(ErrorTextTest, EveryErrorTheDeviceInstallerAndTheSetupToolsGiveHasItsSystemText)
{
  // Takes hexadecimal or decimal values that end in L or UL; defines of another form are not
  // collected.
  const std::regex define(R"(#define (ERROR_\w+) (0x[0-9A-Fa-f]+|[0-9]+)U?L\b)");
  std::map<std::string, ULONG> values = DefinedValues("win/winerror.h", define);
  // merge keeps the entry already there, so winerror.h wins for a name that both headers define.
  values.merge(DefinedValues("win/setupapi.h", define));
  const std::set<std::string> used =
      NamesUsedIn({"platform/win32/DeviceInstaller.cpp", "platform/win32/DriverInstall.cpp",
                   "platform/win32/DriverPackage.cpp", "platform/win32/InfFile.cpp", "platform/win32/InfFileLoad.cpp",
                   "platform/win32/Services.cpp", "platform/win32/FileSystem.cpp", "setup"},
                  std::regex(R"(\bERROR_[A-Z0-9_]+)"));
  ASSERT_TRUE(used.count("ERROR_NO_SUCH_DEVINST")) << "no device installer sources found";
  for (const std::string& name : used) {
    const auto found = values.find(name);
    if (found == values.end()) {
      continue; // DIFx's codes, ERROR_IN_WOW64, or a name that is no error code
    }
    char text[512];
    // No insert arguments are passed, so FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as
    // %1 in the text. A text too long for the buffer would fail here as well.
    EXPECT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, found->second, 0,
                             text, sizeof(text), nullptr),
              0u)
        << name;
  }
  char text[512];
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_NO_SUCH_DEVINST, 0, text, sizeof(text), nullptr),
            0u);
  EXPECT_STREQ(text, "The device instance does not exist in the hardware tree.\r\n");
}

TEST(ErrorTextTest, CompletionStatusesMapToTheirWin32Errors)
{
  // Both columns are plain numbers, so a wrong define in a header cannot make the check agree with
  // itself. Several statuses may share an error, as 0xC00000E8 and 0xC0000206 both give 1784, so
  // the mapping cannot be turned round.
  const struct {
    ULONG Status;
    DWORD Error;
  } cases[] = {
      {0x00000000, 0},
      {0xC000009A, 1450},
      {0xC0000023, 122},
      {0xC0000008, 6},
      {0xC000000D, 87},
      {0xC0000005, 998},
      {0xC0000120, 995},
      {0x80000011, 170},
      {0xC0000010, 1},
      {0xC000000E, 2},
      {0xC00000CE, 69},
      {0xC000009D, 21},
      {0x00000103, 997},
      {0xDEADBEEF, 317},
      // What device drivers complete channel I/O with.
      {0xC00000B6, 38},
      {0xC00000C0, 55},
      {0xC00000D6, 240},
      {0xC000000F, 2},
      {0xC0000128, 6},
      {0xC000014B, 109},
      {0xC0000013, 21},
      {0xC00000E8, 1784},
      {0xC0000206, 1784},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.Status)), c.Error) << std::hex << c.Status;
  }
}

} // namespace
