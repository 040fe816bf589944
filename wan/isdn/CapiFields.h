// The fields kvmpa's port and connection read from CAPI messages, beyond the header of capimsg's CapiMessage.h.
#pragma once

#include "CapiMessage.h"

constexpr ULONG CAPI_OFFSET_SUBCOMMAND = 5;
constexpr ULONG CAPI_OFFSET_INFO = 12;
constexpr UCHAR CAPI_SUBCOMMAND_IND = 0x82;
// DATA_B3 messages in the 64-bit layout.
constexpr ULONG CAPI_OFFSET_DATA_POINTER = 12;
constexpr ULONG CAPI_OFFSET_DATA_LENGTH = 20;
constexpr ULONG CAPI_OFFSET_DATA_HANDLE = 22;
constexpr ULONG CAPI_OFFSET_DATA_FLAGS = 24;
constexpr ULONG CAPI_DATA_B3_SIZE = 26;

inline USHORT capiWord(const UCHAR* message, ULONG offset)
{
  return static_cast<USHORT>(message[offset] | message[offset + 1] << 8);
}

inline ULONG capiDword(const UCHAR* message, ULONG offset)
{
  return static_cast<ULONG>(capiWord(message, offset)) | static_cast<ULONG>(capiWord(message, offset + 2)) << 16;
}

inline void capiSetWord(UCHAR* message, ULONG offset, USHORT value)
{
  message[offset] = static_cast<UCHAR>(value);
  message[offset + 1] = static_cast<UCHAR>(value >> 8);
}

inline void capiSetDword(UCHAR* message, ULONG offset, ULONG value)
{
  capiSetWord(message, offset, static_cast<USHORT>(value));
  capiSetWord(message, offset + 2, static_cast<USHORT>(value >> 16));
}

inline USHORT capiCommandWord(const UCHAR* message)
{
  return capiWord(message, CAPI_OFFSET_COMMAND);
}
