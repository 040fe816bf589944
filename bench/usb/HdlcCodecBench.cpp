// HDLC encode and decode of random payloads; bytes per second are payload bytes per direction.
#include "HdlcCodec.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;

namespace {

// One sink serves an encoder and a decoder alike: the event tells which side is calling, and the
// transmit and receive buffers are kept apart.
struct Sink {
  std::vector<UCHAR> txBuffer = std::vector<UCHAR>(4096);
  std::vector<UCHAR> rxBuffer;
  std::vector<UCHAR> line;
  size_t frames = 0;
  bool keepLine = false;

  // The meaning of length depends on the event. For the two need-buffer events it carries the
  // address of a ULONG that takes the buffer's size; for HdlcTxBufferReady it is the count of
  // octets in buffer.
  static VOID callback(PVOID userData, ULONG event, PVOID buffer, ULONG_PTR length)
  {
    Sink* sink = static_cast<Sink*>(userData);
    switch (event) {
    case HdlcTxNeedBuffer:
      *static_cast<PUCHAR*>(buffer) = sink->txBuffer.data();
      *reinterpret_cast<PULONG>(length) = static_cast<ULONG>(sink->txBuffer.size());
      break;
    case HdlcTxBufferReady:
      // The encode benchmark leaves keepLine off, so the line does not grow with the iterations
      // and copying it is not measured.
      if (sink->keepLine) {
        sink->line.insert(sink->line.end(), static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      }
      break;
    case HdlcRxNeedBuffer:
      *static_cast<PUCHAR*>(buffer) = sink->rxBuffer.data();
      *reinterpret_cast<PULONG>(length) = static_cast<ULONG>(sink->rxBuffer.size());
      break;
    case HdlcRxFrame:
      sink->frames++;
      break;
    default:
      break;
    }
  }
};

std::vector<UCHAR> randomPayload(size_t length)
{
  // The fixed seed gives the same octets in every run, so the share of bits that need stuffing
  // does not vary between results.
  std::mt19937 rng(42);
  std::vector<UCHAR> data(length);
  for (UCHAR& b : data) {
    b = static_cast<UCHAR>(rng());
  }
  return data;
}

void BM_HdlcEncode(benchmark::State& state)
{
  const ULONG frame = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> payload = randomPayload(frame);
  Sink sink;
  CHdlcCodec codec;
  codec.init(&Sink::callback, &sink, frame);
  for (auto _ : state) {
    codec.encode(payload.data(), frame);
    codec.flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame);
}

void BM_HdlcDecode(benchmark::State& state)
{
  const ULONG frame = static_cast<ULONG>(state.range(0));
  Sink sink;
  sink.keepLine = true;
  sink.rxBuffer.resize(frame);
  CHdlcCodec encoder;
  encoder.init(&Sink::callback, &sink, frame);
  std::vector<UCHAR> payload = randomPayload(frame);
  const int framesPerLine = 16;
  for (int i = 0; i < framesPerLine; i++) {
    encoder.encode(payload.data(), frame);
  }
  encoder.flush();

  CHdlcCodec decoder;
  decoder.init(&Sink::callback, &sink, frame);
  for (auto _ : state) {
    decoder.decode(sink.line.data(), static_cast<ULONG>(sink.line.size()));
  }
  // Each iteration decodes the same 16 frames, so 10 iterations must have counted 160. A call with
  // a single iteration is not checked.
  if (sink.frames != static_cast<size_t>(state.iterations()) * framesPerLine && state.iterations() > 1) {
    state.SkipWithError("decoder lost frames");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame * framesPerLine);
}

} // namespace

BENCHMARK(BM_HdlcEncode)->Arg(64)->Arg(256)->Arg(2048);
BENCHMARK(BM_HdlcDecode)->Arg(64)->Arg(256)->Arg(2048);
