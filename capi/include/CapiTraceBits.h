// Bits of kvcapi's own trace mask (registry value "capi"), tested before each trace line of the CAPI engine.
#pragma once

#include "KDebugTrace.h"

constexpr ULONG CAPI_DBG_OBJECTS = 0x1;            // objects and pools, PLCI/NCCI allocation, NCCI states
constexpr ULONG CAPI_DBG_STOP = 0x2;               // manager stop
constexpr ULONG CAPI_DBG_FLOW = 0x4;               // dispatch, signal, block free, D-channel writes
constexpr ULONG CAPI_DBG_START = 0x10;             // manager start
constexpr ULONG CAPI_DBG_ERROR = 0x20;             // error lines
constexpr ULONG CAPI_DBG_NCCI = 0x40;              // NCCI data path
constexpr ULONG CAPI_DBG_PLCI = 0x80;              // PLCI states, call references, disconnect handling, timer
constexpr ULONG CAPI_DBG_L1 = 0x10000;             // layer-1 open, close and read requests
constexpr ULONG CAPI_DBG_MSGDUMP = 0x20000;        // hex dump of every message put or fetched
constexpr ULONG CAPI_DBG_IOCTL = 0x200000;         // entry line of every control code of the CAPI device
constexpr ULONG CAPI_DBG_DCHREAD = 0x80000;        // D-channel read completions
constexpr ULONG CAPI_DBG_FRAMEDUMP = 0x100000;     // hex dumps "rx dss1" and "tx dss1"
constexpr ULONG CAPI_DBG_DSS1 = 0x800000;          // DSS1 messages, translation, charging
constexpr ULONG CAPI_DBG_TRACER = 0x1000000;       // CAPI message tracer, all but DATA_B3
constexpr ULONG CAPI_DBG_TRACER_B3 = 0x2000000;    // CAPI message tracer, DATA_B3
constexpr ULONG CAPI_DBG_BROADCAST = 0x8000000;    // incoming-call broadcast and listen matching
constexpr ULONG CAPI_DBG_ELEMENTS = 0x10000000;    // DSS1 information-element dumps and scan counts
constexpr ULONG CAPI_DBG_READPATH = 0x20000000;    // the device instance's read path
constexpr ULONG CAPI_DBG_APPLICATION = 0x40000000; // registration, release, enter and exit lines

inline bool capiTraceOn(ULONG bit)
{
  return (driverMask & bit) != 0;
}

inline bool commonTraceOn(ULONG bit)
{
  return (commonMask & bit) != 0;
}

// A line under one capi mask bit, for the pieces that trace many lines under the same bit.
template <class... Arguments>
void capiTrace(ULONG bit, const char* format, Arguments... arguments)
{
  if (capiTraceOn(bit)) {
    dbPrint(dbInfo, format, arguments...);
  }
}
