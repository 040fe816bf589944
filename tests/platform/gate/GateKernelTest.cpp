// The gate over the real I/O manager: a driver in this process behind "\\.\GATETEST" and real client processes.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include <gate/GateKernelHost.h>
#include <kernel/dbg_capture.h>
#include <kernel/reg_store.h>

#include "GateHost.h"
#include "GateTestDriver.h"
#include "Journal.h"

namespace {

// Puts the test driver and the kernel's registry and debug capture behind the server of
// GateHostTest. The driver writes to m_Journal through a pointer, so it has to be unloaded before
// the fixture is destroyed.
class GateKernelTest : public GateHostTest {
protected:
  void SetUp() override
  {
    ASSERT_EQ(GateTestDriverLoad(&m_Journal), STATUS_SUCCESS);
    // The capture and the registry store outlive a single test, so what an earlier one left is
    // wiped before the server can take a client.
    kvdbg::DbgClearCapture();
    CmRegistryStore::Instance().Reset();
    GateHostTest::SetUp();
  }
  // Replaces the whole configuration and keeps only the machine folder. The DebugPrint callback
  // set by GateHostTest goes with it, which is why debug text is looked up in kvdbg here and not
  // with HasDebugLine.
  void Configure(GATE_SERVER_CONFIG* config) override { *config = GateKernelHostConfig(config->MachineFolder); }
  void TearDown() override
  {
    // The server stops first, so that it no longer has requests for the driver when that is
    // unloaded.
    GateHostTest::TearDown();
    GateTestDriverUnload();
  }
  // Counts whole lines, so "cleanup" does not include "cleanup completed".
  size_t Count(const std::string& line)
  {
    const std::vector<std::string> lines = m_Journal.Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  CJournal m_Journal;
};

// A REG_DWORD as a driver reads it, with ZwOpenKey and ZwQueryValueKey.
NTSTATUS DriverReadsDword(const char16_t* keyPath, const char16_t* valueName, ULONG* value)
{
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, keyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  // The structure takes 16 bytes with its data starting at 12, so these 20 bytes have room for 8
  // bytes of data. A value of 5 to 8 bytes is therefore read and then refused by the length check
  // below; a longer one already fails in the query.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG length = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
  // Closed before the status is looked at, so no path out leaves the handle open.
  ZwClose(key);
  auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (NT_SUCCESS(status) && (information->Type != REG_DWORD || information->DataLength != sizeof(ULONG))) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (NT_SUCCESS(status)) {
    memcpy(value, information->Data, sizeof(ULONG));
  }
  return status;
}

TEST_F(GateKernelTest, ClientDrivesTheDeviceThroughTheIoManager)
{
  const pid_t pid = Spawn(GateClientPath(false), "io");
  EXPECT_EQ(WaitExit(pid), 0);
  // The journal is read only after the server has let go of the client, because "close" is
  // expected as its last line.
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  const std::vector<std::string> lines = m_Journal.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), sizeof(void*) == 4 ? "create 32" : "create 64");
  // CancelIo, CancelIoEx and the reading thread's end cancelled a read each; the close's cleanup flushed one.
  EXPECT_EQ(Count("cancel"), 3u);
  EXPECT_EQ(Count("flush"), 1u);
  EXPECT_EQ(Count("cleanup"), 1u);
  EXPECT_EQ(lines.back(), "close");
  const std::vector<std::string> log = kvdbg::DbgCapturedTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "gate_client: done"), log.end());
}

TEST_F(GateKernelTest, KilledClientsFileSeesCleanupAndCloseWithItsReadCancelled)
{
  int output = -1;
  const pid_t pid = Spawn(GateClientPath(false), "hang", &output);
  ASSERT_TRUE(WaitReady(output));
  // The "ready" line does not prove that the read has reached the driver. Killing the client
  // earlier could leave "read pending" and "cancel" out of the journal.
  ASSERT_TRUE(m_Journal.WaitFor(static_cast<ULONG>(pid), "read pending", 5000));
  kill(pid, SIGKILL);
  WaitExit(pid);
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  const std::vector<std::string> expected = {sizeof(void*) == 4 ? "create 32" : "create 64", "read pending", "cancel",
                                             "cleanup", "close"};
  // The driver tells the process by the one that opened the file.
  EXPECT_EQ(m_Journal.Lines(static_cast<ULONG>(pid)), expected);
  // The full journal equals that of the one process, so no line was recorded under another process
  // id.
  EXPECT_EQ(m_Journal.Lines(), expected);
}

TEST_F(GateKernelTest, ProcessTicksCountFromTheKernelsBoot)
{
  int output = -1;
  const pid_t pid = Spawn(GateClientPath(false), "ticks", &output);
  char text[32] = {};
  // Reads one byte less than the buffer holds, so the zeros it was filled with still end the text
  // for strtoull.
  const ssize_t length = read(output, text, sizeof(text) - 1);
  close(output);
  EXPECT_EQ(WaitExit(pid), 0);
  ASSERT_GT(length, 0);
  // The interrupt time counts units of 100 ns, so 50,000,000 of them make 5000 ms. It is taken
  // after the client has ended, so the client's earlier reading cannot be the larger one.
  const ULONGLONG kernelMilliseconds = KeQueryInterruptTime() / 10000;
  const ULONGLONG clientMilliseconds = strtoull(text, nullptr, 10);
  EXPECT_LE(clientMilliseconds, kernelMilliseconds);
  EXPECT_LT(kernelMilliseconds - clientMilliseconds, 5000u);
}

TEST_F(GateKernelTest, RegistryWrittenByAProgramIsReadByADriver)
{
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "registry")), 0);
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  const char16_t* debugKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kvtest\\Debug";
  ULONG common = 0;
  ULONG capi = 0;
  ASSERT_EQ(DriverReadsDword(debugKey, u"common", &common), STATUS_SUCCESS);
  ASSERT_EQ(DriverReadsDword(debugKey, u"capi", &capi), STATUS_SUCCESS);
  EXPECT_EQ(common, 0x11u);
  EXPECT_EQ(capi, 0x80000001u);
  ULONG ignored = 0;
  // The key was opened by the two reads above, and a value of another type would give a different
  // status, so this one means that the value itself is absent.
  EXPECT_EQ(DriverReadsDword(debugKey, u"Name", &ignored), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(GateKernelTest, BufferedAndDirectControlsCarryShortAndLongBuffers)
{
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "controls")), 0);
  // The 32-bit client is run as well when it has been built; without it the test passes on the
  // first run alone.
  if (std::filesystem::exists(GateClientPath(true))) {
    EXPECT_EQ(WaitExit(Spawn(GateClientPath(true), "controls")), 0);
  }
}

TEST_F(GateKernelTest, SynchronousHandleTakesOneRequestAtATime)
{
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "synchronous")), 0);
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  // Only the read reached the driver while it pended; the write found no read left to complete.
  EXPECT_EQ(Count("read pending"), 1u);
  EXPECT_EQ(Count("cancel"), 1u);
}

TEST_F(GateKernelTest, CloseHandleWaitsForACleanupTheDriverPends)
{
  EXPECT_EQ(WaitExit(Spawn(GateClientPath(false), "pendcleanup")), 0);
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  // The order is the point: "close" may appear only after the pended cleanup has completed.
  const std::vector<std::string> expected = {sizeof(void*) == 4 ? "create 32" : "create 64", "cleanup",
                                             "cleanup completed", "close"};
  EXPECT_EQ(m_Journal.Lines(), expected);
}

TEST_F(GateKernelTest, ThirtyTwoBitClientIsSeenAsOneByTheDriver)
{
  if (sizeof(void*) == 4) {
    GTEST_SKIP() << "this host is the 32-bit build; every client of it is a 32-bit one";
  }
  if (!std::filesystem::exists(GateClientPath(true))) {
    GTEST_SKIP() << "no 32-bit build beside this one";
  }
  // Both clients are started before either is waited for, so their journal lines may mix; the
  // checks below count lines and do not compare their order.
  const pid_t wide = Spawn(GateClientPath(false), "io");
  const pid_t narrow = Spawn(GateClientPath(true), "io");
  EXPECT_EQ(WaitExit(wide), 0);
  EXPECT_EQ(WaitExit(narrow), 0);
  ASSERT_TRUE(m_Server->WaitForNoConnections(5000));
  EXPECT_EQ(Count("create 32"), 1u);
  EXPECT_EQ(Count("create 64"), 1u);
  EXPECT_EQ(Count("close"), 2u);
}

} // namespace
