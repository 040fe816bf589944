// The subscriber line between an adapter's line port (the user side, TE) and the exchange (the network side, NT).
//
// Layers 1 and 2 are modelled only as far as the package can see them: the line is attached with its MSNs,
// activated, and then carries D-channel layer-3 messages (Q.931, no LAPD) and B-channel octets. A line port
// gets an ILineService (the embedded exchange, or CLineSocketService for a standalone exchange) and calls
// Connect; what it sends goes through the returned ILineLink, what the exchange sends arrives at its ILineSink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvline {

enum class LineMessageType : uint16_t {
  Attach = 1,       // port -> exchange; payload: line name, then each MSN, every string NUL-terminated
  AttachResult = 2, // exchange -> port; Channel: a LineAttachResult
  Activate = 3,     // port -> exchange: layer-1 activation request
  Activated = 4,    // exchange -> port: layer 1 is up (also sent unasked before the network offers a call)
  Deactivated = 5,  // exchange -> port: layer 1 is down (the exchange keeps it up while a line is attached)
  DFrame = 6,       // either way: one layer-3 message
  BData = 7,        // either way: Channel 1 or 2; line octets in wire order, bit 0 of each octet first on the wire
  Detach = 8,       // port -> exchange: unplugged; exchange -> port: the exchange goes away
  Ring = 9,         // port -> exchange: ask the network to offer a call; payload: called, calling[, bearer]
};

enum LineAttachResult : uint32_t {
  LineAttachAccepted = 0,
  LineAttachNameInUse = 1,
  LineAttachMsnInUse = 2,
  LineAttachMalformed = 3,
};

struct LineMessage {
  LineMessageType Type = LineMessageType::Detach;
  uint32_t Channel = 0;
  std::vector<uint8_t> Data;
};

// Largest payload either side sends or accepts: a D-channel frame is at most 260 octets, B-channel chunks are small.
constexpr uint32_t LineMaximumPayload = 4096;

const char* LineMessageTypeName(LineMessageType type);

// Receives what the other side sends. Calls come one at a time per link, possibly from the other side's thread;
// a sink may send on its link from inside a call.
class ILineSink {
public:
  virtual ~ILineSink() = default;
  virtual void OnLineMessage(const LineMessage& message) = 0;
  // The other side is gone (socket closed, exchange stopped). No call follows.
  virtual void OnLineClosed() = 0;
};

// One end of an attached line.
class ILineLink {
public:
  virtual ~ILineLink() = default;
  // False when the line is closed, the message is not valid on the line, or the line is not attached yet
  // (everything but Attach waits for an accepted AttachResult).
  virtual bool Send(const LineMessage& message) = 0;
  // Unplugs: the other side sees Detach or OnLineClosed. After Close returns, the sink is called no more
  // (except when Close is called from inside the sink).
  virtual void Close() = 0;
};

// Where a line port plugs in.
class ILineService {
public:
  virtual ~ILineService() = default;
  // NULL when the service cannot be reached.
  virtual std::unique_ptr<ILineLink> Connect(ILineSink* sink) = 0;
};

// Message builders and readers shared by both sides.
LineMessage MakeAttach(const std::string& lineName, const std::vector<std::string>& msns);
bool ParseAttach(const LineMessage& message, std::string* lineName, std::vector<std::string>* msns);
// The bearer of an offered call: "speech" (the default when none is named), "audio" (3.1 kHz) or "digital"
// (64 kbit/s unrestricted).
LineMessage MakeRing(const std::string& called, const std::string& calling, const std::string& bearer = "");
bool ParseRing(const LineMessage& message, std::string* called, std::string* calling, std::string* bearer = nullptr);
LineMessage MakeDFrame(const uint8_t* frame, size_t length);
LineMessage MakeBData(uint32_t channel, const uint8_t* octets, size_t length);
LineMessage MakeControl(LineMessageType type, uint32_t channel = 0);

// Structural check of a message against the rules of the line (channel range, payload size, strings).
bool IsValidLineMessage(const LineMessage& message);

} // namespace kvline
