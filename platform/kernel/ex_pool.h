// Pool allocation on behalf of a caller: kernel routines that allocate for a driver (strings, registry answers)
// charge the block to the driver, so that its leaks show at its unload.
#pragma once

#include <nt/ex.h>

PVOID ExpAllocatePoolFor(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const void* Caller);
VOID ExpFreePoolFor(PVOID P, const void* Caller);
