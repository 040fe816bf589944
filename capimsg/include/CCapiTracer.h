// Turns one CAPI 2.0 message into readable trace lines: a headline with the message's name and fixed fields, then
// one line per parameter worth seeing, with info values, causes, CIP values and B protocols as text.
//
// Every line goes through the owner's output function; message bytes never become a format text. The caller
// guarantees the 8-byte header readable; beyond it the tracer reads nothing past the message's total length nor
// past the structure a field belongs to. No lock: one tracer serves one thread at a time.
#pragma once

#include "CMessageCracker.h"

// printf-like, with the line flags first; the framework's dbPrint has this shape.
typedef void (*PCAPI_TRACE_OUTPUT)(ULONG traceLineFlags, const char* format, ...);

class CCapiTracer {
public:
  CCapiTracer();

  // NULL selects the module's own dbPrint.
  void setOutputFunction(PCAPI_TRACE_OUTPUT outputFunction) { m_outputFunction = outputFunction; }
  ULONG traceMessage(const VOID* message, PCAPI_TRACE_OUTPUT outputFunction);
  // 1 when the command word is one the tracer knows (also when it prints nothing for it), else 0.
  ULONG decodeMessage(const VOID* message);

  static const char* capiInfoText(USHORT info);
  static const char* cipName(ULONG cip);
  static const char* b1ProtocolName(ULONG protocol);
  static const char* b2ProtocolName(ULONG protocol);
  static const char* b3ProtocolName(ULONG protocol);
  static const char* suppServiceName(ULONG function);

  // Eight blanks that start every parameter line.
  static const char indentText[];

  // Settings; every owner keeps the constructor's values.
  ULONG dumpMessage;          // hex dump of each whole message, at most 1024 bytes
  ULONG dumpDataB3Request;    // hex dump of DATA_B3_REQ data
  ULONG dumpDataB3Indication; // hex dump of DATA_B3_IND data
  ULONG dataDumpLimit;        // bytes of data shown by those dumps
  ULONG traceDataB3;          // DATA_B3 messages are traced at all

  static constexpr ULONG LineBufferSize = 272;
  static constexpr ULONG PrefixSize = 16;

private:
  PCAPI_TRACE_OUTPUT output() const;
  ULONG messageByte(ULONG offset) const;
  ULONG messageWord(ULONG offset) const;
  ULONG messageDword(ULONG offset) const;
  void writePrefix();

  ULONG decodeRequest(USHORT command);
  ULONG decodeConfirmation(USHORT command);
  ULONG decodeIndication(USHORT command);
  ULONG decodeResponse(USHORT command);
  void decodeUnknown(USHORT command);

  void facilityRequest();
  void facilityConfirmation();
  void facilityIndication();
  void facilityResponse();
  void dataB3(const char* format, ULONG dump);

  void calledNumberLine();
  void callingNumberLine();
  void calledSubaddressLine();
  void callingSubaddressLine();
  void connectedNumberLine();
  void connectedSubaddressLine();
  void cipLine(ULONG cip);
  void compatibilityLine(CAPI_PARAMETER parameter, const char* label);
  void additionalInfoLines();
  void bProtocolLines();
  void infoMaskLines(ULONG infoMask);
  void infoElementLine(ULONG infoNumber);
  void ncpiLines(ULONG offset, USHORT command);
  void hexLine(const char* label, const UCHAR* data, ULONG length);

  CMessageCracker m_cracker;
  PCAPI_TRACE_OUTPUT m_outputFunction;
  CHAR m_lineBuffer[LineBufferSize];
  CHAR m_prefix[PrefixSize];
};
