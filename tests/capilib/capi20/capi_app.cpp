// A CAPI application of this build's width on a running PC whose CAPI device is the test double: it loads the
// CAPI library as applications do and checks what they see. Without arguments it runs its tests; "info", "exit
// registered" and "hang registered" are single runs whose traces in the driver the PC test reads.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <CapiDeviceIo.h>

#include "../capidouble/CapiDoubleCodes.h"
#include "ByteFields.h"
#include "CapiLibrary.h"

namespace {

constexpr bool kNarrow = sizeof(void*) == 4;
// The DATA_B3_REQ header this build's applications write, and where they find DataLength in a DATA_B3_IND.
constexpr USHORT kB3Header = kNarrow ? 22 : 26;
constexpr ULONG kDataLengthOffset = kNarrow ? 16 : 20;
// Bound of every wait on the driver: only a hang takes that long.
constexpr int kBoundMilliseconds = 30000;

CAPI_LIBRARY g_Capi;

std::vector<UCHAR> Request(USHORT length, DWORD applId, USHORT command, USHORT number)
{
  std::vector<UCHAR> message(length);
  Write<USHORT>(&message[0], length);
  Write<USHORT>(&message[2], static_cast<USHORT>(applId));
  Write<USHORT>(&message[4], command);
  Write<USHORT>(&message[6], number);
  if (length >= 12) {
    Write<ULONG>(&message[8], 1);
  }
  return message;
}

std::vector<UCHAR> ListenRequest(DWORD applId, USHORT number)
{
  return Request(26, applId, 0x8005, number);
}

// A DATA_B3_REQ in this build's layout, with its data at data.
std::vector<UCHAR> DataB3Request(DWORD applId, USHORT number, const UCHAR* data, USHORT dataLength,
                                 USHORT lengthField = kB3Header)
{
  std::vector<UCHAR> message = Request(kB3Header, applId, 0x8086, number);
  Write<USHORT>(&message[0], lengthField);
  Write<ULONG>(&message[8], 0x00010101);
  if constexpr (kNarrow) {
    Write<ULONG>(&message[12], static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data)));
  } else {
    Write<ULONGLONG>(&message[12], reinterpret_cast<ULONG_PTR>(data));
  }
  Write<USHORT>(&message[kDataLengthOffset], dataLength);
  Write<USHORT>(&message[kDataLengthOffset + 2], static_cast<USHORT>(0x40 + number));
  return message;
}

const UCHAR* DataOf(const UCHAR* indication)
{
  return reinterpret_cast<const UCHAR*>(kNarrow ? static_cast<ULONG_PTR>(Read<ULONG>(indication + 12))
                                                : static_cast<ULONG_PTR>(Read<ULONGLONG>(indication + 12)));
}

// The double's own requests go through a handle of the test's own.
class CDoubleControl {
public:
  CDoubleControl()
      : m_Device(CreateFileW(u"\\\\.\\CAPI201", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
  {
  }
  ~CDoubleControl()
  {
    if (m_Device != INVALID_HANDLE_VALUE) {
      CloseHandle(m_Device);
    }
  }
  bool Indicate(DWORD applId, ULONG count)
  {
    ULONG input[2] = {applId, count};
    DWORD bytes = 0;
    return DeviceIoControl(m_Device, IOCTL_CAPIDOUBLE_INDICATE, input, sizeof(input), nullptr, 0, &bytes, nullptr);
  }
  CAPIDOUBLE_QUEUE_STATE Query(DWORD applId)
  {
    ULONG input = applId;
    CAPIDOUBLE_QUEUE_STATE state = {0xFFFFFFFF, 0xFFFFFFFF};
    DWORD bytes = 0;
    DeviceIoControl(m_Device, IOCTL_CAPIDOUBLE_QUERY, &input, sizeof(input), &state, sizeof(state), &bytes, nullptr);
    return state;
  }
  // Waits until the driver holds queued messages for the application and has (or has not) its read.
  bool WaitFor(DWORD applId, ULONG queued, ULONG readPending)
  {
    for (int waited = 0; waited < kBoundMilliseconds; waited += 5) {
      const CAPIDOUBLE_QUEUE_STATE state = Query(applId);
      if (state.QueuedMessages == queued && state.ReadPending == readPending) {
        return true;
      }
      Sleep(5);
    }
    return false;
  }

private:
  HANDLE m_Device;
};

// A registered application for one test, released at its end.
class CapiAppTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(g_Capi.Register(1024, 2, 7, 2048, &m_ApplId), 0u); }
  void TearDown() override
  {
    if (m_ApplId != 0) {
      EXPECT_EQ(g_Capi.Release(m_ApplId), 0u);
    }
  }

  // The next message, waited for.
  const UCHAR* Next()
  {
    EXPECT_EQ(g_Capi.WaitForSignal(m_ApplId), 0u);
    LPVOID message = nullptr;
    for (int waited = 0; waited < kBoundMilliseconds; waited += 5) {
      if (g_Capi.GetMessage(m_ApplId, &message) == 0) {
        return static_cast<const UCHAR*>(message);
      }
      Sleep(5);
    }
    ADD_FAILURE() << "no message";
    return nullptr;
  }

  DWORD m_ApplId = 0;
  CDoubleControl m_Double;
};

// The limits refused here are kvcapi's, which its test double (tests/capilib/capidouble) keeps: at most two
// logical connections, blocks of at least 64 octets. What is checked is how the library answers a register that
// the device refuses.
TEST(CapiRegisterTest, RegisterTheDeviceRefusesIsAResourceErrorWithApplicationIdZero)
{
  const struct {
    DWORD MaxLogicalConnection;
    DWORD MaxBDataLen;
    DWORD Expected;
  } Cases[] = {{1, 63, 0x1008}, {1, 64, 0}, {3, 2048, 0x1008}, {2, 2048, 0}};
  for (const auto& Case : Cases) {
    DWORD applId = 99;
    EXPECT_EQ(g_Capi.Register(1024, Case.MaxLogicalConnection, 7, Case.MaxBDataLen, &applId), Case.Expected)
        << Case.MaxLogicalConnection << " " << Case.MaxBDataLen;
    if (Case.Expected == 0) {
      EXPECT_NE(applId, 0u);
      EXPECT_EQ(g_Capi.Release(applId), 0u);
    } else {
      EXPECT_EQ(applId, 0u);
    }
  }
}

TEST(CapiRegisterTest, ReleasedApplicationIsUnknownToEveryExport)
{
  DWORD applId = 0;
  ASSERT_EQ(g_Capi.Register(1024, 1, 7, 2048, &applId), 0u);
  std::vector<UCHAR> listen = ListenRequest(applId, 1);
  ASSERT_EQ(g_Capi.PutMessage(applId, listen.data()), 0u);
  ASSERT_EQ(g_Capi.Release(applId), 0u);
  LPVOID message = nullptr;
  EXPECT_EQ(g_Capi.PutMessage(applId, listen.data()), 0x1101u);
  EXPECT_EQ(g_Capi.GetMessage(applId, &message), 0x1101u);
  EXPECT_EQ(g_Capi.WaitForSignal(applId), 0x1101u);
  EXPECT_EQ(g_Capi.Release(applId), 0x1101u);
}

TEST_F(CapiAppTest, EachRequestIsAnsweredByItsConfirmation)
{
  LPVOID message = reinterpret_cast<LPVOID>(1);
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1104u);
  EXPECT_EQ(message, nullptr);
  for (USHORT number : {5, 6}) {
    std::vector<UCHAR> listen = ListenRequest(m_ApplId, number);
    ASSERT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0u);
    const UCHAR* confirmation = Next();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(Read<USHORT>(confirmation), 14);
    EXPECT_EQ(Read<USHORT>(confirmation + 2), m_ApplId);
    EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x8105);
    EXPECT_EQ(Read<USHORT>(confirmation + 6), number);
  }
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1104u);
  EXPECT_EQ(message, nullptr);
}

TEST_F(CapiAppTest, DataB3TravelsInTheApplicationsLayoutBothWays)
{
  std::vector<UCHAR> data(100);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<UCHAR>(i * 7);
  }
  // The data elsewhere, and right behind the header.
  std::vector<UCHAR> elsewhere = DataB3Request(m_ApplId, 1, data.data(), 100);
  std::vector<UCHAR> behind = DataB3Request(m_ApplId, 2, nullptr, 100);
  behind.insert(behind.end(), data.begin(), data.end());
  const ULONG_PTR dataBehind = reinterpret_cast<ULONG_PTR>(behind.data() + kB3Header);
  if constexpr (kNarrow) {
    Write<ULONG>(&behind[12], static_cast<ULONG>(dataBehind));
  } else {
    Write<ULONGLONG>(&behind[12], dataBehind);
  }
  const std::vector<UCHAR> behindBefore = behind;
  USHORT number = 1;
  for (std::vector<UCHAR>* request : {&elsewhere, &behind}) {
    ASSERT_EQ(g_Capi.PutMessage(m_ApplId, request->data()), 0u);
    const UCHAR* confirmation = Next();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x8186);
    EXPECT_EQ(Read<USHORT>(confirmation + 6), number);
    EXPECT_EQ(Read<USHORT>(confirmation + 12), 0x40 + number);
    // The driver's echo: the data it took from behind the 26-byte header it was written.
    const UCHAR* indication = Next();
    ASSERT_NE(indication, nullptr);
    EXPECT_EQ(Read<USHORT>(indication), kB3Header);
    EXPECT_EQ(Read<USHORT>(indication + 2), m_ApplId);
    EXPECT_EQ(Read<USHORT>(indication + 4), 0x8286);
    EXPECT_EQ(Read<ULONG>(indication + 8), 0x00010101u);
    EXPECT_EQ(Read<USHORT>(indication + kDataLengthOffset), 100);
    EXPECT_EQ(Read<USHORT>(indication + kDataLengthOffset + 2), 0x40 + number);
    // In place, behind the driver's 26-byte header in the same buffer.
    ASSERT_EQ(DataOf(indication), indication + 26);
    EXPECT_EQ(std::vector<UCHAR>(DataOf(indication), DataOf(indication) + 100), data);
    number++;
  }
  EXPECT_EQ(behind, behindBefore);
}

// The device takes one message a write: this width's DATA_B3_REQ goes as the 26-byte header with its data behind
// it, in one write, which the device answers (a DATA_B3_REQ for an NCCI that does not exist as well); a write of
// any other shape would fail the put.
TEST_F(CapiAppTest, ADataB3RequestOfThisWidthIsTakenAndConfirmed)
{
  std::vector<UCHAR> data(100, 0x5A);
  std::vector<UCHAR> request = DataB3Request(m_ApplId, 3, data.data(), 100);
  ASSERT_EQ(g_Capi.PutMessage(m_ApplId, request.data()), 0u);
  const UCHAR* confirmation = Next();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x8186);
  EXPECT_EQ(Read<USHORT>(confirmation + 6), 3);
  EXPECT_EQ(Read<ULONG>(confirmation + 8), 0x00010101u);
  EXPECT_EQ(Read<USHORT>(confirmation + 12), 0x43);
}

class UnreadableMemoryTest : public CapiAppTest {
protected:
  void SetUp() override
  {
    CapiAppTest::SetUp();
    // A readable page followed by one that can be neither read nor written.
    m_Pages = static_cast<UCHAR*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m_Pages, MAP_FAILED);
    ASSERT_EQ(mprotect(m_Pages + 4096, 4096, PROT_NONE), 0);
  }
  void TearDown() override
  {
    munmap(m_Pages, 8192);
    CapiAppTest::TearDown();
  }
  // A message of this length ending at the unreadable page.
  UCHAR* AtEnd(const std::vector<UCHAR>& message)
  {
    UCHAR* at = m_Pages + 4096 - message.size();
    memcpy(at, message.data(), message.size());
    return at;
  }
  UCHAR* m_Pages = nullptr;
};

TEST_F(UnreadableMemoryTest, CallerMemoryIsProbedBeforeTheMessageIsUsed)
{
  UCHAR* noAccess = m_Pages + 4096;
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, noAccess), 0x1108u);
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, nullptr), 0x1108u);
  // A length field that runs into the unreadable page.
  std::vector<UCHAR> listen = ListenRequest(m_ApplId, 1);
  UCHAR* head = AtEnd(std::vector<UCHAR>(listen.begin(), listen.begin() + 12));
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, head), 0x1107u);
  // A DATA_B3_REQ whose length field covers only the header, its fields beyond it in the unreadable page.
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, AtEnd(Request(8, m_ApplId, 0x8086, 3))), 0x1107u);
  // A DATA_B3_REQ whose data lies in it.
  std::vector<UCHAR> request = DataB3Request(m_ApplId, 2, noAccess - 10, 20);
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, request.data()), 0x1107u);
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, reinterpret_cast<LPVOID*>(noAccess)), 0x1107u);
  // Readable to its last byte, it goes.
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, AtEnd(listen)), 0u);
  const UCHAR* confirmation = Next();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x8105);
}

TEST_F(CapiAppTest, MessagesTheLibraryOrTheDriverCannotTakeAreRefused)
{
  // The buffers hold maxBDataLen + 48 bytes.
  std::vector<UCHAR> largest = Request(2048 + 48, m_ApplId, 0x80FF, 1);
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, largest.data()), 0u);
  const UCHAR* confirmation = Next();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x81FF);
  std::vector<UCHAR> tooLong = Request(2048 + 49, m_ApplId, 0x80FF, 2);
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, tooLong.data()), 0x1107u);
  std::vector<UCHAR> data(2048 + 23);
  std::vector<UCHAR> tooMuchData = DataB3Request(m_ApplId, 3, data.data(), static_cast<USHORT>(data.size()));
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, tooMuchData.data()), 0x1107u);
  // A length field shorter than the DATA_B3_REQ form is no such message: refused before anything is packed.
  std::vector<UCHAR> ones(10, 0xFF);
  for (USHORT lengthField : {USHORT(8), USHORT(12), USHORT(kB3Header - 1)}) {
    std::vector<UCHAR> shortHeader = DataB3Request(m_ApplId, 4, ones.data(), 10, lengthField);
    EXPECT_EQ(g_Capi.PutMessage(m_ApplId, shortHeader.data()), 0x1107u) << lengthField;
  }
  // Shorter than any message's header.
  std::vector<UCHAR> tiny = ListenRequest(m_ApplId, 5);
  Write<USHORT>(&tiny[0], 7);
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, tiny.data()), 0x1107u);
  LPVOID message = nullptr;
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1104u);
}

// The driver's refusal of a block: with no B3 block free the application is told "queue full" and retries, as
// standard applications do; with no message block free it gets the resource error.
TEST_F(CapiAppTest, DriverRefusalsOfABlockAreQueueFullOrAResourceError)
{
  const UCHAR data[16] = {};
  struct {
    USHORT Handle;
    DWORD Info;
  } const cases[] = {{CAPIDOUBLE_NO_B3_BLOCK_HANDLE, 0x1103}, {CAPIDOUBLE_NO_MESSAGE_BLOCK_HANDLE, 0x1108}};
  for (const auto& refusal : cases) {
    std::vector<UCHAR> request = DataB3Request(m_ApplId, 1, data, sizeof(data));
    Write<USHORT>(&request[kDataLengthOffset + 2], refusal.Handle);
    EXPECT_EQ(g_Capi.PutMessage(m_ApplId, request.data()), refusal.Info) << std::hex << refusal.Handle;
  }
  // Nothing of a refused block reaches the application, and the next one goes through.
  LPVOID message = nullptr;
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1104u);
  std::vector<UCHAR> accepted = DataB3Request(m_ApplId, 2, data, sizeof(data));
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, accepted.data()), 0u);
  const UCHAR* confirmation = Next();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(Read<USHORT>(confirmation + 4), 0x8186);
}

TEST_F(CapiAppTest, MessagesQueuedBeforeTheFirstPutAreReadAfterIt)
{
  ASSERT_TRUE(m_Double.Indicate(m_ApplId, 2));
  // No receive thread yet: nothing reads them.
  EXPECT_TRUE(m_Double.WaitFor(m_ApplId, 2, 0));
  std::vector<UCHAR> listen = ListenRequest(m_ApplId, 9);
  ASSERT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0u);
  const USHORT expected[][2] = {{0x8208, 1}, {0x8208, 2}, {0x8105, 9}};
  for (const auto& command : expected) {
    const UCHAR* message = Next();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Read<USHORT>(message + 4), command[0]);
    EXPECT_EQ(Read<USHORT>(message + 6), command[1]);
  }
}

TEST_F(CapiAppTest, SignalsStopAtEightButEveryMessageIsFetched)
{
  std::vector<UCHAR> listen = ListenRequest(m_ApplId, 1);
  ASSERT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0u);
  ASSERT_TRUE(m_Double.Indicate(m_ApplId, 9));
  // All ten received, and the next read waits.
  ASSERT_TRUE(m_Double.WaitFor(m_ApplId, 0, 1));
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(g_Capi.WaitForSignal(m_ApplId), 0u);
  }
  LPVOID message = nullptr;
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0u) << i;
  }
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1104u);
}

TEST_F(CapiAppTest, PoolHoldsTwiceConnectionsTimesBlocksPlusFiveBuffers)
{
  // 2 x 2 x 7 + 5 = 33 buffers: the receiver fills them all and stops reading, and a put finds none free.
  std::vector<UCHAR> listen = ListenRequest(m_ApplId, 1);
  ASSERT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0u);
  ASSERT_TRUE(m_Double.Indicate(m_ApplId, 39));
  ASSERT_TRUE(m_Double.WaitFor(m_ApplId, 7, 0));
  EXPECT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0x1108u);
  // Each fetch frees the buffer of the one before it, and the rest comes in.
  int fetched = 0;
  LPVOID message = nullptr;
  for (int waited = 0; fetched < 40 && waited < kBoundMilliseconds;) {
    if (g_Capi.GetMessage(m_ApplId, &message) == 0) {
      fetched++;
    } else {
      Sleep(5);
      waited += 5;
    }
  }
  EXPECT_EQ(fetched, 40);
  EXPECT_TRUE(m_Double.WaitFor(m_ApplId, 0, 1));
}

TEST_F(CapiAppTest, ReleaseEndsAWaitOfAnotherThread)
{
  std::atomic<DWORD> result{0xFFFFFFFF};
  std::thread waiter([&] { result = g_Capi.WaitForSignal(m_ApplId); });
  Sleep(50);
  EXPECT_EQ(g_Capi.Release(m_ApplId), 0u);
  waiter.join();
  // The wait had begun (0), or the release came first (unknown application).
  EXPECT_TRUE(result == 0 || result == 0x1101) << result;
  LPVOID message = nullptr;
  EXPECT_EQ(g_Capi.GetMessage(m_ApplId, &message), 0x1101u);
  m_ApplId = 0;
}

TEST_F(CapiAppTest, ReleaseEndsTheWaitsOfEveryOtherThread)
{
  // Shared with the waiters, which outlive the test should one of them never return.
  auto returned = std::make_shared<std::atomic<int>>(0);
  const DWORD applId = m_ApplId;
  constexpr int kWaiters = 3;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([returned, applId] {
      g_Capi.WaitForSignal(applId);
      (*returned)++;
    });
  }
  Sleep(50);
  EXPECT_EQ(g_Capi.Release(m_ApplId), 0u);
  m_ApplId = 0;
  for (int waited = 0; returned->load() < kWaiters && waited < kBoundMilliseconds; waited += 5) {
    Sleep(5);
  }
  EXPECT_EQ(returned->load(), kWaiters);
  for (std::thread& waiter : waiters) {
    if (returned->load() == kWaiters) {
      waiter.join();
    } else {
      waiter.detach();
    }
  }
}

TEST(CapiInfoTest, InformationFunctionsReportTheController)
{
  EXPECT_EQ(g_Capi.Installed(), 0u);
  char manufacturer[64];
  memset(manufacturer, 'x', sizeof(manufacturer));
  EXPECT_EQ(g_Capi.GetManufacturer(manufacturer), 0u);
  EXPECT_STREQ(manufacturer, "Korvel & Co. KG");
  DWORD version[4] = {};
  EXPECT_EQ(g_Capi.GetVersion(&version[0], &version[1], &version[2], &version[3]), 0u);
  EXPECT_EQ(std::vector<DWORD>(version, version + 4), (std::vector<DWORD>{2, 0, 4, 0}));
  char serial[8];
  memset(serial, 'x', sizeof(serial));
  EXPECT_EQ(g_Capi.GetSerialNumber(serial), 0u);
  EXPECT_STREQ(serial, "");
  UCHAR profile[64];
  EXPECT_EQ(g_Capi.GetProfile(profile, 0), 0u);
  EXPECT_EQ(Read<USHORT>(profile), 1);
  EXPECT_EQ(g_Capi.GetProfile(profile, 1), 0u);
  EXPECT_EQ(Read<USHORT>(profile), 1);
  EXPECT_EQ(Read<USHORT>(profile + 2), 2);
  EXPECT_EQ(Read<ULONG>(profile + 4), 1u);
  EXPECT_EQ(Read<ULONG>(profile + 8), 3u);
  EXPECT_EQ(Read<ULONG>(profile + 12), 2u);
  EXPECT_EQ(Read<ULONG>(profile + 16), 1u);
  EXPECT_EQ(std::vector<UCHAR>(profile + 20, profile + 64), std::vector<UCHAR>(44, 0));
  // The driver reports one controller; the others have empty profiles.
  for (DWORD controller : {2u, 3u, 4u, 7u}) {
    memset(profile, 0xAA, sizeof(profile));
    EXPECT_EQ(g_Capi.GetProfile(profile, controller), 0u);
    EXPECT_EQ(std::vector<UCHAR>(profile, profile + 64), std::vector<UCHAR>(64, 0)) << controller;
  }
}

// Every information function twice: the driver is asked once.
int RunInfo()
{
  for (int round = 0; round < 2; round++) {
    char text[64];
    DWORD words[4];
    UCHAR profile[64];
    if (g_Capi.Installed() != 0 || g_Capi.GetManufacturer(text) != 0 || g_Capi.GetSerialNumber(text) != 0 ||
        g_Capi.GetVersion(&words[0], &words[1], &words[2], &words[3]) != 0 || g_Capi.GetProfile(profile, 1) != 0) {
      return 1;
    }
  }
  return 0;
}

// Two applications registered, one with its receive thread, and left so.
int RegisterAndLeave(bool hang)
{
  DWORD first = 0;
  DWORD second = 0;
  if (g_Capi.Register(1024, 1, 7, 2048, &first) != 0 || g_Capi.Register(1024, 2, 7, 2048, &second) != 0) {
    return 1;
  }
  std::vector<UCHAR> listen = ListenRequest(first, 1);
  if (g_Capi.PutMessage(first, listen.data()) != 0) {
    return 1;
  }
  printf("registered %u %u\n", static_cast<unsigned>(first), static_cast<unsigned>(second));
  fflush(stdout);
  while (hang) {
    Sleep(1000);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (!g_Capi.Load(KV_CAPI20_DLL)) {
    fprintf(stderr, "capi_app: cannot load " KV_CAPI20_DLL "\n");
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "info") {
    return RunInfo();
  }
  if (mode == "exit-registered" || mode == "hang-registered") {
    return RegisterAndLeave(mode == "hang-registered");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
