// kvmpa's CAPI port against the kvcapi double: registration, nodes, message numbers, reception and its limits, the
// fallback answers for messages no connection takes, and teardown with the get outstanding.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "CCapiMessageHandlerBase.h"
#include "CapiDeviceIo.h"
#include "IsdnTestBench.h"
#include "MessageBuilder.h"
#include "ke_control.h"

namespace {

// Drives a CCapiPortNT against a scripted CAPI device and checks both ends: what the port returns,
// traces and hands to its handlers, and what the double saw of registrations, gets, puts and
// releases. Init makes and registers the port, which on success leaves one get queued at the
// double. Deliver completes that get with a message and waits for its dispatch to the added
// handlers. Node counts serve as the leak check, since the queued get holds one node and a
// finished request has to give its own back. TearDown closes a port that a test leaves open.
constexpr const char* CapiDevice = "\\Device\\CAPI201";

// A connection that records what the port offers it and takes what it is told to.
class RecordingHandler : public CCapiMessageHandlerBase {
public:
  // The return value decides the dispatch: 0 passes the message to the next handler, 1 takes it.
  // Both the message and its data are copied here, so a test can compare them after the call has
  // returned.
  USHORT handleMessage(PUCHAR message) override
  {
    std::lock_guard<std::mutex> Guard(Lock);
    // The length comes from the message's own first two bytes, low byte first, so the size of an
    // Offered entry also proves what the port wrote into that field.
    USHORT Length = static_cast<USHORT>(message[0] | message[1] << 8);
    Offered.emplace_back(message, message + Length);
    // 0x8286 is a data indication. In this layout the 64-bit data pointer is at offset 12 and the
    // data length at 20; with the handle and flags behind them the message has 26 bytes, and a
    // shorter one would be read past its end.
    if ((message[4] | message[5] << 8) == 0x8286 && Length >= 26) {
      ULONGLONG Pointer;
      memcpy(&Pointer, message + 12, sizeof(Pointer));
      auto* Data = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(Pointer));
      OfferedData.assign(Data, Data + (message[20] | message[21] << 8));
    }
    return Take;
  }
  void traceMessage(PUCHAR) override { Traced++; }
  // The 1 returned here matches the result FallbackTest expects from dispatchMessage for an
  // untaken connect indication.
  USHORT rejectCall(ULONG plci) override
  {
    Rejected.push_back(plci);
    return 1;
  }
  void disconnectResponse(ULONG plci) override { Answered.push_back(plci); }

  std::mutex Lock;
  // The answer handleMessage gives for every message; a test sets it to 0 to make this handler
  // decline.
  USHORT Take = 1;
  std::atomic<int> Traced{0};
  std::vector<std::vector<UCHAR>> Offered;
  std::vector<UCHAR> OfferedData;
  std::vector<ULONG> Rejected;
  std::vector<ULONG> Answered;
};

class PortTest : public IsdnBench {
protected:
  void TearDown() override
  {
    // Port is null when the test has already closed it or never made one. The close comes before
    // the bench's own teardown.
    if (Port != nullptr) {
      Close();
    }
    IsdnBench::TearDown();
  }

  // Makes a new port at each call and overwrites Port, so a test that calls it again has to Close
  // first. Port stays set when init fails, and TearDown then closes the unregistered port.
  ULONG Init(ULONG Blocks = 8, ULONG BlockSize = 2048)
  {
    Port = Make<CCapiPortNT>();
    return Port->init(4, 1, Blocks, BlockSize, 0, 0, CapiDevice, 0);
  }

  void Close()
  {
    // shutDown ends the outstanding get before the object is destroyed. Clearing Port keeps
    // TearDown from closing it a second time.
    Port->shutDown();
    Destroy(Port);
    Port = nullptr;
  }

  // A message for the port's application, delivered and dispatched before this returns.
  void Deliver(const std::vector<UCHAR>& Message, const std::vector<UCHAR>& Data = {})
  {
    capidouble::Inject(Port->getApplicationId(), Message, Data);
    ASSERT_TRUE(capidouble::WaitDelivered(Port->getApplicationId()));
  }

  // The shortest message used here: an 8-byte header with message number 5, then the 4-byte
  // address, 12 bytes in all.
  std::vector<UCHAR> Message(USHORT CommandWord, ULONG Address)
  {
    return kvtest::MessageBuilder(static_cast<USHORT>(Port->getApplicationId()), CommandWord, 5).u32(Address).build();
  }

  CCapiPortNT* Port = nullptr;
};

struct REGISTER_CASE {
  const char* Name;
  NTSTATUS Answer;
  // Makes the double answer with application id 0 although the status is success; the port has to
  // treat that as a failed registration.
  bool AnswerZero;
  ULONG Result;
  ULONG AppId;
};

class RegisterTest : public PortTest, public ::testing::WithParamInterface<REGISTER_CASE> {};

// A refused registration and a success with id 0 give different init results, 0x1109 and 0x1108.
// In both cases the port keeps id 0 and queues no get.
TEST_P(RegisterTest, RegisterAnswerGivesTheInitResult)
{
  capidouble::SetRegisterAnswer(GetParam().Answer, GetParam().AnswerZero);
  EXPECT_EQ(GetParam().Result, Init());
  EXPECT_EQ(GetParam().AppId, Port->getApplicationId());
  // Only a registered application receives.
  EXPECT_EQ(GetParam().AppId != 0 ? 1u : 0u, capidouble::QueuedGets());
}

INSTANTIATE_TEST_SUITE_P(Answers, RegisterTest,
                         ::testing::Values(REGISTER_CASE{"Id1", STATUS_SUCCESS, false, 0, 1},
                                           REGISTER_CASE{"Refused", STATUS_INSUFFICIENT_RESOURCES, false, 0x1109, 0},
                                           REGISTER_CASE{"IdZero", STATUS_SUCCESS, true, 0x1108, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// kvmpa's operator new: a block is aligned for any object the compiler may place there (16 bytes on x64), and the
// pool block in front of it starts with its header {allocated length, tag "nplt"}; freeing gives the pool back.
TEST_F(PortTest, BlocksOfKvmpasNewAreAlignedForAnyObjectAndCarryTheirHeader)
{
  ASSERT_EQ(0u, Init());
  constexpr size_t Alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  // The header itself needs 8 bytes but takes up a whole alignment unit, so that the block behind
  // it stays aligned: 16 bytes on x64.
  constexpr size_t HeaderSize = Alignment > 8 ? Alignment : 8;
  static_assert(sizeof(void*) != 8 || HeaderSize == 16, "x64 assumes 16-byte aligned blocks");
  // Sums the pool use of the whole module. The first reading comes after Init, so the port's own
  // allocations are in both readings and cancel out.
  auto PoolBytes = [] {
    SIZE_T Bytes = 0;
    for (const KI_POOL_USAGE& Usage : KiPoolQueryModule(Image)) {
      Bytes += Usage.Bytes;
    }
    return Bytes;
  };
  const SIZE_T Before = PoolBytes();
  for (ULONG Size : {1u, 12u, 24u, 1000u, 2049u}) {
    SCOPED_TRACE(Size);
    PUCHAR Block = Port->allocBuffer(Size);
    ASSERT_NE(nullptr, Block);
    EXPECT_EQ(0u, reinterpret_cast<ULONG_PTR>(Block) % Alignment);
    ULONG Header[2];
    memcpy(Header, Block - HeaderSize, sizeof(Header));
    // The allocated length counts the header and 4 bytes more: on x64 a 1-byte block gives 1 + 16
    // + 4 = 21, a 2049-byte block 2069.
    EXPECT_EQ(Size + HeaderSize + 4, Header[0]);
    // The tag as a little-endian number: its bytes in memory are 6E 70 6C 74, "nplt".
    EXPECT_EQ(0x746C706Eu, Header[1]);
    Port->freeMemory(Block);
  }
  EXPECT_EQ(Before, PoolBytes());
}

TEST_F(PortTest, RegistrationCarriesTheNumbersAndMakesNodesForTheBlocks)
{
  for (ULONG Blocks : {8u, 12u}) {
    SCOPED_TRACE(Blocks);
    ASSERT_EQ(0u, Init(Blocks, 2048));
    std::vector<UCHAR> Record = capidouble::RegisterRecord(Port->getApplicationId());
    // Four little-endian 16-bit values: 4096, 1, the number of blocks and the block size, where
    // 0x00 0x08 is 2048.
    EXPECT_EQ((std::vector<UCHAR>{0x00, 0x10, 1, 0, static_cast<UCHAR>(Blocks), 0, 0x00, 0x08}), Record);
    // Four nodes come on top of the blocks: 12 nodes for 8 blocks, 16 for 12. With the get out, 11
    // and 15 of them are free.
    EXPECT_EQ(2 + Blocks + 2, Port->nodeCount());
    // One node carries the outstanding get.
    EXPECT_EQ(Port->nodeCount() - 1, Port->freeNodes());
    Close();
  }
}

TEST_F(PortTest, MessageNumbersRunFromOneTo32766)
{
  // Numbering needs neither init nor a device. The loop's last call returns 32765, so the next two
  // calls show the highest number and the wrap to 1, which skips 0.
  CCapiPortNT Numbers;
  EXPECT_EQ(1, Numbers.nextMessageNumber());
  for (int I = 2; I < 32766; I++) {
    Numbers.nextMessageNumber();
  }
  EXPECT_EQ(32766, Numbers.nextMessageNumber());
  EXPECT_EQ(1, Numbers.nextMessageNumber());
}

TEST_F(PortTest, AccessNeedsPassiveLevelAndTheDevice)
{
  CCapiPortNT Raised;
  KIRQL Old;
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  // EXPECT and not ASSERT, because a return from here would leave the thread at DISPATCH_LEVEL.
  // 0xC0000022 is STATUS_ACCESS_DENIED, and the double must not have seen an open.
  EXPECT_EQ(0xC0000022u, Raised.createAccess(CapiDevice, 0));
  KeLowerIrql(Old);
  EXPECT_TRUE(Traced("! Bad IRQL, cannot create CAPI access"));
  EXPECT_EQ(0u, capidouble::Opens());
  Port = Make<CCapiPortNT>();
  // A device that cannot be opened gives the same init result as a refused registration, 0x1109.
  EXPECT_EQ(0x1109u, Port->init(4, 1, 8, 2048, 0, 0, "\\Device\\CAPI202", 0));
  EXPECT_TRUE(Traced("! cannot create capi access"));
}

TEST_F(PortTest, ReceivedMessagesGoToTheFirstHandlerThatTakesThem)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler Other;
  RecordingHandler Owner;
  // Other is added first and declines, so the message has to travel on to Owner; both see it once.
  Other.Take = 0;
  ASSERT_TRUE(Port->addHandler(&Other));
  ASSERT_TRUE(Port->addHandler(&Owner));
  Deliver(Message(0x8101, 0x101));
  EXPECT_EQ(1u, Other.Offered.size());
  EXPECT_EQ(1u, Owner.Offered.size());
  EXPECT_EQ(1, Other.Traced.load()) << "the first handler traces every message once";
  EXPECT_EQ(0, Owner.Traced.load());
  EXPECT_EQ(1u, capidouble::QueuedGets()) << "the next get is out";
  // The handlers are locals of the test body while the port lives until TearDown, so they are
  // removed before they go out of scope.
  Port->removeHandler(&Other);
  Port->removeHandler(&Owner);
}

TEST_F(PortTest, LongDataIndicationIsCutToTheNodeWithItsLength)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler Owner;
  ASSERT_TRUE(Port->addHandler(&Owner));
  std::vector<UCHAR> Data(3000);
  for (size_t I = 0; I < Data.size(); I++) {
    // The pattern repeats only after 256 bytes, because 7 is odd; data shifted by fewer bytes
    // would not compare equal.
    Data[I] = static_cast<UCHAR>(I * 7);
  }
  // The injected pointer is 0, yet the handler reads the data through the pointer it is offered,
  // so that field must have been filled in before the dispatch.
  Deliver(kvtest::MessageBuilder(1, 0x8286, 9).u32(0x10101).u64(0).u16(3000).u16(4).u16(0).build(), Data);
  ASSERT_EQ(1u, Owner.Offered.size());
  // With 2048-byte blocks a node takes 2054 data bytes. The port writes this cut length into the
  // message, so a handler does not read beyond the node, while the trace names the original 3000.
  EXPECT_EQ(2054, Owner.Offered[0][20] | Owner.Offered[0][21] << 8);
  EXPECT_EQ(std::vector<UCHAR>(Data.begin(), Data.begin() + 2054), Owner.OfferedData);
  EXPECT_TRUE(Traced("! capi B3 data length wrong 3000"));
  Port->removeHandler(&Owner);
}

TEST_F(PortTest, OverlongMessageIsCutTo2080Bytes)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler Owner;
  ASSERT_TRUE(Port->addHandler(&Owner));
  // 8 header bytes, 4 address bytes and 2100 more make the 2112 in the trace. The message's length
  // field is cut along with it, as the recorded size is taken from that field.
  std::vector<UCHAR> Long = kvtest::MessageBuilder(1, 0x8208, 9).u32(0x101).bytes(std::vector<UCHAR>(2100)).build();
  Deliver(Long);
  ASSERT_EQ(1u, Owner.Offered.size());
  EXPECT_EQ(2080u, Owner.Offered[0].size());
  EXPECT_TRUE(Traced("! capi message length wrong 2112"));
  Port->removeHandler(&Owner);
}

TEST_F(PortTest, GetWithoutMessageIsDroppedAndReposted)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler Owner;
  ASSERT_TRUE(Port->addHandler(&Owner));
  // A get that completes with success but no message. It reaches no handler, and the Deliver that
  // follows can only succeed when the port has queued another get.
  capidouble::InjectEmpty(Port->getApplicationId());
  Deliver(Message(0x8101, 0x101));
  EXPECT_TRUE(Traced("! undefined message data"));
  EXPECT_EQ(1u, Owner.Offered.size()) << "the next message still arrives";
  Port->removeHandler(&Owner);
}

TEST_F(PortTest, GetCompletedWithAnErrorEndsReception)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler Owner;
  ASSERT_TRUE(Port->addHandler(&Owner));
  capidouble::InjectFailure(Port->getApplicationId(), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_TRUE(capidouble::WaitDelivered(Port->getApplicationId()));
  EXPECT_TRUE(Traced("! ioctlCapiGetMessage completed with error C000009A"));
  EXPECT_EQ(0u, capidouble::QueuedGets());
  // Unlike after an empty get, nothing is posted again: the failed get's node is back and every
  // node is free.
  EXPECT_EQ(Port->nodeCount(), Port->freeNodes());
  // Injected directly because Deliver would assert the delivery, which must not happen here.
  capidouble::Inject(Port->getApplicationId(), Message(0x8101, 0x101));
  EXPECT_FALSE(capidouble::WaitDelivered(Port->getApplicationId(), 50));
  EXPECT_TRUE(Owner.Offered.empty());
  Port->removeHandler(&Owner);
}

struct FALLBACK_CASE {
  const char* Name;
  USHORT CommandWord;
  USHORT Result;
  bool Rejected;
  bool Answered;
  // The expected trace; null means that the trace is not checked, not that there must be none.
  const char* Line;
};

class FallbackTest : public PortTest, public ::testing::WithParamInterface<FALLBACK_CASE> {};

TEST_P(FallbackTest, UntakenMessageIsAnsweredThroughTheFirstHandler)
{
  ASSERT_EQ(0u, Init());
  RecordingHandler First;
  RecordingHandler Second;
  First.Take = 0;
  Second.Take = 0;
  ASSERT_TRUE(Port->addHandler(&First));
  ASSERT_TRUE(Port->addHandler(&Second));
  std::vector<UCHAR> Untaken = Message(GetParam().CommandWord, 0x201);
  // Called directly instead of through the double, so that the result of the dispatch can be seen.
  // Both handlers decline first; the port then turns to First alone, with rejectCall for 0x8202
  // and disconnectResponse for 0x8204, and returns 1. The other messages get no answer and return
  // 0.
  EXPECT_EQ(GetParam().Result, Port->dispatchMessage(Untaken.data()));
  EXPECT_EQ(GetParam().Rejected ? std::vector<ULONG>{0x201} : std::vector<ULONG>{}, First.Rejected);
  EXPECT_EQ(GetParam().Answered ? std::vector<ULONG>{0x201} : std::vector<ULONG>{}, First.Answered);
  EXPECT_TRUE(Second.Rejected.empty() && Second.Answered.empty());
  if (GetParam().Line != nullptr) {
    EXPECT_TRUE(Traced(GetParam().Line));
  }
  Port->removeHandler(&First);
  Port->removeHandler(&Second);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FallbackTest,
    ::testing::Values(FALLBACK_CASE{"ConnectInd", 0x8202, 1, true, false,
                                    " call rejeceted, no channel in state ssWaitForConnectInd"},
                      FALLBACK_CASE{"DisconnectInd", 0x8204, 1, false, true, " disconnect for rejected call"},
                      FALLBACK_CASE{"DataB3Ind", 0x8286, 0, false, false,
                                    "! no handler found for DataB3Ind ncci 201, 2 handler active "},
                      FALLBACK_CASE{"ListenConf", 0x8105, 0, false, false, nullptr},
                      FALLBACK_CASE{"InfoInd", 0x8208, 0, false, false,
                                    "! no handler found for capiMessage 8208, 2 handler active "}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(PortTest, PutCarriesTheMessageAndTheDataPointer)
{
  ASSERT_EQ(0u, Init());
  std::vector<UCHAR> Payload = {9, 8, 7};
  std::vector<UCHAR> Request = kvtest::MessageBuilder(1, 0x8086, 3)
                                   .u32(0x10101)
                                   .u64(reinterpret_cast<ULONG_PTR>(Payload.data()))
                                   .u16(3)
                                   .u16(1)
                                   .u16(0)
                                   .build();
  EXPECT_EQ(0u, Port->putMessage(Request.data()));
  capidouble::PUT Put;
  ASSERT_TRUE(capidouble::WaitPut(1, &Put, 1000));
  // The message must arrive unchanged, pointer included; the 3 payload bytes travel beside it,
  // found through that pointer and the length field.
  EXPECT_EQ(Request, Put.Message);
  EXPECT_EQ(Payload, Put.Data);
  capidouble::SetPutStatus(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(0xC000009Au, Port->putMessage(Request.data()));
  // The one node missing is the get's, so the accepted put before has returned its node as well.
  EXPECT_EQ(Port->nodeCount() - 1, Port->freeNodes()) << "a refused put gives its node back";
}

TEST_F(PortTest, ProfileOfControllerOne)
{
  ASSERT_EQ(0u, Init());
  UCHAR Profile[64] = {};
  EXPECT_EQ(0u, Port->getProfile(Profile, 1));
  // In a CAPI profile the first word is the number of controllers and the second the number of
  // B-channels, low byte first.
  EXPECT_EQ(1, Profile[0]);
  EXPECT_EQ(2, Profile[2]);
  EXPECT_TRUE(Traced("getProfile(), controller 1"));
}

// The double answers register and each information request later, on a thread of its own once the caller waits.
// Each request returns its own output and status: a request that did not wait for its own completion, or that
// returned at a signal left from the one before, would hand back the untouched buffer or an earlier request's
// bytes.
TEST_F(PortTest, EachSynchronousRequestWaitsForAndAnswersWithItsOwnOutput)
{
  // Set before Init, because the registration is the first request that has to wait for its
  // answer.
  capidouble::AnswerRequestsOnceTheCallerWaits(true);
  ASSERT_EQ(0u, Init());
  EXPECT_EQ(1u, Port->getApplicationId());
  struct REQUEST {
    const char* Name;
    std::function<ULONG(PUCHAR)> Run;
    std::vector<UCHAR> Answer;
  };
  auto Text = [](const std::string& Value, size_t Size) {
    std::vector<UCHAR> Bytes(Size, 0);
    std::copy(Value.begin(), Value.end(), Bytes.begin());
    return Bytes;
  };
  // The expected profile is zero apart from one controller and two B-channels.
  std::vector<UCHAR> FullProfile(CAPI_PROFILE_SIZE, 0);
  FullProfile[0] = 1;
  FullProfile[2] = 2;
  const REQUEST Requests[] = {
      {"manufacturer", [this](PUCHAR Out) { return Port->getManufacturer(Out); },
       Text("kvcapi double", CAPI_MANUFACTURER_SIZE)},
      {"serial number", [this](PUCHAR Out) { return Port->getSerialNumber(Out); },
       Text("0000001", CAPI_SERIAL_NUMBER_SIZE)},
      {"controllers", [this](PUCHAR Out) { return Port->getProfile(Out, 0); }, {1, 0, 0, 0}},
      {"profile", [this](PUCHAR Out) { return Port->getProfile(Out, 1); }, FullProfile},
      {"manufacturer again", [this](PUCHAR Out) { return Port->getManufacturer(Out); },
       Text("kvcapi double", CAPI_MANUFACTURER_SIZE)},
  };
  for (const REQUEST& Request : Requests) {
    SCOPED_TRACE(Request.Name);
    // Filled with 0xEE, which the expected answers do not contain, so a buffer returned untouched
    // fails the comparison. It has the profile's size for every request, and only the length of
    // the expected answer is compared.
    std::vector<UCHAR> Out(CAPI_PROFILE_SIZE, 0xEE);
    EXPECT_EQ(0u, Request.Run(Out.data()));
    EXPECT_EQ(Request.Answer, std::vector<UCHAR>(Out.begin(), Out.begin() + Request.Answer.size()));
    EXPECT_EQ(Port->nodeCount(), Port->freeNodes() + 1) << "only the get holds a node";
  }
}

TEST_F(PortTest, TeardownWaitsForTheGetThatCloseCancels)
{
  ASSERT_EQ(0u, Init());
  ASSERT_EQ(1u, capidouble::QueuedGets());
  // The double gives the get back when the device is closed, so Close returns without the clock
  // being advanced.
  Close();
  EXPECT_EQ(1u, capidouble::Releases());
}

TEST_F(PortTest, TeardownCancelsAGetThatCloseLeavesAfterOneSecond)
{
  // The double now holds on to the get at close, so the port has to end it by itself once its wait
  // runs out.
  capidouble::KeepGetsAtClose(true);
  ASSERT_EQ(0u, Init());
  std::atomic<PKTHREAD> Closer{nullptr};
  std::atomic<bool> Closed{false};
  std::thread Teardown([&] {
    Closer = KeGetCurrentThread();
    Close();
    Closed = true;
  });
  // The clock may only move once the closing thread waits; advanced earlier, the time would pass
  // before the port's timeout had started. The loop gives up after 5000 rounds of at least 1 ms.
  for (int I = 0; I < 5000 && (Closer.load() == nullptr || !KiIsThreadWaiting(Closer.load())); I++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1u, capidouble::QueuedGets()) << "the get is still out";
  // The clock counts in units of 100 ns, so one second is 10000000. This step stops at 0.999 s
  // with the teardown still waiting; the next reaches 1.001 s and lets the timeout expire.
  KiAdvanceClock(9990000);
  EXPECT_FALSE(Closed.load());
  KiAdvanceClock(20000);
  // Close ran on the other thread and cleared Port, so the join has to come before TearDown looks
  // at it.
  Teardown.join();
  EXPECT_TRUE(Traced("! get message not returned, cancel it"));
}

TEST_F(PortTest, ReinitOpensTheDeviceAgainForTheNewBlockSize)
{
  ASSERT_EQ(0u, Init());
  // Only the block size changes: the new record still has 8 blocks and ends in 0x00 0x02, which is
  // 512. The old application is released first, leaving a single one registered with a get of its
  // own.
  EXPECT_EQ(0u, Port->reinit(512));
  EXPECT_EQ(1u, capidouble::Releases());
  EXPECT_EQ(std::vector<ULONG>{1}, capidouble::Applications());
  EXPECT_EQ((std::vector<UCHAR>{0x00, 0x10, 1, 0, 8, 0, 0x00, 0x02}), capidouble::RegisterRecord(1));
  EXPECT_EQ(1u, capidouble::QueuedGets());
}

} // namespace
