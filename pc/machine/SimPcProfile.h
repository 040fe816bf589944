// Which Windows the PC is: kept in its registry where Windows keeps it, so that the kernel (PsGetVersion) and every
// process (GetVersionEx, GetSystemInfo, GetNativeSystemInfo, GetProductInfo, SM_SERVERR2) agree from the boot on.
#pragma once

#include <string>

#include <wdm.h>

#include "ke_control.h"

// The processor architectures of GetNativeSystemInfo.
constexpr USHORT SimPcArchitectureIntel = 0;
constexpr USHORT SimPcArchitectureAmd64 = 9;

struct SIMPC_PROFILE {
  ULONG MajorVersion;
  ULONG MinorVersion;
  ULONG BuildNumber;
  USHORT ServicePackMajor;
  USHORT ServicePackMinor;
  ULONG ProductType; // VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER or VER_NT_SERVER
  USHORT SuiteMask;  // VER_SUITE_* bits
  ULONG ProductInfo; // GetProductInfo's PRODUCT_* on 6.x, 0 before
  bool ServerR2;
  USHORT Architecture; // SimPcArchitectureAmd64 or SimPcArchitectureIntel
};

// The profiles `simpc profile` takes by name: 7-x64 (a new PC's), 2000, xp, xp-x64, 2003, vista-x64, 7-x86, 2008r2.
bool SimPcFindProfile(const std::string& Name, SIMPC_PROFILE* Profile);
// "the profiles are 7-x64, 2000, ...", for a name that is none of them.
std::string SimPcProfileChoice();
// Writes the named profile into the attached registry; false for a name that is none of them.
bool SimPcWriteProfile(const std::string& Name);
// The profile the attached registry holds; a PC that holds none yet gets the default one written.
SIMPC_PROFILE SimPcReadProfile();
// What PsGetVersion and RtlIsNtDdiVersionAvailable answer on the profile.
KI_VERSION SimPcKernelVersion(const SIMPC_PROFILE& Profile);
