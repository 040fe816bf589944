// The logged file helpers and the version text: what each case leaves on disk and in the log.
#include <string>

#include "SetupFiles.h"
#include "SetupFixture.h"
#include "SetupRegistry.h"

namespace {

// Runs the logged file helpers on real files in a temporary machine folder: a test puts files
// there, calls a helper with Windows paths, then compares the answer, the disk and the log. The
// log grows over the calls of a test, so an expected text built from Entry blocks must follow
// their order. The version and registry tests look only at answers and the caller's buffer.
class SetupFilesTest : public SetupFixture {};

TEST_F(SetupFilesTest, ExistFileFindsAnyCaseAndLogsAMiss)
{
  Put("D/setup/kvcapi.inf", "");
  EXPECT_EQ(ExistFile("D:\\setup", "KVCAPI.INF"), 1);
  EXPECT_EQ(ExistFile("D:\\setup", "kvmpa.inf"), 0);
  EXPECT_EQ(Log(), Entry("ExistFile", "kvmpa.inf", "Die Datei wurde nicht gefunden.\r\n", 0, true));
}

TEST_F(SetupFilesTest, CopyClearsReadOnlyAndCountsAnExistingTargetAsDone)
{
  Put("D/setup/zobrex32.dll", "z");
  // CopyFile carries the source's attributes over, so without the clearing step the target would
  // be read-only too and a later DeleteFile on it would be refused.
  ASSERT_TRUE(SetFileAttributesA("D:\\setup\\zobrex32.dll", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(copyFile("D:\\setup", "C:\\Windows\\SysWOW64", "zobrex32.dll", "zobrex32.dll", FALSE), 1);
  EXPECT_EQ(Read("C/Windows/SysWOW64/zobrex32.dll"), "z");
  EXPECT_EQ(GetFileAttributesA("C:\\Windows\\SysWOW64\\zobrex32.dll") & FILE_ATTRIBUTE_READONLY, 0u);
  // The target exists from the first call. TRUE makes this copy stop with ERROR_FILE_EXISTS, yet
  // the answer is 1 and the attribute step still runs, which gives two entries for each call.
  EXPECT_EQ(copyFile("D:\\setup", "C:\\Windows\\SysWOW64", "zobrex32.dll", "zobrex32.dll", TRUE), 1);
  const std::string expected =
      Entry("copyFile:CopyFile", "zobrex32.dll", "Datei wurde kopiert.\r\n", 0, true) +
      Entry("copyFile:SetFileAttributes", "C:\\Windows\\SysWOW64\\zobrex32.dll", "Schreibschutz entfernt.\r\n", 0,
            true) +
      Entry("copyFile:CopyFile", "zobrex32.dll", "The file exists.\r\n", ERROR_FILE_EXISTS, true) +
      Entry("copyFile:SetFileAttributes", "C:\\Windows\\SysWOW64\\zobrex32.dll", "Schreibschutz entfernt.\r\n", 0,
            true);
  EXPECT_EQ(Log(), expected);
}

TEST_F(SetupFilesTest, CopyFailuresAreReportedAndAnswerZero)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ(copyFile("D:\\setup", "C:\\Windows\\SysWOW64", "melvar32.dll", "melvar32.dll", FALSE), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MessageBox: copyFile:CopyFile | The system cannot find the file specified.\r\n\n");
  EXPECT_EQ(copyFile("", "C:\\Windows\\SysWOW64", "melvar32.dll", "melvar32.dll", FALSE), 0);
  const std::string log = Log();
  EXPECT_EQ(log.find(Entry("copyFile:CopyFile", "melvar32.dll", "The system cannot find the file specified.\r\n",
                           ERROR_FILE_NOT_FOUND, false)),
            0u);
  EXPECT_NE(log.find("Funktion:\tcopyFile\r\nValue:\t\tPfad ungültig\r\n"), std::string::npos);
}

TEST_F(SetupFilesTest, DeleteAnswersOneForAMissingFileAndZeroForARefusal)
{
  Put("C/Windows/System32/drivers/kvcapi.sys", "k");
  Put("C/Windows/System32/capi2064.dll", "c");
  ASSERT_TRUE(SetFileAttributesA("C:\\Windows\\System32\\capi2064.dll", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(deleteFile("C:\\Windows\\System32\\drivers", "kvcapi.sys"), 1);
  EXPECT_FALSE(std::filesystem::exists(m_Root / "C/Windows/System32/drivers/kvcapi.sys"));
  // This file was not put there. Its absence is what the caller wants, so the answer is 1, after
  // two entries: the miss from ExistFile, then deleteFile's own.
  EXPECT_EQ(deleteFile("C:\\Windows\\System32\\drivers", "kvmpa.sys"), 1);
  EXPECT_EQ(deleteFile("C:\\Windows\\System32", "capi2064.dll"), 0);
  EXPECT_EQ(deleteFile("", "capi2064.dll"), 0);
  const std::string expected =
      Entry("deleteFile:DeleteFile", "kvcapi.sys", "Datei wurde gelöscht.\r\n", 0, true) +
      Entry("ExistFile", "kvmpa.sys", "Die Datei wurde nicht gefunden.\r\n", 0, true) +
      Entry("deleteFile:DeleteFile", "kvmpa.sys", "Datei nicht vorhanden.\r\n", 0, true) +
      Entry("deleteFile:DeleteFile", "capi2064.dll", "Access is denied.\r\n", ERROR_ACCESS_DENIED, true) +
      Entry("deleteFile", "ungültiger Pfad", "Option\r\n", 0, true);
  EXPECT_EQ(Log(), expected);
}

TEST_F(SetupFilesTest, VersionTextIsTheLastTranslationsValue)
{
  char text[MAX_PATH] = "unchanged";
  EXPECT_EQ(getFileVersionString(KV_VERSIONED_DLL, "FileVersion", text), 1);
  EXPECT_STREQ(text, "4.0.2.17");
  EXPECT_EQ(getFileVersionString(KV_COMMA_VERSION_DLL, "FileVersion", text), 1);
  EXPECT_STREQ(text, "4, 0");
  // The buffer gets a known text again because a failed read leaves it as it was: a caller that
  // ignores the answer 0 would go on with the previous text.
  strcpy(text, "unchanged");
  EXPECT_EQ(getFileVersionString(KV_PLAIN_DLL, "FileVersion", text), 0);
  EXPECT_STREQ(text, "unchanged");
  // The USB driver's image is read without being loaded, as Install reads it before it lets the setup go on.
  EXPECT_EQ(getFileVersionString(KVUSB_PATH, "FileVersion", text), 1);
  EXPECT_STREQ(text, "4.0.0.0");
  EXPECT_GT(FileVersionMajor(text), 3);
  struct MAJOR_CASE {
    const char* Text;
    int Major;
  } cases[] = {{"4.0.2.17", 4}, {"4, 0", 4}, {"3.9.0.0", 3}, {"12", 12}, {"", 0}, {"x.1", 0}};
  for (const MAJOR_CASE& c : cases) {
    EXPECT_EQ(FileVersionMajor(c.Text), c.Major) << c.Text;
  }
}

TEST_F(SetupFilesTest, UnreadableRegistryStringIsOneBlank)
{
  char text[MAX_PATH] = "x";
  // A failed read overwrites the buffer here, where getFileVersionString leaves it alone. The
  // result is a blank, so a caller cannot detect the miss by an empty text.
  EXPECT_EQ(readRegistryString("System\\CurrentControlSet\\Control\\Class\\{none}\\0000", "InfPath", text), 0u);
  EXPECT_STREQ(text, " ");
}

} // namespace
