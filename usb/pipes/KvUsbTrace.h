// kvusb's own trace bits (registry value "usb") and the bits of the common mask that its USB layer uses.
#pragma once

#include "KDebugTrace.h"

constexpr ULONG USB_TRACE_FLOW = 0x1;     // channels, pipe states, timers, resets
constexpr ULONG USB_TRACE_LIFETIME = 0x2; // construction, destruction and stop
constexpr ULONG USB_TRACE_START = 0x10;   // descriptors, configuration, pipes, vendor information
constexpr ULONG USB_TRACE_ERROR = 0x20;
constexpr ULONG USB_TRACE_VENDOR = 0x1000;    // control-pipe vendor requests
constexpr ULONG USB_TRACE_SIGNAL = 0x2000;    // request completion signals
constexpr ULONG USB_TRACE_INTERRUPT = 0x8000; // interrupt-pipe reads and writes
constexpr ULONG USB_TRACE_PIPE_START = 0x1000000;
constexpr ULONG USB_TRACE_PIPE_STOP = 0x2000000;

// kvusb's bits of the common mask (registry value "common"), beside the framework's own.
constexpr ULONG KV_TRACE_POWER = 0x4;       // sleep refused, OnDeviceSleep
constexpr ULONG KV_TRACE_OPEN = 0x1000;     // channel open
constexpr ULONG KV_TRACE_CLOSE = 0x2000;    // channel close, transfer-channel destruction
constexpr ULONG KV_TRACE_RX_NODES = 0x4000; // transfer-channel receive nodes
constexpr ULONG KV_TRACE_TX = 0x8000;       // transfer-channel writes and transmit fragments
constexpr ULONG KV_TRACE_BCH_WRITE = 0x10000;
constexpr ULONG KV_TRACE_BCH_READ = 0x20000;
constexpr ULONG KV_TRACE_BPIPE = 0x40000; // B-channel pipe traffic
constexpr ULONG KV_TRACE_TX_COMPLETE = 0x100000;
constexpr ULONG KV_TRACE_RX_COMPLETE = 0x200000;
constexpr ULONG KV_TRACE_RX_SPLIT = 0x400000; // control-channel split receive
constexpr ULONG KV_TRACE_PIPE_EVENT = 0x800000;
constexpr ULONG KV_TRACE_BCH_RX_DUMP = 0x1000000;
constexpr ULONG KV_TRACE_BCH_SYNC = 0x2000000;  // the sync byte of a D6 fragment
constexpr ULONG KV_TRACE_TAPI_DUMP = 0x4000000; // stream 19
constexpr ULONG KV_TRACE_DCH_DUMP = 0x8000000;
constexpr ULONG KV_TRACE_FIFO_LEVEL = 0x10000000; // the adapter's FIFO level changes
constexpr ULONG KV_TRACE_BCH_TX_FRAGMENT = 0x20000000;
constexpr ULONG KV_TRACE_HDLC_BUFFER = 0x40000000;
constexpr ULONG KV_TRACE_BCH_TX_DUMP = 0x80000000;

#define usbTrace(bit, ...)                                                                                             \
  do {                                                                                                                 \
    if ((driverMask & (bit)) != 0)                                                                                     \
      dbPrint(dbInfo, __VA_ARGS__);                                                                                    \
  } while (0)
#define usbError(...)                                                                                                  \
  do {                                                                                                                 \
    if ((driverMask & USB_TRACE_ERROR) != 0)                                                                           \
      dbPrint(dbError, __VA_ARGS__);                                                                                   \
  } while (0)
#define commonTrace(bit, ...)                                                                                          \
  do {                                                                                                                 \
    if ((commonMask & (bit)) != 0)                                                                                     \
      dbPrint(dbInfo, __VA_ARGS__);                                                                                    \
  } while (0)
