// Where the CAPI library takes faultWatch from: its own folder only, never where a search would look.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

namespace {

namespace fs = std::filesystem;

class FaultWatchTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    unsetenv("KV_MACHINE");
    char pattern[] = "/tmp/kvfaultwatchXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_Folder = pattern;
    m_PreviousDirectory = fs::current_path();
  }
  void TearDown() override
  {
    fs::current_path(m_PreviousDirectory);
    fs::remove_all(m_Folder);
  }
  // A copy of the CAPI library in a folder of its own, with or without faultWatch beside it.
  std::string PlaceLibrary(const std::string& name, bool withFaultWatch)
  {
    const fs::path folder = m_Folder / name;
    fs::create_directories(folder);
    fs::copy_file(KV_CAPI20_DLL, folder / fs::path(KV_CAPI20_DLL).filename());
    if (withFaultWatch) {
      fs::copy_file(KV_FAULTWATCH_DLL, folder / "faultWatch.dll");
    }
    return (folder / fs::path(KV_CAPI20_DLL).filename()).string();
  }
  // The folder of the faultWatch this process has loaded, or "" when none is loaded.
  static std::string LoadedFaultWatchFolder()
  {
    HMODULE module = GetModuleHandleA("faultWatch.dll");
    if (module == nullptr) {
      return std::string();
    }
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    return fs::path(std::string(path, length)).parent_path().string();
  }

  fs::path m_Folder;
  fs::path m_PreviousDirectory;
};

TEST_F(FaultWatchTest, LoadedFromTheLibrarysOwnFolderAndFreedWithIt)
{
  const std::string library = PlaceLibrary("own", true);
  HMODULE capi = LoadLibraryA(library.c_str());
  ASSERT_NE(capi, nullptr);
  EXPECT_EQ(LoadedFaultWatchFolder(), (m_Folder / "own").string());
  FreeLibrary(capi);
  EXPECT_EQ(LoadedFaultWatchFolder(), "");
}

TEST_F(FaultWatchTest, ACopyInTheProgramsFolderOrTheCurrentDirectoryIsNeverLoaded)
{
  // This test program's folder holds a faultWatch (the build puts one there), and so does the current directory.
  ASSERT_TRUE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "faultWatch.dll"));
  fs::create_directories(m_Folder / "current");
  fs::copy_file(KV_FAULTWATCH_DLL, m_Folder / "current" / "faultWatch.dll");
  fs::current_path(m_Folder / "current");
  const std::string library = PlaceLibrary("alone", false);
  HMODULE capi = LoadLibraryA(library.c_str());
  ASSERT_NE(capi, nullptr);
  EXPECT_EQ(LoadedFaultWatchFolder(), "");
  FreeLibrary(capi);
}

} // namespace
