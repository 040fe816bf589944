// libcapi20's CAPI 2.0 coder reads what the application confirms and signals by itself: each message decodes and
// re-encodes to the same octets.
#include "CCApplication.h"
#include "EngineFixture.h"
#include "Libcapi20Peer.h"

namespace {

using ConfirmationPeerTest = EngineTest;

TEST_F(ConfirmationPeerTest, WhatTheApplicationAnswersItselfDecodesAndReencodesUnchanged)
{
  startManager();
  CCApplication* application = registerApplication();
  ASSERT_NE(nullptr, application);
  UCHAR data[2] = {1, 2};
  std::vector<kvtest::MessageBuilder> requests;
  requests.push_back(kvtest::MessageBuilder(1, CapiInfoReq, 1).u32(0x0201).u8(0).u8(0));
  requests.push_back(kvtest::MessageBuilder(1, CapiFacilityReq, 2).u32(1).u16(1).u8(0));
  requests.push_back(kvtest::MessageBuilder(1, CapiConnectReq, 3).u32(2).u16(1));
  requests.push_back(kvtest::MessageBuilder(1, CapiListenReq, 4).u32(1).u32(0).u32(2).u32(0).u8(0).u8(0));
  requests.push_back(kvtest::MessageBuilder(1, CapiDisconnectB3Req, 5).u32(0x10301).u8(0));
  requests.push_back(kvtest::MessageBuilder(1, CapiDataB3Req, 6)
                         .u32(0x10301)
                         .u64(reinterpret_cast<ULONG_PTR>(data))
                         .u16(sizeof(data))
                         .u16(0x33)
                         .u16(0));
  for (const kvtest::MessageBuilder& request : requests) {
    ASSERT_EQ(CapiInfoSuccess, put(application, request));
  }
  application->disconnectIndication(0x0201, 0x3490, nullptr);
  ASSERT_TRUE(waitUntil([this, &requests] { return signal.messages().size() == requests.size() + 1; }));
  for (const std::vector<UCHAR>& message : signal.messages()) {
    SCOPED_TRACE(testing::Message() << std::hex << wordAt(message.data(), 4));
    EXPECT_EQ(message, libcapi20Reencoded(message));
  }
}

} // namespace
