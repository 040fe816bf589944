// The CAPI messages a connection builds, parameter by parameter, its parameter structs and what it takes from
// received messages.
#include <new>

#include "CCapiMessageHandler.h"
#include "CCapiPortNT.h"
#include "CMessageCracker.h"
#include "CapiFields.h"
#include "IsdnTrace.h"

namespace {

constexpr UCHAR PresentationAllowed = 0x80;
constexpr UCHAR PresentationRestricted = 0x81;
constexpr ULONG MaxMsnCharacters = 128;
constexpr ULONG MaxLlcContent = 16;
constexpr ULONG MaxReceivedLlcContent = 21;
constexpr USHORT B1AsyncV110 = 2;
constexpr USHORT B2LapdX25 = 3;
constexpr USHORT B3Iso8208 = 2;
constexpr UCHAR LapdModulo = 128;
constexpr USHORT X25Modulo = 8;
constexpr ULONG MaxDteDigits = 15;
constexpr ULONG MaxStructContent = 254;
constexpr ULONG AdditionalInfoParts = 6;
constexpr USHORT NoBChannel = 2;

// Writes parameters behind a message header.
class ParameterWriter {
public:
  explicit ParameterWriter(PUCHAR parameters) : m_start(parameters), m_at(parameters) {}

  void u8(UCHAR value) { *m_at++ = value; }
  void u16(USHORT value)
  {
    u8(static_cast<UCHAR>(value));
    u8(static_cast<UCHAR>(value >> 8));
  }
  void u32(ULONG value)
  {
    u16(static_cast<USHORT>(value));
    u16(static_cast<USHORT>(value >> 16));
  }
  void empty() { u8(0); }
  // A stored struct whole; null is an empty struct.
  void copy(const UCHAR* structure)
  {
    if (structure == nullptr) {
      empty();
      return;
    }
    RtlCopyMemory(m_at, structure, structure[0] + 1u);
    m_at += structure[0] + 1u;
  }
  void advance(ULONG count) { m_at += count; }
  PUCHAR at() const { return m_at; }
  ULONG length() const { return static_cast<ULONG>(m_at - m_start); }

private:
  PUCHAR m_start;
  PUCHAR m_at;
};

} // namespace

// ---- sending ------------------------------------------------------------------------------------------------

USHORT CCapiMessageHandler::sendMessage(PUCHAR buffer, USHORT commandWord, ULONG parameterLength, USHORT number)
{
  capiSetWord(buffer, CAPI_OFFSET_TOTAL_LENGTH, static_cast<USHORT>(CAPI_MESSAGE_HEADER_SIZE + parameterLength));
  capiSetWord(buffer, CAPI_OFFSET_APPL_ID, static_cast<USHORT>(m_port->getApplicationId()));
  capiSetWord(buffer, CAPI_OFFSET_COMMAND, commandWord);
  capiSetWord(buffer, CAPI_OFFSET_MESSAGE_NUMBER, number);
  traceMessage(buffer);
  ULONG result = m_port->putMessage(buffer);
  if (result != 0) {
    ISDNTRACE(ISDN_ERROR, dbError, " !! putMessage failed %X", result);
  }
  return static_cast<USHORT>(result);
}

USHORT CCapiMessageHandler::sendRequest(USHORT commandWord, ULONG parameterLength, USHORT number)
{
  return sendMessage(m_requestBuffer, commandWord, parameterLength, number);
}

USHORT CCapiMessageHandler::sendResponse(USHORT commandWord, ULONG parameterLength)
{
  return sendMessage(m_responseBuffer, commandWord, parameterLength, m_responseNumber);
}

ULONG CCapiMessageHandler::insertBProtocol(PUCHAR destination)
{
  ParameterWriter out(destination + 1);
  out.u16(m_b1Protocol);
  out.u16(m_b2Protocol);
  out.u16(m_b3Protocol);
  if (m_b1Protocol == B1AsyncV110) {
    out.u8(8);
    out.u16(m_bitRate);
    out.u16(m_bitsPerCharacter);
    out.u16(m_parity);
    out.u16(m_stopBits);
  } else {
    out.empty();
  }
  if (m_b2Protocol == B2LapdX25) {
    out.u8(5);
    out.u8(static_cast<UCHAR>(m_tei * 2 + 1));
    out.u8(0);
    out.u8(LapdModulo);
    out.u8(static_cast<UCHAR>(m_b2WindowSize));
    out.empty();
  } else {
    out.empty();
  }
  if (m_b3Protocol == B3Iso8208) {
    USHORT incoming = m_pvcMode != 0 ? static_cast<USHORT>(m_pvcChannel + 1) : 0;
    USHORT twoWay = m_pvcMode != 0 ? 0 : static_cast<USHORT>(m_x25ChannelBase * 256 + 1);
    out.u8(16);
    out.u16(incoming);
    out.u16(incoming);
    out.u16(twoWay);
    out.u16(twoWay);
    out.u16(0);
    out.u16(0);
    out.u16(X25Modulo);
    out.u16(m_b3WindowSize);
  } else {
    out.empty();
  }
  destination[0] = static_cast<UCHAR>(out.length());
  return out.length() + 1;
}

ULONG CCapiMessageHandler::insertAdditionalInfo(PUCHAR destination)
{
  ParameterWriter out(destination + 1);
  out.empty();
  out.empty();
  out.copy(m_userUserData.bytes);
  out.empty();
  for (ULONG part = 4; part < AdditionalInfoParts; part++) {
    out.empty();
  }
  destination[0] = static_cast<UCHAR>(out.length());
  return out.length() + 1;
}

ULONG CCapiMessageHandler::insertCallParam(ULONG index, PUCHAR destination)
{
  ParameterWriter out(destination);
  switch (index) {
  case 1:
    out.copy(m_calledSubaddress.bytes);
    break;
  case 2:
    out.copy(m_callingNumber.bytes);
    break;
  case 4:
    return insertBProtocol(destination);
  case 6:
    out.copy(m_llc.bytes);
    break;
  case 3:
  case 5:
  case 7:
  case 8:
    out.empty();
    break;
  default:
    ISDNTRACE(ISDN_ERROR, dbError, "insert unknow call param %X", index);
    out.empty();
    break;
  }
  return out.length();
}

ULONG CCapiMessageHandler::insertNcpi(PUCHAR destination)
{
  ParameterWriter out(destination);
  out.copy(m_ncpiOut);
  return out.length();
}

USHORT CCapiMessageHandler::connectRequest()
{
  USHORT number = m_port->nextMessageNumber();
  m_plci = number;
  ISDNTRACE(ISDN_GENERAL, dbInfo, "assign temp PLCI 0x%X (%d)", number, number);
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_controller);
  out.u16(m_cipValue);
  out.copy(m_calledNumber.bytes);
  out.advance(insertCallParam(2, out.at()));
  out.advance(insertCallParam(1, out.at()));
  out.advance(insertCallParam(3, out.at()));
  out.advance(insertCallParam(4, out.at()));
  out.advance(insertCallParam(5, out.at()));
  out.advance(insertCallParam(6, out.at()));
  out.advance(insertCallParam(7, out.at()));
  out.advance(insertAdditionalInfo(out.at()));
  return sendRequest(CapiConnectReq, out.length(), number);
}

USHORT CCapiMessageHandler::listenRequest(ULONG cipMask)
{
  USHORT number = m_port->nextMessageNumber();
  m_listenTag = number;
  ISDNTRACE(ISDN_GENERAL, dbInfo, "assign temp PLCI 0x%X (%d)", number, number);
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_controller);
  out.u32(m_infoMask);
  out.u32(cipMask);
  out.u32(m_cipMask2);
  out.copy(m_callingNumber.bytes);
  out.empty();
  return sendRequest(CapiListenReq, out.length(), number);
}

USHORT CCapiMessageHandler::alertRequest()
{
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_plci);
  out.u8(AdditionalInfoParts);
  for (ULONG part = 0; part < AdditionalInfoParts; part++) {
    out.empty();
  }
  return sendRequest(CapiAlertReq, out.length(), m_port->nextMessageNumber());
}

USHORT CCapiMessageHandler::disconnectRequest()
{
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_plci);
  out.empty();
  return sendRequest(CapiDisconnectReq, out.length(), m_port->nextMessageNumber());
}

USHORT CCapiMessageHandler::connectB3Request()
{
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_plci);
  out.advance(insertNcpi(out.at()));
  return sendRequest(CapiConnectB3Req, out.length(), m_port->nextMessageNumber());
}

USHORT CCapiMessageHandler::disconnectB3Request()
{
  ParameterWriter out(m_requestBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_ncci);
  out.advance(insertNcpi(out.at()));
  return sendRequest(CapiDisconnectB3Req, out.length(), m_port->nextMessageNumber());
}

USHORT CCapiMessageHandler::connectResponse(ULONG plci, USHORT reject)
{
  ParameterWriter out(m_responseBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(plci);
  out.u16(reject);
  if (reject != 0) {
    out.empty();
  } else {
    out.advance(insertCallParam(4, out.at()));
    out.copy(m_callingNumber.bytes);
    out.empty();
    out.copy(m_llc.bytes);
    out.empty();
  }
  return sendResponse(CapiConnectResp, out.length());
}

USHORT CCapiMessageHandler::plciResponse(USHORT commandWord, ULONG plci)
{
  ParameterWriter out(m_responseBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(plci);
  return sendResponse(commandWord, out.length());
}

USHORT CCapiMessageHandler::ncciResponse(USHORT commandWord, ULONG ncci)
{
  return plciResponse(commandWord, ncci);
}

USHORT CCapiMessageHandler::connectB3Response()
{
  ParameterWriter out(m_responseBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_ncci);
  out.u16(0);
  out.advance(insertNcpi(out.at()));
  return sendResponse(CapiConnectB3Resp, out.length());
}

USHORT CCapiMessageHandler::dataB3Response(USHORT handle)
{
  ParameterWriter out(m_responseBuffer + CAPI_MESSAGE_HEADER_SIZE);
  out.u32(m_ncci);
  out.u16(handle);
  return sendResponse(CapiDataB3Resp, out.length());
}

// ---- parameter structs ----------------------------------------------------------------------------------------

void CCapiMessageHandler::setMsn(const char* text)
{
  if (text == nullptr) {
    m_callingNumber.clear();
    return;
  }
  ULONG length = 0;
  while (text[length] != 0) {
    length++;
  }
  if (length > MaxMsnCharacters) {
    ISDNTRACE(ISDN_ERROR, dbError, "! MSN out too long %d > %d", length, MaxMsnCharacters);
    length = MaxMsnCharacters - 1;
  }
  m_callingNumber.bytes[0] = static_cast<UCHAR>(length + 2);
  m_callingNumber.bytes[1] = 0;
  m_callingNumber.bytes[2] = m_cipValue != 0 ? PresentationAllowed : PresentationRestricted;
  RtlCopyMemory(m_callingNumber.bytes + 3, text, length);
}

void CCapiMessageHandler::setLlc(const UCHAR* llc)
{
  if (llc == nullptr || llc[0] == 0) {
    m_llc.clear();
    return;
  }
  ULONG length = llc[0] > MaxLlcContent ? MaxLlcContent : llc[0];
  m_llc.bytes[0] = static_cast<UCHAR>(length);
  RtlCopyMemory(m_llc.bytes + 1, llc + 1, length);
}

bool CCapiMessageHandler::setBitRate(ULONG value)
{
  static const ULONG rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
  for (ULONG rate : rates) {
    if (rate == value) {
      m_bitRate = static_cast<USHORT>(value);
      return true;
    }
  }
  return false;
}

bool CCapiMessageHandler::setParity(ULONG value)
{
  if (value > 2) {
    return false;
  }
  m_parity = static_cast<USHORT>(value);
  return true;
}

bool CCapiMessageHandler::setBitsPerCharacter(ULONG value)
{
  if (value != 7 && value != 8) {
    return false;
  }
  m_bitsPerCharacter = static_cast<USHORT>(value);
  return true;
}

bool CCapiMessageHandler::setStopBits(ULONG value)
{
  if (value > 1) {
    return false;
  }
  m_stopBits = static_cast<USHORT>(value);
  return true;
}

void CCapiMessageHandler::setDataSizeAndGlobalConfiguration(ULONG value)
{
  m_maxDataLength = static_cast<USHORT>(value);
  m_globalConfiguration = static_cast<USHORT>(value >> 16);
}

static ULONG digitCount(const char* text)
{
  ULONG count = 0;
  while (text != nullptr && text[count] != 0) {
    count++;
  }
  return count;
}

bool CCapiMessageHandler::setX25Ncpi(const char* calledDte, const char* callingDte, const UCHAR* facilities,
                                     USHORT facilityLength, const UCHAR* userData, USHORT userDataLength)
{
  ULONG called = digitCount(calledDte);
  ULONG calling = digitCount(callingDte);
  ULONG digits = called + calling;
  ULONG content = 5 + facilityLength + userDataLength + (digits + 1) / 2;
  if (called > MaxDteDigits || calling > MaxDteDigits || content > MaxStructContent) {
    ISDNTRACE(ISDN_ERROR, dbError, "! X.25 call parameters too long");
    return false;
  }
  auto* ncpi = new (std::nothrow) UCHAR[content + 1];
  if (ncpi == nullptr) {
    return false;
  }
  ParameterWriter out(ncpi);
  out.u8(static_cast<UCHAR>(content));
  out.u8(0);
  out.u8(0);
  out.u8(static_cast<UCHAR>(m_pvcMode));
  out.u8(static_cast<UCHAR>(calling * 16 + called));
  for (ULONG index = 0; index < (digits + 1) / 2; index++) {
    UCHAR packed = 0;
    for (ULONG half = 0; half < 2; half++) {
      ULONG digit = index * 2 + half;
      if (digit < digits) {
        char character = digit < called ? calledDte[digit] : callingDte[digit - called];
        packed |= static_cast<UCHAR>((character - '0') & 0xF) << (half == 0 ? 4 : 0);
      }
    }
    out.u8(packed);
  }
  out.u8(static_cast<UCHAR>(facilityLength));
  if (facilityLength != 0) {
    RtlCopyMemory(out.at(), facilities, facilityLength);
    out.advance(facilityLength);
  }
  if (userDataLength != 0) {
    RtlCopyMemory(out.at(), userData, userDataLength);
  }
  freeOutgoingNcpi();
  m_ncpiOut = ncpi;
  return true;
}

void CCapiMessageHandler::freeOutgoingNcpi()
{
  delete[] m_ncpiOut;
  m_ncpiOut = nullptr;
}

void CCapiMessageHandler::freeNcpi()
{
  freeOutgoingNcpi();
  delete[] m_ncpiIn;
  m_ncpiIn = nullptr;
}

// ---- received parameters --------------------------------------------------------------------------------------

void CCapiMessageHandler::takeNcpi(const UCHAR* message, ULONG offset, ULONG minimumLength)
{
  ULONG total = capiWord(message, CAPI_OFFSET_TOTAL_LENGTH);
  if (total > offset && message[offset] == 0) {
    return;
  }
  if (total <= minimumLength) {
    ISDNTRACE(ISDN_ERROR, dbError, "! bad NCPI from CAPI message length %lu, expected %lu", total, minimumLength + 1);
    return;
  }
  ULONG length = message[offset];
  if (length == 0 || offset + 1 + length > total) {
    return;
  }
  auto* copy = new (std::nothrow) UCHAR[length + 1];
  if (copy == nullptr) {
    return;
  }
  RtlCopyMemory(copy, message + offset, length + 1);
  delete[] m_ncpiIn;
  m_ncpiIn = copy;
}

void CCapiMessageHandler::takeIncomingParameters(const UCHAR* message)
{
  CMessageCracker cracker(message);
  m_calledNumberText[0] = 0;
  m_callingNumberText[0] = 0;
  m_callingSubaddressText[0] = 0;
  cracker.getCalledPartyNumberString(m_calledNumberText, NumberTextSize);
  cracker.getCallingPartyNumberString(m_callingNumberText, NumberTextSize);
  cracker.getCallingPartySubaddressString(m_callingSubaddressText, NumberTextSize);
  // The remote party chooses the LLC; one that does not fit the field is not kept.
  CCapiStruct llc = cracker.getParameter(CapiLowLayerCompatibility);
  if (llc.isEmpty()) {
    m_llc.clear();
  } else if (llc.length > MaxReceivedLlcContent) {
    ISDNTRACE(ISDN_ERROR, dbError, "! LLC of %lu bytes does not fit, not kept", llc.length);
    m_llc.clear();
  } else {
    m_llc.bytes[0] = static_cast<UCHAR>(llc.length);
    RtlCopyMemory(m_llc.bytes + 1, llc.contents(), llc.length);
  }
}

bool CCapiMessageHandler::hasNoBChannel(const UCHAR* message)
{
  CMessageCracker cracker(message);
  CCapiStruct channel = cracker.getParameter(CapiBChannelInfo);
  return !channel.isEmpty() && channel.length >= 2 && capiWord(channel.contents(), 0) == NoBChannel;
}
