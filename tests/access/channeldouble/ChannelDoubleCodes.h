// The test double of kvusb's channel devices: its scripting request and what it reports.
#pragma once

#include <KvUsbInterface.h>

// Devices: units 1 and 3, as two adapters, each "\Device\Telvex3000_N" with its link.
constexpr ULONG CHANNELDOUBLE_UNITS[] = {1, 3};
constexpr ULONG CHANNELDOUBLE_BLOCK_SIZE = 64; // the blockSize the open answers unless scripted
// The product string of unit N; its last character is the unit.
#define CHANNELDOUBLE_PRODUCT "Double adapter N"

enum CHANNELDOUBLE_ACTION : ULONG {
  ChannelDoubleFailNextOpen = 1,       // Status: the next stream open fails with it
  ChannelDoubleFailNextWrite = 2,      // Status: the next write fails with it at once
  ChannelDoubleFailNextRead = 3,       // Status: the next read (or the one pending) completes with it
  ChannelDoubleHoldWrites = 4,         // Status 1: writes stay pending; 0: the held ones complete and loop back
  ChannelDoubleSetBlockSize = 5,       // Status: the blockSize later opens answer
  ChannelDoubleInjectBlock = 6,        // Data: a block every open stream of the device reads
  ChannelDoubleReadsIgnoreCancel = 7,  // Status 1: reads wait without a cancel routine, ended only by the close
                                       // request (0xC00000D6) or the cleanup; 0 (while none waits): cancelable
  ChannelDoubleFailNextWriteLater = 8, // Status: the next write pends and completes with it
  ChannelDoubleFailNextName = 9,       // Status: the next product-name request fails with it
};

// Input of IOCTL_CHANNELDOUBLE_SCRIPT, sent on any handle of the device.
typedef struct _CHANNELDOUBLE_SCRIPT {
  ULONG Action;
  ULONG Status;
  ULONG Length;
  UCHAR Data[256];
} CHANNELDOUBLE_SCRIPT;

constexpr ULONG IOCTL_CHANNELDOUBLE_SCRIPT = KvUsbControlCode(0xA00, KvUsbMethodBuffered);
