// Internal device-control codes a USB function driver sends to its PDO (IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

#include "wintypes.h"
#include "nt/io.h"

#define FILE_DEVICE_USB 0x00000022

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7

// Parameters.Others.Argument1 is the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// PASSIVE_LEVEL; the port is reset and the device keeps its address and configuration.
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1 points to a ULONG that receives USBD_PORT_ENABLED and USBD_PORT_CONNECTED.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                                             \
  CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_ENABLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// The device is removed (a surprise removal of this PDO) and enumerated again as a new PDO.
#define IOCTL_INTERNAL_USB_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit URB");
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x220007, "reset port");
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013, "get port status");
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F, "cycle port");
