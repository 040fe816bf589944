// The bridge's JNI-free core against the fake kvapi: binding, the device list, opening, the write path and its
// outcomes, the ring, TransmitterReady's threshold, handles that are never reused, and close racing blocks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CKvUsbBridge.h"
#include "FakeKvapi.h"

namespace {

struct FAKE_CONTROLS {
  decltype(&FakeKvapiSetAdapters) SetAdapters;
  decltype(&FakeKvapiSetResults) SetResults;
  decltype(&FakeKvapiHoldWrites) HoldWrites;
  decltype(&FakeKvapiReleaseWrites) ReleaseWrites;
  decltype(&FakeKvapiInjectBlocks) InjectBlocks;
  decltype(&FakeKvapiLastWrite) LastWrite;
  decltype(&FakeKvapiCalls) Calls;
  decltype(&FakeKvapiReset) Reset;
};

template <typename T>
void Bind(HMODULE module, T* entry, const char* name)
{
  *entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  ASSERT_NE(*entry, nullptr) << name;
}

class BridgeCoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    HMODULE fake = LoadLibraryA(KV_FAKE_KVAPI_FOLDER "/Kvapi.dll");
    ASSERT_NE(fake, nullptr);
    Bind(fake, &s_Fake.SetAdapters, "FakeKvapiSetAdapters");
    Bind(fake, &s_Fake.SetResults, "FakeKvapiSetResults");
    Bind(fake, &s_Fake.HoldWrites, "FakeKvapiHoldWrites");
    Bind(fake, &s_Fake.ReleaseWrites, "FakeKvapiReleaseWrites");
    Bind(fake, &s_Fake.InjectBlocks, "FakeKvapiInjectBlocks");
    Bind(fake, &s_Fake.LastWrite, "FakeKvapiLastWrite");
    Bind(fake, &s_Fake.Calls, "FakeKvapiCalls");
    Bind(fake, &s_Fake.Reset, "FakeKvapiReset");
  }
  void SetUp() override
  {
    s_Fake.Reset();
    Bridge().resetForTest();
    Bridge().setModuleFolder(KV_FAKE_KVAPI_FOLDER);
  }
  void TearDown() override
  {
    if (m_Handle != 0) {
      Bridge().closeChannel(m_Handle);
    }
  }

  static CKvUsbBridge& Bridge() { return CKvUsbBridge::Instance(); }

  // An adapter seen by the enumeration, and a channel open on it with queue size 4.
  void OpenChannel()
  {
    s_Fake.SetAdapters("\\\\.\\Telvex3000_1\nFake product");
    std::vector<std::string> names;
    ASSERT_EQ(Bridge().getDeviceList(&names), BridgeOk);
    int usable = 0;
    ASSERT_EQ(Bridge().openChannel("\\\\.\\Telvex3000_1", 19, 4, &m_Handle, &usable), BridgeOk);
    EXPECT_NE(m_Handle, 0);
    EXPECT_EQ(usable, 64);
  }

  static FAKE_CONTROLS s_Fake;
  int m_Handle = 0;
};

FAKE_CONTROLS BridgeCoreTest::s_Fake;

TEST_F(BridgeCoreTest, WithoutKvapiTheListIsRemovedAndNoChannelOpens)
{
  Bridge().setModuleFolder("/nonexistent");
  std::vector<std::string> names;
  EXPECT_EQ(Bridge().getDeviceList(&names), BridgeDeviceRemoved);
  int handle = 7;
  int usable = 7;
  EXPECT_EQ(Bridge().openChannel("\\\\.\\Telvex3000_1", 19, 4, &handle, &usable), BridgeInitFailed);
  EXPECT_EQ(handle, 0);
  bool ready = true;
  EXPECT_EQ(Bridge().transmitterReady(1234, &ready), BridgeNoLine);
  EXPECT_TRUE(Bridge().isSuspended(1234));
}

TEST_F(BridgeCoreTest, TheListIsNameThenProductForAtMostThirtyTwoAdapters)
{
  std::vector<std::string> names;
  EXPECT_EQ(Bridge().getDeviceList(&names), BridgeDeviceRemoved);
  s_Fake.SetAdapters("a1\np1\na3\np3");
  ASSERT_EQ(Bridge().getDeviceList(&names), BridgeOk);
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "p1", "a3", "p3"}));
  std::string many;
  for (int i = 0; i < 40; i++) {
    many += "n" + std::to_string(i) + "\np\n";
  }
  s_Fake.SetAdapters(many.c_str());
  ASSERT_EQ(Bridge().getDeviceList(&names), BridgeOk);
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(names[62], "n31");
  EXPECT_EQ(s_Fake.Calls(0), 1u); // kvInit once, events off
}

// Java threads listing at once in a fresh process, while the adapters change: kvapi is bound and initialised once,
// and each list is one the enumeration gave whole, never two enumerations mixed.
TEST_F(BridgeCoreTest, ThreadsListingAtOnceInitialiseKvapiOnceAndEachGetsAWholeList)
{
  const std::vector<std::string> one = {"a1", "p1"};
  const std::vector<std::string> two = {"a1", "p1", "a3", "p3"};
  s_Fake.SetAdapters("a1\np1");
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::vector<std::vector<std::string>>> seen(kThreads);
  std::vector<std::thread> listers;
  for (int t = 0; t < kThreads; t++) {
    listers.emplace_back([&seen, t] {
      for (int round = 0; round < kRounds; round++) {
        std::vector<std::string> names;
        EXPECT_EQ(Bridge().getDeviceList(&names), BridgeOk);
        seen[t].push_back(names);
      }
    });
  }
  std::atomic<bool> listing{true};
  std::thread changer([&listing] {
    for (int round = 0; listing.load(); round++) {
      s_Fake.SetAdapters(round % 2 == 0 ? "a1\np1\na3\np3" : "a1\np1");
    }
  });
  for (std::thread& lister : listers) {
    lister.join();
  }
  listing.store(false);
  changer.join();
  for (const auto& lists : seen) {
    for (const std::vector<std::string>& names : lists) {
      EXPECT_TRUE(names == one || names == two) << ::testing::PrintToString(names);
    }
  }
  EXPECT_EQ(s_Fake.Calls(0), 1u); // kvInit
}

TEST_F(BridgeCoreTest, OpenRefusesBadArgumentsAndFailedOpensAndLeavesNoChannel)
{
  const std::string longName(128, 'x');
  const struct {
    const char* Name;
    int QueueSize;
    DWORD OpenResult;
    int MaxTransfer;
    DWORD Closes; // kvClose calls for a channel that did open
  } cases[] = {
      {nullptr, 4, 0, 65, 0},      {longName.c_str(), 4, 0, 65, 0},
      {"d", 0, 0, 65, 0},          {"d", -1, 0, 65, 0},
      {"d", 0x7FFFFFFF, 0, 65, 0}, {"d", 4, 2, 65, 0},
      {"d", 4, 87, 65, 0},         {"d", 4, 0, 1, 1},
  };
  for (const auto& c : cases) {
    s_Fake.Reset();
    s_Fake.SetResults(c.OpenResult, 0, c.MaxTransfer, 1);
    int handle = 7;
    int usable = 7;
    EXPECT_EQ(Bridge().openChannel(c.Name, 19, c.QueueSize, &handle, &usable), BridgeInitFailed) << c.QueueSize;
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(s_Fake.Calls(3), c.Closes) << c.QueueSize << " " << c.OpenResult;
  }
}

TEST_F(BridgeCoreTest, WritesGoBehindTheHeaderAndRefusalsMapToTheirOutcomes)
{
  OpenChannel();
  const std::vector<UCHAR> payload = {1, 2, 3, 4};
  ASSERT_EQ(Bridge().write(m_Handle, payload.data(), 4, 0), BridgeOk);
  UCHAR written[16] = {};
  ASSERT_EQ(s_Fake.LastWrite(written, sizeof(written)), 5u);
  EXPECT_EQ(std::vector<UCHAR>(written + 1, written + 5), payload);

  const struct {
    DWORD WriteResult;
    BRIDGE_OUTCOME Outcome;
  } cases[] = {{8, BridgeWriteError}, {6, BridgeDeviceRemoved}, {5023, BridgeDeviceRemoved}, {2, BridgeDeviceRemoved}};
  for (const auto& c : cases) {
    s_Fake.SetResults(0, c.WriteResult, 65, 1);
    EXPECT_EQ(Bridge().write(m_Handle, payload.data(), 4, 0), c.Outcome) << c.WriteResult;
  }
  s_Fake.SetResults(0, 0, 65, 1);
  const DWORD writes = s_Fake.Calls(4);
  std::vector<UCHAR> tooLong(65);
  EXPECT_EQ(Bridge().write(m_Handle, tooLong.data(), 65, 0), BridgeInvalidValue);
  EXPECT_EQ(Bridge().write(m_Handle, tooLong.data(), -1, 0), BridgeInvalidValue);
  EXPECT_EQ(s_Fake.Calls(4), writes);
  bool ready = false;
  EXPECT_EQ(Bridge().transmitterReady(m_Handle, &ready), BridgeOk);
  EXPECT_TRUE(ready); // every refused write was counted back
}

TEST_F(BridgeCoreTest, WithoutAnAdapterSeenTheChannelCallsAnswerRemoved)
{
  int usable = 0;
  ASSERT_EQ(Bridge().openChannel("\\\\.\\Telvex3000_1", 19, 4, &m_Handle, &usable), BridgeOk);
  UCHAR byte = 0;
  bool flag = false;
  std::vector<UCHAR> payload;
  EXPECT_EQ(Bridge().write(m_Handle, &byte, 1, 0), BridgeDeviceRemoved);
  EXPECT_EQ(Bridge().readDataAvailable(m_Handle, &flag), BridgeDeviceRemoved);
  EXPECT_EQ(Bridge().readNextBlock(m_Handle, &payload), BridgeDeviceRemoved);
  EXPECT_EQ(Bridge().transmitterReady(m_Handle, &flag), BridgeDeviceRemoved);
  EXPECT_FALSE(Bridge().isSuspended(m_Handle));
}

TEST_F(BridgeCoreTest, QueueSizeFourHoldsElevenBlocksWithoutTheirHeaders)
{
  OpenChannel();
  const UCHAR block[] = {0x13, 'a', 'b'};
  s_Fake.InjectBlocks(block, sizeof(block), 12);
  std::vector<UCHAR> payload;
  for (int i = 0; i < 11; i++) {
    ASSERT_EQ(Bridge().readNextBlock(m_Handle, &payload), BridgeOk) << i;
    EXPECT_EQ(payload, (std::vector<UCHAR>{'a', 'b'}));
  }
  EXPECT_EQ(Bridge().readNextBlock(m_Handle, &payload), BridgeNoData);
  bool available = true;
  EXPECT_EQ(Bridge().readDataAvailable(m_Handle, &available), BridgeOk);
  EXPECT_FALSE(available);
}

TEST_F(BridgeCoreTest, TransmitterReadyWhileFewerThanNineWritesAreOut)
{
  OpenChannel();
  s_Fake.HoldWrites(TRUE);
  UCHAR byte = 1;
  bool ready = false;
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(Bridge().transmitterReady(m_Handle, &ready), BridgeOk);
    EXPECT_TRUE(ready) << i;
    ASSERT_EQ(Bridge().write(m_Handle, &byte, 1, 0), BridgeOk);
  }
  ASSERT_EQ(Bridge().transmitterReady(m_Handle, &ready), BridgeOk);
  EXPECT_FALSE(ready);
  EXPECT_EQ(s_Fake.ReleaseWrites(), 9u);
  ASSERT_EQ(Bridge().transmitterReady(m_Handle, &ready), BridgeOk);
  EXPECT_TRUE(ready);
}

TEST_F(BridgeCoreTest, HandlesAreNeverReusedAndAClosedOneFindsNoLine)
{
  OpenChannel();
  const int first = m_Handle;
  Bridge().closeChannel(first);
  m_Handle = 0;
  EXPECT_EQ(s_Fake.Calls(1), 1u); // kvDone after the close
  int usable = 0;
  ASSERT_EQ(Bridge().openChannel("\\\\.\\Telvex3000_1", 19, 4, &m_Handle, &usable), BridgeOk);
  EXPECT_NE(m_Handle, first);
  UCHAR byte = 0;
  EXPECT_EQ(Bridge().write(first, &byte, 1, 0), BridgeNoLine);
  EXPECT_EQ(s_Fake.Calls(0), 2u); // kvInit again after kvDone
}

TEST_F(BridgeCoreTest, PropertiesAnswerOnlyWhatKvapiAnswered)
{
  OpenChannel();
  int values[4] = {};
  int count = 0;
  EXPECT_EQ(Bridge().getProperty(m_Handle, KV_PROPERTY_MAX_TRANSFER_SIZE, values, 4, &count), BridgeOk);
  EXPECT_EQ(values[0], 65);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Bridge().getProperty(m_Handle, KV_PROPERTY_PRODUCT_STRING, values, 4, &count), BridgeOk);
  EXPECT_EQ(count, 3); // 12 characters packed in ints
  values[0] = 5;
  EXPECT_EQ(Bridge().getProperty(m_Handle, 4, values, 4, &count), BridgeInvalidProperty);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Bridge().getProperty(m_Handle, KV_PROPERTY_HEADER_SIZE, values, 0, &count), BridgeInvalidProperty);
}

TEST_F(BridgeCoreTest, CloseWhileBlocksArriveFreesTheRingOnlyAfterKvapiLetGo)
{
  for (int round = 0; round < 20; round++) {
    OpenChannel();
    const UCHAR block[] = {0x13, 1, 2, 3};
    std::thread injector([&] { s_Fake.InjectBlocks(block, sizeof(block), 50); });
    Bridge().closeChannel(m_Handle);
    m_Handle = 0;
    injector.join();
  }
}

} // namespace
