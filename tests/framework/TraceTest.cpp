#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KDebugTrace.h"
#include "KMemory.h"
#include "KTraceKernel.h"
#include "dbg_capture.h"
#include "ImageEntry.h"
#include "ke_control.h"

namespace {

constexpr const char* Image = "fwtest";

// A trace object named "capi" on a clock that stands at 1234 ms, with 1-ms ticks.
class TraceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiUseManualClock(1234 * 10000ull);
    KiSetTimeIncrement(10000);
    m_saved = g_pDebugTrace;
    m_trace.emplace();
    m_trace->setName("capi");
    g_pDebugTrace = &*m_trace;
    kvdbg::DbgClearCapture();
  }

  void TearDown() override
  {
    g_pDebugTrace = m_saved;
    m_trace.reset();
    KiSetTimeIncrement(156250);
    KiUseRealClock();
    kvdbg::DbgClearCapture();
  }

  static std::vector<std::string> rawLines()
  {
    std::vector<std::string> lines;
    for (const kvdbg::DbgLine& line : kvdbg::DbgCapturedLines(Image)) {
      lines.push_back(line.text);
    }
    return lines;
  }

  static std::string prefixed(const std::string& text, ULONG indent = 0)
  {
    return "capi    :       1234 " + std::string(indent, ' ') + text + "\n";
  }

  std::optional<KDebugTrace> m_trace;
  KDebugTrace* m_saved = nullptr;
};

TEST_F(TraceTest, LineCarriesPaddedNameAndTenColumnStamp)
{
  dbPrint(dbInfo, "AddDevice(), <%ws%d> enter pdo  %p", u"CAPI20", 1, reinterpret_cast<void*>(0xABC));
  std::string pointer(2 * sizeof(void*) - 3, '0');
  EXPECT_EQ(std::vector<std::string>{prefixed("AddDevice(), <CAPI201> enter pdo  " + pointer + "ABC")}, rawLines());
}

TEST_F(TraceTest, StampCountsMillisecondsFromTickCountAndIncrement)
{
  KiAdvanceClock(4321 * 10000ull - 1234 * 10000ull);
  dbPrint(dbInfo, "later");
  EXPECT_EQ(4321u, dbTime());
  EXPECT_EQ(std::vector<std::string>{"capi    :       4321 later\n"}, rawLines());
}

TEST_F(TraceTest, EnterAndExitMoveTheIndentWithinZeroToFifteen)
{
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    dbPrint(dbEnter, "enter %d", i);
    expected.push_back(prefixed("enter " + std::to_string(i), i < 15 ? i : 15));
  }
  expected.push_back("!! Max IndentLevel exceeded - Check for missing dbExit\n");
  dbPrint(dbEnter | dbInfo, "still held");
  expected.push_back(prefixed("still held", 15));
  EXPECT_EQ(15u, m_trace->indentLevel());

  dbPrint(dbExit, "exit");
  expected.push_back(prefixed("exit", 14));
  dbPrint(dbEnter, "up again");
  expected.push_back(prefixed("up again", 14));
  dbPrint(dbEnter, "over again");
  expected.push_back(prefixed("over again", 15));
  expected.push_back("!! Max IndentLevel exceeded - Check for missing dbExit\n");
  EXPECT_EQ(expected, rawLines());
}

// Threads share the indent level: racing enter and exit lines keep it within 0 to 15, and every line keeps its
// prefix, stamp and a pad of at most 15 blanks.
TEST_F(TraceTest, ConcurrentEnterAndExitLinesKeepTheIndentInRange)
{
  auto writer = [](ULONG flags) {
    for (int i = 0; i < 2000; ++i) {
      dbPrint(flags, "x");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(writer, t % 2 == 0 ? dbExit : dbEnter);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(m_trace->indentLevel(), KDebugTrace::MaxIndentLevel);
  for (const std::string& line : rawLines()) {
    if (line[0] == '!') {
      continue;
    }
    ASSERT_EQ(0u, line.rfind("capi    :       1234 ", 0)) << line;
    ASSERT_LE(line.size(), prefixed("x", 15).size()) << line;
  }
}

TEST_F(TraceTest, ExitAtIndentZeroStaysAtZero)
{
  dbPrint(dbExit | dbInfo, "exit");
  dbPrint(dbInfo, "plain");
  EXPECT_EQ((std::vector<std::string>{prefixed("exit"), prefixed("plain")}), rawLines());
  EXPECT_EQ(0u, m_trace->indentLevel());
}

TEST_F(TraceTest, NameLongerThanEightIsCutToNineCharacters)
{
  m_trace->setName("verylongname");
  dbPrint(dbInfo, "x");
  EXPECT_EQ(std::vector<std::string>{"verylongn       1234 x\n"}, rawLines());
}

TEST_F(TraceTest, OverlongTextIsCutSoTheLineEndStillFits)
{
  for (int i = 0; i < 3; ++i) {
    dbPrint(dbEnter, "in");
  }
  std::string text(700, 'y');
  dbPrint(dbInfo, "%s", text.c_str());
  std::vector<std::string> lines = rawLines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(511u, lines[3].size());
  EXPECT_EQ(prefixed(std::string(511 - 21 - 3 - 1, 'y'), 3), lines[3]);
}

// Before the driver names its trace, a line is the text alone, whole.
TEST_F(TraceTest, LineBeforeTheNameIsSetIsPrintedWholeWithoutPrefix)
{
  KDebugTrace unnamed;
  g_pDebugTrace = &unnamed;
  std::string text = "registry entry <capi> missing error C0000034, use default 0 " + std::string(300, 'z');
  dbPrint(dbInfo, "%s", text.c_str());
  dbPrint(dbEnter, "no indent either");
  dbPrint(dbInfo, "after");
  EXPECT_EQ((std::vector<std::string>{text + "\n", "no indent either\n", "after\n"}), rawLines());
  g_pDebugTrace = &*m_trace;
}

TEST_F(TraceTest, HexDumpPutsHexFromColumn21AndTextFromColumn70)
{
  UCHAR data[17];
  for (int i = 0; i < 16; ++i) {
    data[i] = static_cast<UCHAR>('A' + i);
  }
  data[2] = '!';
  data[3] = 0x80;
  data[4] = 0x1F;
  data[16] = 0x7E;
  dbDumpTitled("frame", data, sizeof(data));

  std::vector<std::string> lines = rawLines();
  ASSERT_EQ(3u, lines.size());
  char pointer[32];
  _snprintf(pointer, sizeof(pointer), "%p", static_cast<void*>(data));
  EXPECT_EQ(prefixed(std::string("dump ") + pointer + " - len 17 (frame)"), lines[0]);
  EXPECT_EQ(std::string(21, ' ') + "41 42 21 80 1F 46 47 48 49 4A 4B 4C 4D 4E 4F 50- AB...FGHIJKLMNOP\r\n", lines[1]);
  EXPECT_EQ(std::string(21, ' ') + "7E" + std::string(68 - 23, ' ') + "- ~\r\n", lines[2]);
}

TEST_F(TraceTest, HexDumpOfNothingPrintsOnlyTheTitle)
{
  dbDumpTitled("empty", nullptr, 0);
  dbDump(nullptr, 0);
  ASSERT_EQ(1u, rawLines().size());
}

struct NameCase {
  const char* (*lookup)(KDebugTrace*, ULONG);
  ULONG code;
  const char* expected;
};

TEST_F(TraceTest, NameTablesAnswerKnownAndUnknownCodes)
{
  const NameCase cases[] = {
      {irpMajorName, 0, "IRP_MJ_CREATE"},
      {irpMajorName, 14, "IRP_MJ_DEVICE_CONTROL"},
      {irpMajorName, 22, "IRP_MJ_SET_POWER"},
      {irpMajorName, 27, "IRP_MJ_PNP"},
      {irpMajorName, 28, "unknown IRP_MJ_MAJOR"},
      {pnpMinorName, 0, "IRP_MN_START_DEVICE"},
      {pnpMinorName, 0x0E, "IRP_MN_undefined"},
      {pnpMinorName, 0x17, "IRP_MN_SURPRISE_REMOVAL"},
      {pnpMinorName, 0x18, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
      {pnpMinorName, 0x19, "<unknown PnP minor code>"},
      {wmiMinorName, 0, "IRP_MN_QUERY_ALL_DATA"},
      {wmiMinorName, 9, "IRP_MN_EXECUTE_METHOD"},
      {wmiMinorName, 0x1A, "<unknown WMI minor code 1A>"},
      {powerMinorName, 2, "IRP_IRP_MN_SET_POWER"},
      {powerMinorName, 3, "IRP_MN_QUERY_POWER"},
      {powerMinorName, 4, "<unknown POWER minor code 4>"},
      {systemPowerStateName, 1, "PowerSystemWorking"},
      {systemPowerStateName, 7, "PowerSystemMaximum"},
      {systemPowerStateName, 8, "!! unknown SYSTEM_POWER_STATE !!"},
      {devicePowerStateName, 4, "PowerDeviceD3"},
      {devicePowerStateName, 6, "!! unknown DEVICE_POWER_STATE !!"},
  };
  for (const NameCase& c : cases) {
    EXPECT_STREQ(c.expected, c.lookup(&*m_trace, c.code)) << c.code;
  }
}

TEST(GuidText, MatchesTheStandardUuidForm)
{
  struct {
    GUID guid;
    const char* text;
  } const cases[] = {
      {{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
       "{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
      {{0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}},
       "{CB3A4004-46F0-11D0-B08F-00609713053F}"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.text, guidToText(c.guid));
  }
}

TEST_F(TraceTest, DeviceCapabilitiesAreDumpedOnlyUnderTheInfoBit)
{
  DEVICE_CAPABILITIES caps = {};
  caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
    caps.DeviceState[s] = PowerDeviceD3;
  }
  caps.SystemWake = PowerSystemSleeping3;
  caps.DeviceWake = PowerDeviceD2;

  commonMask = 0;
  dbDeviceCapabilities(&caps, "pdo");
  EXPECT_TRUE(rawLines().empty());

  commonMask = DBG_INFO;
  dbDeviceCapabilities(&caps, "pdo");
  commonMask = 0;
  EXPECT_EQ((std::vector<std::string>{
                prefixed("device capabilities (pdo)"),
                prefixed(" PowerSystemUnspecified - PowerDeviceUnspecified"),
                prefixed(" PowerSystemWorking - PowerDeviceD0"),
                prefixed(" PowerSystemSleeping1 - PowerDeviceD3"),
                prefixed(" PowerSystemSleeping2 - PowerDeviceD3"),
                prefixed(" PowerSystemSleeping3 - PowerDeviceD3"),
                prefixed(" PowerSystemHibernate - PowerDeviceD3"),
                prefixed(" PowerSystemShutdown - PowerDeviceD3"),
                prefixed(" system wake is <PowerSystemSleeping3>"),
                prefixed(" device wake is <PowerDeviceD2>"),
            }),
            rawLines());
}

struct IrpLineCase {
  UCHAR major;
  UCHAR minor;
  bool withFile;
  std::string detail;
};

TEST_F(TraceTest, IrpLineNamesTheMajorFunctionAndItsDetail)
{
  FILE_OBJECT file = {};
  file.FsContext = reinterpret_cast<PVOID>(0x1234);
  std::string fsContext = "FsContext " + std::string(2 * sizeof(void*) - 4, '0') + "1234";
  const IrpLineCase cases[] = {
      {IRP_MJ_CLOSE, 0, true, fsContext},
      {IRP_MJ_CLEANUP, 0, false, ""},
      {IRP_MJ_READ, 0, false, "64 bytes"},
      {IRP_MJ_WRITE, 0, false, "64 bytes"},
      {IRP_MJ_POWER, 2, false, "IRP_IRP_MN_SET_POWER"},
      {IRP_MJ_POWER, 7, false, "<unknown POWER minor code 7>"},
      {IRP_MJ_SYSTEM_CONTROL, 8, false, "IRP_MN_REGINFO"},
      {IRP_MJ_PNP, 0x17, false, "IRP_MN_SURPRISE_REMOVAL"},
      {IRP_MJ_DEVICE_CONTROL, 0, false, ""},
  };
  for (const IrpLineCase& c : cases) {
    kvdbg::DbgClearCapture();
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(nullptr, irp);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = c.major;
    stack->MinorFunction = c.minor;
    stack->FileObject = c.withFile ? &file : nullptr;
    stack->Parameters.Read.Length = 64;
    dbTraceIrp(&*m_trace, irp);
    char address[16];
    _snprintf(address, sizeof(address), "%X", static_cast<UINT>(reinterpret_cast<ULONG_PTR>(irp)));
    std::string expected = ">> " + std::string(irpMajorName(&*m_trace, c.major)) + " " + c.detail + " " + address;
    EXPECT_EQ(std::vector<std::string>{prefixed(expected)}, rawLines());
    IoSkipCurrentIrpStackLocation(irp);
    IoFreeIrp(irp);
  }
}

struct VersionCase {
  bool routinePresent;
  ULONG grantedNtddi;
  ULONG major;
  ULONG minor;
  ULONG asked;
  bool expected;
};

TEST(NtDdiVersion, AsksTheKernelRoutineOrComparesWholeVersions)
{
  const VersionCase cases[] = {
      {true, 0x06010000, 6, 1, 0x06010000, true}, {true, 0x06010000, 6, 1, 0x06020000, false},
      {true, 0x06010100, 6, 1, 0x06010100, true}, {false, 0, 6, 0, 0x06000000, true},
      {false, 0, 6, 0, 0x06010000, false},        {false, 0, 6, 1, 0x06000000, true},
      {false, 0, 6, 1, 0x06000100, false}, // a service-pack version cannot be told without the routine
      {false, 0, 5, 1, 0x06000000, false},
  };
  KI_VERSION saved = KiGetVersion();
  for (const VersionCase& c : cases) {
    KI_VERSION version = saved;
    version.MajorVersion = c.major;
    version.MinorVersion = c.minor;
    version.NtddiVersion = c.grantedNtddi;
    KiSetVersion(version);
    KiSetSystemRoutinePresent("RtlIsNtDdiVersionAvailable", c.routinePresent);
    EXPECT_EQ(c.expected, isNtDdiVersionAvailable(c.asked)) << std::hex << c.asked;
  }
  KiResetSystemRoutines();
  KiSetVersion(saved);
}

TEST(PoolOperators, AllocateWithTheDriversTagAndGiveNullOnFailure)
{
  EXPECT_EQ(nullptr, fwtestNew(0));

  void* block = fwtestNew(40);
  ASSERT_NE(nullptr, block);
  bool tagged = false;
  for (const KI_POOL_USAGE& usage : KiPoolQueryModule(Image)) {
    tagged = tagged || (usage.Tag == FrameworkPoolTag && usage.Blocks >= 1);
  }
  EXPECT_TRUE(tagged);
  EXPECT_EQ("nplt", KiPoolTagText(FrameworkPoolTag));
  fwtestDelete(block);

  KiPoolFailAfter(0, 1, Image);
  EXPECT_EQ(nullptr, fwtestNew(40));
  KiPoolClearFailures();

  void* paged = fwtestNewPaged(16);
  EXPECT_NE(nullptr, paged);
  fwtestDelete(paged);
  fwtestDelete(nullptr);
}

} // namespace
