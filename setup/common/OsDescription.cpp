// The OS text of the log header, made of the version, suite, product type, edition and architecture.
#include <stdio.h>
#include <string.h>

#include <string>

#include "SetupLog.h"

namespace {

// Single bits of wSuiteMask. Several can be set at once, so the order in which they are tested
// decides the name.
constexpr WORD kSuiteEnterprise = 0x0002;
constexpr WORD kSuiteDatacenter = 0x0080;
constexpr WORD kSuitePersonal = 0x0200;
constexpr WORD kSuiteBlade = 0x0400;
constexpr WORD kSuiteStorageServer = 0x2000;
constexpr WORD kSuiteComputeServer = 0x4000;
constexpr WORD kArchitectureItanium = 6;

struct EDITION {
  DWORD ProductType;
  const char* Text;
};

// Keyed by the product type GetProductInfo reports, and used for version 6 only. A type that is
// not listed adds no edition text.
const EDITION kEditions[] = {
    {0x01, "Ultimate Edition"},
    {0x30, "Professional"},
    {0x03, "Home Premium Edition"},
    {0x02, "Home Basic Edition"},
    {0x04, "Enterprise Edition"},
    {0x06, "Business Edition"},
    {0x0B, "Starter Edition"},
    {0x12, "Cluster Server Edition"},
    {0x08, "Datacenter Edition"},
    {0x0C, "Datacenter Edition (core installation)"},
    {0x0A, "Enterprise Edition"},
    {0x0E, "Enterprise Edition (core installation)"},
    {0x0F, "Enterprise Edition for Itanium-based Systems"},
    {0x09, "Small Business Server"},
    {0x07, "Standard Edition"},
    {0x0D, "Standard Edition (core installation)"},
    {0x11, "Web Server Edition"},
};

// Names the product from the version numbers, then adds the edition: from the table for version 6,
// from the suite bits for version 5. A major version above 6 matches no branch and gives an empty
// string.
std::string ProductAndEdition(const OS_FACTS& facts)
{
  const OSVERSIONINFOEXA& v = facts.Version;
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  const WORD suite = v.wSuiteMask;
  std::string text;
  if (v.dwMajorVersion == 6) {
    if (v.dwMinorVersion == 0) {
      text = workstation ? "Windows Vista " : "Windows Server 2008 ";
    } else if (v.dwMinorVersion == 1) {
      text = workstation ? "Windows 7 " : "Windows Server 2008 R2 ";
    }
    for (const EDITION& edition : kEditions) {
      if (edition.ProductType == facts.ProductType) {
        text += edition.Text;
        break;
      }
    }
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
    // The order matters: the R2 and storage server tests come before the workstation test, and
    // Windows Server 2003 is what remains.
    if (facts.ServerR2) {
      text = "Windows Server 2003 R2, ";
    } else if ((suite & kSuiteStorageServer) != 0) {
      text = "Windows Storage Server 2003";
    } else if (workstation && facts.Architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      text = "Windows XP Professional x64 Edition";
    } else {
      text = "Windows Server 2003, ";
    }
    // Version 5.2 is shared by the servers and the x64 edition of XP, whose name is already
    // complete.
    if (!workstation) {
      if (facts.Architecture == kArchitectureItanium) {
        if ((suite & kSuiteDatacenter) != 0) {
          text += "Datacenter Edition for Itanium-based Systems";
        } else if ((suite & kSuiteEnterprise) != 0) {
          text += "Enterprise Edition for Itanium-based Systems";
        }
      } else if (facts.Architecture == PROCESSOR_ARCHITECTURE_AMD64) {
        // Datacenter is tested before Enterprise, so a mask of 0x0082, with both bits set, gives
        // the Datacenter text.
        text += (suite & kSuiteDatacenter) != 0   ? "Datacenter x64 Edition"
                : (suite & kSuiteEnterprise) != 0 ? "Enterprise x64 Edition"
                                                  : "Standard x64 Edition";
      } else {
        text += (suite & kSuiteComputeServer) != 0 ? "Compute Cluster Edition"
                : (suite & kSuiteDatacenter) != 0  ? "Datacenter Edition"
                : (suite & kSuiteEnterprise) != 0  ? "Enterprise Edition"
                : (suite & kSuiteBlade) != 0       ? "Web Edition"
                                                   : "Standard Edition";
      }
    }
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
    text = std::string("Windows XP ") + ((suite & kSuitePersonal) != 0 ? "Home Edition" : "Professional");
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
    text = "Windows 2000 ";
    text += workstation                       ? "Professional"
            : (suite & kSuiteDatacenter) != 0 ? "Datacenter Server"
            : (suite & kSuiteEnterprise) != 0 ? "Advanced Server"
                                              : "Server";
  }
  return text;
}

} // namespace

// The caller's buffer must hold kOsDescriptionSize bytes. Version 6.1 on an x64 workstation with
// product type 0x30, Service Pack 1 and build 7601 gives "Microsoft Windows 7 Professional Service
// Pack 1 (build 7601), 64-bit".
VOID DescribeOs(const OS_FACTS& facts, LPSTR text)
{
  const OSVERSIONINFOEXA& v = facts.Version;
  std::string description;
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion < 5) {
    description = "This program does not support this version of Windows.\n";
  } else {
    description = "Microsoft " + ProductAndEdition(facts);
    // The length is bounded by the array, so the read ends there even without a terminator.
    const std::string servicePack(v.szCSDVersion, strnlen(v.szCSDVersion, sizeof(v.szCSDVersion)));
    if (!servicePack.empty()) {
      description += " " + servicePack;
    }
    description += " (build " + std::to_string(static_cast<int>(v.dwBuildNumber)) + ")";
    if (v.dwMajorVersion >= 6) {
      if (facts.Architecture == PROCESSOR_ARCHITECTURE_AMD64) {
        description += ", 64-bit";
      } else if (facts.Architecture == PROCESSOR_ARCHITECTURE_INTEL) {
        description += ", 32-bit";
      }
    }
  }
  // Cuts to one less than the buffer size, leaving room for the terminator that the copy below
  // includes.
  if (description.size() >= kOsDescriptionSize) {
    description.resize(kOsDescriptionSize - 1);
  }
  memcpy(text, description.c_str(), description.size() + 1);
}

BOOL GetOsFacts(OS_FACTS* facts)
{
  *facts = OS_FACTS{};
  // GetVersionExA tells the structure's version by this size, so it must be set before each call.
  facts->Version.dwOSVersionInfoSize = sizeof(facts->Version);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&facts->Version))) {
    // Second try with the smaller, older structure. If that succeeds, the suite mask and product
    // type keep the zeros set above.
    facts->Version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&facts->Version))) {
      return FALSE;
    }
  }
  SYSTEM_INFO system;
  // The native call reports the machine's real architecture even to a 32-bit process on 64-bit
  // Windows.
  GetNativeSystemInfo(&system);
  facts->Architecture = system.wProcessorArchitecture;
  // GetProductInfo came with version 6; on older systems ProductType stays 0 and is not looked at.
  if (facts->Version.dwMajorVersion >= 6) {
    GetProductInfo(facts->Version.dwMajorVersion, facts->Version.dwMinorVersion, 0, 0, &facts->ProductType);
  }
  facts->ServerR2 = GetSystemMetrics(SM_SERVERR2) != 0;
  return TRUE;
}

// Writes a text in either case. When the version cannot be read, the zeroed facts lead DescribeOs
// to its message about an unsupported Windows, and the result is FALSE.
BOOL GetOsDescription(LPSTR text)
{
  OS_FACTS facts;
  const BOOL known = GetOsFacts(&facts);
  DescribeOs(facts, text);
  // Mirrors the test at the top of DescribeOs, so TRUE goes with a real description; the two must
  // be changed together.
  return known && facts.Version.dwPlatformId == VER_PLATFORM_WIN32_NT && facts.Version.dwMajorVersion >= 5;
}
