// NDIS 5.1 interface of the substitute Windows: what a connection-oriented miniport with an integrated call
// manager and a connection-oriented protocol driver include. Records follow the documented member order.
#pragma once

#include "wdm.h"

typedef UINT* PUINT;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
// Signed, so a status with the top bit set is negative: 0xC0000001 shows as a failure by its sign,
// while 0x00000103 and the 0x0001xxxx values are positive.
typedef int NDIS_STATUS, *PNDIS_STATUS;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;
// A buffer is an MDL itself, not a wrapper around one. That is why the chain helpers below follow
// Next and the length helpers use the MDL byte count directly.
typedef MDL NDIS_BUFFER, *PNDIS_BUFFER;

// ---- status values ---------------------------------------------------------------------------------------------

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000)
// Positive, but not a finished success: the result arrives later through the matching completion
// call, and until then the parameters and buffers passed must stay in place.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103)
#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001)
#define NDIS_STATUS_NOT_COPIED ((NDIS_STATUS)0x00010002)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003)
#define NDIS_STATUS_CALL_ACTIVE ((NDIS_STATUS)0x00010007)
// This value and the next two carry the same numbers as the NTSTATUS codes for unsuccessful,
// insufficient resources and not supported; the 0xC001xxxx codes after them are NDIS's own.
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009A)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BB)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006)
#define NDIS_STATUS_OPEN_FAILED ((NDIS_STATUS)0xC0010007)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019)
#define NDIS_STATUS_INVALID_SAP ((NDIS_STATUS)0xC0010020)
// Status indications of a CoWAN miniport.
#define NDIS_STATUS_WAN_CO_LINKPARAMS ((NDIS_STATUS)0x40010016)

// ---- media, attributes, interface types --------------------------------------------------------------------------

typedef enum _NDIS_MEDIUM {
  // Members are numbered by position from 0, and drivers exchange the numbers, so a name inserted
  // in the middle would shift those after it. NdisMediumCoWan is the thirteenth name and therefore
  // 12.
  NdisMedium802_3,
  NdisMedium802_5,
  NdisMediumFddi,
  NdisMediumWan,
  NdisMediumLocalTalk,
  NdisMediumDix,
  NdisMediumArcnetRaw,
  NdisMediumArcnet878_2,
  NdisMediumAtm,
  NdisMediumWirelessWan,
  NdisMediumIrda,
  NdisMediumBpc,
  NdisMediumCoWan,
  NdisMedium1394,
  NdisMediumInfiniBand,
  NdisMediumMax
} NDIS_MEDIUM,
    *PNDIS_MEDIUM;

typedef enum _NDIS_PHYSICAL_MEDIUM {
  NdisPhysicalMediumUnspecified,
  NdisPhysicalMediumWirelessLan,
  NdisPhysicalMediumCableModem,
  NdisPhysicalMediumPhoneLine,
  NdisPhysicalMediumPowerLine,
  NdisPhysicalMediumDSL,
  NdisPhysicalMediumFibreChannel,
  NdisPhysicalMedium1394,
  NdisPhysicalMediumWirelessWan,
  NdisPhysicalMediumMax
} NDIS_PHYSICAL_MEDIUM;

typedef enum _NDIS_HARDWARE_STATUS {
  NdisHardwareStatusReady,
  NdisHardwareStatusInitializing,
  NdisHardwareStatusReset,
  NdisHardwareStatusClosing,
  NdisHardwareStatusNotReady
} NDIS_HARDWARE_STATUS;

typedef enum _NDIS_MEDIA_STATE { NdisMediaStateConnected, NdisMediaStateDisconnected } NDIS_MEDIA_STATE;

// The numbers are written out because they are not continuous: the jump from 5 to 8 leaves 6 and 7
// without a name, and counting by position would make NdisInterfacePcMcia 6.
typedef enum _NDIS_INTERFACE_TYPE {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfaceEisa = 2,
  NdisInterfaceMca = 3,
  NdisInterfaceTurboChannel = 4,
  NdisInterfacePci = 5,
  NdisInterfacePcMcia = 8,
  NdisInterfaceCBus = 9,
  NdisInterfaceMPIBus = 10,
  NdisInterfaceMPSABus = 11,
  NdisInterfaceProcessorInternal = 12,
  NdisInterfaceInternalPowerBus = 13,
  NdisInterfacePNPISABus = 14,
  NdisInterfacePNPBus = 15,
} NDIS_INTERFACE_TYPE;

// Single bits, combined with OR into AttributeFlags of NdisMSetAttributesEx. Bus mastering with
// deserialized operation, for example, is 0x08 | 0x20 = 0x28.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002
#define NDIS_ATTRIBUTE_IGNORE_TOKEN_RING_ERRORS 0x00000004
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000010
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020
#define NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND 0x00000040
#define NDIS_ATTRIBUTE_SURPRISE_REMOVE_OK 0x00000080
#define NDIS_ATTRIBUTE_NOT_CO_NDIS 0x00000100
#define NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS 0x00000200

// A separate set of bits, reported in answer to OID_GEN_MAC_OPTIONS. Their values overlap the
// attribute flags above (0x00000001 is in both), so the two sets must not be mixed in one word.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008

typedef enum _NDIS_DEVICE_POWER_STATE {
  // Zero is kept for unspecified, so the enum value is one more than the D number: D0 is 1 and D3
  // is 4. A cleared wake-up record thus names no power state to wake from.
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0,
  NdisDeviceStateD1,
  NdisDeviceStateD2,
  NdisDeviceStateD3,
  NdisDeviceStateMaximum
} NDIS_DEVICE_POWER_STATE,
    *PNDIS_DEVICE_POWER_STATE;

typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
  NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
  NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
  NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES;

typedef struct _NDIS_PNP_CAPABILITIES {
  ULONG Flags;
  NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;

typedef enum _NDIS_DEVICE_PNP_EVENT {
  NdisDevicePnPEventQueryRemoved,
  NdisDevicePnPEventRemoved,
  NdisDevicePnPEventSurpriseRemoved,
  NdisDevicePnPEventQueryStopped,
  NdisDevicePnPEventStopped,
  NdisDevicePnPEventPowerProfileChanged,
  NdisDevicePnPEventMaximum
} NDIS_DEVICE_PNP_EVENT;

// ---- OIDs ----------------------------------------------------------------------------------------------------

#define OID_GEN_SUPPORTED_LIST 0x00010101
// The upper half of an OID names its group: 0x0001 for general properties and 0x0002 for
// statistics, with separate ranges for Ethernet, WAN, power and TAPI further down.
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116
#define OID_GEN_SUPPORTED_GUIDS 0x00010117
#define OID_GEN_MEDIA_CAPABILITIES 0x00010201
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105

// These names reuse the numbers of the plain general OIDs, so one switch cannot hold a case for
// both spellings: the compiler rejects duplicate labels. OID_GEN_CO_XMIT_PDUS_OK, though written
// as a number, equals OID_GEN_XMIT_OK in the same way.
#define OID_GEN_CO_SUPPORTED_LIST OID_GEN_SUPPORTED_LIST
#define OID_GEN_CO_LINK_SPEED OID_GEN_LINK_SPEED
#define OID_GEN_CO_MEDIA_CONNECT_STATUS OID_GEN_MEDIA_CONNECT_STATUS
#define OID_GEN_CO_VENDOR_DRIVER_VERSION OID_GEN_VENDOR_DRIVER_VERSION
#define OID_GEN_CO_MINIMUM_LINK_SPEED 0x00020120
#define OID_GEN_CO_XMIT_PDUS_OK 0x00020101
#define OID_GEN_CO_RCV_PDUS_OK 0x00020102
#define OID_GEN_CO_XMIT_PDUS_ERROR 0x00020103
#define OID_GEN_CO_RCV_PDUS_ERROR 0x00020104
#define OID_GEN_CO_RCV_PDUS_NO_BUFFER 0x00020105
#define OID_GEN_CO_BYTES_XMIT 0x00020201
#define OID_GEN_CO_BYTES_RCV 0x00020207
#define OID_GEN_CO_RCV_CRC_ERROR 0x0002020D

#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102

#define OID_WAN_PERMANENT_ADDRESS 0x04010101
#define OID_WAN_CURRENT_ADDRESS 0x04010102
#define OID_WAN_MEDIUM_SUBTYPE 0x04010105
#define OID_WAN_GET_INFO 0x04010107
#define OID_WAN_CO_GET_INFO 0x04010180
#define OID_WAN_CO_SET_LINK_INFO 0x04010181
#define OID_WAN_CO_GET_LINK_INFO 0x04010182
#define OID_WAN_CO_GET_COMP_INFO 0x04010280
#define OID_WAN_CO_SET_COMP_INFO 0x04010281
#define OID_WAN_CO_GET_STATS_INFO 0x04010282

#define OID_PNP_CAPABILITIES 0xFD010100
// The buffer holds an NDIS_DEVICE_POWER_STATE, so full power is passed as 1, not 0.
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102

#define OID_CO_TAPI_CM_CAPS 0xFE001001
#define OID_CO_TAPI_LINE_CAPS 0xFE001002
#define OID_CO_TAPI_ADDRESS_CAPS 0xFE001003

// ---- requests ------------------------------------------------------------------------------------------------

typedef enum _NDIS_REQUEST_TYPE {
  NdisRequestQueryInformation,
  NdisRequestSetInformation,
  NdisRequestQueryStatistics,
} NDIS_REQUEST_TYPE,
    *PNDIS_REQUEST_TYPE;

// One record serves queries and sets. RequestType decides which member of DATA is valid, so it is
// set first and tested before DATA is read; a statistics query uses QUERY_INFORMATION as well. The
// two members line up field for field, with BytesWritten and BytesRead in the same place.
typedef struct _NDIS_REQUEST {
  NDIS_REQUEST_TYPE RequestType;
  union _DATA {
    struct _QUERY_INFORMATION {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesWritten;
      UINT BytesNeeded;
    } QUERY_INFORMATION;
    struct _SET_INFORMATION {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesRead;
      UINT BytesNeeded;
    } SET_INFORMATION;
  } DATA;
  UCHAR NdisReserved[9 * sizeof(PVOID)];
  union {
    UCHAR CallMgrReserved[2 * sizeof(PVOID)];
    UCHAR ProtocolReserved[2 * sizeof(PVOID)];
  };
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
} NDIS_REQUEST, *PNDIS_REQUEST;

// ---- packets -------------------------------------------------------------------------------------------------

struct _NDIS_PACKET;
typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;

// Bookkeeping of the buffer chain. Head and Tail are the truth; PhysicalCount, TotalLength and
// Count are a cache of it that may be relied on only while ValidCounts is set, which
// NdisQueryPacket sees to.
typedef struct _NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;
  UINT TotalLength;
  PNDIS_BUFFER Head;
  PNDIS_BUFFER Tail;
  NDIS_HANDLE Pool;
  UINT Count;
  ULONG Flags;
  BOOLEAN ValidCounts;
  UCHAR NdisPacketFlags;
  // Distance in bytes from the packet's start to its out-of-band block. As a USHORT it reaches at
  // most 65535, which bounds how much protocol-reserved space can lie before that block.
  USHORT NdisPacketOobOffset;
} NDIS_PACKET_PRIVATE, *PNDIS_PACKET_PRIVATE;

struct _NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  // Three views of the same four pointers, 32 bytes on x64: split two and two, three and one, or
  // undivided. A driver has to stay with one view, since the third pointer of MiniportReservedEx
  // is the first of WrapperReserved.
  union {
    struct {
      UCHAR MiniportReserved[2 * sizeof(PVOID)];
      UCHAR WrapperReserved[2 * sizeof(PVOID)];
    };
    struct {
      UCHAR MiniportReservedEx[3 * sizeof(PVOID)];
      UCHAR WrapperReservedEx[sizeof(PVOID)];
    };
    struct {
      UCHAR MacReserved[4 * sizeof(PVOID)];
    };
  };
  // Ends the fixed part. On x64 it puts ProtocolReserved at offset 96: 48 bytes of Private, 32 of
  // the union and 16 here.
  ULONG_PTR Reserved[2];
  // ProtocolReservedLength bytes, as the packet pool was made; the out-of-band block follows them.
  UCHAR ProtocolReserved[1];
};

// Out-of-band data of a packet, at Private.NdisPacketOobOffset from its start.
typedef struct _NDIS_PACKET_OOB_DATA {
  union {
    ULONGLONG TimeToSend;
    ULONGLONG TimeSent;
  };
  ULONGLONG TimeReceived;
  UINT HeaderSize;
  UINT SizeMediaSpecificInfo;
  PVOID MediaSpecificInformation;
  // Result or state of this packet alone. On receive, NDIS_STATUS_RESOURCES here is the miniport's
  // sign that it wants the packet back at once, so the protocol copies the data instead of keeping
  // the packet.
  NDIS_STATUS Status;
} NDIS_PACKET_OOB_DATA, *PNDIS_PACKET_OOB_DATA;

// Adds the stored offset in bytes, hence the cast to PUCHAR first: with an offset of 112 the block
// starts 112 bytes into the packet. The accessors below go through here, so they hold only for a
// packet whose offset was filled in when it was made; nothing checks it.
inline PNDIS_PACKET_OOB_DATA NDIS_OOB_DATA_FROM_PACKET(PNDIS_PACKET Packet)
{
  return reinterpret_cast<PNDIS_PACKET_OOB_DATA>(reinterpret_cast<PUCHAR>(Packet) +
                                                 Packet->Private.NdisPacketOobOffset);
}
inline VOID NDIS_SET_PACKET_STATUS(PNDIS_PACKET Packet, NDIS_STATUS Status)
{
  NDIS_OOB_DATA_FROM_PACKET(Packet)->Status = Status;
}
inline NDIS_STATUS NDIS_GET_PACKET_STATUS(PNDIS_PACKET Packet)
{
  return NDIS_OOB_DATA_FROM_PACKET(Packet)->Status;
}
inline VOID NDIS_SET_PACKET_HEADER_SIZE(PNDIS_PACKET Packet, UINT Size)
{
  NDIS_OOB_DATA_FROM_PACKET(Packet)->HeaderSize = Size;
}
inline UINT NDIS_GET_PACKET_HEADER_SIZE(PNDIS_PACKET Packet)
{
  return NDIS_OOB_DATA_FROM_PACKET(Packet)->HeaderSize;
}

// Counts of a packet's chain, recomputed when the chain changed; any pointer may be NULL.
inline VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                            PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength)
{
  // The chain is walked only after a change. For two buffers of 14 and 1486 bytes the walk stores
  // Count 2 and TotalLength 1500; later calls return these without touching the buffers. An empty
  // chain gives 0 and 0.
  if (!Packet->Private.ValidCounts) {
    UINT Count = 0;
    UINT Length = 0;
    for (PNDIS_BUFFER Buffer = Packet->Private.Head; Buffer != NULL; Buffer = Buffer->Next) {
      Count++;
      Length += MmGetMdlByteCount(Buffer);
    }
    Packet->Private.Count = Count;
    // Each buffer counts as one physical piece, however many pages it covers.
    Packet->Private.PhysicalCount = Count;
    Packet->Private.TotalLength = Length;
    // A query can therefore write to the packet, so callers that share one need the same care as
    // for a change.
    Packet->Private.ValidCounts = TRUE;
  }
  if (PhysicalBufferCount != NULL)
    *PhysicalBufferCount = Packet->Private.PhysicalCount;
  if (BufferCount != NULL)
    *BufferCount = Packet->Private.Count;
  if (FirstBuffer != NULL)
    *FirstBuffer = Packet->Private.Head;
  if (TotalPacketLength != NULL)
    *TotalPacketLength = Packet->Private.TotalLength;
}
// The last buffer yields NULL, which ends a walk begun with FirstBuffer of NdisQueryPacket.
// CurrentBuffer itself is dereferenced and must not be NULL.
inline VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer)
{
  *NextBuffer = CurrentBuffer->Next;
}
inline VOID NdisQueryBufferSafe(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length, MM_PAGE_PRIORITY Priority)
{
  // The address is optional, for callers that need only the length; Length is written in either
  // case and must point somewhere. A Safe mapping reports failure as a NULL address, so callers
  // test the result before use.
  if (VirtualAddress != NULL)
    *VirtualAddress = MmGetSystemAddressForMdlSafe(Buffer, Priority);
  *Length = MmGetMdlByteCount(Buffer);
}
// Changes the buffer's own count only. The buffer does not know its packet, so a total already
// cached there stays as it was until ValidCounts is cleared; adjusting before chaining keeps both
// in step. The new length is not checked and must fit the memory described.
inline VOID NdisAdjustBufferLength(PNDIS_BUFFER Buffer, UINT Length)
{
  Buffer->ByteCount = Length;
}
// Forgets the chain without freeing it: whoever still needs the buffers takes the head out first.
// With ValidCounts cleared, the next query counts again and finds 0 buffers and 0 bytes.
// Out-of-band data and the reserved areas keep their old contents.
inline VOID NdisReinitializePacket(PNDIS_PACKET Packet)
{
  Packet->Private.Head = NULL;
  Packet->Private.Tail = NULL;
  Packet->Private.ValidCounts = FALSE;
}
// Buffer may itself be the head of a chain, so its end is sought first. With A-B in the packet,
// adding C-D at the front gives C-D-A-B and Tail stays B. Buffer must not be NULL.
inline VOID NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer)
{
  PNDIS_BUFFER Last = Buffer;
  while (Last->Next != NULL)
    Last = Last->Next;
  // Tested before Head is overwritten: only an empty packet takes its Tail from the new chain.
  if (Packet->Private.Head == NULL)
    Packet->Private.Tail = Last;
  // For an empty packet this stores NULL, which keeps the chain terminated.
  Last->Next = Packet->Private.Head;
  Packet->Private.Head = Buffer;
  Packet->Private.ValidCounts = FALSE;
}
// Mirror image of the front version: A-B followed by C-D gives A-B-C-D with D as the new Tail.
// Whatever hangs on Buffer's Next comes along, so a buffer taken out of an old chain needs its
// Next cleared before it is added alone.
inline VOID NdisChainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer)
{
  PNDIS_BUFFER Last = Buffer;
  while (Last->Next != NULL)
    Last = Last->Next;
  // Emptiness is read from Head, not Tail; Tail is followed only when a chain exists.
  if (Packet->Private.Head == NULL) {
    Packet->Private.Head = Buffer;
  } else {
    Packet->Private.Tail->Next = Buffer;
  }
  Packet->Private.Tail = Last;
  Packet->Private.ValidCounts = FALSE;
}

// ---- timers and work items -----------------------------------------------------------------------------------

typedef VOID(NTAPI NDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                        PVOID SystemSpecific3);
// The routine runs from a DPC, so at DISPATCH_LEVEL: it must not wait or touch pageable memory.
// The driver's own data comes in FunctionContext.
typedef NDIS_TIMER_FUNCTION* PNDIS_TIMER_FUNCTION;

struct _NDIS_MINIPORT_BLOCK;
// The driver supplies this storage, and the timer and DPC live inside it, so it has to stay in
// place, in nonpaged memory, until the timer is cancelled or its routine has finished.
typedef struct _NDIS_MINIPORT_TIMER {
  KTIMER Timer;
  KDPC Dpc;
  PNDIS_TIMER_FUNCTION MiniportTimerFunction;
  PVOID MiniportTimerContext;
  struct _NDIS_MINIPORT_BLOCK* Miniport;
  struct _NDIS_MINIPORT_TIMER* NextDeferredTimer;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

struct _NDIS_WORK_ITEM;
typedef VOID(NTAPI NDIS_PROC)(struct _NDIS_WORK_ITEM* WorkItem, PVOID Context);
typedef NDIS_PROC* NDIS_PROC_PTR;
typedef struct _NDIS_WORK_ITEM {
  PVOID Context;
  NDIS_PROC_PTR Routine;
  // Private to NDIS while the item is queued; the item must therefore stay allocated, and not be
  // queued a second time, until its routine is called.
  UCHAR WrapperReserved[8 * sizeof(PVOID)];
} NDIS_WORK_ITEM, *PNDIS_WORK_ITEM;

// ---- connection-oriented records -----------------------------------------------------------------------------

typedef struct _CO_ADDRESS_FAMILY {
  ULONG AddressFamily;
  ULONG MajorVersion;
  ULONG MinorVersion;
} CO_ADDRESS_FAMILY, *PCO_ADDRESS_FAMILY;

#define CO_ADDRESS_FAMILY_TAPI_PROXY 0x00000801
#define CO_ADDRESS_FAMILY_PROXY 0x80000000

typedef struct _CO_FLOW_PARAMETERS {
  ULONG TokenRate;
  ULONG TokenBucketSize;
  ULONG PeakBandwidth;
  ULONG Latency;
  ULONG DelayVariation;
  ULONG ServiceType;
  ULONG MaxSduSize;
  ULONG MinimumPolicedSize;
} FLOWSPEC, *PFLOWSPEC;

// A header with data of variable length behind it. Parameters[1] only marks where the data begins,
// at offset 8, and Length counts its bytes: 100 bytes of data take 108 in all. Adding to sizeof
// would overshoot, as that is 12 with its padding.
typedef struct _CO_SPECIFIC_PARAMETERS {
  ULONG ParamType;
  ULONG Length;
  UCHAR Parameters[1];
} CO_SPECIFIC_PARAMETERS, *PCO_SPECIFIC_PARAMETERS;

typedef struct _CO_CALL_MANAGER_PARAMETERS {
  FLOWSPEC Transmit;
  FLOWSPEC Receive;
  // Has to stay last, because its data runs on past the end of the record. With 64 bytes of flow
  // specifications before it, 100 bytes of parameters make a block of 64 + 8 + 100 = 172.
  CO_SPECIFIC_PARAMETERS CallMgrSpecific;
} CO_CALL_MANAGER_PARAMETERS, *PCO_CALL_MANAGER_PARAMETERS;

typedef struct _CO_MEDIA_PARAMETERS {
  ULONG Flags;
  ULONG ReceivePriority;
  ULONG ReceiveSizeHint;
  // Pointer alignment moves this from offset 12 to 16 on x64 and the record from 24 bytes to 32.
  // Without it, code built with the aligned layout would look for the media data in a different
  // place.
  CO_SPECIFIC_PARAMETERS POINTER_ALIGNMENT MediaSpecific;
} CO_MEDIA_PARAMETERS, *PCO_MEDIA_PARAMETERS;

// Direction bits for Flags of CO_MEDIA_PARAMETERS; a two-way connection sets both, 0x0C. The same
// numbers mean something else in Flags of CO_CALL_PARAMETERS, where 0x08 is BROADCAST_VC and 0x04
// is QUERY_CALL_PARAMETERS.
#define TRANSMIT_VC 0x00000008
#define RECEIVE_VC 0x00000004

// Only the flags are held directly; both parameter blocks are reached by pointer, so they must
// live as long as the operation that uses them, including one that is pending.
typedef struct _CO_CALL_PARAMETERS {
  ULONG Flags;
  PCO_CALL_MANAGER_PARAMETERS CallMgrParameters;
  PCO_MEDIA_PARAMETERS MediaParameters;
} CO_CALL_PARAMETERS, *PCO_CALL_PARAMETERS;

#define PERMANENT_VC 0x00000001
#define CALL_PARAMETERS_CHANGED 0x00000002
#define QUERY_CALL_PARAMETERS 0x00000004
#define BROADCAST_VC 0x00000008
#define MULTIPOINT_VC 0x00000010

// Same layout rule as CO_SPECIFIC_PARAMETERS: the address bytes start at offset 8 and SapLength
// counts them, so a copy takes 8 + SapLength bytes rather than sizeof.
typedef struct _CO_SAP {
  ULONG SapType;
  ULONG SapLength;
  UCHAR Sap[1];
} CO_SAP, *PCO_SAP;

// ---- miniport characteristics --------------------------------------------------------------------------------

typedef BOOLEAN(NTAPI W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// The miniport looks for its medium in MediumArray and writes the index, not the NDIS_MEDIUM
// value, to SelectedMediumIndex. With an array of NdisMediumWan and NdisMediumCoWan, a CoWAN
// driver stores 1. If its medium is not listed, it returns NDIS_STATUS_UNSUPPORTED_MEDIA.
typedef NDIS_STATUS(NTAPI W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                                PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                                NDIS_HANDLE MiniportAdapterHandle,
                                                NDIS_HANDLE WrapperConfigurationContext);
typedef VOID(NTAPI W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                                  NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NTAPI W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                       PVOID InformationBuffer, ULONG InformationBufferLength,
                                                       PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS(NTAPI W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                                 NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS(NTAPI W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NTAPI W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
typedef NDIS_STATUS(NTAPI W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                     PVOID InformationBuffer, ULONG InformationBufferLength,
                                                     PULONG BytesRead, PULONG BytesNeeded);
typedef NDIS_STATUS(NTAPI W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                                   NDIS_HANDLE MiniportAdapterContext,
                                                   NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                                   UINT BytesToTransfer);
typedef VOID(NTAPI W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
typedef VOID(NTAPI W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                           UINT NumberOfPackets);
typedef VOID(NTAPI W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length, PVOID Context);
// The miniport keeps NdisVcHandle for its calls into NDIS and writes its own pointer to
// MiniportVcContext, which the later VC handlers receive in place of the adapter context.
typedef NDIS_STATUS(NTAPI W_CO_CREATE_VC_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE NdisVcHandle,
                                                  PNDIS_HANDLE MiniportVcContext);
typedef NDIS_STATUS(NTAPI W_CO_DELETE_VC_HANDLER)(NDIS_HANDLE MiniportVcContext);
typedef NDIS_STATUS(NTAPI W_CO_ACTIVATE_VC_HANDLER)(NDIS_HANDLE MiniportVcContext, PCO_CALL_PARAMETERS CallParameters);
typedef NDIS_STATUS(NTAPI W_CO_DEACTIVATE_VC_HANDLER)(NDIS_HANDLE MiniportVcContext);
// There is no return value: a packet is finished by its own NdisMCoSendComplete, during or after
// this call, and belongs to the miniport until then.
typedef VOID(NTAPI W_CO_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportVcContext, PPNDIS_PACKET PacketArray,
                                              UINT NumberOfPackets);
typedef NDIS_STATUS(NTAPI W_CO_REQUEST_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportVcContext,
                                                PNDIS_REQUEST NdisRequest);
typedef VOID(NTAPI W_CANCEL_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
typedef VOID(NTAPI W_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_DEVICE_PNP_EVENT PnPEvent,
                                               PVOID InformationBuffer, ULONG InformationBufferLength);
typedef VOID(NTAPI W_MINIPORT_SHUTDOWN_HANDLER)(NDIS_HANDLE ShutdownContext);

// Table a driver fills and passes to NdisMRegisterMiniport with its size. Handlers are found by
// position: the groups for 4.0, 5.0 and 5.1 are appended to the older part, so members must not be
// reordered. Clearing the table first leaves a handler that is not supplied as NULL.
typedef struct _NDIS51_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  USHORT Filler;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER* CheckForHangHandler;
  W_DISABLE_INTERRUPT_HANDLER* DisableInterruptHandler;
  W_ENABLE_INTERRUPT_HANDLER* EnableInterruptHandler;
  W_HALT_HANDLER* HaltHandler;
  W_HANDLE_INTERRUPT_HANDLER* HandleInterruptHandler;
  W_INITIALIZE_HANDLER* InitializeHandler;
  W_ISR_HANDLER* ISRHandler;
  W_QUERY_INFORMATION_HANDLER* QueryInformationHandler;
  W_RECONFIGURE_HANDLER* ReconfigureHandler;
  W_RESET_HANDLER* ResetHandler;
  W_SEND_HANDLER* SendHandler;
  W_SET_INFORMATION_HANDLER* SetInformationHandler;
  W_TRANSFER_DATA_HANDLER* TransferDataHandler;
  // NDIS 4.0
  W_RETURN_PACKET_HANDLER* ReturnPacketHandler;
  W_SEND_PACKETS_HANDLER* SendPacketsHandler;
  W_ALLOCATE_COMPLETE_HANDLER* AllocateCompleteHandler;
  // NDIS 5.0
  W_CO_CREATE_VC_HANDLER* CoCreateVcHandler;
  W_CO_DELETE_VC_HANDLER* CoDeleteVcHandler;
  W_CO_ACTIVATE_VC_HANDLER* CoActivateVcHandler;
  W_CO_DEACTIVATE_VC_HANDLER* CoDeactivateVcHandler;
  W_CO_SEND_PACKETS_HANDLER* CoSendPacketsHandler;
  W_CO_REQUEST_HANDLER* CoRequestHandler;
  // NDIS 5.1
  W_CANCEL_SEND_PACKETS_HANDLER* CancelSendPacketsHandler;
  W_PNP_EVENT_NOTIFY_HANDLER* PnPEventNotifyHandler;
  W_MINIPORT_SHUTDOWN_HANDLER* AdapterShutdownHandler;
  PVOID Reserved1;
  PVOID Reserved2;
  PVOID Reserved3;
  PVOID Reserved4;
} NDIS51_MINIPORT_CHARACTERISTICS;
typedef NDIS51_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;

// ---- call manager and client characteristics -----------------------------------------------------------------

typedef NDIS_STATUS(NTAPI PROTOCOL_CO_CREATE_VC)(NDIS_HANDLE ProtocolAfContext, NDIS_HANDLE NdisVcHandle,
                                                 PNDIS_HANDLE ProtocolVcContext);
typedef NDIS_STATUS(NTAPI PROTOCOL_CO_DELETE_VC)(NDIS_HANDLE ProtocolVcContext);
// The VC and party contexts narrow a request from the address family to one connection or one
// party. Returning NDIS_STATUS_PENDING promises a later completion that names the same
// NdisRequest, so the record must stay allocated until then.
typedef NDIS_STATUS(NTAPI PROTOCOL_CO_REQUEST)(NDIS_HANDLE ProtocolAfContext, NDIS_HANDLE ProtocolVcContext,
                                               NDIS_HANDLE ProtocolPartyContext, PNDIS_REQUEST NdisRequest);
typedef VOID(NTAPI PROTOCOL_CO_REQUEST_COMPLETE)(NDIS_STATUS Status, NDIS_HANDLE ProtocolAfContext,
                                                 NDIS_HANDLE ProtocolVcContext, NDIS_HANDLE ProtocolPartyContext,
                                                 PNDIS_REQUEST NdisRequest);

typedef NDIS_STATUS(NTAPI CO_CREATE_VC_HANDLER)(NDIS_HANDLE ProtocolAfContext, NDIS_HANDLE NdisVcHandle,
                                                PNDIS_HANDLE ProtocolVcContext);
typedef NDIS_STATUS(NTAPI CO_DELETE_VC_HANDLER)(NDIS_HANDLE ProtocolVcContext);
// Opens one client's session. The call manager stores NdisAfHandle, which NdisMCmCreateVc needs
// for incoming calls, and returns its own context through CallMgrAfContext.
typedef NDIS_STATUS(NTAPI CO_OPEN_AF_HANDLER)(NDIS_HANDLE CallMgrBindingContext, PCO_ADDRESS_FAMILY AddressFamily,
                                              NDIS_HANDLE NdisAfHandle, PNDIS_HANDLE CallMgrAfContext);
typedef NDIS_STATUS(NTAPI CO_CLOSE_AF_HANDLER)(NDIS_HANDLE CallMgrAfContext);
// NdisSapHandle has to be kept: NdisMCmDispatchIncomingCall takes it to reach the client that
// registered for this address.
typedef NDIS_STATUS(NTAPI CO_REGISTER_SAP_HANDLER)(NDIS_HANDLE CallMgrAfContext, PCO_SAP Sap, NDIS_HANDLE NdisSapHandle,
                                                   PNDIS_HANDLE CallMgrSapContext);
typedef NDIS_STATUS(NTAPI CO_DEREGISTER_SAP_HANDLER)(NDIS_HANDLE CallMgrSapContext);
typedef NDIS_STATUS(NTAPI CO_MAKE_CALL_HANDLER)(NDIS_HANDLE CallMgrVcContext, PCO_CALL_PARAMETERS CallParameters,
                                                NDIS_HANDLE NdisPartyHandle, PNDIS_HANDLE CallMgrPartyContext);
typedef NDIS_STATUS(NTAPI CO_CLOSE_CALL_HANDLER)(NDIS_HANDLE CallMgrVcContext, NDIS_HANDLE CallMgrPartyContext,
                                                 PVOID CloseData, UINT Size);
typedef VOID(NTAPI CO_INCOMING_CALL_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE CallMgrVcContext,
                                                      PCO_CALL_PARAMETERS CallParameters);
typedef NDIS_STATUS(NTAPI CO_ADD_PARTY_HANDLER)(NDIS_HANDLE CallMgrVcContext, PCO_CALL_PARAMETERS CallParameters,
                                                NDIS_HANDLE NdisPartyHandle, PNDIS_HANDLE CallMgrPartyContext);
typedef NDIS_STATUS(NTAPI CO_DROP_PARTY_HANDLER)(NDIS_HANDLE CallMgrPartyContext, PVOID CloseData, UINT Size);
typedef VOID(NTAPI CO_ACTIVATE_VC_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE CallMgrVcContext,
                                                    PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CO_DEACTIVATE_VC_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE CallMgrVcContext);
typedef NDIS_STATUS(NTAPI CO_MODIFY_CALL_QOS_HANDLER)(NDIS_HANDLE CallMgrVcContext, PCO_CALL_PARAMETERS CallParameters);

// The driver's side towards its clients: sessions, addresses, calls and parties. An integrated
// call manager hands this to NdisMCmRegisterAddressFamily besides registering its miniport table.
// On x64, 8 bytes of header and sixteen pointers make 136 bytes.
typedef struct _NDIS_CALL_MANAGER_CHARACTERISTICS {
  UCHAR MajorVersion;
  UCHAR MinorVersion;
  USHORT Filler;
  UINT Reserved;
  CO_CREATE_VC_HANDLER* CmCreateVcHandler;
  CO_DELETE_VC_HANDLER* CmDeleteVcHandler;
  CO_OPEN_AF_HANDLER* CmOpenAfHandler;
  CO_CLOSE_AF_HANDLER* CmCloseAfHandler;
  CO_REGISTER_SAP_HANDLER* CmRegisterSapHandler;
  CO_DEREGISTER_SAP_HANDLER* CmDeregisterSapHandler;
  CO_MAKE_CALL_HANDLER* CmMakeCallHandler;
  CO_CLOSE_CALL_HANDLER* CmCloseCallHandler;
  CO_INCOMING_CALL_COMPLETE_HANDLER* CmIncomingCallCompleteHandler;
  CO_ADD_PARTY_HANDLER* CmAddPartyHandler;
  CO_DROP_PARTY_HANDLER* CmDropPartyHandler;
  CO_ACTIVATE_VC_COMPLETE_HANDLER* CmActivateVcCompleteHandler;
  CO_DEACTIVATE_VC_COMPLETE_HANDLER* CmDeactivateVcCompleteHandler;
  CO_MODIFY_CALL_QOS_HANDLER* CmModifyCallQoSHandler;
  PROTOCOL_CO_REQUEST* CmRequestHandler;
  PROTOCOL_CO_REQUEST_COMPLETE* CmRequestCompleteHandler;
} NDIS_CALL_MANAGER_CHARACTERISTICS, *PNDIS_CALL_MANAGER_CHARACTERISTICS;

typedef VOID(NTAPI CL_OPEN_AF_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolAfContext,
                                                NDIS_HANDLE NdisAfHandle);
typedef VOID(NTAPI CL_CLOSE_AF_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolAfContext);
typedef VOID(NTAPI CL_REG_SAP_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolSapContext, PCO_SAP Sap,
                                                NDIS_HANDLE NdisSapHandle);
typedef VOID(NTAPI CL_DEREG_SAP_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolSapContext);
typedef VOID(NTAPI CL_MAKE_CALL_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolVcContext,
                                                  NDIS_HANDLE NdisPartyHandle, PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CL_MODIFY_CALL_QOS_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolVcContext,
                                                        PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CL_CLOSE_CALL_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolVcContext,
                                                   NDIS_HANDLE ProtocolPartyContext);
typedef VOID(NTAPI CL_ADD_PARTY_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolPartyContext,
                                                  NDIS_HANDLE NdisPartyHandle, PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CL_DROP_PARTY_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolPartyContext);
typedef NDIS_STATUS(NTAPI CL_INCOMING_CALL_HANDLER)(NDIS_HANDLE ProtocolSapContext, NDIS_HANDLE ProtocolVcContext,
                                                    PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CL_INCOMING_CALL_QOS_CHANGE_HANDLER)(NDIS_HANDLE ProtocolVcContext,
                                                        PCO_CALL_PARAMETERS CallParameters);
typedef VOID(NTAPI CL_INCOMING_CLOSE_CALL_HANDLER)(NDIS_STATUS CloseStatus, NDIS_HANDLE ProtocolVcContext,
                                                   PVOID CloseData, UINT Size);
typedef VOID(NTAPI CL_INCOMING_DROP_PARTY_HANDLER)(NDIS_STATUS DropStatus, NDIS_HANDLE ProtocolPartyContext,
                                                   PVOID CloseData, UINT Size);
typedef VOID(NTAPI CL_CALL_CONNECTED_HANDLER)(NDIS_HANDLE ProtocolVcContext);

// Counterpart of the call manager table, passed with its size to NdisClOpenAddressFamily. Ten of
// the eighteen handlers are completions, which bring the results of the client's own calls that
// returned pending; the incoming ones are events that the call manager starts.
typedef struct _NDIS_CLIENT_CHARACTERISTICS {
  UCHAR MajorVersion;
  UCHAR MinorVersion;
  USHORT Filler;
  UINT Reserved;
  CO_CREATE_VC_HANDLER* ClCreateVcHandler;
  CO_DELETE_VC_HANDLER* ClDeleteVcHandler;
  PROTOCOL_CO_REQUEST* ClRequestHandler;
  PROTOCOL_CO_REQUEST_COMPLETE* ClRequestCompleteHandler;
  CL_OPEN_AF_COMPLETE_HANDLER* ClOpenAfCompleteHandler;
  CL_CLOSE_AF_COMPLETE_HANDLER* ClCloseAfCompleteHandler;
  CL_REG_SAP_COMPLETE_HANDLER* ClRegisterSapCompleteHandler;
  CL_DEREG_SAP_COMPLETE_HANDLER* ClDeregisterSapCompleteHandler;
  CL_MAKE_CALL_COMPLETE_HANDLER* ClMakeCallCompleteHandler;
  CL_MODIFY_CALL_QOS_COMPLETE_HANDLER* ClModifyCallQoSCompleteHandler;
  CL_CLOSE_CALL_COMPLETE_HANDLER* ClCloseCallCompleteHandler;
  CL_ADD_PARTY_COMPLETE_HANDLER* ClAddPartyCompleteHandler;
  CL_DROP_PARTY_COMPLETE_HANDLER* ClDropPartyCompleteHandler;
  CL_INCOMING_CALL_HANDLER* ClIncomingCallHandler;
  CL_INCOMING_CALL_QOS_CHANGE_HANDLER* ClIncomingCallQoSChangeHandler;
  CL_INCOMING_CLOSE_CALL_HANDLER* ClIncomingCloseCallHandler;
  CL_INCOMING_DROP_PARTY_HANDLER* ClIncomingDropPartyHandler;
  CL_CALL_CONNECTED_HANDLER* ClCallConnectedHandler;
} NDIS_CLIENT_CHARACTERISTICS, *PNDIS_CLIENT_CHARACTERISTICS;

// ---- protocol characteristics --------------------------------------------------------------------------------

typedef VOID(NTAPI OPEN_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                                                  NDIS_STATUS OpenErrorStatus);
typedef VOID(NTAPI CLOSE_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
// Gives the packet back to the protocol, which may then free or reuse it. The argument order
// differs from CO_SEND_COMPLETE_HANDLER, where Status comes first and a VC context stands in for
// the binding context.
typedef VOID(NTAPI SEND_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status);
typedef VOID(NTAPI TRANSFER_DATA_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                                   NDIS_STATUS Status, UINT BytesTransferred);
typedef VOID(NTAPI RESET_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
typedef VOID(NTAPI REQUEST_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST NdisRequest,
                                             NDIS_STATUS Status);
typedef NDIS_STATUS(NTAPI RECEIVE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                           PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                           UINT LookaheadBufferSize, UINT PacketSize);
typedef VOID(NTAPI RECEIVE_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
typedef VOID(NTAPI STATUS_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                                   UINT StatusBufferSize);
typedef VOID(NTAPI STATUS_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
// The result is the number of references the protocol keeps: 0 lets the packet go at once, and
// each one kept calls for a later NdisReturnPackets.
typedef INT(NTAPI RECEIVE_PACKET_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet);
typedef VOID(NTAPI BIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE BindContext, PNDIS_STRING DeviceName,
                                 PVOID SystemSpecific1, PVOID SystemSpecific2);
// With NDIS_STATUS_PENDING in Status, UnbindContext must be kept for NdisCompleteUnbindAdapter;
// calls, sessions and the adapter are closed before that.
typedef VOID(NTAPI UNBIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE UnbindContext);
typedef NDIS_STATUS(NTAPI PNP_EVENT_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PVOID NetPnPEvent);
typedef VOID(NTAPI UNLOAD_PROTOCOL_HANDLER)(VOID);
typedef VOID(NTAPI CO_SEND_COMPLETE_HANDLER)(NDIS_STATUS Status, NDIS_HANDLE ProtocolVcContext, PNDIS_PACKET Packet);
typedef VOID(NTAPI CO_STATUS_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE ProtocolVcContext,
                                      NDIS_STATUS GeneralStatus, PVOID StatusBuffer, UINT StatusBufferSize);
typedef UINT(NTAPI CO_RECEIVE_PACKET_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE ProtocolVcContext,
                                              PNDIS_PACKET Packet);
typedef VOID(NTAPI CO_AF_REGISTER_NOTIFY_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PCO_ADDRESS_FAMILY AddressFamily);

typedef struct _NDIS50_PROTOCOL_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  USHORT Filler;
  UINT Reserved;
  OPEN_ADAPTER_COMPLETE_HANDLER* OpenAdapterCompleteHandler;
  CLOSE_ADAPTER_COMPLETE_HANDLER* CloseAdapterCompleteHandler;
  SEND_COMPLETE_HANDLER* SendCompleteHandler;
  TRANSFER_DATA_COMPLETE_HANDLER* TransferDataCompleteHandler;
  RESET_COMPLETE_HANDLER* ResetCompleteHandler;
  REQUEST_COMPLETE_HANDLER* RequestCompleteHandler;
  RECEIVE_HANDLER* ReceiveHandler;
  RECEIVE_COMPLETE_HANDLER* ReceiveCompleteHandler;
  STATUS_HANDLER* StatusHandler;
  STATUS_COMPLETE_HANDLER* StatusCompleteHandler;
  // Held by value in the middle of the table, between the oldest handlers and the 4.0 ones. On x64
  // it takes 16 bytes there, so changing it to a pointer would shift the handlers that follow.
  NDIS_STRING Name;
  // NDIS 4.0
  RECEIVE_PACKET_HANDLER* ReceivePacketHandler;
  BIND_HANDLER* BindAdapterHandler;
  UNBIND_HANDLER* UnbindAdapterHandler;
  PNP_EVENT_HANDLER* PnPEventHandler;
  UNLOAD_PROTOCOL_HANDLER* UnloadHandler;
  // NDIS 5.0
  PVOID ReservedHandlers[4];
  CO_SEND_COMPLETE_HANDLER* CoSendCompleteHandler;
  CO_STATUS_HANDLER* CoStatusHandler;
  CO_RECEIVE_PACKET_HANDLER* CoReceivePacketHandler;
  CO_AF_REGISTER_NOTIFY_HANDLER* CoAfRegisterNotifyHandler;
} NDIS50_PROTOCOL_CHARACTERISTICS;
typedef NDIS50_PROTOCOL_CHARACTERISTICS NDIS_PROTOCOL_CHARACTERISTICS, *PNDIS_PROTOCOL_CHARACTERISTICS;

#if UINTPTR_MAX > 0xFFFFFFFFu
// These catch a lost member or wrong packing at compile time: 8 bytes of header and 29 pointers of
// 8 bytes give 240. The figures depend on the pointer size, so a 32-bit build skips them.
static_assert(sizeof(NDIS51_MINIPORT_CHARACTERISTICS) == 240, "NDIS 5.1 miniport characteristics on x64");
static_assert(sizeof(NDIS_CALL_MANAGER_CHARACTERISTICS) == 136, "call manager characteristics on x64");
static_assert(sizeof(CO_MEDIA_PARAMETERS) == 32, "CO_MEDIA_PARAMETERS on x64");
#endif
// Holds for both pointer sizes, as the record has no pointer: 32 + 32 + 12 = 76.
static_assert(sizeof(CO_CALL_MANAGER_PARAMETERS) == 76, "CO_CALL_MANAGER_PARAMETERS");
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16, "NDIS_PNP_CAPABILITIES");

// ---- functions -----------------------------------------------------------------------------------------------

extern "C" {

// Wrapper and registration.
VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                                 PVOID SystemSpecific3);
VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                        PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                        UINT CharacteristicsLength);
VOID NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE NdisWrapperHandle, PDRIVER_UNLOAD UnloadHandler);
// Belongs early in the initialize handler, before hardware resources are claimed: it ties the
// adapter context to the handle, and the other handlers receive that context.
VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                UINT CheckForHangTimeInSeconds, ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType);

// Configuration.
VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                 NDIS_HANDLE WrapperConfigurationContext);
// Walks the subkeys: call with Index 0, 1, 2 and so on until Status is no longer success. Each
// KeyHandle obtained needs its own NdisCloseConfiguration.
VOID NTAPI NdisOpenConfigurationKeyByIndex(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, ULONG Index,
                                           PNDIS_STRING KeyName, PNDIS_HANDLE KeyHandle);
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Control devices.
NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE NdisWrapperHandle, PNDIS_STRING DeviceName, PNDIS_STRING SymbolicName,
                                      PDRIVER_DISPATCH MajorFunctions[], PDEVICE_OBJECT* pNdisDeviceObject,
                                      NDIS_HANDLE* NdisDeviceHandle);
NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE NdisDeviceHandle);

// Memory.
NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag);
// Memory from NdisAllocateMemoryWithTag goes back with MemoryFlags 0; Length repeats the size it
// was allocated with.
VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// Packets and buffers.
VOID NTAPI NdisAllocatePacketPoolEx(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                                    UINT NumberOfOverflowDescriptors, UINT ProtocolReservedLength);
VOID NTAPI NdisFreePacketPool(NDIS_HANDLE PoolHandle);
VOID NTAPI NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle);
VOID NTAPI NdisFreePacket(PNDIS_PACKET Packet);
VOID NTAPI NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors);
VOID NTAPI NdisFreeBufferPool(NDIS_HANDLE PoolHandle);
// Makes a descriptor for memory the caller already has, Length bytes from VirtualAddress; it does
// not allocate the data. NdisFreeBuffer likewise drops the descriptor alone, so the data must
// outlive it and be freed separately.
VOID NTAPI NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER* Buffer, NDIS_HANDLE PoolHandle, PVOID VirtualAddress,
                              UINT Length);
VOID NTAPI NdisFreeBuffer(PNDIS_BUFFER Buffer);

// Timers and work items.
VOID NTAPI NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                                PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
VOID NTAPI NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
// FALSE in TimerCancelled means that the timer was not pending; its routine may be running right
// now, so its memory must not be freed on that answer alone.
VOID NTAPI NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);
VOID NTAPI NdisInitializeWorkItem(PNDIS_WORK_ITEM WorkItem, NDIS_PROC_PTR Routine, PVOID Context);
NDIS_STATUS NTAPI NdisScheduleWorkItem(PNDIS_WORK_ITEM WorkItem);

// Miniport call manager.
NDIS_STATUS NTAPI NdisMCmRegisterAddressFamily(NDIS_HANDLE MiniportAdapterHandle, PCO_ADDRESS_FAMILY AddressFamily,
                                               PNDIS_CALL_MANAGER_CHARACTERISTICS CmCharacteristics,
                                               UINT SizeOfCmCharacteristics);
NDIS_STATUS NTAPI NdisMCmCreateVc(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE NdisAfHandle,
                                  NDIS_HANDLE MiniportVcContext, PNDIS_HANDLE NdisVcHandle);
NDIS_STATUS NTAPI NdisMCmDeleteVc(NDIS_HANDLE NdisVcHandle);
NDIS_STATUS NTAPI NdisMCmActivateVc(NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters);
NDIS_STATUS NTAPI NdisMCmDeactivateVc(NDIS_HANDLE NdisVcHandle);
// Order for an incoming call: create the VC, activate it, dispatch the call here and, after the
// client's acceptance, call NdisMCmDispatchCallConnected. A pending return leaves the decision to
// arrive through CmIncomingCallCompleteHandler.
NDIS_STATUS NTAPI NdisMCmDispatchIncomingCall(NDIS_HANDLE NdisSapHandle, NDIS_HANDLE NdisVcHandle,
                                              PCO_CALL_PARAMETERS CallParameters);
VOID NTAPI NdisMCmDispatchCallConnected(NDIS_HANDLE NdisVcHandle);
VOID NTAPI NdisMCmDispatchIncomingCloseCall(NDIS_STATUS CloseStatus, NDIS_HANDLE NdisVcHandle, PVOID Buffer, UINT Size);
VOID NTAPI NdisMCmMakeCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, NDIS_HANDLE NdisPartyHandle,
                                   NDIS_HANDLE CallMgrPartyContext, PCO_CALL_PARAMETERS CallParameters);
VOID NTAPI NdisMCmCloseCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, NDIS_HANDLE NdisPartyHandle);

// Connection-oriented miniport indications.
VOID NTAPI NdisMCoSendComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, PNDIS_PACKET Packet);
// Lends the packets to the client. Those marked NDIS_STATUS_RESOURCES are the miniport's again on
// return; the others may stay out until ReturnPacketHandler gets them back.
VOID NTAPI NdisMCoIndicateReceivePacket(NDIS_HANDLE NdisVcHandle, PPNDIS_PACKET PacketArray, UINT NumberOfPackets);
VOID NTAPI NdisMCoReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
VOID NTAPI NdisMCoIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE NdisVcHandle, NDIS_STATUS GeneralStatus,
                                 PVOID StatusBuffer, ULONG StatusBufferSize);

// Protocol side.
VOID NTAPI NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                                PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics, UINT CharacteristicsLength);
VOID NTAPI NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle);
// The medium comes back as an index into MediumArray. If Status is pending,
// OpenAdapterCompleteHandler brings the result, and NdisBindingHandle may be used only after
// success.
VOID NTAPI NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                           PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                           NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext, PNDIS_STRING AdapterName,
                           UINT OpenOptions, PSTRING AddressingInformation);
VOID NTAPI NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
VOID NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE UnbindAdapterContext, NDIS_STATUS Status);
// Each reference counted by the receive handler's result is given back once here; too few leave
// the miniport short of packets, too many return a packet it already has.
VOID NTAPI NdisReturnPackets(PPNDIS_PACKET PacketsToReturn, UINT NumberOfPackets);

// Start of the client's order: open the family, register an address for incoming calls or create a
// VC for an outgoing one, make the call, and undo these in reverse. Pending results come through
// the handlers in ClCharacteristics.
NDIS_STATUS NTAPI NdisClOpenAddressFamily(NDIS_HANDLE NdisBindingHandle, PCO_ADDRESS_FAMILY AddressFamily,
                                          NDIS_HANDLE ProtocolAfContext, PNDIS_CLIENT_CHARACTERISTICS ClCharacteristics,
                                          UINT SizeOfClCharacteristics, PNDIS_HANDLE NdisAfHandle);
NDIS_STATUS NTAPI NdisClCloseAddressFamily(NDIS_HANDLE NdisAfHandle);
// Sap has to stay in place while this is pending, since ClRegisterSapCompleteHandler gets it back.
NDIS_STATUS NTAPI NdisClRegisterSap(NDIS_HANDLE NdisAfHandle, NDIS_HANDLE ProtocolSapContext, PCO_SAP Sap,
                                    PNDIS_HANDLE NdisSapHandle);
NDIS_STATUS NTAPI NdisClDeregisterSap(NDIS_HANDLE NdisSapHandle);
NDIS_STATUS NTAPI NdisCoCreateVc(NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE NdisAfHandle, NDIS_HANDLE ProtocolVcContext,
                                 PNDIS_HANDLE NdisVcHandle);
NDIS_STATUS NTAPI NdisCoDeleteVc(NDIS_HANDLE NdisVcHandle);
NDIS_STATUS NTAPI NdisClMakeCall(NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters,
                                 NDIS_HANDLE ProtocolPartyContext, PNDIS_HANDLE NdisPartyHandle);
NDIS_STATUS NTAPI NdisClCloseCall(NDIS_HANDLE NdisVcHandle, NDIS_HANDLE NdisPartyHandle, PVOID Buffer, UINT Size);
VOID NTAPI NdisClIncomingCallComplete(NDIS_STATUS Status, NDIS_HANDLE NdisVcHandle, PCO_CALL_PARAMETERS CallParameters);
VOID NTAPI NdisCoSendPackets(NDIS_HANDLE NdisVcHandle, PPNDIS_PACKET PacketArray, UINT NumberOfPackets);
NDIS_STATUS NTAPI NdisCoRequest(NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE NdisAfHandle, NDIS_HANDLE NdisVcHandle,
                                NDIS_HANDLE NdisPartyHandle, PNDIS_REQUEST NdisRequest);

} // extern "C"

// The call-manager names of the miniport call-manager functions.
#define NdisCmCreateVc NdisMCmCreateVc
// Plain text aliases, so both spellings call the same function and take its arguments;
// NdisCmCreateVc therefore expects the miniport adapter handle first.
#define NdisCmDeleteVc NdisMCmDeleteVc
#define NdisCmActivateVc NdisMCmActivateVc
#define NdisCmDeactivateVc NdisMCmDeactivateVc
#define NdisCmDispatchIncomingCall NdisMCmDispatchIncomingCall
#define NdisCmDispatchCallConnected NdisMCmDispatchCallConnected
#define NdisCmDispatchIncomingCloseCall NdisMCmDispatchIncomingCloseCall
#define NdisCmMakeCallComplete NdisMCmMakeCallComplete
#define NdisCmCloseCallComplete NdisMCmCloseCallComplete
