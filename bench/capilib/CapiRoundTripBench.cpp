// The round trip of one CAPI request through the CAPI library, the PC's gate and the CAPI device: LISTEN_REQ put
// to LISTEN_CONF got, on a running simulated PC, as an application sees it. Reports the median and the 99th
// percentile in microseconds. The device is the driver the build names by KV_CAPI_SERVICE and KV_CAPI_IMAGE,
// started by "simpc KV_CAPI_START" (a service is loaded, a root-enumerated driver gets its root device).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <CapiLibrary.h>

#include "../../tests/pc/machine/SimPcProgram.h"

namespace {

class CCapiBenchPc {
public:
  CCapiBenchPc()
  {
    if (!m_pc.Start("kvcapibench")) {
      return;
    }
    const std::string& machine = m_pc.Machine();
    if (Simpc("install " + machine + " " KV_CAPI_SERVICE " " KV_CAPI_IMAGE).Exit != 0 ||
        Simpc(KV_CAPI_START " " + machine + " " KV_CAPI_START_ARGUMENTS).Exit != 0) {
      return;
    }
    setenv("KV_MACHINE", machine.c_str(), 1);
    if (!m_capi.Load(KV_CAPI20_DLL) || m_capi.Register(3072, 1, 7, 2048, &m_applId) != 0) {
      m_applId = 0;
    }
  }
  ~CCapiBenchPc()
  {
    if (m_applId != 0) {
      m_capi.Release(m_applId);
    }
  }

  CAPI_LIBRARY& Capi() { return m_capi; }
  DWORD ApplId() const { return m_applId; }

private:
  CDetachedPc m_pc;
  CAPI_LIBRARY m_capi;
  DWORD m_applId = 0;
};

void WriteU16(UCHAR* p, USHORT value)
{
  p[0] = static_cast<UCHAR>(value);
  p[1] = static_cast<UCHAR>(value >> 8);
}

void BM_ListenRequestToConfirmation(benchmark::State& state)
{
  static CCapiBenchPc pc;
  if (pc.ApplId() == 0) {
    state.SkipWithError("no CAPI application could register on the PC");
    return;
  }
  // LISTEN_REQ for controller 1, every call (CIP mask bit 0), no calling number or subaddress.
  UCHAR request[26] = {};
  WriteU16(request, sizeof(request));
  WriteU16(request + 2, static_cast<USHORT>(pc.ApplId()));
  WriteU16(request + 4, 0x8005);
  request[8] = 1;
  request[16] = 1;
  std::vector<double> microseconds;
  USHORT number = 0;
  for (auto _ : state) {
    WriteU16(request + 6, ++number);
    const auto start = std::chrono::steady_clock::now();
    pc.Capi().PutMessage(pc.ApplId(), request);
    UCHAR* answer = nullptr;
    while (pc.Capi().GetMessage(pc.ApplId(), reinterpret_cast<LPVOID*>(&answer)) != 0) {
      pc.Capi().WaitForSignal(pc.ApplId());
    }
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (answer[4] != 0x05 || answer[5] != 0x81) {
      state.SkipWithError("the answer was no LISTEN_CONF");
      return;
    }
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
  state.SetLabel(KV_CAPI_SERVICE);
}
BENCHMARK(BM_ListenRequestToConfirmation)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
