// kvmpa's trace bits and its driver-wide trace masks: "common" is the framework's commonMask and "isdn" its
// driverMask. The control device changes them while lines are written, so both are read and stored whole.
#pragma once

#include "KDebugTrace.h"

// Bits of the common mask that kvmpa's NDIS side uses.
constexpr ULONG MP_LIFETIME = 0x1; // control device, VC creation and release, VC states, pools, PnP events
constexpr ULONG MP_HALT = 0x2;     // halt, shutdown, driver shutdown
constexpr ULONG MP_INIT = 0x10;    // driver entry, registration, adapter init, medium, address family
constexpr ULONG MP_ERROR = 0x20;
constexpr ULONG MP_CAPI = 0x40000;    // CAPI messages but DATA_B3
constexpr ULONG MP_DATA_B3 = 0x80000; // DATA_B3 messages
constexpr ULONG MP_CALL = 0x100000;   // VC call flow and events
constexpr ULONG MP_CM = 0x800000;     // call-manager handlers
constexpr ULONG MP_OID = 0x1000000;
constexpr ULONG MP_SAP = 0x2000000;
constexpr ULONG MP_HANDLER = 0x4000000; // reset, halt and VC activation handlers
constexpr ULONG MP_TAPI_CAPS = 0x40000000;

inline ULONG traceCommonMask()
{
  return __atomic_load_n(&commonMask, __ATOMIC_RELAXED);
}

inline bool traceOn(ULONG bit)
{
  return (traceCommonMask() & bit) != 0;
}

#define MPTRACE(bit, flags, ...)                                                                                       \
  do {                                                                                                                 \
    if (traceOn(bit)) {                                                                                                \
      dbPrint((flags), __VA_ARGS__);                                                                                   \
    }                                                                                                                  \
  } while (0)
