// A Win32 program of this build's width on a PC with one adapter under kvusb: the channel interface's user codes
// answer through the gate as they answer a kernel client, and a transfer channel carries blocks through ReadFile
// and WriteFile. The 32-bit build runs as a WOW64 process does.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KvUsbCodeCases.h"

namespace {

constexpr const char* Unit1 = "\\\\.\\Telvex3000_1";

class GateApp : public ::testing::Test {
protected:
  void SetUp() override
  {
    device = CreateFileA(Unit1, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override
  {
    if (device != INVALID_HANDLE_VALUE) {
      CloseHandle(device);
    }
  }

  // The Win32 answer of a code: its error (0 on success) and the bytes it returned.
  ULONG control(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength, ULONG* returned)
  {
    *returned = 0xDEAD;
    BOOL done =
        DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength, returned, nullptr);
    return done ? 0 : GetLastError();
  }

  HANDLE device = INVALID_HANDLE_VALUE;
};

class GateCodes : public GateApp, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(GateCodes, AnswerAsTheyAnswerAKernelClient)
{
  const CodeCase& test = GetParam();
  std::vector<UCHAR> input = test.input;
  std::vector<UCHAR> output(test.outputLength + 8, 0xEE);
  ULONG returned = 0;
  ULONG error = control(test.code, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
                        test.outputLength != 0 ? output.data() : nullptr, test.outputLength, &returned);
  EXPECT_EQ(error, NT_SUCCESS(test.status) ? 0 : RtlNtStatusToDosError(test.status));
  if (NT_SUCCESS(test.status)) {
    // A failed call leaves the count as it was, as kernel32 does.
    EXPECT_EQ(returned, test.information);
  }
  EXPECT_EQ(output[test.outputLength], 0xEE) << "nothing is written past the output buffer";
}

std::vector<CodeCase> userCases()
{
  std::vector<CodeCase> cases;
  for (const CodeCase& test : kvusbCodeCases()) {
    if (!test.internal) {
      cases.push_back(test);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, GateCodes, ::testing::ValuesIn(userCases()),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

TEST_F(GateApp, PropertiesAndStringsNameTheAdapter)
{
  DeviceProperties properties = {};
  ULONG returned = 0;
  ASSERT_EQ(control(IOCTL_KV_GET_PROPERTIES, nullptr, 0, &properties, sizeof(properties), &returned), 0u);
  EXPECT_EQ(returned, sizeof(DeviceProperties));
  EXPECT_EQ(properties.bChannelCount, 2u);
  EXPECT_STREQ(properties.deviceName, "TELVEX3000_4711");
  char serial[32] = {};
  ASSERT_EQ(control(IOCTL_KV_GET_SERIAL_NUMBER, nullptr, 0, serial, sizeof(serial), &returned), 0u);
  EXPECT_STREQ(serial, "KV30000001");
  EXPECT_EQ(returned, 11u);
}

// A block written on an opened transfer channel comes back from the adapter to the handle's read, stream number
// in its header byte; after the close the handle has no stream to write on.
TEST_F(GateApp, ATransferChannelLoopsBlocksThroughReadFileAndWriteFile)
{
  constexpr ULONG Stream = 7;
  OpenChannelRequest request = {Stream, 0, 0, 0};
  OpenChannelResult result = {};
  ULONG returned = 0;
  ASSERT_EQ(control(IOCTL_KV_OPEN_CHANNEL, &request, sizeof(request), &result, sizeof(result), &returned), 0u);
  EXPECT_EQ(returned, sizeof(OpenChannelResult));
  EXPECT_EQ(result.blockSize, 256u);
  for (ULONG length : {2u, 63u, 64u, 200u, 256u}) {
    SCOPED_TRACE(length);
    std::vector<UCHAR> block(length);
    for (ULONG i = 0; i < length; ++i) {
      block[i] = static_cast<UCHAR>(length + 3 * i);
    }
    ULONG written = 0;
    ASSERT_TRUE(WriteFile(device, block.data(), length, &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, length);
    std::vector<UCHAR> received(256 + 4, 0xEE);
    ULONG read = 0;
    ASSERT_TRUE(ReadFile(device, received.data(), 256, &read, nullptr)) << GetLastError();
    ASSERT_EQ(read, length);
    block[0] = Stream;
    received.resize(read);
    EXPECT_EQ(received, block);
  }
  std::vector<UCHAR> tooLong(257, 1);
  ULONG written = 0;
  EXPECT_FALSE(WriteFile(device, tooLong.data(), 257, &written, nullptr));
  EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_INVALID_BUFFER_SIZE));
  ASSERT_EQ(control(IOCTL_KV_CLOSE_CHANNEL, nullptr, 0, nullptr, 0, &returned), 0u);
  UCHAR one[] = {0, 1};
  EXPECT_FALSE(WriteFile(device, one, sizeof(one), &written, nullptr));
}

} // namespace
