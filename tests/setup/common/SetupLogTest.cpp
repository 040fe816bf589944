// The setup log: header, entries and end block byte for byte, the error report, line bounds, the OS text over the
// profiles, and the two programs' forms.
#include <regex>
#include <string>

#include "SetupFixture.h"
#include "SetupLog.h"
#include "SetupMessage.h"

namespace {

// Holds the setup log to its exact bytes: the tests write through the log routines, read the file
// back from the machine folder and compare it with text built from kSeparator and Entry.
// ReportError reads the thread's last error, so a test sets that directly before the call. Message
// boxes are checked through captured standard error. The OS descriptions need no machine folder,
// since DescribeOs works on facts that a table supplies.
const std::string kSeparator = "/*-------------------------------------------------------------*/";

class SetupLogTest : public SetupFixture {};

// The start time is the host's: the tests hold it to its form.
std::string WithoutStartTime(const std::string& log)
{
  // The day is padded with a blank, as in "Mar  4", there is no year, and the line ends in a blank
  // and a bare line feed. A start time of any other form is not replaced and so fails the
  // comparison.
  return std::regex_replace(log, std::regex("Start:\t\t[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \n"),
                            "Start:\t\t<time> \n");
}

TEST_F(SetupLogTest, InstallLogHasHeaderEntriesAndEndAsWritten)
{
  WriteLogHeader("kvCapi.log", "");
  // The log routines take the text before the value, while Entry takes the value before the text;
  // mind the swap when adding a case.
  ShortLogEntry("ExistFile", "Die Datei wurde nicht gefunden.\r\n", "kvmpa.inf");
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReportError("copyFile:CopyFile", "zobrex32.dll", TRUE), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0);
  // A null value is logged as "keine Info", and code 0 gets the system's success text. The entry
  // says "Nein" for quiet although no box appears for code 0.
  ReportError("HandleUninstallRegistryKey:add RegKey", nullptr, FALSE);
  WriteLogEnd("Programmende", "kvCapi.log");
  const std::string expected =
      kSeparator + "\r\n\t\tkvCapi.log\r\n" + kSeparator + "\r\n\r\n" +
      "Publisher:\tKorvel GmbH & Co.KG\r\nProgramm:\tKorvel CAPI 2.0 Treiber\r\nOS:\t\t"
      "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit\r\nStart:\t\t<time> \n"
      "\r\nVersion:\t\r\n\r\n" +
      Entry("ExistFile", "kvmpa.inf", "Die Datei wurde nicht gefunden.\r\n", 0, true) +
      Entry("copyFile:CopyFile", "zobrex32.dll", "The system cannot find the file specified.\r\n", 2, true) +
      Entry("HandleUninstallRegistryKey:add RegKey", "keine Info", "The operation completed successfully.\r\n", 0,
            false) +
      "Ende:\t\tProgrammende\r\n\r\n" + kSeparator + "\r\n\t\tkvCapi.log\r\n" + kSeparator + "\r\n\r\n";
  EXPECT_EQ(WithoutStartTime(Log()), expected);
}

TEST_F(SetupLogTest, CleanerLogHasItsOwnFileProgramAndVersionLines)
{
  SelectSetupProgram(kCleanerProgram);
  WriteCleanerLogHeader("kvUsbCleaner.log", "-", "-");
  const std::string log = WithoutStartTime(Read("C/Windows/Temp/kvUsbCleaner.log"));
  EXPECT_NE(log.find("Programm:\tKorvel USB Cleaner\r\n"), std::string::npos);
  EXPECT_NE(log.find("Start:\t\t<time> \n\r\nAppVersion:\t-\r\nDrvVersion:\t-\r\n\r\n"), std::string::npos) << log;
  // Install's log must stay empty: the selected program decides the file, so selecting it has to
  // come before the first write.
  EXPECT_TRUE(Log().empty());
}

TEST_F(SetupLogTest, ErrorCodesWithoutSystemTextAreLoggedNegativeWithTheFixedText)
{
  // DIFx answers with codes that have no system text; "%d" prints them as the signed numbers they are.
  SetLastError(0xE0000219UL);
  // The code's top bit is set, so as a signed 32-bit number it is logged as -536870375, which is
  // 0xE0000219 minus 2 to the power of 32.
  ReportError("removeDriverPackage:DriverPackageUninstall", "C:\\Windows\\inf\\oem3.inf", TRUE);
  EXPECT_EQ(Log(), Entry("removeDriverPackage:DriverPackageUninstall", "C:\\Windows\\inf\\oem3.inf",
                         "keine Fehlerinformation\r\n", static_cast<int>(0xE0000219UL), true));
}

TEST_F(SetupLogTest, LongFieldsAreCutSoThatEveryLineKeepsItsEndWithinTheLimit)
{
  const std::string longValue(300, 'v');
  const std::string longText = std::string(300, 't') + "\r\n";
  WriteLogEntry("caption", longText.c_str(), longValue.c_str(), 5, FALSE);
  const std::string log = Log();
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line lost its end";
    // The limit includes the two bytes of the line end, hence the 2 added to the distance from the
    // line's start.
    EXPECT_LE(end + 2 - start, kLogLineLimit);
    start = end + 2;
  }
  // Ten bytes of the limit are not the value's: "Value:" and two tabs take 8, the line end 2. The
  // cut falls on the field and not on the finished line, or the next label would run on in the
  // same line.
  EXPECT_NE(log.find("Value:\t\t" + std::string(kLogLineLimit - 10, 'v') + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("Errornumber:\t5\r\n"), std::string::npos);
}

TEST_F(SetupLogTest, BlockMeetingTheFileOpenElsewhereIsDropped)
{
  WriteLogEntry("first", "a\r\n", "1", 0, TRUE);
  // Share mode 0 bars every other open of the file until the handle is closed. The second entry is
  // neither kept nor written later: the third follows the first directly.
  HANDLE held = CreateFileA("C:\\Windows\\Temp\\kvCapi.log", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  WriteLogEntry("second", "b\r\n", "2", 0, TRUE);
  CloseHandle(held);
  WriteLogEntry("third", "c\r\n", "3", 0, TRUE);
  EXPECT_EQ(Log(), Entry("first", "1", "a\r\n", 0, true) + Entry("third", "3", "c\r\n", 0, true));
  DeleteLog();
  EXPECT_TRUE(Log().empty());
}

TEST_F(SetupLogTest, ReportErrorShowsABoxOnlyForAnErrorThatIsNotQuiet)
{
  // The box goes to the PC's debug log, which a process without PC writes to its standard error.
  struct BOX_CASE {
    DWORD Code;
    BOOL Quiet;
    bool Shown;
  } cases[] = {{ERROR_ACCESS_DENIED, FALSE, true}, {ERROR_ACCESS_DENIED, TRUE, false}, {0, FALSE, false}};
  for (const BOX_CASE& c : cases) {
    testing::internal::CaptureStderr();
    SetLastError(c.Code);
    ReportError("copyFile:CopyFile", "capi2064.dll", c.Quiet);
    const std::string shown = testing::internal::GetCapturedStderr();
    // The system's error text brings its own line end and the debug output adds a line feed, hence
    // "\r\n\n".
    EXPECT_EQ(shown, c.Shown ? "MessageBox: copyFile:CopyFile | Access is denied.\r\n\n" : "") << c.Code;
  }
}

TEST_F(SetupLogTest, ShowMessageTakesCaptionAndTextFromTheTableAndAnswersTheDefaultButton)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowMessage(135, 136, MB_TOPMOST | MB_SYSTEMMODAL | MB_ICONEXCLAMATION), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MessageBox: The program cannot be executed. | Restart the program with administrator access rights.\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowMessage(1111, 1065, MB_YESNO), IDYES);
  // The text is not compared here, but the capture must still be ended: googletest allows one at a
  // time and aborts on the next CaptureStderr otherwise.
  testing::internal::GetCapturedStderr();
}

// One Windows and the line expected for it. Rows before version 6 leave ProductInfo at 0, because
// their edition follows from ProductType, Suite and Architecture. ServerR2 is set just for Server
// 2003 R2, which shares version 5.2 with Server 2003; Server 2008 R2 is known by its 6.1.
struct OS_CASE {
  DWORD Major, Minor, Build;
  const char* ServicePack;
  BYTE ProductType;
  WORD Suite;
  WORD Architecture;
  DWORD ProductInfo;
  BOOL ServerR2;
  const char* Text;
};

TEST(OsDescriptionTest, ProfilesAreDescribedAsTheLogNamesThem)
{
  const WORD amd64 = PROCESSOR_ARCHITECTURE_AMD64, x86 = PROCESSOR_ARCHITECTURE_INTEL;
  // From version 6 on the bitness is a suffix, "32-bit" or "64-bit"; before that, x64 shows only
  // in the edition name, and a 5.2 workstation on amd64 is XP x64. An unknown ProductInfo such as
  // 0x99 leaves the edition empty, so two blanks stand before "(build 7600)". Version 4.0 gets a
  // refusal that ends in a line feed and names no build.
  const OS_CASE cases[] = {
      {5, 0, 2195, "Service Pack 4", VER_NT_WORKSTATION, 0, x86, 0, FALSE,
       "Microsoft Windows 2000 Professional Service Pack 4 (build 2195)"},
      {5, 0, 2195, "", VER_NT_SERVER, 0x0002, x86, 0, FALSE, "Microsoft Windows 2000 Advanced Server (build 2195)"},
      {5, 1, 2600, "Service Pack 3", VER_NT_WORKSTATION, 0, x86, 0, FALSE,
       "Microsoft Windows XP Professional Service Pack 3 (build 2600)"},
      {5, 1, 2600, "", VER_NT_WORKSTATION, 0x0200, x86, 0, FALSE, "Microsoft Windows XP Home Edition (build 2600)"},
      {5, 2, 3790, "Service Pack 2", VER_NT_WORKSTATION, 0, amd64, 0, FALSE,
       "Microsoft Windows XP Professional x64 Edition Service Pack 2 (build 3790)"},
      {5, 2, 3790, "Service Pack 2", VER_NT_SERVER, 0, x86, 0, FALSE,
       "Microsoft Windows Server 2003, Standard Edition Service Pack 2 (build 3790)"},
      {5, 2, 3790, "", VER_NT_SERVER, 0x0080, amd64, 0, TRUE,
       "Microsoft Windows Server 2003 R2, Datacenter x64 Edition (build 3790)"},
      {5, 2, 3790, "", VER_NT_SERVER, 0x0400, x86, 0, FALSE, "Microsoft Windows Server 2003, Web Edition (build 3790)"},
      {6, 0, 6002, "Service Pack 2", VER_NT_WORKSTATION, 0, amd64, 0x06, FALSE,
       "Microsoft Windows Vista Business Edition Service Pack 2 (build 6002), 64-bit"},
      {6, 1, 7601, "Service Pack 1", VER_NT_WORKSTATION, 0, x86, 0x01, FALSE,
       "Microsoft Windows 7 Ultimate Edition Service Pack 1 (build 7601), 32-bit"},
      {6, 1, 7601, "Service Pack 1", VER_NT_WORKSTATION, 0, amd64, 0x30, FALSE,
       "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit"},
      {6, 1, 7600, "", VER_NT_SERVER, 0, amd64, 0x07, FALSE,
       "Microsoft Windows Server 2008 R2 Standard Edition (build 7600), 64-bit"},
      {6, 1, 7600, "", VER_NT_SERVER, 0, amd64, 0x99, FALSE, "Microsoft Windows Server 2008 R2  (build 7600), 64-bit"},
      {4, 0, 1381, "", VER_NT_WORKSTATION, 0, x86, 0, FALSE,
       "This program does not support this version of Windows.\n"},
  };
  for (const OS_CASE& c : cases) {
    // Zeroed for each row, so that nothing is carried over from the row before and members not set
    // below are 0.
    OS_FACTS facts = {};
    facts.Version.dwOSVersionInfoSize = sizeof(facts.Version);
    facts.Version.dwMajorVersion = c.Major;
    facts.Version.dwMinorVersion = c.Minor;
    facts.Version.dwBuildNumber = c.Build;
    facts.Version.dwPlatformId = VER_PLATFORM_WIN32_NT;
    strcpy(facts.Version.szCSDVersion, c.ServicePack);
    facts.Version.wProductType = c.ProductType;
    facts.Version.wSuiteMask = c.Suite;
    facts.Architecture = c.Architecture;
    facts.ProductType = c.ProductInfo;
    facts.ServerR2 = c.ServerR2;
    char text[kOsDescriptionSize];
    DescribeOs(facts, text);
    EXPECT_STREQ(text, c.Text);
  }
}

} // namespace
