// A program on a PC with kvcapi.sys loaded for its root device and an adapter on the exchange: it opens
// \\.\CAPI201 as applications do and checks what kvcapi answers. The PC test (KvcapiPcTest) picks the cases with
// --gtest_filter; a case that needs the PC test to act (offer a call, unplug the adapter, end the program) prints a
// line the test waits for, then goes on.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CapiEngineInfo.h>

#include "CapiDeviceClient.h"
#include "MessageBuilder.h"

namespace {

using kvtest::MessageBuilder;

constexpr ULONG kController = 1;
constexpr DWORD kBoundMilliseconds = CCapiDeviceClient::kBoundMilliseconds;
constexpr USHORT kDataB3Header = sizeof(dataB3Header64);
constexpr USHORT kReasonLayer1 = 0x3301;
// A DISCONNECT_IND's reason for a cause of the network: 0x3480 | cause.
constexpr USHORT kReasonNetwork = 0x3480;
enum : UCHAR { kB1Hdlc = 0, kB1Transparent = 1 };
constexpr UCHAR kIdleOctet = 0x55;
// kvcapi's capi trace mask bit of its layer-1 requests (a kernel header's, which a program cannot include).
constexpr ULONG kCapiTraceLayer1 = 0x10000;

USHORT Word(const std::vector<UCHAR>& message, size_t offset)
{
  return offset + 2 <= message.size() ? static_cast<USHORT>(message[offset] | message[offset + 1] << 8) : 0xFFFF;
}
ULONG Dword(const std::vector<UCHAR>& message, size_t offset)
{
  return static_cast<ULONG>(Word(message, offset) | static_cast<ULONG>(Word(message, offset + 2)) << 16);
}
USHORT CommandOf(const std::vector<UCHAR>& message)
{
  return Word(message, CAPI_OFFSET_COMMAND);
}
ULONG AddressOf(const std::vector<UCHAR>& message)
{
  return Dword(message, CAPI_OFFSET_ADDRESS);
}
// Info of a confirmation, reason of a DISCONNECT_IND or DISCONNECT_B3_IND: the word behind the address.
USHORT InfoOf(const std::vector<UCHAR>& message)
{
  return Word(message, 12);
}

// Waits, bounded, for a file the PC test puts on the PC's disk when it has seen what it waits for.
bool WaitForFile(const char* path)
{
  for (DWORD waited = 0; waited < kBoundMilliseconds; waited += 10) {
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
      return true;
    }
    Sleep(10);
  }
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void Say(const char* line)
{
  printf("%s\n", line);
  fflush(stdout);
}

// B1 as asked, B2 transparent, B3 transparent, no configurations.
std::vector<UCHAR> BProtocol(UCHAR b1)
{
  return {b1, 0, 1, 0, 0, 0, 0, 0, 0};
}

// One application on an open of its own, registered for the test, and the message sequence of its calls.
class CApplication {
public:
  explicit CApplication(capiRegisterParams params = {1024, 2, 7, 2048})
  {
    EXPECT_EQ(m_Device.Register(params, &m_ApplId), 0u);
  }

  CCapiDeviceClient& Device() { return m_Device; }
  USHORT ApplId() const { return static_cast<USHORT>(m_ApplId); }
  MessageBuilder Message(USHORT command) { return MessageBuilder(ApplId(), command, ++m_Number); }
  MessageBuilder Response(USHORT command, const std::vector<UCHAR>& indication)
  {
    return MessageBuilder(ApplId(), command, Word(indication, CAPI_OFFSET_MESSAGE_NUMBER));
  }
  void Put(const MessageBuilder& message) { EXPECT_EQ(m_Device.Write(message.build()), 0u); }

  // The next message, which must be of this command. An INFO_IND on the way is answered and passed over, and so is
  // a DATA_B3_IND: a transparent B-channel carries the idle line as data.
  std::vector<UCHAR> Expect(USHORT command)
  {
    std::vector<UCHAR> message;
    for (;;) {
      if (m_Device.Read(&message) != 0) {
        ADD_FAILURE() << "no message, waiting for " << std::hex << command;
        return {};
      }
      if (CommandOf(message) == CapiInfoInd) {
        Put(Response(CapiInfoResp, message).u32(AddressOf(message)));
      } else if (CommandOf(message) == CapiDataB3Ind) {
        Put(Response(CapiDataB3Resp, message).u32(AddressOf(message)).u16(Word(message, 22)));
      } else {
        break;
      }
    }
    EXPECT_EQ(CommandOf(message), command) << std::hex << "got " << CommandOf(message);
    return message;
  }
  // The next message's info or reason, which must be of this command.
  USHORT ExpectInfo(USHORT command)
  {
    const std::vector<UCHAR> message = Expect(command);
    return message.empty() ? 0xFFFF : InfoOf(message);
  }

  void Listen()
  {
    Put(Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty());
    EXPECT_EQ(ExpectInfo(CapiListenConf), CapiInfoSuccess);
  }
  // The PLCI of a call to the number, confirmed; 0 when refused.
  ULONG Connect(const std::string& number, UCHAR b1)
  {
    // Type and numbering plan unknown, then the digits.
    const std::string digits = "\x80" + number;
    const std::vector<UCHAR> called(digits.begin(), digits.end());
    Put(Message(CapiConnectReq)
            .u32(kController)
            .u16(1)
            .structure(called)
            .empty()
            .empty()
            .empty()
            .structure(BProtocol(b1))
            .empty()
            .empty()
            .empty()
            .empty());
    const std::vector<UCHAR> confirmation = Expect(CapiConnectConf);
    EXPECT_EQ(InfoOf(confirmation), CapiInfoSuccess);
    return InfoOf(confirmation) == CapiInfoSuccess ? AddressOf(confirmation) : 0;
  }
  // An outgoing call up to its active B3 connection: the NCCI.
  ULONG CallWithB3(const std::string& number, UCHAR b1)
  {
    const ULONG plci = Connect(number, b1);
    if (plci == 0) {
      return 0;
    }
    AnswerActive(Expect(CapiConnectActiveInd));
    Put(Message(CapiConnectB3Req).u32(plci).empty());
    const std::vector<UCHAR> confirmation = Expect(CapiConnectB3Conf);
    EXPECT_EQ(InfoOf(confirmation), CapiInfoSuccess);
    const std::vector<UCHAR> active = Expect(CapiConnectB3ActiveInd);
    Put(Response(CapiConnectB3ActiveResp, active).u32(AddressOf(active)));
    EXPECT_EQ(AddressOf(active), AddressOf(confirmation));
    return AddressOf(active);
  }
  void AnswerActive(const std::vector<UCHAR>& indication)
  {
    Put(Response(CapiConnectActiveResp, indication).u32(AddressOf(indication)));
  }

  // Sends the blocks; every DATA_B3_CONF names the DataHandle of its request, in order. Answers the data the other
  // side sent meanwhile, read by read, once there are as many octets as were sent (nothing more is waited for
  // when the other side sends nothing back).
  std::vector<std::vector<UCHAR>> Exchange(ULONG ncci, const std::vector<std::vector<UCHAR>>& blocks,
                                           bool answered = true)
  {
    size_t sent = 0;
    for (size_t index = 0; index < blocks.size(); index++) {
      dataB3Header64 header = {};
      std::vector<UCHAR> start = Message(CapiDataB3Req).build();
      memcpy(header.header, start.data(), sizeof(header.header));
      header.header[0] = kDataB3Header;
      header.ncci = ncci;
      header.dataLength = static_cast<USHORT>(blocks[index].size());
      header.dataHandle = static_cast<USHORT>(0x100 + index);
      std::vector<UCHAR> write(reinterpret_cast<UCHAR*>(&header), reinterpret_cast<UCHAR*>(&header) + sizeof(header));
      write.insert(write.end(), blocks[index].begin(), blocks[index].end());
      EXPECT_EQ(m_Device.Write(write), 0u) << "block " << index;
      sent += blocks[index].size();
    }
    std::vector<std::vector<UCHAR>> received;
    size_t confirmed = 0;
    size_t octets = 0;
    while (confirmed < blocks.size() || (answered && octets < sent)) {
      std::vector<UCHAR> message;
      if (m_Device.Read(&message) != 0) {
        ADD_FAILURE() << confirmed << " blocks confirmed, " << octets << " of " << sent << " octets received";
        break;
      }
      if (CommandOf(message) == CapiDataB3Conf) {
        EXPECT_EQ(Word(message, 12), 0x100 + confirmed) << "DataHandle";
        EXPECT_EQ(Word(message, 14), CapiInfoSuccess) << "block " << confirmed;
        confirmed++;
      } else if (CommandOf(message) == CapiDataB3Ind) {
        if (message.size() < kDataB3Header) {
          ADD_FAILURE() << "DATA_B3_IND of " << message.size() << " bytes";
          break;
        }
        const USHORT length = Word(message, 20);
        EXPECT_EQ(message.size(), kDataB3Header + length) << "DATA_B3_IND and its data";
        // Where kvcapi keeps the data is none of a program's business.
        EXPECT_EQ(Dword(message, 12) | Dword(message, 16), 0u) << "Data of a DATA_B3_IND";
        received.emplace_back(message.begin() + kDataB3Header, message.end());
        octets += Payload(received.back()).size();
        Put(Response(CapiDataB3Resp, message).u32(AddressOf(message)).u16(Word(message, 22)));
      } else {
        ADD_FAILURE() << std::hex << "unexpected " << CommandOf(message);
        break;
      }
    }
    return received;
  }

  // What a transparent B-channel carried without the octets of an idle line: kvusb idles in 0x55, the exchange
  // in ones.
  static std::vector<UCHAR> Payload(const std::vector<UCHAR>& octets)
  {
    std::vector<UCHAR> payload;
    for (UCHAR octet : octets) {
      if (octet != kIdleOctet && octet != 0xFF) {
        payload.push_back(octet);
      }
    }
    return payload;
  }
  static std::vector<UCHAR> Payload(const std::vector<std::vector<UCHAR>>& reads)
  {
    std::vector<UCHAR> payload;
    for (const std::vector<UCHAR>& read : reads) {
      const std::vector<UCHAR> part = Payload(read);
      payload.insert(payload.end(), part.begin(), part.end());
    }
    return payload;
  }

  // This side clears the B3 connection, then the call.
  void Disconnect(ULONG plci, ULONG ncci)
  {
    if (ncci != 0) {
      Put(Message(CapiDisconnectB3Req).u32(ncci).empty());
      EXPECT_EQ(ExpectInfo(CapiDisconnectB3Conf), CapiInfoSuccess);
      const std::vector<UCHAR> ended = Expect(CapiDisconnectB3Ind);
      Put(Response(CapiDisconnectB3Resp, ended).u32(AddressOf(ended)));
    }
    Put(Message(CapiDisconnectReq).u32(plci).empty());
    EXPECT_EQ(ExpectInfo(CapiDisconnectConf), CapiInfoSuccess);
    EXPECT_EQ(ExpectDisconnected(), kReasonNetwork | 16);
  }
  // The B3 connection's end, answered: its reason.
  USHORT ExpectB3Disconnected()
  {
    const std::vector<UCHAR> ended = Expect(CapiDisconnectB3Ind);
    Put(Response(CapiDisconnectB3Resp, ended).u32(AddressOf(ended)));
    return ended.empty() ? 0xFFFF : InfoOf(ended);
  }
  // The call's end, answered: its reason.
  USHORT ExpectDisconnected()
  {
    const std::vector<UCHAR> ended = Expect(CapiDisconnectInd);
    Put(Response(CapiDisconnectResp, ended).u32(AddressOf(ended)));
    return ended.empty() ? 0xFFFF : InfoOf(ended);
  }

private:
  CCapiDeviceClient m_Device;
  ULONG m_ApplId = 0;
  USHORT m_Number = 0;
};

std::vector<std::vector<UCHAR>> Blocks(size_t count, size_t size)
{
  std::vector<std::vector<UCHAR>> blocks(count, std::vector<UCHAR>(size));
  for (size_t block = 0; block < count; block++) {
    for (size_t octet = 0; octet < size; octet++) {
      const UCHAR value = static_cast<UCHAR>(block * 31 + octet);
      // Never an octet of an idle line, so that a transparent channel's data can be told from its idling.
      blocks[block][octet] = value == kIdleOctet || value == 0xFF ? 0x7F : value;
    }
  }
  return blocks;
}

// ---- control codes, registration, messages

constexpr ULONG kUnknownControlCode = 0x80012040;

TEST(DeviceTest, ControlCodesAnswerAndWriteNoMoreThanTheyReport)
{
  CCapiDeviceClient device;
  ASSERT_TRUE(device.IsOpen());
  const ULONG controllers[] = {0, 1, 2};
  const struct {
    const char* Name;
    ULONG Code;
    const void* Input;
    DWORD InputLength;
    DWORD OutputLength;
    DWORD Error;
    DWORD Bytes;
  } Cases[] = {
      {"manufacturer", IOCTL_CAPI_GET_MANUFACTURER, nullptr, 0, 64, 0, 15},
      {"manufacturer into 63", IOCTL_CAPI_GET_MANUFACTURER, nullptr, 0, 63, ERROR_INSUFFICIENT_BUFFER, 0},
      {"version", IOCTL_CAPI_GET_VERSION, nullptr, 0, 8, 0, 8},
      {"version into 7", IOCTL_CAPI_GET_VERSION, nullptr, 0, 7, ERROR_INSUFFICIENT_BUFFER, 0},
      {"serial number", IOCTL_CAPI_GET_SERIAL_NUMBER, nullptr, 0, 8, 0, 1},
      {"serial number into 7", IOCTL_CAPI_GET_SERIAL_NUMBER, nullptr, 0, 7, ERROR_INSUFFICIENT_BUFFER, 0},
      {"number of controllers", IOCTL_CAPI_GET_PROFILE, &controllers[0], 4, 64, 0, 4},
      {"profile 1", IOCTL_CAPI_GET_PROFILE, &controllers[1], 4, 64, 0, 64},
      {"profile 2", IOCTL_CAPI_GET_PROFILE, &controllers[2], 4, 64, ERROR_NO_SYSTEM_RESOURCES, 0},
      {"profile without controller", IOCTL_CAPI_GET_PROFILE, nullptr, 0, 64, ERROR_INSUFFICIENT_BUFFER, 0},
      {"profile into 63", IOCTL_CAPI_GET_PROFILE, &controllers[1], 4, 63, ERROR_INSUFFICIENT_BUFFER, 0},
      {"trace masks", IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, 8, 0, 8},
      {"trace masks into 4", IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, 4, ERROR_INSUFFICIENT_BUFFER, 0},
      {"trace masks set from 4", IOCTL_CAPI_SET_TRACE_MASKS, &controllers[1], 4, 0, ERROR_INSUFFICIENT_BUFFER, 0},
      {"register from 4", IOCTL_CAPI_REGISTER, &controllers[1], 4, 4, ERROR_INSUFFICIENT_BUFFER, 0},
      {"put without application", IOCTL_CAPI_PUT_MESSAGE, &controllers[1], 4, 0, ERROR_INVALID_HANDLE, 0},
      {"get by device control", IOCTL_CAPI_GET_MESSAGE, nullptr, 0, 64, ERROR_INVALID_FUNCTION, 0},
      {"unknown code", kUnknownControlCode, nullptr, 0, 64, ERROR_INVALID_PARAMETER, 0},
  };
  for (const auto& Case : Cases) {
    UCHAR output[80];
    memset(output, 0xAA, sizeof(output));
    DWORD bytes = 0xFFFF;
    EXPECT_EQ(device.Control(Case.Code, Case.Input, Case.InputLength, output, Case.OutputLength, &bytes), Case.Error)
        << Case.Name;
    if (Case.Error == 0) {
      EXPECT_EQ(bytes, Case.Bytes) << Case.Name;
    }
    for (size_t index = Case.Error == 0 ? Case.Bytes : 0; index < sizeof(output); index++) {
      ASSERT_EQ(output[index], 0xAA) << Case.Name << ": byte " << index << " written";
    }
  }
}

TEST(DeviceTest, InformationRequestsReportTheController)
{
  CCapiDeviceClient device;
  UCHAR output[64];
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_MANUFACTURER, nullptr, 0, output, sizeof(output)), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(output), 15), "Korvel & Co. KG");
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_VERSION, nullptr, 0, output, 8), 0u);
  EXPECT_EQ(std::vector<UCHAR>(output, output + 8), (std::vector<UCHAR>{0x00, 0x02, 0, 0, 1, 0, 3, 0}));
  ULONG controller = 1;
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_PROFILE, &controller, sizeof(controller), output, sizeof(output)), 0u);
  const std::vector<UCHAR> profile(output, output + 20);
  // One controller, two B-channels, internal controller, B1 HDLC and transparent, B2 and B3 transparent.
  EXPECT_EQ(profile, (std::vector<UCHAR>{1, 0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(std::vector<UCHAR>(output + 20, output + 64), std::vector<UCHAR>(44, 0));
}

TEST(DeviceTest, TraceMasksSetAreReadBack)
{
  CCapiDeviceClient device;
  ULONG before[2] = {};
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, before, sizeof(before)), 0u);
  const ULONG masks[2] = {0x0000000F, 0x00000020};
  ASSERT_EQ(device.Control(IOCTL_CAPI_SET_TRACE_MASKS, masks, sizeof(masks), nullptr, 0), 0u);
  ULONG after[2] = {};
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, after, sizeof(after)), 0u);
  EXPECT_EQ(after[0], masks[0]);
  EXPECT_EQ(after[1], masks[1]);
  EXPECT_EQ(device.Control(IOCTL_CAPI_SET_TRACE_MASKS, before, sizeof(before), nullptr, 0), 0u);
}

TEST(RegisterTest, RegistrationsBeyondTheLimitsAreRefused)
{
  const struct {
    capiRegisterParams Params;
    DWORD Error;
  } Cases[] = {
      {{1024, 2, 7, 2048}, 0},
      {{1024, 1, 12, 256}, 0},
      // kvmpa's registrations: its data blocks, and its small blocks.
      {{4096, 1, 8, 2048}, 0},
      {{4096, 1, 12, 256}, 0},
      {{1024, 1, 7, 63}, ERROR_INSUFFICIENT_BUFFER},
      {{1024, 3, 7, 2048}, 69 /* ERROR_TOO_MANY_SESS */},
      {{1024, 1, 13, 2048}, ERROR_NO_SYSTEM_RESOURCES},
      {{1024, 1, 7, 2049}, ERROR_NO_SYSTEM_RESOURCES},
      {{1024, 0, 7, 2048}, ERROR_NO_SYSTEM_RESOURCES},
  };
  for (const auto& Case : Cases) {
    CCapiDeviceClient device;
    ULONG applId = 0;
    EXPECT_EQ(device.Register(Case.Params, &applId), Case.Error)
        << Case.Params.maxLogicalConnections << " " << Case.Params.maxB3DataBlocks << " "
        << Case.Params.maxB3DataBlockLength;
    EXPECT_EQ(applId != 0, Case.Error == 0);
  }
}

TEST(RegisterTest, SixteenApplicationsAtMostAndOneAnOpen)
{
  std::vector<std::unique_ptr<CCapiDeviceClient>> opens;
  std::vector<ULONG> ids;
  for (int index = 0; index < 16; index++) {
    opens.push_back(std::make_unique<CCapiDeviceClient>());
    ULONG applId = 0;
    ASSERT_EQ(opens.back()->Register(&applId), 0u) << index;
    ids.push_back(applId);
  }
  CCapiDeviceClient seventeenth;
  ULONG applId = 0;
  EXPECT_EQ(seventeenth.Register(&applId), 69u /* ERROR_TOO_MANY_SESS */);
  // A second register on an open keeps the first application.
  EXPECT_EQ(opens[0]->Register(&applId), ERROR_BAD_COMMAND);
  // The lowest free ID goes to the next application.
  opens[4]->Close();
  EXPECT_EQ(seventeenth.Register(&applId), 0u);
  EXPECT_EQ(applId, ids[4]);
}

TEST(MessageTest, RequestsAreConfirmedThroughWritesAndReads)
{
  CApplication application;
  application.Listen();
  // The same request as a device control.
  const std::vector<UCHAR> listen =
      application.Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty().build();
  ASSERT_EQ(application.Device().Control(IOCTL_CAPI_PUT_MESSAGE, listen.data(), static_cast<DWORD>(listen.size()),
                                         nullptr, 0),
            0u);
  const std::vector<UCHAR> confirmation = application.Expect(CapiListenConf);
  EXPECT_EQ(confirmation.size(), 14u);
  EXPECT_EQ(Word(confirmation, CAPI_OFFSET_APPL_ID), application.ApplId());
  EXPECT_EQ(Word(confirmation, CAPI_OFFSET_MESSAGE_NUMBER), Word(listen, CAPI_OFFSET_MESSAGE_NUMBER));
  EXPECT_EQ(AddressOf(confirmation), kController);
}

TEST(MessageTest, WritesThatDoNotHoldTheirMessageAreRefused)
{
  CApplication application;
  CApplication other;
  const std::vector<UCHAR> listen =
      application.Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty().build();
  std::vector<UCHAR> otherApplication = listen;
  otherApplication[CAPI_OFFSET_APPL_ID] = static_cast<UCHAR>(other.ApplId());
  const std::vector<UCHAR> cutData = MessageBuilder(application.ApplId(), CapiDataB3Req, 9)
                                         .u32(0x10101)
                                         .u64(0)
                                         .u16(100)
                                         .u16(1)
                                         .u16(0)
                                         .bytes(std::vector<UCHAR>(99, 0x55))
                                         .totalLength(kDataB3Header)
                                         .build();
  const struct {
    const char* Name;
    const UCHAR* Bytes;
    DWORD Length;
    DWORD Error;
  } Cases[] = {
      {"shorter than a header", listen.data(), 7, ERROR_INVALID_PARAMETER},
      {"shorter than its message", listen.data(), static_cast<DWORD>(listen.size() - 1), ERROR_INVALID_PARAMETER},
      {"of another application", otherApplication.data(), static_cast<DWORD>(listen.size()), ERROR_INVALID_HANDLE},
      {"DATA_B3_REQ shorter than its data", cutData.data(), static_cast<DWORD>(cutData.size()),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(application.Device().Write(Case.Bytes, Case.Length), Case.Error) << Case.Name;
  }
  // None of them reached the application: the next message answers the next request.
  application.Listen();
  std::vector<UCHAR> message;
  EXPECT_EQ(application.Device().Read(&message, CCapiDeviceClient::kReadSize, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(other.Device().Read(&message, CCapiDeviceClient::kReadSize, 200), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(MessageTest, AReadTooShortForTheNextMessageIsRefusedWithNothingWritten)
{
  CApplication application;
  application.Put(application.Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty());
  std::vector<UCHAR> message;
  EXPECT_EQ(application.Device().Read(&message, 13), ERROR_INSUFFICIENT_BUFFER);
  application.Listen();
}

TEST(MessageTest, AReleasedApplicationTakesNoMoreMessages)
{
  CApplication application;
  application.Listen();
  ASSERT_EQ(application.Device().Control(IOCTL_CAPI_RELEASE, nullptr, 0, nullptr, 0), 0u);
  const std::vector<UCHAR> listen =
      application.Message(CapiListenReq).u32(kController).u32(0).u32(1).u32(0).empty().empty().build();
  EXPECT_EQ(application.Device().Write(listen), ERROR_INVALID_HANDLE);
  // The open may register again.
  ULONG applId = 0;
  EXPECT_EQ(application.Device().Register(&applId), 0u);
}

// Not a check of its own: the PC test turns kvcapi's layer-1 lines on before it plugs the adapter, so that it can
// wait for the D-channel to be open before a case places a call.
TEST(TraceTest, Layer1RequestsAreTraced)
{
  CCapiDeviceClient device;
  ULONG masks[2] = {};
  ASSERT_EQ(device.Control(IOCTL_CAPI_GET_TRACE_MASKS, nullptr, 0, masks, sizeof(masks)), 0u);
  masks[1] |= kCapiTraceLayer1;
  ASSERT_EQ(device.Control(IOCTL_CAPI_SET_TRACE_MASKS, masks, sizeof(masks), nullptr, 0), 0u);
}

// ---- calls through the exchange

std::vector<UCHAR> Joined(const std::vector<std::vector<UCHAR>>& blocks)
{
  std::vector<UCHAR> joined;
  for (const std::vector<UCHAR>& block : blocks) {
    joined.insert(joined.end(), block.begin(), block.end());
  }
  return joined;
}

TEST(OutgoingCallTest, DataGoesToTheEchoAndBackInTransparentMode)
{
  CApplication application;
  const ULONG ncci = application.CallWithB3("9000", kB1Transparent);
  ASSERT_NE(ncci, 0u);
  const std::vector<std::vector<UCHAR>> blocks = Blocks(4, 200);
  EXPECT_EQ(CApplication::Payload(application.Exchange(ncci, blocks)), Joined(blocks));
  application.Disconnect(ncci & 0xFFFF, ncci);
}

// Prints "sent" once every frame is confirmed, and clears the call once the PC test, which reads what the exchange's
// HDLC sink took, has put the file C:\\sunk: the adapter's FIFO goes with the B-channel.
TEST(HdlcTest, FramesReachTheSink)
{
  CApplication application;
  const ULONG ncci = application.CallWithB3("9007", kB1Hdlc);
  ASSERT_NE(ncci, 0u);
  EXPECT_TRUE(application.Exchange(ncci, Blocks(4, 200), false).empty());
  Say("sent");
  EXPECT_TRUE(WaitForFile("C:\\sunk")) << "the PC test never saw the frames";
  application.Disconnect(ncci & 0xFFFF, ncci);
}

TEST(OutgoingCallTest, CallsTheNetworkRefusesEndWithItsCause)
{
  const struct {
    const char* Number;
    UCHAR Cause;
  } Cases[] = {{"9001", 17}, {"9534", 34}, {"9521", 21}};
  for (const auto& Case : Cases) {
    CApplication application;
    const ULONG plci = application.Connect(Case.Number, kB1Hdlc);
    ASSERT_NE(plci, 0u) << Case.Number;
    EXPECT_EQ(application.ExpectDisconnected(), kReasonNetwork | Case.Cause) << Case.Number;
  }
}

TEST(OutgoingCallTest, ConnectB3ReqBeforeTheCallIsActiveIsRefused)
{
  CApplication application;
  const ULONG plci = application.Connect("9003", kB1Hdlc);
  ASSERT_NE(plci, 0u);
  application.Put(application.Message(CapiConnectB3Req).u32(plci).empty());
  EXPECT_NE(application.ExpectInfo(CapiConnectB3Conf), CapiInfoSuccess);
  application.Put(application.Message(CapiDisconnectReq).u32(plci).empty());
  EXPECT_EQ(application.ExpectInfo(CapiDisconnectConf), CapiInfoSuccess);
  application.ExpectDisconnected();
}

// The PC test offers a call to the line once this prints "listening", and clears it once it prints "connected".
TEST(IncomingCallTest, AnAcceptedCallCarriesDataUntilTheNetworkClears)
{
  CApplication application;
  application.Listen();
  Say("listening");
  const std::vector<UCHAR> offer = application.Expect(CapiConnectInd);
  ASSERT_FALSE(offer.empty());
  EXPECT_EQ(Word(offer, 12), 1) << "CIP of a speech call";
  application.Put(application.Response(CapiConnectResp, offer)
                      .u32(AddressOf(offer))
                      .u16(0)
                      .structure(BProtocol(kB1Transparent))
                      .empty()
                      .empty()
                      .empty()
                      .empty());
  application.AnswerActive(application.Expect(CapiConnectActiveInd));
  const std::vector<UCHAR> b3 = application.Expect(CapiConnectB3Ind);
  application.Put(application.Response(CapiConnectB3Resp, b3).u32(AddressOf(b3)).u16(0).empty());
  const std::vector<UCHAR> active = application.Expect(CapiConnectB3ActiveInd);
  application.Put(application.Response(CapiConnectB3ActiveResp, active).u32(AddressOf(active)));
  const std::vector<std::vector<UCHAR>> blocks = Blocks(3, 100);
  EXPECT_EQ(CApplication::Payload(application.Exchange(AddressOf(active), blocks)), Joined(blocks));
  Say("connected");
  EXPECT_EQ(application.ExpectB3Disconnected(), 0u);
  EXPECT_EQ(application.ExpectDisconnected(), kReasonNetwork | 16);
}

// Prints "connected" with B3 up to the echo; then the PC test unplugs the adapter.
TEST(RemovalTest, TheAdaptersRemovalEndsB3ThenTheCall)
{
  CApplication application;
  const ULONG ncci = application.CallWithB3("9000", kB1Transparent);
  ASSERT_NE(ncci, 0u);
  Say("connected");
  EXPECT_EQ(application.ExpectB3Disconnected(), kReasonLayer1);
  EXPECT_EQ(application.ExpectDisconnected(), kReasonLayer1);
}

// Prints "connected" with B3 up to the echo, and leaves with the call up once the PC test has seen the call at the
// exchange (the file C:\seen); "--hold" waits instead until the PC test ends the process.
bool g_Hold = false;

TEST(LeaveTest, ACallUpWhenTheApplicationGoes)
{
  auto application = std::make_unique<CApplication>();
  const ULONG ncci = application->CallWithB3("9000", kB1Transparent);
  ASSERT_NE(ncci, 0u);
  Say("connected");
  while (g_Hold) {
    Sleep(1000);
  }
  EXPECT_TRUE(WaitForFile("C:\\seen")) << "the PC test never saw the call";
}

} // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  for (int index = 1; index < argc; index++) {
    g_Hold = g_Hold || strcmp(argv[index], "--hold") == 0;
  }
  return RUN_ALL_TESTS();
}
