// Pool memory of a driver: every allocation carries the driver's pool tag; a failed allocation gives NULL.
#pragma once

#include <stddef.h>

#include "wdm.h"

// The tag nplt, its four characters in memory order. Held from load on; dbInit sets it again.
constexpr ULONG FrameworkPoolTag = 0x746C706E;
extern ULONG poolTag;

// The form almost every object is made with. Non-throwing: a NULL result skips the constructor.
void* operator new(size_t size, POOL_TYPE poolType) noexcept;
void* operator new[](size_t size, POOL_TYPE poolType) noexcept;
// Only reached when a constructor of an object made with the forms above throws, which kernel code never does.
void operator delete(void* block, POOL_TYPE poolType) noexcept;
void operator delete[](void* block, POOL_TYPE poolType) noexcept;
