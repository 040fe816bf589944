// NDIS between a connection-oriented client and a miniport call manager: VCs, calls, the data path, requests,
// and the memory and packet functions, each rule of the verifier shown failing once.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "NdisBench.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives each test a started adapter, a bound client, an empty log and a packet pool. A test then
// acts for both sides, calling NDIS as the client or as the call manager, and compares the log,
// the recorded packets or the verifier's rule with what it expects. Expected stops have to be
// taken during the test, usually with SingleRule, because NdisTest::TearDown reports the remaining
// ones as failures.
class NdisCoTest : public NdisTest {
protected:
  void SetUp() override
  {
    NdisTest::SetUp();
    ASSERT_EQ(STATUS_SUCCESS, StartAdapter());
    NDIS_STATUS Status;
    // Four descriptors without overflow, so a test can have at most four packets of this pool at a
    // time.
    NdisAllocatePacketPoolEx(&Status, &Pool, 4, 0, 16);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Status);
    // Drops the lines of the start, so the expected logs begin with the test's own first step.
    ClearLog();
  }
  void TearDown() override
  {
    // The packets go before their pool, since freeing a pool with packets out is a stop. Both go
    // before the base TearDown, which reports such a stop.
    for (PNDIS_PACKET Packet : Packets) {
      FreeClientPacket(Packet);
    }
    NdisFreePacketPool(Pool);
    NdisTest::TearDown();
  }

  PNDIS_PACKET Packet()
  {
    // The fixture owns the packet and frees it in TearDown, so tests must not free it. All these
    // packets share the one Data array.
    Packets.push_back(ClientPacket(Pool, Data, sizeof(Data)));
    return Packets.back();
  }
  // An incoming-call VC of the call manager, activated.
  CLIENT_VC* ActiveIncomingVc(NULL_VC** Ours)
  {
    CLIENT_VC* Vc = IncomingVc(Ours);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmActivateVc((*Ours)->NdisVc, NULL));
    return Vc;
  }
  void DeleteIncoming(NULL_VC* Ours)
  {
    // An active VC cannot be deleted, hence the deactivation first. The client's half is freed
    // through ClDeleteVc, while the call manager's half is the test's to free.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmDeactivateVc(Ours->NdisVc));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmDeleteVc(Ours->NdisVc));
    delete Ours;
  }
  std::string SingleRule()
  {
    std::vector<KI_STOP> Stops = TakeStops();
    // Any other number of stops gives a text such as "0 stops" or "2 stops", so a failed
    // comparison shows how many there were. The list is empty afterwards.
    return Stops.size() == 1 ? Stops[0].Rule : std::to_string(Stops.size()) + " stops";
  }

  NDIS_HANDLE Pool = NULL;
  std::vector<PNDIS_PACKET> Packets;
  UCHAR Data[32] = {};
};

TEST_F(NdisCoTest, ClientVcReachesTheCallManagerAndDeletesThroughIt)
{
  CLIENT_VC* Vc = ClientVc();
  EXPECT_EQ(NDIS_STATUS_SUCCESS, DeleteClientVc(Vc));
  // Only the call manager is called: the client made the VC itself, so NDIS does not announce it
  // or its deletion to the client.
  EXPECT_THAT(Log(), ElementsAre("cm: create vc", "cm: delete vc"));
}

// Act answers the status of the one step that must be refused. It gets an active VC of the call
// manager and an inactive one of the client.
struct REFUSAL_CASE {
  const char* Name;
  NDIS_STATUS (*Act)(NULL_VC* Incoming, CLIENT_VC* Outgoing);
};

class RefusalTest : public NdisCoTest, public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(RefusalTest, IsNotAccepted)
{
  NULL_VC* Incoming;
  ActiveIncomingVc(&Incoming);
  CLIENT_VC* Outgoing = ClientVc();
  EXPECT_EQ(NDIS_STATUS_NOT_ACCEPTED, GetParam().Act(Incoming, Outgoing));
  // The status is ignored because the case may have deactivated the VC already. The deletion after
  // it must succeed, which shows that the refused step left the VC usable.
  NdisMCmDeactivateVc(Incoming->NdisVc);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmDeleteVc(Incoming->NdisVc));
  delete Incoming;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RefusalTest,
    ::testing::Values(REFUSAL_CASE{"DeleteOfAnActiveVc",
                                   [](NULL_VC* In, CLIENT_VC*) { return NdisMCmDeleteVc(In->NdisVc); }},
                      REFUSAL_CASE{"DeactivateOfAnInactiveVc",
                                   [](NULL_VC* In, CLIENT_VC*) {
                                     NdisMCmDeactivateVc(In->NdisVc);
                                     // The first deactivation is valid and brings the VC into the
                                     // inactive state; the second is the one under test.
                                     return NdisMCmDeactivateVc(In->NdisVc);
                                   }},
                      REFUSAL_CASE{"ClientDeleteOfACallManagerVc",
                                   [](NULL_VC* In, CLIENT_VC*) {
                                     NdisMCmDeactivateVc(In->NdisVc);
                                     NdisMCmActivateVc(In->NdisVc, NULL);
                                     return NdisCoDeleteVc(In->NdisVc);
                                   }},
                      REFUSAL_CASE{"CallManagerDeleteOfAClientVc",
                                   [](NULL_VC*, CLIENT_VC* Out) { return NdisMCmDeleteVc(Out->NdisVc); }},
                      REFUSAL_CASE{"ClientDeleteOfAnActiveVc",
                                   [](NULL_VC*, CLIENT_VC* Out) {
                                     NdisMCmActivateVc(Out->NdisVc, NULL);
                                     NDIS_STATUS Status = NdisCoDeleteVc(Out->NdisVc);
                                     // The VC goes back to inactive so that the client can delete
                                     // it when the adapter is removed. The refused status is saved
                                     // before that.
                                     NdisMCmDeactivateVc(Out->NdisVc);
                                     return Status;
                                   }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(NdisCoTest, ActivatingAnActiveVcChangesItsParameters)
{
  NULL_VC* Ours;
  ActiveIncomingVc(&Ours);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmActivateVc(Ours->NdisVc, NULL));
  // The second activation is not refused but passed on, so the miniport sees two of them.
  EXPECT_THAT(Log(), ElementsAre("cl: create vc", "mp: activate vc", "mp: activate vc"));
  DeleteIncoming(Ours);
}

TEST_F(NdisCoTest, PendedMakeCallAndCloseCompleteOnceEach)
{
  CLIENT_VC* Vc = ClientVc();
  // Pending comes from the default MakeCallAnswer. The completion below uses it up, and the close
  // then pends in the same way through CloseCallAnswer.
  EXPECT_EQ(NDIS_STATUS_PENDING, NdisClMakeCall(Vc->NdisVc, NULL, NULL, NULL));
  NdisMCmMakeCallComplete(NDIS_STATUS_SUCCESS, Vc->NdisVc, NULL, NULL, NULL);
  EXPECT_EQ(NDIS_STATUS_PENDING, NdisClCloseCall(Vc->NdisVc, NULL, NULL, 0));
  NdisMCmCloseCallComplete(NDIS_STATUS_SUCCESS, Vc->NdisVc, NULL);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, DeleteClientVc(Vc));
  EXPECT_THAT(Log(), ElementsAre("cm: create vc", "cm: make call", "cl: make call complete 0", "cm: close call",
                                 "cl: close call complete 0", "cm: delete vc"));
}

TEST_F(NdisCoTest, MakeCallCompletedTwiceStops)
{
  CLIENT_VC* Vc = ClientVc();
  NdisClMakeCall(Vc->NdisVc, NULL, NULL, NULL);
  NdisMCmMakeCallComplete(NDIS_STATUS_FAILURE, Vc->NdisVc, NULL, NULL, NULL);
  // The first completion ended the pended call even though it reported a failure, so nothing is
  // left for this one to complete.
  NdisMCmMakeCallComplete(NDIS_STATUS_FAILURE, Vc->NdisVc, NULL, NULL, NULL);
  EXPECT_EQ("NDIS: NdisMCmMakeCallComplete without a pended make call", SingleRule());
}

TEST_F(NdisCoTest, CloseCompletedWithoutAPendedCloseStops)
{
  CLIENT_VC* Vc = ClientVc();
  // The VC exists, but no NdisClCloseCall was made on it, so there is no close to complete.
  NdisMCmCloseCallComplete(NDIS_STATUS_SUCCESS, Vc->NdisVc, NULL);
  EXPECT_EQ("NDIS: NdisMCmCloseCallComplete without a pended close", SingleRule());
}

TEST_F(NdisCoTest, PendedIncomingCallReachesTheCallManagerWhenTheClientCompletesIt)
{
  // Registering makes CmRegisterSap store Miniport.NdisSap, which the dispatch below needs. The
  // log is cleared afterwards to leave "cm: register sap" out of the comparison.
  RegisterSap();
  ClearLog();
  NULL_VC* Ours;
  ActiveIncomingVc(&Ours);
  // Pending is the client's default IncomingAnswer. The call manager hears the result only through
  // the completion that follows.
  EXPECT_EQ(NDIS_STATUS_PENDING, NdisMCmDispatchIncomingCall(Miniport.NdisSap, Ours->NdisVc, NULL));
  NdisClIncomingCallComplete(NDIS_STATUS_SUCCESS, Ours->NdisVc, NULL);
  NdisMCmDispatchCallConnected(Ours->NdisVc);
  NdisMCmDispatchIncomingCloseCall(NDIS_STATUS_SUCCESS, Ours->NdisVc, NULL, 0);
  EXPECT_THAT(Log(), ElementsAre("cl: create vc", "mp: activate vc", "cl: incoming call",
                                 "cm: incoming call complete 0", "cl: call connected", "cl: incoming close call"));
  DeleteIncoming(Ours);
}

TEST_F(NdisCoTest, VcHandleUsedAfterItsDeletionStops)
{
  CLIENT_VC* Vc = ClientVc();
  // The handle is copied out because DeleteClientVc frees the CLIENT_VC that holds it.
  NDIS_HANDLE Gone = Vc->NdisVc;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, DeleteClientVc(Vc));
  PNDIS_PACKET Sent = Packet();
  // The packet was never sent either, yet only the stop for the deleted VC is expected, so the
  // handle has to be checked first.
  NdisMCoSendComplete(NDIS_STATUS_SUCCESS, Gone, Sent);
  EXPECT_EQ("NDIS: NdisMCoSendComplete: VC handle used after its deletion", SingleRule());
}

TEST_F(NdisCoTest, SendOnAnActiveVcIsCompletedOnceThroughTheMiniport)
{
  NULL_VC* Ours;
  CLIENT_VC* Vc = ActiveIncomingVc(&Ours);
  PNDIS_PACKET Sent = Packet();
  NdisCoSendPackets(Vc->NdisVc, &Sent, 1);
  ASSERT_EQ(1u, Miniport.Sent.size());
  EXPECT_EQ(Sent, Miniport.Sent[0]);
  // MpSendPackets only keeps the packet, so the client must not see a completion before the
  // miniport reports one.
  EXPECT_TRUE(Client.SendCompletes.empty());
  NdisMCoSendComplete(NDIS_STATUS_SUCCESS, Ours->NdisVc, Sent);
  ASSERT_EQ(1u, Client.SendCompletes.size());
  EXPECT_EQ(std::make_pair(NDIS_STATUS_SUCCESS, Sent), Client.SendCompletes[0]);
  // The repeated completion must raise the stop and also be kept from the client, whose count
  // stays at one.
  NdisMCoSendComplete(NDIS_STATUS_SUCCESS, Ours->NdisVc, Sent);
  EXPECT_EQ("NDIS: NdisMCoSendComplete of a packet not sent on this VC or completed before", SingleRule());
  EXPECT_EQ(1u, Client.SendCompletes.size());
  DeleteIncoming(Ours);
}

TEST_F(NdisCoTest, SendOnAnInactiveVcFailsAtOnceWithoutTheMiniport)
{
  CLIENT_VC* Vc = ClientVc();
  PNDIS_PACKET Sent = Packet();
  NdisCoSendPackets(Vc->NdisVc, &Sent, 1);
  EXPECT_TRUE(Miniport.Sent.empty());
  // NDIS completes the packet with a failure before NdisCoSendPackets returns; the miniport never
  // sees it.
  ASSERT_EQ(1u, Client.SendCompletes.size());
  EXPECT_EQ(std::make_pair(NDIS_STATUS_FAILURE, Sent), Client.SendCompletes[0]);
}

TEST_F(NdisCoTest, PacketStillHeldWhenItsVcIsDeletedStops)
{
  NULL_VC* Ours;
  CLIENT_VC* Vc = ActiveIncomingVc(&Ours);
  PNDIS_PACKET Sent = Packet();
  NdisCoSendPackets(Vc->NdisVc, &Sent, 1);
  // Deactivating succeeds with the packet still out; the rule is enforced only at the deletion.
  ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisMCmDeactivateVc(Ours->NdisVc));
  NdisMCmDeleteVc(Ours->NdisVc);
  EXPECT_EQ("NDIS: packet still held when its VC is deleted", SingleRule());
  delete Ours;
}

// Both counts are totals of Miniport.Returned, before and after the call to NdisReturnPackets. The
// kept packet goes from 0 to 1. The copied one stays at 1, because it was already back. With
// RESOURCES the total stays 0, since the miniport never gave the packet away.
struct RECEIVE_CASE {
  const char* Name;
  NDIS_STATUS PacketStatus;
  UINT ClientKeeps;
  size_t ReturnedAtOnce;
  size_t ReturnedLater;
};

class ReceiveTest : public NdisCoTest, public ::testing::WithParamInterface<RECEIVE_CASE> {};

TEST_P(ReceiveTest, PacketGoesBackToTheMiniportOnlyWhenNdisMayKeepIt)
{
  NULL_VC* Ours;
  ActiveIncomingVc(&Ours);
  Client.ReceiveKeep = GetParam().ClientKeeps;
  PNDIS_PACKET Received = Packet();
  NDIS_SET_PACKET_STATUS(Received, GetParam().PacketStatus);
  NdisMCoIndicateReceivePacket(Ours->NdisVc, &Received, 1);
  NdisMCoReceiveComplete(Miniport.Adapter);
  EXPECT_EQ(1u, Client.Received.size());
  EXPECT_EQ(GetParam().ReturnedAtOnce, Miniport.Returned.size());
  // Called in every case, also when the client holds nothing. That must neither return a packet
  // twice nor raise a stop, which TearDown would report.
  NdisReturnPackets(&Received, 1);
  EXPECT_EQ(GetParam().ReturnedLater, Miniport.Returned.size());
  DeleteIncoming(Ours);
}

INSTANTIATE_TEST_SUITE_P(Indications, ReceiveTest,
                         ::testing::Values(RECEIVE_CASE{"Resources", NDIS_STATUS_RESOURCES, 0, 0, 0},
                                           RECEIVE_CASE{"CopiedAtOnce", NDIS_STATUS_SUCCESS, 0, 1, 1},
                                           RECEIVE_CASE{"KeptUntilReturned", NDIS_STATUS_SUCCESS, 1, 0, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(NdisCoTest, ReceiveOnAnInactiveVcStops)
{
  NULL_VC* Ours;
  // IncomingVc creates the VC without activating it, which is the state this rule is about.
  IncomingVc(&Ours);
  PNDIS_PACKET Received = Packet();
  NDIS_SET_PACKET_STATUS(Received, NDIS_STATUS_RESOURCES);
  NdisMCoIndicateReceivePacket(Ours->NdisVc, &Received, 1);
  EXPECT_EQ("NDIS: receive indicated on an inactive VC", SingleRule());
  EXPECT_TRUE(Client.Received.empty());
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMCmDeleteVc(Ours->NdisVc));
  delete Ours;
}

TEST_F(NdisCoTest, StatusIndicationReachesTheClientWithItsVc)
{
  NULL_VC* Ours;
  ActiveIncomingVc(&Ours);
  // Three ULONGs make the 12 bytes that the client's log line gives as the size.
  ULONG Record[3] = {640, 640, 8};
  NdisMCoIndicateStatus(Miniport.Adapter, Ours->NdisVc, NDIS_STATUS_WAN_CO_LINKPARAMS, Record, sizeof(Record));
  EXPECT_THAT(Log(), ElementsAre("cl: create vc", "mp: activate vc", "cl: status 40010016 size 12 on vc"));
  DeleteIncoming(Ours);
}

TEST_F(NdisCoTest, RequestGoesToTheCallManagerWithAnAfAndToTheMiniportWithout)
{
  CLIENT_VC* Vc = ClientVc();
  NDIS_REQUEST Request = {};
  Request.RequestType = NdisRequestQueryInformation;
  Request.DATA.QUERY_INFORMATION.Oid = OID_CO_TAPI_CM_CAPS;
  // The address family handle decides the way: with one the request goes to CmRequest, with NULL
  // to MpCoRequest. The VC handle only adds " on vc" to the log. One request structure serves all
  // four calls, as neither handler pends or changes it.
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisCoRequest(Client.Binding, Client.Af, NULL, NULL, &Request));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisCoRequest(Client.Binding, Client.Af, Vc->NdisVc, NULL, &Request));
  Request.DATA.QUERY_INFORMATION.Oid = OID_WAN_CO_GET_INFO;
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisCoRequest(Client.Binding, NULL, NULL, NULL, &Request));
  EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisCoRequest(Client.Binding, NULL, Vc->NdisVc, NULL, &Request));
  EXPECT_THAT(Log(), ElementsAre("cm: create vc", "cm: request FE001001", "cm: request FE001001 on vc",
                                 "mp: request 4010180", "mp: request 4010180 on vc"));
}

TEST_F(NdisCoTest, VcLeftAtHaltStops)
{
  NULL_VC* Ours;
  IncomingVc(&Ours);
  // The VC is left on purpose. ReleaseClientBinding skips it because NDIS made it for the client,
  // so the address family cannot close and two rules are broken at once.
  RemoveAdapter();
  std::vector<KI_STOP> Stops = TakeStops();
  std::vector<std::string> Found;
  for (const KI_STOP& Stop : Stops) {
    Found.push_back(Stop.Rule);
  }
  // The client cannot close its address family while the VC exists, so it leaves its binding open too.
  EXPECT_THAT(Found, ::testing::UnorderedElementsAre("NDIS: NDIS VC still existing at halt",
                                                     "NDIS: ProtocolUnbindAdapter returned without NdisCloseAdapter"));
  // Only the call manager's half is freed here; TearDown frees the client's half, which is still
  // in Client.Vcs.
  delete Ours;
}

struct PENDED_UNBIND_CASE {
  const char* Name;
  bool CloseBinding;
  int Completions;
  const char* Rule; // the verifier's stop, or none
};

class PendedUnbindTest : public NdisCoTest, public ::testing::WithParamInterface<PENDED_UNBIND_CASE> {};

// The client pends its unbind; the removal halts the miniport only once the unbind is completed, and the binding
// must have been closed by then.
TEST_P(PendedUnbindTest, HaltWaitsForTheCompletion)
{
  const PENDED_UNBIND_CASE& Case = GetParam();
  Client.PendUnbind = true;
  std::atomic<bool> Removed{false};
  // The removal blocks for as long as the unbind pends, so it needs its own thread while this one
  // looks on and completes the unbind.
  std::thread Remover([&] {
    RemoveAdapter();
    Removed = true;
  });
  auto Logged = [this](const char* Line) {
    std::vector<std::string> Lines = Log();
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  };
  // Polls once a millisecond for at most 5000 rounds, so a missing unbind fails the test and does
  // not hang it here.
  for (int Waited = 0; Waited < 5000 && !Logged("cl: unbind"); Waited++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Logged("cl: unbind"));
  EXPECT_FALSE(Removed.load());
  EXPECT_FALSE(Logged("mp: halt")) << "the miniport halted under a pended unbind";
  // When the binding is left open, the removal still goes on after the completion, but the
  // verifier raises its stop.
  if (Case.CloseBinding) {
    NDIS_STATUS Status;
    ReleaseClientBinding(&Status);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
  }
  for (int Completion = 0; Completion < Case.Completions; Completion++) {
    NdisCompleteUnbindAdapter(Client.UnbindContext, NDIS_STATUS_SUCCESS);
  }
  // Joining first makes sure that the halt is in the log and the stops of the removal are recorded
  // before they are checked.
  Remover.join();
  EXPECT_TRUE(Logged("mp: halt"));
  if (Case.Rule == nullptr) {
    EXPECT_TRUE(TakeStops().empty());
  } else {
    EXPECT_EQ(Case.Rule, SingleRule());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Completions, PendedUnbindTest,
    ::testing::Values(PENDED_UNBIND_CASE{"WithTheBindingClosed", true, 1, nullptr},
                      PENDED_UNBIND_CASE{"WithTheBindingOpen", false, 1,
                                         "NDIS: ProtocolUnbindAdapter returned without NdisCloseAdapter"},
                      PENDED_UNBIND_CASE{"Twice", true, 2,
                                         "NDIS: NdisCompleteUnbindAdapter without an unbind under way"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(NdisCoTest, PacketPoolGivesItsDescriptorsAndRefusesToGoWithPacketsOut)
{
  NDIS_HANDLE Small;
  NDIS_STATUS Status;
  // Two descriptors and one overflow descriptor give three packets. The fourth allocation fails
  // with RESOURCES and a NULL packet.
  NdisAllocatePacketPoolEx(&Status, &Small, 2, 1, 32);
  ASSERT_EQ(NDIS_STATUS_SUCCESS, Status);
  PNDIS_PACKET Out[4] = {};
  for (int Index = 0; Index < 3; Index++) {
    NdisAllocatePacket(&Status, &Out[Index], Small);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
  }
  NdisAllocatePacket(&Status, &Out[3], Small);
  EXPECT_EQ(NDIS_STATUS_RESOURCES, Status);
  EXPECT_EQ(nullptr, Out[3]);
  // The stop leaves the pool as it was: the three packets can still be freed, and the second call
  // then frees the pool without a stop.
  NdisFreePacketPool(Small);
  EXPECT_EQ("NDIS: packet pool freed with 3 packets out", SingleRule());
  for (int Index = 0; Index < 3; Index++) {
    NdisFreePacket(Out[Index]);
  }
  NdisFreePacketPool(Small);
  EXPECT_TRUE(TakeStops().empty());
}

TEST_F(NdisCoTest, PacketQueryCountsTheChainWithItsEmptyBuffers)
{
  UCHAR Bytes[30];
  NDIS_STATUS Status;
  PNDIS_PACKET Chain;
  NdisAllocatePacket(&Status, &Chain, Pool);
  // The empty buffer in the middle counts as a buffer but adds no bytes: three buffers, 10 + 0 +
  // 20 = 30 bytes.
  for (UINT Length : {10u, 0u, 20u}) {
    PNDIS_BUFFER Buffer;
    NdisAllocateBuffer(&Status, &Buffer, NULL, Bytes, Length);
    NdisChainBufferAtBack(Chain, Buffer);
  }
  // Handing the packet to the fixture lets TearDown free it together with its three buffers.
  Packets.push_back(Chain);
  UINT Physical = 0;
  UINT Count = 0;
  UINT Total = 0;
  PNDIS_BUFFER First = NULL;
  NdisQueryPacket(Chain, &Physical, &Count, &First, &Total);
  EXPECT_EQ(3u, Count);
  EXPECT_EQ(30u, Total);
  PNDIS_BUFFER Second;
  NdisGetNextBuffer(First, &Second);
  PVOID Address;
  UINT Length;
  NdisQueryBufferSafe(Second, &Address, &Length, NormalPagePriority);
  EXPECT_EQ(0u, Length);
  // Starts as a value other than NULL, so the last check proves that the call really wrote NULL.
  // Even the largest count succeeds, since no pool is set up behind the handle.
  NDIS_HANDLE BufferPool = (NDIS_HANDLE)1;
  NdisAllocateBufferPool(&Status, &BufferPool, 0xFFFFFFFF);
  EXPECT_EQ(NDIS_STATUS_SUCCESS, Status);
  EXPECT_EQ(nullptr, BufferPool);
}

// Offset and LengthDelta change the address and length of a 64-byte block when it is freed:
// OtherLength passes 68 bytes at the right address, OtherBlock passes 64 bytes at 8 bytes into the
// block. Rule is a part of the expected stop's text, or null if the free is correct.
struct MEMORY_CASE {
  const char* Name;
  int Offset;
  int LengthDelta;
  const char* Rule;
};

class MemoryTest : public NdisCoTest, public ::testing::WithParamInterface<MEMORY_CASE> {};

TEST_P(MemoryTest, FreeMustNameTheBlockAndItsLength)
{
  PVOID Block = NULL;
  ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateMemoryWithTag(&Block, 64, 0x746C706E));
  NdisFreeMemory((PUCHAR)Block + GetParam().Offset, 64 + GetParam().LengthDelta, 0);
  std::vector<KI_STOP> Stops = TakeStops();
  if (GetParam().Rule == nullptr) {
    EXPECT_TRUE(Stops.empty());
    // The block is gone in this case, so the second free below must not be reached.
    return;
  }
  ASSERT_EQ(1u, Stops.size());
  EXPECT_THAT(Stops[0].Rule, HasSubstr(GetParam().Rule));
  // A refused free leaves the block allocated, so it is given back here with its true address and
  // length.
  NdisFreeMemory(Block, 64, 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MemoryTest,
                         ::testing::Values(MEMORY_CASE{"Exact", 0, 0, nullptr},
                                           MEMORY_CASE{"OtherLength", 0, 4, "length"},
                                           MEMORY_CASE{"OtherBlock", 8, 0, "did not give"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
