// INF files on a running PC: the class an INF names, for a class installed on the PC and one not yet installed.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

#include "PcFixture.h"

namespace {

constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kNewClass = {0x4B565054, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};

class DriverInstallTest : public PcFixture {
 protected:
  // Writes an INF into the PC's C:\kvtest; its Windows path.
  std::string WriteInf(const std::string& name, const std::string& text) {
    const std::filesystem::path folder = m_Pc->Machine() + "/C/kvtest";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << text;
    return "C:\\kvtest\\" + name;
  }
};

bool SameGuid(const GUID& left, const GUID& right) { return memcmp(&left, &right, sizeof(GUID)) == 0; }

TEST_F(DriverInstallTest, TheClassOfAnInfComesFromItsVersionSectionAndTheInstalledClasses) {
  const struct {
    const char* Name;
    const char* Version;
    GUID Guid;
    const char* ClassName;
  } cases[] = {
      {"both named", "Class=KvNew\nClassGuid={4B565054-0003-4000-8000-000000000003}\n", kNewClass, "KvNew"},
      {"a class name the PC knows", "Class=net\n", kNetClass, "net"},
      {"a class GUID the PC knows", "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\n", kNetClass, "Net"},
      {"a class name the PC does not know", "Class=KvNew\n", GUID{}, "KvNew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteInf("class.inf", std::string("[Version]\nSignature=\"$Windows NT$\"\n") + c.Version);
    GUID guid{};
    char name[32] = "";
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), &required));
    EXPECT_TRUE(SameGuid(guid, c.Guid));
    EXPECT_STREQ(name, c.ClassName);
    EXPECT_EQ(required, strlen(c.ClassName) + 1);
  }
}

TEST_F(DriverInstallTest, AnInfWithoutAClassOrOfAnotherStyleOrBrokenIsRefused) {
  const struct {
    const char* Name;
    std::string Text;
    DWORD Error;
  } cases[] = {
      {"no class", "[Version]\nSignature=\"$Windows NT$\"\n", ERROR_NO_ASSOCIATED_CLASS},
      {"no signature", "[Version]\nClass=Net\n", ERROR_WRONG_INF_STYLE},
      {"another style", "[Version]\nSignature=\"$Windows 3.1$\"\nClass=Net\n", ERROR_WRONG_INF_STYLE},
      {"a malformed class GUID", "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E972}\n",
       ERROR_INVALID_CLASS},
      {"broken text", "Signature=\"$Windows NT$\"\n", ERROR_EXPECTED_SECTION_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteInf("bad.inf", c.Text);
    GUID guid{};
    char name[32] = "";
    EXPECT_FALSE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), nullptr));
    EXPECT_EQ(GetLastError(), c.Error);
  }
  GUID guid{};
  char name[32] = "";
  EXPECT_FALSE(SetupDiGetINFClassA("C:\\kvtest\\missing.inf", &guid, name, sizeof(name), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DriverInstallTest, AClassNameBufferTooSmallIsToldTheSizeNeeded) {
  const std::string path = WriteInf("small.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=KvNew\n");
  GUID guid{};
  char name[5] = "xxxx";
  DWORD required = 0;
  EXPECT_FALSE(SetupDiGetINFClassA(path.c_str(), &guid, name, sizeof(name), &required));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, 6u);
  EXPECT_STREQ(name, "xxxx");
}

}  // namespace
