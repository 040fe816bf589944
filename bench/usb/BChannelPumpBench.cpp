// The B-channel pump in HDLC mode at the fast line's top speed: kvusb loaded by a simulated PC, an adapter on a line
// whose far end echoes every octet, the line clock advancing as soon as the PC has answered each interval. Frames
// are written back to back on B1 and read back whole. Reported: payload and line octets moved per second, and the
// process's CPU time per second of line time. That CPU time also holds the adapter model, the line and the PC's
// I/O manager, so kvusb's own share is smaller; one paced B-channel carries 8000 line octets per second each way.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "KvUsbPcFixture.h"

namespace {

constexpr UCHAR HdlcMode = KV_MODE_HDLC_TRACE_ERRORS;

double processCpuSeconds()
{
  timespec now = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The device tests' PC, with kvusb's traces off as they are by default.
class CPumpPc : public KvUsbPcFixture {
public:
  bool start()
  {
    m_linePause = std::chrono::microseconds(0);
    SetUp();
    kvsim::AdapterSettings settings;
    settings.LineSpeedFactor = 1;
    if (!plugOnEchoLine(settings) || client.open(DeviceName) != STATUS_SUCCESS) {
      return false;
    }
    KVUSB_TRACE_MASKS masks = {0, 0};
    return client.control(true, IOCTL_KV_SET_TRACE_MASKS, &masks, sizeof(masks), nullptr, 0) == STATUS_SUCCESS;
  }
  void stop()
  {
    client.close();
    TearDown();
  }
  kvsim::CAdapterModel* adapter() { return model(); }

  KvUsbClient client;

private:
  void TestBody() override {}
};

void BM_BChannelPumpHdlcTopSpeed(benchmark::State& state)
{
  const ULONG frameLength = static_cast<ULONG>(state.range(0));
  CPumpPc pc;
  if (!pc.start() || pc.client.openStream(IOCTL_KV_B1_OPEN, 1, frameLength, HdlcMode) != STATUS_SUCCESS) {
    state.SkipWithError("no PC with an open B-channel");
    pc.stop();
    return;
  }
  size_t frames = 0;
  uint64_t lineStart = 0;
  uint64_t octetsStart = 0;
  double cpuStart = 0;
  std::chrono::steady_clock::time_point wallStart;
  {
    CBChannelReader reader(pc.client, IOCTL_KV_B1_READ, frameLength);
    std::vector<UCHAR> frame = kvusbPattern(frameLength, 0x5A);
    lineStart = pc.adapter()->NowMicroseconds();
    octetsStart = pc.adapter()->BChannel(1).OctetsFromPc;
    cpuStart = processCpuSeconds();
    wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
      ULONG_PTR written = 0;
      if (pc.client.control(true, IOCTL_KV_B1_WRITE, frame.data(), frameLength, nullptr, 0, &written, 60000) !=
          STATUS_SUCCESS) {
        state.SkipWithError("a write failed");
        break;
      }
      frames++;
    }
    if (!kvusbWaitUntil([&] { return reader.reads().size() >= frames; }, 30000) ||
        reader.reads() != std::vector<std::vector<UCHAR>>(frames, frame)) {
      state.SkipWithError("frames did not come back whole");
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = processCpuSeconds() - cpuStart;
    const double line = static_cast<double>(pc.adapter()->NowMicroseconds() - lineStart) / 1e6;
    const double lineOctets = static_cast<double>(pc.adapter()->BChannel(1).OctetsFromPc - octetsStart);
    state.counters["payload_octets_per_s"] = static_cast<double>(frames) * frameLength / wall;
    state.counters["line_octets_per_s"] = lineOctets / wall;
    state.counters["line_s_per_s"] = line / wall;
    state.counters["cpu_per_line_s"] = line > 0 ? cpu / line : 0;
    pc.client.control(true, IOCTL_KV_B1_CLOSE, nullptr, 0, nullptr, 0);
  }
  pc.stop();
}

} // namespace

// One PC per run: a fixed count of frames keeps Google Benchmark from booting it again to size the run.
BENCHMARK(BM_BChannelPumpHdlcTopSpeed)->Arg(256)->Arg(2048)->Iterations(150)->Unit(benchmark::kMillisecond);
