// The kernel handle table. Each handle refers to an object of a handle type; ZwClose ends the handle and runs the
// type's close on the object. Registry keys and threads live here; other components may add their own types.
#pragma once

#include <memory>

#include <nt/ke.h>

struct EX_HANDLE_TYPE {
  const char* Name; // "Thread", "Key"
};

// The object stays alive while a handle or a reference from ExpReferenceHandle holds it; the deleter does the
// type's close.
HANDLE ExpCreateHandle(const EX_HANDLE_TYPE* Type, std::shared_ptr<void> Object, const void* Owner);
// NULL for a handle that is not open or is of another type (any type when Type is NULL).
std::shared_ptr<void> ExpReferenceHandle(HANDLE Handle, const EX_HANDLE_TYPE* Type,
                                         const EX_HANDLE_TYPE** FoundType = nullptr);
NTSTATUS ExpCloseHandle(HANDLE Handle, const void* Caller);
