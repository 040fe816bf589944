// The driver package reader on an INF shaped like the package's: what one hardware ID installs on each platform,
// the class installation, and the directives it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "DriverPackage.h"

namespace {

// Parses an INF kept in a string and checks what CDriverPackage reads from it for given system
// folders. The first test follows one hardware ID to its files, registry values and service, then
// looks at the class installation and at a platform without models. The second changes one piece
// of the same INF at a time and expects a particular error. Both go through Read(), which parses
// the text, reads the package and compares the error code.
const PACKAGE_FOLDERS kAmd64{"C:\\Windows", "C:\\Windows\\System32", "C:\\Windows\\SysWOW64", true};
// On 32-bit Windows both system folders are the same one.
const PACKAGE_FOLDERS kX86{"C:\\Windows", "C:\\Windows\\System32", "C:\\Windows\\System32", false};

// The refusal test searches this text for exact pieces, so a change to a line here may need the
// same change in its table.
const char kPackage[] = "[Version]\n"
                        "Signature=\"$Windows NT$\"\n"
                        "Class=KvCapi\n"
                        "ClassGuid={4B565054-0003-4000-8000-000000000003}\n"
                        "Provider=%Maker%\n"
                        "[ClassInstall32]\n"
                        "AddReg=ClassReg\n"
                        "CopyFiles=@kvcpinst.dll\n"
                        "[ClassReg]\n"
                        "HKR,,,,%ClassDesc%\n"
                        "HKR,,Installer32,,\"kvcpinst.dll,CapiClassInstaller\"\n"
                        "[DestinationDirs]\n"
                        "DefaultDestDir=11\n"
                        "Drivers=12\n"
                        "Bridges=16425,kv\n"
                        "[SourceDisksNames]\n"
                        "1=%Disk%,,,\\bin\n"
                        "[SourceDisksFiles]\n"
                        "kvcapi.sys=1\n"
                        "capi2032.dll=1,x86\n"
                        "kvcpinst.dll=1\n"
                        "[Manufacturer]\n"
                        "%Maker%=Models,NTamd64\n"
                        "[Models.NTamd64]\n"
                        "%Desc%=CapiInstall,KvCapi\n"
                        "[CapiInstall.NT]\n"
                        "CopyFiles=Drivers,Bridges\n"
                        "AddReg=DriverReg\n"
                        "Characteristics=0x4\n"
                        "[CapiInstall.NT.Services]\n"
                        "AddService=kvcapi,0x00000002,CapiService\n"
                        "[CapiService]\n"
                        "DisplayName=%Desc%\n"
                        "ServiceType=1\n"
                        "StartType=3\n"
                        "ErrorControl=1\n"
                        "ServiceBinary=%12%\\kvcapi.sys\n"
                        "LoadOrderGroup=Extended Base\n"
                        "[Drivers]\n"
                        "kvcapi.sys\n"
                        "[Bridges]\n"
                        "capi32.dll,capi2032.dll\n"
                        "[DriverReg]\n"
                        "HKR,Parameters,Trace,0x00010001,0x10\n"
                        "HKR,,Names,0x00010000,one,two\n"
                        "HKR,,Blob,0x00000001,0a,FF\n"
                        "HKLM,Software\\Korvel,Path,0x00020002,%%SystemRoot%%\\kv\n"
                        "[Strings]\n"
                        "Maker=\"Korvel\"\n"
                        "Desc=\"Korvel CAPI 2.0 driver\"\n"
                        "ClassDesc=\"CAPI controllers\"\n"
                        "Disk=\"Korvel disk\"\n";

// The INF is shared by all calls and parsed anew in each, so a package returned earlier must not
// be used after the next call.
CDriverPackage Read(const std::string& text, const PACKAGE_FOLDERS& folders, DWORD expected = NO_ERROR)
{
  static CInfFile inf; // the package refers to the INF it read
  EXPECT_EQ(inf.Parse(text.data(), text.size()), static_cast<DWORD>(NO_ERROR));
  CDriverPackage package;
  // The folder in this path becomes the start of the source paths, such as
  // D:\setup\bin\kvcapi.sys.
  EXPECT_EQ(package.Read("D:\\setup\\kvcapi.inf", inf, folders), expected);
  return package;
}

// Takes int values so that characters and numbers up to 0xFF can be mixed in one list without a
// cast at each.
std::vector<BYTE> Bytes(std::initializer_list<int> values)
{
  std::vector<BYTE> bytes;
  for (int v : values) {
    bytes.push_back(static_cast<BYTE>(v));
  }
  return bytes;
}

TEST(DriverPackageTest, OneHardwareIdInstallsItsFilesValuesAndServiceOnTheIntendedPlatform)
{
  const CDriverPackage package = Read(kPackage, kAmd64);
  EXPECT_EQ(package.ClassName(), "KvCapi");
  EXPECT_EQ(package.ClassGuid(), "{4B565054-0003-4000-8000-000000000003}");
  EXPECT_EQ(package.Provider(), "Korvel");
  EXPECT_EQ(package.HardwareIds(), std::vector<std::string>{"KvCapi"});
  // Lists names as they are on the medium, so capi2032.dll appears and not its installed name, and
  // the class installer's file is included.
  EXPECT_EQ(package.SourceFiles(), (std::vector<std::string>{"kvcapi.sys", "capi2032.dll", "kvcpinst.dll"}));
  PACKAGE_INSTALL install;
  // The INF spells the ID KvCapi; the search ignores case.
  ASSERT_TRUE(package.Find("kvcapi", &install));
  EXPECT_EQ(install.Description, "Korvel CAPI 2.0 driver");
  // The model names CapiInstall, and the section with the .NT ending is the one found.
  EXPECT_EQ(install.Section, "CapiInstall.NT");
  ASSERT_EQ(install.Files.size(), 2u);
  EXPECT_EQ(install.Files[0].Source, "D:\\setup\\bin\\kvcapi.sys");
  // Dirid 12 from the Drivers line of DestinationDirs is the drivers folder.
  EXPECT_EQ(install.Files[0].TargetFolder, "C:\\Windows\\System32\\drivers");
  EXPECT_EQ(install.Files[0].TargetName, "kvcapi.sys");
  // The disk's \bin comes first, then the x86 subfolder from the file's own line.
  EXPECT_EQ(install.Files[1].Source, "D:\\setup\\bin\\x86\\capi2032.dll");
  // Dirid 16425 is the 32-bit system folder, and kv is the subfolder given behind it.
  EXPECT_EQ(install.Files[1].TargetFolder, "C:\\Windows\\SysWOW64\\kv");
  // A copy line names the target first and the source second.
  EXPECT_EQ(install.Files[1].TargetName, "capi32.dll");
  // Four lines of DriverReg and the Characteristics directive, which becomes a value as well and
  // comes last.
  ASSERT_EQ(install.Values.size(), 5u);
  EXPECT_EQ(install.Values[0].Subkey, "Parameters");
  EXPECT_EQ(install.Values[0].Type, static_cast<DWORD>(REG_DWORD));
  // The number is stored as four bytes, lowest first.
  EXPECT_EQ(install.Values[0].Data, Bytes({0x10, 0, 0, 0}));
  EXPECT_EQ(install.Values[1].Type, static_cast<DWORD>(REG_MULTI_SZ));
  // Each string has its own ending zero, and one more ends the list.
  EXPECT_EQ(install.Values[1].Data, Bytes({'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0}));
  EXPECT_EQ(install.Values[2].Type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(install.Values[2].Data, Bytes({0x0A, 0xFF}));
  EXPECT_EQ(install.Values[3].Root, PACKAGE_ROOT::Machine);
  EXPECT_EQ(install.Values[3].Type, static_cast<DWORD>(REG_EXPAND_SZ));
  // The 2 in the low part of 0x00020002 asks to keep a value that already exists.
  EXPECT_TRUE(install.Values[3].NoClobber);
  // The doubled percent signs become single ones and the variable is not expanded. The 16 bytes
  // are 15 characters and the ending zero.
  EXPECT_EQ(std::string(install.Values[3].Data.begin(), install.Values[3].Data.end()),
            std::string("%SystemRoot%\\kv", 16));
  EXPECT_EQ(install.Values[4].Name, "Characteristics");
  ASSERT_EQ(install.Services.size(), 1u);
  const PACKAGE_SERVICE& service = install.Services[0];
  EXPECT_EQ(service.Name, "kvcapi");
  // Comes from the flag 0x00000002 on the AddService line, which ties the service to the device.
  EXPECT_TRUE(service.FunctionDriver);
  EXPECT_EQ(service.Type, 1u);
  EXPECT_EQ(service.Start, 3u);
  EXPECT_EQ(service.ErrorControl, 1u);
  EXPECT_EQ(service.Binary, "C:\\Windows\\System32\\drivers\\kvcapi.sys");
  EXPECT_EQ(service.DisplayName, "Korvel CAPI 2.0 driver");
  ASSERT_EQ(package.ClassFiles().size(), 1u);
  // The @ form copies a single file without a list section, so the default dirid 11 applies.
  EXPECT_EQ(package.ClassFiles()[0].TargetFolder, "C:\\Windows\\System32");
  ASSERT_EQ(package.ClassValues().size(), 2u);
  EXPECT_EQ(package.ClassValues()[1].Name, "Installer32");
  EXPECT_FALSE(package.Find("kvmpa", &install));

  // The models are for 64-bit Windows only.
  EXPECT_TRUE(Read(kPackage, kX86).HardwareIds().empty());
}

TEST(DriverPackageTest, DirectivesOutsideThePackagesGrammarAreRefused)
{
  const std::string package(kPackage);
  // Changes only the first place where the text occurs. The text must be there, as otherwise
  // replace() throws std::out_of_range.
  auto replaced = [&package](const std::string& from, const std::string& to) {
    std::string text = package;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* Name;
    std::string Text;
    // A missing section and a missing line have errors of their own, a wrong signature is a wrong
    // style, and what the reader does not support is a syntax error.
    DWORD Error;
  } cases[] = {
      {"another signature", replaced("$Windows NT$", "$Windows 3.1$"), ERROR_WRONG_INF_STYLE},
      {"no manufacturer", replaced("[Manufacturer]", "[Makers]"), ERROR_SECTION_NOT_FOUND},
      {"a models section missing", replaced("[Models.NTamd64]", "[Models]"), ERROR_SECTION_NOT_FOUND},
      {"an install section missing", replaced("[CapiInstall.NT]", "[OtherInstall]"), ERROR_SECTION_NOT_FOUND},
      {"an unknown directive", replaced("Characteristics=0x4", "RegisterDlls=Dlls"), ERROR_GENERAL_SYNTAX},
      {"an unknown dirid", replaced("Drivers=12", "Drivers=13"), ERROR_GENERAL_SYNTAX},
      {"a subfolder leaving the folder", replaced("16425,kv", "16425,..\\x"), ERROR_GENERAL_SYNTAX},
      {"a file the medium does not list", replaced("kvcapi.sys=1\n", ""), ERROR_LINE_NOT_FOUND},
      {"a disk not named", replaced("1=%Disk%,,,\\bin", "2=%Disk%"), ERROR_LINE_NOT_FOUND},
      {"an unknown registry root", replaced("HKLM,Software", "HKCU,Software"), ERROR_GENERAL_SYNTAX},
      {"an unknown value type", replaced("0x00010001,0x10", "0x00080001,0x10"), ERROR_GENERAL_SYNTAX},
      {"a DWORD that is no number", replaced("0x00010001,0x10", "0x00010001,ten"), ERROR_GENERAL_SYNTAX},
      {"a service without binary", replaced("ServiceBinary=%12%\\kvcapi.sys\n", ""), ERROR_LINE_NOT_FOUND},
      {"a service binary without dirid", replaced("%12%\\kvcapi.sys", "C:\\kvcapi.sys"), ERROR_GENERAL_SYNTAX},
      {"a service section missing", replaced("[CapiService]", "[Other]"), ERROR_SECTION_NOT_FOUND},
      {"a services line of another kind", replaced("AddService=kvcapi", "DelService=kvcapi"), ERROR_GENERAL_SYNTAX},
      {"a copy list with a path", replaced("[Drivers]\nkvcapi.sys", "[Drivers]\n..\\kvcapi.sys"), ERROR_GENERAL_SYNTAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Read() also expects the parse itself to succeed, so the error must come from the package
    // reader and not from the INF parser.
    Read(c.Text, kAmd64, c.Error);
  }
}

} // namespace
