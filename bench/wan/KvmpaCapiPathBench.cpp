// kvmpa.sys's data path through CAPI, against the CAPI port alone on the same kvcapi double, which answers every
// DATA_B3_REQ at once: 1500-byte packets with a window of 6. Send: NdisCoSendPackets, DATA_B3_REQ, DATA_B3_CONF,
// CoSendComplete. Receive: DATA_B3_IND, the indication to NDISWAN's stand-in, DATA_B3_RESP. The baseline puts
// DATA_B3_REQs and takes their DATA_B3_CONFs through CCapiPortNT. Items per second is the packet rate.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <new>
#include <semaphore>
#include <string>
#include <vector>

#include "CCapiMessageHandlerBase.h"
#include "CCapiPortNT.h"
#include "CapiDouble.h"
#include "CapiNetwork.h"
#include "MessageBuilder.h"
#include "NdisWanStandIn.h"
#include "ldr_loader.h"
#include "pnp_manager.h"

namespace {

constexpr ULONG PacketBytes = 1500;
constexpr int Window = 6;
// The double keeps every put for its script API; the benchmark drops them every so many packets.
constexpr int DropPutsEvery = 1024;

std::counting_semaphore<Window> Slots(Window);

void WaitWindowEmpty()
{
  for (int Slot = 0; Slot < Window; Slot++) {
    Slots.acquire();
  }
  Slots.release(Window);
}

// ---- kvmpa.sys between the stand-in and the double --------------------------------------------------------------

struct DRIVER_BENCH {
  std::string Directory;
  STANDIN_VC* Vc = nullptr;
  PacketPool* Pool = nullptr;
  std::vector<UCHAR> Data = std::vector<UCHAR>(PacketBytes, 0x5A);
  std::vector<PNDIS_PACKET> Packets;

  bool Start()
  {
    char Template[] = "/tmp/kvmpabench.XXXXXX";
    if (mkdtemp(Template) == nullptr) {
      return false;
    }
    Directory = Template;
    if (symlink(KVMPA_SYS, (Directory + "/kvmpa.sys").c_str()) != 0) {
      return false;
    }
    KvPnpSetDriverDirectory(Directory);
    capidouble::Create();
    capidouble::ConfirmDataAtOnce(true);
    StandIn.Quiet = true;
    StandIn.OnSendComplete = [](NDIS_STATUS, PNDIS_PACKET) { Slots.release(); };
    StandIn.Register();
    NTSTATUS Status;
    CreateKvmpaDevnode(&Status);
    Vc = StandIn.CreateVc();
    if (!NT_SUCCESS(Status) || Vc == nullptr || StandIn.MakeCall(Vc, u"0301234") != NDIS_STATUS_PENDING) {
      return false;
    }
    capidouble::CapiNetwork Network{1};
    Network.Await(1);
    for (const char* Action : {"connect_conf 0", "active", "b3_conf 0", "b3_active"}) {
      Network.Act(Action);
    }
    Pool = new PacketPool(2 * Window);
    for (int Index = 0; Index < 2 * Window; Index++) {
      Packets.push_back(Pool->Make({&Data}));
    }
    return Vc->CallUp;
  }

  // The call is closed and its VC deleted before the adapter goes, as NDISWAN does.
  void Stop()
  {
    WaitWindowEmpty();
    capidouble::WaitDelivered(1);
    capidouble::TakePuts(1);
    capidouble::CapiNetwork Network{1};
    if (StandIn.CloseCall(Vc) == NDIS_STATUS_PENDING) {
      Network.Await(1);
      Network.Act("disc_b3_ind 0");
      Network.Act("disc_ind 3400");
    }
    StandIn.DeleteVc(Vc);
    KvPnpRemoveAll();
    delete Pool;
    StandIn.Unregister();
    capidouble::Destroy();
    unlink((Directory + "/kvmpa.sys").c_str());
    rmdir(Directory.c_str());
  }
};

void BM_KvmpaSendPath(benchmark::State& State)
{
  DRIVER_BENCH Bench;
  if (!Bench.Start()) {
    State.SkipWithError("kvmpa did not bring the call up");
    return;
  }
  size_t Next = 0;
  int64_t Sent = 0;
  for (auto _ : State) {
    Slots.acquire();
    StandIn.Send(Bench.Vc, Bench.Packets[Next]);
    Next = (Next + 1) % Bench.Packets.size();
    if (++Sent % DropPutsEvery == 0) {
      capidouble::TakePuts(1);
    }
  }
  State.SetItemsProcessed(Sent);
  Bench.Stop();
}
BENCHMARK(BM_KvmpaSendPath)->UseRealTime();

void BM_KvmpaReceivePath(benchmark::State& State)
{
  DRIVER_BENCH Bench;
  if (!Bench.Start()) {
    State.SkipWithError("kvmpa did not bring the call up");
    return;
  }
  std::vector<UCHAR> Indication = kvtest::MessageBuilder(1, 0x8286, 1)
                                      .u32(capidouble::CapiNetwork::Ncci)
                                      .u64(0)
                                      .u16(static_cast<USHORT>(PacketBytes))
                                      .u16(1)
                                      .u16(0)
                                      .build();
  int64_t Received = 0;
  for (auto _ : State) {
    capidouble::Inject(1, Indication, Bench.Data);
    if (++Received % Window == 0) {
      capidouble::WaitDelivered(1);
    }
    if (Received % DropPutsEvery == 0) {
      capidouble::TakePuts(1);
    }
  }
  capidouble::WaitDelivered(1);
  State.SetItemsProcessed(Received);
  Bench.Stop();
}
BENCHMARK(BM_KvmpaReceivePath)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
