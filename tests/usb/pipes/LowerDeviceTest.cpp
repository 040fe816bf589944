// Configuration selection against the adapter model: the result codes for descriptor variants, and the
// descriptor reads that bound what the device claims.
#include <cstring>
#include <vector>

#include "CBChannelPipe.h"
#include "CControlChannelPipe.h"
#include "UsbFixture.h"
#include "adapter/AdapterSettings.h"

namespace {

// Interface 0 with the given endpoints (address, wMaxPacketSize), as configuration value 1.
std::vector<uint8_t> configuration(std::vector<std::pair<uint8_t, uint16_t>> endpoints, uint8_t value = 1,
                                   uint8_t interfaceNumber = 0)
{
  // Nine bytes of configuration header and nine of interface descriptor. The total length in bytes
  // 2 and 3 stays zero until the endpoints are appended.
  std::vector<uint8_t> d = {
      9,    2, 0, 0, 1, value, 0, 0x80, 50, 9, 4, interfaceNumber, 0, static_cast<uint8_t>(endpoints.size()),
      0xFF, 0, 0, 0};
  for (auto [address, size] : endpoints) {
    // Transfer type 3 is interrupt.
    uint8_t type = 3;
    d.insert(d.end(), {7, 5, address, type, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 1});
  }
  // Total length is little-endian: five endpoints give 18 + 5 * 7 = 53, stored as 0x35, 0x00.
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

const std::vector<std::pair<uint8_t, uint16_t>> fullMap = {{0x81, 8}, {0x84, 64}, {0x05, 64}, {0x82, 64}, {0x02, 64}};

// One activation attempt. What the device offers (descriptor) and what the driver side asks for
// (registeredBOut, configurationValue, interfaceNumber) are separate, so a mismatch can be set up
// from either side.
struct ActivateCase {
  const char* name;
  std::vector<uint8_t> descriptor; // empty: the model's own
  uint8_t registeredBOut;
  uint8_t configurationValue;
  uint8_t interfaceNumber;
  ULONG expected;
};

class LowerDeviceTest : public UsbFixture {
protected:
  // Replaces the base set-up, so each test plugs in its own adapter after choosing the settings.
  void SetUp() override {}

  // Runs one whole cycle of plug, register, activate and unplug, and returns the activation code
  // for the caller to compare.
  ULONG activate(const ActivateCase& c)
  {
    kvsim::AdapterSettings settings;
    if (!c.descriptor.empty()) {
      settings.ConfigurationDescriptorOverride[0] = c.descriptor;
    }
    plug(settings);
    KUsbInterfaceRegistration interface = {0, c.configurationValue, c.interfaceNumber, nullptr};
    EXPECT_EQ(STATUS_SUCCESS, lower->RegisterInterface(&interface));
    const uint8_t addresses[] = {0x81, 0x84, 0x05, 0x82, c.registeredBOut};
    // Activation writes the binding back into these structures, which is why they are zeroed first
    // and read again below.
    KUsbPipeRegistration pipes[5] = {};
    for (int i = 0; i < 5; ++i) {
      pipes[i].endpointAddress = addresses[i];
      pipes[i].maximumTransferSize = 64;
      EXPECT_EQ(STATUS_SUCCESS, lower->RegisterPipe(&pipes[i]));
    }
    ULONG result = lower->ActivateConfiguration(c.configurationValue, 1024);
    // Bindings are checked only on success; a refused configuration leaves nothing to inspect but
    // its code.
    if (result == acSuccess) {
      for (const KUsbPipeRegistration& pipe : pipes) {
        EXPECT_TRUE(pipe.isBound()) << std::hex << int(pipe.endpointAddress);
        EXPECT_NE(nullptr, pipe.pipeInformation->PipeHandle);
      }
      EXPECT_EQ(c.configurationValue, host->ConfigurationValue(port));
    }
    // The next case needs an empty bus, since it plugs in an adapter with other settings.
    unplugAll();
    return result;
  }
};

TEST_F(LowerDeviceTest, ActivateConfigurationResultCodes)
{
  // The third case shows that the match works both ways: all five registered pipes exist, yet a
  // sixth endpoint nobody registered is still a mismatch.
  const ActivateCase cases[] = {
      {"the adapter's own descriptor", {}, 0x02, 1, 0, acSuccess},
      {"B OUT on 0x03 registered as 0x02", configuration({{0x81, 8}, {0x84, 64}, {0x05, 64}, {0x82, 64}, {0x03, 64}}),
       0x02, 1, 0, acPipeMismatch},
      {"both 0x02 and 0x03, one registered",
       configuration({{0x81, 8}, {0x84, 64}, {0x05, 64}, {0x82, 64}, {0x02, 64}, {0x03, 64}}), 0x02, 1, 0,
       acPipeMismatch},
      {"no configuration with value 2", {}, 0x02, 2, 0, acNoConfiguration},
      {"interface 1 not in the configuration", {}, 0x02, 1, 1, acInterfaceNotFound},
  };
  for (const ActivateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, activate(c));
  }
}

TEST_F(LowerDeviceTest, UnreadableDeviceDescriptorIsResultSeven)
{
  plug();
  // Request 6 on endpoint 0 is the standard GET_DESCRIPTOR.
  adapter->AddFault({0, 6, -1, 0, 0, kvsim::FaultAction::Stall, 0});
  EXPECT_EQ(acNoDeviceDescriptor, lower->ActivateConfiguration(1, 1024));
}

// A descriptor that claims more than it carries is walked only as far as it came.
TEST_F(LowerDeviceTest, ConfigurationLengthIsBoundedByWhatWasRead)
{
  std::vector<uint8_t> claimsMore = configuration(fullMap);
  // The header now claims 0x0FFF = 4095 bytes while 53 are sent. The 2048 asked for below lies
  // between the two, so only the count actually received can give the right length.
  claimsMore[2] = 0xFF;
  claimsMore[3] = 0x0F;
  kvsim::AdapterSettings settings;
  settings.ConfigurationDescriptorOverride[0] = claimsMore;
  plug(settings);
  ASSERT_EQ(STATUS_SUCCESS, lower->getConfigurationDescriptor(0, 2048));
  EXPECT_EQ(claimsMore.size(), lower->configurationLength());
  EXPECT_EQ(claimsMore.size(), lower->configurationDescriptor()->wTotalLength);
}

// bufferBytes counts bytes, not characters, and text is what the buffer must hold even when status
// is an error.
struct StringCase {
  const char* name;
  std::vector<uint8_t> descriptor;
  ULONG bufferBytes;
  NTSTATUS status;
  std::u16string text;
};

TEST_F(LowerDeviceTest, StringDescriptorsAreCutAndBounded)
{
  // Builds a string descriptor and fills in bLength last: "AB" becomes 6 bytes, two of header and
  // four of UTF-16LE.
  auto text = [](const char16_t* s) {
    std::vector<uint8_t> d = {0, 3};
    for (; *s != 0; ++s) {
      d.push_back(static_cast<uint8_t>(*s));
      d.push_back(static_cast<uint8_t>(*s >> 8));
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
  };
  std::vector<uint8_t> claimsMore = text(u"AB");
  claimsMore[0] = 40;
  // Eight bytes hold four WCHARs, so "ABCD" is cut to "ABC" plus the NUL. A bLength of 5 leaves
  // three bytes of text, of which only one whole character counts.
  const StringCase cases[] = {
      {"fits", text(u"TELVEX3000"), 256, STATUS_SUCCESS, u"TELVEX3000"},
      {"no room for the NUL", text(u"ABCD"), 8, STATUS_BUFFER_TOO_SMALL, u"ABC"},
      {"bLength below 2", {1, 3}, 256, STATUS_DEVICE_DATA_ERROR, u""},
      {"bLength 0", {0, 3, 'A', 0}, 256, STATUS_DEVICE_DATA_ERROR, u""},
      {"claims more than it sends", claimsMore, 256, STATUS_SUCCESS, u"AB"},
      {"odd length", {5, 3, 'A', 0, 'B'}, 256, STATUS_SUCCESS, u"A"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvsim::AdapterSettings settings;
    settings.StringDescriptorOverride[2] = c.descriptor;
    plug(settings);
    WCHAR buffer[128];
    // The fill exposes a missing terminator: the comparison below reads up to the first NUL, so
    // the error cases pass only if the call writes an empty string.
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(c.status, lower->getStringDescriptor(2, buffer, c.bufferBytes, 0x0409));
    EXPECT_EQ(c.text, std::u16string(buffer));
    unplugAll();
  }
}

} // namespace
