// What the echo driver images and their test share: the echo devices' interface class, and the control device
// of the client driver with its codes.
#pragma once

#include "wdm.h"

inline constexpr GUID GUID_DEVINTERFACE_FWECHO = {
    0x4B564543, 0x484F, 0x4900, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

inline constexpr const char16_t* FwEchoClientDeviceName = u"\\Device\\FwEchoClient";

// Veto mode (input: a ULONG, nonzero on): at QUERY_REMOVE of its echo device the client keeps its file open.
#define IOCTL_FWECHO_CLIENT_SET_VETO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Waits, at most FwEchoClientOpenWaitMs, until the client has an echo device open; STATUS_TIMEOUT when it has
// none by then. Output: the interface name it opened, zero-terminated.
#define IOCTL_FWECHO_CLIENT_WAIT_OPEN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Writes the input to the open echo device and reads it back into the output; STATUS_NO_SUCH_DEVICE when the
// client has none open.
#define IOCTL_FWECHO_CLIENT_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Sends a read to the open echo device that waits there; its end is traced as "client read ended <status>".
#define IOCTL_FWECHO_CLIENT_POST_READ CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)

inline constexpr ULONG FwEchoClientOpenWaitMs = 10000;
