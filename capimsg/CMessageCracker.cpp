/*
 * Finds the structures inside a CAPI message and hands them out as position and length, or copied
 * into a caller's buffer. Tables built at compile time tell which parameter lies where for a
 * command word. indexMessage looks up the row, makes one bounded walk over the message, records a
 * place or a fault per parameter in m_parameters, then walks the additional info the same way. The
 * named getters go through getParameter, while getStructure and getInnerStructure walk anew from a
 * place the caller gives. Places point into the message, so it must outlive them and stay
 * unchanged.
 */
#include "CMessageCracker.h"

#include "KDebugTrace.h"

namespace {

// Where a parameter lies for one command word: the n-th structure from a start offset, or (n == 0) the structure
// at that offset taken directly.
struct ParameterPlace {
  USHORT commandWord;
  UCHAR parameter;
  UCHAR start;
  UCHAR n;
};

constexpr UCHAR AtOffset = 0;

// An entry takes effect only if its command word is also in g_commandWords. For CapiConnectReq the
// B protocol is the fifth structure from byte 14, so four others must be passed to reach it.
constexpr ParameterPlace g_places[] = {
    {CapiConnectReq, CapiCalledPartyNumber, 14, 1},
    {CapiConnectReq, CapiCallingPartyNumber, 14, 2},
    {CapiConnectReq, CapiCalledPartySubaddress, 14, 3},
    {CapiConnectReq, CapiCallingPartySubaddress, 14, 4},
    {CapiConnectReq, CapiBProtocol, 14, 5},
    {CapiConnectReq, CapiBearerCapability, 14, 6},
    {CapiConnectReq, CapiLowLayerCompatibility, 14, 7},
    {CapiConnectReq, CapiHighLayerCompatibility, 14, 8},
    {CapiConnectReq, CapiAdditionalInfo, 14, 9},

    {CapiConnectInd, CapiCalledPartyNumber, 14, 1},
    {CapiConnectInd, CapiCallingPartyNumber, 14, 2},
    {CapiConnectInd, CapiCalledPartySubaddress, 14, 3},
    {CapiConnectInd, CapiCallingPartySubaddress, 14, 4},
    {CapiConnectInd, CapiBearerCapability, 14, 5},
    {CapiConnectInd, CapiLowLayerCompatibility, 14, 6},
    {CapiConnectInd, CapiHighLayerCompatibility, 14, 7},
    {CapiConnectInd, CapiAdditionalInfo, 14, 8},

    {CapiConnectResp, CapiBProtocol, 14, 1},
    {CapiConnectResp, CapiConnectedNumber, 14, 2},
    {CapiConnectResp, CapiConnectedSubaddress, 14, 3},
    {CapiConnectResp, CapiLowLayerCompatibility, 14, 4},
    {CapiConnectResp, CapiAdditionalInfo, 14, 5},

    {CapiConnectActiveInd, CapiConnectedNumber, 12, 1},
    {CapiConnectActiveInd, CapiConnectedSubaddress, 12, 2},
    {CapiConnectActiveInd, CapiLowLayerCompatibility, 12, 3},

    {CapiInfoReq, CapiCalledPartyNumber, 12, AtOffset},
    {CapiInfoReq, CapiAdditionalInfo, 12, 2},
    {CapiListenReq, CapiCallingPartyNumber, 24, 1},
    {CapiListenReq, CapiCallingPartySubaddress, 24, 2},
    {CapiSelectBProtocolReq, CapiBProtocol, 12, AtOffset},
    {CapiAlertReq, CapiAdditionalInfo, 12, AtOffset},
    {CapiDisconnectReq, CapiAdditionalInfo, 12, AtOffset},
};

// The same places by command word and parameter, for a lookup without a search through the list.
constexpr USHORT g_commandWords[] = {
    CapiConnectReq, CapiConnectInd,         CapiConnectResp, CapiConnectActiveInd, CapiInfoReq,
    CapiListenReq,  CapiSelectBProtocolReq, CapiAlertReq,    CapiDisconnectReq,
};

// CapiConnectedSubaddress must stay the highest parameter number used in g_places. A higher one
// would index past a row of the table, which a constant expression does not allow, so the build
// would stop.
constexpr ULONG MessageParameterCount = CapiConnectedSubaddress + 1;
constexpr UCHAR NotCarried = 0xFF;

struct Place {
  UCHAR start;
  UCHAR n;
};

struct PlaceTable {
  Place places[ARRAYSIZE(g_commandWords)][MessageParameterCount];
};

constexpr PlaceTable buildPlaceTable()
{
  PlaceTable table = {};
  for (ULONG command = 0; command < ARRAYSIZE(g_commandWords); command++) {
    for (ULONG parameter = 0; parameter < MessageParameterCount; parameter++) {
      // A zeroed entry would read as AtOffset at byte 0, so each cell is first marked as not
      // carried and then overwritten for the pairs in the list.
      table.places[command][parameter] = {0, NotCarried};
    }
  }
  for (const ParameterPlace& place : g_places) {
    for (ULONG command = 0; command < ARRAYSIZE(g_commandWords); command++) {
      if (g_commandWords[command] == place.commandWord) {
        table.places[command][place.parameter] = {place.start, place.n};
      }
    }
  }
  return table;
}

constexpr PlaceTable g_placeTable = buildPlaceTable();

// Where the structures of a command are counted from, and how far, so that one walk serves all its places.
struct WalkPlan {
  UCHAR start;
  UCHAR count;
};

// Takes the furthest counted place of a command, since a walk that reaches it has passed the
// nearer ones. CapiConnectReq gives start 14 and count 9, CapiInfoReq 12 and 2; CapiAlertReq has
// only a fixed offset and gives 0 and 0, a walk that reads nothing.
constexpr WalkPlan walkPlanOf(ULONG command)
{
  WalkPlan plan = {0, 0};
  for (ULONG parameter = 0; parameter < MessageParameterCount; parameter++) {
    Place place = g_placeTable.places[command][parameter];
    if (place.n != NotCarried && place.n != AtOffset) {
      plan.start = place.start;
      plan.count = place.n > plan.count ? place.n : plan.count;
    }
  }
  return plan;
}

// walkPlanOf keeps the start it saw last, so two different starts under one command would make the
// walk count from the wrong byte for some parameter. Fixed offsets are exempt, as they are read
// without the walk.
constexpr bool oneWalkStartPerCommand()
{
  for (ULONG command = 0; command < ARRAYSIZE(g_commandWords); command++) {
    for (ULONG parameter = 0; parameter < MessageParameterCount; parameter++) {
      Place place = g_placeTable.places[command][parameter];
      if (place.n != NotCarried && place.n != AtOffset && place.start != walkPlanOf(command).start) {
        return false;
      }
    }
  }
  return true;
}
static_assert(oneWalkStartPerCommand(), "the places of a command count from one start");

struct WalkPlans {
  WalkPlan plans[ARRAYSIZE(g_commandWords)];
};

constexpr WalkPlans buildWalkPlans()
{
  WalkPlans table = {};
  for (ULONG command = 0; command < ARRAYSIZE(g_commandWords); command++) {
    table.plans[command] = walkPlanOf(command);
  }
  return table;
}

constexpr WalkPlans g_walkPlans = buildWalkPlans();

} // namespace

// A lone zero length byte, so that a caller given the position of a parameter that is not carried
// can still read it as a structure of length 0.
const UCHAR CMessageCracker::emptyStructure[1] = {0};

CMessageCracker::CMessageCracker() : m_message(NULL), m_indexed(false), m_parameters{} {}

CMessageCracker::CMessageCracker(const VOID* message)
    : m_message(static_cast<const UCHAR*>(message)), m_indexed(false), m_parameters{}
{
}

// The length is the little-endian word at the start: bytes 0x2C 0x01 give 300. The walks rely on
// it as their limit, so the memory must be readable that far.
ULONG CMessageCracker::messageLength() const
{
  return m_message == NULL ? 0 : (ULONG)(m_message[0] | m_message[1] << 8);
}

USHORT CMessageCracker::commandWord() const
{
  return m_message == NULL ? 0 : (USHORT)(m_message[4] | m_message[5] << 8);
}

CCapiStruct CMessageCracker::empty() const
{
  return {emptyStructure, 0};
}

// Unlike empty(), the position is NULL, which lets a caller tell a damaged structure from an
// absent one though both have length 0.
CCapiStruct CMessageCracker::bad() const
{
  return {NULL, 0};
}

// The walk tests each structure before anything of it is used: the length byte must lie inside, then the
// escape's two further bytes, then the contents. The first MaxPlaced structures found are kept.
void CMessageCracker::follow(ULONG offset, ULONG n, ULONG end, WalkIndex* index) const
{
  const UCHAR* message = m_message;
  ULONG count = 0;
  ULONG badLength = 0;
  const UCHAR* lastPosition = NULL;
  ULONG lastLength = 0;
  while (count < n) {
    if (offset >= end) {
      break;
    }
    ULONG position = offset;
    ULONG length = message[offset];
    if (length == CAPI_STRUCT_ESCAPE) {
      // The escape and its length word occupy offset to offset + 2, so offset + 3 may equal end
      // but not exceed it. A cut escape is recorded with the escape value as its length.
      if (offset + 3 > end) {
        badLength = length;
        break;
      }
      length = (ULONG)(message[offset + 1] | message[offset + 2] << 8);
      // Points at the last length byte, so that the contents begin one byte further on in the long
      // form as in the short one, and the sum below serves both.
      position = offset + 2;
    }
    ULONG next = position + 1 + length;
    if (next > end) {
      badLength = length;
      break;
    }
    lastPosition = message + position;
    lastLength = length;
    if (count < MaxPlaced) {
      index->found[count].position = lastPosition;
      index->found[count].length = lastLength;
    }
    count++;
    offset = next;
  }
  index->count = count;
  index->badLength = badLength;
  index->last.position = lastPosition;
  index->last.length = lastLength;
}

// As the walk that set out for the n-th structure answers: it, or (to be traced) the one that failed on the way
// with the number of structures still to go past it.
void CMessageCracker::nth(const WalkIndex& index, ULONG n, IndexedParameter* parameter)
{
  if (n <= index.count) {
    // The last one may lie beyond the capacity of found, so it comes from its own field. An
    // earlier n is read from the array, so a walk shared by several parameters must not count
    // further than MaxPlaced + 1.
    parameter->place = n == index.count ? index.last : index.found[n - 1];
    parameter->bad = false;
  } else {
    parameter->place = {NULL, 0};
    parameter->bad = true;
    // If the fifth is wanted and two were found, the third failed and 5 - 2 - 1 = 2 were still to
    // go.
    parameter->remaining = n - index.count - 1;
    parameter->badLength = index.badLength;
  }
}

CCapiStruct CMessageCracker::walk(ULONG offset, ULONG n, ULONG end)
{
  WalkIndex index;
  follow(offset, n, end, &index);
  IndexedParameter found;
  nth(index, n, &found);
  return found.bad ? badParameter(found) : found.place;
}

CCapiStruct CMessageCracker::badStructure(ULONG remaining, ULONG length)
{
  dbPrint(dbError, "! bad structure at index %u, current length %lu", remaining, length);
  dbDump(m_message, messageLength());
  return bad();
}

CCapiStruct CMessageCracker::getStructure(const UCHAR* start, ULONG n)
{
  ULONG end = messageLength();
  if (m_message == NULL || n == 0 || start < m_message || start > m_message + end) {
    return bad();
  }
  return walk((ULONG)(start - m_message), n, end);
}

CCapiStruct CMessageCracker::getInnerStructure(const CCapiStruct& container, ULONG n)
{
  // An empty container holds nothing, and may be emptyStructure, which lies outside every message.
  if (container.isEmpty() || n == 0 || container.position < m_message ||
      container.position >= m_message + messageLength()) {
    return bad();
  }
  ULONG first = (ULONG)(container.contents() - m_message);
  // The end is that of the container, not of the message, so a count too high fails here instead
  // of running into the structures that follow the container.
  return walk(first, n, first + container.length);
}

inline void CMessageCracker::placed(const WalkIndex& walk, ULONG row, ULONG parameter)
{
  IndexedParameter* found = &m_parameters[parameter];
  Place place = g_placeTable.places[row][parameter];
  if (place.n != NotCarried && place.n != AtOffset) {
    nth(walk, place.n, found);
    return;
  }
  found->bad = false;
  found->place = empty();
  if (place.n == NotCarried) {
    return;
  }
  // At a fixed offset the byte is the length as it stands.
  ULONG end = messageLength();
  // The byte is read only if it lies inside the message. With start 12 and end 20, a length of 7
  // still fits, as 12 + 1 + 7 = 20; a length of 8 is recorded as bad.
  ULONG length = place.start < end ? m_message[place.start] : 0;
  if (place.start >= end || place.start + 1 + length > end) {
    found->place = {NULL, 0};
    found->bad = true;
    found->remaining = 0;
    found->badLength = length;
    return;
  }
  found->place = {m_message + place.start, length};
}

void CMessageCracker::indexMessage()
{
  m_indexed = true;
  USHORT command = commandWord();
  ULONG row = 0;
  while (row < ARRAYSIZE(g_commandWords) && g_commandWords[row] != command) {
    row++;
  }
  if (row == ARRAYSIZE(g_commandWords)) {
    for (IndexedParameter& parameter : m_parameters) {
      parameter.place = empty();
      parameter.bad = false;
    }
    return;
  }
  WalkIndex walk;
  // A structure that fails here spoils just the counted parameters at or behind it; those before
  // it keep their places. The fault is recorded without a trace.
  follow(g_walkPlans.plans[row].start, g_walkPlans.plans[row].count, messageLength(), &walk);
  for (ULONG parameter = 0; parameter < MessageParameterCount; parameter++) {
    placed(walk, row, parameter);
  }
  // The parts of the additional info share its fault, or are not carried when it is empty.
  const IndexedParameter& additionalInfo = m_parameters[CapiAdditionalInfo];
  if (additionalInfo.bad || additionalInfo.place.length == 0) {
    for (ULONG part = 0; part < AdditionalInfoParts; part++) {
      m_parameters[CapiBChannelInfo + part] = additionalInfo;
      if (!additionalInfo.bad) {
        m_parameters[CapiBChannelInfo + part].place = empty();
      }
    }
    return;
  }
  WalkIndex parts;
  ULONG first = (ULONG)(additionalInfo.place.contents() - m_message);
  follow(first, AdditionalInfoParts, first + additionalInfo.place.length, &parts);
  // If the additional info ends after two parts, the third is recorded as bad, with 0 remaining
  // and a bad length of 0.
  for (ULONG part = 0; part < AdditionalInfoParts; part++) {
    nth(parts, part + 1, &m_parameters[CapiBChannelInfo + part]);
  }
}

const UCHAR* CMessageCracker::getAdditionalInfoPart(ULONG n)
{
  if (n < 1 || n > 4) {
    return emptyStructure;
  }
  return getParameter((CAPI_PARAMETER)(CapiBChannelInfo + (n - 1))).position;
}

const UCHAR* CMessageCracker::getCalledPartyNumber()
{
  return getParameter(CapiCalledPartyNumber).position;
}

const UCHAR* CMessageCracker::getCallingPartyNumber()
{
  return getParameter(CapiCallingPartyNumber).position;
}

const UCHAR* CMessageCracker::getCalledPartySubaddress()
{
  return getParameter(CapiCalledPartySubaddress).position;
}

const UCHAR* CMessageCracker::getCallingPartySubaddress()
{
  return getParameter(CapiCallingPartySubaddress).position;
}

PCHAR CMessageCracker::copyString(PCHAR buffer, ULONG size, const UCHAR* source, ULONG n)
{
  if (buffer == NULL || size == 0) {
    return buffer;
  }
  // size is at least 1 here, so size - 1 cannot wrap. Ten characters for a buffer of 8 are cut to
  // seven plus the NUL.
  if (n > size - 1) {
    dbPrint(dbError, "! string buffer was too small");
    n = size - 1;
  }
  for (ULONG i = 0; i < n; i++) {
    buffer[i] = (CHAR)source[i];
  }
  buffer[n] = 0;
  return buffer;
}

// The digits of a number or subaddress behind its leading octets (type, and presentation for calling and
// connected numbers).
PCHAR CMessageCracker::numberString(CAPI_PARAMETER parameter, ULONG skip, ULONG minimumLength, PCHAR buffer, ULONG size)
{
  CCapiStruct number = getParameter(parameter);
  // minimumLength must be at least skip, or the subtraction below would wrap. A called number of
  // length 4, one type octet and the digits 123, gives the string 123.
  if (number.isBad() || number.length < minimumLength) {
    return copyString(buffer, size, NULL, 0);
  }
  return copyString(buffer, size, number.contents() + skip, number.length - skip);
}

PCHAR CMessageCracker::getCalledPartyNumberString(PCHAR buffer, ULONG size)
{
  return numberString(CapiCalledPartyNumber, 1, 2, buffer, size);
}

PCHAR CMessageCracker::getCallingPartyNumberString(PCHAR buffer, ULONG size)
{
  return numberString(CapiCallingPartyNumber, 2, 2, buffer, size);
}

PCHAR CMessageCracker::getCalledPartySubaddressString(PCHAR buffer, ULONG size)
{
  return numberString(CapiCalledPartySubaddress, 1, 2, buffer, size);
}

PCHAR CMessageCracker::getCallingPartySubaddressString(PCHAR buffer, ULONG size)
{
  return numberString(CapiCallingPartySubaddress, 1, 2, buffer, size);
}

PCHAR CMessageCracker::getConnectedNumberString(PCHAR buffer, ULONG size)
{
  return numberString(CapiConnectedNumber, 2, 3, buffer, size);
}

PCHAR CMessageCracker::getConnectedSubaddressString(PCHAR buffer, ULONG size)
{
  return numberString(CapiConnectedSubaddress, 1, 2, buffer, size);
}

// Copies the data as a structure, length byte first and no NUL at the end, so size counts the
// length byte too.
PUCHAR CMessageCracker::getUserUserData(PUCHAR buffer, ULONG size)
{
  if (buffer == NULL || size == 0) {
    return buffer;
  }
  CCapiStruct userData = getParameter(CapiUserUserData);
  if (userData.isEmpty()) {
    buffer[0] = 0;
    return buffer;
  }
  // The copy's length byte must tell what the copy holds, and one byte cannot announce more than 254.
  ULONG n = userData.length;
  if (n + 1 > size || n >= CAPI_STRUCT_ESCAPE) {
    dbPrint(dbError, "! user data buffer too small");
    // Takes the smaller of the room behind the length byte and 254: 40 bytes for a size of 32
    // become 31, and 300 bytes for a size of 400 become 254.
    n = size - 1 < CAPI_STRUCT_ESCAPE - 1 ? size - 1 : CAPI_STRUCT_ESCAPE - 1;
  }
  buffer[0] = (UCHAR)n;
  for (ULONG i = 0; i < n; i++) {
    buffer[1 + i] = userData.contents()[i];
  }
  return buffer;
}
