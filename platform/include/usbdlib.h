// USBD library of the USB stack: configuration request building, descriptor parsing, URB builders.
#pragma once

#include "wintypes.h"
#include "usb.h"

// One element of the array handed to USBD_CreateConfigurationRequestEx, which reads the descriptor
// and writes the other field. For n interfaces the caller provides n + 1 elements, since the list
// is ended by an element and not by a count.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  // Input: typically the result of USBD_ParseConfigurationDescriptorEx, so it points into the
  // configuration descriptor, and that buffer has to stay allocated while the list is in use. NULL
  // here marks the end of the list; storing an unsuccessful search result unchecked would
  // therefore cut the list short at that element.
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  // Gives direct access to the interface's record without walking the URB by Length. After the
  // select request has completed, the pipe handles are read from here. Copy what is needed before
  // ExFreePool releases the URB, because this pointer dangles afterwards.
  PUSBD_INTERFACE_INFORMATION Interface; // set by USBD_CreateConfigurationRequestEx, points into the URB
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

extern "C" {

// The result goes to a structure the caller owns. There is no status to check.
VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

// The next descriptor of the type at or behind StartPosition inside the TotalLength bytes of DescriptorBuffer;
// NULL when none. A descriptor whose bLength is below 2 or runs past the end ends the search.
PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                   LONG DescriptorType);

// The next interface descriptor at or behind StartPosition that matches; -1 matches any value. The walk stays
// inside wTotalLength.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// A select-configuration URB from non-paged pool for the NULL-terminated list of interfaces; each entry's
// Interface is set to its USBD_INTERFACE_INFORMATION in the URB, every pipe with
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE. The caller frees it with ExFreePool. NULL when out of memory or when an
// interface's endpoints do not lie inside the configuration.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Bytes of the interface descriptor with everything that belongs to it, up to the next interface descriptor.
ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

} // extern "C"

// ---- URB builders ----------------------------------------------------------------------------------------------

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer,         \
                                     transferBufferMDL, transferBufferLength, link)                                    \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                               \
    (urb)->UrbHeader.Length = (length);                                                                                \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                                  \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                                        \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                              \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                              \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                                      \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                                      \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                               \
  } while (0)

// Fills in a bulk or interrupt transfer; the pipe handle decides which of the two it is. Length is
// the size of the URB structure, 0x80 on x64, and not that of the data. Status, the stack's header
// fields and the HCD area keep their old contents, so fresh memory should be zeroed first. On
// completion TransferBufferLength holds the bytes moved, so a reused URB must be built again or
// have that field reset: a 512-byte buffer that received 13 bytes would otherwise be submitted as
// 13 bytes long.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,             \
                                               transferBufferLength, transferFlags, link)                              \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                               \
    (urb)->UrbHeader.Length = (length);                                                                                \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                                       \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                                   \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                                         \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                               \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                                 \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                                \
  } while (0)

// Serves vendor and class requests alike: cmd is one of the URB_FUNCTION_VENDOR_ or
// URB_FUNCTION_CLASS_ codes and fixes type and recipient. The direction comes from transferFlags,
// so reservedBits is normally 0. For a 4-byte read from the device pass
// URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN and a length of 4; on the bus
// bmRequestType is then 0xC0 and wLength 4. The request is stored in a UCHAR, value and index in
// USHORTs, so higher bits are lost: 0x101 as request becomes 0x01. The urb argument is evaluated
// in each assignment and must have no side effects.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, transferBuffer,    \
                              transferBufferMDL, transferBufferLength, link)                                           \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = (cmd);                                                                                 \
    (urb)->UrbHeader.Length = (length);                                                                                \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                                 \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                       \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                             \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                                      \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                                           \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                                               \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                                               \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                               \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                              \
  } while (0)

// Takes no length, as the structure has a fixed size and the request carries no data. The op must
// be a set or clear feature code, and index means what its recipient calls for: 0 for the device,
// the interface number, or the endpoint address with its direction bit. Clearing the halt of IN
// endpoint 1 is URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT with selector 0 and index 0x81. That
// affects the device alone; the host's side of the pipe is reset by a pipe request.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                                                  \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = (op);                                                                                  \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);                                             \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);                                               \
    (urb)->UrbControlFeatureRequest.Index = (index);                                                                   \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                                                                  \
  } while (0)

// The length is fixed at two bytes because a standard USB status is one 16-bit word, so the buffer
// or MDL has to provide at least a USHORT and remain valid until the request completes. The index
// is chosen as for UsbBuildFeatureRequest. In the answer for an endpoint bit 0 means halted; for a
// device bit 0 is self-powered and bit 1 remote wakeup.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)                              \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = (op);                                                                                  \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);                                          \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);                                           \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);                                         \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                                               \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                                                 \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                                                \
  } while (0)

// Sets just the header and the descriptor pointer. The interface records behind them, with their
// Length, numbers and MaximumTransferSize, must be filled in separately, and length has to cover
// them all, as GET_SELECT_CONFIGURATION_REQUEST_SIZE computes it. With a NULL descriptor the
// request deconfigures the device and needs no interface data. The descriptor is referenced, not
// copied, so it has to stay in memory until the request completes.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)                                       \
  do {                                                                                                                 \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                                                     \
    (urb)->UrbHeader.Length = (length);                                                                                \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);                                 \
  } while (0)
