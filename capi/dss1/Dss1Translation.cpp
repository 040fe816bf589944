// CAPI-to-DSS1 translation: the DSS1 message for each CAPI request or response, and the CAPI messages made
// from received frames.
#include "wdm.h"

#include "CCapiMessageBuilder.h"
#include "CDss1Message.h"
#include "CapiTraceBits.h"

namespace {

constexpr UCHAR CAUSE_NORMAL_CLEARING = 16;
// Coding standard ITU-T, location: private network serving the local user.
constexpr UCHAR CAUSE_LOCATION_OCTET = 0x81;

// Contents of the charging element: FF FF 73 n 27, then items of a tag, one unread octet and a u32. Each item
// takes six octets but counts five in n.
constexpr ULONG CHARGING_HEADER_LENGTH = 5;
constexpr ULONG CHARGING_ITEM_LENGTH = 6;
constexpr ULONG CHARGING_ITEM_COUNT = 5;
constexpr UCHAR CHARGING_TAG_UNITS = 0x49;
constexpr UCHAR CHARGING_TAG_CURRENCY = 0x4A;
constexpr UCHAR CHARGING_TAG_THIRD = 0x4B;

VOID traceTx(const char* format, ULONG callReference)
{
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, format, callReference);
  }
}

} // namespace

UCHAR CDss1Message::rejectToCause(USHORT reject)
{
  // Q.850 causes for the CAPI 2.0 meanings of Reject.
  switch (reject) {
  case 1: // ignore call
  case 2: // normal call clearing
    return 16;
  case 3: // user busy
    return 17;
  case 4: // requested circuit/channel not available
    return 44;
  case 5: // facility rejected
    return 29;
  case 6: // channel unacceptable
    return 6;
  case 7: // incompatible destination
    return 88;
  case 8: // destination out of order
    return 27;
  default:
    return 21; // call rejected
  }
}

BOOLEAN CDss1Message::buildFromCapi(PUCHAR capiMessage, ULONG callReference)
{
  if (!roomForFrame()) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! no room for a DSS1 frame behind payload offset %d", m_payloadOffset);
    }
    return FALSE;
  }
  USHORT commandWord = capiReadWord(capiMessage + 4);
  switch (commandWord) {
  case CapiAlertReq:
    traceTx("\\/ DSS1_ALERTING (tx) CR %X", callReference);
    setHeader(DSS1_ALERTING, callReference);
    return TRUE;
  case CapiConnectReq:
    traceTx("\\/ DSS1_SETUP (tx) CR %X", callReference);
    setHeader(DSS1_SETUP, callReference);
    return buildSetup(capiMessage);
  case CapiDisconnectReq:
    traceTx("\\/ DSS1_DISCONNECT (tx) CR %X", callReference);
    setHeader(DSS1_DISCONNECT, callReference);
    addCause(CAUSE_NORMAL_CLEARING);
    return TRUE;
  case CapiConnectResp: {
    USHORT reject = capiReadWord(capiMessage + 12);
    if (reject == 0) {
      traceTx("\\/ DSS1_CONNECT (tx) CR %X", callReference);
      setHeader(DSS1_CONNECT, callReference);
      return buildConnect(capiMessage);
    }
    traceTx("\\/ DSS1_DISCONNECT (tx) CR %X", callReference);
    setHeader(DSS1_DISCONNECT, callReference);
    addCause(rejectToCause(reject));
    return TRUE;
  }
  case CapiConnectActiveResp:
    traceTx("\\/ DSS1_CONNECT_ACK (tx) CR %X", callReference);
    setHeader(DSS1_CONNECT_ACKNOWLEDGE, callReference);
    return TRUE;
  case CapiDisconnectResp:
    traceTx("\\/ DSS1_RELEASE_COMPLETE (tx) CR %X", callReference);
    setHeader(DSS1_RELEASE_COMPLETE, callReference);
    return TRUE;
  default:
    if (capiTraceOn(CAPI_DBG_DSS1)) {
      dbPrint(dbError, "! unexpected capi message %X for ETSI translation", commandWord);
    }
    return FALSE;
  }
}

BOOLEAN CDss1Message::buildSetup(PUCHAR capiMessage)
{
  // Every struct is found by the cracker's walk, bounded by the message's total length and aware of the
  // 0xFF escape; a struct that leaves the message counts as absent.
  m_cracker.setMessage(capiMessage);
  CCapiStruct bc = m_cracker.getParameter(CapiBearerCapability);
  if (!bc.isEmpty()) {
    addBearerCapability(bc);
  } else {
    if (capiTraceOn(CAPI_DBG_DSS1)) {
      dbPrint(dbInfo, "?? no bearer capability found");
    }
    USHORT cip = capiReadWord(capiMessage + 12);
    dbPrint(dbInfo, "add BC for CIP %X", cip);
    addBearerCapability(cip);
  }
  addCallingPartyNumber(m_cracker.getParameter(CapiCallingPartyNumber));

  CCapiStruct callingSubaddress = m_cracker.getParameter(CapiCallingPartySubaddress);
  if (!callingSubaddress.isEmpty() && callingSubaddress.contents()[0] == 0) {
    // Type of subaddress NSAP with its extension bit, written back into the application's message too.
    capiMessage[callingSubaddress.contents() - capiMessage] = 0x80;
  }
  addCallingPartySubaddress(callingSubaddress);
  addCalledPartyNumber(m_cracker.getParameter(CapiCalledPartyNumber));
  addCalledPartySubaddress(m_cracker.getParameter(CapiCalledPartySubaddress));
  addLowLayerCompatibility(m_cracker.getParameter(CapiLowLayerCompatibility));
  addHighLayerCompatibility(m_cracker.getParameter(CapiHighLayerCompatibility));
  return TRUE;
}

BOOLEAN CDss1Message::buildConnect(PUCHAR capiMessage)
{
  m_cracker.setMessage(capiMessage);
  addConnectedNumber(m_cracker.getParameter(CapiConnectedNumber));
  addConnectedSubaddress(m_cracker.getParameter(CapiConnectedSubaddress));
  addLowLayerCompatibility(m_cracker.getParameter(CapiLowLayerCompatibility));
  return TRUE;
}

VOID CDss1Message::addStructElement(ULONG id, const CCapiStruct& element)
{
  if (!element.isEmpty()) {
    addInfoElement(id, element.length, element.contents());
  }
}

VOID CDss1Message::addBearerCapability(const CCapiStruct& bc)
{
  addStructElement(DSS1_IE_BEARER_CAPABILITY, bc);
}

VOID CDss1Message::addBearerCapability(USHORT cip)
{
  static const UCHAR speech[] = {0x80, 0x90, 0xA3}; // speech, 64 kbit/s circuit mode, G.711 A-law
  static const UCHAR audio[] = {0x90, 0x90, 0xA3};  // 3.1 kHz audio
  static const UCHAR unrestricted[] = {0x88, 0x90}; // unrestricted digital information
  switch (cip) {
  case 1:
  case 16:
    if (capiTraceOn(CAPI_DBG_DSS1)) {
      dbPrint(dbInfo, "add BC voice, 64kBit, G.711 A-Law");
    }
    addInfoElement(DSS1_IE_BEARER_CAPABILITY, sizeof(speech), speech);
    break;
  case 4:
    addInfoElement(DSS1_IE_BEARER_CAPABILITY, sizeof(audio), audio);
    break;
  default:
    if (capiTraceOn(CAPI_DBG_DSS1)) {
      dbPrint(dbInfo, "add BC  64kBit unrestricted digital data");
    }
    addInfoElement(DSS1_IE_BEARER_CAPABILITY, sizeof(unrestricted), unrestricted);
    break;
  }
}

VOID CDss1Message::addCause(UCHAR cause)
{
  UCHAR contents[2] = {CAUSE_LOCATION_OCTET, static_cast<UCHAR>(cause | 0x80)};
  addInfoElement(DSS1_IE_CAUSE, sizeof(contents), contents);
}

VOID CDss1Message::addConnectedNumber(const CCapiStruct& number)
{
  addStructElement(DSS1_IE_CONNECTED_NUMBER, number);
}

VOID CDss1Message::addConnectedSubaddress(const CCapiStruct& subaddress)
{
  addStructElement(DSS1_IE_CONNECTED_SUBADDRESS, subaddress);
}

VOID CDss1Message::addCallingPartyNumber(const CCapiStruct& number)
{
  addStructElement(DSS1_IE_CALLING_NUMBER, number);
}

VOID CDss1Message::addCallingPartySubaddress(const CCapiStruct& subaddress)
{
  addStructElement(DSS1_IE_CALLING_SUBADDRESS, subaddress);
}

VOID CDss1Message::addCalledPartyNumber(const CCapiStruct& number)
{
  addStructElement(DSS1_IE_CALLED_NUMBER, number);
}

VOID CDss1Message::addCalledPartySubaddress(const CCapiStruct& subaddress)
{
  addStructElement(DSS1_IE_CALLED_SUBADDRESS, subaddress);
}

VOID CDss1Message::addLowLayerCompatibility(const CCapiStruct& llc)
{
  addStructElement(DSS1_IE_LLC, llc);
}

VOID CDss1Message::addHighLayerCompatibility(const CCapiStruct& hlc)
{
  addStructElement(DSS1_IE_HLC, hlc);
}

ULONG CDss1Message::appendStructs(PUCHAR capiMessage, ULONG bufferSize, ULONG offset, const ULONG* ids, ULONG count,
                                  ULONG trailingEmpty) const
{
  PUCHAR p = capiMessage + offset;
  PUCHAR end = capiMessage + bufferSize;
  for (ULONG i = 0; i < count; i++) {
    // Leave one octet for every struct still to come, so that the message stays complete.
    ULONG room = static_cast<ULONG>(end - p) - (count - 1 - i) - trailingEmpty;
    ULONG written = copyInfoElementAsStruct(ids[i], p, room);
    if (capiTraceOn(CAPI_DBG_ELEMENTS)) {
      dbDumpTitled("insert", p, written);
    }
    p += written;
  }
  for (ULONG i = 0; i < trailingEmpty; i++) {
    *p++ = 0;
  }
  return static_cast<ULONG>(p - capiMessage);
}

BOOLEAN CDss1Message::buildCapiMessage(PUCHAR capiMessage, ULONG bufferSize, USHORT commandWord)
{
  static const ULONG connectIndicationElements[] = {
      DSS1_IE_CALLED_NUMBER,
      DSS1_IE_CALLING_NUMBER,
      DSS1_IE_CALLED_SUBADDRESS,
      DSS1_IE_CALLING_SUBADDRESS,
      DSS1_IE_BEARER_CAPABILITY,
      DSS1_IE_LLC,
      DSS1_IE_HLC,
  };
  constexpr ULONG fixedLength = 14;
  if (commandWord != CapiConnectInd || m_frame == NULL) {
    return FALSE;
  }
  if (bufferSize > 0xFFFF) {
    bufferSize = 0xFFFF;
  }
  if (bufferSize < fixedLength + ARRAYSIZE(connectIndicationElements) + 1) {
    return FALSE;
  }
  USHORT cip =
      (infoElement(DSS1_IE_BEARER_CAPABILITY) != NULL && infoElementLength(DSS1_IE_BEARER_CAPABILITY) == 3) ? 1 : 2;
  ULONG length = appendStructs(capiMessage, bufferSize, fixedLength, connectIndicationElements,
                               ARRAYSIZE(connectIndicationElements), 1);
  CCapiMessageBuilder::indicationHeader(capiMessage, static_cast<USHORT>(length), CapiConnectInd, callReferenceValue());
  // The B-channel waits in the ApplID field until the incoming PLCI has taken it.
  capiWriteWord(capiMessage + 2, static_cast<USHORT>(bChannel()));
  capiWriteWord(capiMessage + 12, cip);
  return TRUE;
}

BOOLEAN CDss1Message::buildConnectActiveIndication(PUCHAR capiMessage, ULONG bufferSize, ULONG plci)
{
  static const ULONG connectActiveElements[] = {
      DSS1_IE_CONNECTED_NUMBER,
      DSS1_IE_CONNECTED_SUBADDRESS,
      DSS1_IE_LLC,
  };
  constexpr ULONG fixedLength = 12;
  if (bufferSize > 0xFFFF) {
    bufferSize = 0xFFFF;
  }
  if (bufferSize < fixedLength + ARRAYSIZE(connectActiveElements)) {
    return FALSE;
  }
  ULONG length =
      appendStructs(capiMessage, bufferSize, fixedLength, connectActiveElements, ARRAYSIZE(connectActiveElements), 0);
  CCapiMessageBuilder::indicationHeader(capiMessage, static_cast<USHORT>(length), CapiConnectActiveInd, plci);
  return TRUE;
}

USHORT CDss1Message::capiCause() const
{
  UCHAR cause = causeValue();
  // Cause 38, network out of order, is reported as a layer-1 failure.
  USHORT reason = cause == 0xA6 ? CAPI_REASON_LAYER1_ERROR : static_cast<USHORT>(CAPI_REASON_DSS1_CAUSE | cause);
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "dss1 cause %X -> capi cause %X", cause, reason);
  }
  return reason;
}

ULONG CDss1Message::bChannel() const
{
  ULONG length;
  const UCHAR* contents = elementContents(DSS1_IE_CHANNEL_ID, &length);
  if (contents == NULL || length == 0) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, " ! B-Channel number expected, assume 1");
    }
    return 1;
  }
  static const char* const names[] = {"No B-channel", "B1 channel", "B2 channel", "Any B-channel"};
  ULONG channel = contents[0] & 3;
  if (capiTraceOn(CAPI_DBG_DSS1)) {
    dbPrint(dbInfo, "%s", names[channel]);
  }
  return channel;
}

BOOLEAN CDss1Message::readChargingInfo(DSS1_CHARGING_INFO* charging) const
{
  charging->units = 0;
  charging->currency = 0;
  charging->third = 0;
  ULONG length;
  const UCHAR* contents = elementContents(DSS1_IE_CHARGING, &length);
  if (contents == NULL || length < CHARGING_HEADER_LENGTH || contents[0] != 0xFF || contents[1] != 0xFF ||
      contents[2] != 0x73 || contents[4] != 0x27) {
    return FALSE;
  }
  ULONG remaining = contents[3];
  ULONG position = CHARGING_HEADER_LENGTH;
  while (remaining >= CHARGING_ITEM_COUNT && position + CHARGING_ITEM_LENGTH <= length) {
    UCHAR tag = contents[position];
    ULONG value = capiReadDword(contents + position + 2);
    if (tag == CHARGING_TAG_UNITS) {
      charging->units = value;
      if (capiTraceOn(CAPI_DBG_DSS1)) {
        dbPrint(dbInfo, " found %d charging units", value);
      }
    } else if (tag == CHARGING_TAG_CURRENCY) {
      charging->currency = value;
      if (capiTraceOn(CAPI_DBG_DSS1)) {
        dbPrint(dbInfo, " found charging currency value %d", value);
      }
    } else if (tag == CHARGING_TAG_THIRD) {
      charging->third = value;
    } else {
      break;
    }
    position += CHARGING_ITEM_LENGTH;
    remaining -= CHARGING_ITEM_COUNT;
  }
  return charging->units != 0 || charging->currency != 0 || charging->third != 0;
}
