// What crosses "\\.\CAPI201": the control codes of the CAPI device and the records they carry, shared by kvcapi
// and its user-mode callers. Records are little-endian and packed; their offsets are fixed in every build.
#pragma once

#include "wintypes.h"

// Device type 0x8001, METHOD_BUFFERED, FILE_ANY_ACCESS: 0x80010000 | function << 2.
constexpr ULONG IOCTL_CAPI_REGISTER = 0x80012004;
constexpr ULONG IOCTL_CAPI_RELEASE = 0x80012008;
constexpr ULONG IOCTL_CAPI_PUT_MESSAGE = 0x8001200C;
constexpr ULONG IOCTL_CAPI_GET_MESSAGE = 0x80012010;
constexpr ULONG IOCTL_CAPI_GET_MANUFACTURER = 0x80012014;
constexpr ULONG IOCTL_CAPI_GET_VERSION = 0x80012018;
constexpr ULONG IOCTL_CAPI_GET_SERIAL_NUMBER = 0x8001201C;
constexpr ULONG IOCTL_CAPI_GET_PROFILE = 0x80012020;
constexpr ULONG IOCTL_CAPI_SET_TRACE_MASKS = 0x80012048;
constexpr ULONG IOCTL_CAPI_GET_TRACE_MASKS = 0x8001204C;

#pragma pack(push, 1)

// The register input; the answer is the u32 application ID at offset 0 of the same buffer.
struct capiRegisterParams {
  USHORT messageBufferSize;
  USHORT maxLogicalConnections;
  USHORT maxB3DataBlocks;
  USHORT maxB3DataBlockLength;
};
static_assert(sizeof(capiRegisterParams) == 8, "capiRegisterParams layout");

// The minimum output of each information request.
constexpr ULONG CAPI_MANUFACTURER_SIZE = 64;
constexpr ULONG CAPI_SERIAL_NUMBER_SIZE = 8;
constexpr ULONG CAPI_VERSION_SIZE = 8;
constexpr ULONG CAPI_PROFILE_SIZE = 64;

// DATA_B3_REQ and DATA_B3_IND on the device: 26 bytes, the data right behind them for ReadFile and WriteFile.
struct dataB3Header64 {
  UCHAR header[8];
  ULONG ncci;
  ULONGLONG data;
  USHORT dataLength;
  USHORT dataHandle;
  USHORT flags;
};
static_assert(sizeof(dataB3Header64) == 26, "dataB3Header64 layout");

// The same message as a 32-bit application lays it out: 22 bytes, a 32-bit Data address.
struct dataB3Header32 {
  UCHAR header[8];
  ULONG ncci;
  ULONG data;
  USHORT dataLength;
  USHORT dataHandle;
  USHORT flags;
};
static_assert(sizeof(dataB3Header32) == 22, "dataB3Header32 layout");

#pragma pack(pop)
