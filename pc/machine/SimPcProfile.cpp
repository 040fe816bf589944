/*
 * Keeps the choice of Windows version in the registry alone, and converts between a named row of a
 * fixed table, the registry values and a profile structure. Writing spreads one row over four
 * keys. Reading collects the values again and derives what has no value of its own: the product
 * number from the edition, the R2 flag from the product name. SuiteNamesOf and SuiteMaskOf must
 * therefore stay each other's inverse for the table's rows. A registry without a version first
 * gets the table's first row. The kernel's version is computed from a profile without touching the
 * registry.
 */
#include "SimPcProfile.h"

#include <vector>

#include "pnp_internal.h"

namespace {

constexpr ULONG kWorkstation = 1;
constexpr ULONG kDomainController = 2;
constexpr ULONG kServer = 3;
constexpr USHORT kIntel = SimPcArchitectureIntel;
constexpr USHORT kAmd64 = SimPcArchitectureAmd64;
constexpr USHORT kSuiteTerminal = 0x0010;
constexpr USHORT kSuiteSingleUserTs = 0x0100;

// Profile.ProductInfo is not written to the registry; it is found again by looking EditionId up in
// kEditions. A row for 6.0 or later therefore needs an edition listed there with the same number,
// as Professional is with 0x30, or the PC would answer something other than its row.
struct NAMED_PROFILE {
  const char* Name;
  SIMPC_PROFILE Profile;
  const char16_t* ProductName;
  const char16_t* EditionId; // empty before 6.0
};

// The first row must stay first: SimPcReadProfile writes it into a registry that holds no version
// yet.
const NAMED_PROFILE kProfiles[] = {
    {"7-x64",
     {6, 1, 7601, 1, 0, kWorkstation, kSuiteSingleUserTs, 0x30, false, kAmd64},
     u"Windows 7 Professional",
     u"Professional"},
    {"2000", {5, 0, 2195, 4, 0, kWorkstation, 0, 0, false, kIntel}, u"Microsoft Windows 2000", u""},
    {"xp", {5, 1, 2600, 3, 0, kWorkstation, kSuiteSingleUserTs, 0, false, kIntel}, u"Microsoft Windows XP", u""},
    {"xp-x64", {5, 2, 3790, 2, 0, kWorkstation, kSuiteSingleUserTs, 0, false, kAmd64}, u"Microsoft Windows XP", u""},
    {"2003",
     {5, 2, 3790, 2, 0, kServer, kSuiteTerminal | kSuiteSingleUserTs, 0, false, kIntel},
     u"Microsoft Windows Server 2003",
     u""},
    {"vista-x64",
     {6, 0, 6002, 2, 0, kWorkstation, kSuiteSingleUserTs, 0x01, false, kAmd64},
     u"Windows Vista (TM) Ultimate",
     u"Ultimate"},
    {"7-x86",
     {6, 1, 7601, 1, 0, kWorkstation, kSuiteSingleUserTs, 0x30, false, kIntel},
     u"Windows 7 Professional",
     u"Professional"},
    {"2008r2",
     {6, 1, 7601, 1, 0, kServer, kSuiteTerminal | kSuiteSingleUserTs, 0x07, false, kAmd64},
     u"Windows Server 2008 R2 Standard",
     u"ServerStandard"},
};

// ProductSuite's names of the suite bits; "Terminal Server" stands for both terminal bits, see SuiteMaskOf.
struct SUITE_NAME {
  // One bit per row, as it is both tested against a mask and or-ed into one. The bit 0x0100 has no
  // row of its own.
  USHORT Bit;
  const char16_t* Name;
};
const SUITE_NAME kSuiteNames[] = {
    {0x0001, u"Small Business"},
    {0x0002, u"Enterprise"},
    {0x0004, u"BackOffice"},
    {0x0008, u"CommunicationServer"},
    {kSuiteTerminal, u"Terminal Server"},
    {0x0020, u"Small Business(Restricted)"},
    {0x0040, u"EmbeddedNT"},
    {0x0080, u"DataCenter"},
    {0x0200, u"Personal"},
    {0x0400, u"Blade"},
    {0x2000, u"Storage Server"},
    {0x4000, u"Compute Server"},
};

// Used for reading only, to get from the EditionID text back to the product number.
struct EDITION {
  const char16_t* EditionId;
  ULONG ProductInfo;
};
const EDITION kEditions[] = {
    {u"Ultimate", 0x01}, {u"HomeBasic", 0x02},      {u"HomePremium", 0x03},      {u"Enterprise", 0x04},
    {u"Business", 0x06}, {u"ServerStandard", 0x07}, {u"ServerDatacenter", 0x08}, {u"ServerEnterprise", 0x0A},
    {u"Starter", 0x0B},  {u"Professional", 0x30},
};

const std::u16string kCurrentVersion = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
const std::u16string kControlWindows = PnpMachineRoot + u"\\Control\\Windows";
const std::u16string kProductOptions = PnpMachineRoot + u"\\Control\\ProductOptions";
const std::u16string kEnvironment = PnpMachineRoot + u"\\Control\\Session Manager\\Environment";

// Widens byte by byte, which is right for ASCII only. The callers pass digits, dots and "Service
// Pack n".
std::u16string Wide(const std::string& Text)
{
  return std::u16string(Text.begin(), Text.end());
}

VOID DeleteValue(HANDLE Key, const char16_t* Name)
{
  UNICODE_STRING ValueName;
  RtlInitUnicodeString(&ValueName, reinterpret_cast<PCWSTR>(Name));
  // The status is dropped because the value may already be absent, which is the wanted result.
  ZwDeleteValueKey(Key, &ValueName);
}

// A text value, or a deleted one when the text is empty.
VOID WriteText(HANDLE Key, const char16_t* Name, const std::u16string& Text)
{
  if (Text.empty()) {
    DeleteValue(Key, Name);
  } else {
    PnpRegWriteString(Key, Name, Text);
  }
}

// A key that does not open gives an empty text, so the callers need no case for it: an empty text
// matches no name and parses as 0.
std::u16string ReadText(const std::u16string& Path, const char16_t* Name)
{
  std::u16string Text;
  HANDLE Key = PnpRegOpen(Path, false);
  if (Key != NULL) {
    PnpRegReadString(Key, Name, &Text);
    PnpRegClose(Key);
  }
  return Text;
}

// The leading decimal number of Text from Offset on, and where it ended.
ULONG Number(const std::u16string& Text, size_t* Offset)
{
  // Without a digit at Offset the result is 0 and Offset does not move. "6.1" read from 0 gives 6
  // and leaves Offset at 1, on the dot.
  ULONG Value = 0;
  for (; *Offset < Text.size() && Text[*Offset] >= u'0' && Text[*Offset] <= u'9'; ++*Offset) {
    Value = Value * 10 + (Text[*Offset] - u'0');
  }
  return Value;
}

const char16_t* ProductTypeText(ULONG ProductType)
{
  // A type that is neither of the two server kinds becomes WinNT, just as SimPcReadProfile takes
  // an unknown text for a workstation.
  return ProductType == kServer ? u"ServerNT" : ProductType == kDomainController ? u"LanmanNT" : u"WinNT";
}

std::vector<std::u16string> SuiteNamesOf(USHORT Mask)
{
  std::vector<std::u16string> Names;
  for (const SUITE_NAME& Suite : kSuiteNames) {
    // Either terminal bit gives the one name: a server's 0x0110 lists it once, and so does a
    // workstation's 0x0100.
    if ((Mask & Suite.Bit) != 0 || (Suite.Bit == kSuiteTerminal && (Mask & kSuiteSingleUserTs) != 0)) {
      Names.push_back(Suite.Name);
    }
  }
  return Names;
}

// Terminal services are on every such system; a workstation runs them for one user only.
USHORT SuiteMaskOf(const std::vector<std::u16string>& Names, ULONG ProductType)
{
  USHORT Mask = 0;
  for (const std::u16string& Name : Names) {
    for (const SUITE_NAME& Suite : kSuiteNames) {
      // A name that is not in the table adds no bit.
      if (Name == Suite.Name) {
        Mask |= Suite.Bit;
      }
    }
  }
  // The name cannot tell which terminal bits were set, so the product type decides. "Terminal
  // Server" gives 0x0010 and then 0x0110; a server or domain controller keeps both, while a
  // workstation drops 0x0010 and ends at the 0x0100 its profile has.
  if ((Mask & kSuiteTerminal) != 0) {
    Mask |= kSuiteSingleUserTs;
    if (ProductType == kWorkstation) {
      Mask &= ~kSuiteTerminal;
    }
  }
  return Mask;
}

} // namespace

std::string SimPcProfileChoice()
{
  std::string Text = "the profiles are";
  for (const NAMED_PROFILE& Named : kProfiles) {
    // Comparing the address with the start of the array finds the first row, which gets a space
    // instead of a comma.
    Text += std::string(&Named == kProfiles ? " " : ", ") + Named.Name;
  }
  return Text;
}

// The name must match exactly, case included. When it does not, *Profile is left as it was.
bool SimPcFindProfile(const std::string& Name, SIMPC_PROFILE* Profile)
{
  for (const NAMED_PROFILE& Named : kProfiles) {
    if (Name == Named.Name) {
      *Profile = Named.Profile;
      return true;
    }
  }
  return false;
}

bool SimPcWriteProfile(const std::string& Name)
{
  const NAMED_PROFILE* Found = NULL;
  for (const NAMED_PROFILE& Named : kProfiles) {
    if (Name == Named.Name) {
      Found = &Named;
    }
  }
  // The name is settled before a key is opened, so an unknown one changes nothing in the registry.
  if (Found == NULL) {
    return false;
  }
  const SIMPC_PROFILE& Profile = Found->Profile;
  HANDLE Key = PnpRegOpen(kCurrentVersion, true);
  PnpRegWriteString(Key, u"CurrentVersion",
                    Wide(std::to_string(Profile.MajorVersion) + "." + std::to_string(Profile.MinorVersion)));
  PnpRegWriteString(Key, u"CurrentBuildNumber", Wide(std::to_string(Profile.BuildNumber)));
  // Without a service pack the value is deleted, or the text of an earlier profile would stay
  // behind.
  WriteText(Key, u"CSDVersion",
            Profile.ServicePackMajor == 0 ? u"" : Wide("Service Pack " + std::to_string(Profile.ServicePackMajor)));
  PnpRegWriteString(Key, u"ProductName", Found->ProductName);
  // An empty edition likewise removes the one a 6.x profile wrote before.
  WriteText(Key, u"EditionID", Found->EditionId);
  PnpRegClose(Key);
  Key = PnpRegOpen(kControlWindows, true);
  // The service pack as a number, major part in the high byte: Service Pack 1 is 0x0100. Reading
  // takes the pack from here and not from the text above.
  PnpRegWriteDword(Key, u"CSDVersion", (ULONG)Profile.ServicePackMajor << 8 | Profile.ServicePackMinor);
  PnpRegClose(Key);
  Key = PnpRegOpen(kProductOptions, true);
  PnpRegWriteString(Key, u"ProductType", ProductTypeText(Profile.ProductType));
  PnpRegWriteMultiString(Key, u"ProductSuite", SuiteNamesOf(Profile.SuiteMask));
  PnpRegClose(Key);
  Key = PnpRegOpen(kEnvironment, true);
  PnpRegWriteString(Key, u"PROCESSOR_ARCHITECTURE", Profile.Architecture == kAmd64 ? u"AMD64" : u"x86");
  PnpRegClose(Key);
  return true;
}

SIMPC_PROFILE SimPcReadProfile()
{
  std::u16string Text = ReadText(kCurrentVersion, u"CurrentVersion");
  // An empty version stands for a registry without a profile. The text is read again after the
  // write, since the parsing below needs it.
  if (Text.empty()) {
    SimPcWriteProfile(kProfiles[0].Name);
    Text = ReadText(kCurrentVersion, u"CurrentVersion");
  }
  // Each field is replaced below, so a missing value ends as zero, workstation or Intel and not as
  // the default profile's value.
  SIMPC_PROFILE Profile = kProfiles[0].Profile;
  size_t Offset = 0;
  Profile.MajorVersion = Number(Text, &Offset);
  // Steps over the dot, where the first call stopped.
  Offset++;
  Profile.MinorVersion = Number(Text, &Offset);
  Offset = 0;
  Profile.BuildNumber = Number(ReadText(kCurrentVersion, u"CurrentBuildNumber"), &Offset);
  ULONG ServicePack = 0;
  HANDLE Key = PnpRegOpen(kControlWindows, false);
  if (Key != NULL) {
    PnpRegReadDword(Key, u"CSDVersion", &ServicePack);
    PnpRegClose(Key);
  }
  // Undoes the packing of SimPcWriteProfile: 0x0100 gives major 1 and minor 0.
  Profile.ServicePackMajor = (USHORT)(ServicePack >> 8 & 0xFF);
  Profile.ServicePackMinor = (USHORT)(ServicePack & 0xFF);
  const std::u16string ProductType = ReadText(kProductOptions, u"ProductType");
  Profile.ProductType = ProductType == u"ServerNT"   ? kServer
                        : ProductType == u"LanmanNT" ? kDomainController
                                                     : kWorkstation;
  std::vector<std::u16string> Suites;
  Key = PnpRegOpen(kProductOptions, false);
  if (Key != NULL) {
    PnpRegReadMultiString(Key, u"ProductSuite", &Suites);
    PnpRegClose(Key);
  }
  // Needs ProductType to be read already, because it decides which terminal bit remains.
  Profile.SuiteMask = SuiteMaskOf(Suites, Profile.ProductType);
  Profile.ProductInfo = 0;
  // Before 6.0 the number stays 0; from 6.0 on an edition missing from kEditions also leaves it 0.
  if (Profile.MajorVersion >= 6) {
    const std::u16string Edition = ReadText(kCurrentVersion, u"EditionID");
    for (const EDITION& Known : kEditions) {
      if (Edition == Known.EditionId) {
        Profile.ProductInfo = Known.ProductInfo;
      }
    }
  }
  // Only 5.2 can set the flag. "Windows Server 2008 R2 Standard" contains " R2" too, but its
  // version 6.1 keeps it false.
  Profile.ServerR2 = Profile.MajorVersion == 5 && Profile.MinorVersion == 2 &&
                     ReadText(kCurrentVersion, u"ProductName").find(u" R2") != std::u16string::npos;
  Profile.Architecture = ReadText(kEnvironment, u"PROCESSOR_ARCHITECTURE") == u"AMD64" ? kAmd64 : kIntel;
  return Profile;
}

KI_VERSION SimPcKernelVersion(const SIMPC_PROFILE& Profile)
{
  static const char16_t* const ServicePacks[] = {u"", u"Service Pack 1", u"Service Pack 2", u"Service Pack 3",
                                                 u"Service Pack 4"};
  // A pack beyond the table counts as none, in the number as well as in the text, so the two
  // agree.
  const USHORT ServicePack = Profile.ServicePackMajor < ARRAYSIZE(ServicePacks) ? Profile.ServicePackMajor : 0;
  // The fourth field packs major, minor and service pack into one byte each: 6.1 with Service Pack
  // 1 gives 0x06010100, and 5.1 with Service Pack 3 gives 0x05010300.
  return KI_VERSION{Profile.MajorVersion, Profile.MinorVersion, Profile.BuildNumber,
                    Profile.MajorVersion << 24 | Profile.MinorVersion << 16 | (ULONG)ServicePack << 8,
                    ServicePacks[ServicePack]};
}
