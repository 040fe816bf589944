// kvmpa's own operator new and delete over the NDIS memory functions: a header {allocated length, tag} in front of
// every block. The header is as long as the alignment the compiler assumes of every new (16 bytes on x64), so that
// the object behind it is aligned as its code expects; the pool's blocks are aligned at least so.
#include <ndis.h>

#include <new>

namespace {

constexpr ULONG PoolTag = 0x746C706E; // "nplt"

struct BLOCK_HEADER {
  ULONG length;
  ULONG tag;
};

constexpr ULONG HeaderSize = __STDCPP_DEFAULT_NEW_ALIGNMENT__ > sizeof(BLOCK_HEADER) ? __STDCPP_DEFAULT_NEW_ALIGNMENT__
                                                                                     : sizeof(BLOCK_HEADER);
// What each block asks of NDIS beyond the caller's size: the header and 4 bytes behind the block.
constexpr ULONG BlockOverhead = HeaderSize + 4;
static_assert(sizeof(void*) != 8 || HeaderSize == 16, "on x64 the header keeps objects 16-byte aligned");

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
