// The lock word of a KSPIN_LOCK, without the IRQL rules; for kernel code that keeps those itself.
#pragma once

#include <nt/ke.h>

// Caller names the module in the stops for re-acquire and foreign release.
void KiAcquireSpinLockRaw(PKSPIN_LOCK SpinLock, const void* Caller);
BOOLEAN KiTryAcquireSpinLockRaw(PKSPIN_LOCK SpinLock);
void KiReleaseSpinLockRaw(PKSPIN_LOCK SpinLock, const void* Caller);
