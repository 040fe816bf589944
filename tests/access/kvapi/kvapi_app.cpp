// A kvapi program of this build's width on a running PC whose adapters (units 1 and 3) are the channel test
// double: it loads kvapi as the package's programs do and checks what they see. The double's reports in the PC's
// debug log ("kvdouble: <event> pid <process>") tell what reached the driver.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <win/dbt.h>
#include <win/kvsystem.h>

#include <KvUsbInterface.h>

#include "../channeldouble/ChannelDoubleCodes.h"
#include "KvApiChecks.h"
#include "KvApiLibrary.h"

// At process end kvapi leaves its channels as they are, as on Windows, where the dying process's memory goes with
// it; here it goes the same way, which the leak checker of the sanitizer build cannot know.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
  return "leak:kvOpen\n";
}

namespace {

constexpr int kBoundMilliseconds = 30000;
constexpr const char* kUnit1 = "\\\\.\\Telvex3000_1";
constexpr int kStream = 19;

KVAPI_LIBRARY g_Kvapi;

// The double's reports for this process, in order.
std::vector<std::string> DoubleEvents()
{
  std::ifstream file(std::string(getenv("KV_MACHINE")) + "/debug.log");
  const std::string tail = " pid " + std::to_string(getpid());
  std::vector<std::string> events;
  for (std::string line; std::getline(file, line);) {
    const size_t start = line.find("kvdouble: ");
    if (start != std::string::npos && line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      events.push_back(line.substr(start + 10, line.size() - tail.size() - start - 10));
    }
  }
  return events;
}

size_t CountOf(const std::vector<std::string>& events, const std::string& event)
{
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// Waits until the double reported the event count times.
bool WaitForDouble(const std::string& event, size_t count)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  while (CountOf(DoubleEvents(), event) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Script(ULONG action, ULONG status, const std::vector<UCHAR>& data = {})
{
  HANDLE device = CreateFileA(kUnit1, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  CHANNELDOUBLE_SCRIPT script = {action, status, static_cast<ULONG>(data.size()), {}};
  std::copy(data.begin(), data.end(), script.Data);
  DWORD returned = 0;
  EXPECT_TRUE(
      DeviceIoControl(device, IOCTL_CHANNELDOUBLE_SCRIPT, &script, sizeof(script), nullptr, 0, &returned, nullptr));
  CloseHandle(device);
}

// kvapi's debug lines, captured while the state machine's table runs.
struct CAPTURED_LINES {
  std::mutex Lock;
  std::vector<std::string> Lines;
};
CAPTURED_LINES g_Captured;

VOID WINAPI CaptureLine(LPCSTR line)
{
  std::lock_guard<std::mutex> guard(g_Captured.Lock);
  g_Captured.Lines.push_back(line);
}

// kvapi's lines go to CaptureLine while it lives, to the PC's debug log again after.
class CCapturedOutput {
public:
  typedef VOID(WINAPI* SINK)(LPCSTR line);
  typedef SINK(WINAPI* CAPTURE)(SINK sink);

  explicit CCapturedOutput(HMODULE kvapi)
      : m_Capture(reinterpret_cast<CAPTURE>(reinterpret_cast<void*>(GetProcAddress(kvapi, "debugCaptureOutput"))))
  {
    if (m_Capture != nullptr) {
      m_Capture(CaptureLine);
    }
  }
  ~CCapturedOutput()
  {
    if (m_Capture != nullptr) {
      m_Capture(nullptr);
    }
  }
  bool Capturing() const { return m_Capture != nullptr; }

private:
  const CAPTURE m_Capture;
};

// The channel's state as kvapi's last trace of a change names it ("" before any): "channel NAME: from -> to".
std::string TracedState()
{
  const std::string head = std::string("channel ") + kUnit1 + ": ";
  std::lock_guard<std::mutex> guard(g_Captured.Lock);
  for (auto line = g_Captured.Lines.rbegin(); line != g_Captured.Lines.rend(); ++line) {
    const size_t start = line->find(head);
    const size_t arrow = start == std::string::npos ? std::string::npos : line->find(" -> ", start);
    if (arrow != std::string::npos) {
      std::string state = line->substr(arrow + 4);
      state.erase(state.find_last_not_of("\r\n ") + 1);
      return state;
    }
  }
  return "";
}

bool WaitForTracedState(const std::string& state)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMilliseconds);
  while (TracedState() != state) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What reaches a channel: the service window's device and power events, the caller's calls, and the completions
// of the driver.
enum CHANNEL_STEP {
  StepRemoval,
  StepArrival,
  StepSuspend,
  StepResume,
  StepWrite,
  StepWriteGone,     // a write completing with 2
  StepWriteNotReady, // with 21
  StepReadError,     // a read completing with 31
  StepClose,
};

const char* StepName(CHANNEL_STEP step)
{
  static const char* const kNames[] = {"removal", "arrival",  "suspend",    "resume", "write",
                                       "write 2", "write 21", "read error", "close"};
  return kNames[step];
}

class KvApiTest : public ::testing::Test {
protected:
  void SetUp() override { m_Opens = CountOf(DoubleEvents(), Opened()); }
  void TearDown() override
  {
    if (m_Channel != nullptr) {
      g_Kvapi.Close(m_Channel);
    }
    Script(ChannelDoubleHoldWrites, 0);
    Script(ChannelDoubleReadsIgnoreCancel, 0);
  }

  static std::string Opened() { return "open 1 stream " + std::to_string(kStream); }

  void Open()
  {
    int header = 0;
    ASSERT_EQ(g_Kvapi.Open(&m_Channel, &header, kUnit1, kStream, RecordEvent, &m_Events), 0u);
    ASSERT_NE(m_Channel, nullptr);
    EXPECT_EQ(header, static_cast<int>(KV_BLOCK_HEADER_SIZE));
  }

  // Writes the block and waits until it came back as read and its buffer was handed back.
  void ExpectLoopback(std::vector<UCHAR>& block)
  {
    const size_t data = m_Events.Snapshot(KV_EVENT_DATA).size();
    const size_t done = m_Events.Snapshot(KV_EVENT_WRITE_DONE).size();
    ASSERT_EQ(g_Kvapi.Write(m_Channel, block.data(), static_cast<DWORD>(block.size()), 0), 0u);
    const std::vector<CHANNEL_EVENT> blocks = m_Events.WaitFor(KV_EVENT_DATA, data + 1);
    ASSERT_EQ(blocks.size(), data + 1);
    EXPECT_EQ(blocks.back().Data, block);
    EXPECT_EQ(blocks.back().ChannelId, kStream);
    const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, done + 1);
    ASSERT_EQ(handed.size(), done + 1);
    EXPECT_EQ(handed.back().Buffer, block.data());
  }

  // kvInit with device events on, its service window found, and the channel opened.
  void OpenWithDeviceEvents(HWND* window)
  {
    ASSERT_EQ(g_Kvapi.Init(nullptr, nullptr, 1), 0u);
    *window = FindWindowA("CServiceWnd", nullptr);
    ASSERT_NE(*window, nullptr);
    Open();
  }

  // A channel whose driver holds writes, with three accepted: one at the driver, two queued in kvapi.
  void OpenWithThreeWritesHeld()
  {
    Script(ChannelDoubleHoldWrites, 1);
    Open();
    const std::string written = "write 4 stream " + std::to_string(kStream);
    const size_t writes = Count(written);
    m_Held = {Block(1, 4), Block(2, 4), Block(3, 4)};
    for (auto& block : m_Held) {
      ASSERT_EQ(g_Kvapi.Write(m_Channel, block.data(), 4, 0), 0u);
    }
    ASSERT_TRUE(WaitForDouble(written, writes + 1)) << "the first write did not reach the driver";
  }

  // Lets the step reach the channel and waits until the channel is in the state (unless none is named).
  void Take(HWND window, CHANNEL_STEP step, const std::string& state)
  {
    DEV_BROADCAST_DEVICEINTERFACE_A record = {};
    record.dbcc_size = sizeof(record);
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = GUID_DEVINTERFACE_KVUSB;
    const LPARAM broadcast = reinterpret_cast<LPARAM>(&record);
    switch (step) {
    case StepRemoval:
      SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, broadcast);
      break;
    case StepArrival:
      SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, broadcast);
      break;
    case StepSuspend:
      SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
      break;
    case StepResume:
      SendMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
      break;
    case StepWrite:
    case StepWriteGone:
    case StepWriteNotReady: {
      if (step != StepWrite) {
        Script(ChannelDoubleFailNextWrite, step == StepWriteGone ? 0xC000000E : 0xC00000A3);
      }
      const size_t done = m_Events.Snapshot(KV_EVENT_WRITE_DONE).size();
      std::vector<UCHAR> block = Block(9, 8);
      ASSERT_EQ(g_Kvapi.Write(m_Channel, block.data(), 8, 0), 0u);
      const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, done + 1);
      ASSERT_EQ(handed.size(), done + 1);
      EXPECT_EQ(handed.back().Buffer, block.data());
      break;
    }
    case StepReadError:
      Script(ChannelDoubleFailNextRead, 0xC0000001);
      break;
    case StepClose:
      EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
      m_Channel = nullptr;
      break;
    }
    if (!state.empty()) {
      EXPECT_TRUE(WaitForTracedState(state)) << "after " << StepName(step) << ": " << TracedState();
    }
  }

  // Close requests that reached the driver, on any stream.
  static size_t CloseRequests()
  {
    const std::vector<std::string> events = DoubleEvents();
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [](const std::string& event) { return event.rfind("close 1 stream ", 0) == 0; }));
  }

  size_t NewOpens() { return CountOf(DoubleEvents(), Opened()) - m_Opens; }
  static size_t Count(const std::string& event) { return CountOf(DoubleEvents(), event); }
  static std::string Closed() { return "close 1 stream " + std::to_string(kStream); }
  static std::string CleanedUp() { return "cleanup 1 stream " + std::to_string(kStream); }

  CEvents m_Events;
  HANDLE m_Channel = nullptr;
  size_t m_Opens = 0;
  std::vector<std::vector<UCHAR>> m_Held;
};

void ThrowFromCallback(void*, const char*)
{
  throw 1;
}

TEST_F(KvApiTest, EnumerationFindsUnitsOneAndThreeInOrderWithTheirProducts)
{
  FOUND found;
  EXPECT_EQ(g_Kvapi.EnumAdapterEx(&found, RecordAdapter), 2u);
  EXPECT_EQ(found.Names, (std::vector<std::string>{"\\\\.\\Telvex3000_1", "Double adapter 1", "\\\\.\\Telvex3000_3",
                                                   "Double adapter 3"}));
  EXPECT_EQ(g_Kvapi.EnumAdapter(nullptr, ThrowFromCallback), KV_ERROR_EXCEPTION);
}

// An adapter whose product-name request fails is still listed, with an empty product, and the units after it too;
// the next enumeration names it again.
TEST_F(KvApiTest, AFailedProductNameRequestListsTheAdapterWithAnEmptyProduct)
{
  Script(ChannelDoubleFailNextName, 0xC00000A3); // 21
  FOUND found;
  EXPECT_EQ(g_Kvapi.EnumAdapterEx(&found, RecordAdapter), 2u);
  EXPECT_EQ(found.Names,
            (std::vector<std::string>{"\\\\.\\Telvex3000_1", "", "\\\\.\\Telvex3000_3", "Double adapter 3"}));
  FOUND again;
  EXPECT_EQ(g_Kvapi.EnumAdapterEx(&again, RecordAdapter), 2u);
  EXPECT_EQ(again.Names.at(1), "Double adapter 1");
}

TEST_F(KvApiTest, StreamsBelowThreeAreRefusedWithTheDriversError)
{
  ExpectStreamsBelowThreeRefused(g_Kvapi, kUnit1, &m_Events);
}

TEST_F(KvApiTest, AStreamHeldByAnotherChannelIsRefusedUntilItCloses)
{
  Open();
  HANDLE second = reinterpret_cast<HANDLE>(0x77);
  int header = 0;
  EXPECT_EQ(g_Kvapi.Open(&second, &header, kUnit1, kStream, RecordEvent, &m_Events), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
  m_Channel = nullptr;
  ASSERT_EQ(g_Kvapi.Open(&second, &header, kUnit1, kStream, RecordEvent, &m_Events), 0u);
  m_Channel = second;
}

TEST_F(KvApiTest, ABlockLoopsBackAndPropertiesAnswerTheOpensResult)
{
  Open();
  EXPECT_EQ(KvDeviceNotificationCount(DBT_DEVTYP_HANDLE), 0u) << "device events are off";
  std::vector<UCHAR> block = Block(0x40, CHANNELDOUBLE_BLOCK_SIZE);
  ExpectLoopback(block);
  std::vector<UCHAR> tooLong = Block(0, CHANNELDOUBLE_BLOCK_SIZE + 1);
  EXPECT_EQ(g_Kvapi.Write(m_Channel, tooLong.data(), static_cast<DWORD>(tooLong.size()), 0), KV_ERROR_TOO_LONG);

  int value = 0;
  int length = sizeof(value);
  EXPECT_EQ(g_Kvapi.GetProperty(m_Channel, KV_PROPERTY_MAX_TRANSFER_SIZE, &value, &length), 0u);
  EXPECT_EQ(value, static_cast<int>(CHANNELDOUBLE_BLOCK_SIZE));
  EXPECT_EQ(g_Kvapi.GetProperty(m_Channel, KV_PROPERTY_HEADER_SIZE, &value, &length), 0u);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(length, static_cast<int>(sizeof(value)));
  char product[80] = {};
  length = sizeof(product);
  EXPECT_EQ(g_Kvapi.GetProperty(m_Channel, KV_PROPERTY_PRODUCT_STRING, product, &length), 0u);
  EXPECT_STREQ(product, "Double adapter 1");
  EXPECT_EQ(length, 16);
  EXPECT_EQ(g_Kvapi.GetProperty(m_Channel, 4, &value, &length), KV_ERROR_PROPERTY);
  EXPECT_EQ(g_Kvapi.SetProperty(m_Channel, KV_PROPERTY_HEADER_SIZE, &value, sizeof(value)), KV_ERROR_PROPERTY);
}

// Reads hold the stream's maximum transfer size: a block above 1024 bytes is read whole, not failed as too long.
TEST_F(KvApiTest, BlocksAboveOneKilobyteUpToTheMaximumTransferSizeComeBackWhole)
{
  constexpr ULONG kLargeBlockSize = 2048;
  Script(ChannelDoubleSetBlockSize, kLargeBlockSize);
  Open();
  Script(ChannelDoubleSetBlockSize, CHANNELDOUBLE_BLOCK_SIZE);
  for (size_t length : {size_t{1025}, size_t{kLargeBlockSize}}) {
    std::vector<UCHAR> block = Block(static_cast<UCHAR>(length), length);
    ExpectLoopback(block);
  }
  EXPECT_EQ(NewOpens(), 1u) << "a read error closed the channel";
}

TEST_F(KvApiTest, NineWritesAreTakenWhileNoneCompletesTheTenthAnswersEightAndEachComesBackOnce)
{
  Script(ChannelDoubleHoldWrites, 1);
  Open();
  std::vector<std::vector<UCHAR>> blocks;
  for (UCHAR i = 0; i < 10; i++) {
    blocks.push_back(Block(i, 8));
  }
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(g_Kvapi.Write(m_Channel, blocks[i].data(), 8, 0), 0u) << i;
  }
  EXPECT_EQ(g_Kvapi.Write(m_Channel, blocks[9].data(), 8, 0), KV_ERROR_MEMORY);
  Script(ChannelDoubleHoldWrites, 0);
  const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, 9);
  ASSERT_EQ(handed.size(), 9u);
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(handed[i].Buffer, blocks[i].data()) << i;
  }
  ASSERT_EQ(m_Events.WaitFor(KV_EVENT_DATA, 9).size(), 9u);
  ExpectLoopback(blocks[9]);
}

// Each error, whether WriteFile answers it at once or the write pends and completes with it: the buffer comes back
// once, and the errors of a gone device close the stream first (its write-done carries no stream) and reopen it at
// the next write.
TEST_F(KvApiTest, WriteErrorsHandTheBufferBackAndThoseOfAGoneDeviceReopenAtTheNextWrite)
{
  const struct {
    NTSTATUS Status;
    bool Reopens;
  } cases[] = {
      {static_cast<NTSTATUS>(0xC000000E), true},  // 2
      {static_cast<NTSTATUS>(0xC00000C0), true},  // 55
      {static_cast<NTSTATUS>(0x80000011), true},  // 170
      {static_cast<NTSTATUS>(0xC00000A3), true},  // 21
      {static_cast<NTSTATUS>(0xC0000001), false}, // 31
  };
  Open();
  for (ULONG action : {ChannelDoubleFailNextWrite, ChannelDoubleFailNextWriteLater}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.Status
                                        << (action == ChannelDoubleFailNextWrite ? " at once" : " later"));
      const size_t opens = NewOpens();
      Script(action, static_cast<ULONG>(c.Status));
      std::vector<UCHAR> failing = Block(1, 8);
      const size_t done = m_Events.Snapshot(KV_EVENT_WRITE_DONE).size();
      ASSERT_EQ(g_Kvapi.Write(m_Channel, failing.data(), 8, 0), 0u);
      const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, done + 1);
      ASSERT_EQ(handed.size(), done + 1);
      EXPECT_EQ(handed.back().Buffer, failing.data());
      EXPECT_EQ(handed.back().ChannelId, c.Reopens ? -1 : kStream);
      std::vector<UCHAR> next = Block(2, 8);
      ExpectLoopback(next);
      EXPECT_EQ(NewOpens(), opens + (c.Reopens ? 1 : 0));
    }
  }
}

// A write the driver refuses at once does not hold up those queued behind it: they go out and loop back.
TEST_F(KvApiTest, AWriteRefusedAtOnceLetsTheWritesQueuedBehindItGoOut)
{
  ASSERT_NO_FATAL_FAILURE(OpenWithThreeWritesHeld());
  auto& blocks = m_Held;
  Script(ChannelDoubleFailNextWrite, 0xC0000001); // 31: the second write, once the first is let go
  Script(ChannelDoubleHoldWrites, 0);
  const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, 3);
  ASSERT_EQ(handed.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(handed[i].Buffer, blocks[i].data()) << i;
  }
  const std::vector<CHANNEL_EVENT> back = m_Events.WaitFor(KV_EVENT_DATA, 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Data, blocks[0]);
  EXPECT_EQ(back[1].Data, blocks[2]);
  EXPECT_EQ(NewOpens(), 1u);
}

// A reopen whose I/O thread cannot start closes the stream it opened and leaves the channel closed as it was, so
// that the write after it reopens.
TEST_F(KvApiTest, AReopenWhoseThreadCannotStartIsTriedAgainByTheNextWrite)
{
  Open();
  Script(ChannelDoubleFailNextWrite, 0xC000000E); // 2: the channel closes, the next write reopens
  std::vector<UCHAR> failing = Block(1, 8);
  ASSERT_EQ(g_Kvapi.Write(m_Channel, failing.data(), 8, 0), 0u);
  ASSERT_EQ(m_Events.WaitFor(KV_EVENT_WRITE_DONE, 1).size(), 1u);
  const size_t closes = Count(Closed());
  KvFailThreadCreations(1);
  std::vector<UCHAR> block = Block(2, 8);
  EXPECT_EQ(g_Kvapi.Write(m_Channel, block.data(), 8, 0), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(NewOpens(), 2u);
  EXPECT_EQ(Count(Closed()), closes + 1) << "the stream of the failed reopen is closed";
  ExpectLoopback(block);
  EXPECT_EQ(NewOpens(), 3u);
}

TEST_F(KvApiTest, ARetryableReadErrorReadsOnAndAnotherStopsTheChannelUntilTheNextWrite)
{
  Open();
  Script(ChannelDoubleFailNextRead, 0xC00000A3); // 21
  Script(ChannelDoubleInjectBlock, 0, Block(7, 5));
  ASSERT_EQ(m_Events.WaitFor(KV_EVENT_DATA, 1).size(), 1u);
  EXPECT_EQ(NewOpens(), 1u);

  const size_t cleanups = Count(CleanedUp());
  const size_t closes = Count(Closed());
  Script(ChannelDoubleFailNextRead, 0xC0000001); // 31
  ASSERT_TRUE(WaitForDouble(CleanedUp(), cleanups + 1));
  EXPECT_EQ(Count(Closed()), closes);
  std::vector<UCHAR> next = Block(3, 8);
  ExpectLoopback(next);
  EXPECT_EQ(NewOpens(), 2u);
}

TEST_F(KvApiTest, CloseHandsBackEveryWriteBeforeItReturnsAndSendsTheCloseRequest)
{
  ASSERT_NO_FATAL_FAILURE(OpenWithThreeWritesHeld());
  auto& blocks = m_Held;
  const size_t closes = Count(Closed());
  EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
  const std::vector<CHANNEL_EVENT> handed = m_Events.Snapshot(KV_EVENT_WRITE_DONE);
  ASSERT_EQ(handed.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(handed[i].Buffer, blocks[i].data());
    EXPECT_EQ(handed[i].ChannelId, -1) << "the stream is closed by then";
  }
  EXPECT_EQ(Count(Closed()), closes + 1);
  EXPECT_EQ(g_Kvapi.Close(m_Channel), KV_ERROR_HANDLE);
  EXPECT_EQ(g_Kvapi.Write(m_Channel, blocks[0].data(), 4, 0), KV_ERROR_HANDLE);
  m_Channel = nullptr;
}

// A driver may hold a read until the stream closes (kvusb's close request ends it, and so does the handle's
// cleanup): kvClose sends the request before it waits for the read.
TEST_F(KvApiTest, CloseEndsAReadTheDriverHoldsUntilTheStreamCloses)
{
  Script(ChannelDoubleReadsIgnoreCancel, 1);
  Open();
  std::vector<UCHAR> block = Block(4, 8);
  ExpectLoopback(block); // and a read waits in the driver again
  const std::string cleanedUp = "cleanup 1 stream " + std::to_string(KV_STREAM_NONE);
  const size_t cleanups = Count(cleanedUp);
  std::thread closer([this] { EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u); });
  // The close request first, then the handle's cleanup: the stream is closed by then.
  ASSERT_TRUE(WaitForDouble(cleanedUp, cleanups + 1)) << "kvClose still waits for the read";
  closer.join();
  m_Channel = nullptr;
  EXPECT_EQ(m_Events.Snapshot(KV_EVENT_DATA).size(), 1u) << "the ended read is no block";
}

// Closes its own channel, opens another and writes on it from inside its first block.
struct INSIDE {
  HANDLE Channel = nullptr;
  HANDLE Second = nullptr;
  DWORD CloseResult = 1;
  DWORD OpenResult = 1;
  DWORD WriteResult = 1;
  int Calls = 0;
  HANDLE Done = CreateEventA(nullptr, TRUE, FALSE, nullptr); // set when the first callback returns
  CEvents SecondEvents;
  std::vector<UCHAR> Block = std::vector<UCHAR>(4, 9);
};

void CallBackIn(void* userData, int event, int, void*, SIZE_T)
{
  auto* inside = static_cast<INSIDE*>(userData);
  if (event != KV_EVENT_DATA || inside->Calls++ != 0) {
    return;
  }
  int header = 0;
  inside->OpenResult = g_Kvapi.Open(&inside->Second, &header, kUnit1, kStream + 1, RecordEvent, &inside->SecondEvents);
  inside->WriteResult = g_Kvapi.Write(inside->Second, inside->Block.data(), 4, 0);
  inside->CloseResult = g_Kvapi.Close(inside->Channel);
  SetEvent(inside->Done);
}

TEST_F(KvApiTest, ACallbackMayOpenWriteAndCloseItsOwnChannel)
{
  INSIDE inside;
  int header = 0;
  ASSERT_EQ(g_Kvapi.Open(&inside.Channel, &header, kUnit1, kStream, CallBackIn, &inside), 0u);
  const size_t closes = Count(Closed());
  Script(ChannelDoubleInjectBlock, 0, Block(1, 4));
  ASSERT_EQ(WaitForSingleObject(inside.Done, kBoundMilliseconds), WAIT_OBJECT_0);
  EXPECT_EQ(Count(Closed()), closes + 1);
  EXPECT_EQ(inside.OpenResult, 0u);
  EXPECT_EQ(inside.WriteResult, 0u);
  EXPECT_EQ(inside.CloseResult, 0u);
  ASSERT_EQ(inside.SecondEvents.WaitFor(KV_EVENT_DATA, 1).size(), 1u);
  Script(ChannelDoubleInjectBlock, 0, Block(2, 4));
  EXPECT_EQ(g_Kvapi.Close(inside.Second), 0u);
  EXPECT_EQ(inside.Calls, 1);
  CloseHandle(inside.Done);
}

// Holds its first block until released, counting the calls and the order of ends against a closer.
struct HELD_CALLBACK {
  HANDLE Entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> Calls{0};
  std::atomic<int> Ends{0};
  int CallbackEnd = 0; // the order of the callback's return among the ends
  ~HELD_CALLBACK()
  {
    CloseHandle(Entered);
    CloseHandle(Release);
  }
};

void HoldFirstBlock(void* userData, int event, int, void*, SIZE_T)
{
  auto* held = static_cast<HELD_CALLBACK*>(userData);
  if (event != KV_EVENT_DATA || held->Calls++ != 0) {
    return;
  }
  SetEvent(held->Entered);
  WaitForSingleObject(held->Release, kBoundMilliseconds);
  held->CallbackEnd = ++held->Ends;
}

// kvClose on another thread returns only once the running callback has, and no callback starts after it, though a
// second block was waiting: the caller may free what the callback uses as soon as kvClose returns.
TEST_F(KvApiTest, CloseFromAnotherThreadWaitsForTheRunningCallbackAndNoCallbackFollows)
{
  HELD_CALLBACK held;
  int header = 0;
  ASSERT_EQ(g_Kvapi.Open(&m_Channel, &header, kUnit1, kStream, HoldFirstBlock, &held), 0u);
  Script(ChannelDoubleInjectBlock, 0, Block(1, 4));
  ASSERT_EQ(WaitForSingleObject(held.Entered, kBoundMilliseconds), WAIT_OBJECT_0);
  Script(ChannelDoubleInjectBlock, 0, Block(2, 4));
  const size_t closes = Count(Closed());
  int closeEnd = 0;
  std::thread closer([&] {
    EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
    closeEnd = ++held.Ends;
  });
  // The close request reached the driver: kvClose now waits for the I/O thread, which is in the callback.
  EXPECT_TRUE(WaitForDouble(Closed(), closes + 1));
  EXPECT_EQ(held.Ends.load(), 0) << "kvClose returned while the callback ran";
  SetEvent(held.Release);
  closer.join();
  m_Channel = nullptr;
  EXPECT_EQ(held.CallbackEnd, 1);
  EXPECT_EQ(closeEnd, 2);
  EXPECT_EQ(held.Calls.load(), 1) << "a callback ran for the waiting block";
}

// Device events reach the channels through the service window; the messages are sent to it here as the PC's
// broadcasts are, on the thread that called kvInit.
void RecordDeviceEvent(void* userData, int event, int, void*, SIZE_T)
{
  static_cast<std::vector<int>*>(userData)->push_back(event);
}

TEST_F(KvApiTest, RemovalArrivalSuspendAndResumeCloseAndReopenTheSameStream)
{
  std::vector<int> events;
  EXPECT_EQ(g_Kvapi.Init(RecordDeviceEvent, &events, 0), 0u);
  EXPECT_EQ(FindWindowA("CServiceWnd", nullptr), nullptr);
  EXPECT_EQ(g_Kvapi.Init(RecordDeviceEvent, &events, 1), 0u);
  HWND window = FindWindowA("CServiceWnd", "CServiceWindow");
  ASSERT_NE(window, nullptr);
  Open();
  const size_t closes = Count(Closed());
  const size_t cleanups = Count(CleanedUp());
  DEV_BROADCAST_DEVICEINTERFACE_A record = {};
  record.dbcc_size = sizeof(record);
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = GUID_DEVINTERFACE_KVUSB;

  EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&record)), TRUE);
  EXPECT_EQ(Count(Closed()), closes); // the device is gone: no close request
  EXPECT_EQ(Count(CleanedUp()), cleanups + 1);
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&record));
  EXPECT_EQ(NewOpens(), 2u);
  std::vector<UCHAR> block = Block(5, 6);
  ExpectLoopback(block);

  SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_EQ(Count(Closed()), closes + 1);
  SendMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  EXPECT_EQ(NewOpens(), 3u);
  ExpectLoopback(block);
  EXPECT_EQ(events, (std::vector<int>{KV_EVENT_REMOVED, KV_EVENT_ARRIVED, KV_EVENT_SUSPEND, KV_EVENT_RESUME}));

  EXPECT_EQ(g_Kvapi.Done(), 0u);
  EXPECT_FALSE(IsWindow(window));
  SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_EQ(events.size(), 4u);
}

// Sends the window the count of adapter removals, each followed by an arrival, as the PC broadcasts them.
void SendRemovalsAndArrivals(HWND window, int count)
{
  DEV_BROADCAST_DEVICEINTERFACE_A record = {};
  record.dbcc_size = sizeof(record);
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = GUID_DEVINTERFACE_KVUSB;
  for (int i = 0; i < count; i++) {
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&record));
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&record));
  }
}

// Writers on other threads while removals and arrivals close and reopen the channel: every write kvapi took comes
// back exactly once, and none it refused does.
TEST_F(KvApiTest, WritesFromOtherThreadsComeBackOnceAcrossRemovalsAndArrivals)
{
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(&window));
  constexpr int kWriters = 3;
  constexpr int kWritesEach = 200;
  std::vector<std::vector<UCHAR>> buffers(kWriters * kWritesEach, std::vector<UCHAR>(8, 1));
  std::vector<std::vector<void*>> accepted(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; i++) {
        void* buffer = buffers[w * kWritesEach + i].data();
        if (g_Kvapi.Write(m_Channel, buffer, 8, 0) == 0) {
          accepted[w].push_back(buffer);
        }
      }
    });
  }
  SendRemovalsAndArrivals(window, 20);
  for (std::thread& writer : writers) {
    writer.join();
  }
  std::vector<void*> expected;
  for (const auto& each : accepted) {
    expected.insert(expected.end(), each.begin(), each.end());
  }
  ASSERT_FALSE(expected.empty());
  const std::vector<CHANNEL_EVENT> handed = m_Events.WaitFor(KV_EVENT_WRITE_DONE, expected.size());
  std::vector<void*> returned;
  for (const CHANNEL_EVENT& event : handed) {
    returned.push_back(event.Buffer);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(returned, expected);
  EXPECT_EQ(g_Kvapi.Done(), 0u);
}

// Channels opened and closed on other threads while removals and arrivals close and reopen every open channel: each
// open and close answers 0, and no stream stays held after (the driver refuses a held stream with 170).
TEST_F(KvApiTest, OpensAndClosesOnOtherThreadsDuringRemovalsAndArrivalsLeaveNoStreamHeld)
{
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(&window));
  constexpr int kOpeners = 2;
  std::atomic<bool> stop{false};
  std::vector<int> opened(kOpeners, 0);
  std::vector<std::thread> openers;
  for (int w = 0; w < kOpeners; w++) {
    openers.emplace_back([&, w] {
      CEvents events;
      do {
        HANDLE channel = nullptr;
        int header = 0;
        const DWORD open = g_Kvapi.Open(&channel, &header, kUnit1, kStream + 1 + w, RecordEvent, &events);
        EXPECT_EQ(open, 0u);
        if (open != 0) {
          return;
        }
        opened[w]++;
        EXPECT_EQ(g_Kvapi.Close(channel), 0u);
      } while (!stop.load());
    });
  }
  SendRemovalsAndArrivals(window, 20);
  stop.store(true);
  for (std::thread& opener : openers) {
    opener.join();
  }
  for (int w = 0; w < kOpeners; w++) {
    EXPECT_GT(opened[w], 0) << w;
    HANDLE channel = nullptr;
    int header = 0;
    EXPECT_EQ(g_Kvapi.Open(&channel, &header, kUnit1, kStream + 1 + w, RecordEvent, &m_Events), 0u) << w;
    EXPECT_EQ(g_Kvapi.Close(channel), 0u) << w;
  }
  std::vector<UCHAR> block = Block(3, 8);
  ExpectLoopback(block);
  EXPECT_EQ(g_Kvapi.Done(), 0u);
}

// The channel's state machine, one row per state and what reaches it: the state it ends in, whether a close
// request reached the driver, whether the saved stream was opened again; a channel that ends open moves data.
TEST_F(KvApiTest, EachChannelStateAnswersEachEventAsItsRowSays)
{
  const struct {
    std::vector<CHANNEL_STEP> Reach; // from open
    std::string From;
    CHANNEL_STEP Step;
    std::string To;
    bool CloseRequest;
    bool Reopens;
  } rows[] = {
      {{}, "open", StepClose, "closed", true, false},
      {{}, "open", StepRemoval, "removed", false, false},
      {{}, "open", StepSuspend, "waiting", true, false},
      {{}, "open", StepReadError, "waiting", false, false},
      {{}, "open", StepWriteGone, "removed", false, false},
      {{}, "open", StepWriteNotReady, "waiting", false, false},
      {{}, "open", StepArrival, "open", false, false},
      {{}, "open", StepResume, "open", false, false},
      {{}, "open", StepWrite, "open", false, false},
      {{StepRemoval}, "removed", StepArrival, "open", false, true},
      {{StepRemoval}, "removed", StepWrite, "open", false, true},
      {{StepRemoval}, "removed", StepSuspend, "waiting", false, false},
      {{StepRemoval}, "removed", StepResume, "removed", false, false},
      {{StepRemoval}, "removed", StepRemoval, "removed", false, false},
      {{StepRemoval}, "removed", StepClose, "closed", false, false},
      {{StepSuspend}, "waiting", StepResume, "open", false, true},
      {{StepSuspend}, "waiting", StepArrival, "open", false, true},
      {{StepSuspend}, "waiting", StepWrite, "open", false, true},
      {{StepSuspend}, "waiting", StepRemoval, "removed", false, false},
      {{StepSuspend}, "waiting", StepSuspend, "waiting", false, false},
      {{StepSuspend}, "waiting", StepClose, "closed", false, false},
      {{StepReadError}, "waiting", StepWrite, "open", false, true},
      {{StepReadError}, "waiting", StepResume, "open", false, true},
      {{StepWriteGone}, "removed", StepWrite, "open", false, true},
      {{StepWriteNotReady}, "waiting", StepArrival, "open", false, true},
      {{StepRemoval, StepSuspend}, "waiting", StepResume, "open", false, true},
  };
  CCapturedOutput captured(g_Kvapi.Module);
  ASSERT_TRUE(captured.Capturing());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.From + " + " + StepName(row.Step));
    HWND window = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWithDeviceEvents(&window));
    ASSERT_TRUE(WaitForTracedState("open"));
    for (CHANNEL_STEP step : row.Reach) {
      ASSERT_NO_FATAL_FAILURE(Take(window, step, ""));
    }
    ASSERT_TRUE(WaitForTracedState(row.From)) << TracedState();
    const size_t opens = NewOpens();
    const size_t closes = CloseRequests();
    ASSERT_NO_FATAL_FAILURE(Take(window, row.Step, row.To));
    EXPECT_EQ(CloseRequests(), closes + (row.CloseRequest ? 1 : 0));
    EXPECT_EQ(NewOpens(), opens + (row.Reopens ? 1 : 0));
    // Only an open stream's handle is watched: a reopen watched its new handle, a close dropped the old one.
    EXPECT_EQ(KvDeviceNotificationCount(DBT_DEVTYP_HANDLE), row.To == "open" ? 1u : 0u);
    if (row.To == "open") {
      std::vector<UCHAR> block = Block(3, 8);
      ExpectLoopback(block);
    }
    if (m_Channel != nullptr) {
      EXPECT_EQ(g_Kvapi.Close(m_Channel), 0u);
      m_Channel = nullptr;
    }
    EXPECT_EQ(g_Kvapi.Done(), 0u);
    EXPECT_EQ(KvDeviceNotificationCount(DBT_DEVTYP_DEVICEINTERFACE), 0u);
    EXPECT_EQ(KvDeviceNotificationCount(DBT_DEVTYP_HANDLE), 0u);
  }
}

TEST_F(KvApiTest, TraceSettingsGoLiveToTheAdapterAndIntoTheRegistry)
{
  DWORD masks[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(g_Kvapi.GetTraceSetting(&masks[0], &masks[1], &masks[2], &masks[3], &masks[4], &masks[5]), 0u);
  EXPECT_EQ(std::vector<DWORD>(masks, masks + 6), std::vector<DWORD>(6, 0));
  EXPECT_EQ(g_Kvapi.SetTraceSetting(0x11, 0x22, 0x33, 0x44, 0x55, 0x66), 0u);
  EXPECT_EQ(CountOf(DoubleEvents(), "trace masks 11 22"), 1u);
  EXPECT_EQ(g_Kvapi.GetTraceSetting(&masks[0], &masks[1], &masks[2], &masks[3], &masks[4], &masks[5]), 0u);
  EXPECT_EQ(std::vector<DWORD>(masks, masks + 6), (std::vector<DWORD>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
}

// The last case, since it loads kvapi anew: FreeLibrary closes a channel left open as kvClose does, with the close
// request and its held write handed back.
TEST_F(KvApiTest, FreeLibraryClosesTheChannelsLeftOpenAsKvCloseDoes)
{
  Script(ChannelDoubleHoldWrites, 1);
  Open();
  std::vector<UCHAR> block = Block(6, 8);
  ASSERT_EQ(g_Kvapi.Write(m_Channel, block.data(), 8, 0), 0u);
  const size_t closes = Count(Closed());
  ASSERT_TRUE(FreeLibrary(g_Kvapi.Module));
  m_Channel = nullptr;
  EXPECT_EQ(Count(Closed()), closes + 1);
  const std::vector<CHANNEL_EVENT> handed = m_Events.Snapshot(KV_EVENT_WRITE_DONE);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].Buffer, block.data());
  ASSERT_TRUE(g_Kvapi.Load(KV_KVAPI_DLL));
  ASSERT_NO_FATAL_FAILURE(Open());
}

// "exit-open" and "hang-open": opens stream 19 of unit 1, says so, then returns from main or waits to be
// killed, with the channel open.
int EndWithChannelOpen(bool hang)
{
  return OpenAndSay(g_Kvapi, kUnit1, kStream, hang ? kBoundMilliseconds : 0);
}

} // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (!g_Kvapi.Load(KV_KVAPI_DLL)) {
    fprintf(stderr, "kvapi_app: cannot load %s\n", KV_KVAPI_DLL);
    return 2;
  }
  if (argc == 2 && (strcmp(argv[1], "exit-open") == 0 || strcmp(argv[1], "hang-open") == 0)) {
    return EndWithChannelOpen(strcmp(argv[1], "hang-open") == 0);
  }
  return RUN_ALL_TESTS();
}
