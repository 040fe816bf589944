// A CAPI application of this build's width on a running PC whose CAPI device is the test double or kvcapi: it
// loads the CAPI library as applications do and checks what they see; the calls (CapiCallTest) need kvcapi with an
// adapter on the exchange. Without arguments it runs its tests; "info", "info-at-once", "exit-registered" and
// "hang-registered" are single runs whose traces in the driver the PC test reads.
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
#include <CapiMessage.h>
#include <MessageBuilder.h>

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
// the device refuses, and that the library itself refuses numbers the device would take cut to 16 bits (0x10002
// logical connections seen as 2) and, in the 32-bit build, a pool whose size does not fit its address space.
TEST(CapiRegisterTest, RegisterTheDeviceRefusesIsAResourceErrorWithApplicationIdZero)
{
  struct REGISTER_CASE {
    DWORD MessageBufferSize;
    DWORD MaxLogicalConnection;
    DWORD MaxBDataBlocks;
    DWORD MaxBDataLen;
    DWORD Expected;
  };
  std::vector<REGISTER_CASE> Cases = {
      {1024, 1, 7, 63, 0x1008},         {1024, 1, 7, 64, 0},
      {1024, 3, 7, 2048, 0x1008},       {1024, 2, 7, 2048, 0},
      {0xFFFF, 2, 7, 2048, 0},          {0x10400, 2, 7, 2048, 0x1008},
      {1024, 0x10002, 7, 2048, 0x1008}, {1024, 2, 0x10007, 2048, 0x1008},
      {1024, 2, 7, 0x10800, 0x1008},
  };
  if constexpr (kNarrow) {
    // (2 x 2 x 0xFFFF + 5) buffers of 0xFFFF + 48 octets: some 17 GB.
    Cases.push_back({1024, 2, 0xFFFF, 0xFFFF, 0x1008});
  }
  for (const REGISTER_CASE& Case : Cases) {
    DWORD applId = 99;
    EXPECT_EQ(g_Capi.Register(Case.MessageBufferSize, Case.MaxLogicalConnection, Case.MaxBDataBlocks, Case.MaxBDataLen,
                              &applId),
              Case.Expected)
        << std::hex << Case.MessageBufferSize << " " << Case.MaxLogicalConnection << " " << Case.MaxBDataBlocks << " "
        << Case.MaxBDataLen;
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

// 2 x 2 x 7 + 5 = 33 buffers: the receiver fills all but one with messages the application has not fetched and
// stops reading; the one left takes the application's puts. An application that fell that far behind has its answer
// to every message it fetches taken, the first one too (no buffer has come free by then).
TEST_F(CapiAppTest, AFullPoolKeepsABufferForTheAnswersOfAnApplicationThatFellBehind)
{
  // 39 INFO_INDs and then the LISTEN_CONF of the put that starts the receiver: 32 in the library, 8 left in the
  // driver, no read waiting.
  ASSERT_TRUE(m_Double.Indicate(m_ApplId, 39));
  std::vector<UCHAR> listen = ListenRequest(m_ApplId, 1);
  ASSERT_EQ(g_Capi.PutMessage(m_ApplId, listen.data()), 0u);
  ASSERT_TRUE(m_Double.WaitFor(m_ApplId, 8, 0));
  int fetched = 0;
  int answered = 0;
  LPVOID message = nullptr;
  for (int waited = 0; fetched < 40 && waited < kBoundMilliseconds;) {
    if (g_Capi.GetMessage(m_ApplId, &message) != 0) {
      Sleep(5);
      waited += 5;
      continue;
    }
    fetched++;
    const auto* indication = static_cast<const UCHAR*>(message);
    if (Read<USHORT>(indication + 4) == CapiInfoInd) {
      std::vector<UCHAR> response = Request(12, m_ApplId, CapiInfoResp, Read<USHORT>(indication + 6));
      Write<ULONG>(&response[8], Read<ULONG>(indication + 8));
      EXPECT_EQ(g_Capi.PutMessage(m_ApplId, response.data()), 0u) << "answer to message " << fetched;
      answered++;
    }
  }
  EXPECT_EQ(fetched, 40);
  EXPECT_EQ(answered, 39);
  EXPECT_EQ(Read<USHORT>(static_cast<const UCHAR*>(message) + 4), 0x8105) << "the LISTEN_CONF comes last";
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

// Puts and gets of other threads while the application is released: each finds the application and uses it whole
// (the device is not freed under it), or finds it gone; nothing else is answered. Several rounds, so that the
// release meets calls in every stage.
TEST(CapiRegisterTest, ReleaseDuringPutsAndGetsOfOtherThreadsFreesNothingUnderThem)
{
  for (int round = 0; round < 10; round++) {
    DWORD applId = 0;
    ASSERT_EQ(g_Capi.Register(1024, 1, 7, 2048, &applId), 0u);
    std::atomic<bool> released{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; i++) {
      users.emplace_back([&] {
        std::vector<UCHAR> listen = ListenRequest(applId, 1);
        for (const DWORD start = GetTickCount(); GetTickCount() - start < kBoundMilliseconds;) {
          const bool after = released.load();
          const DWORD put = g_Capi.PutMessage(applId, listen.data());
          LPVOID message = nullptr;
          const DWORD get = g_Capi.GetMessage(applId, &message);
          // A put that found the application while it was being released gets the resource error.
          unexpected += put != 0 && put != 0x1101 && put != 0x1108 ? 1 : 0;
          unexpected += get != 0 && get != 0x1104 && get != 0x1101 ? 1 : 0;
          if (after && put == 0x1101 && get == 0x1101) {
            return;
          }
        }
        ADD_FAILURE() << "the application was still found after its release";
      });
    }
    Sleep(5 + round * 3);
    EXPECT_EQ(g_Capi.Release(applId), 0u);
    released = true;
    for (std::thread& user : users) {
      user.join();
    }
    EXPECT_EQ(unexpected.load(), 0) << "round " << round;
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

// Calls on kvcapi with an adapter on the exchange (the PC test's CapiCallPcTest): the PC calls its own number, so
// one process holds the caller and the applications that listen, each registered through the library.
constexpr ULONG kController = 1;
constexpr char kOwnNumber[] = "100";
constexpr USHORT kMaxBlock = 2048;
constexpr size_t kWindow = 7;
// kvcapi's reason when another application got the call offered to both.
constexpr USHORT kAnsweredElsewhere = 0x3304;
// The first octets on a B3 connection may reach the far side before its B-channel is open; these go first until
// one arrives, and are not part of what is checked.
const std::vector<UCHAR> kStartBlock(16, 0xA5);

// One application of a call; every message is copied, since the next get frees the buffer it came in.
class CCallParty {
public:
  CCallParty() = default;
  CCallParty(const CCallParty&) = delete;
  CCallParty& operator=(const CCallParty&) = delete;
  ~CCallParty()
  {
    if (m_ApplId != 0) {
      g_Capi.Release(m_ApplId);
    }
  }

  bool Register() { return g_Capi.Register(1024 + 1024 * 2, 2, kWindow, kMaxBlock, &m_ApplId) == 0; }
  USHORT Id() const { return static_cast<USHORT>(m_ApplId); }

  kvtest::MessageBuilder Message(USHORT command) { return kvtest::MessageBuilder(Id(), command, ++m_Number); }
  kvtest::MessageBuilder Response(USHORT command, const std::vector<UCHAR>& indication)
  {
    return kvtest::MessageBuilder(Id(), command, Read<USHORT>(&indication[6]));
  }
  DWORD Put(const kvtest::MessageBuilder& builder) { return Put(builder.build()); }
  DWORD Put(std::vector<UCHAR> message) { return g_Capi.PutMessage(m_ApplId, message.data()); }
  // The response to an indication that carries nothing but its PLCI or NCCI.
  DWORD Acknowledge(USHORT response, const std::vector<UCHAR>& indication)
  {
    return Put(Response(response, indication).u32(Read<ULONG>(&indication[8])));
  }

  // The next message, or empty when none came within the time; INFO_IND is answered on the way.
  std::vector<UCHAR> Poll(int milliseconds)
  {
    for (int waited = 0;; waited++) {
      LPVOID message = nullptr;
      if (g_Capi.GetMessage(m_ApplId, &message) == 0) {
        const auto* bytes = static_cast<const UCHAR*>(message);
        std::vector<UCHAR> copy(bytes, bytes + Read<USHORT>(bytes));
        if (Read<USHORT>(&copy[4]) != CapiInfoInd) {
          // A DATA_B3_IND's data lie in the same buffer, behind the 26-byte header the driver wrote.
          if (Read<USHORT>(&copy[4]) == CapiDataB3Ind) {
            m_Data = std::vector<UCHAR>(DataOf(bytes), DataOf(bytes) + Read<USHORT>(bytes + kDataLengthOffset));
            m_DataInPlace = DataOf(bytes) == bytes + 26;
          }
          return copy;
        }
        Acknowledge(CapiInfoResp, copy);
        continue;
      }
      if (waited >= milliseconds) {
        return {};
      }
      Sleep(1);
    }
  }

  // The next message, which must be the command.
  std::vector<UCHAR> Expect(USHORT command)
  {
    std::vector<UCHAR> message = Poll(kBoundMilliseconds);
    if (message.empty()) {
      ADD_FAILURE() << "application " << Id() << ": no message, " << std::hex << command << " expected";
    } else if (Read<USHORT>(&message[4]) != command) {
      ADD_FAILURE() << "application " << Id() << ": " << std::hex << Read<USHORT>(&message[4]) << ", " << command
                    << " expected";
      message.clear();
    }
    return message;
  }

  // The data of the last DATA_B3_IND, and whether the library left them in place behind the driver's header.
  const std::vector<UCHAR>& Data() const { return m_Data; }
  bool DataInPlace() const { return m_DataInPlace; }

private:
  DWORD m_ApplId = 0;
  USHORT m_Number = 0;
  std::vector<UCHAR> m_Data;
  bool m_DataInPlace = false;
};

kvtest::MessageBuilder& HdlcProtocol(kvtest::MessageBuilder& builder)
{
  // B1 64 kbit/s with HDLC framing, B2 and B3 transparent.
  return builder.structure({0, 0, 1, 0, 0, 0, 0, 0, 0});
}

class CapiCallTest : public ::testing::Test {
protected:
  // The listeners listen for every call, then the caller calls the PC's own number until the call is offered:
  // kvcapi opens the adapter's D-channel only once kvusb's interface has come, and a call placed before ends at
  // once. False when no call was offered.
  bool Offer(const std::vector<CCallParty*>& listeners)
  {
    for (CCallParty* listener : listeners) {
      if (!listener->Register() ||
          listener->Put(listener->Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty()) != 0) {
        return false;
      }
      const std::vector<UCHAR> confirmation = listener->Expect(CapiListenConf);
      if (confirmation.empty() || Read<USHORT>(&confirmation[12]) != 0) {
        return false;
      }
    }
    if (!m_Caller.Register()) {
      return false;
    }
    USHORT info = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
      kvtest::MessageBuilder request = m_Caller.Message(CapiConnectReq);
      request.u32(kController).u16(2).text({0x81}, kOwnNumber).empty().empty().empty();
      HdlcProtocol(request).empty().empty().empty().empty();
      if (m_Caller.Put(request) != 0) {
        return false;
      }
      const std::vector<UCHAR> confirmation = m_Caller.Expect(CapiConnectConf);
      if (confirmation.empty()) {
        return false;
      }
      m_CallerPlci = Read<ULONG>(&confirmation[8]);
      info = Read<USHORT>(&confirmation[12]);
      if (info == 0) {
        for (int waited = 0; waited < 10000; waited += 10) {
          m_Offer = listeners[0]->Poll(10);
          if (!m_Offer.empty()) {
            EXPECT_EQ(Read<USHORT>(&m_Offer[4]), CapiConnectInd);
            return Read<USHORT>(&m_Offer[4]) == CapiConnectInd;
          }
          const std::vector<UCHAR> ended = m_Caller.Poll(0);
          if (!ended.empty()) {
            if (Read<USHORT>(&ended[4]) != CapiDisconnectInd) {
              ADD_FAILURE() << "the caller got " << std::hex << Read<USHORT>(&ended[4]);
              return false;
            }
            info = Read<USHORT>(&ended[12]);
            m_Caller.Acknowledge(CapiDisconnectResp, ended);
            break;
          }
        }
      }
      Sleep(200);
    }
    ADD_FAILURE() << "no call offered; the last call ended with " << std::hex << info;
    return false;
  }

  // The offered call answered by the listener whose CONNECT_IND it is; both ends active.
  bool Answer(CCallParty& listener, const std::vector<UCHAR>& offer)
  {
    const ULONG plci = Read<ULONG>(&offer[8]);
    kvtest::MessageBuilder response = listener.Response(CapiConnectResp, offer);
    response.u32(plci).u16(0);
    HdlcProtocol(response).empty().empty().empty().empty();
    return listener.Put(response) == 0 && BothAcknowledge(listener, CapiConnectActiveInd, CapiConnectActiveResp);
  }

  // The caller opens the B3 connection, the answerer accepts it; both ends active.
  bool ConnectB3(CCallParty& answerer)
  {
    if (m_Caller.Put(m_Caller.Message(CapiConnectB3Req).u32(m_CallerPlci).empty()) != 0) {
      return false;
    }
    const std::vector<UCHAR> confirmation = m_Caller.Expect(CapiConnectB3Conf);
    if (confirmation.empty() || Read<USHORT>(&confirmation[12]) != 0) {
      return false;
    }
    m_CallerNcci = Read<ULONG>(&confirmation[8]);
    const std::vector<UCHAR> offer = answerer.Expect(CapiConnectB3Ind);
    if (offer.empty()) {
      return false;
    }
    m_AnswererNcci = Read<ULONG>(&offer[8]);
    return answerer.Put(answerer.Response(CapiConnectB3Resp, offer).u32(m_AnswererNcci).u16(0).empty()) == 0 &&
           BothAcknowledge(answerer, CapiConnectB3ActiveInd, CapiConnectB3ActiveResp);
  }

  // The caller clears its B3 connection and then the call. A transparent layer 3 has nothing to tell the far end
  // of the first: the answerer hears of both when the call clears.
  void HangUp(CCallParty& answerer)
  {
    ASSERT_EQ(m_Caller.Put(m_Caller.Message(CapiDisconnectB3Req).u32(m_CallerNcci).empty()), 0u);
    const std::vector<UCHAR> b3Confirmation = m_Caller.Expect(CapiDisconnectB3Conf);
    ASSERT_FALSE(b3Confirmation.empty());
    EXPECT_EQ(Read<USHORT>(&b3Confirmation[12]), 0);
    const std::vector<UCHAR> b3Cleared = m_Caller.Expect(CapiDisconnectB3Ind);
    ASSERT_FALSE(b3Cleared.empty());
    ASSERT_EQ(m_Caller.Put(m_Caller.Response(CapiDisconnectB3Resp, b3Cleared).u32(m_CallerNcci)), 0u);
    ASSERT_EQ(m_Caller.Put(m_Caller.Message(CapiDisconnectReq).u32(m_CallerPlci).empty()), 0u);
    const std::vector<UCHAR> confirmation = m_Caller.Expect(CapiDisconnectConf);
    ASSERT_FALSE(confirmation.empty());
    EXPECT_EQ(Read<USHORT>(&confirmation[12]), 0);
    const std::vector<UCHAR> farB3Cleared = answerer.Expect(CapiDisconnectB3Ind);
    ASSERT_FALSE(farB3Cleared.empty());
    ASSERT_EQ(answerer.Put(answerer.Response(CapiDisconnectB3Resp, farB3Cleared).u32(m_AnswererNcci)), 0u);
    EXPECT_TRUE(BothAcknowledge(answerer, CapiDisconnectInd, CapiDisconnectResp));
  }

  // The caller and the other end each get the indication and acknowledge it.
  bool BothAcknowledge(CCallParty& other, USHORT indication, USHORT response)
  {
    for (CCallParty* party : {&m_Caller, &other}) {
      const std::vector<UCHAR> message = party->Expect(indication);
      if (message.empty() || party->Acknowledge(response, message) != 0) {
        return false;
      }
    }
    return true;
  }

  CCallParty m_Caller;
  std::vector<UCHAR> m_Offer;
  ULONG m_CallerPlci = 0;
  ULONG m_CallerNcci = 0;
  ULONG m_AnswererNcci = 0;
};

// Both listeners are offered the call with the same PLCI value; the first to answer gets it, and the other's PLCI
// ends with "answered elsewhere" while the call stays up for the one that answered.
TEST_F(CapiCallTest, ACallOfferedToTwoApplicationsGoesToTheFirstToAnswerAndEndsForTheOther)
{
  CCallParty first;
  CCallParty second;
  ASSERT_TRUE(Offer({&first, &second}));
  const std::vector<UCHAR> firstOffer = m_Offer;
  const std::vector<UCHAR> secondOffer = second.Expect(CapiConnectInd);
  ASSERT_FALSE(secondOffer.empty());
  EXPECT_EQ(Read<USHORT>(&firstOffer[2]), first.Id());
  EXPECT_EQ(Read<USHORT>(&secondOffer[2]), second.Id());
  EXPECT_EQ(Read<ULONG>(&firstOffer[8]), Read<ULONG>(&secondOffer[8]));
  EXPECT_EQ(Read<USHORT>(&firstOffer[12]), 2) << "CIP";
  ASSERT_TRUE(Answer(second, secondOffer));
  const std::vector<UCHAR> ended = first.Expect(CapiDisconnectInd);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(Read<ULONG>(&ended[8]), Read<ULONG>(&firstOffer[8]));
  EXPECT_EQ(Read<USHORT>(&ended[12]), kAnsweredElsewhere);
  EXPECT_EQ(first.Acknowledge(CapiDisconnectResp, ended), 0u);
  // The call is still up for the one that answered: its B3 connection comes up, the caller's hang-up reaches it.
  ASSERT_TRUE(ConnectB3(second));
  HangUp(second);
}

// Blocks of every size up to maxBDataLen, sent by either end of the call, reach the other end's application octet
// for octet, in order, each in a DATA_B3_IND of this width with its data in place behind the driver's header.
TEST_F(CapiCallTest, DataBlocksOfThePeerArriveThroughKvcapiOctetForOctet)
{
  CCallParty answerer;
  ASSERT_TRUE(Offer({&answerer}));
  ASSERT_TRUE(Answer(answerer, m_Offer));
  ASSERT_TRUE(ConnectB3(answerer));
  struct END {
    CCallParty* Party;
    ULONG Ncci;
    std::vector<std::vector<UCHAR>> Sent;
    std::vector<std::vector<UCHAR>> Received;
    size_t Confirmed;
  };
  END ends[2] = {{&m_Caller, m_CallerNcci, {}, {}, 0}, {&answerer, m_AnswererNcci, {}, {}, 0}};
  auto send = [](END& from, const std::vector<UCHAR>& block, USHORT handle) {
    std::vector<UCHAR> request =
        DataB3Request(from.Party->Id(), handle, block.data(), static_cast<USHORT>(block.size()));
    Write<ULONG>(&request[8], from.Ncci);
    Write<USHORT>(&request[kDataLengthOffset + 2], handle);
    return from.Party->Put(request);
  };
  // One message of the end, if one comes within the time: a confirmation is counted, data are kept (start blocks
  // dropped) and answered.
  auto take = [](END& at, int milliseconds) {
    const std::vector<UCHAR> message = at.Party->Poll(milliseconds);
    if (message.empty()) {
      return;
    }
    const USHORT command = Read<USHORT>(&message[4]);
    if (command == CapiDataB3Conf) {
      EXPECT_EQ(Read<USHORT>(&message[14]), 0) << "DATA_B3_CONF info";
      at.Confirmed++;
      return;
    }
    ASSERT_EQ(command, CapiDataB3Ind) << std::hex << command;
    EXPECT_EQ(message.size(), kB3Header);
    EXPECT_EQ(Read<ULONG>(&message[8]), at.Ncci);
    EXPECT_TRUE(at.Party->DataInPlace());
    if (at.Party->Data() != kStartBlock) {
      at.Received.push_back(at.Party->Data());
    }
    const USHORT handle = Read<USHORT>(&message[kDataLengthOffset + 2]);
    EXPECT_EQ(at.Party->Put(at.Party->Response(CapiDataB3Resp, message).u32(at.Ncci).u16(handle)), 0u);
  };
  // Start blocks from the caller until one reaches the answerer, whose B-channel is then open; then every start
  // block confirmed.
  size_t started = 0;
  for (int waited = 0; answerer.Data() != kStartBlock && waited < kBoundMilliseconds; waited += 50) {
    if (started - ends[0].Confirmed < kWindow) {
      ASSERT_EQ(send(ends[0], kStartBlock, static_cast<USHORT>(started)), 0u);
      started++;
    }
    take(ends[1], 50);
    take(ends[0], 0);
  }
  ASSERT_EQ(answerer.Data(), kStartBlock) << "no block reached the answerer";
  for (int waited = 0; ends[0].Confirmed < started && waited < kBoundMilliseconds; waited++) {
    take(ends[0], 1);
    take(ends[1], 0);
  }
  ASSERT_EQ(ends[0].Confirmed, started);
  ends[0].Confirmed = 0;
  const USHORT sizes[] = {1, 2, 100, 255, 256, 1000, kMaxBlock - 1, kMaxBlock};
  for (int e = 0; e < 2; e++) {
    for (USHORT size : sizes) {
      std::vector<UCHAR> block(size);
      for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<UCHAR>(i * 7 + size + e * 0x80);
      }
      ends[e].Sent.push_back(block);
    }
  }
  // Both ends send at once, each with at most a window of blocks unconfirmed.
  size_t next[2] = {0, 0};
  for (int waited = 0; waited < kBoundMilliseconds; waited++) {
    bool done = true;
    for (int e = 0; e < 2; e++) {
      END& from = ends[e];
      if (next[e] < from.Sent.size() && next[e] - from.Confirmed < kWindow) {
        ASSERT_EQ(send(from, from.Sent[next[e]], static_cast<USHORT>(next[e])), 0u);
        next[e]++;
      }
      done = done && ends[1 - e].Received.size() >= from.Sent.size() && from.Confirmed == from.Sent.size();
    }
    if (done) {
      break;
    }
    take(ends[0], 0);
    take(ends[1], 1);
  }
  EXPECT_EQ(ends[1].Received, ends[0].Sent) << "caller to answerer";
  EXPECT_EQ(ends[0].Received, ends[1].Sent) << "answerer to caller";
  HangUp(answerer);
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

// Threads that ask at once, before anything is cached, each for one piece of the controller's information; every
// answer must be the whole one the driver gives.
int RunInfoAtOnce()
{
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  const auto ask = [&](int piece) {
    ready.fetch_add(1);
    while (!go.load()) {
      std::this_thread::yield();
    }
    char text[64] = {};
    DWORD words[4] = {};
    UCHAR profile[64] = {};
    bool whole = false;
    switch (piece % 4) {
    case 0:
      whole = g_Capi.GetManufacturer(text) == 0 && strcmp(text, "Korvel & Co. KG") == 0;
      break;
    case 1:
      whole = g_Capi.GetVersion(&words[0], &words[1], &words[2], &words[3]) == 0 && words[0] == 2 && words[2] == 4;
      break;
    case 2:
      whole = g_Capi.GetProfile(profile, 0) == 0 && Read<USHORT>(profile) == 1;
      break;
    default:
      whole = g_Capi.GetProfile(profile, 1) == 0 && Read<USHORT>(profile + 2) == 2;
      break;
    }
    if (!whole) {
      wrong.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int piece = 0; piece < kThreads; piece++) {
    threads.emplace_back(ask, piece);
  }
  while (ready.load() < kThreads) {
    std::this_thread::yield();
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  return wrong.load() == 0 ? 0 : 1;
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
  if (mode == "info-at-once") {
    return RunInfoAtOnce();
  }
  if (mode == "exit-registered" || mode == "hang-registered") {
    return RegisterAndLeave(mode == "hang-registered");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
