// Per-packet cost of kvmpa's VC data path over a scripted line that confirms at once, against a null miniport on
// the same NDIS that only completes or indicates: send plus send completion, and receive plus indication and
// confirmation, for 64, 1500 and 2048-byte packets. One client binds to both adapters.
#include <benchmark/benchmark.h>

#include <ndis.h>
#include <ndistapi.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CoNdisProtocol.h"
#include "ScriptedLine.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

// Declared ahead of its definition because NullInitialize registers the table, while the table
// itself needs the Cm handlers that come later.
extern NDIS_CALL_MANAGER_CHARACTERISTICS NullCallManager;

namespace {

// ---- the null miniport and its call manager ----------------------------------------------------------------

struct NULL_ADAPTER {
  NDIS_HANDLE Wrapper = NULL;
  NDIS_HANDLE Handle = NULL;
  NDIS_HANDLE Pool = NULL;
  // One packet and one buffer over Data serve all indications; NullIndicate rebuilds the packet
  // each time.
  PNDIS_PACKET Packet = NULL;
  PNDIS_BUFFER Buffer = NULL;
  UCHAR Data[2048] = {};
  // Set by CmCreateVc and used for completions, indications and the call itself, so the null
  // adapter carries one VC at a time.
  NDIS_HANDLE NdisVc = NULL;
} Null;

// Picks the CoWAN medium by its index in the offered list, prepares the packet for NullIndicate
// and registers the call manager last, once the adapter's handle and attributes are in place.
NDIS_STATUS NTAPI NullInitialize(PNDIS_STATUS, PUINT Selected, PNDIS_MEDIUM Media, UINT Count, NDIS_HANDLE Adapter,
                                 NDIS_HANDLE)
{
  for (UINT Index = 0; Index < Count; Index++) {
    if (Media[Index] == NdisMediumCoWan) {
      *Selected = Index;
    }
  }
  Null.Handle = Adapter;
  NdisMSetAttributesEx(Adapter, &Null, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
  NDIS_STATUS Status;
  // A pool of a single descriptor is enough, because the packet is back before the next indication
  // starts.
  NdisAllocatePacketPoolEx(&Status, &Null.Pool, 1, 0, 0);
  NdisAllocatePacket(&Status, &Null.Packet, Null.Pool);
  NdisAllocateBuffer(&Status, &Null.Buffer, NULL, Null.Data, sizeof(Null.Data));
  CO_ADDRESS_FAMILY Family = {CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
  return NdisMCmRegisterAddressFamily(Adapter, &Family, &NullCallManager, sizeof(NullCallManager));
}

VOID NTAPI NullHalt(NDIS_HANDLE)
{
  NdisFreeBuffer(Null.Buffer);
  NdisFreePacket(Null.Packet);
  NdisFreePacketPool(Null.Pool);
}

NDIS_STATUS NTAPI NullReset(PBOOLEAN, NDIS_HANDLE)
{
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NullInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG)
{
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NullActivate(NDIS_HANDLE, PCO_CALL_PARAMETERS)
{
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI NullDeactivate(NDIS_HANDLE)
{
  return NDIS_STATUS_SUCCESS;
}

// Completes each packet inside the send call, so what the baseline measures is NDIS and the client
// alone.
VOID NTAPI NullSend(NDIS_HANDLE, PPNDIS_PACKET Packets, UINT Count)
{
  for (UINT Index = 0; Index < Count; Index++) {
    NdisMCoSendComplete(NDIS_STATUS_SUCCESS, Null.NdisVc, Packets[Index]);
  }
}

NDIS_STATUS NTAPI NullRequest(NDIS_HANDLE, NDIS_HANDLE, PNDIS_REQUEST)
{
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmCreateVc(NDIS_HANDLE, NDIS_HANDLE NdisVc, PNDIS_HANDLE Context)
{
  Null.NdisVc = NdisVc;
  *Context = &Null;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmDeleteVc(NDIS_HANDLE)
{
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmOpenAf(NDIS_HANDLE, PCO_ADDRESS_FAMILY, NDIS_HANDLE, PNDIS_HANDLE Context)
{
  *Context = &Null;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI CmCloseAf(NDIS_HANDLE)
{
  return NDIS_STATUS_SUCCESS;
}

// The VC is activated within the call and that status is handed straight back, so this handler
// leaves no call pending.
NDIS_STATUS NTAPI CmMakeCall(NDIS_HANDLE, PCO_CALL_PARAMETERS Parameters, NDIS_HANDLE, PNDIS_HANDLE)
{
  return NdisMCmActivateVc(Null.NdisVc, Parameters);
}

NDIS_STATUS NTAPI CmCloseCall(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT)
{
  return NdisMCmDeactivateVc(Null.NdisVc);
}

NTSTATUS NTAPI NullEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  NdisInitializeWrapper(&Null.Wrapper, Driver, RegistryPath, NULL);
  NDIS51_MINIPORT_CHARACTERISTICS Table = {};
  Table.MajorNdisVersion = 5;
  Table.MinorNdisVersion = 1;
  Table.InitializeHandler = NullInitialize;
  Table.HaltHandler = NullHalt;
  Table.ResetHandler = NullReset;
  Table.QueryInformationHandler = NullInformation;
  Table.SetInformationHandler = NullInformation;
  Table.CoActivateVcHandler = NullActivate;
  Table.CoDeactivateVcHandler = NullDeactivate;
  Table.CoSendPacketsHandler = NullSend;
  Table.CoRequestHandler = NullRequest;
  return NdisMRegisterMiniport(Null.Wrapper, &Table, sizeof(Table)) == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                           : STATUS_UNSUCCESSFUL;
}

// Length may be at most the 2048 bytes of Null.Data. Reinitialising first drops the buffer chained
// in the previous round; without it the same buffer would be chained to itself.
void NullIndicate(ULONG Length)
{
  NdisReinitializePacket(Null.Packet);
  NdisAdjustBufferLength(Null.Buffer, Length);
  NdisChainBufferAtFront(Null.Packet, Null.Buffer);
  // With this status the client has to give the packet back by the time the indication returns,
  // which is what lets the one packet be used again at once.
  NDIS_SET_PACKET_STATUS(Null.Packet, NDIS_STATUS_RESOURCES);
  NdisMCoIndicateReceivePacket(Null.NdisVc, &Null.Packet, 1);
  NdisMCoReceiveComplete(Null.Handle);
}

// ---- the client ----------------------------------------------------------------------------------------------

struct BINDING {
  NDIS_HANDLE Binding = NULL;
  NDIS_HANDLE Af = NULL;
  NDIS_HANDLE Vc = NULL;
  std::u16string Name;
};

struct CLIENT {
  NDIS_HANDLE Protocol = NULL;
  std::vector<BINDING*> Bindings;
  // Takes the largest packet the benchmarks use, 2048 bytes.
  UCHAR Copy[2048];
  ULONG Completed = 0;
  ULONG Received = 0;
} Client;

VOID NTAPI ClSendComplete(NDIS_STATUS, NDIS_HANDLE, PNDIS_PACKET)
{
  Client.Completed++;
}

// Walks the packet's buffer chain and copies the pieces one behind the other, so that both paths
// pay for reading the data. Returning 0 tells NDIS that the client keeps no hold on the packet.
UINT NTAPI ClReceive(NDIS_HANDLE, NDIS_HANDLE, PNDIS_PACKET Packet)
{
  PNDIS_BUFFER Buffer = NULL;
  UINT Total = 0;
  NdisQueryPacket(Packet, NULL, NULL, &Buffer, &Total);
  UINT Copied = 0;
  for (; Buffer != NULL; NdisGetNextBuffer(Buffer, &Buffer)) {
    PVOID Address;
    UINT Length;
    NdisQueryBufferSafe(Buffer, &Address, &Length, NormalPagePriority);
    memcpy(Client.Copy + Copied, Address, Length);
    Copied += Length;
  }
  Client.Received++;
  return 0;
}

VOID NTAPI ClNothing(NDIS_HANDLE) {}

VOID NTAPI ClStatus(NDIS_HANDLE, NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}

// The client creates its VCs itself in Call, so a call manager that wants one for an incoming call
// is refused.
NDIS_STATUS NTAPI ClCreateVc(NDIS_HANDLE, NDIS_HANDLE, PNDIS_HANDLE)
{
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS NTAPI ClDeleteVc(NDIS_HANDLE)
{
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI ClMakeCallComplete(NDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE, PCO_CALL_PARAMETERS) {}

VOID NTAPI ClCloseCallComplete(NDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE) {}

VOID NTAPI ClBind(PNDIS_STATUS Status, NDIS_HANDLE, PNDIS_STRING DeviceName, PVOID, PVOID)
{
  auto* Binding = new BINDING;
  // A counted string's Length is in bytes, two for each character: 24 bytes make a name of 12.
  Binding->Name.assign(DeviceName->Buffer, DeviceName->Length / 2);
  KvOpenCoWanAdapter(Status, &Binding->Binding, Client.Protocol, Binding, DeviceName);
  Client.Bindings.push_back(Binding);
}

// Runs when a call manager registers its address family on a bound adapter. The handle opened here
// is the one Call needs to create a VC, so this must have happened before Call.
VOID NTAPI ClAfNotify(NDIS_HANDLE Context, PCO_ADDRESS_FAMILY Family)
{
  auto* Binding = static_cast<BINDING*>(Context);
  NDIS_CLIENT_CHARACTERISTICS Table = {};
  Table.MajorVersion = 5;
  Table.ClCreateVcHandler = ClCreateVc;
  Table.ClDeleteVcHandler = ClDeleteVc;
  Table.ClMakeCallCompleteHandler = ClMakeCallComplete;
  Table.ClCloseCallCompleteHandler = ClCloseCallComplete;
  NdisClOpenAddressFamily(Binding->Binding, Family, Binding, &Table, sizeof(Table), &Binding->Af);
}

// Goes from the inside out: the VC, then the address family it was created on, then the adapter
// binding. The call on the VC must be closed by now, which TearDownPc sees to.
VOID NTAPI ClUnbind(PNDIS_STATUS Status, NDIS_HANDLE Context, NDIS_HANDLE)
{
  auto* Binding = static_cast<BINDING*>(Context);
  if (Binding->Vc != NULL) {
    NdisCoDeleteVc(Binding->Vc);
  }
  NdisClCloseAddressFamily(Binding->Af);
  NdisCloseAdapter(Status, Binding->Binding);
  std::erase(Client.Bindings, Binding);
  delete Binding;
}

NTSTATUS NTAPI ClientEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
  return KvRegisterCoProtocol({ClBind, ClUnbind, ClAfNotify, ClSendComplete, ClReceive, ClNothing, ClStatus},
                              &Client.Protocol);
}

VOID NTAPI ClientUnload(PDRIVER_OBJECT)
{
  KvDeregisterCoProtocol(&Client.Protocol);
}

// ---- the bench ---------------------------------------------------------------------------------------------

BINDING* Kvmpa;
BINDING* Baseline;
scripted::LINE* Line;
NDIS_HANDLE SendPool;
std::string Directory;

// Creates a root-enumerated device for the service. Loading the driver and binding the client
// follow from it, so SetUpPc can look for the new binding as soon as this returns.
PKV_DEVNODE Plug(const char16_t* Service)
{
  KV_DEVICE_DESCRIPTION Description;
  Description.DeviceId = Service;
  Description.InstanceId = u"0000";
  Description.HardwareIds = {std::u16string(u"ROOT\\") + Service};
  Description.Service = Service;
  Description.ClassName = u"Net";
  Description.Persistent = false;
  return KvPnpCreateDevnode(Description);
}

// A call on the binding: the client's VC, made and connected.
void Call(BINDING* Binding)
{
  NdisCoCreateVc(Binding->Binding, Binding->Af, Binding, &Binding->Vc);
  // Call manager and media parameters are reached through pointers set below, and the TAPI
  // parameters with their digits lie directly behind the media header, whose length has to count
  // both.
  struct {
    CO_CALL_PARAMETERS Call;
    CO_CALL_MANAGER_PARAMETERS Manager;
    CO_MEDIA_PARAMETERS Media;
    CO_AF_TAPI_MAKE_CALL_PARAMETERS Tapi;
    WCHAR Digits[4];
  } Parameters = {};
  Parameters.Call.CallMgrParameters = &Parameters.Manager;
  Parameters.Call.MediaParameters = &Parameters.Media;
  Parameters.Media.MediaSpecific.Length = sizeof(Parameters.Tapi) + sizeof(Parameters.Digits);
  NdisClMakeCall(Binding->Vc, &Parameters.Call, NULL, NULL);
}

// The client is registered before a device is plugged, so that each new adapter finds it and is
// bound. ClBind appends to Client.Bindings, so the last entry after a Plug belongs to the adapter
// just plugged.
void SetUpPc()
{
  char Template[] = "/tmp/kvmpabench.XXXXXX";
  Directory = mkdtemp(Template);
  symlink(KVMPA_IMAGE, (Directory + "/kvmpa.sys").c_str());
  KvPnpSetDriverDirectory(Directory);
  PDRIVER_OBJECT Driver;
  KvCreateDriver(u"kvbenchcl", ClientEntry, &Driver);
  // ClientEntry sets no unload routine, so it is set here; TearDownPc's unload then deregisters
  // the protocol.
  Driver->DriverUnload = ClientUnload;
  KvCreateDriver(u"kvbenchnull", NullEntry, &Driver);
  Plug(u"kvbenchnull");
  Baseline = Client.Bindings.back();
  Plug(u"kvmpa");
  Kvmpa = Client.Bindings.back();
  Call(Baseline);
  Call(Kvmpa);
  // The scripted line that belongs to kvmpa's call is the one holding the same NDIS VC handle as
  // the binding.
  for (ULONG Index = 0; Index < scripted::LineCount(); Index++) {
    if (scripted::NdisVc(scripted::LineAt(Index)) == Kvmpa->Vc) {
      Line = scripted::LineAt(Index);
    }
  }
  // Send puts the same packet out again in each iteration, so its completion has to be back before
  // the send returns.
  scripted::ConfirmAtOnce(Line, true);
  scripted::Connect(Line);
  NDIS_STATUS Status;
  // Two descriptors with 16 bytes of protocol-reserved space each; a Send run takes one and gives
  // it back.
  NdisAllocatePacketPoolEx(&Status, &SendPool, 2, 0, 16);
}

// Calls are closed before the devices go, since unbinding deletes the VCs. The client driver is
// unloaded after that, because its ClUnbind runs while the devices are removed. The link must be
// gone before rmdir, which takes an empty directory only.
void TearDownPc()
{
  NdisFreePacketPool(SendPool);
  NdisClCloseCall(Kvmpa->Vc, NULL, NULL, 0);
  scripted::Hangup(Line);
  NdisClCloseCall(Baseline->Vc, NULL, NULL, 0);
  KvPnpRemoveAll();
  KvUnloadDriver(KvFindDriver(u"kvbenchcl"));
  unlink((Directory + "/kvmpa.sys").c_str());
  rmdir(Directory.c_str());
}

void Send(benchmark::State& State, BINDING* Binding)
{
  std::vector<UCHAR> Data(State.range(0), 0x5A);
  NDIS_STATUS Status;
  PNDIS_PACKET Packet;
  NdisAllocatePacket(&Status, &Packet, SendPool);
  PNDIS_BUFFER Buffer;
  NdisAllocateBuffer(&Status, &Buffer, NULL, Data.data(), (UINT)Data.size());
  NdisChainBufferAtFront(Packet, Buffer);
  KIRQL Old;
  // Raised once around the loop, so the change of level is not part of the cost per packet.
  KeRaiseIrql(DISPATCH_LEVEL, &Old);
  for (auto _ : State) {
    NdisCoSendPackets(Binding->Vc, &Packet, 1);
  }
  KeLowerIrql(Old);
  NdisFreeBuffer(Buffer);
  NdisFreePacket(Packet);
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void Receive(benchmark::State& State, bool ThroughKvmpa)
{
  std::vector<UCHAR> Data(State.range(0), 0xA5);
  ULONG Length = (ULONG)Data.size();
  for (auto _ : State) {
    if (ThroughKvmpa) {
      scripted::Receive(Line, Data.data(), Length);
    } else {
      // On the baseline path the raise and the lowering lie inside the loop and count towards each
      // packet.
      KIRQL Old;
      KeRaiseIrql(DISPATCH_LEVEL, &Old);
      NullIndicate(Length);
      KeLowerIrql(Old);
    }
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_SendBaseline(benchmark::State& State)
{
  Send(State, Baseline);
}
void BM_SendKvmpa(benchmark::State& State)
{
  Send(State, Kvmpa);
}
void BM_ReceiveBaseline(benchmark::State& State)
{
  Receive(State, false);
}
void BM_ReceiveKvmpa(benchmark::State& State)
{
  Receive(State, true);
}

BENCHMARK(BM_SendBaseline)->Arg(64)->Arg(1500)->Arg(2048);
BENCHMARK(BM_SendKvmpa)->Arg(64)->Arg(1500)->Arg(2048);
BENCHMARK(BM_ReceiveBaseline)->Arg(64)->Arg(1500)->Arg(2048);
BENCHMARK(BM_ReceiveKvmpa)->Arg(64)->Arg(1500)->Arg(2048);

} // namespace

// The entries go by position: version 5.1, two unused fields, then the handlers. The SAP handlers
// are NULL because the bench makes outgoing calls only, and the ones for parties and completions
// because nothing here uses them.
NDIS_CALL_MANAGER_CHARACTERISTICS NullCallManager = {
    5,          1,           0,    0,    CmCreateVc, CmDeleteVc, CmOpenAf, CmCloseAf, NULL, NULL,
    CmMakeCall, CmCloseCall, NULL, NULL, NULL,       NULL,       NULL,     NULL,      NULL, NULL};

// Written out in place of the library's own main, so that both adapters and their calls are set up
// once and shared by all benchmarks.
int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  SetUpPc();
  benchmark::RunSpecifiedBenchmarks();
  TearDownPc();
  benchmark::Shutdown();
  return 0;
}
