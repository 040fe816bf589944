/*
 * Answers a driver's questions about the Windows version and about which kernel routines exist.
 * The reported version and a set of hidden routine names sit in one process-wide state under a
 * mutex, where control functions change them. MmGetSystemRoutineAddress consults the hidden names
 * first and only then searches the kernel image's own exports.
 */
#include <dlfcn.h>

#include <mutex>
#include <set>
#include <string>

#include "ke_control.h"

namespace {

struct VERSION_STATE {
  std::mutex Lock;
  KI_VERSION Version{6, 1, 7601, 0x06010100, u"Service Pack 1"};
  std::set<std::string> Hidden;
};

VERSION_STATE& VersionState()
{
  static VERSION_STATE* State = new VERSION_STATE;
  return *State;
}

// Only names the kernel image itself exports resolve, never those of the libraries beneath it.
PVOID LookUpKernelExport(const std::string& Name)
{
  Dl_info Self;
  if (!dladdr((const void*)&LookUpKernelExport, &Self)) {
    return NULL;
  }
  // RTLD_NOLOAD only yields a handle to the image already in memory. The dlclose below gives that
  // handle back, and the image stays mapped because this code is running from it.
  void* Image = dlopen(Self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (Image == NULL) {
    return NULL;
  }
  void* Routine = dlsym(Image, Name.c_str());
  dlclose(Image);
  Dl_info Found;
  // dlsym on a handle also searches the image's dependencies. A name such as malloc would be found
  // in the C library, whose base address differs, and so is refused.
  if (Routine == NULL || !dladdr(Routine, &Found) || Found.dli_fbase != Self.dli_fbase) {
    return NULL;
  }
  return Routine;
}

} // namespace

void KiSetVersion(const KI_VERSION& Version)
{
  VERSION_STATE& State = VersionState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.Version = Version;
}

KI_VERSION KiGetVersion()
{
  VERSION_STATE& State = VersionState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  return State.Version;
}

// Present only lifts an earlier hiding; it cannot make a name resolve that the image does not
// export.
void KiSetSystemRoutinePresent(const char* RoutineName, bool Present)
{
  VERSION_STATE& State = VersionState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  if (Present) {
    State.Hidden.erase(RoutineName);
  } else {
    State.Hidden.insert(RoutineName);
  }
}

void KiResetSystemRoutines()
{
  VERSION_STATE& State = VersionState();
  std::lock_guard<std::mutex> Guard(State.Lock);
  State.Hidden.clear();
}

extern "C" {

BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion)
{
  KI_VERSION Version = KiGetVersion();
  if (MajorVersion != NULL) {
    *MajorVersion = Version.MajorVersion;
  }
  if (MinorVersion != NULL) {
    *MinorVersion = Version.MinorVersion;
  }
  if (BuildNumber != NULL) {
    *BuildNumber = Version.BuildNumber;
  }
  if (CSDVersion != NULL) {
    RtlInitUnicodeString(CSDVersion, (PCWSTR)Version.CSDVersion);
  }
  // FALSE tells the driver that this is not a checked build.
  return FALSE;
}

BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version)
{
  // With the initial 0x06010100, a query for 0x06000000 gives TRUE and one for 0x06020000 gives
  // FALSE.
  return (BOOLEAN)(Version <= KiGetVersion().NtddiVersion);
}

PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
  if (SystemRoutineName == NULL || SystemRoutineName->Buffer == NULL) {
    return NULL;
  }
  std::string Name;
  // Length counts bytes, so 8 means four characters, and no terminator is needed.
  for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); i++) {
    WCHAR Ch = SystemRoutineName->Buffer[i];
    if (Ch == 0 || Ch > 0x7F) {
      return NULL;
    }
    Name.push_back((char)Ch);
  }
  {
    VERSION_STATE& State = VersionState();
    std::lock_guard<std::mutex> Guard(State.Lock);
    if (State.Hidden.count(Name) != 0) {
      return NULL;
    }
  }
  return LookUpKernelExport(Name);
}

} // extern "C"
