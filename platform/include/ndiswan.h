// Records of connection-oriented WAN miniports: what NDISWAN asks of a CoWAN miniport and what it indicates.
#pragma once

#include "ndis.h"

#define NdisWanMediumHub 0
#define NdisWanMediumX_25 1
#define NdisWanMediumIsdn 2
#define NdisWanMediumSerial 3

#define RAS_FRAMING 0x00000001
#define RAS_COMPRESSION 0x00000002
#define PPP_FRAMING 0x00000100
#define PPP_COMPRESS_ADDRESS_CONTROL 0x00000200
#define PPP_COMPRESS_PROTOCOL_FIELD 0x00000400
#define PPP_ACCM_SUPPORTED 0x00000800
#define PPP_MULTILINK_FRAMING 0x00000010
#define TAPI_PROVIDER 0x80000000

typedef struct _NDIS_WAN_INFO {
  ULONG MaxFrameSize;
  ULONG MaxTransmit;
  ULONG HeaderPadding;
  ULONG TailPadding;
  ULONG Endpoints;
  UINT MemoryFlags;
  NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress;
  ULONG FramingBits;
  ULONG DesiredACCM;
} NDIS_WAN_INFO, *PNDIS_WAN_INFO;

typedef struct _NDIS_WAN_CO_INFO {
  ULONG MaxFrameSize;
  ULONG MaxSendWindow;
  ULONG FramingBits;
  ULONG DesiredACCM;
} NDIS_WAN_CO_INFO, *PNDIS_WAN_CO_INFO;

typedef struct _NDIS_CO_LINK_SPEED {
  ULONG Outbound;
  ULONG Inbound;
} NDIS_CO_LINK_SPEED, *PNDIS_CO_LINK_SPEED;

typedef struct _NDIS_WAN_CO_SET_LINK_INFO {
  ULONG MaxSendFrameSize;
  ULONG MaxRecvFrameSize;
  ULONG SendFramingBits;
  ULONG RecvFramingBits;
  ULONG SendCompressionBits;
  ULONG RecvCompressionBits;
  ULONG SendACCM;
  ULONG RecvACCM;
} NDIS_WAN_CO_SET_LINK_INFO, *PNDIS_WAN_CO_SET_LINK_INFO, NDIS_WAN_CO_GET_LINK_INFO, *PNDIS_WAN_CO_GET_LINK_INFO;

typedef struct _NDIS_WAN_CO_GET_STATS_INFO {
  ULONG BytesSent;
  ULONG BytesRcvd;
  ULONG FramesSent;
  ULONG FramesRcvd;
  ULONG CRCErrors;
  ULONG TimeoutErrors;
  ULONG AlignmentErrors;
  ULONG SerialOverrunErrors;
  ULONG FramingErrors;
  ULONG BufferOverrunErrors;
  ULONG BytesTransmittedUncompressed;
  ULONG BytesReceivedUncompressed;
  ULONG BytesTransmittedCompressed;
  ULONG BytesReceivedCompressed;
} NDIS_WAN_CO_GET_STATS_INFO, *PNDIS_WAN_CO_GET_STATS_INFO;

#define MAX_SESSIONKEY_SIZE 8
#define MAX_EAPKEY_SIZE 256

typedef struct _NDIS_WAN_COMPRESS_INFO {
  UCHAR SessionKey[MAX_SESSIONKEY_SIZE];
  ULONG MSCompType;
  UCHAR CompType;
  USHORT CompLength;
  union {
    struct {
      UCHAR CompOUI[3];
      UCHAR CompSubType;
      UCHAR CompValues[32];
    } Proprietary;
    struct {
      UCHAR CompValues[32];
    } Public;
  };
} NDIS_WAN_COMPRESS_INFO, *PNDIS_WAN_COMPRESS_INFO;

typedef struct _NDIS_WAN_CO_SET_COMP_INFO {
  NDIS_WAN_COMPRESS_INFO SendCapabilities;
  NDIS_WAN_COMPRESS_INFO RecvCapabilities;
} NDIS_WAN_CO_SET_COMP_INFO, *PNDIS_WAN_CO_SET_COMP_INFO, NDIS_WAN_CO_GET_COMP_INFO, *PNDIS_WAN_CO_GET_COMP_INFO;

// The link parameters a CoWAN miniport indicates with NDIS_STATUS_WAN_CO_LINKPARAMS.
typedef struct _WAN_CO_LINKPARAMS {
  ULONG TransmitSpeed;
  ULONG ReceiveSpeed;
  ULONG SendWindow;
} WAN_CO_LINKPARAMS, *PWAN_CO_LINKPARAMS;

static_assert(sizeof(NDIS_WAN_INFO) == 40, "NDIS_WAN_INFO");
static_assert(sizeof(NDIS_WAN_CO_INFO) == 16, "NDIS_WAN_CO_INFO");
static_assert(sizeof(NDIS_WAN_CO_SET_LINK_INFO) == 32, "the link records");
static_assert(sizeof(NDIS_WAN_CO_GET_STATS_INFO) == 56, "NDIS_WAN_CO_GET_STATS_INFO");
static_assert(sizeof(NDIS_WAN_CO_SET_COMP_INFO) == 104, "the compression records");
static_assert(sizeof(WAN_CO_LINKPARAMS) == 12, "WAN_CO_LINKPARAMS");
