// DSS1 (ETSI Q.931) layer-3 messages as they travel on kvusb's D-channel stream: parsed in place from a received
// block, or built octet by octet in the object's own buffer, with the stream's header octets in front.
#pragma once

#include "wintypes.h"
#include "CMessageCracker.h"

// Message types kvcapi sends and receives.
constexpr ULONG DSS1_ALERTING = 0x01;
constexpr ULONG DSS1_CALL_PROCEEDING = 0x02;
constexpr ULONG DSS1_SETUP = 0x05;
constexpr ULONG DSS1_CONNECT = 0x07;
constexpr ULONG DSS1_SETUP_ACKNOWLEDGE = 0x0D;
constexpr ULONG DSS1_CONNECT_ACKNOWLEDGE = 0x0F;
constexpr ULONG DSS1_USER_INFORMATION = 0x20;
constexpr ULONG DSS1_DISCONNECT = 0x45;
constexpr ULONG DSS1_RELEASE = 0x4D;
constexpr ULONG DSS1_RELEASE_COMPLETE = 0x5A;
constexpr ULONG DSS1_FACILITY = 0x62;
constexpr ULONG DSS1_STATUS_ENQUIRY = 0x75;
constexpr ULONG DSS1_STATUS = 0x7D;

// Information-element identifiers of codeset 0 that kvcapi reads or writes.
constexpr ULONG DSS1_IE_BEARER_CAPABILITY = 0x04;
constexpr ULONG DSS1_IE_CAUSE = 0x08;
constexpr ULONG DSS1_IE_CALL_STATE = 0x14;
constexpr ULONG DSS1_IE_CHANNEL_ID = 0x18;
constexpr ULONG DSS1_IE_PROGRESS = 0x1E;
constexpr ULONG DSS1_IE_DISPLAY = 0x28;
constexpr ULONG DSS1_IE_DATE_TIME = 0x29;
constexpr ULONG DSS1_IE_KEYPAD = 0x2C;
constexpr ULONG DSS1_IE_CHARGING = 0x32;
constexpr ULONG DSS1_IE_CONNECTED_NUMBER = 0x4C;
constexpr ULONG DSS1_IE_CONNECTED_SUBADDRESS = 0x4D;
constexpr ULONG DSS1_IE_CALLING_NUMBER = 0x6C;
constexpr ULONG DSS1_IE_CALLING_SUBADDRESS = 0x6D;
constexpr ULONG DSS1_IE_CALLED_NUMBER = 0x70;
constexpr ULONG DSS1_IE_CALLED_SUBADDRESS = 0x71;
constexpr ULONG DSS1_IE_REDIRECTING_NUMBER = 0x74;
constexpr ULONG DSS1_IE_REDIRECTION_NUMBER = 0x76;
constexpr ULONG DSS1_IE_LLC = 0x7C;
constexpr ULONG DSS1_IE_HLC = 0x7D;
constexpr ULONG DSS1_IE_USER_USER = 0x7E;

constexpr ULONG DSS1_PROTOCOL_DISCRIMINATOR = 0x08;
constexpr ULONG DSS1_CALL_REFERENCE_FLAG = 0x80;
// Size of the build buffer, the layer-1 header octets included.
constexpr ULONG DSS1_MAX_FRAME_LENGTH = 265;
// Protocol discriminator, call-reference length, one call-reference octet, message type.
constexpr ULONG DSS1_HEADER_LENGTH = 4;

// What the charging element 0x32 carried; each value is 0 when its item was absent.
struct DSS1_CHARGING_INFO {
  ULONG units;
  ULONG currency;
  ULONG third;
};

class CDss1Message {
public:
  CDss1Message();
  CDss1Message(const CDss1Message&) = delete;
  CDss1Message& operator=(const CDss1Message&) = delete;

  // frame is the first octet behind the layer-1 header; length counts the octets from there.
  virtual VOID parse(PUCHAR frame, ULONG length);
  virtual VOID reset(ULONG payloadOffset);

  // Starts a frame: 08 01 CR type behind the payload-offset octets.
  VOID setHeader(ULONG messageType, ULONG callReference);
  VOID putOctet(UCHAR octet);
  // Adds nothing (and answers FALSE) when the element does not fit the build buffer.
  BOOLEAN addInfoElement(ULONG id, ULONG length, const UCHAR* contents);
  VOID scan();

  ULONG messageType() const { return m_messageType; }
  ULONG protocolDiscriminator() const { return m_protocolDiscriminator; }
  // First call-reference octet as received, flag included.
  ULONG callReference() const { return m_callReference; }
  ULONG callReferenceValue() const { return m_callReference & 0x7F; }
  ULONG payloadOffset() const { return m_payloadOffset; }
  // The frame being built, payload-offset octets included, for sending.
  PUCHAR frame() { return m_buffer; }
  ULONG frameLength() const { return m_length; }
  // FALSE when the payload offset leaves no room for a header (or after a parse): there is no frame to send.
  BOOLEAN roomForFrame() const { return m_writePointer != NULL; }

  // Element table. After a scan the pointer is at the element's length octet, after adding at its contents.
  PUCHAR infoElement(ULONG id) const;
  // Octets of contents that lie inside the frame (a received length octet may claim more).
  ULONG infoElementLength(ULONG id) const;
  // Writes the element as a CAPI struct (length octet, contents) into dest; an absent element, or one longer
  // than room allows, gives the empty struct. Answers the octets written, 0 when room is 0.
  ULONG copyInfoElementAsStruct(ULONG id, PUCHAR dest, ULONG room) const;
  // The cause value octet (extension bit included) of the cause element, 0 without one.
  UCHAR causeValue() const;

  // CAPI-to-DSS1 translation.
  BOOLEAN buildFromCapi(PUCHAR capiMessage, ULONG callReference);
  // 0x8202 builds CONNECT_IND from the parsed SETUP into capiMessage; other command words build nothing.
  BOOLEAN buildCapiMessage(PUCHAR capiMessage, ULONG bufferSize, USHORT commandWord);
  // CONNECT_ACTIVE_IND from the parsed CONNECT: connected number, connected subaddress and LLC.
  BOOLEAN buildConnectActiveIndication(PUCHAR capiMessage, ULONG bufferSize, ULONG plci);
  USHORT capiCause() const;
  ULONG bChannel() const;
  // Reads the charging element; FALSE when the frame carries no charging information.
  BOOLEAN readChargingInfo(DSS1_CHARGING_INFO* charging) const;

  // The bearer capability for a CIP value; the cause element for a Q.850 cause value.
  VOID addBearerCapability(USHORT cip);
  VOID addCause(UCHAR cause);
  // Element adders: each takes a CAPI struct and adds nothing for an empty one.
  VOID addBearerCapability(const CCapiStruct& bc);
  VOID addConnectedNumber(const CCapiStruct& number);
  VOID addConnectedSubaddress(const CCapiStruct& subaddress);
  VOID addCallingPartyNumber(const CCapiStruct& number);
  VOID addCallingPartySubaddress(const CCapiStruct& subaddress);
  VOID addCalledPartyNumber(const CCapiStruct& number);
  VOID addCalledPartySubaddress(const CCapiStruct& subaddress);
  VOID addLowLayerCompatibility(const CCapiStruct& llc);
  VOID addHighLayerCompatibility(const CCapiStruct& hlc);

  // DSS1 cause sent for a rejecting CONNECT_RESP.
  static UCHAR rejectToCause(USHORT reject);

  CMessageCracker& cracker() { return m_cracker; }

  enum ElementSlot {
    SlotBearerCapability,
    SlotCause,
    SlotCallState,
    SlotChannelId,
    SlotProgress,
    SlotDisplay,
    SlotDateTime,
    SlotKeypad,
    SlotCharging,
    SlotConnectedNumber,
    SlotConnectedSubaddress,
    SlotCallingNumber,
    SlotCallingSubaddress,
    SlotCalledNumber,
    SlotCalledSubaddress,
    SlotRedirectingNumber,
    SlotRedirectionNumber,
    SlotLowLayerCompatibility,
    SlotHighLayerCompatibility,
    SlotUserUser,
    SlotCount,
    SlotDumpOnly = SlotCount,
    SlotUnknown
  };

private:
  VOID clearElements();
  const UCHAR* elementContents(ULONG id, ULONG* length) const;
  VOID setInfoElement(ULONG id, ULONG length, PUCHAR pointer);
  VOID addStructElement(ULONG id, const CCapiStruct& element);
  BOOLEAN buildSetup(PUCHAR capiMessage);
  BOOLEAN buildConnect(PUCHAR capiMessage);
  // Appends the elements as CAPI structs from offset, then trailingEmpty empty structs; answers the new length.
  ULONG appendStructs(PUCHAR capiMessage, ULONG bufferSize, ULONG offset, const ULONG* ids, ULONG count,
                      ULONG trailingEmpty) const;

  PUCHAR m_frame;
  PUCHAR m_cursor;
  PUCHAR m_writePointer;
  PUCHAR m_end;
  ULONG m_length;
  ULONG m_protocolDiscriminator;
  ULONG m_callReference;
  ULONG m_payloadOffset;
  ULONG m_messageType;
  UCHAR m_buffer[DSS1_MAX_FRAME_LENGTH];
  BOOLEAN m_dumpElements;
  PUCHAR m_elements[SlotCount];
  UCHAR m_elementLengths[SlotCount];
  CMessageCracker m_cracker;
};
