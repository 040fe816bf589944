// A call on a line of the embedded exchange, placed by a kernel client that speaks DSS1 itself on kvusb's
// D-channel with kvcapi's coder: the caller remembers every message that crossed the line, the fixture plugs the
// adapter on the exchange, whose line traces it keeps.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CDss1Message.h"
#include "KvUsbPcFixture.h"
#include "exchange/Exchange.h"

constexpr ULONG KvUsbCallReference = 1;

struct LineMessage {
  bool toUser;
  ULONG type;
  bool operator==(const LineMessage& other) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LineMessage& message)
{
  char text[32];
  snprintf(text, sizeof(text), "%s 0x%02x", message.toUser ? "to user" : "from user", message.type);
  return out << text;
}

// The user side of one call on stream 0: each message built with kvcapi's coder into a D-channel write, each
// answer read with a D-channel read, and every message that crossed the line remembered in order.
class CDss1Caller {
public:
  explicit CDss1Caller(KvUsbClient& client) : m_client(client) {}

  NTSTATUS open()
  {
    OpenChannelResult result = {};
    NTSTATUS status = m_client.openStream(IOCTL_KV_DCH_OPEN, KV_STREAM_DCHANNEL, 1024, 0, &result);
    m_blockSize = result.blockSize;
    m_headerSize = result.headerSize;
    return status;
  }

  NTSTATUS send(CDss1Message& message)
  {
    m_crossed.push_back({false, message.messageType()});
    return m_client.control(true, IOCTL_KV_DCH_WRITE, message.frame(), message.frameLength(), nullptr, 0);
  }

  NTSTATUS sendSimple(ULONG type, UCHAR cause = 0)
  {
    CDss1Message message;
    message.reset(m_headerSize);
    message.setHeader(type, KvUsbCallReference);
    if (cause != 0) {
      message.addCause(cause);
    }
    return send(message);
  }

  NTSTATUS setup(const std::string& called)
  {
    CDss1Message message;
    message.reset(m_headerSize);
    message.setHeader(DSS1_SETUP, KvUsbCallReference);
    message.putOctet(SendingComplete);
    message.addBearerCapability(CipUnrestrictedDigital);
    std::vector<UCHAR> number = {CalledNumberPlan};
    number.insert(number.end(), called.begin(), called.end());
    message.addInfoElement(DSS1_IE_CALLED_NUMBER, static_cast<ULONG>(number.size()), number.data());
    return send(message);
  }

  // The next message from the network, parsed and scanned into `message`, whose buffer is the read's.
  bool receive(CDss1Message& message, std::vector<UCHAR>& block)
  {
    KvUsbRequest read;
    m_client.startRead(read, IOCTL_KV_DCH_READ, m_blockSize);
    ULONG_PTR count = 0;
    NTSTATUS status = m_client.wait(read, &count, 10000);
    EXPECT_EQ(status, STATUS_SUCCESS) << "no answer from the network";
    if (status != STATUS_SUCCESS || count <= m_headerSize) {
      return false;
    }
    block.assign(read.buffer.begin(), read.buffer.begin() + count);
    message.parse(block.data() + m_headerSize, static_cast<ULONG>(count - m_headerSize));
    message.scan();
    m_crossed.push_back({true, message.messageType()});
    EXPECT_EQ(message.callReference(), KvUsbCallReference | DSS1_CALL_REFERENCE_FLAG);
    return true;
  }

  // Reads until a message of this type has come; false when another clears the call first or nothing comes.
  bool awaitMessage(ULONG type, ULONG* bChannel = nullptr)
  {
    for (;;) {
      CDss1Message message;
      std::vector<UCHAR> block;
      if (!receive(message, block)) {
        return false;
      }
      if (bChannel != nullptr && message.infoElement(DSS1_IE_CHANNEL_ID) != nullptr) {
        *bChannel = message.bChannel();
      }
      if (message.messageType() == type) {
        return true;
      }
      if (message.messageType() == DSS1_DISCONNECT || message.messageType() == DSS1_RELEASE ||
          message.messageType() == DSS1_RELEASE_COMPLETE) {
        ADD_FAILURE() << "the network cleared the call, cause " << static_cast<int>(message.causeValue() & 0x7F);
        return false;
      }
    }
  }

  const std::vector<LineMessage>& crossed() const { return m_crossed; }

private:
  static constexpr UCHAR SendingComplete = 0xA1;
  static constexpr USHORT CipUnrestrictedDigital = 2;
  static constexpr UCHAR CalledNumberPlan = 0x81; // unknown type, ISDN/telephony numbering plan

  KvUsbClient& m_client;
  ULONG m_blockSize = 0;
  ULONG m_headerSize = 0;
  std::vector<LineMessage> m_crossed;
};

class KvUsbCallFixture : public KvUsbPcFixture {
protected:
  static constexpr const char* LineName = "kvusb";
  static constexpr UCHAR NormalClearing = 16;

  void SetUp() override
  {
    KvUsbPcFixture::SetUp();
    kvexchange::CExchangeConfig config;
    config.TraceDirectory = m_folder + "/trace";
    std::filesystem::create_directories(config.TraceDirectory);
    m_exchange = std::make_unique<kvexchange::CExchange>(config);
    m_exchange->StartTimerThread();
    kvsim::AdapterSettings settings;
    settings.LineName = LineName;
    ASSERT_TRUE(plugOnLine(settings, m_exchange.get())) << "the adapter's device did not come";
    ASSERT_EQ(client.open(DeviceName), STATUS_SUCCESS);
  }
  void TearDown() override
  {
    client.close();
    KvUsbPcFixture::TearDown();
    if (m_exchange) {
      m_exchange->StopTimerThread();
    }
  }

  // SETUP to the exchange's echo number up to CONNECT ACKNOWLEDGE; m_bChannel is the B-channel the network gave.
  void placeCall(CDss1Caller& caller)
  {
    ASSERT_EQ(caller.open(), STATUS_SUCCESS);
    ASSERT_EQ(caller.setup("9000"), STATUS_SUCCESS);
    ASSERT_TRUE(caller.awaitMessage(DSS1_CONNECT, &m_bChannel));
    ASSERT_TRUE(m_bChannel == 1 || m_bChannel == 2) << m_bChannel;
    ASSERT_EQ(caller.sendSimple(DSS1_CONNECT_ACKNOWLEDGE), STATUS_SUCCESS);
  }

  // DISCONNECT, the network's RELEASE, RELEASE COMPLETE; then the D-channel closes.
  void clearCall(CDss1Caller& caller)
  {
    ASSERT_EQ(caller.sendSimple(DSS1_DISCONNECT, NormalClearing), STATUS_SUCCESS);
    ASSERT_TRUE(caller.awaitMessage(DSS1_RELEASE));
    ASSERT_EQ(caller.sendSimple(DSS1_RELEASE_COMPLETE), STATUS_SUCCESS);
    EXPECT_EQ(client.control(true, IOCTL_KV_DCH_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  }

  KvUsbClient client;
  std::unique_ptr<kvexchange::CExchange> m_exchange;
  ULONG m_bChannel = 0;
};
