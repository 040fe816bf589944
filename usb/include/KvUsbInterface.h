// The channel interface of kvusb: device names, the adapter device interface, stream numbers, the records that
// the open and properties requests carry, the block layout of reads and writes, and the IOCTL codes.
// Served by kvusb, used by kvcapi from the kernel and by kvapi from user mode; the layouts are fixed and the same
// in 64-bit and 32-bit builds.
#pragma once

#include <stddef.h>

#include "wintypes.h"

// Device names. Units run from 1 to 8; the device is "\Device\" + base name + unit with a symbolic link of the
// same name under "\??\". A path behind the name ("\\.\Telvex3000_1\debug") opens an ordinary channel reference.
#define KVUSB_DEVICE_BASE_NAME u"Telvex3000_"
#define KVUSB_USER_DEVICE_FORMAT "\\\\.\\Telvex3000_%d"
#define KVUSB_USER_DEBUG_DEVICE "\\\\.\\Telvex3000_1\\debug"
constexpr ULONG KVUSB_FIRST_UNIT = 1;
constexpr ULONG KVUSB_LAST_UNIT = 8;

// The adapter device interface. It is one of a family of three that differ only in the last digit of the first
// field: ...1 the adapter (kvusb), ...2 kvcapi's own interface, ...3 the one kvapi also watches.
inline constexpr GUID GUID_DEVINTERFACE_KVUSB = {
    0x4B565531, 0x8F2E, 0x4C1D, {0x9A, 0x6B, 0x21, 0x7C, 0x05, 0xE4, 0x3D, 0x88}};

// Stream numbers (streamID: u32 in the records, one byte on the USB side).
constexpr ULONG KV_STREAM_DCHANNEL = 0;
constexpr ULONG KV_STREAM_B1 = 1;
constexpr ULONG KV_STREAM_B2 = 2;
// Transfer channels over the adapter's control channel, whose header byte carries the stream in its low 5 bits.
constexpr ULONG KV_STREAM_FIRST_TRANSFER = 3;
constexpr ULONG KV_STREAM_LAST_TRANSFER = 31;
constexpr ULONG KV_STREAM_HEADER_MASK = 0x1F;
constexpr ULONG KV_STREAM_TAPI = 19;     // labelled "tapi" in data dumps, as the D-channel is "dch"
constexpr ULONG KV_STREAM_NONE = 0xFFFF; // an unopened channel reference

// Open modes; every stream sends its mode to the adapter as the high byte of the open request's value.
constexpr ULONG KV_MODE_TRANSPARENT = 0x55;       // B-channels: plain data; any other value is HDLC
constexpr ULONG KV_MODE_HDLC_TRACE_ERRORS = 0xFF; // HDLC that also traces receive errors

// Blocks of the D-channel and of transfer channels: byte 0 is the header byte (the stream number, which kvusb
// stores itself on a write), the payload follows. B-channel reads and writes carry plain data from byte 0.
constexpr ULONG KV_BLOCK_HEADER_SIZE = 1;

// Input of every open code.
typedef struct _OpenChannelRequest {
  ULONG streamID;
  ULONG blockSize; // B-channels only: largest HDLC frame payload of both codecs
  ULONG reserved;
  ULONG mode;
} OpenChannelRequest;

// Written over the open request's output buffer on success; reported length 16.
typedef struct _OpenChannelResult {
  ULONG streamID;   // left as it was: a buffered request still holds the request's streamID
  ULONG blockSize;  // D-channel and transfer channels: the largest block, header byte included; B-channels: the
                    // maximum packet size of the B-channel IN endpoint
  ULONG headerSize; // KV_BLOCK_HEADER_SIZE
  ULONG mode;       // left as it was: a buffered request still holds the request's mode
} OpenChannelResult;

constexpr ULONG KV_DEVICE_NAME_SIZE = 80;
constexpr ULONG KV_MSN_SIZE = 40;
constexpr ULONG KV_SERIAL_NUMBER_SIZE = 20;

// Filled at device start. The strings are 8-bit (the low byte of each UTF-16 character of the string
// descriptor), NUL-terminated and cut to their field.
typedef struct _DeviceProperties {
  ULONG size; // sizeof(DeviceProperties)
  ULONG bChannelCount;
  ULONG b1FifoSize;
  ULONG b2FifoSize;
  ULONG maxControlTransferSize;
  ULONG productId; // bcdDevice of the device descriptor
  ULONG eventPipePacketSize;
  ULONG controlOutPacketSize;
  ULONG controlInPacketSize;
  CHAR deviceName[KV_DEVICE_NAME_SIZE];     // string descriptor 2, "_", the MSN
  CHAR msn[KV_MSN_SIZE];                    // string descriptor 4
  CHAR serialNumber[KV_SERIAL_NUMBER_SIZE]; // string descriptor 3
} DeviceProperties;

// kvusb's trace masks as its set and get requests carry them.
typedef struct _KVUSB_TRACE_MASKS {
  ULONG common;
  ULONG usb;
} KVUSB_TRACE_MASKS;

static_assert(sizeof(OpenChannelRequest) == 16, "OpenChannelRequest is 16 bytes");
static_assert(offsetof(OpenChannelRequest, streamID) == 0, "OpenChannelRequest layout");
static_assert(offsetof(OpenChannelRequest, blockSize) == 4, "OpenChannelRequest layout");
static_assert(offsetof(OpenChannelRequest, reserved) == 8, "OpenChannelRequest layout");
static_assert(offsetof(OpenChannelRequest, mode) == 12, "OpenChannelRequest layout");

static_assert(sizeof(OpenChannelResult) == 16, "OpenChannelResult is 16 bytes");
static_assert(offsetof(OpenChannelResult, streamID) == 0, "OpenChannelResult layout");
static_assert(offsetof(OpenChannelResult, blockSize) == 4, "OpenChannelResult layout");
static_assert(offsetof(OpenChannelResult, headerSize) == 8, "OpenChannelResult layout");
static_assert(offsetof(OpenChannelResult, mode) == 12, "OpenChannelResult layout");

static_assert(sizeof(DeviceProperties) == 176, "DeviceProperties is 176 bytes");
static_assert(offsetof(DeviceProperties, size) == 0, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, bChannelCount) == 4, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, b1FifoSize) == 8, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, b2FifoSize) == 12, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, maxControlTransferSize) == 16, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, productId) == 20, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, eventPipePacketSize) == 24, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, controlOutPacketSize) == 28, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, controlInPacketSize) == 32, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, deviceName) == 36, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, msn) == 116, "DeviceProperties layout");
static_assert(offsetof(DeviceProperties, serialNumber) == 156, "DeviceProperties layout");

static_assert(sizeof(KVUSB_TRACE_MASKS) == 8, "trace masks are 8 bytes");
static_assert(offsetof(KVUSB_TRACE_MASKS, common) == 0 && offsetof(KVUSB_TRACE_MASKS, usb) == 4, "trace masks layout");

// IOCTL codes: device type, access FILE_ANY_ACCESS (0), function, transfer method, as CTL_CODE builds them.
constexpr ULONG FILE_DEVICE_KVUSB = 0x8008;

typedef enum _KVUSB_TRANSFER_METHOD {
  KvUsbMethodBuffered = 0,
  KvUsbMethodInDirect = 1,
  KvUsbMethodOutDirect = 2,
  KvUsbMethodNeither = 3,
} KVUSB_TRANSFER_METHOD;

constexpr ULONG KvUsbControlCode(ULONG function, KVUSB_TRANSFER_METHOD method)
{
  return FILE_DEVICE_KVUSB << 16 | function << 2 | (ULONG)method;
}

constexpr ULONG KvUsbControlFunction(ULONG code)
{
  return (code >> 2) & 0xFFF;
}

constexpr ULONG IOCTL_KV_OPEN_CHANNEL = KvUsbControlCode(0x801, KvUsbMethodBuffered);
constexpr ULONG IOCTL_KV_CLOSE_CHANNEL = KvUsbControlCode(0x802, KvUsbMethodOutDirect);
// The codes an IRP_MJ_WRITE and an IRP_MJ_READ carry inside kvusb; never accepted as device control.
constexpr ULONG IOCTL_KV_WRITE = KvUsbControlCode(0x805, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_READ = KvUsbControlCode(0x806, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_RESET_ADAPTER = KvUsbControlCode(0x80A, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_GET_SERIAL_NUMBER = KvUsbControlCode(0x80B, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_GET_MSN = KvUsbControlCode(0x80C, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_GET_DEVICE_NAME = KvUsbControlCode(0x80D, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_GET_PROPERTIES = KvUsbControlCode(0x80F, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_B1_OPEN = KvUsbControlCode(0x810, KvUsbMethodBuffered);
constexpr ULONG IOCTL_KV_B1_CLOSE = KvUsbControlCode(0x811, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_B1_WRITE = KvUsbControlCode(0x812, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_B1_READ = KvUsbControlCode(0x813, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_B2_OPEN = KvUsbControlCode(0x820, KvUsbMethodBuffered);
constexpr ULONG IOCTL_KV_B2_CLOSE = KvUsbControlCode(0x821, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_B2_WRITE = KvUsbControlCode(0x822, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_B2_READ = KvUsbControlCode(0x823, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_DCH_OPEN = KvUsbControlCode(0x824, KvUsbMethodBuffered);
constexpr ULONG IOCTL_KV_DCH_CLOSE = KvUsbControlCode(0x825, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_DCH_WRITE = KvUsbControlCode(0x826, KvUsbMethodOutDirect);
constexpr ULONG IOCTL_KV_DCH_READ = KvUsbControlCode(0x827, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_GET_TRACE_MASKS = KvUsbControlCode(0x840, KvUsbMethodInDirect);
constexpr ULONG IOCTL_KV_SET_TRACE_MASKS = KvUsbControlCode(0x841, KvUsbMethodOutDirect);

// The codes as the drivers and kvapi have always carried them on the wire.
static_assert(IOCTL_KV_OPEN_CHANNEL == 0x80082004, "IOCTL_KV_OPEN_CHANNEL");
static_assert(IOCTL_KV_CLOSE_CHANNEL == 0x8008200A, "IOCTL_KV_CLOSE_CHANNEL");
static_assert(IOCTL_KV_WRITE == 0x80082016, "IOCTL_KV_WRITE");
static_assert(IOCTL_KV_READ == 0x80082019, "IOCTL_KV_READ");
static_assert(IOCTL_KV_RESET_ADAPTER == 0x8008202A, "IOCTL_KV_RESET_ADAPTER");
static_assert(IOCTL_KV_GET_SERIAL_NUMBER == 0x8008202D, "IOCTL_KV_GET_SERIAL_NUMBER");
static_assert(IOCTL_KV_GET_MSN == 0x80082031, "IOCTL_KV_GET_MSN");
static_assert(IOCTL_KV_GET_DEVICE_NAME == 0x80082035, "IOCTL_KV_GET_DEVICE_NAME");
static_assert(IOCTL_KV_GET_PROPERTIES == 0x8008203D, "IOCTL_KV_GET_PROPERTIES");
static_assert(IOCTL_KV_B1_OPEN == 0x80082040, "IOCTL_KV_B1_OPEN");
static_assert(IOCTL_KV_B1_CLOSE == 0x80082046, "IOCTL_KV_B1_CLOSE");
static_assert(IOCTL_KV_B1_WRITE == 0x8008204A, "IOCTL_KV_B1_WRITE");
static_assert(IOCTL_KV_B1_READ == 0x8008204D, "IOCTL_KV_B1_READ");
static_assert(IOCTL_KV_B2_OPEN == 0x80082080, "IOCTL_KV_B2_OPEN");
static_assert(IOCTL_KV_B2_CLOSE == 0x80082086, "IOCTL_KV_B2_CLOSE");
static_assert(IOCTL_KV_B2_WRITE == 0x8008208A, "IOCTL_KV_B2_WRITE");
static_assert(IOCTL_KV_B2_READ == 0x8008208D, "IOCTL_KV_B2_READ");
static_assert(IOCTL_KV_DCH_OPEN == 0x80082090, "IOCTL_KV_DCH_OPEN");
static_assert(IOCTL_KV_DCH_CLOSE == 0x80082096, "IOCTL_KV_DCH_CLOSE");
static_assert(IOCTL_KV_DCH_WRITE == 0x8008209A, "IOCTL_KV_DCH_WRITE");
static_assert(IOCTL_KV_DCH_READ == 0x8008209D, "IOCTL_KV_DCH_READ");
static_assert(IOCTL_KV_GET_TRACE_MASKS == 0x80082101, "IOCTL_KV_GET_TRACE_MASKS");
static_assert(IOCTL_KV_SET_TRACE_MASKS == 0x80082106, "IOCTL_KV_SET_TRACE_MASKS");
