#include "CCapiTracer.h"

#include "CByteWindow.h"
#include "CTraceLine.h"
#include "KDebugTrace.h"

namespace {

constexpr ULONG MessageDumpLimit = 1024;
constexpr ULONG UnknownDumpLength = 20;
constexpr ULONG NumberTextSize = 128;
constexpr ULONG InfoNumberTextSize = 60;
constexpr ULONG DtmfRequestDigitsSize = 24;
constexpr ULONG DtmfIndicationDigitsSize = 32;
constexpr ULONG HexLineLimit = 256;
constexpr ULONG NcpiFacilityShown = 20;
constexpr ULONG NcpiUserDataShown = 63;

constexpr USHORT SelectorDtmf = 1;
constexpr USHORT SelectorSupplementaryServices = 3;

constexpr ULONG DtmfStartListen = 1;
constexpr ULONG DtmfStopListen = 2;
constexpr ULONG DtmfSendDigits = 3;

constexpr ULONG B1ProtocolV110Async = 2;

const char* const g_infoMaskTexts[] = {
    "%s info cause",
    "%s info date",
    "%s info display",
    "%s info user-user info",
    "%s info call progression",
    "%s info facility",
    "%s info charging info",
    "%s info direct dialing in (Called Party number)",
    "%s info channel identification   ",
    "%s info DATA_B3/inband info ...  ",
};

const char* const g_supportedServiceTexts[] = {
    "%s hold & retrieve",
    "%s TP terminal portability",
    "%s ECT supported",
    "%s 3PTY three party conference",
    "%s CF call forwarding",
    "%s CD call deflection",
    "%s MCID malcious deflection",
    "%s CCBS ",
};

ULONG minimum(ULONG a, ULONG b)
{
  return a < b ? a : b;
}

// Copies what the window holds of a run of bytes as text; the copy is cut to the buffer.
const char* windowText(const CByteWindow& window, PCHAR buffer, ULONG size)
{
  ULONG n = minimum(window.end() - window.begin(), size - 1);
  for (ULONG i = 0; i < n; i++) {
    buffer[i] = (CHAR)window.byteAt(window.begin() + i);
  }
  buffer[n] = 0;
  return buffer;
}

} // namespace

CCapiTracer::CCapiTracer()
    : dumpMessage(0), dumpDataB3Request(0), dumpDataB3Indication(0), dataDumpLimit(16), traceDataB3(1),
      m_outputFunction(NULL)
{
  m_lineBuffer[0] = 0;
  m_prefix[0] = 0;
}

PCAPI_TRACE_OUTPUT CCapiTracer::output() const
{
  return m_outputFunction != NULL ? m_outputFunction : dbPrint;
}

ULONG CCapiTracer::traceMessage(const VOID* message, PCAPI_TRACE_OUTPUT outputFunction)
{
  setOutputFunction(outputFunction);
  return decodeMessage(message);
}

ULONG CCapiTracer::messageByte(ULONG offset) const
{
  return CByteWindow(m_cracker.message(), 0, m_cracker.messageLength()).byteAt(offset);
}

ULONG CCapiTracer::messageWord(ULONG offset) const
{
  return CByteWindow(m_cracker.message(), 0, m_cracker.messageLength()).wordAt(offset);
}

ULONG CCapiTracer::messageDword(ULONG offset) const
{
  return CByteWindow(m_cracker.message(), 0, m_cracker.messageLength()).dwordAt(offset);
}

void CCapiTracer::writePrefix()
{
  const UCHAR* message = m_cracker.message();
  CTraceLine prefix(m_prefix, sizeof(m_prefix));
  prefix.appendChar('[');
  prefix.appendDecimal((ULONG)(message[2] | message[3] << 8), 2);
  prefix.appendChar(':');
  prefix.appendDecimal((ULONG)(message[6] | message[7] << 8), 5);
  prefix.append("] ");
}

ULONG CCapiTracer::decodeMessage(const VOID* message)
{
  if (message == NULL) {
    return 0;
  }
  m_cracker.setMessage(message);
  USHORT command = m_cracker.commandWord();
  if (dumpMessage != 0 && ((command & 0xFF) != CAPI_COMMAND_DATA_B3 || traceDataB3 != 0)) {
    dbDump(message, minimum(m_cracker.messageLength(), MessageDumpLimit));
  }
  writePrefix();
  switch (command >> 8) {
  case 0x80:
    return decodeRequest(command);
  case 0x81:
    return decodeConfirmation(command);
  case 0x82:
    return decodeIndication(command);
  case 0x83:
    return decodeResponse(command);
  case 0xC0:
  case 0xC1:
    if ((command & 0xFF) == 0xFF) {
      return 1;
    }
    break;
  }
  decodeUnknown(command);
  return 0;
}

void CCapiTracer::decodeUnknown(USHORT command)
{
  output()(dbInfo, " unknown CAPI command %04X ", (ULONG)command);
  dbDump(m_cracker.message(), minimum(m_cracker.messageLength(), UnknownDumpLength));
}

ULONG CCapiTracer::decodeRequest(USHORT command)
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG address = messageDword(CAPI_OFFSET_ADDRESS);
  switch (command) {
  case CapiAlertReq:
    out(dbInfo, "%sAlertRequest plci %8lX", m_prefix, address);
    additionalInfoLines();
    break;
  case CapiConnectReq: {
    ULONG cip = messageWord(12);
    out(dbInfo, "%sconnectRequest controller %lu, profile %lX <%s>", m_prefix, address, cip, cipName(cip));
    calledNumberLine();
    callingNumberLine();
    calledSubaddressLine();
    break;
  }
  case CapiDisconnectReq:
    out(dbInfo, "%sdisconnectRequest plci %08lX", m_prefix, address);
    additionalInfoLines();
    break;
  case CapiListenReq:
    out(dbInfo, "%slistenRequest ctrl. %lu info %.8lXh  cip %.8lXh", m_prefix, address, messageDword(12),
        messageDword(16));
    callingNumberLine();
    callingSubaddressLine();
    infoMaskLines(messageDword(12));
    break;
  case CapiInfoReq: {
    CHAR number[InfoNumberTextSize];
    m_cracker.getCalledPartyNumberString(number, sizeof(number));
    CTraceLine line(m_lineBuffer, sizeof(m_lineBuffer));
    line.append(m_prefix);
    line.append("InfoRequest id ");
    line.appendHex(address, 8);
    if (number[0] != 0) {
      line.append(", no <");
      line.append(number);
      line.append(">");
    }
    out(dbInfo, "%s", line.text());
    break;
  }
  case CapiFacilityReq:
    facilityRequest();
    break;
  case CapiConnectB3Req: {
    ULONG ncpiLength = messageByte(12);
    out(dbInfo, "%sconnectB3Request plci %08lX, ncpi length %d", m_prefix, address, (LONG)ncpiLength);
    ncpiLines(12, command);
    if (ncpiLength != 0) {
      dbDump(m_cracker.message() + 12, minimum(ncpiLength + 1, m_cracker.messageLength() - 12));
    }
    break;
  }
  case CapiDisconnectB3Req:
    out(dbInfo, "%sdisconnectB3Request ncci %08lX, ncpi length %d", m_prefix, address, (LONG)messageByte(12));
    ncpiLines(12, command);
    break;
  case CapiDataB3Req:
    dataB3("%sdataB3Request      ncci %08lX,no %5u,len %4u,%u", dumpDataB3Request);
    break;
  case CapiResetB3Req:
    out(dbInfo, "%sresetB3Request %.8X", m_prefix, address);
    break;
  case CapiManufacturerReq:
    break;
  default:
    decodeUnknown(command);
    return 0;
  }
  return 1;
}

ULONG CCapiTracer::decodeConfirmation(USHORT command)
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG address = messageDword(CAPI_OFFSET_ADDRESS);
  ULONG info = messageWord(12);
  const char* infoText = capiInfoText((USHORT)info);
  switch (command) {
  case CapiAlertConf:
    out(dbInfo, "%sAlertConfirmation plci %8lX, info %04Xh", m_prefix, address, info);
    break;
  case CapiConnectConf:
    out(dbInfo, "%sconnectConfirmation plci %08lX  info %04X (%s)", m_prefix, address, info, infoText);
    break;
  case CapiDisconnectConf:
    out(dbInfo, "%sdisconnectConfirmation plci %08lX  info %04Xh (%s)", m_prefix, address, info, infoText);
    break;
  case CapiListenConf:
    out(dbInfo, "%slistenConfirmation ctrl. %lu  %04Xh", m_prefix, address, info);
    break;
  case CapiInfoConf:
    out(dbInfo, "%sInfoConfirmation info %.4X", m_prefix, info);
    break;
  case CapiFacilityConf:
    facilityConfirmation();
    break;
  case CapiConnectB3Conf:
    out(dbInfo, "%sconnectB3Confirmation ncci %08lX, info %04Xh (%s)", m_prefix, address, info, infoText);
    break;
  case CapiDisconnectB3Conf:
    out(dbInfo, "%sdisconnectB3Confirmation ncci %08lX, info %04Xh (%s)", m_prefix, address, info, infoText);
    break;
  case CapiDataB3Conf:
    if (traceDataB3 != 0) {
      // The data handle comes first here, the info follows it.
      out(dbInfo, "%sdataB3Confirmation ncci %08lX,no %5u,info %04Xh", m_prefix, address, messageWord(12),
          messageWord(14));
    }
    break;
  case CapiResetB3Conf:
    out(dbInfo, "%sresetB3Confirmation %.8X", m_prefix, address);
    break;
  case CapiManufacturerConf:
    break;
  default:
    decodeUnknown(command);
    return 0;
  }
  return 1;
}

ULONG CCapiTracer::decodeIndication(USHORT command)
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG address = messageDword(CAPI_OFFSET_ADDRESS);
  switch (command) {
  case CapiConnectInd: {
    ULONG cip = messageWord(12);
    out(dbInfo, "%sconnectIndication plci %08lX  cip %Xh", m_prefix, address, cip);
    cipLine(cip);
    calledNumberLine();
    callingNumberLine();
    calledSubaddressLine();
    callingSubaddressLine();
    compatibilityLine(CapiBearerCapability, "bc");
    compatibilityLine(CapiLowLayerCompatibility, "llc");
    compatibilityLine(CapiHighLayerCompatibility, "hlc");
    additionalInfoLines();
    break;
  }
  case CapiConnectActiveInd:
    out(dbInfo, "%sconnectActiveIndication plci %08lX", m_prefix, address);
    connectedNumberLine();
    connectedSubaddressLine();
    compatibilityLine(CapiLowLayerCompatibility, "llc");
    break;
  case CapiDisconnectInd: {
    ULONG reason = messageWord(12);
    out(dbInfo, "%sdisconnectIndication plci %08lX  info %04Xh", m_prefix, address, reason);
    if (reason != 0) {
      out(dbInfo, "%s <%s>", indentText, capiInfoText((USHORT)reason));
    }
    break;
  }
  case CapiInfoInd: {
    ULONG infoNumber = messageWord(12);
    out(dbInfo, "%sInfoIndication %.8X  number %.4X", m_prefix, address, infoNumber);
    infoElementLine(infoNumber);
    break;
  }
  case CapiFacilityInd:
    facilityIndication();
    break;
  case CapiConnectB3Ind:
    out(dbInfo, "%sconnectB3Indication ncci %08lX, npci length %d", m_prefix, address, (LONG)messageByte(12));
    ncpiLines(12, command);
    break;
  case CapiConnectB3ActiveInd:
    out(dbInfo, "%sconnectB3ActiveIndication ncci %08lX, ncpi length %d", m_prefix, address, (LONG)messageByte(12));
    ncpiLines(12, command);
    break;
  case CapiDisconnectB3Ind:
    out(dbInfo, "%sdisconnectB3Indication ncci %08lX, info %04Xh, ncpi length %d", m_prefix, address, messageWord(12),
        (LONG)messageByte(14));
    ncpiLines(14, command);
    break;
  case CapiDataB3Ind:
    dataB3("%sdataB3Indication   ncci %08lX,no %5u,len %4d,%u", dumpDataB3Indication);
    break;
  case CapiResetB3Ind:
    out(dbInfo, "%sresetB3Indication %.8X", m_prefix, address);
    break;
  case CapiConnectB3T90ActiveInd:
    out(dbInfo, "%sconnectB3T90ActiveIndication ncci %08lX, ncpi length %d", m_prefix, address, (LONG)messageByte(12));
    ncpiLines(12, command);
    break;
  case CapiManufacturerInd:
    break;
  default:
    decodeUnknown(command);
    return 0;
  }
  return 1;
}

ULONG CCapiTracer::decodeResponse(USHORT command)
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG address = messageDword(CAPI_OFFSET_ADDRESS);
  switch (command) {
  case CapiConnectResp: {
    ULONG reject = messageWord(12);
    out(dbInfo, "%sconnectResponse plci %08lX  reject %04X", m_prefix, address, reject);
    if (reject == 0) {
      bProtocolLines();
      connectedNumberLine();
      connectedSubaddressLine();
      compatibilityLine(CapiLowLayerCompatibility, "llc");
      additionalInfoLines();
    }
    break;
  }
  case CapiConnectActiveResp:
    out(dbInfo, "%sconnectActiveResponse plci %08lX ", m_prefix, address);
    break;
  case CapiDisconnectResp:
    out(dbInfo, "%sdisconnectResponse plci %08lX", m_prefix, address);
    break;
  case CapiInfoResp:
    out(dbInfo, "%sInfoResponse %.8X", m_prefix, address);
    break;
  case CapiFacilityResp:
    facilityResponse();
    break;
  case CapiConnectB3Resp:
    out(dbInfo, "%sconnectB3Response ncci %08lX,reject %04Xh,ncpi length %d", m_prefix, address, messageWord(12),
        (LONG)messageByte(14));
    ncpiLines(14, command);
    break;
  case CapiConnectB3ActiveResp:
    out(dbInfo, "%sconnectB3ActiveResponse ncci %08lX ", m_prefix, address);
    break;
  case CapiDisconnectB3Resp:
    out(dbInfo, "%sdisconnectB3Response ncci %08lX", m_prefix, address);
    break;
  case CapiDataB3Resp:
    if (traceDataB3 != 0) {
      out(dbInfo, "%sdataB3Response     ncci %08lX,no %5u", m_prefix, address, messageWord(12));
    }
    break;
  case CapiResetB3Resp:
    out(dbInfo, "%sresetB3Response %.8X", m_prefix, address);
    break;
  case CapiConnectB3T90ActiveResp:
    out(dbInfo, "%sConnectB3T90ActiveResponse ncci %08lX", m_prefix, address);
    break;
  case CapiManufacturerResp:
    break;
  default:
    decodeUnknown(command);
    return 0;
  }
  return 1;
}

// DATA_B3_REQ and DATA_B3_IND in the driver's layout: data pointer u64 at 12, length u16 at 20, handle u16 at 22,
// flags u16 at 24.
void CCapiTracer::dataB3(const char* format, ULONG dump)
{
  if (traceDataB3 == 0) {
    return;
  }
  ULONG length = messageWord(20);
  output()(dbInfo, format, m_prefix, messageDword(CAPI_OFFSET_ADDRESS), messageWord(22), length, messageWord(24));
  CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
  const VOID* data = (const VOID*)(ULONG_PTR)message.qwordAt(12);
  if (dump != 0 && data != NULL) {
    dbDump(data, minimum(length, dataDumpLimit));
  }
}

// FACILITY_REQ: selector at 12, the request parameter structure at 14 with the function word first.
void CCapiTracer::facilityRequest()
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG identifier = messageDword(CAPI_OFFSET_ADDRESS);
  ULONG selector = messageWord(12);
  CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
  CByteWindow parameter = message.structureAt(14);
  ULONG function = parameter.wordAt(15);
  if (selector == SelectorDtmf) {
    if (function == DtmfStartListen) {
      out(dbInfo, "%sFacilityRequest identifier %lX, DTMF start listen", m_prefix, identifier);
    } else if (function == DtmfStopListen) {
      out(dbInfo, "%sFacilityRequest identifier %lX, DTMF stop listen", m_prefix, identifier);
    } else if (function == DtmfSendDigits) {
      CHAR digits[DtmfRequestDigitsSize];
      windowText(parameter.structureAt(21), digits, sizeof(digits));
      out(dbInfo, "%sFacilityRequest identifier %lX, DTMF send digit <%s>, %d %d", m_prefix, identifier, digits,
          (LONG)parameter.wordAt(17), (LONG)parameter.wordAt(19));
    }
  } else if (selector == SelectorSupplementaryServices) {
    out(dbInfo, "%sFacilityRequest identifier %lX, (%X %s)", m_prefix, identifier, function, suppServiceName(function));
  } else {
    out(dbInfo, "%sFacilityRequest identifier %08lX selector %u", m_prefix, identifier, selector);
  }
}

// FACILITY_CONF: info at 12, selector at 14, the confirmation parameter structure at 16; for supplementary
// services the function word, then the service's own structure at 19 (its info, then the supported services).
void CCapiTracer::facilityConfirmation()
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG identifier = messageDword(CAPI_OFFSET_ADDRESS);
  ULONG info = messageWord(12);
  ULONG selector = messageWord(14);
  if (selector == SelectorDtmf) {
    out(dbInfo, "%sFacilityConfirmation identifier %08lX,info %X DTMF", m_prefix, identifier, info);
  } else if (selector == SelectorSupplementaryServices) {
    CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
    CByteWindow parameter = message.structureAt(16);
    CByteWindow service = parameter.structureAt(19);
    ULONG function = parameter.wordAt(17);
    out(dbInfo, "%sFacilityConfirmation identifier %lX, (%X %s), info %X, suppInfo %X", m_prefix, identifier, function,
        suppServiceName(function), info, service.wordAt(20));
    if (function == 0) {
      ULONG services = service.dwordAt(22);
      for (ULONG bit = 0; bit < ARRAYSIZE(g_supportedServiceTexts); bit++) {
        if ((services & (1u << bit)) != 0) {
          out(dbInfo, g_supportedServiceTexts[bit], indentText);
        }
      }
    }
  } else {
    out(dbInfo, "%sFacilityConfirmation identifier %08lX,info %X selector %u", m_prefix, identifier, info, selector);
  }
}

// FACILITY_IND: selector at 12, the indication parameter structure at 14: DTMF characters, or the function word
// and the service's own structure at 17 with the reason first.
void CCapiTracer::facilityIndication()
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG identifier = messageDword(CAPI_OFFSET_ADDRESS);
  ULONG selector = messageWord(12);
  CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
  CByteWindow parameter = message.structureAt(14);
  if (selector == SelectorDtmf) {
    CHAR digits[DtmfIndicationDigitsSize];
    windowText(parameter, digits, sizeof(digits));
    out(dbInfo, "%sFacilityIndication identifier %lX, DTMF <%s>", m_prefix, identifier, digits);
  } else if (selector == SelectorSupplementaryServices) {
    ULONG function = parameter.wordAt(15);
    out(dbInfo, "%sFacilityIndication identifier %lX, (%X %s), reason %X", m_prefix, identifier, function,
        suppServiceName(function), parameter.structureAt(17).wordAt(18));
  } else {
    out(dbInfo, "%sFacilityIndication identifier %08lX selector %u", m_prefix, identifier, selector);
  }
}

void CCapiTracer::facilityResponse()
{
  PCAPI_TRACE_OUTPUT out = output();
  ULONG identifier = messageDword(CAPI_OFFSET_ADDRESS);
  ULONG selector = messageWord(12);
  if (selector == SelectorSupplementaryServices) {
    CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
    ULONG function = message.structureAt(14).wordAt(15);
    out(dbInfo, "%sFacilityResponse identifier %lX, (%X %s)", m_prefix, identifier, function,
        suppServiceName(function));
  } else {
    out(dbInfo, "%sFacilityResponse identifier %08lX selector %u", m_prefix, identifier, selector);
  }
}

void CCapiTracer::calledNumberLine()
{
  CHAR number[NumberTextSize];
  if (m_cracker.getCalledPartyNumberString(number, sizeof(number))[0] != 0) {
    output()(dbInfo, "%s  called party number <%s>", indentText, number);
  }
}

void CCapiTracer::callingNumberLine()
{
  CHAR number[NumberTextSize];
  if (m_cracker.getCallingPartyNumberString(number, sizeof(number))[0] != 0) {
    // A non-empty number has its type-of-number octet.
    CCapiStruct calling = m_cracker.getParameter(CapiCallingPartyNumber);
    output()(dbInfo, "%s  calling party number <%s> type %X", indentText, number, (ULONG)calling.contents()[0]);
  }
}

void CCapiTracer::calledSubaddressLine()
{
  CHAR subaddress[NumberTextSize];
  if (m_cracker.getCalledPartySubaddressString(subaddress, sizeof(subaddress))[0] != 0) {
    output()(dbInfo, "%s  called party subaddress <%s>", indentText, subaddress);
  }
}

void CCapiTracer::callingSubaddressLine()
{
  CHAR subaddress[NumberTextSize];
  if (m_cracker.getCallingPartySubaddressString(subaddress, sizeof(subaddress))[0] != 0) {
    output()(dbInfo, "%s  calling party subaddress <%s>", indentText, subaddress);
  }
}

void CCapiTracer::connectedNumberLine()
{
  CHAR number[NumberTextSize];
  if (m_cracker.getConnectedNumberString(number, sizeof(number))[0] != 0) {
    output()(dbInfo, "%s  connected number <%s>", indentText, number);
  }
}

void CCapiTracer::connectedSubaddressLine()
{
  CHAR subaddress[NumberTextSize];
  if (m_cracker.getConnectedSubaddressString(subaddress, sizeof(subaddress))[0] != 0) {
    output()(dbInfo, "%s  connected sub address <%s>", indentText, subaddress);
  }
}

void CCapiTracer::cipLine(ULONG cip)
{
  output()(dbInfo, "%s  <%s>", indentText, cipName(cip));
}

void CCapiTracer::compatibilityLine(CAPI_PARAMETER parameter, const char* label)
{
  CCapiStruct found = m_cracker.getParameter(parameter);
  if (!found.isEmpty()) {
    hexLine(label, found.contents(), found.length);
  }
}

void CCapiTracer::additionalInfoLines()
{
  CCapiStruct additionalInfo = m_cracker.getParameter(CapiAdditionalInfo);
  if (additionalInfo.isEmpty()) {
    return;
  }
  CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
  CCapiStruct bChannel = m_cracker.getParameter(CapiBChannelInfo);
  if (!bChannel.isEmpty()) {
    CByteWindow contents = message.inner(bChannel);
    output()(dbInfo, "%s B-Channel info %X", indentText, contents.wordAt(contents.begin()));
  }
  static const struct {
    CAPI_PARAMETER parameter;
    const char* label;
  } parts[] = {
      {CapiKeypadFacility, "key pad facility"},
      {CapiUserUserData, "user to user "},
      {CapiFacilityDataArray, "facility data array"},
  };
  for (const auto& part : parts) {
    CCapiStruct found = m_cracker.getParameter(part.parameter);
    if (!found.isEmpty()) {
      hexLine(part.label, found.position, found.length + 1);
    }
  }
}

// B protocol: the B1, B2 and B3 words, then the B1 configuration; a field the structure does not hold is not shown.
void CCapiTracer::bProtocolLines()
{
  PCAPI_TRACE_OUTPUT out = output();
  CCapiStruct bProtocol = m_cracker.getParameter(CapiBProtocol);
  if (bProtocol.isEmpty()) {
    return;
  }
  CByteWindow words = CByteWindow(m_cracker.message(), 0, m_cracker.messageLength()).inner(bProtocol);
  ULONG first = words.begin();
  if (words.holds(first, 2)) {
    ULONG b1 = words.wordAt(first);
    out(dbInfo, "%s  B1 protocol <%s>", indentText, b1ProtocolName(b1));
    if (b1 == B1ProtocolV110Async && bProtocol.length > 6) {
      CCapiStruct afterWords = {bProtocol.position + 6, bProtocol.length - 6};
      CCapiStruct configuration = m_cracker.getInnerStructure(afterWords, 1);
      if (!configuration.isEmpty()) {
        CByteWindow values = words.inner(configuration);
        ULONG at = values.begin();
        out(dbInfo, "%s   baud rate          %d", indentText, (LONG)values.wordAt(at));
        out(dbInfo, "%s   bits per character %d", indentText, (LONG)values.wordAt(at + 2));
        out(dbInfo, "%s   parity             %d", indentText, (LONG)values.wordAt(at + 4));
        out(dbInfo, "%s   stopbits           %d", indentText, (LONG)values.wordAt(at + 6));
      }
    }
  }
  if (words.holds(first + 2, 2)) {
    out(dbInfo, "%s  B2 protocol <%s>", indentText, b2ProtocolName(words.wordAt(first + 2)));
  }
  if (words.holds(first + 4, 2)) {
    out(dbInfo, "%s  B3 protocol <%s>", indentText, b3ProtocolName(words.wordAt(first + 4)));
  }
}

void CCapiTracer::infoMaskLines(ULONG infoMask)
{
  for (ULONG bit = 0; bit < ARRAYSIZE(g_infoMaskTexts); bit++) {
    if ((infoMask & (1u << bit)) != 0) {
      output()(dbInfo, g_infoMaskTexts[bit], indentText);
    }
  }
}

// INFO_IND: info number at 12, the info element structure at 14.
void CCapiTracer::infoElementLine(ULONG infoNumber)
{
  PCAPI_TRACE_OUTPUT out = output();
  switch (infoNumber) {
  case 0x8001:
    out(dbInfo, "%s  net alerting", indentText);
    return;
  case 0x8002:
    out(dbInfo, "%s  net call proceeding", indentText);
    return;
  case 0x8003:
    out(dbInfo, "%s  net progress", indentText);
    return;
  case 0x800D:
    out(dbInfo, "%s  net setup ack", indentText);
    return;
  case 0x8045:
    out(dbInfo, "%s  net disconnect", indentText);
    return;
  }
  if (infoNumber >= 0x8000 || (infoNumber & 0x4000) != 0) {
    return;
  }
  CByteWindow element = CByteWindow(m_cracker.message(), 0, m_cracker.messageLength()).structureAt(14);
  switch (infoNumber & 0xFF) {
  case 0x08:
    out(dbInfo, "%s  info cause", indentText);
    break;
  case 0x18:
    hexLine("channel identification ", element.at(element.begin()), element.end() - element.begin());
    break;
  case 0x1C:
    out(dbInfo, "%s  info facility", indentText);
    break;
  case 0x1E:
    hexLine("call progress", element.at(element.begin()), element.end() - element.begin());
    break;
  case 0x28:
    out(dbInfo, "%s  info display", indentText);
    break;
  case 0x29:
    out(dbInfo, "%s  info date ", indentText);
    break;
  case 0x7E:
    out(dbInfo, "%s  user to user info", indentText);
    break;
  }
}

// NCPI of the X.25 kind at offset: length, flags, group, channel, the address digit counts, the BCD digits,
// the facility with its length, then the user data. What lies beyond the NCPI is not read.
void CCapiTracer::ncpiLines(ULONG offset, USHORT command)
{
  PCAPI_TRACE_OUTPUT out = output();
  CByteWindow message(m_cracker.message(), 0, m_cracker.messageLength());
  ULONG length = message.byteAt(offset);
  ULONG expected = 9;
  switch (command) {
  case CapiConnectB3Req:
  case CapiDisconnectB3Req:
  case CapiConnectB3Ind:
  case CapiConnectB3ActiveInd:
  case CapiConnectB3T90ActiveInd:
    expected = 13;
    break;
  case CapiDisconnectB3Ind:
  case CapiConnectB3Resp:
    expected = 15;
    break;
  }
  // A message too short to hold the NCPI's length byte is a bad coding whatever the bytes behind it say.
  if (message.end() < expected) {
    out(dbError, "bad NCPI coding for ncpi length %d and message length %d, expected %d", (LONG)length,
        (LONG)message.end(), (LONG)expected);
    return;
  }
  if (length == 0) {
    return;
  }
  CByteWindow ncpi = message.structureAt(offset);
  if (command == CapiDisconnectB3Req || command == CapiDisconnectB3Ind) {
    out(dbInfo, "%scause %.2X diag %.2X", indentText, ncpi.byteAt(offset + 4), ncpi.byteAt(offset + 5));
    return;
  }
  out(dbInfo, "%s flags=%.02X lg=%.02X  lc=%.02X", indentText, ncpi.byteAt(offset + 1), ncpi.byteAt(offset + 2),
      ncpi.byteAt(offset + 3));
  if (length <= 3) {
    return;
  }

  ULONG counts = ncpi.byteAt(offset + 4);
  ULONG remoteDigits = counts & 0xF;
  ULONG localDigits = counts >> 4;
  CHAR remote[16];
  CHAR local[16];
  CTraceLine remoteText(remote, sizeof(remote));
  CTraceLine localText(local, sizeof(local));
  for (ULONG i = 0; i < remoteDigits + localDigits; i++) {
    ULONG at = offset + 5 + i / 2;
    if (!ncpi.holds(at, 1)) {
      break;
    }
    ULONG digit = (i & 1) == 0 ? ncpi.byteAt(at) >> 4 : ncpi.byteAt(at) & 0xF;
    CTraceLine& text = i < remoteDigits ? remoteText : localText;
    text.appendHex(digit, 1);
  }
  out(dbInfo, "%s local  address <%s>", indentText, local);
  out(dbInfo, "%s remote address <%s>", indentText, remote);

  ULONG digitBytes = (remoteDigits + localDigits + 1) / 2;
  ULONG facilityAt = offset + 5 + digitBytes;
  ULONG facilityLength = ncpi.byteAt(facilityAt);
  out(dbInfo, "%s facility length %u", indentText, facilityLength);
  if (facilityLength != 0) {
    CHAR facility[3 * NcpiFacilityShown + 1];
    CTraceLine facilityText(facility, sizeof(facility));
    ULONG shown = minimum(minimum(facilityLength, NcpiFacilityShown), ncpi.available(facilityAt + 1));
    for (ULONG i = 0; i < shown; i++) {
      facilityText.appendChar(' ');
      facilityText.appendHex(ncpi.byteAt(facilityAt + 1 + i), 2);
    }
    out(dbInfo, "%sfacility:%s", indentText, facility);
  }

  LONG userDataLength = (LONG)length - (LONG)facilityLength - (LONG)digitBytes - 5;
  if (userDataLength < 0) {
    userDataLength = 0;
  }
  out(dbInfo, "%s user data length %u", indentText, (ULONG)userDataLength);
  ULONG userDataAt = facilityAt + 1 + facilityLength;
  ULONG shown = minimum(minimum((ULONG)userDataLength, NcpiUserDataShown), ncpi.available(userDataAt));
  if (shown != 0) {
    dbDump(ncpi.at(userDataAt), shown);
  }
}

// "  " and the indent, the label and a colon, then " XX" for as many bytes as fit in a line.
void CCapiTracer::hexLine(const char* label, const UCHAR* data, ULONG length)
{
  CTraceLine line(m_lineBuffer, sizeof(m_lineBuffer));
  line.append("  ");
  line.append(indentText);
  line.append(label);
  line.appendChar(':');
  ULONG shown = minimum(length, (HexLineLimit - line.length()) / 3);
  for (ULONG i = 0; i < shown; i++) {
    line.appendChar(' ');
    line.appendHex(data[i], 2);
  }
  output()(dbInfo, "%s", line.text());
}
