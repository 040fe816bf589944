// What a simulated adapter is: identity, endpoints, FIFOs and its choices on the points the PC leaves open.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvsim {

// Endpoints of interface 0.
constexpr uint8_t AdapterEventEndpoint = 0x81;
constexpr uint8_t AdapterBInEndpoint = 0x82;
constexpr uint8_t AdapterControlInEndpoint = 0x84;
constexpr uint8_t AdapterControlOutEndpoint = 0x05;

// Vendor requests (bRequest).
constexpr uint8_t AdapterVendorGetInfo = 0x00;
constexpr uint8_t AdapterVendorWriteBlock = 0x01;
constexpr uint8_t AdapterVendorReadBlock = 0x02;
constexpr uint8_t AdapterVendorOpenStream = 0x03;
constexpr uint8_t AdapterVendorReset = 0x10;

// Event pipe messages.
constexpr uint8_t AdapterEventCommand = 0x10;
constexpr uint8_t AdapterEventBlockWaiting = 0x01; // the kind this firmware uses for "a block waits"
constexpr uint8_t AdapterEventFifoError = 0xFF;
constexpr size_t AdapterEventLength = 5;

// FIFO error bits. B1 transmit underrun has no bit of its own in the PC's table; the firmware reports it in the
// free bit 0x01, which the PC traces like the others.
constexpr uint8_t FifoB1TxUnderrun = 0x01;
constexpr uint8_t FifoB1TxOverrun = 0x02;
constexpr uint8_t FifoB1RxUnderrun = 0x04;
constexpr uint8_t FifoB1RxOverrun = 0x08;
constexpr uint8_t FifoB2TxUnderrun = 0x10;
constexpr uint8_t FifoB2TxOverrun = 0x20;
constexpr uint8_t FifoB2RxUnderrun = 0x40;
constexpr uint8_t FifoB2RxOverrun = 0x80;

// Streams.
constexpr uint32_t StreamDChannel = 0;
constexpr uint32_t StreamB1 = 1;
constexpr uint32_t StreamB2 = 2;
constexpr uint32_t StreamFirstTransfer = 3;
constexpr uint32_t StreamLastTransfer = 31;

// Stream modes as the PC sends them in the high byte of OPEN_STREAM's wValue.
constexpr uint8_t AdapterModeTransparent = 0x55;

// B-channel line rate and the firmware's cadence: one IN fragment per channel for every 32 line octets (4 ms).
constexpr uint32_t LineOctetsPerSecond = 8000;
constexpr uint32_t FragmentOctets = 32;

struct AdapterSettings {
  // Identity.
  uint16_t VendorId = 0x1D4B;
  uint16_t ProductId = 0x3000;
  uint16_t BcdDevice = 0x0201;             // the PC reports it as productId
  std::string DeviceName = "TELVEX3000";   // string 2
  std::string SerialNumber = "KV30000001"; // string 3
  std::string Msn = "4711";                // string 4, the line's first MSN
  std::vector<std::string> ExtraMsns;      // further numbers of the line at the exchange
  std::string LineName = "adapter";

  // Configuration: the same interface under every configuration value; value v sits at index v - 1.
  uint8_t ConfigurationCount = 1;
  bool HasControlChannel = true; // endpoints 0x84 and 0x05
  uint8_t BOutEndpoint = 0x02;   // 0x02 or 0x03
  uint16_t EventPacketSize = 8;
  uint16_t BInPacketSize = 64;
  uint16_t BOutPacketSize = 64;
  uint16_t ControlInPacketSize = 64;
  uint16_t ControlOutPacketSize = 64;

  // What GET_INFO reports. Counts above 2 are answered with more FIFO sizes (B-channels 3 and up do not exist).
  uint8_t BChannelCount = 2;
  std::vector<uint16_t> FifoSizes = {512, 512};
  // What GET_INFO index 1 claims, when the firmware lies about its FIFOs (empty: FifoSizes).
  std::vector<uint16_t> ReportedFifoSizes;
  // D6 faults: never answer a sync phase, or answer with this sync byte instead of the rule's (-1).
  bool AnswerSyncRequests = true;
  int SyncByteOverride = -1;
  uint16_t MaxControlTransferSize = 256;

  // Blocks for the PC go on the control channel when there is one, else they are announced on the event pipe
  // and fetched with READ_BLOCK. With false, they are announced even when the control channel exists.
  bool PushBlocksOnControlChannel = true;
  // An announced block that the PC does not fetch is announced again after this time.
  uint32_t ReannounceMilliseconds = 1000;
  // Blocks waiting per stream before the oldest is dropped.
  size_t MaxQueuedBlocks = 32;
  // The line runs this many times faster than 8000 octets per second.
  uint32_t LineSpeedFactor = 1;
  // How long the far end's B-channel octets wait before they go to the PC (see CBChannelModel): 0 for a line
  // whose far end answers within the adapter's own clock (a test's line), more for an exchange in another
  // process, whose octets arrive as that process's clock and the scheduler let them.
  uint32_t ReceiveDelayMilliseconds = 0;

  // Raw descriptors that replace the built ones, for devices that lie.
  std::vector<uint8_t> DeviceDescriptorOverride;
  std::map<uint8_t, std::vector<uint8_t>> ConfigurationDescriptorOverride; // by index
  std::map<uint8_t, std::vector<uint8_t>> StringDescriptorOverride;        // by index
};

// Settings from the options of "simpc plug adapter": --msn N (the first is string 4, more are further numbers of
// the line), --name TEXT, --serial TEXT, --line NAME, --vid HEX, --pid HEX, --bcd HEX, --bchannels N, --fifo N,
// --max-block N, --fast FACTOR, --receive-delay MS, --no-control-channel, --announce (blocks announced even with a
// control channel). False with *error set for an unknown option or a value out of range; settings keeps what was read
// before.
bool ParseAdapterArguments(const std::vector<std::string>& args, AdapterSettings* settings, std::string* error);

// The descriptors built from the settings (overrides applied).
std::vector<uint8_t> BuildDeviceDescriptor(const AdapterSettings& settings);
std::vector<uint8_t> BuildConfigurationDescriptor(const AdapterSettings& settings, uint8_t index);
// Index 0 is the language list (0x0409); 2, 3 and 4 the strings above; other indexes do not exist (empty).
std::vector<uint8_t> BuildStringDescriptor(const AdapterSettings& settings, uint8_t index);

} // namespace kvsim
