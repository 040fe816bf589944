/*
 * Builds the bytes of the USB device, configuration and string descriptors from the settings, for
 * the model's answer to a descriptor request. An override from the settings comes first and is
 * returned as it stands, whether or not it is well formed. An empty result means that there is no
 * such descriptor, and the model turns it into a stall. Two-byte fields are written low byte
 * first, as USB wants them.
 */
#include "adapter/AdapterSettings.h"
#include "adapter/UsbDevice.h"

namespace kvsim {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t value)
{
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void putEndpoint(std::vector<uint8_t>& out, uint8_t address, uint16_t packetSize, uint8_t interval)
{
  out.push_back(7);
  out.push_back(UsbDescriptorEndpoint);
  out.push_back(address);
  out.push_back(0x03); // interrupt
  put16(out, packetSize);
  out.push_back(interval);
}

} // namespace

std::vector<uint8_t> BuildDeviceDescriptor(const AdapterSettings& settings)
{
  // An empty device override counts as none. In the two maps below an entry without bytes does
  // count, and so makes the request stall.
  if (!settings.DeviceDescriptorOverride.empty()) {
    return settings.DeviceDescriptorOverride;
  }
  std::vector<uint8_t> d;
  d.push_back(18);
  d.push_back(UsbDescriptorDevice);
  put16(d, 0x0110);  // full speed
  d.push_back(0xFF); // class per interface would be 0; the adapter is vendor-specific throughout
  d.push_back(0x00);
  d.push_back(0x00);
  d.push_back(64); // bMaxPacketSize0
  put16(d, settings.VendorId);
  put16(d, settings.ProductId);
  put16(d, settings.BcdDevice);
  d.push_back(1); // iManufacturer
  d.push_back(2); // iProduct
  d.push_back(3); // iSerialNumber
  d.push_back(settings.ConfigurationCount);
  return d;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const AdapterSettings& settings, uint8_t index)
{
  auto over = settings.ConfigurationDescriptorOverride.find(index);
  if (over != settings.ConfigurationDescriptorOverride.end()) {
    return over->second;
  }
  if (index >= settings.ConfigurationCount) {
    return {};
  }
  // The endpoints are built first because the header carries the total length: 9 + 9 + 3 * 7 = 39
  // bytes, or 53 with the two control channel endpoints.
  std::vector<uint8_t> endpoints;
  putEndpoint(endpoints, AdapterEventEndpoint, settings.EventPacketSize, 1);
  putEndpoint(endpoints, AdapterBInEndpoint, settings.BInPacketSize, 1);
  putEndpoint(endpoints, settings.BOutEndpoint, settings.BOutPacketSize, 1);
  uint8_t endpointCount = 3;
  if (settings.HasControlChannel) {
    putEndpoint(endpoints, AdapterControlInEndpoint, settings.ControlInPacketSize, 1);
    putEndpoint(endpoints, AdapterControlOutEndpoint, settings.ControlOutPacketSize, 1);
    // The count has to match the endpoint descriptors written above, since the interface
    // descriptor reports it.
    endpointCount += 2;
  }

  std::vector<uint8_t> c;
  c.push_back(9);
  c.push_back(UsbDescriptorConfiguration);
  put16(c, static_cast<uint16_t>(9 + 9 + endpoints.size()));
  c.push_back(1);                               // bNumInterfaces
  // Values start at 1 because 0 stands for the unconfigured state.
  c.push_back(static_cast<uint8_t>(index + 1)); // bConfigurationValue
  c.push_back(0);
  c.push_back(0x80); // bus powered
  // The field counts in units of 2 mA, so this is 100 mA.
  c.push_back(100 / 2);

  c.push_back(9);
  c.push_back(UsbDescriptorInterface);
  c.push_back(0); // bInterfaceNumber
  c.push_back(0); // bAlternateSetting
  c.push_back(endpointCount);
  c.push_back(0xFF);
  c.push_back(0x00);
  c.push_back(0x00);
  c.push_back(0);
  c.insert(c.end(), endpoints.begin(), endpoints.end());
  return c;
}

std::vector<uint8_t> BuildStringDescriptor(const AdapterSettings& settings, uint8_t index)
{
  auto over = settings.StringDescriptorOverride.find(index);
  if (over != settings.StringDescriptorOverride.end()) {
    return over->second;
  }
  std::string text;
  switch (index) {
  case 0:
    // String 0 holds language codes, not text: here 0x0409, low byte first.
    return {4, UsbDescriptorString, 0x09, 0x04};
  case 1:
    text = "Korvel";
    break;
  case 2:
    text = settings.DeviceName;
    break;
  case 3:
    text = settings.SerialNumber;
    break;
  case 4:
    text = settings.Msn;
    break;
  default:
    return {};
  }
  // bLength is one byte: at most 126 characters fit.
  if (text.size() > 126) {
    text.resize(126);
  }
  std::vector<uint8_t> s;
  s.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
  s.push_back(UsbDescriptorString);
  for (char ch : text) {
    // The cast keeps a byte such as 0xE9 at 0x00E9; a signed char would be extended to 0xFFE9.
    put16(s, static_cast<uint8_t>(ch));
  }
  return s;
}

} // namespace kvsim
