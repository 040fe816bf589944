// DSS1 message coder: header, element table, parse, scan and build.
#include "CDss1Message.h"

#include "wdm.h"

#include "CapiTraceBits.h"
#include "Dss1Elements.h"

CDss1Message::CDss1Message()
    : m_frame(NULL), m_cursor(NULL), m_writePointer(NULL), m_end(NULL), m_length(0), m_protocolDiscriminator(0),
      m_callReference(0), m_payloadOffset(0), m_messageType(0), m_buffer{},
      m_dumpElements(FALSE), m_elements{}, m_elementLengths{}, m_cracker()
{
  reset(1);
  m_dumpElements = capiTraceOn(CAPI_DBG_ELEMENTS);
}

VOID CDss1Message::clearElements()
{
  RtlZeroMemory(m_elements, sizeof(m_elements));
  RtlZeroMemory(m_elementLengths, sizeof(m_elementLengths));
}

VOID CDss1Message::reset(ULONG payloadOffset)
{
  m_frame = NULL;
  m_cursor = NULL;
  m_end = NULL;
  m_length = payloadOffset;
  m_payloadOffset = payloadOffset;
  m_messageType = 0;
  m_protocolDiscriminator = 0;
  m_callReference = 0;
  // An offset that leaves no room for a header cannot carry a frame; building then writes nothing.
  m_writePointer = payloadOffset <= DSS1_MAX_FRAME_LENGTH - DSS1_HEADER_LENGTH ? m_buffer + payloadOffset : NULL;
  clearElements();
}

VOID CDss1Message::parse(PUCHAR frame, ULONG length)
{
  if (frame == NULL) {
    length = 0;
  }
  m_frame = frame;
  m_cursor = frame;
  m_length = length;
  m_end = frame + length;
  m_writePointer = NULL;
  m_protocolDiscriminator = 0;
  m_callReference = 0;
  m_messageType = 0;
  clearElements();

  // A frame too short for its own header keeps message type 0, which nothing handles and scan skips.
  if (length < 2) {
    m_cursor = m_end;
    return;
  }
  m_protocolDiscriminator = frame[0];
  ULONG callReferenceLength = frame[1];
  ULONG headerLength = 2 + callReferenceLength + 1;
  if (headerLength > length) {
    m_cursor = m_end;
    return;
  }
  // Only the first call-reference octet is kept; the message type stands behind all of them.
  m_callReference = callReferenceLength != 0 ? frame[2] : 0;
  m_messageType = frame[2 + callReferenceLength];
  m_cursor = frame + headerLength;
}

VOID CDss1Message::scan()
{
  clearElements();
  if (m_frame == NULL || m_messageType == 0) {
    return;
  }
  LONG found = 0;
  PUCHAR p = m_cursor;
  while (p < m_end) {
    ULONG id = *p;
    if (id >= 0x80) {
      setInfoElement(id, 0, NULL);
      found++;
      p++;
      continue;
    }
    if (p + 1 >= m_end) {
      break; // identifier without its length octet
    }
    PUCHAR lengthOctet = p + 1;
    ULONG room = static_cast<ULONG>(m_end - (lengthOctet + 1));
    ULONG length = *lengthOctet;
    if (length > room) {
      length = room; // clipped to the frame: readers see only what was received
    }
    setInfoElement(id, length, lengthOctet);
    found++;
    p = lengthOctet + 1 + length;
  }
  if (capiTraceOn(CAPI_DBG_ELEMENTS)) {
    dbPrint(dbInfo, "DSS1 scanning complete, found %d info elements", found);
  }
}

VOID CDss1Message::setInfoElement(ULONG id, ULONG length, PUCHAR pointer)
{
  const DSS1_ELEMENT_INFO* info = dss1ElementInfo(id);
  if (info == NULL || pointer == NULL) {
    if (commonTraceOn(DBG_ERROR)) {
      dbPrint(dbError, "! setInfoElement, not supported IE %X", id);
    }
    return;
  }
  if (info->slot < SlotCount) {
    m_elements[info->slot] = pointer;
    m_elementLengths[info->slot] = static_cast<UCHAR>(length);
  }
  if (m_dumpElements) {
    dbDumpTitled(info->title, pointer, length + 1);
  }
}

VOID CDss1Message::setHeader(ULONG messageType, ULONG callReference)
{
  reset(m_payloadOffset);
  m_messageType = messageType;
  putOctet(static_cast<UCHAR>(DSS1_PROTOCOL_DISCRIMINATOR));
  putOctet(1);
  putOctet(static_cast<UCHAR>(callReference));
  putOctet(static_cast<UCHAR>(messageType));
}

VOID CDss1Message::putOctet(UCHAR octet)
{
  if (m_writePointer != NULL && m_length < DSS1_MAX_FRAME_LENGTH) {
    *m_writePointer++ = octet;
    m_length++;
  }
}

BOOLEAN CDss1Message::addInfoElement(ULONG id, ULONG length, const UCHAR* contents)
{
  // One length octet holds at most 255; a longer element cannot be coded at all.
  if (m_writePointer == NULL || length > 0xFF || m_length + 2 + length > DSS1_MAX_FRAME_LENGTH) {
    if (capiTraceOn(CAPI_DBG_ERROR)) {
      dbPrint(dbError, "! cannot add IE, buffer overflow");
    }
    return FALSE;
  }
  putOctet(static_cast<UCHAR>(id));
  putOctet(static_cast<UCHAR>(length));
  const DSS1_ELEMENT_INFO* info = dss1ElementInfo(id);
  if (info == NULL) {
    if (commonTraceOn(DBG_ERROR)) {
      dbPrint(dbError, "! addInfoElement, not supported IE %X", id);
    }
  } else if (info->slot < SlotCount && id != DSS1_IE_REDIRECTING_NUMBER && id != DSS1_IE_REDIRECTION_NUMBER) {
    m_elements[info->slot] = m_writePointer;
    m_elementLengths[info->slot] = static_cast<UCHAR>(length);
  }
  if (length != 0) {
    RtlCopyMemory(m_writePointer, contents, length);
  }
  m_writePointer += length;
  m_length += length;
  return TRUE;
}

PUCHAR CDss1Message::infoElement(ULONG id) const
{
  const DSS1_ELEMENT_INFO* info = dss1ElementInfo(id);
  return info != NULL && info->slot < SlotCount ? m_elements[info->slot] : NULL;
}

ULONG CDss1Message::infoElementLength(ULONG id) const
{
  const DSS1_ELEMENT_INFO* info = dss1ElementInfo(id);
  return info != NULL && info->slot < SlotCount && m_elements[info->slot] != NULL ? m_elementLengths[info->slot] : 0;
}

const UCHAR* CDss1Message::elementContents(ULONG id, ULONG* length) const
{
  PUCHAR element = infoElement(id);
  *length = infoElementLength(id);
  if (element == NULL) {
    return NULL;
  }
  // Behind a scan the table points at the length octet, behind an add at the contents.
  return m_frame != NULL ? element + 1 : element;
}

ULONG CDss1Message::copyInfoElementAsStruct(ULONG id, PUCHAR dest, ULONG room) const
{
  if (room == 0) {
    return 0;
  }
  ULONG length;
  const UCHAR* contents = elementContents(id, &length);
  if (contents == NULL || length + 1 > room) {
    dest[0] = 0;
    return 1;
  }
  dest[0] = static_cast<UCHAR>(length);
  RtlCopyMemory(dest + 1, contents, length);
  return length + 1;
}

UCHAR CDss1Message::causeValue() const
{
  ULONG length;
  const UCHAR* contents = elementContents(DSS1_IE_CAUSE, &length);
  if (contents == NULL) {
    return 0;
  }
  // Octet 3 without its extension bit is followed by octet 3a (recommendation); the cause value comes after it.
  ULONG index = (length >= 1 && (contents[0] & 0x80) == 0) ? 2 : 1;
  return index < length ? contents[index] : 0;
}
