// libFuzzer entry: any bytes through the request decoder. A decoded request must be consistent with the frame.
#include <stdlib.h>

#include <gate/GateCodec.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  GATE_REQUEST request{};
  if (NT_SUCCESS(GateDecodeRequest(data, size, &request))) {
    if (request.Header.Length != size - KV_GATE_HEADER_SIZE || request.Data.size() > KV_GATE_MAX_TRANSFER ||
        request.Name.size() * 2 > KV_GATE_MAX_NAME_BYTES) {
      abort();
    }
  }
  return 0;
}
