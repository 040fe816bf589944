// MDLs. Every buffer here is already in the one address space, so mapping an MDL gives back the buffer itself;
// what is kept faithful are the flags drivers test and the chain on the IRP.
#include <stdlib.h>

#include "io_internal.h"
#include "vf_stop.h"

namespace {

const ULONG_PTR PageSize = 0x1000;

// Counts the pages touched, not Length divided by the page size: 2 bytes at 0x1FFF give Start
// 0x1000 and End 0x3000, so 2 pages. A zero Length gives 0 pages at an aligned address but 1 at an
// unaligned one.
ULONG PagesSpanned(PVOID Va, ULONG Length)
{
  ULONG_PTR Start = (ULONG_PTR)Va & ~(PageSize - 1);
  ULONG_PTR End = ((ULONG_PTR)Va + Length + PageSize - 1) & ~(PageSize - 1);
  return (ULONG)((End - Start) / PageSize);
}

void Describe(PMDL Mdl, PVOID VirtualAddress, ULONG Length)
{
  Mdl->StartVa = (PVOID)((ULONG_PTR)VirtualAddress & ~(PageSize - 1));
  Mdl->ByteOffset = (ULONG)((ULONG_PTR)VirtualAddress & (PageSize - 1));
  Mdl->ByteCount = Length;
}

} // namespace

extern "C" {

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
  UNREFERENCED_PARAMETER(ChargeQuota);
  // As on Windows, one MDL describes less than 4 GB minus a page.
  if (Length > 0xFFFFFFFFu - PageSize) {
    return NULL;
  }
  ULONG Pages = PagesSpanned(VirtualAddress, Length);
  SIZE_T Size = sizeof(MDL) + (SIZE_T)Pages * sizeof(ULONG_PTR);
  // Mdl->Size is a signed 16-bit field, so header plus page entries must fit in 0x7FFF bytes. With
  // 8-byte entries that is fewer than 4096 pages, a much tighter bound than the length test above.
  if (Size > 0x7FFF) {
    return NULL;
  }
  // Zeroed memory leaves Next NULL and MdlFlags clear, so a new MDL ends its chain and counts as
  // neither locked nor mapped.
  PMDL Mdl = static_cast<PMDL>(calloc(1, Size));
  if (Mdl == NULL) {
    return NULL;
  }
  Mdl->Size = (CSHORT)Size;
  Describe(Mdl, VirtualAddress, Length);
  if (Irp != NULL) {
    if (!SecondaryBuffer) {
      // A primary MDL replaces the head of the IRP's chain; whatever hung there is neither linked
      // behind it nor freed.
      Irp->MdlAddress = Mdl;
    } else {
      // Tail points at the link rather than at an MDL, so an empty chain needs no special case:
      // the new MDL then becomes MdlAddress itself.
      PMDL* Tail = &Irp->MdlAddress;
      while (*Tail != NULL) {
        Tail = &(*Tail)->Next;
      }
      *Tail = Mdl;
    }
  }
  return Mdl;
}

// Frees this one descriptor only: it does not follow Next, unlink the MDL from an IRP or touch the
// described buffer.
VOID NTAPI IoFreeMdl(PMDL Mdl)
{
  free(Mdl);
}

VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
  PUCHAR SourceStart = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
  PUCHAR Start = static_cast<PUCHAR>(VirtualAddress);
  // Zero means the rest of the source: with 0x3000 bytes at 0x10000 and VirtualAddress 0x11000,
  // Length becomes 0x2000.
  if (Length == 0) {
    Length = SourceMdl->ByteCount - (ULONG)(Start - SourceStart);
  }
  if (Start < SourceStart || Start + Length > SourceStart + SourceMdl->ByteCount) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "IoBuildPartialMdl outside the source MDL",
           (ULONG_PTR)SourceMdl, (ULONG_PTR)VirtualAddress, Length);
    return;
  }
  Describe(TargetMdl, VirtualAddress, Length);
  TargetMdl->Process = SourceMdl->Process;
  // Assignment drops the target's earlier flags, and the source's MDL_PAGES_LOCKED is not
  // inherited: the lock stays with the source, and MmUnlockPages on the partial MDL would stop.
  // MDL_PARTIAL is what lets it be mapped without a lock of its own.
  TargetMdl->MdlFlags = (CSHORT)(MDL_PARTIAL | (SourceMdl->MdlFlags & (MDL_IO_SPACE | MDL_SOURCE_IS_NONPAGED_POOL)));
  if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    TargetMdl->MappedSystemVa = VirtualAddress;
    TargetMdl->MdlFlags |= (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) ? 0 : MDL_PARTIAL_HAS_BEEN_MAPPED;
  }
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
  UNREFERENCED_PARAMETER(AccessMode);
  if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "MmProbeAndLockPages of an MDL already locked",
           (ULONG_PTR)MemoryDescriptorList);
    return;
  }
  // Any operation but IoReadAccess, so modify as well as write, marks the MDL as a write.
  MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED | (Operation != IoReadAccess ? MDL_WRITE_OPERATION : 0);
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList)
{
  if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "MmUnlockPages of an MDL that is not locked",
           (ULONG_PTR)MemoryDescriptorList);
    return;
  }
  // Unlocking also ends a mapping, so no separate MmUnmapLockedPages is needed before it.
  MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority)
{
  UNREFERENCED_PARAMETER(CacheType);
  UNREFERENCED_PARAMETER(RequestedAddress);
  UNREFERENCED_PARAMETER(BugCheckOnFailure);
  UNREFERENCED_PARAMETER(Priority);
  PMDL Mdl = MemoryDescriptorList;
  if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    VfStop(DRIVER_VERIFIER_IOMANAGER_VIOLATION, KI_CALLER(), "mapping of an MDL whose pages are not locked",
           (ULONG_PTR)Mdl);
    return NULL;
  }
  PVOID Va = MmGetMdlVirtualAddress(Mdl);
  // A user-mode mapping returns the same address but leaves the MDL unmarked, since MappedSystemVa
  // and its flag speak of system mappings only.
  if (AccessMode == KernelMode) {
    Mdl->MappedSystemVa = Va;
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return Va;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
  UNREFERENCED_PARAMETER(BaseAddress);
  MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

} // extern "C"
