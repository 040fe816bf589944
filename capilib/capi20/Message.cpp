#include "CMessage.h"

#include <string.h>

#include <CapiDeviceIo.h>
#include <CapiMessage.h>

namespace {

constexpr bool kNarrowBuild = sizeof(void*) == 4;
// The DATA_B3_REQ header an application of this build writes.
constexpr ULONG kApplicationB3Header = kNarrowBuild ? sizeof(dataB3Header32) : sizeof(dataB3Header64);

USHORT ReadU16(const UCHAR* at)
{
  USHORT value;
  memcpy(&value, at, sizeof(value));
  return value;
}

void WriteU16(UCHAR* at, USHORT value)
{
  memcpy(at, &value, sizeof(value));
}

} // namespace

CMessage::CMessage(UCHAR* buffer, ULONG bufferSize, ULONG wow64Process)
    : CDataNode(buffer, bufferSize), overlapped(), wow64(wow64Process)
{
}

USHORT CMessage::commandWord(const UCHAR* message)
{
  return ReadU16(message + CAPI_OFFSET_COMMAND);
}

USHORT CMessage::minimumLength(const UCHAR* message)
{
  return static_cast<USHORT>(commandWord(message) == CapiDataB3Req ? kApplicationB3Header : CAPI_MESSAGE_HEADER_SIZE);
}

CMessage::B3_DATA CMessage::requestData(const UCHAR* message)
{
  if constexpr (kNarrowBuild) {
    dataB3Header32 header;
    memcpy(&header, message, sizeof(header));
    return {reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(header.data)), header.dataLength};
  } else {
    dataB3Header64 header;
    memcpy(&header, message, sizeof(header));
    return {reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(header.data)), header.dataLength};
  }
}

BOOL CMessage::setFromUser(const UCHAR* message)
{
  current = data;
  if (commandWord(message) == CapiDataB3Req) {
    return packDataB3Request(message);
  }
  const USHORT total = ReadU16(message + CAPI_OFFSET_TOTAL_LENGTH);
  if (total > size) {
    return FALSE;
  }
  memcpy(data, message, total);
  length = total;
  return TRUE;
}

BOOL CMessage::packDataB3Request(const UCHAR* message)
{
  const B3_DATA b3 = requestData(message);
  if (sizeof(dataB3Header64) + b3.Length > size) {
    return FALSE;
  }
  ULONG header;
  if (wow64) {
    // The driver takes the 64-bit form from every process; it sets Data itself.
    dataB3Header32 narrow;
    memcpy(&narrow, message, sizeof(narrow));
    dataB3Header64 wide;
    memcpy(wide.header, narrow.header, sizeof(wide.header));
    WriteU16(wide.header + CAPI_OFFSET_TOTAL_LENGTH, sizeof(dataB3Header64));
    wide.ncci = narrow.ncci;
    wide.data = 0;
    wide.dataLength = narrow.dataLength;
    wide.dataHandle = narrow.dataHandle;
    wide.flags = narrow.flags;
    memcpy(data, &wide, sizeof(wide));
    header = sizeof(dataB3Header64);
  } else {
    header = kApplicationB3Header;
    memcpy(data, message, header);
  }
  memcpy(data + header, b3.Data, b3.Length);
  length = header + b3.Length;
  return TRUE;
}

void CMessage::prepareReceived(USHORT applicationId)
{
  WriteU16(current + CAPI_OFFSET_APPL_ID, applicationId);
  if (commandWord(current) != CapiDataB3Ind) {
    return;
  }
  // The data stays where the driver put it, behind the 26-byte header.
  UCHAR* const b3Data = current + sizeof(dataB3Header64);
  if constexpr (kNarrowBuild) {
    dataB3Header32 narrow;
    if (wow64) {
      dataB3Header64 wide;
      memcpy(&wide, current, sizeof(wide));
      memcpy(narrow.header, wide.header, sizeof(narrow.header));
      narrow.ncci = wide.ncci;
      narrow.dataLength = wide.dataLength;
      narrow.dataHandle = wide.dataHandle;
      narrow.flags = wide.flags;
      narrow.data = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b3Data));
    } else {
      memcpy(&narrow, current, sizeof(narrow));
      narrow.data = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(current + sizeof(dataB3Header32)));
    }
    WriteU16(narrow.header + CAPI_OFFSET_TOTAL_LENGTH, sizeof(dataB3Header32));
    memcpy(current, &narrow, sizeof(narrow));
  } else {
    dataB3Header64 wide;
    memcpy(&wide, current, sizeof(wide));
    WriteU16(wide.header + CAPI_OFFSET_TOTAL_LENGTH, sizeof(dataB3Header64));
    wide.data = reinterpret_cast<ULONG_PTR>(b3Data);
    memcpy(current, &wide, sizeof(wide));
  }
}
