// Fuzz entry for what the network hears from a line: the input is read once as one Q.931 frame for the codec
// (a decoded frame must encode to something that decodes the same), once as a script of frames from two lines and
// clock steps for the exchange (whatever it answers must be a well-formed Q.931 frame), and once as the byte
// stream of a line socket (every message taken from it obeys the line's rules and encodes back to its bytes).
#include "exchange/Exchange.h"
#include "exchange/Q931.h"
#include "line/LineSocket.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace kvexchange;

bool SameElements(const CQ931Message& a, const CQ931Message& b)
{
  if (a.Elements.size() != b.Elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Elements.size(); i++) {
    const CQ931Element& x = a.Elements[i];
    const CQ931Element& y = b.Elements[i];
    if (x.Codeset != y.Codeset || x.Id != y.Id || x.SingleOctet != y.SingleOctet || x.Contents != y.Contents) {
      return false;
    }
  }
  return true;
}

void CheckCodec(const uint8_t* data, size_t size)
{
  CQ931Message message;
  if (message.Decode(data, size) != Q931_DECODE_OK) {
    return;
  }
  std::vector<uint8_t> encoded = message.Encode();
  CQ931Message again;
  if (again.Decode(encoded.data(), encoded.size()) != Q931_DECODE_OK || again.ElementError ||
      again.MessageType != message.MessageType || again.CallReference != message.CallReference ||
      again.CallReferenceFlag != message.CallReferenceFlag || !SameElements(message, again)) {
    abort();
  }
}

class CCheckingLine : public kvline::ILineSink {
public:
  void OnLineMessage(const kvline::LineMessage& message) override
  {
    if (message.Type != kvline::LineMessageType::DFrame) {
      return;
    }
    CQ931Message frame;
    if (frame.Decode(message.Data.data(), message.Data.size()) != Q931_DECODE_OK || frame.ElementError ||
        !Q931IsKnownMessage(frame.MessageType) || frame.CallReferenceLength != 1) {
      abort();
    }
  }
  void OnLineClosed() override {}
};

void DriveExchange(const uint8_t* data, size_t size)
{
  CManualClock clock;
  CExchange exchange(CExchangeConfig(), &clock);
  CCheckingLine sinkA, sinkB;
  std::unique_ptr<kvline::ILineLink> a = exchange.Connect(&sinkA);
  std::unique_ptr<kvline::ILineLink> b = exchange.Connect(&sinkB);
  a->Send(kvline::MakeAttach("pcA", {"1001"}));
  b->Send(kvline::MakeAttach("pcB", {"2002"}));
  // Script: an octet n (1..127) is a frame of n octets from line A, n | 0x80 one from line B; 0 steps the
  // clock by 16 s, 0x80 sends two B-channel octets from line A.
  size_t at = 0;
  while (at < size) {
    uint8_t head = data[at++];
    size_t length = head & 0x7F;
    kvline::ILineLink& link = (head & 0x80) ? *b : *a;
    if (length == 0) {
      if (head & 0x80) {
        const uint8_t octets[] = {0x12, 0x34};
        a->Send(kvline::MakeBData(1 + (at & 1), octets, sizeof(octets)));
      } else {
        clock.Advance(16000);
        exchange.ProcessTimers();
      }
      continue;
    }
    length = std::min(length, size - at);
    if (length > 0) {
      link.Send(kvline::MakeDFrame(data + at, length));
    }
    at += length;
  }
  clock.Advance(600000);
  exchange.ProcessTimers();
  a->Close();
  b->Close();
}

void CheckLineStream(const uint8_t* data, size_t size)
{
  kvline::CLineFrameReader reader;
  size_t half = size / 2;
  reader.Push(data, half);
  reader.Push(data + half, size - half);
  size_t consumed = 0;
  kvline::LineMessage message;
  while (reader.Pop(&message)) {
    std::vector<uint8_t> encoded = kvline::EncodeLineFrame(message);
    if (!kvline::IsValidLineMessage(message) || consumed + encoded.size() > size ||
        !std::equal(encoded.begin(), encoded.end(), data + consumed)) {
      abort();
    }
    consumed += encoded.size();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  CheckCodec(data, size);
  DriveExchange(data, size);
  CheckLineStream(data, size);
  return 0;
}
