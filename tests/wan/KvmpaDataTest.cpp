// The data path of a connected VC over the scripted line: sends and their completions, receives and their
// confirmations.
#include "KvmpaBench.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

class DataTest : public KvmpaTest {
protected:
  void SetUp() override
  {
    KvmpaTest::SetUp();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Vc = OutgoingVc(&Line);
    ASSERT_EQ(NDIS_STATUS_PENDING, StandIn.MakeCall(Vc, u"0301234"));
    scripted::Connect(Line);
    StandIn.ClearEvents();
    scripted::ClearOperations(Line);
  }
  void TearDown() override
  {
    if (Vc != nullptr && Vc->CallUp) {
      StandIn.CloseCall(Vc);
      scripted::Hangup(Line);
    }
    KvmpaTest::TearDown();
  }

  PNDIS_PACKET Packet(ULONG Length)
  {
    Buffers.emplace_back(new std::vector<UCHAR>(Length, 0x5A));
    return Pool.Make({Buffers.back().get()});
  }
  NDIS_WAN_CO_GET_STATS_INFO Stats()
  {
    NDIS_WAN_CO_GET_STATS_INFO Info = {};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.Query(OID_WAN_CO_GET_STATS_INFO, &Info, sizeof(Info), false, Vc).Status);
    return Info;
  }

  STANDIN_VC* Vc = nullptr;
  scripted::LINE* Line = nullptr;
  PacketPool Pool{512};
  std::vector<std::unique_ptr<std::vector<UCHAR>>> Buffers;
};

TEST_F(DataTest, ChainWithAnEmptyBufferIsSentFlatAndCompletedAtItsConfirmation)
{
  std::vector<UCHAR> A(10, 1), Empty, B(20, 2);
  StandIn.Send(Vc, Pool.Make({&A, &Empty, &B}));
  EXPECT_THAT(LineOperations(Line), ElementsAre("transmit 30"));
  EXPECT_THAT(StandIn.Events(), ElementsAre());
  scripted::TxConfirm(Line);
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete 0 @2"));
  EXPECT_EQ(1u, Stats().FramesSent);
  EXPECT_EQ(30u, Stats().BytesSent);
}

TEST_F(DataTest, PacketLongerThanANodeIsCompletedAtOnceWithInvalidLength)
{
  StandIn.Send(Vc, Packet(2048));
  StandIn.Send(Vc, Packet(2049));
  EXPECT_THAT(LineOperations(Line), ElementsAre("transmit 2048"));
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete C0010014 @2"));
  scripted::TxConfirm(Line);
}

TEST_F(DataTest, NinthPacketWithEightOutstandingGetsResourcesAtOnce)
{
  for (int Index = 0; Index < 9; Index++) {
    StandIn.Send(Vc, Packet(100));
  }
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete C000009A @2"));
  scripted::TxConfirm(Line);
  StandIn.Send(Vc, Packet(100));
  EXPECT_EQ(9u, LineOperations(Line).size());
  for (int Index = 0; Index < 8; Index++) {
    scripted::TxConfirm(Line);
  }
}

TEST_F(DataTest, RefusedTransmitIsCompletedAtOnceAndLaterConfirmationsMatchTheirPackets)
{
  PNDIS_PACKET First = Packet(10);
  StandIn.Send(Vc, First);
  scripted::Answer(Line, "transmit", NDIS_STATUS_FAILURE);
  StandIn.Send(Vc, Packet(20));
  StandIn.Send(Vc, Packet(30));
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete C0000001 @2"));
  scripted::TxConfirm(Line);
  scripted::TxConfirm(Line);
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete C0000001 @2", "send complete 0 @2", "send complete 0 @2"));
  EXPECT_EQ(40u, Stats().BytesSent);
}

TEST_F(DataTest, ConfirmationWithAnErrorCompletesWithFailure)
{
  StandIn.Send(Vc, Packet(10));
  scripted::TxConfirm(Line, 0x3481);
  EXPECT_THAT(StandIn.Events(), ElementsAre("send complete C0000001 @2"));
  EXPECT_EQ(0u, Stats().FramesSent);
}

TEST_F(DataTest, DisconnectFlushesWhatWaitsWithSuccess)
{
  StandIn.Send(Vc, Packet(10));
  StandIn.Send(Vc, Packet(10));
  scripted::Disconnect(Line);
  EXPECT_THAT(StandIn.Events(),
              ElementsAre("send complete 0 @2", "send complete 0 @2", "incoming close call 0 @2", "close call 0 @2"));
  Vc->CallUp = false;
}

TEST_F(DataTest, ReceiveIsIndicatedCopiedAndConfirmedOnce)
{
  UCHAR Block[100] = {};
  scripted::Receive(Line, Block, sizeof(Block));
  EXPECT_THAT(StandIn.Events(), ElementsAre("receive 100 @2", "receive complete @2"));
  EXPECT_THAT(LineOperations(Line), ElementsAre("confirm"));
  EXPECT_EQ(1u, Stats().FramesRcvd);
  EXPECT_EQ(100u, Stats().BytesRcvd);
}

TEST_F(DataTest, BlockLongerThanAFrameIsDroppedCountedAndConfirmed)
{
  std::vector<UCHAR> Block(3000);
  scripted::Receive(Line, Block.data(), (ULONG)Block.size());
  EXPECT_THAT(StandIn.Events(), ElementsAre());
  EXPECT_THAT(LineOperations(Line), ElementsAre("confirm"));
  EXPECT_EQ(1u, Stats().FramingErrors);
  EXPECT_EQ(0u, Stats().BytesRcvd);
}

TEST_F(DataTest, BlockForAVcWithoutNdisVcIsCountedAndConfirmedOnly)
{
  NDIS_HANDLE Sap;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.RegisterSap(1, 0, LINEMEDIAMODE_DIGITALDATA, &Sap));
  scripted::LINE* Listener = scripted::LineAt(scripted::LineCount() - 1);
  scripted::ClearOperations(Listener);
  UCHAR Block[10] = {};
  scripted::Receive(Listener, Block, sizeof(Block));
  EXPECT_THAT(StandIn.Events(), ElementsAre());
  EXPECT_THAT(LineOperations(Listener), ElementsAre("confirm"));
}

// A VC has two receive nodes. A block that arrives while both are out being indicated is confirmed to the line
// and counted as an overrun, never indicated; once the nodes are back the next block is indicated again.
TEST_F(DataTest, BlockWhileBothReceiveNodesAreOutIsCountedConfirmedAndNotIndicated)
{
  std::mutex Gate;
  std::condition_variable Changed;
  int Inside = 0;
  bool Released = false;
  StandIn.OnReceive = [&] {
    std::unique_lock<std::mutex> Guard(Gate);
    Inside++;
    Changed.notify_all();
    Changed.wait_for(Guard, std::chrono::seconds(30), [&] { return Released; });
  };
  UCHAR Block[20] = {};
  std::thread Holders[2];
  for (std::thread& Holder : Holders) {
    Holder = std::thread([&] { scripted::Receive(Line, Block, sizeof(Block)); });
  }
  {
    std::unique_lock<std::mutex> Guard(Gate);
    EXPECT_TRUE(Changed.wait_for(Guard, std::chrono::seconds(30), [&] { return Inside == 2; }));
  }
  scripted::Receive(Line, Block, 7);
  EXPECT_EQ(1u, Stats().BufferOverrunErrors);
  EXPECT_THAT(LineOperations(Line), ElementsAre("confirm"));
  {
    std::lock_guard<std::mutex> Guard(Gate);
    Released = true;
  }
  Changed.notify_all();
  for (std::thread& Holder : Holders) {
    Holder.join();
  }
  StandIn.OnReceive = nullptr;
  scripted::Receive(Line, Block, 9);
  std::vector<std::string> Events = StandIn.Events();
  EXPECT_EQ(2, std::count(Events.begin(), Events.end(), "receive 20 @2"));
  EXPECT_EQ(0, std::count(Events.begin(), Events.end(), "receive 7 @2"));
  EXPECT_THAT(Events, Contains("receive 9 @2"));
  EXPECT_EQ(4u, LineOperations(Line).size());
  EXPECT_EQ(1u, Stats().BufferOverrunErrors);
}

TEST_F(DataTest, TwoSendersAtDispatchLevelEachGetEveryPacketCompletedOnce)
{
  scripted::ConfirmAtOnce(Line, true);
  constexpr int PerThread = 200;
  std::vector<PNDIS_PACKET> Packets[2];
  for (auto& Set : Packets) {
    for (int Index = 0; Index < PerThread; Index++) {
      Set.push_back(Packet(64));
    }
  }
  std::thread Senders[2];
  for (int Thread = 0; Thread < 2; Thread++) {
    Senders[Thread] = std::thread([&, Thread] {
      for (PNDIS_PACKET Sent : Packets[Thread]) {
        StandIn.Send(Vc, Sent);
      }
    });
  }
  for (std::thread& Sender : Senders) {
    Sender.join();
  }
  std::vector<std::string> Events = StandIn.Events();
  EXPECT_EQ(size_t(2 * PerThread), std::count(Events.begin(), Events.end(), "send complete 0 @2"));
  EXPECT_EQ(ULONG(2 * PerThread), Stats().FramesSent);
}

} // namespace
