// The header stands on its own (included first) and its codes are what callers switch on.
#include "KvUsbInterface.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct CodeCase {
  ULONG code;
  ULONG function;
  KVUSB_TRANSFER_METHOD method;
};

// Opens are buffered (the result is written over the request), closes and writes carry their data out, reads
// and the string and property queries in.
const CodeCase g_codes[] = {
    {IOCTL_KV_OPEN_CHANNEL, 0x801, KvUsbMethodBuffered},     {IOCTL_KV_CLOSE_CHANNEL, 0x802, KvUsbMethodOutDirect},
    {IOCTL_KV_WRITE, 0x805, KvUsbMethodOutDirect},           {IOCTL_KV_READ, 0x806, KvUsbMethodInDirect},
    {IOCTL_KV_RESET_ADAPTER, 0x80A, KvUsbMethodOutDirect},   {IOCTL_KV_GET_SERIAL_NUMBER, 0x80B, KvUsbMethodInDirect},
    {IOCTL_KV_GET_MSN, 0x80C, KvUsbMethodInDirect},          {IOCTL_KV_GET_DEVICE_NAME, 0x80D, KvUsbMethodInDirect},
    {IOCTL_KV_GET_PROPERTIES, 0x80F, KvUsbMethodInDirect},   {IOCTL_KV_B1_OPEN, 0x810, KvUsbMethodBuffered},
    {IOCTL_KV_B1_CLOSE, 0x811, KvUsbMethodOutDirect},        {IOCTL_KV_B1_WRITE, 0x812, KvUsbMethodOutDirect},
    {IOCTL_KV_B1_READ, 0x813, KvUsbMethodInDirect},          {IOCTL_KV_B2_OPEN, 0x820, KvUsbMethodBuffered},
    {IOCTL_KV_B2_CLOSE, 0x821, KvUsbMethodOutDirect},        {IOCTL_KV_B2_WRITE, 0x822, KvUsbMethodOutDirect},
    {IOCTL_KV_B2_READ, 0x823, KvUsbMethodInDirect},          {IOCTL_KV_DCH_OPEN, 0x824, KvUsbMethodBuffered},
    {IOCTL_KV_DCH_CLOSE, 0x825, KvUsbMethodOutDirect},       {IOCTL_KV_DCH_WRITE, 0x826, KvUsbMethodOutDirect},
    {IOCTL_KV_DCH_READ, 0x827, KvUsbMethodInDirect},         {IOCTL_KV_GET_TRACE_MASKS, 0x840, KvUsbMethodInDirect},
    {IOCTL_KV_SET_TRACE_MASKS, 0x841, KvUsbMethodOutDirect},
};

TEST(UsbChannelCodes, DecodeToTheirFunctionAndMethodAndAreDistinct)
{
  std::set<ULONG> seen;
  for (const CodeCase& c : g_codes) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    EXPECT_EQ(c.code >> 16, FILE_DEVICE_KVUSB);
    EXPECT_EQ((c.code >> 14) & 3, 0u) << "FILE_ANY_ACCESS";
    EXPECT_EQ(KvUsbControlFunction(c.code), c.function);
    EXPECT_EQ(c.code & 3, (ULONG)c.method);
    EXPECT_TRUE(seen.insert(c.code).second);
  }
}

} // namespace
