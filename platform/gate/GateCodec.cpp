/*
 * Turns gate messages into little-endian byte frames and back. The writer appends fields to a
 * growing buffer; the reader walks over a borrowed buffer and checks the bytes left before each
 * read. A request passes through the header check, the type check and a decoder for its type, and
 * must then be used up to the last byte. A reply has one fixed layout with free data at its end.
 * Field order is the wire format, so writers and decoders have to change together.
 */
#include "GateCodec.h"

#include <string.h>

// Relies on the name table below: a new message type without an entry there is refused before its
// body is looked at.
bool GateIsRequestType(USHORT type)
{
  return (type & GATE_REPLY_BIT) == 0 && strcmp(GateMessageTypeName(type), "Unknown") != 0;
}

const char* GateMessageTypeName(USHORT type)
{
  // The reply bit is masked off, so a reply is shown under the name of its request.
  switch (type & ~GATE_REPLY_BIT) {
  case GateHello:
    return "Hello";
  case GateCreate:
    return "Create";
  case GateClose:
    return "Close";
  case GateRead:
    return "Read";
  case GateWrite:
    return "Write";
  case GateDeviceControl:
    return "DeviceControl";
  case GateCancel:
    return "Cancel";
  case GateRegOpenKey:
    return "RegOpenKey";
  case GateRegCreateKey:
    return "RegCreateKey";
  case GateRegCloseKey:
    return "RegCloseKey";
  case GateRegQueryValue:
    return "RegQueryValue";
  case GateRegSetValue:
    return "RegSetValue";
  case GateRegDeleteValue:
    return "RegDeleteValue";
  case GateRegDeleteKey:
    return "RegDeleteKey";
  case GateRegEnumKey:
    return "RegEnumKey";
  case GateRegEnumValue:
    return "RegEnumValue";
  case GateEnumInterfaces:
    return "EnumInterfaces";
  case GateDebugPrint:
    return "DebugPrint";
  case GateRestart:
    return "Restart";
  case GateModules:
    return "Modules";
  case GateFileInUse:
    return "FileInUse";
  case GateSvcOpenManager:
    return "SvcOpenManager";
  case GateSvcOpenService:
    return "SvcOpenService";
  case GateSvcCreateService:
    return "SvcCreateService";
  case GateSvcDeleteService:
    return "SvcDeleteService";
  case GateSvcQueryStatus:
    return "SvcQueryStatus";
  case GateSvcControl:
    return "SvcControl";
  case GateSvcStart:
    return "SvcStart";
  case GateSvcEnumerate:
    return "SvcEnumerate";
  case GateSvcClose:
    return "SvcClose";
  case GateDevPresent:
    return "DevPresent";
  case GateDevRegister:
    return "DevRegister";
  case GateDevRemove:
    return "DevRemove";
  case GateDevStart:
    return "DevStart";
  case GateNotifyRegister:
    return "NotifyRegister";
  case GateNotifyUnregister:
    return "NotifyUnregister";
  case GateDevEvent:
    return "DevEvent";
  case GateNotifyPower:
    return "NotifyPower";
  case GateNotifyHandle:
    return "NotifyHandle";
  case GateNotifyHandleClose:
    return "NotifyHandleClose";
  case GateDevEventAnswer:
    return "DevEventAnswer";
  }
  return "Unknown";
}

// Low byte first, whatever the machine's own order: 0x1234 becomes 34 12. The wider writers build
// on this one and keep that order.
void CGateWriter::U16(USHORT value)
{
  U8(static_cast<UCHAR>(value));
  U8(static_cast<UCHAR>(value >> 8));
}

void CGateWriter::U32(ULONG value)
{
  U16(static_cast<USHORT>(value));
  U16(static_cast<USHORT>(value >> 16));
}

void CGateWriter::U64(ULONGLONG value)
{
  U32(static_cast<ULONG>(value));
  U32(static_cast<ULONG>(value >> 32));
}

// A length of 0 appends nothing, and data may then be null.
void CGateWriter::Bytes(const void* data, SIZE_T length)
{
  const auto* bytes = static_cast<const UCHAR*>(data);
  m_Bytes.insert(m_Bytes.end(), bytes, bytes + length);
}

void CGateWriter::Name(const std::u16string& name)
{
  // The count is in bytes, not units: "abc" is written as 6 followed by six bytes, with no
  // terminator. The size and content rules are applied on the reading side.
  U32(static_cast<ULONG>(name.size() * sizeof(char16_t)));
  for (char16_t unit : name) {
    U16(static_cast<USHORT>(unit));
  }
}

// Written field by field as 4 + 2 + 2 + 8 bytes, so the integer fields keep the wire's byte order
// instead of the machine's.
void CGateWriter::Guid(const GUID& guid)
{
  U32(guid.Data1);
  U16(guid.Data2);
  U16(guid.Data3);
  Bytes(guid.Data4, sizeof(guid.Data4));
}

// Like the other integer readers, returns false without consuming anything when too few bytes are
// left.
bool CGateReader::U8(UCHAR* value)
{
  if (m_Left < 1) {
    return false;
  }
  *value = *m_Data++;
  m_Left--;
  return true;
}

bool CGateReader::U16(USHORT* value)
{
  if (m_Left < 2) {
    return false;
  }
  *value = static_cast<USHORT>(m_Data[0] | (m_Data[1] << 8));
  m_Data += 2;
  m_Left -= 2;
  return true;
}

bool CGateReader::U32(ULONG* value)
{
  USHORT low;
  USHORT high;
  // Asking for all four bytes first keeps a failure from consuming half the value: with three
  // bytes left, the first U16 alone would succeed.
  if (m_Left < 4 || !U16(&low) || !U16(&high)) {
    return false;
  }
  *value = low | (static_cast<ULONG>(high) << 16);
  return true;
}

bool CGateReader::U64(ULONGLONG* value)
{
  ULONG low;
  ULONG high;
  if (m_Left < 8 || !U32(&low) || !U32(&high)) {
    return false;
  }
  *value = low | (static_cast<ULONGLONG>(high) << 32);
  return true;
}

bool CGateReader::Bytes(SIZE_T length, std::vector<UCHAR>* bytes)
{
  // The length is compared with what is left before anything is copied, so a huge claimed length
  // can neither run past the frame nor cause a large allocation.
  if (length > m_Left) {
    return false;
  }
  bytes->assign(m_Data, m_Data + length);
  m_Data += length;
  m_Left -= length;
  return true;
}

// Accepts an empty name; requests that need one test for that themselves. After a failure the
// reader may have moved and name may be partly filled, so neither should be used further.
bool CGateReader::Name(std::u16string* name, ULONG maximumBytes)
{
  ULONG bytes;
  // The count is tested against the limit, for evenness and against the remaining bytes before the
  // loop, which can then read whole units up to the end.
  if (!U32(&bytes) || bytes > maximumBytes || (bytes & 1) != 0 || bytes > m_Left) {
    return false;
  }
  name->clear();
  for (ULONG i = 0; i < bytes / 2; i++) {
    USHORT unit = 0;
    // An embedded NUL would let the name the PC checks differ from the name a C string reader sees.
    if (!U16(&unit) || unit == 0) {
      return false;
    }
    name->push_back(static_cast<char16_t>(unit));
  }
  return true;
}

bool CGateReader::Guid(GUID* guid)
{
  // The check for all 16 bytes up front also covers the memcpy of Data4 below, which has no check
  // of its own.
  if (m_Left < 16 || !U32(&guid->Data1) || !U16(&guid->Data2) || !U16(&guid->Data3)) {
    return false;
  }
  memcpy(guid->Data4, m_Data, sizeof(guid->Data4));
  m_Data += sizeof(guid->Data4);
  m_Left -= sizeof(guid->Data4);
  return true;
}

// Reads 16 bytes and ignores any that follow, so it works on a header alone as well as on a whole
// frame. The type is not judged here. The header fields are already filled in when a later check
// fails.
NTSTATUS GateDecodeHeader(const UCHAR* data, SIZE_T length, GATE_HEADER* header)
{
  CGateReader reader(data, length);
  if (!reader.U32(&header->Magic) || !reader.U16(&header->Version) || !reader.U16(&header->Type) ||
      !reader.U32(&header->Length) || !reader.U32(&header->Sequence)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (header->Magic != KV_GATE_MAGIC) {
    return STATUS_INVALID_PARAMETER;
  }
  if (header->Version != KV_GATE_VERSION) {
    return STATUS_NOT_SUPPORTED;
  }
  // Tested here so that a caller who has read just the header can refuse before making room for
  // the payload. STATUS_BUFFER_OVERFLOW is a warning code, but NT_SUCCESS is false for it, so the
  // decoders below stop on it too.
  if (header->Length > KV_GATE_MAX_PAYLOAD) {
    return STATUS_BUFFER_OVERFLOW;
  }
  return STATUS_SUCCESS;
}

namespace {

// Each && chain reads its fields in wire order and stops at the first failure, so reordering the
// operands changes the format. Fields the type does not use are left as they were, and surplus
// bytes are left for the caller to detect.
bool DecodeBody(CGateReader& reader, GATE_REQUEST* request)
{
  ULONG bytes = 0;
  switch (request->Header.Type) {
  case GateHello:
    return reader.U32(&request->ProcessId) && reader.U32(&request->HelloFlags) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES);
  // The name comes last and must not be empty, unlike in GateHello or the registry requests.
  case GateCreate:
    return reader.U32(&request->DesiredAccess) && reader.U32(&request->ShareAccess) &&
           reader.U32(&request->CreateDisposition) && reader.U32(&request->CreateOptions) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) && !request->Name.empty();
  case GateClose:
  case GateRegCloseKey:
    return reader.U32(&request->Handle);
  // No data follows, but Length is limited all the same.
  case GateRead:
    return reader.U32(&request->Handle) && reader.U32(&request->Length) && reader.U64(&request->ByteOffset) &&
           reader.U32(&request->ThreadId) && request->Length <= KV_GATE_MAX_TRANSFER;
  // The limit is tested before Bytes copies the data, and Bytes then makes sure the frame really
  // holds that many.
  case GateWrite:
    return reader.U32(&request->Handle) && reader.U32(&request->Length) && reader.U64(&request->ByteOffset) &&
           reader.U32(&request->ThreadId) && request->Length <= KV_GATE_MAX_TRANSFER &&
           reader.Bytes(request->Length, &request->Data);
  // Length counts the input bytes that end the frame; OutputLength is just a number, held to the
  // same limit.
  case GateDeviceControl:
    return reader.U32(&request->Handle) && reader.U32(&request->IoControlCode) && reader.U32(&request->Length) &&
           reader.U32(&request->OutputLength) && reader.U32(&request->ThreadId) &&
           request->Length <= KV_GATE_MAX_TRANSFER && request->OutputLength <= KV_GATE_MAX_TRANSFER &&
           reader.Bytes(request->Length, &request->Data);
  case GateCancel:
    return reader.U32(&request->Handle) && reader.U32(&request->TargetSequence) && reader.U32(&request->ThreadId);
  case GateRegOpenKey:
  case GateRegCreateKey:
    return reader.U32(&request->Handle) && reader.U32(&request->DesiredAccess) && reader.U32(&request->CreateOptions) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES);
  case GateRegQueryValue:
    return reader.U32(&request->Handle) && reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) &&
           reader.U32(&request->Length) && request->Length <= KV_GATE_MAX_VALUE_BYTES;
  // The byte count is not kept in the request; afterwards the size of Data tells it.
  case GateRegSetValue:
    return reader.U32(&request->Handle) && reader.U32(&request->ValueType) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) && reader.U32(&bytes) &&
           bytes <= KV_GATE_MAX_VALUE_BYTES && reader.Bytes(bytes, &request->Data);
  case GateRegDeleteValue:
  case GateRegDeleteKey:
    return reader.U32(&request->Handle) && reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES);
  case GateRegEnumKey:
    return reader.U32(&request->Handle) && reader.U32(&request->Index);
  case GateRegEnumValue:
    return reader.U32(&request->Handle) && reader.U32(&request->Index) && reader.U32(&request->Length) &&
           request->Length <= KV_GATE_MAX_VALUE_BYTES;
  case GateEnumInterfaces:
  case GateNotifyRegister:
  case GateNotifyUnregister:
    return reader.Guid(&request->InterfaceClass);
  // These have no body. A frame that carries one anyway fails the test for leftover bytes in
  // GateDecodeRequest.
  case GateDevEvent:
  case GateNotifyPower:
    return true;
  case GateNotifyHandle:
    return reader.U32(&request->Handle) && reader.U32(&request->Index);
  case GateNotifyHandleClose:
    return reader.U32(&request->Index);
  case GateDevEventAnswer:
    return reader.U32(&request->Index) && reader.U32(&request->Answer) && request->Answer <= 1;
  case GateDebugPrint:
    return reader.U32(&bytes) && bytes <= KV_GATE_MAX_NAME_BYTES && reader.Bytes(bytes, &request->Data);
  // Length is used here as a plain value; no bytes follow it.
  case GateRestart:
    return reader.U32(&request->Length);
  case GateModules:
    return reader.U32(&bytes) && bytes <= KV_GATE_MAX_TRANSFER && reader.Bytes(bytes, &request->Data);
  case GateFileInUse:
    return reader.U32(&bytes) && bytes <= KV_GATE_MAX_NAME_BYTES && reader.Bytes(bytes, &request->Data);
  case GateSvcOpenManager:
    return reader.U32(&request->DesiredAccess) && reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES);
  case GateSvcOpenService:
    return reader.U32(&request->Handle) && reader.U32(&request->DesiredAccess) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) && !request->Name.empty();
  // Three names follow each other, and just the first one is required to be non-empty.
  case GateSvcCreateService:
    return reader.U32(&request->Handle) && reader.U32(&request->DesiredAccess) && reader.U32(&request->ServiceType) &&
           reader.U32(&request->StartType) && reader.U32(&request->ErrorControl) &&
           reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) && !request->Name.empty() &&
           reader.Name(&request->DisplayName, KV_GATE_MAX_NAME_BYTES) &&
           reader.Name(&request->ImagePath, KV_GATE_MAX_NAME_BYTES);
  case GateSvcDeleteService:
  case GateSvcQueryStatus:
  case GateSvcStart:
  case GateSvcClose:
    return reader.U32(&request->Handle);
  case GateSvcControl:
    return reader.U32(&request->Handle) && reader.U32(&request->Control);
  case GateSvcEnumerate:
    return reader.U32(&request->Handle) && reader.U32(&request->ServiceType) && reader.U32(&request->ServiceState);
  case GateDevPresent:
    return true;
  // The count is limited before resize, so a small frame cannot demand a huge list. Each ID must
  // then be present and non-empty.
  case GateDevRegister: {
    ULONG count = 0;
    if (!reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) || request->Name.empty() ||
        !reader.Guid(&request->InterfaceClass) || !reader.Name(&request->DisplayName, KV_GATE_MAX_NAME_BYTES) ||
        !reader.U32(&count) || count > KV_GATE_MAX_IDS) {
      return false;
    }
    request->Names.resize(count);
    for (std::u16string& id : request->Names) {
      if (!reader.Name(&id, KV_GATE_MAX_NAME_BYTES) || id.empty()) {
        return false;
      }
    }
    return true;
  }
  case GateDevRemove:
  case GateDevStart:
    return reader.Name(&request->Name, KV_GATE_MAX_NAME_BYTES) && !request->Name.empty();
  }
  // Reached by a type that has a name but no case above. The caller reports it as an invalid
  // parameter, not as an unknown request.
  return false;
}

} // namespace

NTSTATUS GateDecodeRequest(const UCHAR* data, SIZE_T length, GATE_REQUEST* request)
{
  NTSTATUS status = GateDecodeHeader(data, length, &request->Header);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The subtraction cannot wrap as long as KV_GATE_HEADER_SIZE equals the 16 bytes
  // GateDecodeHeader has just read. The test demands an exact match, so the buffer must hold one
  // frame and nothing more.
  if (length - KV_GATE_HEADER_SIZE != request->Header.Length) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (!GateIsRequestType(request->Header.Type)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  CGateReader reader(data + KV_GATE_HEADER_SIZE, request->Header.Length);
  // Leftover bytes are an error, because they mean that the two sides disagree about the layout.
  if (!DecodeBody(reader, request) || reader.Left() != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS GateDecodeReply(const UCHAR* data, SIZE_T length, GATE_REPLY* reply)
{
  NTSTATUS status = GateDecodeHeader(data, length, &reply->Header);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // A frame without the reply bit is refused, so a request cannot be taken for a reply.
  if (length - KV_GATE_HEADER_SIZE != reply->Header.Length || (reply->Header.Type & GATE_REPLY_BIT) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  CGateReader reader(data + KV_GATE_HEADER_SIZE, reply->Header.Length);
  ULONG rawStatus;
  // The fixed part takes 4 + 4 + 8 bytes and the rest becomes Data: a payload of 20 bytes carries
  // 4, one of 16 carries none, and a shorter one fails.
  if (!reader.U32(&rawStatus) || !reader.U32(&reply->Flags) || !reader.U64(&reply->Information) ||
      !reader.Bytes(reader.Left(), &reply->Data)) {
    return STATUS_INVALID_PARAMETER;
  }
  reply->Status = static_cast<NTSTATUS>(rawStatus);
  return STATUS_SUCCESS;
}

// The payload size is not checked here. Callers have to stay within KV_GATE_MAX_PAYLOAD, or
// GateDecodeHeader refuses the frame at the other end.
std::vector<UCHAR> GateFrame(USHORT type, ULONG sequence, const std::vector<UCHAR>& payload)
{
  CGateWriter writer;
  writer.U32(KV_GATE_MAGIC);
  writer.U16(KV_GATE_VERSION);
  writer.U16(type);
  writer.U32(static_cast<ULONG>(payload.size()));
  writer.U32(sequence);
  writer.Bytes(payload.data(), payload.size());
  // Buffer() returns a reference, so without the move the whole frame would be copied.
  return std::move(writer.Buffer());
}

// Writes the fields in the order GateDecodeReply reads them. The 16 bytes in front of the data
// count towards the payload limit, and the caller passes the plain request type, as the reply bit
// is added here.
std::vector<UCHAR> GateReplyFrame(USHORT requestType, ULONG sequence, NTSTATUS status, ULONG flags,
                                  ULONGLONG information, const UCHAR* data, SIZE_T dataLength)
{
  CGateWriter payload;
  payload.U32(static_cast<ULONG>(status));
  payload.U32(flags);
  payload.U64(information);
  payload.Bytes(data, dataLength);
  return GateFrame(static_cast<USHORT>(requestType | GATE_REPLY_BIT), sequence, payload.Buffer());
}
