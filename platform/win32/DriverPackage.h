// What a driver package's INF asks the device installer to do for one hardware ID: the class, the files to copy
// (from the medium beside the INF into the PC's folders), the registry values, the services. Read from a CInfFile
// only, so that it serves newdev, the driver store and DIFx alike; anything outside the directives the package's
// INFs use is refused with setupapi's error, never guessed.
#pragma once

#include <string>
#include <vector>

#include "InfFile.h"

// The PC's folders the dirids name (Windows paths, no trailing backslash).
struct PACKAGE_FOLDERS {
  std::string Windows;     // 10
  std::string System;      // 11
  std::string Wow64System; // 16425: the 32-bit system folder (System32 itself on a 32-bit Windows)
  bool Amd64 = true;       // decorations NTamd64 / amd64, else NTx86 / x86
};

struct PACKAGE_FILE {
  std::string Source;       // Windows path on the medium
  std::string TargetFolder; // Windows path
  std::string TargetName;
};

enum class PACKAGE_ROOT { Relative, Machine };

struct PACKAGE_VALUE {
  PACKAGE_ROOT Root = PACKAGE_ROOT::Relative;
  std::string Subkey;
  std::string Name;
  DWORD Type = REG_SZ;
  std::vector<BYTE> Data;
  bool KeyOnly = false;
  bool NoClobber = false;
};

struct PACKAGE_SERVICE {
  std::string Name;
  bool FunctionDriver = false; // SPSVCINST_ASSOCSERVICE
  DWORD Type = 0;
  DWORD Start = 0;
  DWORD ErrorControl = 0;
  std::string Binary; // Windows path
  std::string DisplayName;
  std::vector<PACKAGE_VALUE> Values; // HKR is the service key
};

struct PACKAGE_INSTALL {
  std::string Description;
  std::string Section;    // as decorated for this platform
  std::string HardwareId; // as the INF spells it
  std::vector<PACKAGE_FILE> Files;
  std::vector<PACKAGE_VALUE> Values; // HKR is the driver key
  std::vector<PACKAGE_SERVICE> Services;
};

class CDriverPackage {
public:
  // NO_ERROR or the error of the first construct that cannot be read. infPath is the INF's Windows path.
  DWORD Read(const std::string& infPath, const CInfFile& inf, const PACKAGE_FOLDERS& folders);

  const std::string& ClassName() const { return m_ClassName; }
  const std::string& ClassGuid() const { return m_ClassGuid; } // "{...}" as the INF has it, or empty
  const std::string& Provider() const { return m_Provider; }
  // Every hardware ID of the platform's models, in INF order.
  std::vector<std::string> HardwareIds() const;
  // The install of the model whose hardware ID is hardwareId (without regard to case); false when none.
  bool Find(const std::string& hardwareId, PACKAGE_INSTALL* install) const;
  // [ClassInstall32]: what installing the class takes (HKR is the class key); empty when the INF has none.
  const std::vector<PACKAGE_FILE>& ClassFiles() const { return m_ClassFiles; }
  const std::vector<PACKAGE_VALUE>& ClassValues() const { return m_ClassValues; }
  // The files of [SourceDisksFiles], names only: what a driver store keeps beside the INF.
  const std::vector<std::string>& SourceFiles() const { return m_SourceFiles; }
  // The medium path of one of them; an error when the medium does not name it.
  DWORD SourceOf(const std::string& file, std::string* path) const;

private:
  DWORD ReadInstall(const std::string& section, PACKAGE_INSTALL* install) const;
  DWORD ReadDirectives(const std::string& section, std::vector<PACKAGE_FILE>* files, std::vector<PACKAGE_VALUE>* values,
                       PACKAGE_INSTALL* install) const;
  DWORD ReadCopyFiles(const std::string& list, std::vector<PACKAGE_FILE>* files) const;
  DWORD ReadAddReg(const std::string& section, std::vector<PACKAGE_VALUE>* values) const;
  DWORD ReadService(const INF_LINE& line, PACKAGE_SERVICE* service) const;
  DWORD Folder(const std::string& list, std::string* folder) const;
  DWORD DirectoryOf(const std::vector<std::string>& fields, std::string* folder) const;
  const std::vector<INF_LINE>* Decorated(const std::string& section, std::string* name) const;

  const CInfFile* m_Inf = nullptr;
  PACKAGE_FOLDERS m_Folders;
  std::string m_InfFolder;
  std::string m_ClassName, m_ClassGuid, m_Provider;
  std::vector<PACKAGE_INSTALL> m_Models; // description, section, hardware ID only
  std::vector<PACKAGE_FILE> m_ClassFiles;
  std::vector<PACKAGE_VALUE> m_ClassValues;
  std::vector<std::string> m_SourceFiles;
};
