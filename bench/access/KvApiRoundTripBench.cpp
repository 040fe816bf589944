// The raw channel round trip on a simulated PC with kvusb and the adapter model, whose transfer streams loop every
// block back: kvWrite of a block until its KV_EVENT_DATA arrives, against the same round trip with plain
// overlapped WriteFile / ReadFile on a device handle of its own. Each reports the median and the 99th percentile
// of one round trip, and round trips per second, with one write in flight.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <KvUsbInterface.h>
#include <windows.h>

#include "../../tests/access/kvapi/KvApiEvents.h"
#include "../../tests/access/kvapi/KvApiLibrary.h"
#include "../../tests/pc/machine/SimPcProgram.h"

namespace {

constexpr const char* kUnit1 = "\\\\.\\Telvex3000_1";
constexpr size_t kBlockSize = 64;

KVAPI_LIBRARY g_Kvapi;

// A PC of the benchmark's own, with kvusb and one adapter plugged; stopped and removed at the end.
class CBenchPc {
public:
  bool Start()
  {
    if (!m_Pc.Start("kvapibench")) {
      return false;
    }
    const std::string& machine = m_Pc.Machine();
    setenv("KV_MACHINE", machine.c_str(), 1);
    if (Simpc("install " + machine + " kvusb " + KV_KVUSB_PATH).Exit != 0 ||
        Simpc("bind " + machine + " 'USB\\VID_1D4B&PID_3000' kvusb {4B565530-1A2B-4C3D-8000-000000000001} Telvex")
                .Exit != 0 ||
        Simpc("plug " + machine + " adapter").Exit != 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      FOUND found;
      if (g_Kvapi.EnumAdapterEx(&found, RecordAdapter) == 1) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

private:
  CDetachedPc m_Pc;
};

void ReportLatencies(benchmark::State& state, std::vector<double>& microseconds)
{
  if (microseconds.empty()) {
    return;
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(microseconds.size()), benchmark::Counter::kIsRate);
}

// The block back as KV_EVENT_DATA; its buffer handed back before the next write.
void BM_KvApiRoundTrip(benchmark::State& state)
{
  CEvents events;
  HANDLE channel = nullptr;
  int header = 0;
  if (g_Kvapi.Open(&channel, &header, kUnit1, 19, RecordEvent, &events) != 0) {
    state.SkipWithError("kvOpen failed");
    return;
  }
  std::vector<UCHAR> block(kBlockSize, 0x5A);
  std::vector<double> microseconds;
  size_t round = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (g_Kvapi.Write(channel, block.data(), static_cast<DWORD>(block.size()), 0) != 0 ||
        !events.WaitForCount(KV_EVENT_DATA, round + 1) || !events.WaitForCount(KV_EVENT_WRITE_DONE, round + 1)) {
      state.SkipWithError("the block did not come back");
      break;
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    round++;
  }
  g_Kvapi.Close(channel);
  ReportLatencies(state, microseconds);
}

// The baseline: a read posted, the block written, both waited for, on an overlapped handle of the device.
void BM_OverlappedRoundTrip(benchmark::State& state)
{
  HANDLE device = CreateFileA(kUnit1, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    state.SkipWithError("CreateFile failed");
    return;
  }
  OpenChannelRequest request = {20, 0, 0, 0};
  UCHAR answer[56] = {};
  DWORD returned = 0;
  OVERLAPPED control = {};
  control.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!DeviceIoControl(device, IOCTL_KV_OPEN_CHANNEL, &request, sizeof(request), answer, sizeof(answer), &returned,
                       &control) &&
      !(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, &control, &returned, TRUE))) {
    state.SkipWithError("the stream did not open");
    CloseHandle(control.hEvent);
    CloseHandle(device);
    return;
  }
  std::vector<UCHAR> block(kBlockSize, 0x5A);
  std::vector<UCHAR> back(1024);
  OVERLAPPED read = {};
  OVERLAPPED write = {};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<double> microseconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DWORD bytes = 0;
    const bool readStarted = ReadFile(device, back.data(), static_cast<DWORD>(back.size()), nullptr, &read) ||
                             GetLastError() == ERROR_IO_PENDING;
    const bool written = WriteFile(device, block.data(), static_cast<DWORD>(block.size()), nullptr, &write) ||
                         GetLastError() == ERROR_IO_PENDING;
    if (!readStarted || !written || !GetOverlappedResult(device, &write, &bytes, TRUE) ||
        !GetOverlappedResult(device, &read, &bytes, TRUE) || bytes != block.size()) {
      state.SkipWithError("the block did not come back");
      break;
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  CloseHandle(read.hEvent);
  CloseHandle(write.hEvent);
  CloseHandle(control.hEvent);
  CloseHandle(device);
  ReportLatencies(state, microseconds);
}

BENCHMARK(BM_KvApiRoundTrip)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_OverlappedRoundTrip)->Iterations(2000)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (!g_Kvapi.Load(KV_KVAPI_DLL)) {
    fprintf(stderr, "bench_kvapi_round_trip: cannot load %s\n", KV_KVAPI_DLL);
    return 2;
  }
  CBenchPc pc;
  if (!pc.Start()) {
    fprintf(stderr, "bench_kvapi_round_trip: the PC with kvusb and an adapter did not come up\n");
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
