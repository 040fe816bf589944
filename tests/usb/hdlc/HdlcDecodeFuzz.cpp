// Fuzz entry of the HDLC decoder: any line bits, cut into any chunks, into read buffers of any size up to and
// beyond the maximum frame. Buffers are exact-size heap blocks, so a write past one is caught by ASan.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "HdlcCodec.h"

namespace {

struct FuzzOwner {
  ULONG rxSize = 0;
  ULONG maxFrame = 0;
  std::vector<std::unique_ptr<UCHAR[]>> buffers;
  std::vector<std::vector<UCHAR>> frames;
  std::vector<UCHAR> line;
  UCHAR tx[7];

  static VOID event(PVOID self, ULONG code, PVOID buffer, ULONG_PTR length)
  {
    FuzzOwner* owner = static_cast<FuzzOwner*>(self);
    switch (code) {
    case HdlcTxNeedBuffer:
      *static_cast<PUCHAR*>(buffer) = owner->tx;
      *reinterpret_cast<PULONG>(length) = sizeof(owner->tx);
      break;
    case HdlcTxBufferReady:
      owner->line.insert(owner->line.end(), static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      break;
    case HdlcRxNeedBuffer:
      if (owner->rxSize == 0) {
        *static_cast<PUCHAR*>(buffer) = NULL;
        break;
      }
      owner->buffers.emplace_back(new UCHAR[owner->rxSize]);
      *static_cast<PUCHAR*>(buffer) = owner->buffers.back().get();
      *reinterpret_cast<PULONG>(length) = owner->rxSize;
      break;
    case HdlcRxFrame:
    case HdlcRxBadFrame:
    case HdlcRxTooLong:
      // What the codec hands over lies within the buffer and the maximum frame.
      if (length > owner->rxSize || length > owner->maxFrame) {
        abort();
      }
      if (code == HdlcRxFrame) {
        owner->frames.emplace_back(static_cast<PUCHAR>(buffer), static_cast<PUCHAR>(buffer) + length);
      }
      break;
    default:
      break;
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3) {
    return 0;
  }
  FuzzOwner owner;
  owner.maxFrame = 1 + data[0] % 64;
  owner.rxSize = data[1] % 80;
  const size_t chunk = 1 + data[2] % 17;
  data += 3;
  size -= 3;

  CHdlcCodec decoder;
  decoder.init(&FuzzOwner::event, &owner, owner.maxFrame);
  for (size_t pos = 0; pos < size; pos += chunk) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    decoder.decode(data + pos, static_cast<ULONG>(n));
  }

  // The same bytes as a payload come back whole through both directions.
  FuzzOwner loop;
  loop.maxFrame = 4096;
  loop.rxSize = 4096;
  CHdlcCodec encoder, receiver;
  encoder.init(&FuzzOwner::event, &loop, 4096);
  receiver.init(&FuzzOwner::event, &loop, 4096);
  size_t payload = size < 4096 ? size : 4096;
  if (payload > 0) {
    if (encoder.encode(data, static_cast<ULONG>(payload)) != STATUS_SUCCESS) {
      abort();
    }
    encoder.flush();
    receiver.decode(loop.line.data(), static_cast<ULONG>(loop.line.size()));
    if (loop.frames.size() != 1 || loop.frames[0] != std::vector<UCHAR>(data, data + payload)) {
      abort();
    }
  }
  return 0;
}
