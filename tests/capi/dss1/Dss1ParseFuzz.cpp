// Fuzz entry for the coder's two outside inputs: D-channel frames from the network and CAPI messages from
// applications. The first octet chooses the input; the rest is the frame or the message.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"

namespace {

// The size of a block's CAPI message buffer.
constexpr ULONG MessageBuffer = 1024;

void require(bool condition)
{
  if (!condition) {
    abort();
  }
}

// A frame the coder built must walk to its exact end, element by element.
void requireWellFormed(const UCHAR* frame, ULONG length)
{
  require(length >= 4 && length <= DSS1_MAX_FRAME_LENGTH);
  ULONG position = 4;
  while (position < length) {
    if (frame[position] >= 0x80) {
      position++;
      continue;
    }
    require(position + 2 <= length);
    position += 2 + frame[position + 1];
  }
  require(position == length);
}

// A CAPI message the coder built must hold all its structs inside its total length.
void requireStructs(PUCHAR message, ULONG bufferSize, ULONG firstStruct, ULONG count)
{
  ULONG total = capiReadWord(message);
  require(total <= bufferSize && total >= firstStruct + count);
  ULONG position = firstStruct;
  for (ULONG i = 0; i < count; i++) {
    require(position < total);
    position += 1 + message[position];
  }
  require(position == total);
}

void receivedFrame(const UCHAR* data, size_t size)
{
  // Exactly the octets received, so that any read behind them is caught.
  std::unique_ptr<UCHAR[]> frame(new UCHAR[size == 0 ? 1 : size]);
  if (size != 0) {
    memcpy(frame.get(), data, size);
  }
  CDss1Message message;
  message.parse(frame.get(), static_cast<ULONG>(size));
  message.scan();
  require(message.bChannel() <= 3);
  message.capiCause();
  DSS1_CHARGING_INFO charging;
  message.readChargingInfo(&charging);

  std::unique_ptr<UCHAR[]> capi(new UCHAR[MessageBuffer]);
  if (message.buildCapiMessage(capi.get(), MessageBuffer, CapiConnectInd)) {
    requireStructs(capi.get(), MessageBuffer, 14, 8);
  }
  if (message.buildConnectActiveIndication(capi.get(), MessageBuffer, 0x0201)) {
    requireStructs(capi.get(), MessageBuffer, 12, 3);
  }
}

void applicationMessage(const UCHAR* data, size_t size)
{
  // A block's buffer, with a total length that the device interface has bounded by it.
  std::unique_ptr<UCHAR[]> capi(new UCHAR[MessageBuffer]);
  memset(capi.get(), 0, MessageBuffer);
  memcpy(capi.get(), data, size < MessageBuffer ? size : MessageBuffer);
  if (capiReadWord(capi.get()) > MessageBuffer) {
    capiWriteWord(capi.get(), static_cast<USHORT>(MessageBuffer));
  }
  CDss1Message message;
  message.reset(1);
  if (message.buildFromCapi(capi.get(), 0x05)) {
    requireWellFormed(message.frame() + 1, message.frameLength() - 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size)
{
  if (size == 0) {
    return 0;
  }
  if (data[0] & 1) {
    applicationMessage(data + 1, size - 1);
  } else {
    receivedFrame(data + 1, size - 1);
  }
  return 0;
}
