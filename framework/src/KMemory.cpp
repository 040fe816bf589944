// The driver's operator new and delete over the pool. Each driver image carries its own; the image is linked so
// that they bind inside it and never replace the host process's allocator.
#include "KMemory.h"

#include <new>

ULONG poolTag = FrameworkPoolTag;

namespace {

void* allocateFromPool(size_t size, POOL_TYPE poolType)
{
  if (size == 0) {
    return nullptr;
  }
  return ExAllocatePoolWithTag(poolType, size, poolTag);
}

void freeToPool(void* block)
{
  if (block != nullptr) {
    ExFreePool(block);
  }
}

// Pool blocks are aligned to 16 bytes on x64 and 8 on x86; stricter alignment cannot be had without a header.
constexpr size_t PoolAlignment = 2 * sizeof(void*);

} // namespace

void* operator new(size_t size, POOL_TYPE poolType) noexcept
{
  return allocateFromPool(size, poolType);
}

void* operator new[](size_t size, POOL_TYPE poolType) noexcept
{
  return allocateFromPool(size, poolType);
}

void operator delete(void* block, POOL_TYPE) noexcept
{
  freeToPool(block);
}

void operator delete[](void* block, POOL_TYPE) noexcept
{
  freeToPool(block);
}

// The replaceable forms. Drivers are compiled with -fcheck-new, so a NULL result skips the constructor.
void* operator new(size_t size)
{
  return allocateFromPool(size, NonPagedPool);
}

void* operator new[](size_t size)
{
  return allocateFromPool(size, NonPagedPool);
}

void* operator new(size_t size, std::align_val_t alignment)
{
  return static_cast<size_t>(alignment) <= PoolAlignment ? allocateFromPool(size, NonPagedPool) : nullptr;
}

void* operator new[](size_t size, std::align_val_t alignment)
{
  return static_cast<size_t>(alignment) <= PoolAlignment ? allocateFromPool(size, NonPagedPool) : nullptr;
}

void operator delete(void* block) noexcept
{
  freeToPool(block);
}

void operator delete[](void* block) noexcept
{
  freeToPool(block);
}

void operator delete(void* block, size_t) noexcept
{
  freeToPool(block);
}

void operator delete[](void* block, size_t) noexcept
{
  freeToPool(block);
}

void operator delete(void* block, std::align_val_t) noexcept
{
  freeToPool(block);
}

void operator delete[](void* block, std::align_val_t) noexcept
{
  freeToPool(block);
}

void operator delete(void* block, size_t, std::align_val_t) noexcept
{
  freeToPool(block);
}

void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
  freeToPool(block);
}
