// CAPI 2.0 message header and command words as the reader, the tracer and their users see them.
#pragma once

#include "wintypes.h"

// Header: u16 total length, u16 ApplID, u8 command, u8 subcommand, u16 message number; then the fixed part,
// whose first parameter is the u32 controller, PLCI or NCCI at offset 8.
constexpr ULONG CAPI_MESSAGE_HEADER_SIZE = 8;
constexpr ULONG CAPI_OFFSET_TOTAL_LENGTH = 0;
constexpr ULONG CAPI_OFFSET_APPL_ID = 2;
constexpr ULONG CAPI_OFFSET_COMMAND = 4;
constexpr ULONG CAPI_OFFSET_MESSAGE_NUMBER = 6;
constexpr ULONG CAPI_OFFSET_ADDRESS = 8;

// The command word: subcommand << 8 | command, read as u16 at offset 4.
enum CAPI_COMMAND_WORD : USHORT {
  CapiAlertReq = 0x8001,
  CapiConnectReq = 0x8002,
  CapiDisconnectReq = 0x8004,
  CapiListenReq = 0x8005,
  CapiInfoReq = 0x8008,
  CapiSelectBProtocolReq = 0x8041,
  CapiFacilityReq = 0x8080,
  CapiConnectB3Req = 0x8082,
  CapiDisconnectB3Req = 0x8084,
  CapiDataB3Req = 0x8086,
  CapiResetB3Req = 0x8087,
  CapiManufacturerReq = 0x80FF,

  CapiAlertConf = 0x8101,
  CapiConnectConf = 0x8102,
  CapiDisconnectConf = 0x8104,
  CapiListenConf = 0x8105,
  CapiInfoConf = 0x8108,
  CapiSelectBProtocolConf = 0x8141,
  CapiFacilityConf = 0x8180,
  CapiConnectB3Conf = 0x8182,
  CapiDisconnectB3Conf = 0x8184,
  CapiDataB3Conf = 0x8186,
  CapiResetB3Conf = 0x8187,
  CapiManufacturerConf = 0x81FF,

  CapiConnectInd = 0x8202,
  CapiConnectActiveInd = 0x8203,
  CapiDisconnectInd = 0x8204,
  CapiInfoInd = 0x8208,
  CapiFacilityInd = 0x8280,
  CapiConnectB3Ind = 0x8282,
  CapiConnectB3ActiveInd = 0x8283,
  CapiDisconnectB3Ind = 0x8284,
  CapiDataB3Ind = 0x8286,
  CapiResetB3Ind = 0x8287,
  CapiConnectB3T90ActiveInd = 0x8288,
  CapiManufacturerInd = 0x82FF,

  CapiConnectResp = 0x8302,
  CapiConnectActiveResp = 0x8303,
  CapiDisconnectResp = 0x8304,
  CapiInfoResp = 0x8308,
  CapiFacilityResp = 0x8380,
  CapiConnectB3Resp = 0x8382,
  CapiConnectB3ActiveResp = 0x8383,
  CapiDisconnectB3Resp = 0x8384,
  CapiDataB3Resp = 0x8386,
  CapiResetB3Resp = 0x8387,
  CapiConnectB3T90ActiveResp = 0x8388,
  CapiManufacturerResp = 0x83FF,
};

constexpr UCHAR CAPI_COMMAND_DATA_B3 = 0x86;
constexpr UCHAR CAPI_STRUCT_ESCAPE = 0xFF; // a length byte announcing a u16 length in the next two bytes
