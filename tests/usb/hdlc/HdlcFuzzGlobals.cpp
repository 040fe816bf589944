// The trace masks a driver image defines, for the fuzz target that has no test main.
#include "KDebugTrace.h"

ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;
