// Install's medium for the tests: packages like kvcapi.inf and kvmpa.inf whose driver is the PnP test driver under
// the package's name, in a class of their own; the CAPI one also carries its two libraries.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

inline std::string FixtureInf(const std::string& name, const std::string& classGuid, bool libraries)
{
  std::string inf = "; " + name +
                    ".inf fixture\r\n"
                    "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=KvTest" +
                    name + "\r\nClassGuid=" + classGuid +
                    "\r\nProvider=Korvel\r\n"
                    "[ClassInstall32]\r\nAddReg=ClassReg\r\n[ClassReg]\r\nHKR,,,,\"Korvel test class\"\r\n"
                    "[DestinationDirs]\r\nDefaultDestDir=12\r\nLib64=11\r\nLib32=16425\r\n"
                    "[SourceDisksNames]\r\n1=\"medium\",,,\r\n"
                    "[SourceDisksFiles]\r\n" +
                    name +
                    ".sys=1\r\ncapi2064.dll=1\r\ncapi2032.dll=1\r\n"
                    "[Manufacturer]\r\nKorvel=Models,NTamd64\r\n"
                    "[Models.NTamd64]\r\n\"Korvel " +
                    name + "\"=Install," + name +
                    "\r\n"
                    "[Install.NT]\r\nCopyFiles=Driver" +
                    (libraries ? std::string(",Lib64,Lib32") : "") +
                    "\r\n"
                    "[Install.NT.Services]\r\nAddService=" +
                    name +
                    ",0x00000002,Service\r\n"
                    "[Service]\r\nServiceType=1\r\nStartType=3\r\nErrorControl=1\r\nServiceBinary=%12%\\" +
                    name +
                    ".sys\r\n"
                    "[Driver]\r\n" +
                    name + ".sys\r\n[Lib64]\r\ncapi2064.dll\r\n[Lib32]\r\ncapi2032.dll\r\n";
  return inf;
}

constexpr char kCapiFixtureClass[] = "{4B565054-0011-4000-8000-000000000011}";
constexpr char kWanFixtureClass[] = "{4B565054-0012-4000-8000-000000000012}";

// The fixture package name.inf with its driver (a copy of driverPath) and the CAPI libraries at the medium's root
// (the folder above setup\).
inline void PutFixturePackage(const std::filesystem::path& medium, const std::string& name,
                              const std::string& classGuid, bool libraries, const std::string& driverPath)
{
  std::filesystem::create_directories(medium / "setup");
  std::ofstream(medium / (name + ".inf"), std::ios::binary) << FixtureInf(name, classGuid, libraries);
  std::filesystem::copy_file(driverPath, medium / (name + ".sys"), std::filesystem::copy_options::overwrite_existing);
  std::ofstream(medium / "capi2064.dll", std::ios::binary) << "64-bit CAPI library";
  std::ofstream(medium / "capi2032.dll", std::ios::binary) << "32-bit CAPI library";
}
