// Encoding and decoding of gate frames. The decoders refuse every frame that is not exactly well formed:
// wrong magic or version, a length that does not match, an unknown type, a count that runs past the frame, a name
// of odd byte length or too long, a transfer above the limit, bytes left over.
#pragma once

#include <string>
#include <vector>

#include <ntstatus.h>

#include "GateProtocol.h"

struct GATE_HEADER {
  ULONG Magic;
  USHORT Version;
  USHORT Type;
  ULONG Length;
  ULONG Sequence;
};

// One decoded request. Which fields count depends on Type; Data holds the bytes the request carries.
struct GATE_REQUEST {
  GATE_HEADER Header;
  // Hello
  ULONG ProcessId;
  ULONG HelloFlags;
  // Handle-based requests (file, key)
  ULONG Handle;
  // Create, RegOpenKey, RegCreateKey
  ULONG DesiredAccess;
  ULONG ShareAccess;
  ULONG CreateDisposition;
  ULONG CreateOptions;
  // Read, Write
  ULONG Length;
  ULONGLONG ByteOffset;
  // DeviceControl
  ULONG IoControlCode;
  ULONG OutputLength;
  // Cancel
  ULONG TargetSequence;
  // Read, Write, DeviceControl, Cancel: the issuing thread, for thread-bound I/O and CancelIo.
  ULONG ThreadId;
  // Registry
  ULONG ValueType;
  // Registry; NotifyHandle's and NotifyHandleClose's registration; DevEventAnswer's answer number
  ULONG Index;
  // DevEventAnswer: 1 granted, 0 refused
  ULONG Answer;
  // EnumInterfaces, NotifyRegister, NotifyUnregister; DevRegister's device class
  GUID InterfaceClass;
  // DevRegister's hardware IDs
  std::vector<std::u16string> Names;
  // Service requests
  ULONG ServiceType;
  ULONG StartType;
  ULONG ErrorControl;
  ULONG ServiceState;
  ULONG Control;
  std::u16string DisplayName;
  std::u16string ImagePath;
  // Image name, device path, key path or value name, as UTF-16.
  std::u16string Name;
  // Written bytes, IOCTL input, value data, debug text.
  std::vector<UCHAR> Data;
};

// A reply as the client sees it.
struct GATE_REPLY {
  GATE_HEADER Header;
  NTSTATUS Status;
  ULONG Flags;
  ULONGLONG Information;
  std::vector<UCHAR> Data;
};

class CGateWriter {
public:
  void U8(UCHAR value) { m_Bytes.push_back(value); }
  void U16(USHORT value);
  void U32(ULONG value);
  void U64(ULONGLONG value);
  void Bytes(const void* data, SIZE_T length);
  // u32 byte count, then the UTF-16 units.
  void Name(const std::u16string& name);
  void Guid(const GUID& guid);
  std::vector<UCHAR>& Buffer() { return m_Bytes; }

private:
  std::vector<UCHAR> m_Bytes;
};

class CGateReader {
public:
  CGateReader(const UCHAR* data, SIZE_T length) : m_Data(data), m_Left(length) {}
  bool U8(UCHAR* value);
  bool U16(USHORT* value);
  bool U32(ULONG* value);
  bool U64(ULONGLONG* value);
  bool Bytes(SIZE_T length, std::vector<UCHAR>* bytes);
  bool Name(std::u16string* name, ULONG maximumBytes);
  bool Guid(GUID* guid);
  SIZE_T Left() const { return m_Left; }

private:
  const UCHAR* m_Data;
  SIZE_T m_Left;
};

// The fixed part of every frame; the caller reads it first and refuses the connection when it fails.
NTSTATUS GateDecodeHeader(const UCHAR* data, SIZE_T length, GATE_HEADER* header);
// A whole client frame (header and payload).
NTSTATUS GateDecodeRequest(const UCHAR* data, SIZE_T length, GATE_REQUEST* request);
// A whole PC frame.
NTSTATUS GateDecodeReply(const UCHAR* data, SIZE_T length, GATE_REPLY* reply);

// Frames a payload: header in front, length filled in.
std::vector<UCHAR> GateFrame(USHORT type, ULONG sequence, const std::vector<UCHAR>& payload);
std::vector<UCHAR> GateReplyFrame(USHORT requestType, ULONG sequence, NTSTATUS status, ULONG flags,
                                  ULONGLONG information, const UCHAR* data, SIZE_T dataLength);
