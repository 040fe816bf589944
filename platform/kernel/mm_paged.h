// Pageable memory under force IRQL checking (Driver Verifier's option): PagedPool comes from an arena of its own,
// made inaccessible while a thread stands at DISPATCH_LEVEL or above. A raised thread that touches it stops the PC,
// naming the module whose code did, when it comes down from there; a thread below DISPATCH_LEVEL that meets the
// closed arena opens it and goes on, so the check is exact for one thread and may miss a touch while several run
// raised.
#pragma once

#include <nt/ex.h>

// A touch caught in the fault handler, reported once the thread leaves DISPATCH_LEVEL: the handler itself may not
// allocate, which naming the module and the stop need.
struct MI_PAGED_FAULT {
  bool Pending = false;
  const void* Address = NULL;
  KIRQL Irql = PASSIVE_LEVEL;
  bool Write = false;
  const void* Pc = NULL;
  int FrameCount = 0;
  void* Frames[48];
};

// On when KV_FORCE_IRQL_CHECKING=1 is in the environment or KiPoolForceIrqlChecking turned it on.
bool MiForceIrqlChecking();
// A block of the arena; NULL when it is exhausted.
PVOID MiAllocatePaged(SIZE_T NumberOfBytes);
VOID MiFreePaged(PVOID Block, SIZE_T NumberOfBytes);
bool MiIsPaged(const void* Address);
// A thread crossed DISPATCH_LEVEL upwards (true) or downwards (false).
void MiDispatchLevelCrossed(bool Raised);
// The stop for a touch the fault handler caught.
void MiReportPagedFault(MI_PAGED_FAULT* Fault);
