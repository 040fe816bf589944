// Resources of images made by the resource compiler: FindResourceEx by language, and the version functions over
// several translations, texts in 8-bit form, the fixed part, and files without version information.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Loads the test modules and checks what the version and resource functions return for them, down
// to lengths and error codes. VersionBlock runs the size call and then the copy call, and Text
// looks up one string in the copied block, so that the cases can be written as pairs of path and
// expected text. The pointers VerQueryValueA hands back are used while the block is still alive.
// The last test goes through the resource calls directly, from find to load, lock and size.
struct TRANSLATION {
  WORD Language;
  WORD CodePage;
};

std::vector<UCHAR> VersionBlock(const char* file)
{
  // The handle starts at 1 so that the check for 0 proves the size call wrote it.
  DWORD handle = 1;
  const DWORD size = GetFileVersionInfoSizeA(file, &handle);
  EXPECT_EQ(handle, 0u);
  std::vector<UCHAR> block(size);
  // A file without version information gives size 0: the copy call is skipped and the caller gets
  // an empty vector, which it has to test before querying.
  if (size != 0) {
    EXPECT_TRUE(GetFileVersionInfoA(file, 0, size, block.data()));
  }
  return block;
}

std::string Text(const std::vector<UCHAR>& block, const std::string& path)
{
  LPVOID value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), path.c_str(), &value, &length)) {
    return "<none>";
  }
  // For a text the length counts characters including the closing null, so "4, 0" is reported as
  // 5.
  EXPECT_EQ(length, strlen(static_cast<const char*>(value)) + 1);
  return static_cast<const char*>(value);
}

TEST(ResourceTest, VersionBlockAnswersEveryTranslationAndTheFixedPart)
{
  std::vector<UCHAR> block = VersionBlock(KV_VERSIONED_DLL);
  ASSERT_FALSE(block.empty());
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  // The length of the translation array is in bytes: two pairs of two WORDs make 8.
  ASSERT_EQ(length, 2 * sizeof(TRANSLATION));
  const auto* pairs = static_cast<const TRANSLATION*>(value);
  EXPECT_EQ(pairs[0].Language, 0x407);
  EXPECT_EQ(pairs[0].CodePage, 1200);
  EXPECT_EQ(pairs[1].Language, 0x409);
  struct TEXT_CASE {
    const char* Path;
    const char* Text;
  } cases[] = {
      {"\\StringFileInfo\\040704b0\\FileVersion", "3.9.0.0"},
      {"\\StringFileInfo\\040904b0\\FileVersion", "4.0.2.17"},
      {"\\StringFileInfo\\040704B0\\fileversion", "3.9.0.0"},
      {"\\StringFileInfo\\040704b0\\FileDescription", "Prüfmodul"},
      {"\\StringFileInfo\\040904b0\\FileDescription", "Test module"},
      {"\\StringFileInfo\\040c04b0\\FileVersion", "<none>"},
      {"\\StringFileInfo\\040904b0\\ProductName", "<none>"},
  };
  // The key 040704b0 is language 0x407 followed by code page 0x4b0, which is 1200. The third case
  // shows that paths match without regard to case, and the last two miss on the language and on
  // the name.
  for (const TEXT_CASE& c : cases) {
    EXPECT_EQ(Text(block, c.Path), c.Text) << c.Path;
  }
  // Each text keeps its own place: reading one does not change another read before.
  LPVOID first = nullptr, second = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040704b0\\FileVersion", &first, &length));
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileDescription", &second, &length));
  EXPECT_STREQ(static_cast<const char*>(first), "3.9.0.0");

  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  // Each half packs two 16-bit numbers: 0x00040000 is 4 and 0, 0x00020011 is 2 and 17, together
  // 4.0.2.17.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00020011u);
}

TEST(ResourceTest, VersionTextIsTakenAsWritten)
{
  std::vector<UCHAR> block = VersionBlock(KV_COMMA_VERSION_DLL);
  EXPECT_EQ(Text(block, "\\StringFileInfo\\040904b0\\FileVersion"), "4, 0");
}

TEST(ResourceTest, FilesWithoutVersionInformationAnswerZero)
{
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeA(KV_PLAIN_DLL, &handle), 0u);
  // The error is read straight after the failing call, before another call can replace it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  const std::string text = fs::temp_directory_path() / ("kvnotimage." + std::to_string(getpid()));
  FILE* file = fopen(text.c_str(), "w");
  fputs("not an image", file);
  fclose(file);
  EXPECT_EQ(GetFileVersionInfoSizeA(text.c_str(), &handle), 0u);
  unlink(text.c_str());
  EXPECT_EQ(GetFileVersionInfoSizeA("/no/such/file.sys", &handle), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ResourceTest, FindResourceChoosesByLanguageAndName)
{
  HMODULE module = LoadLibraryA(KV_VERSIONED_DLL);
  ASSERT_NE(module, nullptr);
  struct FIND_CASE {
    LPCSTR Name;
    WORD Language;
    const char* Data; // nullptr: not found
    // The size is given apart from the data because the data may hold null bytes: "deutsch" counts
    // 8 with its closing null, while setupdata is 6 bytes with nulls in between.
    size_t Size;
    DWORD Error;
  } cases[] = {
      {MAKEINTRESOURCEA(7), 0x407, "deutsch", 8, 0},
      {MAKEINTRESOURCEA(7), 0x409, "english", 8, 0},
      {"#7", 0x409, "english", 8, 0},
      {MAKEINTRESOURCEA(7), 0x40C, nullptr, 0, ERROR_RESOURCE_LANG_NOT_FOUND},
      {MAKEINTRESOURCEA(8), 0x409, nullptr, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"setupdata", 0x409, "\x01\x00\x02\x00\x03\x00", 6, 0},
  };
  for (const FIND_CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "language " << std::hex << c.Language);
    HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(10), c.Name, c.Language);
    if (c.Data == nullptr) {
      EXPECT_EQ(found, nullptr);
      // The two failures are told apart: name 7 exists but not in language 0x40C, while name 8
      // does not exist at all.
      EXPECT_EQ(GetLastError(), c.Error);
      continue;
    }
    ASSERT_NE(found, nullptr);
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    const DWORD size = SizeofResource(module, found);
    ASSERT_EQ(size, c.Size);
    EXPECT_EQ(std::string(data, size), std::string(c.Data, c.Size));
  }
  EXPECT_EQ(FindResourceExA(module, RT_DIALOG, MAKEINTRESOURCEA(7), 0x409), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  // FindResourceA takes the name before the type, the reverse of FindResourceExA, so this asks for
  // name 7 of type 10.
  EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(7), MAKEINTRESOURCEA(10)), nullptr);
  FreeLibrary(module);
}

} // namespace
