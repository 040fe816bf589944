// The texts of the tracer: CAPI info values, Q.850 causes, CIP values, B protocols and supplementary services.
#include "CCapiTracer.h"

namespace {

// Serves both searched tables, so info holds a whole info value in one and a bare cause number in
// the other. The texts are string literals, so a pointer handed out stays valid for the life of
// the program.
struct InfoText {
  USHORT info;
  const char* text;
};

// Searched by value, so gaps and order do not matter. An entry from 0x3480 to 0x34FF would not be
// found, because capiInfoText sends that range to the causes. Where a text spans two literals the
// compiler joins them, so the blank before the break belongs to the text.
const InfoText g_infoTexts[] = {
    {0x0000, "ok"},
    {0x1001, "Too many applications"},
    {0x1002, "Logical block size to small, must be at least 128 Bytes"},
    {0x1003, "Buffer exceeds 64 kByte"},
    {0x1004, "Message buffer size too small, must be at least 1024 Bytes"},
    {0x1005, "Max. number of logical connections not supported"},
    {0x1006, "Reserved"},
    {0x1007, "The message could not be accepted because of an internal busy condition"},
    {0x1008, "OS resource error (no memory ?)"},
    {0x1009, "CAPI not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    {0x1101, "Illegal application number"},
    {0x1102, "Illegal command or subcommand or message length less than 12 bytes"},
    {0x1103, "The message could not be accepted because of a queue full condition !! The error code does not imply "
             "that CAPI cannot receive messages directed to another controller, PLCI or NCCI"},
    {0x1104, "Queue is empty"},
    {0x1105, "Queue overflow, a message was lost !! This indicates a configuration error. The only recovery from "
             "this error is to perform a CAPI_RELEASE"},
    {0x1106, "Unknown notification parameter"},
    {0x1107, "The Message could not be accepted because of an internal busy condition"},
    {0x1108, "OS Resource error (no memory ?)"},
    {0x1109, "CAPI not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    {0x2001, "Message not supported in current state"},
    {0x2002, "Illegal Controller / PLCI / NCCI"},
    {0x2003, "Out of PLCI"},
    {0x2004, "Out of NCCI"},
    {0x2005, "Out of LISTEN"},
    {0x2006, "Out of FAX resources (protocol T.30)"},
    {0x2007, "Illegal message parameter coding"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "Flags not supported (reserved bits)"},
    {0x300B, "Facility not supported"},
    {0x300C, "Data length not supported by current protocol"},
    {0x300D, "Reset procedure not supported by current protocol"},
    {0x3301, "Protocol error layer 1 (broken line or B-channel removed by signalling protocol)"},
    {0x3302, "Protocol error layer 2"},
    {0x3303, "Protocol error layer 3"},
    {0x3304, "Another application got that call"},
    {0x3311, "Connecting not successful (remote station is no FAX G3 machine)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313, "Disconnected before transfer (remote station does not support transfer mode, e.g. resolution)"},
    {0x3314, "Disconnected during transfer (remote abort)"},
    {0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of T.30 commands)"},
    {0x3316, "Disconnected during transfer (local tx data underrun)"},
    {0x3317, "Disconnected during transfer (local rx data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    {0xE000, "Illegal device number"},
    {0xE001, "Illegal device function"},
    {0xE002, "Illegal PLCI"},
    {0xE003, "Illegal B-channel"},
    {0xE004, "Device already assigned"},
    {0xE005, "Device not assigned"},
    {0xE006, "Device is busy"},
    {0xE007, "Illegal mode"},
};

// Info values 0x3480 | cause: the network's Q.850 cause.
constexpr USHORT CauseInfoBase = 0x3480;

// Keyed by the cause alone, without CauseInfoBase. Numbers left out, such as 4 or 20, end as "No
// info".
const InfoText g_causeTexts[] = {
    {1, "Unallocated (unassigned) number"},
    {2, "No route to specified transit network"},
    {3, "No route to destination"},
    {6, "Channel unacceptable"},
    {7, "Call awarded and being delivered in an established channel"},
    {16, "Normal call clearing"},
    {17, "User busy"},
    {18, "No user responding"},
    {19, "No answer from user (user alerted)"},
    {21, "Call rejected"},
    {22, "Number changed"},
    {26, "Non-selected user clearing"},
    {27, "Destination out of order"},
    {28, "Invalid number format"},
    {29, "Facility rejected"},
    {30, "Response to STATUS ENQUIRY"},
    {31, "Normal, unspecified"},
    {34, "No circuit / channel available"},
    {38, "Network out of order"},
    {41, "Temporary failure"},
    {42, "Switching equipment congestion"},
    {43, "Access information discarded"},
    {44, "Requested circuit / channel not available"},
    {47, "Resources unavailable, unspecified"},
    {49, "Quality of service unavailable"},
    {50, "Requested facility not subscribed"},
    {57, "Bearer capability not authorized"},
    {58, "Bearer capability not presently available"},
    {63, "Service or option not available, unspecified"},
    {65, "Bearer capability not implemented"},
    {66, "Channel type not implemented"},
    {69, "Requested facility not implemented"},
    {70, "Only restricted digital information bearer capability is available"},
    {79, "Service or option not implemented, unspecified"},
    {81, "Invalid call reference value"},
    {82, "Identified channel does not exist"},
    {83, "A suspended call exists, but this call identity does not"},
    {84, "Call identity in use"},
    {85, "No call suspended"},
    {86, "Call having the requested call identity has been cleared"},
    {88, "Incompatible destination"},
    {91, "Invalid transit network selection"},
    {95, "Invalid message, unspecified"},
    {96, "Mandatory information element is missing"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message not compatible with call state or message type non-existent or not implemented"},
    {99, "Information element non-existent or not implemented"},
    {100, "Invalid information element contents"},
    {101, "Message not compatible with call state"},
    {102, "Recovery on timer expiry"},
    {111, "Protocol error, unspecified"},
    {127, "Interworking, unspecified"},
};

// The position is the protocol number, so a new name goes at the end and none may be removed or
// moved. Number 4 is "T 30 modem" and 9 is the last one named.
const char* const g_b1ProtocolNames[] = {
    "64k HDLC framing",
    "64k bit transparent",
    "V 110 asynchron",
    "V 110 synchron",
    "T 30 modem",
    "64k HDLC inverted",
    "56k transparent",
    "modem, b2Protocol=7 required",
    "modem, async, start/stop byte fram.",
    "modem, sync, HDLC framing",
};

// Indexed by number like the B1 names, with 0 to 12 covered. Entry 7 is the modem protocol that
// the text of B1 protocol 7 asks for, so the two must stay in step.
const char* const g_b2ProtocolNames[] = {
    "ISO 7776/(X.75)",
    "transparent",
    "SDLC",
    "LAPD",
    "T30",
    "PPP",
    "transparent ignore framing",
    "modem (V.42bis, MNP 5 ..)",
    "ISO 7776 with V42bis support",
    "V.120 asynchronous operation",
    "V.120 async. with V42bis",
    "V.120 transparent operation",
    "LAPD with SAPI selection",
};

// The reserved name at 6 holds its place so that the modem protocol stays at 7.
const char* const g_b3ProtocolNames[] = {
    "transparent",
    "T90 NL",
    "ISO 8208 (X.25 DTE/DTE)",
    "X25 DCE",
    "T30",
    "T.30 / fax gr. 3 with extensions",
    "b3Reserved1",
    "modem (add. info in NCPI ..)",
};

// The six reserved entries fill 10 to 15; without them "telephony" would no longer answer to 16,
// nor the names behind it to 17 to 28.
const char* const g_cipNames[] = {
    "no profile",
    "speech",
    "unrestricted digital information",
    "restricted digital information",
    "3.1 kHz audio",
    "7 kHz audio",
    "video",
    "packet mode",
    "56 kBit/s rate adaption",
    "unrestricted digital info with tones",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "telephony",
    "fax group 2/3",
    "fax group 4 class 1",
    "teletex",
    "teletex ...",
    "teletex basic mode",
    "videotex",
    "telex",
    "X.400",
    "OSI X.200",
    "7 Khz telephony",
    "video telephony first connection",
    "video telephony second connection",
};

// Indexed by the function number from 0, "getSupportedServices", to 14, "MCID".
const char* const g_suppServiceNames[] = {
    "getSupportedServices",
    "listen",
    "Hold",
    "Retrieve",
    "Suspend",
    "Resume",
    "ECT",
    "3PTYBegin",
    "3PTYEnd",
    "CFActivate",
    "CFDeactivate",
    "CFInterrogatePar",
    "CFInterrogateNum",
    "CD",
    "MCID",
};

// Stands in for a missing name, so that a caller can print the result without testing for NULL.
const char* const UnknownText = "unknown";

// N is deduced from the array, so a name added to a table widens the accepted range by itself.
// This works only while the table is passed as an array and not as a pointer.
template <ULONG N>
const char* nameOf(const char* const (&names)[N], ULONG index, const char* unknown)
{
  // index is unsigned, so one comparison covers the whole range: with ten names, 9 is the last
  // that reads the table and 10 already gives the fallback.
  return index < N ? names[index] : unknown;
}

// A search rather than an index, because the values are sparse: a table reaching 0xE007 by
// position would be nearly all holes. If a value stood twice, the first entry would win.
template <ULONG N>
const char* textOf(const InfoText (&texts)[N], USHORT value)
{
  for (const InfoText& entry : texts) {
    if (entry.info == value) {
      return entry.text;
    }
  }
  // The miss is left to the caller, which has one fallback for both tables.
  return NULL;
}

} // namespace

// The header declares the array without a size, so code that sees only the declaration cannot
// apply sizeof to it and must take the length from the text.
const char CCapiTracer::indentText[] = "        ";

// The result is a text for any value, known or not, and is not to be freed.
const char* CCapiTracer::capiInfoText(USHORT info)
{
  const char* text = NULL;
  // The mask drops the low seven bits, so 0x3480 to 0x34FF count as causes. 0x3301 masks to 0x3300
  // and goes to the info table.
  if ((info & 0xFF80) == CauseInfoBase) {
    // The low seven bits are the cause: 0x3491 gives 0x11, which is 17, "User busy".
    text = textOf(g_causeTexts, (USHORT)(info & 0x7F));
  } else {
    text = textOf(g_infoTexts, info);
  }
  // Covers a miss in either table, for instance 0x3480, whose cause 0 has no entry, or 0x3400,
  // which is not in the info table.
  return text != NULL ? text : "No info";
}

// Takes the CIP value as a number, not as a mask bit: 16 gives "telephony", while 29 and above
// give the fallback.
const char* CCapiTracer::cipName(ULONG cip)
{
  return nameOf(g_cipNames, cip, UnknownText);
}

// The three protocol lookups differ only in their table, and the same number means different
// things in each: 4 is "T 30 modem" here, but 2 is "V 110 asynchron" here and "SDLC" for B2.
const char* CCapiTracer::b1ProtocolName(ULONG protocol)
{
  return nameOf(g_b1ProtocolNames, protocol, UnknownText);
}

const char* CCapiTracer::b2ProtocolName(ULONG protocol)
{
  return nameOf(g_b2ProtocolNames, protocol, UnknownText);
}

// The shortest of the protocol tables: 8 is named for B1 and B2, but gives "unknown" here.
const char* CCapiTracer::b3ProtocolName(ULONG protocol)
{
  return nameOf(g_b3ProtocolNames, protocol, UnknownText);
}

// Has a fallback of its own, so that a trace line shows that the function number, 15 or higher,
// was what had no name.
const char* CCapiTracer::suppServiceName(ULONG function)
{
  return nameOf(g_suppServiceNames, function, "unknown supp function");
}
