// Fuzz entry of the reader and the tracer: the input is one CAPI message as an application could put it. The
// buffer holds exactly the message's total length (the callers' contract), so any read beyond it is a fault
// the sanitizers report; every structure found must lie inside the message.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CCapiTracer.h"
#include "TraceCapture.h"

namespace {

void expectInside(const CMessageCracker& cracker, const CCapiStruct& found)
{
  if (found.isBad() || found.position == CMessageCracker::emptyStructure) {
    return;
  }
  const UCHAR* begin = cracker.message();
  const UCHAR* end = begin + cracker.messageLength();
  if (found.position < begin || found.contents() + found.length > end) {
    abort();
  }
}

void crackEverything(CMessageCracker& cracker)
{
  for (ULONG parameter = 0; parameter < CapiParameterCount; parameter++) {
    expectInside(cracker, cracker.getParameter((CAPI_PARAMETER)parameter));
  }
  CHAR text[4];
  UCHAR userData[3];
  cracker.getCalledPartyNumberString(text, sizeof(text));
  cracker.getCallingPartyNumberString(text, sizeof(text));
  cracker.getCalledPartySubaddressString(text, sizeof(text));
  cracker.getCallingPartySubaddressString(text, sizeof(text));
  cracker.getConnectedNumberString(text, sizeof(text));
  cracker.getConnectedSubaddressString(text, sizeof(text));
  cracker.getUserUserData(userData, sizeof(userData));
  if (userData[0] > sizeof(userData) - 1) {
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size)
{
  if (size < CAPI_MESSAGE_HEADER_SIZE || size > 0xFFFF) {
    return 0;
  }
  std::vector<UCHAR> message(data, data + size);
  // The declared length, but never more than the buffer holds.
  size_t total = message[0] | message[1] << 8;
  if (total > size) {
    total = size;
  }
  if (total < CAPI_MESSAGE_HEADER_SIZE) {
    total = CAPI_MESSAGE_HEADER_SIZE;
  }
  message.resize(total);
  message[0] = (UCHAR)total;
  message[1] = (UCHAR)(total >> 8);

  CMessageCracker cracker(message.data());
  crackEverything(cracker);

  // The data pointer of DATA_B3 is not part of the message, so its dumps stay off.
  CCapiTracer tracer;
  tracer.dumpMessage = 1;
  tracer.traceMessage(message.data(), dbPrint);
  kvtest::clearTraceLines();
  return 0;
}
