// kvusb's own trace bits (registry value "usb") and the bits of the common mask that its USB layer uses.
#pragma once

#include "KDebugTrace.h"

constexpr ULONG USB_TRACE_FLOW = 0x1;          // channels, pipe states, timers, resets
constexpr ULONG USB_TRACE_LIFETIME = 0x2;      // construction, destruction and stop
constexpr ULONG USB_TRACE_START = 0x10;        // descriptors, configuration, pipes, vendor information
constexpr ULONG USB_TRACE_ERROR = 0x20;
constexpr ULONG USB_TRACE_VENDOR = 0x1000;     // control-pipe vendor requests
constexpr ULONG USB_TRACE_SIGNAL = 0x2000;     // request completion signals
constexpr ULONG USB_TRACE_INTERRUPT = 0x8000;  // interrupt-pipe reads and writes
constexpr ULONG USB_TRACE_PIPE_START = 0x1000000;
constexpr ULONG USB_TRACE_PIPE_STOP = 0x2000000;

constexpr ULONG KV_TRACE_BPIPE = 0x40000;       // common: B-channel pipe traffic
constexpr ULONG KV_TRACE_BCH_TX_DUMP = 0x80000000;

#define usbTrace(bit, ...)          \
  do {                              \
    if ((driverMask & (bit)) != 0)  \
      dbPrint(dbInfo, __VA_ARGS__); \
  } while (0)
#define usbError(...)                            \
  do {                                           \
    if ((driverMask & USB_TRACE_ERROR) != 0)     \
      dbPrint(dbError, __VA_ARGS__);             \
  } while (0)
#define commonTrace(bit, ...)       \
  do {                              \
    if ((commonMask & (bit)) != 0)  \
      dbPrint(dbInfo, __VA_ARGS__); \
  } while (0)
