/*
 * Builds, reads and checks the messages that pass over a subscriber line. Attach and Ring carry
 * text as NUL-terminated strings packed into Data: their Make functions pack through AppendString,
 * and their Parse functions unpack through SplitStrings before applying the rules of the type.
 * IsValidLineMessage reuses the same parsers, so an Attach or Ring accepted there can also be
 * parsed by the receiver. The functions share no state and need no order of calls.
 */
#include "line/LineLink.h"

namespace kvline {

const char* LineMessageTypeName(LineMessageType type)
{
  switch (type) {
  case LineMessageType::Attach:
    return "Attach";
  case LineMessageType::AttachResult:
    return "AttachResult";
  case LineMessageType::Activate:
    return "Activate";
  case LineMessageType::Activated:
    return "Activated";
  case LineMessageType::Deactivated:
    return "Deactivated";
  case LineMessageType::DFrame:
    return "DFrame";
  case LineMessageType::BData:
    return "BData";
  case LineMessageType::Detach:
    return "Detach";
  case LineMessageType::Ring:
    return "Ring";
  }
  // Reached by a number outside the enum, which a cast from a received 16-bit type can yield.
  return "?";
}

// The text must hold no NUL itself, since SplitStrings would read it back as two strings.
static void AppendString(std::vector<uint8_t>& out, const std::string& text)
{
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Splits a payload of NUL-terminated strings; false when the last one is not terminated or one holds a NUL-less tail.
static bool SplitStrings(const std::vector<uint8_t>& data, std::vector<std::string>* parts)
{
  parts->clear();
  if (!data.empty() && data.back() != 0) {
    return false;
  }
  std::string current;
  // Each NUL closes one string, so the octets '1' '2' 0 0 give "12" and an empty string. An empty
  // payload passes with no parts, so callers check the count.
  for (uint8_t octet : data) {
    if (octet == 0) {
      parts->push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(octet));
    }
  }
  return true;
}

LineMessage MakeAttach(const std::string& lineName, const std::vector<std::string>& msns)
{
  LineMessage message;
  message.Type = LineMessageType::Attach;
  AppendString(message.Data, lineName);
  for (const std::string& msn : msns) {
    AppendString(message.Data, msn);
  }
  return message;
}

bool ParseAttach(const LineMessage& message, std::string* lineName, std::vector<std::string>* msns)
{
  std::vector<std::string> parts;
  // The outputs are written only after every check has passed. A line name without MSNs is enough,
  // but an empty MSN is refused.
  if (message.Type != LineMessageType::Attach || !SplitStrings(message.Data, &parts) || parts.empty() ||
      parts[0].empty()) {
    return false;
  }
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i].empty()) {
      return false;
    }
  }
  *lineName = parts[0];
  msns->assign(parts.begin() + 1, parts.end());
  return true;
}

LineMessage MakeRing(const std::string& called, const std::string& calling, const std::string& bearer)
{
  LineMessage message;
  message.Type = LineMessageType::Ring;
  AppendString(message.Data, called);
  AppendString(message.Data, calling);
  // Leaving the bearer out gives the two-string form, which ParseRing reads as speech; an empty
  // third string would be refused there.
  if (!bearer.empty()) {
    AppendString(message.Data, bearer);
  }
  return message;
}

bool ParseRing(const LineMessage& message, std::string* called, std::string* calling, std::string* bearer)
{
  std::vector<std::string> parts;
  // The calling number may be empty, the called one may not.
  if (message.Type != LineMessageType::Ring || !SplitStrings(message.Data, &parts) ||
      (parts.size() != 2 && parts.size() != 3) || parts[0].empty()) {
    return false;
  }
  std::string named = parts.size() == 3 ? parts[2] : "speech";
  if (named != "speech" && named != "audio" && named != "digital") {
    return false;
  }
  *called = parts[0];
  *calling = parts[1];
  if (bearer != nullptr) {
    *bearer = named;
  }
  return true;
}

LineMessage MakeDFrame(const uint8_t* frame, size_t length)
{
  LineMessage message;
  message.Type = LineMessageType::DFrame;
  message.Data.assign(frame, frame + length);
  return message;
}

LineMessage MakeBData(uint32_t channel, const uint8_t* octets, size_t length)
{
  LineMessage message;
  message.Type = LineMessageType::BData;
  message.Channel = channel;
  message.Data.assign(octets, octets + length);
  return message;
}

LineMessage MakeControl(LineMessageType type, uint32_t channel)
{
  LineMessage message;
  message.Type = type;
  message.Channel = channel;
  return message;
}

bool IsValidLineMessage(const LineMessage& message)
{
  if (message.Data.size() > LineMaximumPayload) {
    return false;
  }
  // There is no default case: a type number outside the enum leaves the switch and is refused
  // below. Channel is checked for BData alone.
  switch (message.Type) {
  case LineMessageType::Attach: {
    std::string name;
    std::vector<std::string> msns;
    return ParseAttach(message, &name, &msns);
  }
  case LineMessageType::Ring: {
    std::string called, calling;
    return ParseRing(message, &called, &calling);
  }
  case LineMessageType::DFrame:
    return !message.Data.empty();
  case LineMessageType::BData:
    return (message.Channel == 1 || message.Channel == 2) && !message.Data.empty();
  case LineMessageType::AttachResult:
  case LineMessageType::Activate:
  case LineMessageType::Activated:
  case LineMessageType::Deactivated:
  case LineMessageType::Detach:
    return message.Data.empty();
  }
  return false;
}

} // namespace kvline
