// A kernel client that speaks DSS1 itself on kvusb's D-channel, with kvcapi's coder, calls the exchange's echo
// number through the adapter, moves data both ways on the B-channel the network gave it, verified octet by octet,
// and clears the call; tshark then reads the exchange's line trace of that call as the messages that crossed it.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CDss1Message.h"
#include "KvUsbPcFixture.h"
#include "exchange/Exchange.h"

namespace {

constexpr ULONG CallReference = 1;
constexpr const char* LineName = "kvusb";
constexpr ULONG MaxFrame = 200;
constexpr ULONG TransparentRead = 100;
constexpr UCHAR NormalClearing = 16;

struct LineMessage {
  bool toUser;
  ULONG type;
  bool operator==(const LineMessage& other) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineMessage& message)
{
  char text[32];
  snprintf(text, sizeof(text), "%s 0x%02x", message.toUser ? "to user" : "from user", message.type);
  return out << text;
}

struct TracedFrame {
  LineMessage message;
  std::string callReferenceFlag;
  std::string malformed;
};

// The exchange's D-channel pcap through tshark's LAPD and Q.931 dissectors.
std::vector<TracedFrame> tsharkFrames(const std::string& pcap)
{
  std::string command = std::string(KV_TSHARK) + " -r '" + pcap +
                        "' -T fields -E separator=/t -e lapd.direction -e q931.message_type -e q931.call_ref_flag"
                        " -e _ws.malformed 2>/dev/null";
  std::vector<TracedFrame> frames;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return frames;
  }
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::stringstream fields(line);
    std::vector<std::string> values;
    std::string value;
    while (std::getline(fields, value, '\t')) {
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
        value.pop_back();
      }
      values.push_back(value);
    }
    values.resize(4);
    frames.push_back(
        {{values[0] == "1", static_cast<ULONG>(std::strtoul(values[1].c_str(), nullptr, 0))}, values[2], values[3]});
  }
  pclose(pipe);
  return frames;
}

std::vector<UCHAR> readFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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
    message.setHeader(type, CallReference);
    if (cause != 0) {
      message.addCause(cause);
    }
    return send(message);
  }

  NTSTATUS setup(const std::string& called)
  {
    CDss1Message message;
    message.reset(m_headerSize);
    message.setHeader(DSS1_SETUP, CallReference);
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
    EXPECT_EQ(message.callReference(), CallReference | DSS1_CALL_REFERENCE_FLAG);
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

struct CallCase {
  const char* name;
  UCHAR mode;
};

class KvUsbCallTest : public KvUsbPcFixture, public ::testing::WithParamInterface<CallCase> {
protected:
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

  // HDLC frames of many lengths come back whole, each in a read of the largest frame's length.
  void hdlcBothWays(ULONG write, ULONG read)
  {
    CBChannelReader reader(client, read, MaxFrame);
    std::vector<std::vector<UCHAR>> frames;
    UCHAR seed = 3;
    for (size_t length : {1u, 32u, 64u, 199u, 200u, 7u, 150u}) {
      frames.push_back(kvusbPattern(length, seed));
      seed = static_cast<UCHAR>(seed + 41);
    }
    for (const std::vector<UCHAR>& frame : frames) {
      ULONG_PTR written = 0;
      ASSERT_EQ(
          client.control(true, write, frame.data(), static_cast<ULONG>(frame.size()), nullptr, 0, &written, 10000),
          STATUS_SUCCESS);
      EXPECT_EQ(written, frame.size());
    }
    EXPECT_TRUE(kvusbWaitUntil([&] { return reader.reads().size() >= frames.size(); }, 10000))
        << reader.reads().size() << " frames came back";
    closeBChannel();
    reader.join();
    EXPECT_EQ(reader.reads(), frames);
  }

  // Transparent octets come back in their order, and the line carried them as they were written.
  void transparentBothWays(ULONG write, ULONG read)
  {
    CBChannelReader reader(client, read, TransparentRead);
    std::vector<UCHAR> data = kvusbPattern(3000, 0x35);
    ULONG_PTR written = 0;
    ASSERT_EQ(client.control(true, write, data.data(), static_cast<ULONG>(data.size()), nullptr, 0, &written, 10000),
              STATUS_SUCCESS);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(kvusbWaitUntil([&] { return kvusbFindWhole(reader.octets(), data) != std::string::npos; }, 10000))
        << reader.octets().size() << " octets came back";
    closeBChannel();
    reader.join();
    m_exchange->FlushTrace();
    EXPECT_NE(kvusbFindWhole(readFile(m_exchange->TraceBPath(LineName, m_bChannel, true)), data), std::string::npos)
        << "the line trace holds the octets as written";
  }

  void closeBChannel()
  {
    EXPECT_EQ(client.control(true, m_bChannel == 1 ? IOCTL_KV_B1_CLOSE : IOCTL_KV_B2_CLOSE, nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
  }

  KvUsbClient client;
  std::unique_ptr<kvexchange::CExchange> m_exchange;
  ULONG m_bChannel = 0;
};

TEST_P(KvUsbCallTest, ACallToTheEchoNumberCarriesDataBothWaysAndItsTraceDecodes)
{
  const CallCase& c = GetParam();
  CDss1Caller caller(client);
  ASSERT_EQ(caller.open(), STATUS_SUCCESS);
  ASSERT_EQ(caller.setup("9000"), STATUS_SUCCESS);
  ASSERT_TRUE(caller.awaitMessage(DSS1_CONNECT, &m_bChannel));
  ASSERT_TRUE(m_bChannel == 1 || m_bChannel == 2) << m_bChannel;
  ASSERT_EQ(caller.sendSimple(DSS1_CONNECT_ACKNOWLEDGE), STATUS_SUCCESS);

  ULONG open = m_bChannel == 1 ? IOCTL_KV_B1_OPEN : IOCTL_KV_B2_OPEN;
  ULONG write = m_bChannel == 1 ? IOCTL_KV_B1_WRITE : IOCTL_KV_B2_WRITE;
  ULONG read = m_bChannel == 1 ? IOCTL_KV_B1_READ : IOCTL_KV_B2_READ;
  ASSERT_EQ(client.openStream(open, m_bChannel, MaxFrame, c.mode), STATUS_SUCCESS);
  if (c.mode == KV_MODE_TRANSPARENT) {
    transparentBothWays(write, read);
  } else {
    hdlcBothWays(write, read);
  }

  ASSERT_EQ(caller.sendSimple(DSS1_DISCONNECT, NormalClearing), STATUS_SUCCESS);
  ASSERT_TRUE(caller.awaitMessage(DSS1_RELEASE));
  ASSERT_EQ(caller.sendSimple(DSS1_RELEASE_COMPLETE), STATUS_SUCCESS);
  EXPECT_EQ(client.control(true, IOCTL_KV_DCH_CLOSE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);

  ASSERT_TRUE(kvusbWaitUntil(
      [&] {
        m_exchange->FlushTrace();
        return tsharkFrames(m_exchange->TraceDPath(LineName)).size() >= caller.crossed().size();
      },
      5000))
      << "the trace lacks frames";
  std::vector<TracedFrame> traced = tsharkFrames(m_exchange->TraceDPath(LineName));
  std::vector<LineMessage> decoded;
  for (const TracedFrame& frame : traced) {
    decoded.push_back(frame.message);
    EXPECT_EQ(frame.malformed, "");
    EXPECT_EQ(frame.callReferenceFlag, frame.message.toUser ? "1" : "0");
  }
  EXPECT_EQ(decoded, caller.crossed());
}

INSTANTIATE_TEST_SUITE_P(Modes, KvUsbCallTest,
                         ::testing::Values(CallCase{"hdlc", KV_MODE_HDLC_TRACE_ERRORS},
                                           CallCase{"transparent", KV_MODE_TRANSPARENT}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

} // namespace
