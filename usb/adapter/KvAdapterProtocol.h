// The adapter's USB interface as kvusb speaks it: endpoints of interface 0, vendor requests, the event-pipe
// message, the control-channel and B-channel fragments. Every size the device supplies is bounded here.
#pragma once

#include "usb.h"
#include "wdm.h"

#include "CUsbRequest.h"

class CUsbControlPipe;

constexpr UCHAR KV_EP_EVENT = 0x81;
constexpr UCHAR KV_EP_CONTROL_IN = 0x84;
constexpr UCHAR KV_EP_CONTROL_OUT = 0x05;
constexpr UCHAR KV_EP_BCHANNEL_IN = 0x82;
constexpr UCHAR KV_EP_BCHANNEL_OUT = 0x02;
constexpr UCHAR KV_EP_BCHANNEL_OUT_ALT = 0x03;

constexpr UCHAR KV_VENDOR_GET_INFO = 0x00;
constexpr UCHAR KV_VENDOR_WRITE_BLOCK = 0x01;
constexpr UCHAR KV_VENDOR_READ_BLOCK = 0x02;
constexpr UCHAR KV_VENDOR_OPEN_STREAM = 0x03;
constexpr UCHAR KV_VENDOR_RESET = 0x10;

constexpr USHORT KV_INFO_BCHANNEL_COUNT = 0;
constexpr USHORT KV_INFO_FIFO_SIZES = 1;
constexpr USHORT KV_INFO_MAX_CONTROL_TRANSFER = 2;

// The B-channels kvusb knows; FIFO sizes of further channels a device reports are not read.
constexpr ULONG KV_MAX_BCHANNELS = 2;
// B-channel fragments are at most 64 bytes: the size of the B-channel pipes' requests.
constexpr ULONG KV_BCHANNEL_FRAGMENT_SIZE = 64;
// Byte 1 of a split fragment holds the payload length in 6 bits.
constexpr ULONG KV_CONTROL_MAX_FRAGMENT = 63 + 2;

constexpr UCHAR KV_EVENT_COMMAND = 0x10;
constexpr UCHAR KV_EVENT_FIFO_ERROR = 0xFF;
constexpr ULONG KV_EVENT_LENGTH = 5;

enum KV_EVENT_KIND : ULONG {
  kvEventNone = 0, // first byte not 0x10
  kvEventShort,    // fewer than 5 bytes: nothing in it is trusted
  kvEventBlockWaiting,
  kvEventFifoError,
};

struct KV_EVENT_MESSAGE {
  UCHAR command;
  UCHAR stream;    // block waiting
  UCHAR errorBits; // FIFO error
  USHORT length;   // block waiting
};

KV_EVENT_KIND KvDecodeEventMessage(const UCHAR* data, ULONG length, KV_EVENT_MESSAGE* message);

struct KV_CONTROL_FRAGMENT {
  UCHAR stream;
  bool split;
  bool first;
  bool last;
  const UCHAR* payload;
  ULONG payloadLength;
};

// False for a transfer too short to carry its header. The payload length is taken from the transfer length.
bool KvParseControlFragment(const UCHAR* data, ULONG length, KV_CONTROL_FRAGMENT* fragment);

// The transmit fragment size for a control OUT endpoint of this packet size (split fragments need at least 3).
ULONG KvControlFragmentSize(USHORT maximumPacketSize);
// The next fragment of a block ([header][payload]) of length bytes of which sent are out, for fragments of
// fragmentSize bytes; returns the fragment's length (0 when all is sent) and advances *sent.
ULONG KvNextControlFragment(const UCHAR* block, ULONG length, ULONG* sent, ULONG fragmentSize, UCHAR* fragment);

struct KV_BCHANNEL_FRAGMENT {
  UCHAR channel;
  UCHAR fifoLevel;
  bool sync;
  UCHAR syncByte;
  const UCHAR* data;
  ULONG dataLength;
};

// False for 2 bytes or less, which carry no data.
bool KvParseBChannelFragment(const UCHAR* data, ULONG length, KV_BCHANNEL_FRAGMENT* fragment);

struct KV_ENDPOINT_MAP {
  ULONG endpointCount;
  USHORT eventPacketSize;
  bool hasControlIn;
  bool hasControlOut;
  USHORT controlInPacketSize;
  USHORT controlOutPacketSize;
  UCHAR bchannelOut;
};

// Interface 0, alternate setting 0, walked by each descriptor's bLength inside wTotalLength (clipped to length).
// False when the interface is not found; the map then holds the defaults.
bool KvBuildEndpointMap(PUSB_CONFIGURATION_DESCRIPTOR descriptor, ULONG length, KV_ENDPOINT_MAP* map);

struct KV_ADAPTER_INFO {
  UCHAR bchannelCount;
  ULONG fifoSize[KV_MAX_BCHANNELS];
  ULONG maxControlTransferSize;
};

// The start-up reads, synchronous. A read that fails or comes back short leaves its field as it was.
NTSTATUS KvReadBChannelCount(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info);
NTSTATUS KvReadMaxControlTransferSize(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info);
NTSTATUS KvReadFifoSizes(CUsbControlPipe* pipe, KV_ADAPTER_INFO* info);

// KV_VENDOR_READ_BLOCK for an announced block, never longer than the buffer that takes it.
NTSTATUS KvReadBlockAsync(CUsbControlPipe* pipe, UCHAR stream, PVOID buffer, ULONG capacity, ULONG announced,
                          PUSB_REQUEST_CALLBACK callback, PVOID context);
// The result of a completed READ_BLOCK: a failure, or a transfer without even its header byte, is an error.
NTSTATUS KvReadBlockStatus(NTSTATUS status, ULONG length);
