// kvmpa's own operator new and delete over the NDIS memory functions: an 8-byte header {allocated length, tag}
// in front of every block.
#include <ndis.h>

#include <new>

namespace {

constexpr ULONG PoolTag = 0x746C706E; // "nplt"
constexpr ULONG HeaderSize = 8;
// What each block asks of NDIS beyond the caller's size.
constexpr ULONG BlockOverhead = 12;

struct BLOCK_HEADER {
  ULONG length;
  ULONG tag;
};
static_assert(sizeof(BLOCK_HEADER) == HeaderSize, "the block header is 8 bytes");

void* allocate(size_t size) noexcept
{
  if (size == 0) {
    return nullptr;
  }
  PVOID block = nullptr;
  if (size > 0xFFFFFFFFu - BlockOverhead ||
      NdisAllocateMemoryWithTag(&block, static_cast<UINT>(size) + BlockOverhead, PoolTag) != NDIS_STATUS_SUCCESS) {
    DbgPrint("! operator new(), memory allocation failed, size %u\r\n", static_cast<ULONG>(size));
    return nullptr;
  }
  auto* header = static_cast<BLOCK_HEADER*>(block);
  header->length = static_cast<ULONG>(size) + BlockOverhead;
  header->tag = PoolTag;
  return static_cast<PUCHAR>(block) + HeaderSize;
}

void release(void* p) noexcept
{
  if (p == nullptr) {
    DbgPrint("! operator delete(), NULL POINTER\r\n");
    return;
  }
  auto* header = reinterpret_cast<BLOCK_HEADER*>(static_cast<PUCHAR>(p) - HeaderSize);
  header->tag = 0;
  NdisFreeMemory(header, header->length, 0);
}

} // namespace

void* operator new(size_t size)
{
  return allocate(size);
}

void* operator new[](size_t size)
{
  return allocate(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
  return allocate(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
  return allocate(size);
}

void operator delete(void* p) noexcept
{
  release(p);
}

void operator delete[](void* p) noexcept
{
  release(p);
}

void operator delete(void* p, size_t) noexcept
{
  release(p);
}

void operator delete[](void* p, size_t) noexcept
{
  release(p);
}
