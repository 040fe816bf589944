// USB driver interface (USBDI): URBs, pipe and interface information, USBD status codes, with Windows names and
// the x64 layouts (sizes checked below; the -m32 build has the 32-bit sizes).
#pragma once

#include "wintypes.h"
#include "ntstatus.h"
#include "usbdesc.h"

// A forward declaration is enough, because the URBs hold nothing but pointers to an MDL.
struct _MDL;

// Signed, so that the top bit marks an error and the macros below can test the sign.
typedef LONG USBD_STATUS;
// Opaque value handed out by the USB stack when a configuration or interface is selected; drivers
// pass it back in later URBs and do not look inside.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// ---- USBD status -----------------------------------------------------------------------------------------------

#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// Looks at the top two bits: 0x40000000 >> 30 is 1. A pending status is also non-negative, so
// USBD_SUCCESS accepts it as well; code that must tell finished from pending has to test this one
// too.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// Top bits 11, a subset of what USBD_ERROR accepts: 0xC0000004 >> 30 is 3, but 0x80000300 >> 30 is
// 2, an error that is not halted.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
// Has neither of the top two bits set, so USBD_SUCCESS holds and USBD_PENDING does not, although
// the request is being cancelled. USBD_STATUS_CANCELED, by contrast, is negative.
#define USBD_STATUS_CANCELING ((USBD_STATUS)0x00020000L)

// Host controller errors: the endpoint is halted on the host side until a pipe reset.
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
// The device answered with a STALL handshake. Recovery has a device side, clearing the endpoint's
// halt, and a host side, resetting the pipe.
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_RESERVED1 ((USBD_STATUS)0xC000000AL)
#define USBD_STATUS_RESERVED2 ((USBD_STATUS)0xC000000BL)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

// Software errors of the USB stack.
#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
// From here on the codes start with 0xC instead of 0x8, so USBD_HALTED is true for them as well as
// USBD_ERROR.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---- URB functions ---------------------------------------------------------------------------------------------

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
// Needs the ConfigurationHandle that an earlier select-configuration request returned.
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
// The descriptor functions use UrbControlDescriptorRequest. The recipient is part of the function
// code, hence the separate endpoint and interface variants further down.
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
// Set and clear feature codes are the values to pass as op to UsbBuildFeatureRequest.
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
// The get-status codes are the values to pass as op to UsbBuildGetStatusRequest.
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
// Vendor and class codes share UrbControlVendorClassRequest; the code itself tells the request's
// type and recipient, which the URB has no other field for.
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
// Does both halves of stall recovery, while 0x0030 and 0x0031 below do the host half and the
// device half separately.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// TransferFlags
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// Mask for the single direction bit. OUT is 0 and cannot be found with a bitwise AND against its
// own value; mask first and compare, as USBD_TRANSFER_DIRECTION_FLAG allows.
#define USBD_TRANSFER_DIRECTION 0x00000001
// Lets an IN transfer that ends early complete without error. It is combined with the direction:
// IN | SHORT_TRANSFER_OK is 1 | 2 = 3.
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags)&USBD_TRANSFER_DIRECTION)

// 4096 bytes, the starting MaximumTransferSize for each pipe in a URB made by
// USBD_CreateConfigurationRequestEx.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000
#define USBD_ISO_START_FRAME_RANGE 1024

// ---- pipe and interface information ----------------------------------------------------------------------------

typedef enum _USBD_PIPE_TYPE {
  // The values equal the transfer type in the low two bits of an endpoint descriptor's
  // bmAttributes, so bmAttributes & 3 converts directly: 3 is interrupt. Renumbering would break
  // that.
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// PipeFlags
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  // Bit 7 is the direction and the low four bits the endpoint number: 0x81 is IN endpoint 1, 0x01
  // is OUT endpoint 1.
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  // Filled in by the USB stack when the configuration or interface is selected, and then copied to
  // the PipeHandle field of transfer and pipe requests.
  USBD_PIPE_HANDLE PipeHandle;
  // Set by the caller before the select request, unlike the handle, which is a result.
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Variable in size: the declaration has one pipe, the real record has NumberOfPipes of them. In a
// URB with several interfaces the next record is found by adding Length to this one's address;
// indexing as an array would go wrong as soon as an interface does not have exactly one pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length; // with all of Pipes[]
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  // Must agree with Length. On x64, three pipes mean 24 + 3 * 24 = 96 bytes, and an interface
  // without endpoints takes just the leading 24.
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  // Where the packet starts, in bytes from the beginning of the transfer buffer, not from the
  // previous packet.
  ULONG Offset;
  ULONG Length;
  // Each packet has its own result, so single packets can fail while others carry good data; check
  // this besides the URB's overall status.
  USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---- URBs ------------------------------------------------------------------------------------------------------

struct _URB_HEADER {
  // Size in bytes of the request in use, variable trailing data included. Being a USHORT, it
  // cannot describe a URB above 65535 bytes.
  USHORT Length;
  // Selects which member of union _URB applies to the rest of the memory.
  USHORT Function;
  USBD_STATUS Status;
  // This and UsbdFlags belong to the USB stack; the builder macros in usbdlib.h leave them
  // untouched.
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// The host controller's own room in every transfer URB.
struct _URB_HCD_AREA {
  // Eight pointers: 64 bytes on x64 and 32 on x86. The room has to stay this size, as the setup
  // fields that follow depend on it for their offsets.
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // NULL deconfigures the device
  // A result of the request, needed later for select-interface URBs.
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // First of the variable-length records. On x64, two interfaces with five pipes in all need 88 +
  // 48 + 3 * 24 = 208 bytes by GET_SELECT_CONFIGURATION_REQUEST_SIZE, the same as 40 + 2 * 24 + 5
  // * 24.
  USBD_INTERFACE_INFORMATION Interface; // one per interface, each Interface.Length long
};

struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // One interface only, but with as many pipes as the chosen alternate setting has;
  // GET_SELECT_INTERFACE_REQUEST_SIZE gives the size.
  USBD_INTERFACE_INFORMATION Interface;
};

// For requests that act on a pipe without moving data, such as abort and reset.
struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
  struct _URB_HEADER Hdr;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  struct _URB_HEADER Hdr;
  ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle; // NULL with USBD_DEFAULT_PIPE_TRANSFER
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  // Alternative description of the data: a caller gives either TransferBuffer or this MDL.
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  // The raw eight setup bytes as they go on the bus, multi-byte fields little-endian. The other
  // control URBs have named fields in the same place.
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength; // in: the buffer's size; out: the bytes transferred
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  // Frame in which the transfer begins. With USBD_START_ISO_TRANSFER_ASAP the stack picks the
  // frame instead of the caller.
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  // Grows to NumberOfPackets entries of 12 bytes. Eight packets on x64 need 152 + 7 * 12 = 236
  // bytes, more than sizeof(URB), so such a URB needs its own allocation.
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  // This and Reserved0 take the places of PipeHandle and TransferFlags in the transfer URBs, which
  // keeps the buffer fields at equal offsets in both.
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  // Index and DescriptorType are the low and high byte of the setup packet's wValue: type 3 with
  // index 2 is 0x0302. Swapping the two fields would swap the bytes.
  UCHAR Index;
  UCHAR DescriptorType;
  // Stands in the wIndex position; it matters for string descriptors.
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  // The interface number or endpoint address asked about, in the wIndex position; four reserved
  // bytes cover the setup fields before it.
  USHORT Index;
  USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  // A feature request has no data stage, so the flag, length and buffer slots are reserved. They
  // still take up space, which keeps FeatureSelector and Index in the wValue and wIndex positions.
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  struct _MDL* Reserved5;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

// Vendor and class requests; RequestTypeReservedBits is ORed into bmRequestType.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  // The next fields mirror the setup packet byte for byte: bmRequestType, bRequest, wValue,
  // wIndex. wLength comes from TransferBufferLength.
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  union _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Interface;
  USHORT Reserved2;
};

typedef union _URB {
  // Each member begins with the same header, so Function, Length and Status can be read through
  // this one whatever the request is.
  struct _URB_HEADER UrbHeader;
  struct _URB_SELECT_INTERFACE UrbSelectInterface;
  struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  struct _URB_PIPE_REQUEST UrbPipeRequest;
  struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
  struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
  struct _URB_CONTROL_TRANSFER UrbControlTransfer;
  struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
  struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
  struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
} URB, *PURB;

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(struct _URB_HEADER) == 0x18, "URB header on x64");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 0x80, "bulk or interrupt URB on x64");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 0x88, "descriptor URB on x64");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 0x88, "vendor or class URB on x64");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 0x88, "feature URB on x64");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 0x88, "control transfer URB on x64");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 0x28, "pipe request URB on x64");
// The isochronous member sets the size: 0x80 up to the end of the HCD area, 12 bytes of counters
// and one 12-byte packet make 152. A plain URB variable therefore has room for one packet or a
// single-interface, single-pipe select request, but not for larger variable parts.
static_assert(sizeof(URB) == 152, "URB area on x64");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information on x64");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 24 + 24, "interface information with one pipe on x64");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "pipes follow 24 bytes of interface on x64");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 0x28, "first interface on x64");
// 24 header + 8 handle slot + 8 flags and length + 24 for three pointers + 64 HCD area = 128, or
// 0x80.
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 0x80,
              "setup fields follow the HCD area on x64");
#else
static_assert(sizeof(struct _URB_HEADER) == 16, "URB header on x86");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 0x48, "bulk or interrupt URB on x86");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 0x50, "descriptor URB on x86");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 0x50, "vendor or class URB on x86");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 0x18, "pipe request URB on x86");
static_assert(sizeof(URB) == 0x60, "URB area on x86");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information on x86");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 16, "pipes follow 16 bytes of interface on x86");
#endif

// Size of a select-configuration URB for the interfaces and pipes it carries.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                             \
  (sizeof(struct _URB_SELECT_CONFIGURATION) + ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) +             \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
// The structure already contains one pipe, so one is taken off again. On x64 zero endpoints give
// 48 + 0 - 24 = 24 and three give 48 + 72 - 24 = 96, the value for Interface.Length.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                                          \
  (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) -                             \
   sizeof(USBD_PIPE_INFORMATION))
// The select-interface structure includes the first pipe. On x64 two pipes give 80 + 24 = 104
// bytes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                                                                  \
  (sizeof(struct _URB_SELECT_INTERFACE) + (((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION)))
