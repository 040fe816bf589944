// Layouts of the CAPI messages kvcapi builds itself (little-endian, 8-byte header). The builders write into a
// block's message buffer, which holds at least CAPI_MIN_MESSAGE_BUFFER octets; ApplID and, for indications, the
// message number are filled in when the message is signalled.
#pragma once

#include "wintypes.h"
#include "CMessageCracker.h"

// Subcommand bits of the command word.
constexpr USHORT CAPI_SUBCOMMAND_MASK = 0xFF00;
constexpr USHORT CAPI_CONF_BITS = 0x8100;

// Info numbers of INFO_IND for the charging information.
constexpr USHORT CAPI_INFO_CHARGE_UNITS = 0x4000;
constexpr USHORT CAPI_INFO_CHARGE_CURRENCY = 0x4001;

// Reasons kvcapi reports.
constexpr USHORT CAPI_REASON_LAYER1_ERROR = 0x3301;
constexpr USHORT CAPI_REASON_DSS1_CAUSE = 0x3480; // | the cause octet, extension bit included

// The smallest message buffer a block has (a data-pool block).
constexpr ULONG CAPI_MIN_MESSAGE_BUFFER = 32;

// Total lengths of the fixed layouts.
constexpr USHORT CAPI_CONF_LENGTH = 14;
constexpr USHORT CAPI_FACILITY_CONF_LENGTH = 17;
constexpr USHORT CAPI_MANUFACTURER_CONF_LENGTH = 20;
constexpr USHORT CAPI_DATA_B3_CONF_LENGTH = 16;
constexpr USHORT CAPI_DISCONNECT_IND_LENGTH = 14;
constexpr USHORT CAPI_INFO_IND_LENGTH = 19;
constexpr USHORT CAPI_CONNECT_B3_IND_LENGTH = 13;
constexpr USHORT CAPI_DISCONNECT_B3_IND_LENGTH = 15;
constexpr USHORT CAPI_DATA_B3_IND_LENGTH = 26;

// The 26-octet DATA_B3 form between kvcapi and its callers, with a 64-bit data pointer.
constexpr ULONG CAPI_DATA_B3_NCCI = 8;
constexpr ULONG CAPI_DATA_B3_DATA = 12;
constexpr ULONG CAPI_DATA_B3_LENGTH = 20;
constexpr ULONG CAPI_DATA_B3_HANDLE = 22;
constexpr ULONG CAPI_DATA_B3_FLAGS = 24;

inline USHORT capiReadWord(const UCHAR* p)
{
  return static_cast<USHORT>(p[0] | (p[1] << 8));
}

inline ULONG capiReadDword(const UCHAR* p)
{
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

inline VOID capiWriteWord(PUCHAR p, USHORT value)
{
  p[0] = static_cast<UCHAR>(value);
  p[1] = static_cast<UCHAR>(value >> 8);
}

inline VOID capiWriteDword(PUCHAR p, ULONG value)
{
  for (ULONG i = 0; i < 4; i++) {
    p[i] = static_cast<UCHAR>(value >> (8 * i));
  }
}

class CCapiMessageBuilder {
public:
  // Confirmation in the request's own buffer: its command word | 0x8100, ApplID and message number kept.
  static VOID confirmation(PUCHAR message, ULONG id, USHORT info);
  static VOID facilityConfirmation(PUCHAR message, ULONG id, USHORT info);
  static VOID manufacturerConfirmation(PUCHAR message, USHORT info);
  // Rewrites the DATA_B3_REQ in message with its own NCCI and DataHandle.
  static VOID dataB3Confirmation(PUCHAR message, USHORT info);

  static VOID disconnectIndication(PUCHAR message, ULONG plci, USHORT reason);
  // Info number 0x4000 with the units when they are not 0, else 0x4001 with the currency amount.
  static VOID infoIndication(PUCHAR message, ULONG plci, ULONG units, ULONG currency);
  static VOID connectB3Indication(PUCHAR message, ULONG ncci);
  static VOID connectB3ActiveIndication(PUCHAR message, ULONG ncci);
  static VOID disconnectB3Indication(PUCHAR message, ULONG ncci, USHORT reasonB3);
  // Data holds the kernel address of the block's data for kernel callers; a copy for user mode must not carry it.
  static VOID dataB3Indication(PUCHAR message, ULONG ncci, const VOID* data, USHORT dataLength, USHORT dataHandle);

  // Header of an indication (ApplID and message number 0) and its u32 PLCI or NCCI at offset 8.
  static VOID indicationHeader(PUCHAR message, USHORT length, USHORT commandWord, ULONG address);

private:
  static VOID header(PUCHAR message, USHORT length, USHORT commandWord);
};
