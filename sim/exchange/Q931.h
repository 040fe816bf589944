// Q.931 / ETSI EN 300 403-1 layer-3 messages as the network side reads and writes them.
// Written from the standard on its own, so that it checks the CAPI engine's coder rather than sharing its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvexchange {

enum Q931MessageType : uint8_t {
  Q931_ALERTING = 0x01,
  Q931_CALL_PROCEEDING = 0x02,
  Q931_PROGRESS = 0x03,
  Q931_SETUP = 0x05,
  Q931_CONNECT = 0x07,
  Q931_SETUP_ACKNOWLEDGE = 0x0D,
  Q931_CONNECT_ACKNOWLEDGE = 0x0F,
  Q931_USER_INFORMATION = 0x20,
  Q931_SUSPEND_REJECT = 0x21,
  Q931_RESUME_REJECT = 0x22,
  Q931_SUSPEND = 0x25,
  Q931_RESUME = 0x26,
  Q931_SUSPEND_ACKNOWLEDGE = 0x2D,
  Q931_RESUME_ACKNOWLEDGE = 0x2E,
  Q931_DISCONNECT = 0x45,
  Q931_RESTART = 0x46,
  Q931_RELEASE = 0x4D,
  Q931_RESTART_ACKNOWLEDGE = 0x4E,
  Q931_RELEASE_COMPLETE = 0x5A,
  Q931_SEGMENT = 0x60,
  Q931_FACILITY = 0x62,
  Q931_NOTIFY = 0x6E,
  Q931_STATUS_ENQUIRY = 0x75,
  Q931_CONGESTION_CONTROL = 0x79,
  Q931_INFORMATION = 0x7B,
  Q931_STATUS = 0x7D,
};

enum Q931ElementId : uint8_t {
  Q931_IE_BEARER_CAPABILITY = 0x04,
  Q931_IE_CAUSE = 0x08,
  Q931_IE_CALL_STATE = 0x14,
  Q931_IE_CHANNEL_IDENTIFICATION = 0x18,
  Q931_IE_PROGRESS_INDICATOR = 0x1E,
  Q931_IE_DISPLAY = 0x28,
  Q931_IE_KEYPAD_FACILITY = 0x2C,
  Q931_IE_CHARGING = 0x32, // the system's own charging element, see MakeChargingElement
  Q931_IE_CONNECTED_NUMBER = 0x4C,
  Q931_IE_CALLING_PARTY_NUMBER = 0x6C,
  Q931_IE_CALLING_PARTY_SUBADDRESS = 0x6D,
  Q931_IE_CALLED_PARTY_NUMBER = 0x70,
  Q931_IE_CALLED_PARTY_SUBADDRESS = 0x71,
  Q931_IE_LOW_LAYER_COMPATIBILITY = 0x7C,
  Q931_IE_HIGH_LAYER_COMPATIBILITY = 0x7D,
  Q931_IE_RESTART_INDICATOR = 0x79,
  Q931_IE_SENDING_COMPLETE = 0xA1,
};

// Q.850 cause values the exchange produces.
enum Q931Cause : uint8_t {
  Q931_CAUSE_UNALLOCATED_NUMBER = 1,
  Q931_CAUSE_NORMAL_CLEARING = 16,
  Q931_CAUSE_USER_BUSY = 17,
  Q931_CAUSE_NO_USER_RESPONDING = 18,
  Q931_CAUSE_NO_ANSWER = 19,
  Q931_CAUSE_CALL_REJECTED = 21,
  Q931_CAUSE_DESTINATION_OUT_OF_ORDER = 27,
  Q931_CAUSE_INVALID_NUMBER_FORMAT = 28,
  Q931_CAUSE_RESPONSE_TO_STATUS_ENQUIRY = 30,
  Q931_CAUSE_NORMAL_UNSPECIFIED = 31,
  Q931_CAUSE_NO_CHANNEL_AVAILABLE = 34,
  Q931_CAUSE_TEMPORARY_FAILURE = 41,
  Q931_CAUSE_CHANNEL_NOT_AVAILABLE = 44,
  Q931_CAUSE_INVALID_CALL_REFERENCE = 81,
  Q931_CAUSE_MANDATORY_IE_MISSING = 96,
  Q931_CAUSE_MESSAGE_TYPE_NONEXISTENT = 97,
  Q931_CAUSE_INVALID_IE_CONTENTS = 100,
  Q931_CAUSE_MESSAGE_NOT_COMPATIBLE = 101,
  Q931_CAUSE_RECOVERY_ON_TIMER_EXPIRY = 102,
};

// Location of a cause (Q.850 table 1).
enum Q931Location : uint8_t {
  Q931_LOCATION_USER = 0,
  Q931_LOCATION_PRIVATE_LOCAL = 1,
  Q931_LOCATION_PUBLIC_LOCAL = 2,
  Q931_LOCATION_PUBLIC_REMOTE = 4,
};

struct CQ931Element {
  uint8_t Codeset = 0;
  uint8_t Id = 0;
  bool SingleOctet = false;
  std::vector<uint8_t> Contents;
};

enum Q931DecodeResult {
  Q931_DECODE_OK,
  Q931_DECODE_TOO_SHORT,          // fewer octets than a header: ignored (5.8.1)
  Q931_DECODE_NOT_Q931,           // another protocol discriminator: ignored (5.8.2)
  Q931_DECODE_BAD_CALL_REFERENCE, // call reference length not valid on a basic access: ignored (5.8.3.1)
};

class CQ931Message {
public:
  CQ931Message() = default;
  CQ931Message(uint8_t type, uint16_t callReference, bool flag)
      : CallReference(callReference), CallReferenceFlag(flag), MessageType(type)
  {
  }

  // Header errors make the whole message void; an element that runs past the end is dropped and noted in
  // ElementError, so that the receiver answers it as an element content error.
  Q931DecodeResult Decode(const uint8_t* frame, size_t length);
  std::vector<uint8_t> Encode() const;

  const CQ931Element* Find(uint8_t id, uint8_t codeset = 0) const;
  void Add(uint8_t id, std::vector<uint8_t> contents);
  void AddSingleOctet(uint8_t octet);

  uint8_t ProtocolDiscriminator = 0x08;
  uint8_t CallReferenceLength = 1; // 0: the dummy call reference
  uint16_t CallReference = 0;
  bool CallReferenceFlag = false; // set in messages sent by the side that did not assign the call reference
  uint8_t MessageType = 0;
  bool ElementError = false;
  std::vector<CQ931Element> Elements;
};

const char* Q931MessageName(uint8_t type);
bool Q931IsKnownMessage(uint8_t type);

// Element contents.
std::vector<uint8_t> MakeCause(uint8_t location, uint8_t cause);
// Cause value without the extension bit; false when the element is absent or too short.
bool ParseCause(const CQ931Element* element, uint8_t* location, uint8_t* cause);

// Basic-access channel identification: channel 0 none, 1 B1, 2 B2, 3 any.
std::vector<uint8_t> MakeChannelIdentification(uint32_t channel, bool exclusive);
bool ParseChannelIdentification(const CQ931Element* element, uint32_t* channel, bool* exclusive);

std::vector<uint8_t> MakeCalledNumber(const std::string& digits);
// presentation: octet 3a of the calling party number (screening and presentation indicators).
std::vector<uint8_t> MakeCallingNumber(const std::string& digits, uint8_t presentation);
// The digits of a number element, behind its octet 3 and any octet 3a.
bool ParseNumber(const CQ931Element* element, std::string* digits);

std::vector<uint8_t> MakeCallState(uint8_t state);

// Charging element 0x32 in the system's own coding: FF FF 73 n 27, then items {tag, 04, u32 little-endian}
// with tag 0x49 charging units and 0x4A amount in national currency. Values of 0 are left out.
std::vector<uint8_t> MakeChargingElement(uint32_t units, uint32_t currency);

} // namespace kvexchange
