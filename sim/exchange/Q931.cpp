/*
 * Converts layer-3 messages between octets and a header with a list of elements, and builds or
 * reads the contents of single elements. Decode fills the message, Find picks an element, and the
 * Parse functions take that pointer as it is, null included. For sending, the Make functions
 * supply contents for Add, and Encode writes the elements in the order they were added, without
 * sorting them.
 */
#include "exchange/Q931.h"

namespace kvexchange {

// The object may be reused, as old elements go first. Frame 08 01 85 05 gives call reference 5
// with the flag set and message type SETUP. After an error result, the header fields may be only
// partly updated.
Q931DecodeResult CQ931Message::Decode(const uint8_t* frame, size_t length)
{
  Elements.clear();
  ElementError = false;
  // Three octets suffice only with the dummy call reference; the check after the reference catches
  // a frame with no room for the type.
  if (length < 3) {
    return Q931_DECODE_TOO_SHORT;
  }
  ProtocolDiscriminator = frame[0];
  if (ProtocolDiscriminator != 0x08) {
    return Q931_DECODE_NOT_Q931;
  }
  // Bits 5-8 of the length octet are spare; a basic access uses one octet, the dummy call reference none.
  if ((frame[1] & 0xF0) != 0 || frame[1] > 1) {
    return Q931_DECODE_BAD_CALL_REFERENCE;
  }
  CallReferenceLength = frame[1];
  size_t position = 2;
  CallReference = 0;
  CallReferenceFlag = false;
  if (CallReferenceLength == 1) {
    CallReferenceFlag = (frame[2] & 0x80) != 0;
    CallReference = frame[2] & 0x7F;
    position = 3;
  }
  if (position >= length) {
    return Q931_DECODE_TOO_SHORT;
  }
  MessageType = frame[position++] & 0x7F;

  uint8_t lockedCodeset = 0;
  int nextOnly = -1;
  while (position < length) {
    uint8_t id = frame[position++];
    // The codeset is fixed before nextOnly is cleared, so a non-locking shift covers exactly one
    // element. In 9E 28 01 41 28 01 42 the first 28 belongs to codeset 6 and the second to codeset
    // 0 again.
    uint8_t codeset = nextOnly >= 0 ? static_cast<uint8_t>(nextOnly) : lockedCodeset;
    nextOnly = -1;
    if (id & 0x80) {
      if ((id & 0xF0) == 0x90) {
        // Shift: bit 4 set is non-locking (the next element only).
        if (id & 0x08) {
          nextOnly = id & 0x07;
        } else {
          lockedCodeset = id & 0x07;
        }
        continue;
      }
      CQ931Element element;
      element.Codeset = codeset;
      // The whole octet is kept, value bits included, so Find needs the full octet, such as 0xA1
      // for sending complete.
      element.Id = id;
      element.SingleOctet = true;
      Elements.push_back(element);
      continue;
    }
    // The first test must come first, or the subtraction could wrap. With length 10 and the length
    // octet at position 7, two octets remain, so a stated length of 3 is an error. Elements read
    // before it stay in the list, and the result is still Q931_DECODE_OK.
    if (position >= length || frame[position] > length - position - 1) {
      ElementError = true;
      break;
    }
    size_t elementLength = frame[position++];
    CQ931Element element;
    element.Codeset = codeset;
    element.Id = id;
    element.Contents.assign(frame + position, frame + position + elementLength);
    Elements.push_back(element);
    position += elementLength;
  }
  return Q931_DECODE_OK;
}

std::vector<uint8_t> CQ931Message::Encode() const
{
  std::vector<uint8_t> out;
  out.push_back(ProtocolDiscriminator);
  out.push_back(CallReferenceLength);
  // A length of 0 writes no reference octet; other values than 0 and 1 would not match what
  // follows.
  if (CallReferenceLength == 1) {
    out.push_back(static_cast<uint8_t>((CallReference & 0x7F) | (CallReferenceFlag ? 0x80 : 0)));
  }
  out.push_back(MessageType);
  uint8_t codeset = 0;
  for (const CQ931Element& element : Elements) {
    // The shift is non-locking, so codeset stays 0 and each foreign element gets its own shift:
    // codeset 6 gives 0x9E.
    if (element.Codeset != codeset) {
      out.push_back(static_cast<uint8_t>(0x98 | element.Codeset));
    }
    out.push_back(element.Id);
    if (!element.SingleOctet) {
      // One octet holds the length, so Contents must not exceed 255 octets. Add cuts them to that;
      // code that fills Elements directly has to keep the limit itself.
      out.push_back(static_cast<uint8_t>(element.Contents.size()));
      out.insert(out.end(), element.Contents.begin(), element.Contents.end());
    }
  }
  return out;
}

// Returns the first match, or null. The pointer leads into Elements, so a later Add or Decode can
// invalidate it.
const CQ931Element* CQ931Message::Find(uint8_t id, uint8_t codeset) const
{
  for (const CQ931Element& element : Elements) {
    if (element.Id == id && element.Codeset == codeset) {
      return &element;
    }
  }
  return nullptr;
}

void CQ931Message::Add(uint8_t id, std::vector<uint8_t> contents)
{
  CQ931Element element;
  element.Id = id;
  element.Contents = std::move(contents);
  if (element.Contents.size() > 255) {
    element.Contents.resize(255);
  }
  Elements.push_back(std::move(element));
}

// The octet needs its top bit set, otherwise a receiver would take the next octet as a length.
void CQ931Message::AddSingleOctet(uint8_t octet)
{
  CQ931Element element;
  element.Id = octet;
  element.SingleOctet = true;
  Elements.push_back(element);
}

// Returns null for an unlisted type. Q931IsKnownMessage depends on that, so a new message type
// counts as known only once it has a case here.
const char* Q931MessageName(uint8_t type)
{
  switch (type) {
  case Q931_ALERTING:
    return "ALERTING";
  case Q931_CALL_PROCEEDING:
    return "CALL PROCEEDING";
  case Q931_PROGRESS:
    return "PROGRESS";
  case Q931_SETUP:
    return "SETUP";
  case Q931_CONNECT:
    return "CONNECT";
  case Q931_SETUP_ACKNOWLEDGE:
    return "SETUP ACKNOWLEDGE";
  case Q931_CONNECT_ACKNOWLEDGE:
    return "CONNECT ACKNOWLEDGE";
  case Q931_USER_INFORMATION:
    return "USER INFORMATION";
  case Q931_SUSPEND_REJECT:
    return "SUSPEND REJECT";
  case Q931_RESUME_REJECT:
    return "RESUME REJECT";
  case Q931_SUSPEND:
    return "SUSPEND";
  case Q931_RESUME:
    return "RESUME";
  case Q931_SUSPEND_ACKNOWLEDGE:
    return "SUSPEND ACKNOWLEDGE";
  case Q931_RESUME_ACKNOWLEDGE:
    return "RESUME ACKNOWLEDGE";
  case Q931_DISCONNECT:
    return "DISCONNECT";
  case Q931_RESTART:
    return "RESTART";
  case Q931_RELEASE:
    return "RELEASE";
  case Q931_RESTART_ACKNOWLEDGE:
    return "RESTART ACKNOWLEDGE";
  case Q931_RELEASE_COMPLETE:
    return "RELEASE COMPLETE";
  case Q931_SEGMENT:
    return "SEGMENT";
  case Q931_FACILITY:
    return "FACILITY";
  case Q931_NOTIFY:
    return "NOTIFY";
  case Q931_STATUS_ENQUIRY:
    return "STATUS ENQUIRY";
  case Q931_CONGESTION_CONTROL:
    return "CONGESTION CONTROL";
  case Q931_INFORMATION:
    return "INFORMATION";
  case Q931_STATUS:
    return "STATUS";
  }
  return nullptr;
}

bool Q931IsKnownMessage(uint8_t type)
{
  return Q931MessageName(type) != nullptr;
}

std::vector<uint8_t> MakeCause(uint8_t location, uint8_t cause)
{
  // The top bit marks the last octet of each group: location 2 with cause 19 gives 82 93.
  return {static_cast<uint8_t>(0x80 | (location & 0x0F)), static_cast<uint8_t>(0x80 | (cause & 0x7F))};
}

bool ParseCause(const CQ931Element* element, uint8_t* location, uint8_t* cause)
{
  if (element == nullptr || element->Contents.size() < 2) {
    return false;
  }
  size_t valueAt = 1;
  // Without the extension bit, octet 3a (recommendation) follows octet 3.
  if ((element->Contents[0] & 0x80) == 0) {
    valueAt = 2;
  }
  if (valueAt >= element->Contents.size()) {
    return false;
  }
  *location = element->Contents[0] & 0x0F;
  *cause = element->Contents[valueAt] & 0x7F;
  return true;
}

std::vector<uint8_t> MakeChannelIdentification(uint32_t channel, bool exclusive)
{
  // Channel 1 exclusive gives 0x89, and any channel without exclusive gives 0x83.
  return {static_cast<uint8_t>(0x80 | (exclusive ? 0x08 : 0) | (channel & 0x03))};
}

bool ParseChannelIdentification(const CQ931Element* element, uint32_t* channel, bool* exclusive)
{
  // Only the basic-interface form: no interface identifier, interface type basic.
  if (element == nullptr || element->Contents.empty() || (element->Contents[0] & 0x60) != 0) {
    return false;
  }
  *channel = element->Contents[0] & 0x03;
  *exclusive = (element->Contents[0] & 0x08) != 0;
  return true;
}

std::vector<uint8_t> MakeCalledNumber(const std::string& digits)
{
  // Type unknown, plan ISDN/telephony (E.164).
  std::vector<uint8_t> contents = {0x81};
  contents.insert(contents.end(), digits.begin(), digits.end());
  return contents;
}

std::vector<uint8_t> MakeCallingNumber(const std::string& digits, uint8_t presentation)
{
  // The first octet has no extension bit because the presentation octet follows it.
  std::vector<uint8_t> contents = {0x01, static_cast<uint8_t>(0x80 | presentation)};
  contents.insert(contents.end(), digits.begin(), digits.end());
  return contents;
}

bool ParseNumber(const CQ931Element* element, std::string* digits)
{
  if (element == nullptr) {
    return false;
  }
  size_t position = 0;
  const std::vector<uint8_t>& contents = element->Contents;
  // Skips to the octet with the extension bit, which is the last before the digits: both 81 31 32
  // and 01 80 31 32 give "12". No digits at all is a success with an empty string. If a character
  // is refused, digits holds those before it, so use it only on true.
  while (position < contents.size() && (contents[position] & 0x80) == 0) {
    position++;
  }
  if (position >= contents.size()) {
    return false;
  }
  position++;
  digits->clear();
  for (; position < contents.size(); position++) {
    char digit = static_cast<char>(contents[position] & 0x7F);
    if ((digit < '0' || digit > '9') && digit != '*' && digit != '#') {
      return false;
    }
    digits->push_back(digit);
  }
  return true;
}

std::vector<uint8_t> MakeCallState(uint8_t state)
{
  return {static_cast<uint8_t>(state & 0x3F)};
}

std::vector<uint8_t> MakeChargingElement(uint32_t units, uint32_t currency)
{
  std::vector<uint8_t> contents = {0xFF, 0xFF, 0x73, 0x00, 0x27};
  // Appends one item, low octet first: 3 units become 49 04 03 00 00 00. If both values are 0,
  // only the five leading octets are returned.
  auto item = [&contents](uint8_t tag, uint32_t value) {
    contents.push_back(tag);
    contents.push_back(0x04);
    for (int shift = 0; shift < 32; shift += 8) {
      contents.push_back(static_cast<uint8_t>(value >> shift));
    }
    contents[3] = static_cast<uint8_t>(contents[3] + 5);
  };
  if (units != 0) {
    item(0x49, units);
  }
  if (currency != 0) {
    item(0x4A, currency);
  }
  return contents;
}

} // namespace kvexchange
