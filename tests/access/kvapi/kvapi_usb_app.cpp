// A kvapi program on a running PC with kvusb and the adapter model, as the package's programs use kvapi with device
// events off. It plugs and unplugs its adapters itself (simpc on the PC that KV_MACHINE names): units 1 and 3 are
// plugged, unit 1 goes and comes back while a channel on it is open. "hang-open" and "open-again" are single runs
// on a PC whose one adapter the PC test plugged.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <CapiDeviceIo.h>
#include <KvUsbInterface.h>

#include "../../pc/machine/SimPcProgram.h"
#include "KvApiChecks.h"
#include "KvApiLibrary.h"

namespace {

constexpr int kStream = 19;
constexpr const char* kUnit1 = "\\\\.\\Telvex3000_1";
constexpr const char* kUnit3 = "\\\\.\\Telvex3000_3";

KVAPI_LIBRARY g_Kvapi;

std::string Machine()
{
  return getenv("KV_MACHINE");
}

// Plugs an adapter whose line answers to the number (its serial number tells it from the others); the port it went
// into, 0 when it did not plug.
ULONG Plug(const std::string& msn)
{
  const SIMPC_RESULT plugged = Simpc("plug " + Machine() + " adapter --msn " + msn + " --serial KV30000" + msn);
  EXPECT_EQ(plugged.Exit, 0) << plugged.Output;
  const size_t at = plugged.Output.find("port ");
  return at == std::string::npos ? 0 : static_cast<ULONG>(strtoul(plugged.Output.c_str() + at + 5, nullptr, 10));
}

void Unplug(ULONG port)
{
  EXPECT_EQ(Simpc("unplug " + Machine() + " " + std::to_string(port)).Exit, 0);
}

// What the enumeration names now: device name and product of each adapter.
std::vector<std::string> Adapters()
{
  FOUND found;
  g_Kvapi.EnumAdapterEx(&found, RecordAdapter);
  return found.Names;
}

// Waits until the enumeration names these adapters (a plug or unplug is over once kvusb has heard of it); the last
// answer.
std::vector<std::string> WaitForAdapters(const std::vector<std::string>& expected)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  for (;;) {
    std::vector<std::string> names = Adapters();
    if (names == expected || std::chrono::steady_clock::now() > deadline) {
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

const std::vector<std::string> kBothUnits = {kUnit1, "TELVEX3000_101", kUnit3, "TELVEX3000_103"};

void RecordDeviceEvent(void* userData, int event, int, void*, SIZE_T)
{
  static_cast<std::vector<int>*>(userData)->push_back(event);
}

class KvApiUsbTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { PlugUnitsOneAndThree(); }

  // Units 1, 2 and 3 plugged in that order, then unit 2 unplugged.
  static void PlugUnitsOneAndThree()
  {
    s_Port1 = Plug("101");
    const ULONG port2 = Plug("102");
    s_Port3 = Plug("103");
    Unplug(port2);
  }

  void TearDown() override
  {
    if (m_Channel != nullptr) {
      EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
    }
  }

  // Writes the block; it comes back as read with kvusb's stream byte in front, and its buffer is handed back.
  void ExpectLoopback(std::vector<UCHAR>& block)
  {
    const size_t data = m_Events.Snapshot(KV_EVENT_DATA).size();
    const size_t done = m_Events.Snapshot(KV_EVENT_WRITE_DONE).size();
    ASSERT_EQ(g_Kvapi.Write(m_Channel, block.data(), static_cast<DWORD>(block.size()), 0), 0u);
    const std::vector<CHANNEL_EVENT> blocks = m_Events.WaitFor(KV_EVENT_DATA, data + 1);
    ASSERT_EQ(blocks.size(), data + 1) << "block of " << block.size() << " bytes";
    std::vector<UCHAR> expected = block;
    expected[0] = kStream;
    EXPECT_EQ(blocks.back().Data, expected);
    EXPECT_EQ(blocks.back().ChannelId, kStream);
    const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, done + 1);
    ASSERT_EQ(handed.size(), done + 1);
    EXPECT_EQ(handed.back().Buffer, block.data());
  }

  // kvInit with device events on (their types go into m_DeviceEvents), then stream 19 of unit 1 opened and the
  // block looped back.
  void OpenWithDeviceEvents(std::vector<UCHAR>& block)
  {
    ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
    ASSERT_EQ(g_Kvapi.Init(RecordDeviceEvent, &m_DeviceEvents, 1), 0u);
    int header = 0;
    ASSERT_EQ(g_Kvapi.Open(&m_Channel, &header, kUnit1, kStream, RecordEvent, &m_Events), 0u);
    ExpectLoopback(block);
  }

  // The channel closed, then kvDone, which deletes the closed channels.
  void CloseAndDone()
  {
    EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
    m_Channel = nullptr;
    EXPECT_EQ(g_Kvapi.Done(), 0u);
  }

  static ULONG s_Port1;
  static ULONG s_Port3;
  CEvents m_Events;
  HANDLE m_Channel = nullptr;
  std::vector<int> m_DeviceEvents;
};

ULONG KvApiUsbTest::s_Port1 = 0;
ULONG KvApiUsbTest::s_Port3 = 0;

TEST_F(KvApiUsbTest, EnumerationListsUnitsOneAndThreeInOrderWithTheirProducts)
{
  EXPECT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
}

TEST_F(KvApiUsbTest, StreamsBelowThreeAreRefusedByKvusb)
{
  ExpectStreamsBelowThreeRefused(g_Kvapi, kUnit1, &m_Events);
}

// The masks kvusb traces by now, as its debug device answers them.
std::vector<DWORD> KvusbLiveMasks()
{
  HANDLE device = CreateFileA(KVUSB_USER_DEBUG_DEVICE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  KVUSB_TRACE_MASKS masks = {0xEEEE, 0xEEEE};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, IOCTL_KV_GET_TRACE_MASKS, nullptr, 0, &masks, sizeof(masks), &returned, nullptr));
  EXPECT_EQ(returned, sizeof(masks));
  CloseHandle(device);
  return {masks.common, masks.usb};
}

// kvSetTraceSetting gives kvusb its pair at once and keeps all three drivers' pairs in the registry, where
// kvGetTraceSetting reads them back (kvcapi and kvmpa are not on this PC: theirs are only stored). The masks end
// at zero again.
TEST_F(KvApiUsbTest, TraceSettingsGoLiveToKvusbAndIntoTheRegistry)
{
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  for (const std::vector<DWORD>& set :
       {std::vector<DWORD>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, std::vector<DWORD>(6, 0)}) {
    EXPECT_EQ(g_Kvapi.SetTraceSetting(set[0], set[1], set[2], set[3], set[4], set[5]), 0u);
    EXPECT_EQ(KvusbLiveMasks(), (std::vector<DWORD>{set[0], set[1]}));
    DWORD masks[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(g_Kvapi.GetTraceSetting(&masks[0], &masks[1], &masks[2], &masks[3], &masks[4], &masks[5]), 0u);
    EXPECT_EQ(std::vector<DWORD>(masks, masks + 6), set);
  }
}

// How often the PC's debug log has the line so far.
size_t DebugLogCount(const std::string& line)
{
  std::ifstream file(Machine() + "/debug.log");
  size_t count = 0;
  for (std::string each; std::getline(file, each);) {
    count += each.find(line) != std::string::npos ? 1 : 0;
  }
  return count;
}

bool WaitForDebugLog(const std::string& line, size_t count)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  while (DebugLogCount(line) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// With no adapter kvusb is not loaded: kvSetTraceSetting still answers 0 and keeps the pairs in the registry, and
// kvusb, loaded again for the next adapter, traces with the pair it reads there.
TEST_F(KvApiUsbTest, WithoutAdaptersTheSettingsAreStoredAndKvusbStartsWithThem)
{
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  const size_t unloads = DebugLogCount("pnp: unload kvusb");
  Unplug(s_Port1);
  Unplug(s_Port3);
  ASSERT_TRUE(WaitForDebugLog("pnp: unload kvusb", unloads + 1)) << "kvusb stays loaded without adapters";
  const std::vector<DWORD> set = {0x15, 0x26, 0x37, 0x48, 0x59, 0x6A};
  EXPECT_EQ(g_Kvapi.SetTraceSetting(set[0], set[1], set[2], set[3], set[4], set[5]), 0u);
  DWORD masks[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(g_Kvapi.GetTraceSetting(&masks[0], &masks[1], &masks[2], &masks[3], &masks[4], &masks[5]), 0u);
  EXPECT_EQ(std::vector<DWORD>(masks, masks + 6), set);

  PlugUnitsOneAndThree();
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  EXPECT_EQ(KvusbLiveMasks(), (std::vector<DWORD>{set[0], set[1]}));
  EXPECT_EQ(g_Kvapi.SetTraceSetting(0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(KvusbLiveMasks(), (std::vector<DWORD>{0, 0}));
}

// Without device events the channel hears of the unplug from its I/O: writes are refused once it has (every write
// it accepted is handed back), and the replugged adapter is enumerated again.
TEST_F(KvApiUsbTest, AStreamLoopsBackAndIsRefusedWhileItsAdapterIsUnplugged)
{
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  int header = 0;
  ASSERT_EQ(g_Kvapi.Open(&m_Channel, &header, kUnit1, kStream, RecordEvent, &m_Events), 0u);
  EXPECT_EQ(header, static_cast<int>(KV_BLOCK_HEADER_SIZE));
  for (size_t length : {2u, 100u, 256u}) {
    std::vector<UCHAR> block = Block(static_cast<UCHAR>(length), length);
    ExpectLoopback(block);
  }

  Unplug(s_Port1);
  EXPECT_EQ(WaitForAdapters({kUnit3, "TELVEX3000_103"}), (std::vector<std::string>{kUnit3, "TELVEX3000_103"}));
  std::vector<UCHAR> late = Block(7, 40);
  size_t accepted = 0;
  DWORD refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  while (refused == 0 && std::chrono::steady_clock::now() < deadline) {
    const size_t done = m_Events.Snapshot(KV_EVENT_WRITE_DONE).size();
    refused = g_Kvapi.Write(m_Channel, late.data(), static_cast<DWORD>(late.size()), 0);
    if (refused == 0) {
      accepted++;
      ASSERT_EQ(m_Events.WaitFor(KV_EVENT_WRITE_DONE, done + 1).size(), done + 1);
    }
  }
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "after " << accepted << " accepted writes";

  s_Port1 = Plug("101");
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  std::vector<UCHAR> again = Block(9, 30);
  ExpectLoopback(again);
}

// The channel goes on after the replug once the I/O thread that heard of the removal has been stopped (100 ms
// after the read error): the next write opens the stream on the new device, and kvClose ends the read kvusb holds.
TEST_F(KvApiUsbTest, AfterTheReplugTheNextWriteReopensTheStreamAndCloseEndsItsRead)
{
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  int header = 0;
  ASSERT_EQ(g_Kvapi.Open(&m_Channel, &header, kUnit1, kStream, RecordEvent, &m_Events), 0u);
  std::vector<UCHAR> block = Block(3, 50);
  ExpectLoopback(block);
  Unplug(s_Port1);
  ASSERT_EQ(WaitForAdapters({kUnit3, "TELVEX3000_103"}), (std::vector<std::string>{kUnit3, "TELVEX3000_103"}));
  s_Port1 = Plug("101");
  ASSERT_EQ(WaitForAdapters(kBothUnits), kBothUnits);
  // Past the stop of the old I/O thread, where the write used to find no loopback.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectLoopback(block);
  ExpectLoopback(block);
}

// Runs the messages of this thread, whose window kvInit made (sent messages run inside PeekMessageA).
void PumpMessages()
{
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageA(&message);
  }
}

// Pumps until Done holds; false after the bound.
bool PumpUntil(const std::function<bool()>& done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool PumpUntil(const std::vector<int>& events, int event)
{
  return PumpUntil([&] { return std::find(events.begin(), events.end(), event) != events.end(); });
}

// A simpc request that the PC answers only once the windows of this thread have answered its broadcast (a sleep, a
// removal): it runs on a thread of its own while this one pumps. simpc's own wait for the answers is bounded.
SIMPC_RESULT RequestWhilePumping(const std::string& arguments)
{
  std::future<SIMPC_RESULT> request = std::async(std::launch::async, [arguments] { return Simpc(arguments); });
  while (request.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    PumpMessages();
  }
  return request.get();
}

// The instance path of the adapter with this serial number, from the PC's status ("devnode <path> <state> ...").
// A replug while the earlier devnode still waited for its last handle gives the path a suffix ("KV30000101&4").
std::string AdapterInstance(const std::string& serial)
{
  const std::string status = Simpc("status " + Machine()).Output;
  const size_t at = status.find("\\" + serial);
  const size_t start = status.rfind("devnode ", at);
  const size_t end = status.find(' ', at);
  if (at == std::string::npos || start == std::string::npos || end == std::string::npos) {
    return std::string();
  }
  return status.substr(start + 8, end - start - 8);
}

// With device events on, the PC's broadcasts reach kvapi's window in this thread's message loop: the channel
// closes at the unplug and reopens at the replug, the same handle, and moves data after it.
TEST_F(KvApiUsbTest, WithDeviceEventsTheSameChannelFollowsUnplugAndReplug)
{
  std::vector<UCHAR> block = Block(5, 20);
  ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(block));
  const std::vector<int>& events = m_DeviceEvents;

  Unplug(s_Port1);
  ASSERT_TRUE(PumpUntil(events, KV_EVENT_REMOVED));
  EXPECT_EQ(std::count(events.begin(), events.end(), KV_EVENT_ARRIVED), 0);
  s_Port1 = Plug("101");
  ASSERT_TRUE(PumpUntil(events, KV_EVENT_ARRIVED));
  EXPECT_EQ(events, (std::vector<int>{KV_EVENT_REMOVED, KV_EVENT_ARRIVED}));
  ExpectLoopback(block);
  EXPECT_EQ(g_Kvapi.Done(), 0u);
}

// The PC asks kvapi's window before an orderly removal of the adapter: kvapi grants but keeps the channel's handle
// open, so the PC refuses the removal, the channel hears nothing of it and goes on moving data.
TEST_F(KvApiUsbTest, AnOrderlyRemovalOfTheAdapterOfAnOpenChannelIsVetoedByItsHandleAndTheChannelGoesOn)
{
  std::vector<UCHAR> block = Block(6, 24);
  ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(block));
  const std::string instance = AdapterInstance("KV30000101");
  ASSERT_FALSE(instance.empty()) << Simpc("status " + Machine()).Output;

  const SIMPC_RESULT removal = RequestWhilePumping("remove " + Machine() + " '" + instance + "'");
  EXPECT_EQ(removal.Exit, 1) << removal.Output;
  EXPECT_NE(Simpc("status " + Machine()).Output.find("devnode " + instance + " Started"), std::string::npos);
  EXPECT_TRUE(m_DeviceEvents.empty());
  ExpectLoopback(block);
  CloseAndDone();
}

// A sleep tells kvapi's window before the PC powers down (the channel closes with its close request), and the wake
// after the devices are up: the same channel moves data again once kvusb's port cycle at resume is over. The
// program's last calls are kvDone, then the fixture's kvClose: the closed channel goes at process end.
TEST_F(KvApiUsbTest, WithDeviceEventsTheChannelFollowsSleepAndWake)
{
  std::vector<UCHAR> block = Block(8, 32);
  ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(block));
  const std::vector<int>& events = m_DeviceEvents;

  const SIMPC_RESULT sleep = RequestWhilePumping("sleep " + Machine());
  EXPECT_EQ(sleep.Exit, 0) << sleep.Output;
  EXPECT_EQ(events, std::vector<int>{KV_EVENT_SUSPEND});
  const SIMPC_RESULT wake = RequestWhilePumping("wake " + Machine());
  EXPECT_EQ(wake.Exit, 0) << wake.Output;
  ASSERT_TRUE(PumpUntil(events, KV_EVENT_RESUME));
  // kvusb port-cycles both adapters at resume; every channel hears each removal and arrival, in either order
  // against the resume. The other adapter may come back under another unit number.
  ASSERT_TRUE(PumpUntil([&] {
    return std::count(events.begin(), events.end(), KV_EVENT_REMOVED) == 2 &&
           std::count(events.begin(), events.end(), KV_EVENT_ARRIVED) == 2;
  })) << ::testing::PrintToString(events);
  EXPECT_EQ(events.front(), KV_EVENT_SUSPEND);
  EXPECT_EQ(std::count(events.begin(), events.end(), KV_EVENT_RESUME), 1);
  ASSERT_TRUE(PumpUntil([] {
    const std::vector<std::string> names = Adapters();
    return names.size() == 4 && names[0] == kUnit1;
  })) << ::testing::PrintToString(Adapters());
  ExpectLoopback(block);
  EXPECT_EQ(g_Kvapi.Done(), 0u);
}

// "hang-open": once the PC's one adapter is unit 1, opens stream 19 on it, says so and waits to be killed.
int HangWithChannelOpen()
{
  const std::vector<std::string> one = {kUnit1, "TELVEX3000_101"};
  if (WaitForAdapters(one) != one) {
    return 4;
  }
  return OpenAndSay(g_Kvapi, kUnit1, kStream, kEventBoundMilliseconds);
}

// "open-again": opens stream 19 of unit 1, which a killed process held, as soon as kvusb gives it (the PC closes
// the dead process's handles on its own time), and loops a block back on it; 0 when the block came back.
int OpenTheStreamAgain()
{
  HANDLE channel = nullptr;
  int header = 0;
  CEvents events;
  DWORD open = ERROR_BUSY;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  while (open == ERROR_BUSY && std::chrono::steady_clock::now() < deadline) {
    open = g_Kvapi.Open(&channel, &header, kUnit1, kStream, RecordEvent, &events);
    if (open == ERROR_BUSY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (open != 0) {
    fprintf(stderr, "kvapi_usb_app: stream %d does not open again (%u)\n", kStream, static_cast<unsigned>(open));
    return 3;
  }
  std::vector<UCHAR> block = Block(4, 16);
  std::vector<UCHAR> expected = block;
  expected[0] = kStream;
  const bool back = g_Kvapi.Write(channel, block.data(), static_cast<DWORD>(block.size()), 0) == 0 &&
                    events.WaitForCount(KV_EVENT_DATA, 1) && events.Snapshot(KV_EVENT_DATA)[0].Data == expected &&
                    events.WaitForCount(KV_EVENT_WRITE_DONE, 1);
  g_Kvapi.Close(channel);
  return back ? 0 : 4;
}

#ifdef KV_WITH_KVCAPI
// kvmpa's control code that reads its two trace masks back.
constexpr DWORD kKvmpaGetTraceMasks = 0x06660008;

// Whether the device opens within the bound: a driver on its root device comes up on its own time.
bool WaitUntilOpens(const char* name)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMilliseconds);
  for (;;) {
    HANDLE device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device != INVALID_HANDLE_VALUE) {
      CloseHandle(device);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "kvapi_usb_app: %s does not open (error %u)\n", name, static_cast<unsigned>(GetLastError()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// "trace-drivers", on a PC with kvcapi on its root device (and kvmpa on its own, where the build has it) and one
// adapter: kvSetTraceSetting gives each driver its own pair of the six at once (each read back from the driver)
// and keeps the six values, which kvGetTraceSetting answers; 0 when all of them hold, else a line says what
// differs.
int TraceSettingsReachTheDrivers()
{
  const std::vector<std::string> one = {kUnit1, "TELVEX3000_101"};
  if (WaitForAdapters(one) != one) {
    return 3;
  }
  const std::vector<DWORD> set = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const struct {
    const char* Device;
    DWORD Code;
    std::vector<DWORD> Expected;
  } drivers[] = {
      {KVUSB_USER_DEBUG_DEVICE, IOCTL_KV_GET_TRACE_MASKS, {set[0], set[1]}},
      {"\\\\.\\CAPI201", IOCTL_CAPI_GET_TRACE_MASKS, {set[2], set[3]}},
#ifdef KV_WITH_KVMPA
      {"\\\\.\\NdisControlInterface", kKvmpaGetTraceMasks, {set[4], set[5]}},
#endif
  };
  for (const auto& driver : drivers) {
    if (!WaitUntilOpens(driver.Device)) {
      return 7;
    }
  }
  if (g_Kvapi.SetTraceSetting(set[0], set[1], set[2], set[3], set[4], set[5]) != 0) {
    return 4;
  }
  int result = 0;
  for (const auto& driver : drivers) {
    HANDLE device = CreateFileA(driver.Device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD masks[2] = {0xEEEE, 0xEEEE};
    DWORD returned = 0;
    if (device == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(device, driver.Code, nullptr, 0, masks, sizeof(masks), &returned, nullptr) ||
        std::vector<DWORD>(masks, masks + 2) != driver.Expected) {
      fprintf(stderr, "kvapi_usb_app: %s traces with %x %x (error %u)\n", driver.Device,
              static_cast<unsigned>(masks[0]), static_cast<unsigned>(masks[1]), static_cast<unsigned>(GetLastError()));
      result = 5;
    }
    if (device != INVALID_HANDLE_VALUE) {
      CloseHandle(device);
    }
  }
  DWORD stored[6] = {9, 9, 9, 9, 9, 9};
  if (g_Kvapi.GetTraceSetting(&stored[0], &stored[1], &stored[2], &stored[3], &stored[4], &stored[5]) != 0 ||
      std::vector<DWORD>(stored, stored + 6) != set) {
    fprintf(stderr, "kvapi_usb_app: the registry does not hold the six values\n");
    result = 6;
  }
  return result;
}
#endif

} // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (!g_Kvapi.Load(KV_KVAPI_DLL)) {
    fprintf(stderr, "kvapi_usb_app: cannot load %s\n", KV_KVAPI_DLL);
    return 2;
  }
  if (argc == 2 && strcmp(argv[1], "hang-open") == 0) {
    return HangWithChannelOpen();
  }
  if (argc == 2 && strcmp(argv[1], "open-again") == 0) {
    return OpenTheStreamAgain();
  }
#ifdef KV_WITH_KVCAPI
  if (argc == 2 && strcmp(argv[1], "trace-drivers") == 0) {
    return TraceSettingsReachTheDrivers();
  }
#endif
  return RUN_ALL_TESTS();
}
