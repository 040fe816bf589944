// The PC's Windows profile: `simpc profile` writes it into the PC's registry, and from the next boot the kernel and
// programs of both widths see the same Windows (version, service pack, product type and suite, edition, processor,
// WOW64 and the system folders that go with it).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <ChildProcess.h>
#include <RunningPc.h>

namespace {

// Runs a simulated PC under different Windows profiles and compares what a probe program prints
// inside it with a line built from a table row. The row feeds both Expected, for the probe's
// output, and KernelLine, for the text looked up in the PC's debug log. The tests drive the PC
// through a CRunningPc on a machine folder below the fixture's temporary root, and the probe is
// started on that same folder. A profile has to be requested before the boot that is meant to show
// it.
struct PROFILE_ROW {
  const char* Name;
  unsigned Major, Minor, Build, ServicePack, ProductType, SuiteMask;
  unsigned ProductInfo; // on 6.x
  bool Amd64;
};

// Tests pick rows by position: 1 is xp, 3 is 2003 and 6 is 7-x64. A row inserted before these
// shifts them, so add new rows at the end or adjust the indexes.
const PROFILE_ROW kRows[] = {
    {"2000", 5, 0, 2195, 4, 1, 0x0000, 0, false},        {"xp", 5, 1, 2600, 3, 1, 0x0100, 0, false},
    {"xp-x64", 5, 2, 3790, 2, 1, 0x0100, 0, true},       {"2003", 5, 2, 3790, 2, 3, 0x0110, 0, false},
    {"vista-x64", 6, 0, 6002, 2, 1, 0x0100, 0x01, true}, {"7-x86", 6, 1, 7601, 1, 1, 0x0100, 0x30, false},
    {"7-x64", 6, 1, 7601, 1, 1, 0x0100, 0x30, true},     {"2008r2", 6, 1, 7601, 1, 3, 0x0110, 0x07, true},
};

// The probe's line for a program of the given width on the row's Windows.
std::string Expected(const PROFILE_ROW& row, bool program32)
{
  const std::string servicePack = row.ServicePack != 0 ? "Service Pack " + std::to_string(row.ServicePack) : "";
  // WOW64 needs both a 64-bit Windows and a 32-bit program; a 32-bit program on 7-x86 runs
  // natively and expects "wow64 0".
  const bool wow64 = row.Amd64 && program32;
  char product[32];
  // Before 6.0 the product field reads "unknown 0x0", as those rows hold 0; 7-x64 gives "0x30".
  snprintf(product, sizeof(product), row.Major >= 6 ? "0x%X" : "unknown 0x%X", row.ProductInfo);
  char line[512];
  // A 32-bit program on 7-x64 expects "native 9 own 0 wow64 1" and SysWOW64 as its system folder;
  // a 64-bit one there expects "own 9 wow64 0" and System32. The registry version must stay the
  // last field, because a test below cuts the line at " registry " to replace it.
  snprintf(line, sizeof(line),
           "%u.%u.%u \"%s\" sp %u.0 type %u suite 0x%04X small %u.%u.%u \"%s\" product %s r2 0 native %u own %u "
           "wow64 %d system %s wow64system %s registry %u.%u",
           row.Major, row.Minor, row.Build, servicePack.c_str(), row.ServicePack, row.ProductType, row.SuiteMask,
           row.Major, row.Minor, row.Build, servicePack.c_str(), product, row.Amd64 ? 9u : 0u,
           row.Amd64 && !program32 ? 9u : 0u, wow64 ? 1 : 0, wow64 ? "C:\\Windows\\SysWOW64" : "C:\\Windows\\System32",
           row.Amd64 ? "C:\\Windows\\SysWOW64" : "none", row.Major, row.Minor);
  return line;
}

// The kernel's boot line: what PsGetVersion answers the drivers.
std::string KernelLine(const PROFILE_ROW& row)
{
  // For 7-x64 this gives "simpc: Windows 6.1 build 7601 Service Pack 1, x64".
  return "simpc: Windows " + std::to_string(row.Major) + "." + std::to_string(row.Minor) + " build " +
         std::to_string(row.Build) +
         (row.ServicePack != 0 ? " Service Pack " + std::to_string(row.ServicePack) : std::string()) + ", " +
         (row.Amd64 ? "x64" : "x86");
}

struct PROBE {
  std::string Path;
  bool Program32;
};

// This build's probe and, beside a 64-bit build, the -m32 one.
std::vector<PROBE> Probes()
{
  // The first entry exists in both builds, so tests that need just one probe take index 0 and read
  // its width from Program32.
  std::vector<PROBE> probes = {{KV_PROFILE_PROBE, sizeof(void*) == 4}};
  if (sizeof(void*) == 8 && std::filesystem::exists(KV_PROFILE_PROBE32)) {
    probes.push_back({KV_PROFILE_PROBE32, true});
  } else if (sizeof(void*) == 8) {
    std::cout << "[   NOTE   ] no -m32 probe at " KV_PROFILE_PROBE32 ": the 32-bit part is skipped\n";
  }
  return probes;
}

class SimPcProfileTest : public ::testing::Test {
protected:
  static constexpr int kBound = CRunningPc::kBoundMilliseconds;

  void SetUp() override
  {
    char folder[] = "/tmp/kvprofilepc.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Root = folder;
  }
  void TearDown() override { std::filesystem::remove_all(m_Root); }

  // A failure here cannot use ASSERT, which needs a void function; the line stays empty instead
  // and fails the caller's comparison with Expected. The output is read before the pipe is closed
  // and the exit awaited, each wait with its own bound.
  std::string Probe(const PROBE& probe, const std::string& machine)
  {
    int output = -1;
    const pid_t pid = StartChild({probe.Path}, machine, &output);
    std::string line;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      ReadChildLine(output, &line, kBound);
      close(output);
      EXPECT_EQ(WaitChildExit(pid, kBound), 0);
    }
    return line;
  }

  static std::string Log(const std::string& machine)
  {
    std::ifstream file(machine + "/debug.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  std::string m_Root;
};

TEST_F(SimPcProfileTest, EveryProfileIsTheSameWindowsToTheKernelAndToProgramsOfBothWidths)
{
  for (const PROFILE_ROW& row : kRows) {
    SCOPED_TRACE(row.Name);
    // Each row gets a machine folder of its own, so no registry carries over from the previous
    // profile.
    const std::string machine = m_Root + "/" + row.Name;
    CRunningPc pc(SIMPC_PATH, machine);
    ASSERT_TRUE(pc.Answers("profile", {row.Name}, "ok"));
    ASSERT_TRUE(pc.Boot());
    for (const PROBE& probe : Probes()) {
      EXPECT_EQ(Probe(probe, machine), Expected(row, probe.Program32)) << probe.Path;
    }
    EXPECT_NE(Log(machine).find(KernelLine(row) + "\n"), std::string::npos);
    // Checked in both directions: the folder's cmd.exe must be there on x64 rows and missing on
    // x86 ones.
    EXPECT_EQ(std::filesystem::exists(machine + "/C/Windows/SysWOW64/cmd.exe"), row.Amd64);
    EXPECT_TRUE(pc.ShutDown());
  }
}

TEST_F(SimPcProfileTest, ANewPcIsWindows7X64AndARunningOneTakesItsNewProfileAtTheNextBoot)
{
  const PROFILE_ROW& seven = kRows[6];
  const PROFILE_ROW& xp = kRows[1];
  ASSERT_STREQ(seven.Name, "7-x64");
  const std::string machine = m_Root + "/pc";
  CRunningPc pc(SIMPC_PATH, machine);
  ASSERT_TRUE(pc.Boot());
  const PROBE probe = Probes()[0];
  EXPECT_EQ(Probe(probe, machine), Expected(seven, probe.Program32));
  EXPECT_TRUE(pc.Answers("profile", {"xp"}, "profile xp from the next boot"));
  // The registry holds it at once; the running Windows stays what it booted as.
  const std::string running = Expected(seven, probe.Program32);
  // Everything up to " registry " must still describe 7-x64, while the last field already reads
  // 5.1, the version of xp.
  EXPECT_EQ(Probe(probe, machine), running.substr(0, running.rfind(" registry ")) + " registry 5.1");
  EXPECT_TRUE(pc.ShutDown());
  ASSERT_TRUE(pc.Boot());
  EXPECT_EQ(Probe(probe, machine), Expected(xp, probe.Program32));
  EXPECT_TRUE(pc.ShutDown());
}

TEST_F(SimPcProfileTest, AnUnknownProfileIsRefusedAndChangesNothing)
{
  const std::string machine = m_Root + "/pc";
  CRunningPc pc(SIMPC_PATH, machine);
  // 2003 differs from the profile a new PC has, so a refused request that reset or replaced the
  // setting would show in the probe's line after the boot.
  ASSERT_TRUE(pc.Request("profile", {"2003"}));
  // These are near misses: a bare prefix of two names, a name in the wrong case, an unknown name
  // and an empty one.
  for (const char* name : {"7", "XP", "win95", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pc.Request("profile", {name}));
  }
  // A valid name followed by a second argument is refused as a whole, so xp must not take effect
  // either.
  EXPECT_FALSE(pc.Request("profile", {"xp", "more"}));
  ASSERT_TRUE(pc.Boot());
  EXPECT_FALSE(pc.Request("profile", {"vista"}));
  EXPECT_EQ(Probe(Probes()[0], machine), Expected(kRows[3], Probes()[0].Program32));
  EXPECT_TRUE(pc.ShutDown());
}

} // namespace
