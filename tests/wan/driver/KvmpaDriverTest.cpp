// kvmpa.sys as the PnP manager loads it for ROOT\kvmpa\0000, with the stand-in of NDISWAN and the TAPI proxy
// above it and the kvcapi double below it: listens and calls go through CAPI, and nothing is left after removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>

#include "CapiDouble.h"
#include "CapiNetwork.h"
#include "KDebugTrace.h"
#include "NdisWanStandIn.h"
#include "dbg_capture.h"
#include "io_manager.h"
#include "ke_control.h"
#include "ldr_loader.h"
#include "pnp_internal.h"

namespace {

class KvmpaDriverTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    KiSetStopHook([this](const KI_STOP& Stop) {
      std::lock_guard<std::mutex> Guard(StopLock);
      Stops.push_back(Stop.Line);
    });
    KiUseManualClock();
    char Template[] = "/tmp/kvmpasys.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Directory = Template;
    ASSERT_EQ(symlink(KVMPA_SYS, (Directory + "/kvmpa.sys").c_str()), 0);
    KvPnpSetDriverDirectory(Directory);
    kvdbg::DbgClearCapture();
  }

  void TearDown() override
  {
    // A connection the removal hangs up waits a second of the clock for the network's answer.
    RemoveWhileTheClockRuns();
    EXPECT_TRUE(StandIn.Vcs().empty()) << "a VC of the client is left";
    EXPECT_EQ(std::vector<std::string>{}, StandIn.Violations());
    StandIn.Unregister();
    EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa"));
    EXPECT_EQ(0u, KvIoOutstandingIrps("kvmpa"));
    if (DoubleMade) {
      EXPECT_EQ(0u, capidouble::Opens()) << "an application is left at kvcapi";
      EXPECT_EQ(0u, capidouble::QueuedGets());
      EXPECT_EQ(STATUS_SUCCESS, capidouble::Destroy());
    }
    KiSetStopHook(nullptr);
    KiUseRealClock();
    for (const std::string& Stop : Stops) {
      ADD_FAILURE() << "unexpected stop: " << Stop;
    }
    unlink((Directory + "/kvmpa.sys").c_str());
    rmdir(Directory.c_str());
  }

  void MakeDouble()
  {
    ASSERT_EQ(STATUS_SUCCESS, capidouble::Create());
    DoubleMade = true;
  }

  NTSTATUS Start()
  {
    EXPECT_EQ(STATUS_SUCCESS, StandIn.Register());
    NTSTATUS Status;
    CreateKvmpaDevnode(&Status);
    return Status;
  }

  // Runs one step: what the client does, or a message of the network (or nothing); then the messages the VC's
  // application sent and the client's callbacks since the last step, in order. A callback marked "~" comes from a work
  // item: it must come, at any place among the others.
  void Step(const std::string& Action, const std::vector<std::string>& Sent,
            const std::vector<std::string>& Client = {})
  {
    SCOPED_TRACE(Action);
    if (!Act(Action)) {
      ADD_FAILURE() << "unknown action " << Action;
    }
    EXPECT_TRUE(Line->Await(Sent.size())) << "not all of the messages were sent";
    EXPECT_EQ(Sent, Line->Sent());
    std::vector<std::string> InOrder;
    for (const std::string& Event : Client) {
      if (Event[0] == '~') {
        EXPECT_TRUE(StandIn.WaitFor(Event.substr(1))) << Event;
      } else {
        InOrder.push_back(Event);
      }
    }
    if (!InOrder.empty()) {
      EXPECT_TRUE(StandIn.WaitFor(InOrder.back()));
    }
    std::vector<std::string> Heard = StandIn.Events();
    for (const std::string& Event : Client) {
      auto Found = std::find(Heard.begin(), Heard.end(), Event.substr(1));
      if (Event[0] == '~' && Found != Heard.end()) {
        Heard.erase(Found);
      }
    }
    EXPECT_EQ(InOrder, Heard);
    StandIn.ClearEvents();
  }

  bool Act(const std::string& Action)
  {
    if (Action == "make call") {
      return StandIn.MakeCall(Vc, u"0301234") == NDIS_STATUS_PENDING;
    }
    if (Action == "close call") {
      return StandIn.CloseCall(Vc) == NDIS_STATUS_PENDING;
    }
    if (Action == "accept" || Action == "reject") {
      StandIn.IncomingCallComplete(Offered(), Action == "accept" ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
      return true;
    }
    if (Action.empty()) {
      return true;
    }
    if (Action == "register sap") {
      return StandIn.RegisterSap(0, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Sap) == NDIS_STATUS_SUCCESS;
    }
    return Line->Act(Action);
  }

  // The VC NDIS made for the call offered last.
  STANDIN_VC* Offered() { return StandIn.NewestNdisVc(); }

  // An outgoing call brought up through CAPI and closed by the client, with the network's side played here.
  void CallAndClose(const std::vector<std::string>& Closed = {"close call complete 0 @2"})
  {
    Step("make call", {"8002 1"});
    CallUp();
    Close(Closed);
  }

  // kvmpa starts on the double the test made; both lines' SAPs listen, each through its own application (Net and
  // Second), kvcapi offers one call to both, and the client accepts the first line's offer, which wins the call; the
  // client's offers, in line order.
  std::vector<STANDIN_VC*> OfferOneCallOnBothLinesAndAcceptTheFirst(capidouble::CapiNetwork& Second,
                                                                    NDIS_HANDLE (&Saps)[2])
  {
    EXPECT_EQ(STATUS_SUCCESS, Start());
    StandIn.ClearEvents();
    for (ULONG Index = 0; Index < 2; Index++) {
      EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.RegisterSap(Index, 0xFFFFFFFF, LINEMEDIAMODE_DIGITALDATA, &Saps[Index]));
    }
    EXPECT_EQ((std::vector<ULONG>{1, 2}), capidouble::Applications());
    const std::vector<std::string> Offer = {"create vc @2", "status 40010016 {640, 640, 8} on vc @2",
                                            "incoming call @2"};
    for (capidouble::CapiNetwork* Each : {&Net, &Second}) {
      Line = Each;
      Step("", {"8005 1"});
      Step("listen_conf 0", {});
      Step("connect_ind", {"8001 101"});
      Step("alert_conf 0", {}, Offer);
    }
    std::vector<STANDIN_VC*> Offers = StandIn.Vcs();
    if (Offers.size() == 2) {
      Line = &Net;
      StandIn.IncomingCallComplete(Offers[0], NDIS_STATUS_SUCCESS);
      Step("", {"8302 101 reject 0", "8005 1"});
    }
    return Offers;
  }

  // The call the client accepted on the first line comes up and is closed; both lines listen on until their SAPs
  // go.
  void AcceptedCallComesUpAndClosesWhileBothLinesListen(STANDIN_VC* Accepted, NDIS_HANDLE (&Saps)[2])
  {
    Line = &Net;
    Step("active", {"8303 101"});
    Step("b3_ind", {"8382 10101"});
    Step("b3_active", {"8383 10101"}, {"call connected @2"});
    Vc = Accepted;
    Step("close call", {"8084 10101"});
    Step("disc_b3_ind 0", {"8384 10101", "8004 101"});
    Step("disc_ind 3400", {"8304 101", "8005 1"}, {"close call complete 0 @2", "~delete vc @0"});
    EXPECT_EQ((std::vector<ULONG>{1, 2}), capidouble::Applications()) << "both lines listen on";
    for (NDIS_HANDLE Sap : Saps) {
      EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeregisterSap(Sap));
    }
    EXPECT_TRUE(capidouble::Applications().empty());
  }

  // The client's own VC with an outgoing call brought up through CAPI.
  void OutgoingCallUp()
  {
    Vc = StandIn.CreateVc();
    ASSERT_NE(nullptr, Vc);
    StandIn.ClearEvents();
    Step("make call", {"8002 1"});
    CallUp();
  }

  void CallUp()
  {
    Step("connect_conf 0", {});
    Step("active", {"8303 101", "8082 101"});
    Step("b3_conf 0", {});
    Step("b3_active", {"8383 10101"}, {"make call complete 0 @2"});
  }

  void Close(const std::vector<std::string>& Closed)
  {
    Step("close call", {"8084 10101"});
    Step("disc_b3_ind 0", {"8384 10101", "8004 101"});
    Step("disc_conf 0", {});
    Step("disc_ind 3400", {"8304 101"}, Closed);
  }

  // Removes the adapter on another thread while this one advances the kernel clock, 100 ms at a time, until the
  // removal has ended. Returns the clock time it took.
  ULONGLONG RemoveWhileTheClockRuns()
  {
    std::atomic<bool> Removed{false};
    std::thread Remover([&] {
      KvPnpRemoveAll();
      Removed = true;
    });
    ULONGLONG Advanced = 0;
    for (int I = 0; I < 10000 && !Removed.load(); I++) {
      KiAdvanceClock(OneSecond / 10);
      Advanced += OneSecond / 10;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Remover.join();
    return Advanced;
  }

  static constexpr ULONGLONG OneSecond = 10000000;
  std::mutex StopLock;
  std::vector<std::string> Stops;
  std::string Directory;
  bool DoubleMade = false;
  capidouble::CapiNetwork Net{1};
  // The application the next steps play the network for.
  capidouble::CapiNetwork* Line = &Net;
  STANDIN_VC* Vc = nullptr;
  NDIS_HANDLE Sap = NULL;
};

TEST_F(KvmpaDriverTest, SapListensThroughItsOwnCapiApplication)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_EQ(0u, capidouble::Opens()) << "kvcapi is opened only at the first listen or call";
  ASSERT_TRUE(Act("register sap"));
  ASSERT_EQ(std::vector<ULONG>{1}, capidouble::Applications());
  EXPECT_EQ((std::vector<UCHAR>{0x00, 0x10, 1, 0, 8, 0, 0x00, 0x08}), capidouble::RegisterRecord(1));
  std::vector<std::vector<UCHAR>> Listen = Net.SentMessages();
  ASSERT_EQ(1u, Listen.size());
  EXPECT_EQ("8005 1", capidouble::MessageLine(Listen[0]));
  // Controller 1, info mask 64, CIP mask 4.
  EXPECT_EQ((std::vector<UCHAR>{1, 0, 0, 0, 64, 0, 0, 0, 4, 0, 0, 0}),
            std::vector<UCHAR>(Listen[0].begin() + 8, Listen[0].begin() + 20));
  ASSERT_TRUE(Net.Act("listen_conf 0"));
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeregisterSap(Sap));
  EXPECT_TRUE(capidouble::Applications().empty()) << "the released VC closed its application";
  EXPECT_EQ(1u, capidouble::Releases());
}

TEST_F(KvmpaDriverTest, OutgoingCallComesUpAndClosesThroughCapi)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  StandIn.ClearEvents();
  CallAndClose();
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  EXPECT_TRUE(capidouble::Applications().empty());
}

// A client that deletes its VC inside ClCloseCallComplete reaches the release inside the line's event, on
// kvcapi's worker at DISPATCH_LEVEL: the release runs later from a work item. Here it is still waiting for its
// get (kvcapi keeps it at close; the port cancels it after one second) when the adapter is removed: the address
// family's close and the halt wait for it, so the removal ends only after that second, with the application
// released and nothing running on the halted miniport.
TEST_F(KvmpaDriverTest, DeleteInsideTheCloseCompletionReleasesLaterAndTheHaltWaitsForIt)
{
  MakeDouble();
  capidouble::KeepGetsAtClose(true);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  StandIn.Careless = CARELESS::DeleteVcAtClose;
  Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  StandIn.ClearEvents();
  CallAndClose({"close call complete 0 @2", "delete own vc 0 @2"});
  ULONGLONG Waited = RemoveWhileTheClockRuns();
  EXPECT_GE(Waited, OneSecond) << "the removal did not wait for the release's cancel of its get";
  EXPECT_TRUE(capidouble::Applications().empty());
  EXPECT_EQ(1u, capidouble::Releases());
  EXPECT_EQ(0u, capidouble::QueuedGets());
  EXPECT_TRUE(StandIn.Violations().empty());
}

// kvmpa is removed with a call up: the client's unbind closes the call and pends; the removal goes on, and the
// binding goes, only once the network has cleared the call and the close has completed.
TEST_F(KvmpaDriverTest, RemovalWithACallUpWaitsForTheClientsCloseOfIt)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  OutgoingCallUp();
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<bool> Removed{false};
  std::thread Remover([&] {
    KvPnpRemoveAll();
    Removed = true;
  });
  Step("", {"8084 10101"}, {"unbind @0", "close call 103 @0"});
  Step("disc_b3_ind 0", {"8384 10101", "8004 101"});
  Step("disc_conf 0", {});
  EXPECT_FALSE(Removed.load()) << "the removal went on while the client's unbind waited for its close";
  Step("disc_ind 3400", {"8304 101"}, {"close call complete 0 @2", "~unbind complete @0"});
  for (int I = 0; I < 10000 && !Removed.load(); I++) {
    KiAdvanceClock(OneSecond / 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Remover.join();
  Vc = nullptr;
  EXPECT_TRUE(capidouble::Applications().empty());
  EXPECT_EQ(nullptr, KvFindDriver(u"kvmpa"));
}

// A PC that powers off gives up what its drivers hold: kvcapi's queued get of the call's application is cancelled.
// kvmpa hears nothing more from kvcapi, so it ends the call toward the client as one whose line is gone and puts
// nothing more; the client's close then completes at once, and the removal ends with nothing left.
TEST_F(KvmpaDriverTest, CallEndsTowardTheClientWhenItsGetIsGivenUp)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  OutgoingCallUp();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(1u, capidouble::QueuedGets());
  KvIoCancelDriverRequests();
  EXPECT_EQ(0u, capidouble::QueuedGets());
  Step("", {}, {"incoming close call 0 @2"});
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.CloseCall(Vc));
  Step("", {}, {});
  EXPECT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
  Vc = nullptr;
}

// kvcapi is not there when the SAP registers: the SAP is taken and its listen is retried every second. The
// retry runs at PASSIVE_LEVEL, where kvcapi's device can be opened, so once kvcapi is there the line listens and
// takes calls.
TEST_F(KvmpaDriverTest, SapRegisteredBeforeKvcapiListensOnceKvcapiIsThere)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.ClearEvents();
  ASSERT_TRUE(Act("register sap"));
  MakeDouble();
  EXPECT_EQ(0u, capidouble::Opens()) << "nothing is retried before the second is over";
  KiAdvanceClock(OneSecond + OneSecond / 10);
  Step("", {"8005 1"});
  EXPECT_EQ(std::vector<ULONG>{1}, capidouble::Applications());
  Step("listen_conf 0", {});
  Step("connect_ind", {"8001 101"});
  Step("alert_conf 0", {}, {"create vc @2", "status 40010016 {640, 640, 8} on vc @2", "incoming call @2"});
  Step("reject", {"8302 101 reject 1"}, {"~delete vc @0"});
  Step("disc_ind 0", {"8304 101"});
}

struct OFFERED_NUMBERS_CASE {
  const char* Name;
  std::string Called;
  std::string Calling;
};

class OfferedNumbersTest : public KvmpaDriverTest, public ::testing::WithParamInterface<OFFERED_NUMBERS_CASE> {};

// The numbers of a CONNECT_IND reach the client's LINE_CALL_INFO with at most 40 digits each, the calling number
// first, and the record's sizes cover exactly what is there.
TEST_P(OfferedNumbersTest, ReachTheClientCutToFortyDigits)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.ClearEvents();
  Net.CalledNumber = GetParam().Called;
  Net.CallingNumber = GetParam().Calling;
  ASSERT_TRUE(Act("register sap"));
  Step("", {"8005 1"});
  Step("listen_conf 0", {});
  Step("connect_ind", {"8001 101"});
  Step("alert_conf 0", {}, {"create vc @2", "status 40010016 {640, 640, 8} on vc @2", "incoming call @2"});
  const std::string Called = GetParam().Called.substr(0, 40);
  const std::string Calling = GetParam().Calling.substr(0, 40);
  const std::vector<UCHAR> Info = StandIn.LastIncomingCallInfo();
  ASSERT_EQ(sizeof(LINE_CALL_INFO) + Calling.size() + Called.size(), Info.size());
  LINE_CALL_INFO Record;
  memcpy(&Record, Info.data(), sizeof(Record));
  EXPECT_EQ(Info.size(), Record.ulUsedSize);
  EXPECT_EQ(Calling.size(), Record.ulCallerIDSize);
  EXPECT_EQ(Called.size(), Record.ulCalledIDSize);
  EXPECT_EQ(Calling, std::string(Info.begin() + Record.ulCallerIDOffset,
                                 Info.begin() + Record.ulCallerIDOffset + Record.ulCallerIDSize));
  EXPECT_EQ(Called, std::string(Info.begin() + Record.ulCalledIDOffset,
                                Info.begin() + Record.ulCalledIDOffset + Record.ulCalledIDSize));
  Step("reject", {"8302 101 reject 1"}, {"~delete vc @0"});
  Step("disc_ind 0", {"8304 101"});
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, OfferedNumbersTest,
    ::testing::Values(OFFERED_NUMBERS_CASE{"Short", "5551", "0301234"},
                      OFFERED_NUMBERS_CASE{"FortyEach", std::string(40, '5'), std::string(40, '3')},
                      OFFERED_NUMBERS_CASE{"CallingOfFortyOne", "5551", std::string(40, '3') + "9"},
                      OFFERED_NUMBERS_CASE{"BothOfSixty", std::string(40, '5') + std::string(20, '6'),
                                           std::string(40, '3') + std::string(20, '4')},
                      OFFERED_NUMBERS_CASE{"NoCallingNumber", "5551", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Both lines' SAPs listen, each through its own application, and kvcapi offers one call to both. The client
// accepts the first offer; kvcapi clears the call for the other application ("another application got that
// call"), whose offer then ends at the client's answer while that line listens on. The accepted call comes up
// and is closed.
TEST_F(KvmpaDriverTest, TwoSapsOneCallTheFirstAcceptWinsAndTheOtherOfferEndsCleanly)
{
  MakeDouble();
  capidouble::CapiNetwork Second{2};
  NDIS_HANDLE Saps[2] = {};
  std::vector<STANDIN_VC*> Offers = OfferOneCallOnBothLinesAndAcceptTheFirst(Second, Saps);
  ASSERT_EQ(2u, Offers.size());
  Line = &Second;
  Step("disc_ind 3304", {"8304 101"});
  StandIn.IncomingCallComplete(Offers[1], NDIS_STATUS_FAILURE);
  Step("", {}, {"~delete vc @0"});
  AcceptedCallComesUpAndClosesWhileBothLinesListen(Offers[0], Saps);
}

// The client accepts both offers of one call at once, as NDISWAN answers from its worker. kvcapi gives the call
// to the first CONNECT_RESP and clears it for the other application; that clearing is held inside its
// DISCONNECT_RESP, after the line read its state, while the client's second accept comes on another thread. The
// accept waits for the clearing, no CONNECT_RESP goes out for the cleared call, and the client hears the close
// of the offer it accepted, whose VC is then deleted; that line listens on.
TEST_F(KvmpaDriverTest, TwoSapsAcceptedAtOnceTheOfferClearedMeanwhileIsClosedTowardTheClient)
{
  MakeDouble();
  capidouble::CapiNetwork Second{2};
  NDIS_HANDLE Saps[2] = {};
  std::vector<STANDIN_VC*> Offers = OfferOneCallOnBothLinesAndAcceptTheFirst(Second, Saps);
  ASSERT_EQ(2u, Offers.size());
  EXPECT_TRUE(capidouble::BlockedWhileHeldAtPut(
      0x8304, [&Second] { EXPECT_TRUE(Second.Act("disc_ind 3304")); },
      [&] { StandIn.IncomingCallComplete(Offers[1], NDIS_STATUS_SUCCESS); }))
      << "the accept acted beside the clearing";
  Line = &Second;
  Step("", {"8304 101"}, {"incoming close call 0 @0", "close call 0 @0", "~delete vc @0"});
  AcceptedCallComesUpAndClosesWhileBothLinesListen(Offers[0], Saps);
}

// A packet's bytes: the sender and its sequence number in front, then a pattern of both.
std::vector<UCHAR> Pattern(UCHAR Sender, USHORT Sequence, size_t Length)
{
  std::vector<UCHAR> Bytes(Length);
  Bytes[0] = Sender;
  Bytes[1] = static_cast<UCHAR>(Sequence);
  Bytes[2] = static_cast<UCHAR>(Sequence >> 8);
  for (size_t Index = 3; Index < Length; Index++) {
    Bytes[Index] = static_cast<UCHAR>(Index * 7 + Sequence + Sender);
  }
  return Bytes;
}

// A connected call carries data both ways at once: two threads send packets of 64 to 2048 bytes at
// DISPATCH_LEVEL within the link's window of 8 while the network delivers blocks. Every packet reaches kvcapi
// byte-exact in its sender's order and is completed once with success; every block reaches the client
// byte-exact and in order and is answered with its DATA_B3_RESP.
TEST_F(KvmpaDriverTest, DataGoesBothWaysByteExactWithTwoSenders)
{
  MakeDouble();
  capidouble::ConfirmDataAtOnce(true);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  OutgoingCallUp();
  ASSERT_FALSE(HasFatalFailure());
  constexpr USHORT PerSender = 60;
  constexpr USHORT Blocks = 40;
  const size_t Lengths[] = {64, 1500, 2048, 700, 128};
  std::counting_semaphore<8> Window(8);
  std::atomic<ULONG> Completed{0};
  std::atomic<ULONG> Failed{0};
  StandIn.OnSendComplete = [&](NDIS_STATUS Status, PNDIS_PACKET) {
    (Status == NDIS_STATUS_SUCCESS ? Completed : Failed)++;
    Window.release();
  };
  PacketPool Pool{2 * PerSender};
  std::vector<std::vector<UCHAR>> Data[2];
  std::vector<PNDIS_PACKET> Packets[2];
  for (UCHAR Sender = 0; Sender < 2; Sender++) {
    Data[Sender].reserve(PerSender);
    for (USHORT Sequence = 0; Sequence < PerSender; Sequence++) {
      Data[Sender].push_back(Pattern(Sender, Sequence, Lengths[(Sequence + Sender) % 5]));
      Packets[Sender].push_back(Pool.Make({&Data[Sender].back()}));
    }
  }
  std::thread Senders[2];
  for (int Sender = 0; Sender < 2; Sender++) {
    Senders[Sender] = std::thread([&, Sender] {
      for (PNDIS_PACKET Packet : Packets[Sender]) {
        if (!Window.try_acquire_for(std::chrono::seconds(5))) {
          return;
        }
        StandIn.Send(Vc, Packet);
      }
    });
  }
  std::vector<std::vector<UCHAR>> Delivered;
  for (USHORT Sequence = 0; Sequence < Blocks; Sequence++) {
    Delivered.push_back(Pattern(2, Sequence, Lengths[Sequence % 5]));
    Net.DeliverData(Delivered.back(), Sequence);
  }
  for (std::thread& Sender : Senders) {
    Sender.join();
  }
  for (int Slot = 0; Slot < 8; Slot++) {
    ASSERT_TRUE(Window.try_acquire_for(std::chrono::seconds(5))) << "a packet was not completed";
  }
  EXPECT_EQ(2u * PerSender, Completed.load());
  EXPECT_EQ(0u, Failed.load());
  ASSERT_TRUE(Net.Await(2 * PerSender + Blocks));
  std::vector<std::vector<UCHAR>> Sent = Net.SentData();
  std::vector<std::string> Lines = Net.Sent();
  EXPECT_EQ(2 * PerSender, std::count(Lines.begin(), Lines.end(), "8086 10101"));
  EXPECT_EQ(Blocks, std::count(Lines.begin(), Lines.end(), "8386 10101"));
  std::vector<std::vector<UCHAR>> BySender[2];
  for (std::vector<UCHAR>& Bytes : Sent) {
    ASSERT_LT(Bytes[0], 2);
    BySender[Bytes[0]].push_back(std::move(Bytes));
  }
  EXPECT_EQ(Data[0], BySender[0]);
  EXPECT_EQ(Data[1], BySender[1]);
  EXPECT_EQ(Delivered, StandIn.TakeReceived());
  StandIn.OnSendComplete = nullptr;
  StandIn.ClearEvents();
  Close({"close call complete 0 @2"});
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

TEST_F(KvmpaDriverTest, CallWithoutKvcapiFailsAsNotInstalled)
{
  ASSERT_EQ(STATUS_SUCCESS, Start());
  Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  EXPECT_EQ(static_cast<NDIS_STATUS>(0xC0000148), StandIn.MakeCall(Vc, u"0301234"));
  ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
}

} // namespace

namespace {

// Part of a call scenario: what happens, what the VC's application sent meanwhile, what the client heard.
struct STEP {
  std::string Action;
  std::vector<std::string> Sent;
  std::vector<std::string> Client;
};

struct SCENARIO {
  const char* Name;
  // An outgoing call runs on a VC the client made; an incoming one on the VC of a registered SAP.
  bool Outgoing;
  std::vector<STEP> Steps;
};

void PrintTo(const SCENARIO& Scenario, std::ostream* Out)
{
  *Out << Scenario.Name;
}

std::vector<STEP> Then(std::vector<STEP> Steps, const std::vector<STEP>& More)
{
  Steps.insert(Steps.end(), More.begin(), More.end());
  return Steps;
}

const std::vector<STEP> Dialled = {{"make call", {"8002 1"}, {}}, {"connect_conf 0", {}, {}}};
const std::vector<STEP> B3Requested = Then(Dialled, {{"active", {"8303 101", "8082 101"}, {}}});
const std::vector<STEP> Connected =
    Then(B3Requested, {{"b3_conf 0", {}, {}}, {"b3_active", {"8383 10101"}, {"make call complete 0 @2"}}});
const std::vector<STEP> Offered = {
    {"register sap", {"8005 1"}, {}},
    {"listen_conf 0", {}, {}},
    {"connect_ind", {"8001 101"}, {}},
    {"alert_conf 0", {}, {"create vc @2", "status 40010016 {640, 640, 8} on vc @2", "incoming call @2"}}};
const std::vector<STEP> Answered = Then(Offered, {{"accept", {"8302 101 reject 0", "8005 1"}, {}},
                                                  {"active", {"8303 101"}, {}},
                                                  {"b3_ind", {"8382 10101"}, {}},
                                                  {"b3_active", {"8383 10101"}, {"call connected @2"}}});

class CallScenarioTest : public KvmpaDriverTest, public ::testing::WithParamInterface<SCENARIO> {};

// Each scenario ends with the adapter removed: every NDIS VC deleted once, every application released at kvcapi,
// no get left queued, no IRP and no pool of kvmpa, no stop (the fixture's checks).
TEST_P(CallScenarioTest, RunsThroughCapiAndLeavesNothing)
{
  MakeDouble();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  if (GetParam().Outgoing) {
    Vc = StandIn.CreateVc();
    ASSERT_NE(nullptr, Vc);
  }
  StandIn.ClearEvents();
  for (const STEP& Step : GetParam().Steps) {
    this->Step(Step.Action, Step.Sent, Step.Client);
    if (HasFatalFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outgoing, CallScenarioTest,
    ::testing::Values(
        SCENARIO{"ConnectConfWithAnErrorFailsTheMakeCall",
                 true,
                 {{"make call", {"8002 1"}, {}}, {"connect_conf 2002", {}, {"make call complete C0000001 @2"}}}},
        SCENARIO{"ClearedBeforeActiveFailsTheMakeCall", true,
                 Then(Dialled, {{"disc_ind 3490", {"8304 101"}, {"make call complete C0000001 @2"}}})},
        SCENARIO{"B3RefusedFailsTheMakeCall", true,
                 Then(B3Requested, {{"b3_conf 3008", {"8004 101"}, {}},
                                    {"disc_ind 3490", {"8304 101"}, {"make call complete C0000001 @2"}}})},
        SCENARIO{"CloseWhileConnectingFailsTheMakeCallFirst", true,
                 Then(Dialled, {{"close call", {"8004 101"}, {"make call complete C0000001 @0"}},
                                {"disc_ind 3400", {"8304 101"}, {"close call complete 0 @2"}}})},
        SCENARIO{"ClientClosesTheConnectedCall", true,
                 Then(Connected, {{"close call", {"8084 10101"}, {}},
                                  {"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}},
                                  {"disc_conf 0", {}, {}},
                                  {"disc_ind 3400", {"8304 101"}, {"close call complete 0 @2"}}})},
        SCENARIO{"NetworkClearsTheConnectedCall", true,
                 Then(Connected, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}},
                                  {"disc_ind 3490", {"8304 101"}, {"incoming close call 0 @2", "close call 0 @2"}}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

INSTANTIATE_TEST_SUITE_P(
    Incoming, CallScenarioTest,
    ::testing::Values(
        SCENARIO{"AcceptedCallComesUpAndTheNetworkClearsIt", false,
                 Then(Answered, {{"disc_b3_ind 0", {"8384 10101", "8004 101"}, {}},
                                 {"disc_ind 3490",
                                  {"8304 101", "8005 1"},
                                  {"incoming close call 0 @2", "close call 0 @2", "~delete vc @0"}}})},
        SCENARIO{
            "RejectedCallIsRejectedOnTheLineAndItsVcDeleted", false,
            Then(Offered, {{"reject", {"8302 101 reject 1"}, {"~delete vc @0"}}, {"disc_ind 0", {"8304 101"}, {}}})},
        SCENARIO{"OfferClearedByTheCallerEndsAtTheClientsAnswer", false,
                 Then(Offered, {{"disc_ind 3490", {"8304 101"}, {}},
                                // The line still listens: nothing goes to it.
                                {"accept", {}, {"incoming close call 0 @0", "close call 0 @0", "~delete vc @0"}}})},
        SCENARIO{"AcceptedCallClearedBeforeItIsUpIsClosedTowardTheClient", false,
                 Then(Offered, {{"accept", {"8302 101 reject 0", "8005 1"}, {}},
                                {"disc_ind 3490",
                                 {"8304 101", "8005 1"},
                                 {"incoming close call 0 @2", "close call 0 @2", "~delete vc @0"}}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

namespace {

struct CARELESS_CASE {
  const char* Name;
  CARELESS Careless;
  // kvcapi's worker completes the gets at DISPATCH_LEVEL rather than PASSIVE_LEVEL.
  bool GetsAtDispatch;
};

void PrintTo(const CARELESS_CASE& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

class CarelessClientTest : public KvmpaDriverTest, public ::testing::WithParamInterface<CARELESS_CASE> {
protected:
  // Waits (real time, bounded) until exactly these applications are open at kvcapi.
  static bool OpenApplicationsAre(const std::vector<ULONG>& Expected)
  {
    for (int Waited = 0; Waited < 5000 && capidouble::Applications() != Expected; Waited++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return capidouble::Applications() == Expected;
  }
};

// A client that tears down inside the completion of a call reaches kvmpa's release inside the line's event on
// kvcapi's worker: the release runs later from a work item and still closes the application, whatever IRQL
// kvcapi's worker completes its gets at.
TEST_P(CarelessClientTest, TearDownInsideACallCompletionReleasesLater)
{
  MakeDouble();
  capidouble::CompleteGetsAtDispatch(GetParam().GetsAtDispatch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  StandIn.HoldClose = true;
  StandIn.Careless = GetParam().Careless;
  Vc = StandIn.CreateVc();
  ASSERT_NE(nullptr, Vc);
  StandIn.ClearEvents();
  switch (GetParam().Careless) {
  case CARELESS::DeleteVcAtClose:
    CallAndClose({"close call complete 0 @2", "delete own vc 0 @2"});
    EXPECT_TRUE(OpenApplicationsAre({}));
    break;
  case CARELESS::DeleteVcAtFailedCall:
    Step("make call", {"8002 1"});
    Step("connect_conf 2002", {}, {"make call complete C0000001 @2", "delete own vc 0 @2"});
    EXPECT_TRUE(OpenApplicationsAre({}));
    break;
  default: {
    Step("make call", {"8002 1"});
    capidouble::CapiNetwork Listener{2};
    ASSERT_TRUE(Act("register sap"));
    Line = &Listener;
    Step("", {"8005 1"});
    Step("listen_conf 0", {});
    Line = &Net;
    CallUp();
    Close({"close call complete 0 @2", "deregister sap 0 @2"});
    EXPECT_TRUE(OpenApplicationsAre({1})) << "the SAP's application goes, the call's stays with its VC";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StandIn.DeleteVc(Vc));
    EXPECT_TRUE(capidouble::Applications().empty());
    break;
  }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CarelessClientTest,
    ::testing::Values(CARELESS_CASE{"DeleteVcAtClose", CARELESS::DeleteVcAtClose, false},
                      CARELESS_CASE{"DeleteVcAtCloseGetsAtDispatch", CARELESS::DeleteVcAtClose, true},
                      CARELESS_CASE{"DeleteVcAtFailedCall", CARELESS::DeleteVcAtFailedCall, false},
                      CARELESS_CASE{"DeleteVcAtFailedCallGetsAtDispatch", CARELESS::DeleteVcAtFailedCall, true},
                      CARELESS_CASE{"DeregisterSapsAtClose", CARELESS::DeregisterSapsAtClose, false},
                      CARELESS_CASE{"DeregisterSapsAtCloseGetsAtDispatch", CARELESS::DeregisterSapsAtClose, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
