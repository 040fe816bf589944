#include "ob_object.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "ke_thread.h"
#include "vf_stop.h"

namespace {

const ULONG ObjectHeaderMagic = 0x6A624F6B; // "kObj"

struct alignas(16) OBJECT_HEADER {
  ULONG Magic;
  POBJECT_TYPE Type;
  std::atomic<LONG_PTR> PointerCount;
  WORK_QUEUE_ITEM DeleteItem;
};

OBJECT_HEADER* HeaderOf(PVOID Object)
{
  return reinterpret_cast<OBJECT_HEADER*>(static_cast<PUCHAR>(Object) - sizeof(OBJECT_HEADER));
}

bool IsThreadObject(PVOID Object)
{
  return static_cast<PDISPATCHER_HEADER>(Object)->Type == ThreadObject;
}

OBJECT_HEADER* CheckedHeader(PVOID Object, const void* Caller)
{
  OBJECT_HEADER* Header = HeaderOf(Object);
  if (Header->Magic != ObjectHeaderMagic) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller, "reference count of something that is not a kernel object",
           (ULONG_PTR)Object);
    return NULL;
  }
  return Header;
}

VOID NTAPI DeleteObject(PVOID Parameter)
{
  OBJECT_HEADER* Header = static_cast<OBJECT_HEADER*>(Parameter);
  PVOID Body = Header + 1;
  if (Header->Type->DeleteProcedure) {
    Header->Type->DeleteProcedure(Body);
  }
  Header->Magic = 0;
  Header->~OBJECT_HEADER();
  free(Header);
}

LONG_PTR Dereference(PVOID Object, bool DeferDelete, const void* Caller)
{
  if (IsThreadObject(Object)) {
    KiDereferenceThread(static_cast<PKTHREAD>(Object));
    return 0;
  }
  OBJECT_HEADER* Header = CheckedHeader(Object, Caller);
  if (Header == NULL) {
    return 0;
  }
  LONG_PTR Count = --Header->PointerCount;
  if (Count < 0) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller, "object dereferenced more often than referenced",
           (ULONG_PTR)Object);
    return 0;
  }
  if (Count == 0) {
    // As on Windows, an object whose deletion talks to drivers is deleted at PASSIVE_LEVEL; the caller may also
    // have asked for the deletion to wait for a worker.
    if (DeferDelete || (Header->Type->DeleteAtPassive && KeGetCurrentIrql() > APC_LEVEL)) {
      ExInitializeWorkItem(&Header->DeleteItem, DeleteObject, Header);
      ExQueueWorkItem(&Header->DeleteItem, DelayedWorkQueue);
    } else {
      DeleteObject(Header);
    }
  }
  return Count;
}

} // namespace

PVOID ObpCreateObject(POBJECT_TYPE Type, SIZE_T BodySize)
{
  void* Memory = calloc(1, sizeof(OBJECT_HEADER) + BodySize);
  if (Memory == NULL) {
    return NULL;
  }
  OBJECT_HEADER* Header = new (Memory) OBJECT_HEADER;
  Header->Magic = ObjectHeaderMagic;
  Header->Type = Type;
  Header->PointerCount.store(1);
  return Header + 1;
}

LONG_PTR ObpPointerCount(PVOID Object)
{
  return HeaderOf(Object)->PointerCount.load();
}

LONG_PTR ObpDereferenceDeferDelete(PVOID Object)
{
  return Dereference(Object, true, KI_CALLER());
}

extern "C" {

LONG_PTR NTAPI ObfReferenceObject(PVOID Object)
{
  if (IsThreadObject(Object)) {
    KiReferenceThread(static_cast<PKTHREAD>(Object));
    return static_cast<PKTHREAD>(Object)->ReferenceCount;
  }
  OBJECT_HEADER* Header = CheckedHeader(Object, KI_CALLER());
  if (Header == NULL) {
    return 0;
  }
  LONG_PTR Count = ++Header->PointerCount;
  if (Count <= 1) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "reference of an object whose last reference is gone",
           (ULONG_PTR)Object);
  }
  return Count;
}

LONG_PTR NTAPI ObfDereferenceObject(PVOID Object)
{
  return Dereference(Object, false, KI_CALLER());
}

NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                          KPROCESSOR_MODE AccessMode)
{
  UNREFERENCED_PARAMETER(DesiredAccess);
  UNREFERENCED_PARAMETER(AccessMode);
  if (!IsThreadObject(Object)) {
    OBJECT_HEADER* Header = CheckedHeader(Object, KI_CALLER());
    if (Header == NULL) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (ObjectType != NULL && Header->Type != ObjectType) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
  } else if (ObjectType != NULL && ObjectType != *PsThreadType) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ObfReferenceObject(Object);
  return STATUS_SUCCESS;
}

} // extern "C"
