// kvcpinst.dll, the CAPI class's installer, loaded as the device installer loads it: the answer to each DIF code
// and the copies of the Java bridges it makes when a device's installation finishes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "SetupFixture.h"

namespace {

using CLASS_INSTALLER = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA);

// Loads the class installer DLL anew for each test and calls its entry point directly, without a
// real device, so a call shows only in its return code and in the files below m_Root. The tests
// put bridge sources and targets of chosen ages into SysWOW64, call m_Installer and read the
// target back.
class KvClassTest : public SetupFixture {
protected:
  void SetUp() override
  {
    SetupFixture::SetUp();
    m_Module = LoadLibraryA(KVCPINST_PATH);
    ASSERT_NE(m_Module, nullptr);
    // The device installer reaches it by the ordinal its class section names.
    m_Installer = reinterpret_cast<CLASS_INSTALLER>(GetProcAddress(m_Module, MAKEINTRESOURCEA(1)));
    ASSERT_NE(m_Installer, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(m_Installer),
              reinterpret_cast<void*>(GetProcAddress(m_Module, "CapiClassInstaller")));
  }
  void TearDown() override
  {
    // TearDown also runs after a fatal failure in SetUp, when the module may still be null.
    if (m_Module != nullptr) {
      FreeLibrary(m_Module);
    }
    SetupFixture::TearDown();
  }

  // A file of the 32-bit system folder with its last-write time, seconds from now.
  void PutSystemFile(const std::string& name, const std::string& content, int age)
  {
    const std::filesystem::path path = m_Root / "C/Windows/SysWOW64" / name;
    Put("C/Windows/SysWOW64/" + name, content);
    // The time is set after Put, as writing the file would stamp it anew. A larger age is older:
    // 100 lies 90 seconds before 10.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::optional<std::string> SystemFile(const std::string& name) const
  {
    if (!std::filesystem::exists(m_Root / "C/Windows/SysWOW64" / name)) {
      // An absent file stays distinct from an empty one.
      return std::nullopt;
    }
    return Read("C/Windows/SysWOW64/" + name);
  }

  HMODULE m_Module = nullptr;
  CLASS_INSTALLER m_Installer = nullptr;
};

TEST_F(KvClassTest, FinishingAnInstallationCopiesABridgeOnlyOverAnOlderOrMissingTarget)
{
  struct CASE {
    const char* Name;
    std::optional<int> SourceAge; // seconds; none: no source
    std::optional<int> TargetAge; // seconds; none: no target
    std::optional<std::string> Expected;
  };
  // The source is put first and each call reads the clock again, so with ages 50 and 50 the
  // target's stamp is not the older one.
  const CASE cases[] = {
      {"no target yet", 100, std::nullopt, "source"},
      {"an older target", 10, 100, "source"},
      {"a newer target", 100, 10, "target"},
      {"a target as old as its source", 50, 50, "target"},
      {"no source, a target", std::nullopt, 10, "target"},
      {"no source, no target", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases share one folder; a target left by the case before would hide a missing copy or
    // spoil the last case, which expects none.
    std::filesystem::remove(m_Root / "C/Windows/SysWOW64/kvusbjni.dll");
    std::filesystem::remove(m_Root / "C/Windows/SysWOW64/KorvUsbJNINative.dll");
    if (c.SourceAge) {
      PutSystemFile("kvusbjni.dll", "source", *c.SourceAge);
    }
    if (c.TargetAge) {
      PutSystemFile("KorvUsbJNINative.dll", "target", *c.TargetAge);
    }
    EXPECT_EQ(m_Installer(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(SystemFile("KorvUsbJNINative.dll"), c.Expected);
  }
  // The USB bridge's source is absent since the last case, so this call also shows that one
  // missing source does not stop the other copy.
  PutSystemFile("kvcapjni.dll", "capi bridge", 10);
  EXPECT_EQ(m_Installer(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(SystemFile("KorvCapiJNINative.dll"), "capi bridge");
  EXPECT_FALSE(std::filesystem::exists(m_Root / "C/Windows/System32/KorvCapiJNINative.dll"));
}

TEST_F(KvClassTest, EveryOtherFunctionAndAFailedRemovalGoBackToTheDefaultHandling)
{
  // A source without a target is what a finished installation would copy, so the check at the end
  // fails if one of these codes copied too.
  PutSystemFile("kvcapjni.dll", "capi bridge", 10);
  for (DI_FUNCTION function :
       {DIF_SELECTBESTCOMPATDRV, DIF_INSTALLDEVICEFILES, DIF_INSTALLDEVICE, DIF_REGISTERDEVICE}) {
    EXPECT_EQ(m_Installer(function, nullptr, nullptr), static_cast<DWORD>(ERROR_DI_DO_DEFAULT)) << function;
  }
  // The invalid device set makes the removal fail.
  EXPECT_EQ(m_Installer(DIF_REMOVE, INVALID_HANDLE_VALUE, nullptr), static_cast<DWORD>(ERROR_DI_DO_DEFAULT));
  EXPECT_FALSE(SystemFile("KorvCapiJNINative.dll")) << "only the end of an installation copies";
}

} // namespace
