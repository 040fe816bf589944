// Trace bits of kvmpa's "isdn" mask (the framework's driverMask), which gate the lines of the CAPI side.
#pragma once

#include "KvmpaTrace.h"

constexpr ULONG ISDN_GENERAL = 0x1;
constexpr ULONG ISDN_ERROR = 0x20;         // lines beginning with "!"
constexpr ULONG ISDN_STATE = 0x10000;      // connection state changes
constexpr ULONG ISDN_CONNECTION = 0x80000; // hang-up, posted events, incoming-call checks
constexpr ULONG ISDN_API = 0x100000;       // entry and exit of the isdn connection API
constexpr ULONG ISDN_PORT = 0x200000;      // port registration details

inline bool isdnTraceOn(ULONG bit)
{
  return (__atomic_load_n(&driverMask, __ATOMIC_RELAXED) & bit) != 0;
}

#define ISDNTRACE(bit, flags, ...)                                                                                     \
  do {                                                                                                                 \
    if (isdnTraceOn(bit)) {                                                                                            \
      dbPrint((flags), __VA_ARGS__);                                                                                   \
    }                                                                                                                  \
  } while (0)
