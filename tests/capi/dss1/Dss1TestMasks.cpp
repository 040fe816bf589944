// The trace masks that the driver image defines; the tests set them as a case needs.
#include "KDebugTrace.h"

ULONG commonMask;
ULONG driverMask;
ULONG* const pCommonMask = &commonMask;
