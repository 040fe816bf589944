// The baseline of kvmpa's CAPI data path: the CAPI port alone on the kvcapi double, which answers every
// DATA_B3_REQ at once. A loop puts 1500-byte DATA_B3_REQs through CCapiPortNT with a window of 6 and takes their
// DATA_B3_CONFs. Items per second is the packet rate.
#include <benchmark/benchmark.h>

#include <new>
#include <semaphore>
#include <vector>

#include "CCapiMessageHandlerBase.h"
#include "CCapiPortNT.h"
#include "CapiDouble.h"
#include "MessageBuilder.h"

namespace {

constexpr ULONG PacketBytes = 1500;
constexpr int Window = 6;
constexpr int DropPutsEvery = 1024;
constexpr USHORT DataB3Conf = 0x8186;
constexpr ULONG Ncci = 0x10101;

std::counting_semaphore<Window> Slots(Window);

// Takes the confirmations of the port's one connection.
class ConfirmationTaker final : public CCapiMessageHandlerBase {
public:
  USHORT handleMessage(PUCHAR message) override
  {
    if (static_cast<USHORT>(message[4] | message[5] << 8) != DataB3Conf) {
      return 0;
    }
    Slots.release();
    return 1;
  }
};

void BM_CapiPortSendPath(benchmark::State& State)
{
  capidouble::Create();
  capidouble::ConfirmDataAtOnce(true);
  // The port is built in this program's storage: the image's delete is not this program's.
  auto* Port = new (::operator new(sizeof(CCapiPortNT))) CCapiPortNT();
  ConfirmationTaker Taker;
  if (Port->init(4, 1, 8, 2048, 0, 0, "\\Device\\CAPI201", 0) != 0 || !Port->addHandler(&Taker)) {
    State.SkipWithError("the port did not register");
  } else {
    std::vector<UCHAR> Data(PacketBytes, 0x5A);
    USHORT AppId = static_cast<USHORT>(Port->getApplicationId());
    int64_t Sent = 0;
    for (auto _ : State) {
      Slots.acquire();
      std::vector<UCHAR> Request = kvtest::MessageBuilder(AppId, 0x8086, Port->nextMessageNumber())
                                       .u32(Ncci)
                                       .u64(reinterpret_cast<ULONG_PTR>(Data.data()))
                                       .u16(static_cast<USHORT>(PacketBytes))
                                       .u16(static_cast<USHORT>(Sent))
                                       .u16(0)
                                       .build();
      Port->putMessage(Request.data());
      if (++Sent % DropPutsEvery == 0) {
        capidouble::TakePuts(AppId);
      }
    }
    State.SetItemsProcessed(Sent);
    for (int Slot = 0; Slot < Window; Slot++) {
      Slots.acquire();
    }
    Slots.release(Window);
    Port->removeHandler(&Taker);
  }
  Port->shutDown();
  Port->~CCapiPortNT();
  ::operator delete(Port);
  capidouble::Destroy();
}
BENCHMARK(BM_CapiPortSendPath)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
