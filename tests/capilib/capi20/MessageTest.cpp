// A message buffer of the CAPI library: how an application's message is packed for the driver, and how a message
// the driver delivered is handed to the application, in the layouts of this build's width.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <CMessage.h>
#include <CapiDeviceIo.h>

#include "ByteFields.h"

namespace {

constexpr bool kNarrow = sizeof(void*) == 4;
constexpr ULONG kBufferSize = 64 + 48;

void WriteHead(UCHAR* message, USHORT length, USHORT applId, USHORT command, USHORT number)
{
  Write<USHORT>(message, length);
  Write<USHORT>(message + 2, applId);
  Write<USHORT>(message + 4, command);
  Write<USHORT>(message + 6, number);
}

// A DATA_B3_REQ as an application of this build writes it: the 26-byte form in the 64-bit build, the 22-byte one
// in the 32-bit build, with its length field as given and its data wherever data points.
std::vector<UCHAR> DataB3Request(USHORT length, const UCHAR* data, USHORT dataLength)
{
  std::vector<UCHAR> message(kNarrow ? 22 : 26);
  WriteHead(message.data(), length, 3, 0x8086, 0x1234);
  Write<ULONG>(&message[8], 0x00010101);
  if constexpr (kNarrow) {
    Write<ULONG>(&message[12], static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data)));
    Write<USHORT>(&message[16], dataLength);
    Write<USHORT>(&message[18], 0x55);
    Write<USHORT>(&message[20], 0x4);
  } else {
    Write<ULONGLONG>(&message[12], reinterpret_cast<ULONG_PTR>(data));
    Write<USHORT>(&message[20], dataLength);
    Write<USHORT>(&message[22], 0x55);
    Write<USHORT>(&message[24], 0x4);
  }
  return message;
}

std::vector<UCHAR> Pattern(size_t length, UCHAR first)
{
  std::vector<UCHAR> data(length);
  for (size_t i = 0; i < length; i++) {
    data[i] = static_cast<UCHAR>(first + i);
  }
  return data;
}

class MessageTest : public ::testing::Test {
protected:
  // This build's application as this platform runs it: a 32-bit process is a WOW64 one.
  UCHAR m_Pool[kBufferSize] = {};
  CMessage m_Buffer{m_Pool, kBufferSize, kNarrow ? 1u : 0u};

  std::vector<UCHAR> Packed() const { return std::vector<UCHAR>(m_Buffer.current, m_Buffer.current + m_Buffer.length); }
};

TEST_F(MessageTest, OtherMessagesGoWholeByTheirLengthField)
{
  UCHAR message[40];
  memset(message, 0xEE, sizeof(message));
  WriteHead(message, 30, 2, 0x8002, 7);
  ASSERT_TRUE(m_Buffer.setFromUser(message));
  EXPECT_EQ(Packed(), std::vector<UCHAR>(message, message + 30));
}

TEST_F(MessageTest, DataB3RequestLeavesAsTheDriversHeaderWithItsDataBehind)
{
  const std::vector<UCHAR> data = Pattern(50, 0x10);
  // The data elsewhere, and already right behind the application's header: the same bytes leave.
  std::vector<UCHAR> elsewhere = DataB3Request(kNarrow ? 22 : 26, data.data(), 50);
  std::vector<UCHAR> behind = DataB3Request(kNarrow ? 22 : 26, nullptr, 50);
  const size_t header = behind.size();
  behind.insert(behind.end(), data.begin(), data.end());
  const ULONG_PTR dataBehind = reinterpret_cast<ULONG_PTR>(behind.data() + header);
  if constexpr (kNarrow) {
    Write<ULONG>(&behind[12], static_cast<ULONG>(dataBehind));
  } else {
    Write<ULONGLONG>(&behind[12], dataBehind);
  }
  for (const std::vector<UCHAR>* message : {&elsewhere, &behind}) {
    ASSERT_TRUE(m_Buffer.setFromUser(message->data()));
    const std::vector<UCHAR> packed = Packed();
    ASSERT_EQ(packed.size(), 26u + 50u);
    EXPECT_EQ(Read<USHORT>(&packed[0]), 26);
    EXPECT_EQ(Read<USHORT>(&packed[4]), 0x8086);
    EXPECT_EQ(Read<USHORT>(&packed[6]), 0x1234);
    EXPECT_EQ(Read<ULONG>(&packed[8]), 0x00010101u);
    EXPECT_EQ(Read<USHORT>(&packed[20]), 50);
    EXPECT_EQ(Read<USHORT>(&packed[22]), 0x55);
    EXPECT_EQ(Read<USHORT>(&packed[24]), 0x4);
    if constexpr (kNarrow) {
      // The driver sets its own address; a 32-bit one means nothing to it.
      EXPECT_EQ(Read<ULONGLONG>(&packed[12]), 0u);
    }
    EXPECT_EQ(std::vector<UCHAR>(packed.begin() + 26, packed.end()), data);
  }
}

TEST_F(MessageTest, MessagesTheBufferCannotHoldAreRefused)
{
  UCHAR message[kBufferSize + 8] = {};
  WriteHead(message, kBufferSize + 1, 2, 0x8002, 7);
  EXPECT_FALSE(m_Buffer.setFromUser(message));
  const std::vector<UCHAR> data = Pattern(kBufferSize - 26 + 1, 0);
  const std::vector<UCHAR> request = DataB3Request(kNarrow ? 22 : 26, data.data(), static_cast<USHORT>(data.size()));
  EXPECT_FALSE(m_Buffer.setFromUser(request.data()));
  const std::vector<UCHAR> fitting =
      DataB3Request(kNarrow ? 22 : 26, data.data(), static_cast<USHORT>(data.size() - 1));
  EXPECT_TRUE(m_Buffer.setFromUser(fitting.data()));
}

TEST_F(MessageTest, ReceivedMessagesCarryTheApplicationsId)
{
  WriteHead(m_Pool, 14, 0, 0x8102, 9);
  m_Buffer.length = 14;
  m_Buffer.prepareReceived(5);
  EXPECT_EQ(Read<USHORT>(m_Pool + 2), 5);
  EXPECT_EQ(Read<USHORT>(m_Pool), 14);
}

TEST_F(MessageTest, DataB3IndicationIsHandedOutWithItsDataInPlace)
{
  // The driver's form: 26-byte header, the data appended.
  WriteHead(m_Pool, 26, 0, 0x8286, 9);
  Write<ULONG>(m_Pool + 8, 0x00010101);
  Write<ULONGLONG>(m_Pool + 12, 0xDEADBEEFDEADBEEFull);
  Write<USHORT>(m_Pool + 20, 60);
  Write<USHORT>(m_Pool + 22, 0x77);
  Write<USHORT>(m_Pool + 24, 0x2);
  const std::vector<UCHAR> data = Pattern(60, 0x40);
  memcpy(m_Pool + 26, data.data(), data.size());
  m_Buffer.length = 86;
  m_Buffer.prepareReceived(4);

  EXPECT_EQ(Read<USHORT>(m_Pool + 2), 4);
  EXPECT_EQ(Read<ULONG>(m_Pool + 8), 0x00010101u);
  const UCHAR* dataAt;
  if constexpr (kNarrow) {
    EXPECT_EQ(Read<USHORT>(m_Pool), 22);
    dataAt = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Read<ULONG>(m_Pool + 12)));
    EXPECT_EQ(Read<USHORT>(m_Pool + 16), 60);
    EXPECT_EQ(Read<USHORT>(m_Pool + 18), 0x77);
    EXPECT_EQ(Read<USHORT>(m_Pool + 20), 0x2);
  } else {
    EXPECT_EQ(Read<USHORT>(m_Pool), 26);
    dataAt = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Read<ULONGLONG>(m_Pool + 12)));
    EXPECT_EQ(Read<USHORT>(m_Pool + 20), 60);
  }
  EXPECT_EQ(dataAt, m_Pool + 26);
  EXPECT_EQ(std::vector<UCHAR>(dataAt, dataAt + 60), data);
}

#if defined(__i386__)
// A 32-bit Windows has no WOW64: its driver would take and give the 22-byte form unchanged.
TEST(NativeMessageTest, ThirtyTwoBitFormsGoUnchangedWithoutWow64)
{
  UCHAR pool[kBufferSize] = {};
  CMessage buffer(pool, kBufferSize, 0);
  const std::vector<UCHAR> data = Pattern(30, 1);
  const std::vector<UCHAR> request = DataB3Request(22, data.data(), 30);
  ASSERT_TRUE(buffer.setFromUser(request.data()));
  std::vector<UCHAR> expected = request;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(std::vector<UCHAR>(buffer.current, buffer.current + buffer.length), expected);

  WriteHead(pool, 22, 0, 0x8286, 1);
  Write<USHORT>(pool + 16, 30);
  buffer.prepareReceived(2);
  EXPECT_EQ(Read<USHORT>(pool), 22);
  EXPECT_EQ(Read<ULONG>(pool + 12), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pool + 22)));
  EXPECT_EQ(Read<USHORT>(pool + 16), 30);
}
#endif

} // namespace
