/*
 * Feeds option lists to ParseAdapterArguments as a command line would, and checks the settings and
 * error text it writes through its two pointers. One test covers accepted values and how repeated
 * options add up; the other gives each refused list a new settings object, so no row depends on
 * another.
 */
#include <gtest/gtest.h>

#include "adapter/AdapterSettings.h"

namespace {

using kvsim::AdapterSettings;
using kvsim::ParseAdapterArguments;

TEST(AdapterArgumentsTest, OptionsSetTheAdapter)
{
  AdapterSettings settings;
  std::string error;
  const std::vector<std::string> args = {
      "--msn",       "100",    "--msn",  "101",   "--msn",       "102",   "--name", "Desk ISDN", "--serial",
      "S1",          "--line", "pc2",    "--vid", "1d4b",        "--pid", "0x3001", "--bcd",     "0210",
      "--bchannels", "1",      "--fifo", "1024",  "--max-block", "300",   "--fast", "20",        "--no-control-channel",
      "--announce"};
  ASSERT_TRUE(ParseAdapterArguments(args, &settings, &error)) << error;
  EXPECT_EQ("100", settings.Msn);
  // The first --msn became Msn, and the two after it were appended here in order.
  EXPECT_EQ((std::vector<std::string>{"101", "102"}), settings.ExtraMsns);
  EXPECT_EQ("Desk ISDN", settings.DeviceName);
  EXPECT_EQ("S1", settings.SerialNumber);
  EXPECT_EQ("pc2", settings.LineName);
  EXPECT_EQ(0x1D4B, settings.VendorId);
  EXPECT_EQ(0x3001, settings.ProductId);
  EXPECT_EQ(0x0210, settings.BcdDevice);
  EXPECT_EQ(1, settings.BChannelCount);
  // One size was given and one B-channel set, yet the list has two entries: the single value fills
  // both.
  EXPECT_EQ((std::vector<uint16_t>{1024, 1024}), settings.FifoSizes);
  EXPECT_EQ(300, settings.MaxControlTransferSize);
  EXPECT_EQ(20u, settings.LineSpeedFactor);
  EXPECT_FALSE(settings.HasControlChannel);
  EXPECT_FALSE(settings.PushBlocksOnControlChannel);
  EXPECT_EQ(0u, settings.ReceiveDelayMilliseconds);
  ASSERT_TRUE(ParseAdapterArguments({"--receive-delay", "60"}, &settings, &error)) << error;
  EXPECT_EQ(60u, settings.ReceiveDelayMilliseconds);
}

TEST(AdapterArgumentsTest, BadOptionsAreRefusedWithAReason)
{
  // The rows cover a missing value, an unknown option and values out of range. The ids are read as
  // hex, so 10000 is 0x10000, one more than 16 bits hold; the serial number is 20 characters long.
  const std::vector<std::vector<std::string>> bad = {
      {"--msn", "12a"},      {"--msn"},           {"--vid", "10000"},   {"--vid", "-1"},
      {"--bchannels", "3"},  {"--fifo", "10"},    {"--fast", "0"},      {"--serial", "twenty-characters-xx"},
      {"--name", "bad\x01"}, {"--colour", "red"}, {"--max-block", "1"}, {"--receive-delay", "1001"},
  };
  for (const auto& args : bad) {
    AdapterSettings settings;
    std::string error;
    EXPECT_FALSE(ParseAdapterArguments(args, &settings, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

} // namespace
