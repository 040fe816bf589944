// Regular files and folders of the PC's drives: dispositions, share modes between handles and processes,
// attributes, copy, delete, move, patterns, path names and the system folders.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// These tests drive the Win32 file calls against a throwaway folder tree on the host, where C and
// D below m_Root stand for the PC's drives. SetUp builds the tree and names it in KV_MACHINE
// before the first Win32 call; TearDown leaves the tree before deleting it. Put and Content work
// on the host side with paths relative to m_Root, while Open and the calls under test use drive
// names, so a result made through one view is checked through the other. GetLastError is read
// straight after the call it belongs to, since a later call may change it.
class FileTest : public ::testing::Test {
protected:
  // The order matters: the folders must exist and KV_MACHINE must name them before
  // SetCurrentDirectoryA, which looks for C:\Windows below that root.
  void SetUp() override
  {
    // The process ID keeps test programs that run at the same time out of each other's trees.
    m_Root = fs::temp_directory_path() / ("kvfiles." + std::to_string(getpid()));
    fs::create_directories(m_Root / "C" / "Windows" / "Temp");
    fs::create_directories(m_Root / "D" / "Setup");
    setenv("KV_MACHINE", m_Root.c_str(), 1);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Windows"));
  }
  void TearDown() override
  {
    // Both the PC's current folder and the host's are moved away from the test's folders before
    // the tree is removed, and the first of them while KV_MACHINE still names the tree.
    SetCurrentDirectoryA("C:\\");
    fs::current_path(fs::temp_directory_path());
    unsetenv("KV_MACHINE");
    fs::remove_all(m_Root);
  }
  // Creates missing parent folders and replaces a file that is already there. The temporary stream
  // closes at the end of the statement, so the content is on disk before the next call looks at
  // it.
  void Put(const std::string& hostRelative, const std::string& content)
  {
    fs::create_directories((m_Root / hostRelative).parent_path());
    std::ofstream(m_Root / hostRelative, std::ios::binary) << content;
  }
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, the same as an empty file.
  std::string Content(const std::string& hostRelative)
  {
    std::ifstream file(m_Root / hostRelative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The caller owns the handle and closes it. The default disposition never creates a file, so a
  // test that wants a new one has to say so.
  HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING)
  {
    return CreateFileA(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path m_Root;
};

// One row is a disposition met with or without a file in place. A null ContentAfter means that the
// folder must still be empty after the call, whereas "" means a file of no bytes.
struct DISPOSITION_CASE {
  DWORD Disposition;
  bool Exists;
  bool Opens;
  DWORD Error; // the last error after the call, also on success
  const char* ContentAfter;
};

// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still leave ERROR_ALREADY_EXISTS,
// which is how a caller tells a new file from an old one. CREATE_ALWAYS empties that file, while
// OPEN_ALWAYS keeps "old".
TEST_F(FileTest, DispositionsOpenCreateOrFailAsWindowsDoes)
{
  const DISPOSITION_CASE cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const DISPOSITION_CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.Disposition << " exists " << c.Exists);
    // Each row starts from an empty folder. An A.TXT left by an earlier row would otherwise count
    // as existing, because names match whatever their case.
    fs::remove_all(m_Root / "C/Windows/Temp");
    fs::create_directories(m_Root / "C/Windows/Temp");
    if (c.Exists) {
      Put("C/Windows/Temp/a.txt", "old");
    }
    // The name differs in case from the host's folders and from a.txt, so each row also tests the
    // lookup.
    HANDLE file = Open("c:\\WINDOWS\\temp\\A.TXT", GENERIC_READ | GENERIC_WRITE, 0, c.Disposition);
    // Read before CloseHandle, and checked for successful opens too: those must set ERROR_SUCCESS
    // rather than leave an older error.
    EXPECT_EQ(GetLastError(), c.Error);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.Opens);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
    // An existing file is found whatever the case of the name; a new one is made as the name spells it.
    const char* spelled = c.Exists ? "C/Windows/Temp/a.txt" : "C/Windows/Temp/A.TXT";
    if (c.ContentAfter != nullptr) {
      EXPECT_EQ(Content(spelled), c.ContentAfter);
    } else {
      EXPECT_TRUE(fs::is_empty(m_Root / "C/Windows/Temp"));
    }
  }
  // A missing folder on the way gives ERROR_PATH_NOT_FOUND; a missing file in an existing folder
  // gives ERROR_FILE_NOT_FOUND, as in the table.
  EXPECT_EQ(Open("C:\\NoSuchFolder\\a.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// One file position serves reads and writes. After ten bytes are written it stands at 10, and the
// seek to four before the end puts it at 10 - 4 = 6.
TEST_F(FileTest, ReadWriteSeekAndSizeWorkOnOneHandle)
{
  HANDLE file = Open("D:\\setup\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(SetFilePointer(file, -4, nullptr, FILE_END), 6u);
  char text[8] = {};
  // Eight bytes are asked for and four are left, so the read succeeds with done = 4. The text has
  // no terminator of its own, hence the string built from done.
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &done, nullptr));
  EXPECT_EQ(std::string(text, done), "6789");
  // At the end of the file a read still succeeds and reports 0 bytes; it is not an error.
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &done, nullptr));
  EXPECT_EQ(done, 0u);
  // A target before the start of the file is refused with its own error code.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // The 7 shows that the call really writes the high half of the size, which is 0 for ten bytes.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 10u);
  EXPECT_EQ(high, 0u);
  CloseHandle(file);
  HANDLE reader = Open("D:\\setup\\data.bin", GENERIC_READ, FILE_SHARE_READ);
  // The handle was opened for reading only, so the write is refused on account of the handle and
  // not of the file.
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

// The access and share mode of two opens of one file, in the order they are made, and whether the
// second succeeds while the first is still open.
struct SHARE_CASE {
  DWORD FirstAccess;
  DWORD FirstShare;
  DWORD SecondAccess;
  DWORD SecondShare;
  bool SecondOpens;
};

// The check runs both ways: the first handle's share mode must allow the second's access, and the
// second's share mode must allow the access the first already has. In the second row the first
// shares reading only, so a writer is refused.
TEST_F(FileTest, ShareModesOfOpenHandlesDecideTheNextOpen)
{
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  const SHARE_CASE cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false}, // the second refuses the writer
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {rw, 0, 0, 0, true}, // an open without data access takes no part: ExistFile's probe
      {0, 0, rw, 0, true},
      {rw, FILE_SHARE_READ | FILE_SHARE_WRITE, rw, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  Put("C/Windows/Temp/kvCapi.log", "");
  for (const SHARE_CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.FirstAccess << "/" << c.FirstShare << " then " << c.SecondAccess
                                    << "/" << c.SecondShare);
    // This open must succeed in each row, which also shows that the handles of the row before no
    // longer hold the file.
    HANDLE first = Open("C:\\Windows\\Temp\\kvCapi.log", c.FirstAccess, c.FirstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open("C:\\Windows\\Temp\\kvCapi.log", c.SecondAccess, c.SecondShare);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.SecondOpens);
    if (second != INVALID_HANDLE_VALUE) {
      CloseHandle(second);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(first);
  }
  // Closing the handle ends its share mode.
  HANDLE again = Open("C:\\Windows\\Temp\\kvCapi.log", GENERIC_WRITE, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// Share modes must hold between processes. The child opens the file without sharing and waits, the
// parent tries to open and delete it, then lets the child end and tries again. Two pipes keep
// these steps in order.
TEST_F(FileTest, AnotherProcessesHandleRefusesSharingUntilItEnds)
{
  Put("C/Windows/Temp/held.log", "");
  int ready[2], release[2];
  // Both pipes are made before the fork so that parent and child share them: ready carries the
  // child's report, release the parent's permission to end.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE held = Open("C:\\Windows\\Temp\\held.log", GENERIC_WRITE, 0);
    // The byte tells the parent whether the open worked. Without it, a failed open in the child
    // would look like a missing sharing check in the parent.
    char byte = held != INVALID_HANDLE_VALUE ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    // The handle is left open, so it is the end of the process that gives up the share mode. _exit
    // also keeps the child from returning into the test framework and running TearDown on the tree
    // the parent still uses.
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried its open; trying earlier could find the file still free.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  // This open shares everything, so only the child's share mode of 0 can refuse it.
  EXPECT_EQ(Open("C:\\Windows\\Temp\\held.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Deletion is refused by the same rule, with the same error as an open.
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp\\held.log"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  // The child must be gone before the next open, or its handle could still hold the file.
  waitpid(child, &status, 0);
  HANDLE file = Open("C:\\Windows\\Temp\\held.log", GENERIC_READ, 0);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  for (int descriptor : {ready[0], ready[1], release[0], release[1]}) {
    close(descriptor);
  }
}

// Setting attributes replaces the whole set, and read-only blocks both an open for writing and
// deletion until it is cleared.
TEST_F(FileTest, AttributesAreKeptAndReadOnlyRefusesWritesAndDeletion)
{
  Put("C/Windows/Temp/ro.txt", "x");
  // A file made on the host, with no attributes ever set, reads as archive.
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(SetFileAttributesA("C:\\Windows\\Temp\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Archive is gone because the call named only the other two. The attributes belong to the file
  // and not to one spelling of its name.
  EXPECT_EQ(GetFileAttributesA("c:\\windows\\temp\\RO.TXT"),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Open("C:\\Windows\\Temp\\ro.txt", GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp\\ro.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // FILE_ATTRIBUTE_NORMAL stands for no attributes: it clears read-only and hidden, and archive
  // does not come back.
  ASSERT_TRUE(SetFileAttributesA("C:\\Windows\\Temp\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\Windows\\Temp\\ro.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp\\ro.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // DeleteFileA refuses a folder with an access error; folders are removed by RemoveDirectoryA.
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The read-only attribute carried over by the first copy decides a later step: that target then
// refuses to be overwritten.
TEST_F(FileTest, CopyCarriesContentAttributesAndLastWriteTime)
{
  Put("D/Setup/kvusbjni.dll", "bridge");
  // Two days back, so that a copy stamped with the current time could not pass for one that kept
  // the source's time.
  fs::last_write_time(m_Root / "D/Setup/kvusbjni.dll", fs::file_time_type::clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(SetFileAttributesA("D:\\Setup\\kvusbjni.dll", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFileA("D:\\Setup\\kvusbjni.dll", "C:\\Windows\\Temp\\KorvUsbJNINative.dll", FALSE));
  EXPECT_EQ(Content("C/Windows/Temp/KorvUsbJNINative.dll"), "bridge");
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\Temp\\KorvUsbJNINative.dll") & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  FILETIME sourceTime, targetTime;
  // Opening without data access is enough to read the times, and the read-only attribute does not
  // stand in its way.
  HANDLE source = Open("D:\\Setup\\kvusbjni.dll", 0, 0);
  HANDLE target = Open("C:\\Windows\\Temp\\KorvUsbJNINative.dll", 0, 0);
  ASSERT_TRUE(GetFileTime(source, nullptr, nullptr, &sourceTime));
  ASSERT_TRUE(GetFileTime(target, nullptr, nullptr, &targetTime));
  EXPECT_EQ(sourceTime.dwHighDateTime, targetTime.dwHighDateTime);
  EXPECT_EQ(sourceTime.dwLowDateTime, targetTime.dwLowDateTime);
  // 1601-based: far above the Unix epoch's 116444736000000000.
  EXPECT_GT((static_cast<ULONGLONG>(sourceTime.dwHighDateTime) << 32) | sourceTime.dwLowDateTime,
            116444736000000000ULL);
  CloseHandle(source);
  CloseHandle(target);

  // The last argument is TRUE here, so an existing target is an error whatever its attributes.
  EXPECT_FALSE(CopyFileA("D:\\Setup\\kvusbjni.dll", "C:\\Windows\\Temp\\KorvUsbJNINative.dll", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // FALSE allows replacing, but the target inherited read-only from its source, so the error is
  // now ERROR_ACCESS_DENIED.
  EXPECT_FALSE(CopyFileA("D:\\Setup\\kvusbjni.dll", "C:\\Windows\\Temp\\KorvUsbJNINative.dll", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileA("D:\\Setup\\missing.dll", "C:\\Windows\\Temp\\x.dll", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A program's copy starts as the program does; a plain file's copy does not become one.
  Put("D/Setup/Install.exe", "program");
  // The host marks a program by its execute permission, which has to survive the copy for the new
  // file to start.
  fs::permissions(m_Root / "D/Setup/Install.exe", fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_TRUE(CopyFileA("D:\\Setup\\Install.exe", "C:\\Windows\\kvcapiremove.exe", FALSE));
  EXPECT_NE(fs::status(m_Root / "C/Windows/kvcapiremove.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  Put("D/Setup/readme.txt", "text");
  ASSERT_TRUE(CopyFileA("D:\\Setup\\readme.txt", "C:\\Windows\\readme.txt", FALSE));
  EXPECT_EQ(fs::status(m_Root / "C/Windows/readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Names are compared as an ordered list, so the tests fix the order as well: sorted without regard
// to case, and by character, which puts oem12.inf before oem3.inf.
TEST_F(FileTest, PatternsMatchFilesAndFoldersWithoutRegardToCase)
{
  const std::string store = "C/Windows/System32/DriverStore/FileRepository/";
  for (const char* folder :
       {"kvusb.inf_amd64_1", "KVUSB.INF_amd64_2", "vexn01.inf_x86_3", "vexn1.inf_x86_4", "orvinet.inf_amd64_5"}) {
    fs::create_directories(m_Root / (store + folder));
  }
  Put("C/Windows/inf/oem3.inf", "");
  Put("C/Windows/inf/oem12.inf", "");
  Put("C/Windows/inf/oem3.pnf", "");
  struct PATTERN_CASE {
    const char* Pattern;
    std::vector<std::string> Names;
  } cases[] = {
      {"C:\\Windows\\System32\\DriverStore\\FileRepository\\kvusb.inf_*", {"kvusb.inf_amd64_1", "KVUSB.INF_amd64_2"}},
      {"C:\\Windows\\System32\\DriverStore\\FileRepository\\vexn??.inf_*", {"vexn01.inf_x86_3"}},
      {"C:\\Windows\\inf\\oem*.inf", {"oem12.inf", "oem3.inf"}},
      {"C:\\Windows\\inf\\*.*", {".", "..", "oem12.inf", "oem3.inf", "oem3.pnf"}},
      {"C:\\Windows\\inf\\none*", {}},
  };
  for (const PATTERN_CASE& c : cases) {
    SCOPED_TRACE(c.Pattern);
    std::vector<std::string> found;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(c.Pattern, &data);
    // No match gives no handle to close, and found stays empty as the last row expects.
    if (find == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    } else {
      do {
        found.push_back(data.cFileName);
        // Lower-case "inf_" occurs only in names of the driver store's folders, so the files below
        // C:\Windows\inf skip this check.
        if (found.back().find("inf_") != std::string::npos) {
          EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
        }
      } while (FindNextFileA(find, &data));
      // This error marks the normal end of the list. It is read before FindClose can change it.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
      EXPECT_TRUE(FindClose(find));
    }
    EXPECT_EQ(found, c.Names);
  }
}

// Full names are worked out from the text and the current folder alone: several of the results,
// such as d:\Windows\inf, do not exist in the tree.
TEST_F(FileTest, FullPathsFollowTheCurrentFolder)
{
  ASSERT_TRUE(SetCurrentDirectoryA("d:\\SETUP"));
  char current[MAX_PATH];
  // The folder keeps the spelling it was given, as on Windows.
  EXPECT_EQ(GetCurrentDirectoryA(sizeof(current), current), 8u);
  EXPECT_STREQ(current, "d:\\SETUP");
  // A name starting with a backslash takes only the current drive, so \Windows\inf lands on d:
  // here. A name ending in a backslash has no file part, which is a null pointer.
  struct PATH_CASE {
    const char* Name;
    const char* Full;
    const char* FilePart;
  } cases[] = {
      {"..\\kvcapi.inf", "d:\\kvcapi.inf", "kvcapi.inf"},
      {"amd64\\..\\.\\Cleaner.exe", "d:\\SETUP\\Cleaner.exe", "Cleaner.exe"},
      {"\\Windows\\inf", "d:\\Windows\\inf", "inf"},
      {"C:\\Windows\\System32\\..\\Temp\\kvCapi.log", "C:\\Windows\\Temp\\kvCapi.log", "kvCapi.log"},
      {"C:\\a\\", "C:\\a\\", nullptr},
  };
  for (const PATH_CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    char full[MAX_PATH];
    LPSTR filePart = nullptr;
    // On success the length leaves out the terminating NUL.
    EXPECT_EQ(GetFullPathNameA(c.Name, sizeof(full), full, &filePart), strlen(c.Full));
    EXPECT_STREQ(full, c.Full);
    // EXPECT_STREQ treats two null pointers as equal, which covers the row without a file part.
    EXPECT_STREQ(filePart, c.FilePart);
  }
  char small[4];
  // When the buffer is too small the answer is the size needed with the NUL: 13 characters plus 1
  // gives 14.
  EXPECT_EQ(GetFullPathNameA("..\\kvcapi.inf", sizeof(small), small, nullptr), strlen("d:\\kvcapi.inf") + 1);
  EXPECT_FALSE(SetCurrentDirectoryA("D:\\Setup\\none"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The short name is asked of a file that exists; for a missing one the call answers 0.
  Put("D/Setup/Install.exe", "");
  char shortPath[MAX_PATH];
  // Install.exe already fits the 8.3 form, so the path comes back unchanged with its 20
  // characters.
  EXPECT_EQ(GetShortPathNameA("D:\\Setup\\Install.exe", shortPath, sizeof(shortPath)), 20u);
  EXPECT_STREQ(shortPath, "D:\\Setup\\Install.exe");
  EXPECT_EQ(GetShortPathNameA("D:\\Setup\\missing.exe", shortPath, sizeof(shortPath)), 0u);
}

// The steps build on each other: the folder made first is filled, refuses removal while it holds
// files, and goes once the move and the deletion have emptied it.
TEST_F(FileTest, FoldersAreMadeRemovedAndMovedFilesReplaceOnlyWhenAsked)
{
  ASSERT_TRUE(CreateDirectoryA("C:\\Windows\\inf", nullptr));
  // INF and inf are one folder, although the host may tell them apart.
  EXPECT_FALSE(CreateDirectoryA("C:\\Windows\\INF", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Put("C/Windows/inf/a.inf", "a");
  Put("C/Windows/inf/b.inf", "b");
  EXPECT_FALSE(RemoveDirectoryA("C:\\Windows\\inf"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // Without the replace flag an existing target is refused and both files stay, so the next call
  // can repeat the move.
  EXPECT_FALSE(MoveFileExA("C:\\Windows\\inf\\a.inf", "C:\\Windows\\inf\\b.inf", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExA("C:\\Windows\\inf\\a.inf", "C:\\Windows\\inf\\b.inf", MOVEFILE_REPLACE_EXISTING));
  // The content of a.inf under the name b.inf shows that the target was replaced.
  EXPECT_EQ(Content("C/Windows/inf/b.inf"), "a");
  EXPECT_TRUE(DeleteFileA("C:\\Windows\\inf\\b.inf"));
  // Succeeds only because the move took a.inf away and b.inf was deleted.
  EXPECT_TRUE(RemoveDirectoryA("C:\\Windows\\inf"));
}

TEST_F(FileTest, SystemFoldersAnswerWithTheLengthOrTheSizeNeeded)
{
  char folder[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(folder, sizeof(folder)), 10u);
  EXPECT_STREQ(folder, "C:\\Windows");
  // The system folder depends on the width of the calling program: with 4-byte pointers it is
  // SysWOW64, otherwise System32.
  const char* system = sizeof(void*) == 4 ? "C:\\Windows\\SysWOW64" : "C:\\Windows\\System32";
  EXPECT_EQ(GetSystemDirectoryA(folder, sizeof(folder)), strlen(system));
  EXPECT_STREQ(folder, system);
  EXPECT_EQ(GetSystemWow64DirectoryA(folder, sizeof(folder)), 19u);
  EXPECT_STREQ(folder, "C:\\Windows\\SysWOW64");
  // C:\Windows has 10 characters, so a buffer of 10 has no room for the NUL and the answer is the
  // 11 needed.
  EXPECT_EQ(GetWindowsDirectoryA(folder, 10), 11u);
}

} // namespace
