// Entry points of the test image, for what a test must run inside the image (allocations with its operator new).
#include "image_entry.h"

#include "KMemory.h"

void* fwtestNew(size_t size)
{
  return ::operator new(size);
}

void fwtestDelete(void* block)
{
  ::operator delete(block);
}

void* fwtestNewPaged(size_t size)
{
  return new (PagedPool) char[size];
}
