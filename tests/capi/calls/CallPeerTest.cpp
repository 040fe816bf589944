// Independent readers of what kvcapi says during whole calls: libcapi20 decodes and re-encodes every CAPI message the
// application is given to the same octets, and Wireshark's Q.931 dissector reads every DSS1 frame on the line as the
// message kvcapi meant, without a malformed-packet or expert complaint.
#include "CallFixture.h"
#include "Libcapi20Peer.h"
#include "TsharkDecoder.h"

namespace {

class CallPeerTest : public CallTest {
protected:
  // Every message and frame of the test so far, read by the peers.
  void checkWithPeers()
  {
    for (const std::vector<UCHAR>& message : signal.messages()) {
      // DATA_B3 travels in kvcapi's own 26-octet form with a 64-bit pointer between kvcapi and its library.
      if (commandOf(message) == CapiDataB3Ind || commandOf(message) == CapiDataB3Conf) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << std::hex << commandOf(message));
      EXPECT_EQ(message, libcapi20Reencoded(message));
    }
    kvtest::TsharkDecoder decoder;
    std::vector<std::vector<UCHAR>> frames = takeFrames();
    ASSERT_FALSE(frames.empty());
    for (const std::vector<UCHAR>& frame : frames) {
      decoder.add(frame.data(), static_cast<ULONG>(frame.size()));
    }
    std::vector<kvtest::Decoded> decoded = decoder.decode();
    ASSERT_EQ(frames.size(), decoded.size());
    for (size_t index = 0; index < frames.size(); ++index) {
      SCOPED_TRACE(testing::Message() << "frame " << index << " type " << std::hex << int(frameType(frames[index])));
      EXPECT_EQ(frameType(frames[index]), strtoul(decoded[index]["q931.message_type"].c_str(), nullptr, 0));
      UCHAR reference = frameCallReference(frames[index]);
      EXPECT_EQ(reference & 0x7Fu, strtoul(decoded[index]["q931.call_ref"].c_str(), nullptr, 16));
      EXPECT_EQ((reference & Dss1Flag) != 0 ? "1" : "0", decoded[index]["q931.call_ref_flag"]);
      EXPECT_EQ("", decoded[index]["_ws.malformed"]);
      EXPECT_EQ("", decoded[index]["_ws.expert.message"]);
    }
  }
};

TEST_F(CallPeerTest, OutgoingCallWithDataAndDisconnectByTheApplication)
{
  ULONG ncci = activeCall(1);
  ASSERT_TRUE(deliverB3(1, {1, 2, 3}));
  ULONG plci = ncci & 0xFFFF;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Req, 4).u32(ncci).empty()));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 5).u32(ncci)));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectReq, 6).u32(plci).empty()));
  receive(lineReference(plci), Dss1Release, cause(16));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 7).u32(plci)));
  receive(lineReference(plci), Dss1StatusEnquiry);
  checkWithPeers();
}

TEST_F(CallPeerTest, IncomingCallAlertedAcceptedAndClearedByTheLine)
{
  ASSERT_EQ(CapiInfoSuccess,
            put(application, kvtest::MessageBuilder(1, CapiListenReq, 1).u32(1).u32(0).u32(1).u32(0).empty().empty()));
  receive(0x09, Dss1Setup, {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89, 0x6C, 0x04, 0x01, 0x80, '1', '2'});
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiAlertReq, 2).u32(0x0901).empty()));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiConnectResp, 3)
                                                  .u32(0x0901)
                                                  .u16(0)
                                                  .structure({1, 0, 1, 0, 0, 0, 0, 0, 0})
                                                  .empty()
                                                  .empty()
                                                  .empty()
                                                  .empty()));
  receive(0x09, Dss1Connect);
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiConnectActiveResp, 4).u32(0x0901)));
  settle();
  receive(0x09, Dss1Disconnect, cause(16));
  ULONG ncci = 1u << 16 | 0x0901;
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectB3Resp, 5).u32(ncci)));
  ASSERT_EQ(CapiInfoSuccess, put(application, kvtest::MessageBuilder(1, CapiDisconnectResp, 6).u32(0x0901)));
  // A frame for a call kvcapi does not know.
  receive(0x0B, Dss1Connect);
  checkWithPeers();
}

} // namespace
